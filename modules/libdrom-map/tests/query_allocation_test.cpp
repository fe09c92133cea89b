// The per-particle queries run for every particle of every observation and must not touch the
// heap. The replaced global allocation functions count calls made on this thread while a
// counting scope is open; everything else (gtest, other threads) passes through uncounted.

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <string>

#include "libdrom/map/world_map.hpp"

namespace {

// Only ever grows. A scope measures by the difference from its starting value, so no reset is
// needed between tests.
std::atomic<std::size_t> g_allocations{0};
thread_local bool t_counting = false;

// malloc may return null for zero bytes, but operator new must return a usable pointer, so a
// request for 0 asks for 1. The count goes up before the attempt, so a failed allocation counts as
// well.
void* allocate(std::size_t size) {
  if (t_counting) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) {
    return p;
  }
  throw std::bad_alloc();
}

void* allocateAligned(std::size_t size, std::align_val_t align) {
  if (t_counting) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
  }
  const auto alignment = static_cast<std::size_t>(align);
  // aligned_alloc wants a size that is a multiple of the alignment: 20 bytes at 16 become (20 +
  // 15) / 16 * 16 = 32. Zero stays zero here and is replaced by one full alignment unit below.
  const std::size_t rounded = (size + alignment - 1) / alignment * alignment;
  if (void* p = std::aligned_alloc(alignment, rounded == 0 ? alignment : rounded)) {
    return p;
  }
  throw std::bad_alloc();
}

// Scopes must not be nested: the destructor clears the flag outright instead of restoring it, so
// the end of an inner scope would stop the outer one counting. The flag is per thread, so only
// work on the constructing thread is measured.
class CountingScope {
 public:
  CountingScope() : start_(g_allocations.load()) { t_counting = true; }
  ~CountingScope() { t_counting = false; }
  CountingScope(const CountingScope&) = delete;
  CountingScope& operator=(const CountingScope&) = delete;
  std::size_t count() const { return g_allocations.load() - start_; }

 private:
  std::size_t start_;
};

}  // namespace

void* operator new(std::size_t size) {
  return allocate(size);
}
void* operator new[](std::size_t size) {
  return allocate(size);
}
void* operator new(std::size_t size, std::align_val_t align) {
  return allocateAligned(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align) {
  return allocateAligned(size, align);
}
// Both allocation helpers get memory that free() accepts, so the sized, aligned and array forms
// can all ignore their extra arguments.
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}

namespace {

using libdrom::map::SegmentKind;
using libdrom::map::SensorOffset;
using libdrom::map::WorldMap;

// Lines stand at x = 10, 24, ... 276 and slightly tilted walls cross the left part, so the 40
// segments overlap. The index is not built here, which leaves the map on the plain scan.
WorldMap busyTable() {
  WorldMap map;
  map.width_cm = 300.0f;
  map.height_cm = 200.0f;  // border walls exist
  for (int i = 0; i < 20; ++i) {
    const float f = static_cast<float>(i);
    map.segments.push_back(
        {SegmentKind::LINE, 10.0f + f * 14.0f, 20.0f, 10.0f + f * 14.0f, 180.0f, 1.9f});
    map.segments.push_back(
        {SegmentKind::WALL, 5.0f, 10.0f + f * 9.0f, 60.0f, 12.0f + f * 9.0f, 2.5f});
  }
  return map;
}

TEST(QueryAllocation, CounterSeesAllocationsInsideTheLibrary) {
  const WorldMap map = busyTable();
  std::size_t allocations = 0;
  {
    const CountingScope scope;
    const auto lines = map.lines();
    const auto walls = map.walls();
    // Read before the assertion, so that nothing gtest allocates can enter the count. Two
    // non-empty results need at least one buffer each, hence the bound of 2.
    allocations = scope.count();
    EXPECT_FALSE(lines.empty() || walls.empty());
  }
  EXPECT_GE(allocations, 2u);
}

WorldMap indexedBusyTable() {
  WorldMap map = busyTable();
  map.rebuildIndex();
  return map;
}

class PerParticleQueries : public testing::TestWithParam<WorldMap (*)()> {};

// Both through the grid and through the plain scan.
TEST_P(PerParticleQueries, AllocateNothing) {
  const WorldMap map = GetParam()();
  const SensorOffset offsets[] = {{0.0f, 0.0f}, {8.0f, 0.0f}, {6.0f, -3.5f}, {-4.0f, 2.0f}};
  std::size_t hits = 0;
  float distance_sum = 0.0f;
  std::size_t allocations = 0;
  {
    const CountingScope scope;
    // Covers x from -10 to 305 and y from -10 to 205, so points beyond the border of the 300 by
    // 200 table are queried too.
    for (int ix = -2; ix < 62; ++ix) {
      for (int iy = -2; iy < 42; ++iy) {
        const float x = static_cast<float>(ix) * 5.0f;
        const float y = static_cast<float>(iy) * 5.0f;
        const float theta = static_cast<float>(ix * 7 + iy) * 0.1f;
        for (const SensorOffset& offset : offsets) {
          hits += map.sensorIsOnLine(x, y, theta, offset) ? 1 : 0;
          hits += map.sensorIsOnWall(x, y, theta, offset) ? 1 : 0;
          distance_sum += map.sensorFieldPosition(x, y, theta, offset).first;
        }
        hits += map.isOnLine(x, y) ? 1 : 0;
        hits += map.isOnWall(x, y) ? 1 : 0;
        distance_sum += map.distanceToNearestLine(x, y) + map.distanceToNearestWall(x, y);
      }
    }
    allocations = scope.count();
  }
  EXPECT_EQ(allocations, 0u);
  // The queries ran and hit something, so the loop was not empty work.
  EXPECT_GT(hits, 0u);
  EXPECT_GT(distance_sum, 0.0f);
}

INSTANTIATE_TEST_SUITE_P(QueryAllocation, PerParticleQueries,
                         testing::Values(&busyTable, &indexedBusyTable),
                         [](const testing::TestParamInfo<WorldMap (*)()>& tp) {
                           // Depends on the order in testing::Values: index 0 is busyTable, which
                           // has no grid.
                           return tp.index == 0 ? std::string("Scanning") : std::string("Indexed");
                         });

}  // namespace
