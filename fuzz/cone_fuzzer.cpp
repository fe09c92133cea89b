// Feeds arbitrary tables and cones to the wall-sight queries: the sight grid's walk and its wall
// list must give the full scan's answer bit for bit, and a cone outside the documented ranges
// must be refused with std::invalid_argument. Only the sight grid is built: the map's own grids
// serve no cone and would cost most of each run. That a WorldMap and a FrozenWorldMap answer
// through this grid is the map tests' concern (view_cone_test.cpp).
//
// Both surfaces are compared: centre lines and faces.
//
// Input: width, height (floats), a segment count byte, then per segment a kind byte and four
// floats, then cones of seven floats each (apex, direction, half-angle cos and sin, range). The
// kind byte's low bit chooses wall or line and its other bits give the width in quarter
// centimetres.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "libdrom/map/world_map.hpp"
#include "segment_index.hpp"

namespace {

namespace map = libdrom::map;

class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool has(std::size_t n) const { return size_ - at_ >= n; }
  std::uint8_t byte() {
    if (!has(1)) return 0;
    return data_[at_++];
  }
  float real() {
    if (!has(4)) return 0.0f;
    float v;
    std::memcpy(&v, data_ + at_, 4);
    at_ += 4;
    return v;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

std::uint32_t bits(float v) {
  return std::bit_cast<std::uint32_t>(v);
}

void requireSame(const std::optional<map::WallHit>& a, const std::optional<map::WallHit>& b) {
  if (a.has_value() != b.has_value()) std::abort();
  if (!a) return;
  if (bits(a->distance_cm) != bits(b->distance_cm) || bits(a->x) != bits(b->x) ||
      bits(a->y) != bits(b->y) || a->segment != b->segment || a->border != b->border) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in(data, size);
  map::WorldMap table;
  table.width_cm = in.real();
  table.height_cm = in.real();
  const int count = in.byte() % 64;
  for (int k = 0; k < count && in.has(17); ++k) {
    map::MapSegment s;
    const std::uint8_t kind = in.byte();
    s.kind = (kind & 1) != 0 ? map::SegmentKind::WALL : map::SegmentKind::LINE;
    s.width_cm = 0.25f * static_cast<float>(kind >> 1);
    s.start_x = in.real();
    s.start_y = in.real();
    s.end_x = in.real();
    s.end_y = in.real();
    table.segments.push_back(s);
  }
  const map::detail::SightGrid sight = map::detail::buildSightGrid(table);
  for (int q = 0; q < 32 && in.has(28); ++q) {
    const map::ViewCone cone{in.real(), in.real(), in.real(), in.real(),
                             in.real(), in.real(), in.real()};
    bool valid = true;
    try {
      map::detail::validateCone(cone);
    } catch (const std::invalid_argument&) {
      valid = false;
    }
    if (!valid) {
      try {
        (void)table.nearestWallInCone(cone);
        std::abort();  // a bad cone answered
      } catch (const std::invalid_argument&) {
      }
      continue;
    }
    for (const auto surface : {map::WallSurface::CENTRE_LINE, map::WallSurface::FACE}) {
      const auto want = map::detail::fullScanCone(table, cone, surface);
      requireSame(map::detail::gridCone(sight, cone, surface, true), want);
      requireSame(map::detail::gridCone(sight, cone, surface, false), want);
    }
  }
  return 0;
}
