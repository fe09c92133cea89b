// Cost of building a map's grid (WorldMap::rebuildIndex) and of loading a whole ftmap file
// through loadFtmapFile, against the number of segments (files stay within the size
// loadFtmapFile accepts).
//
// Three layouts of short segments, three lines to two walls, the same on every run:
//   dense    a 300 x 200 cm table whatever the count, so the segments crowd ever closer;
//   spread   a table whose area grows with the count, 30 segments per square metre;
//   cluster  a 300 x 200 cm table with every segment in a 30 x 30 cm corner, most of the
//            table empty;
//   long     a 300 x 200 cm table crossed by segments between any two points of it.
// bench/map_index runs each row in a process of its own under /usr/bin/time for its peak RSS.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <utility>

#include "libdrom/map/ftmap_file.hpp"
#include "libdrom/map/world_map.hpp"

namespace {

using libdrom::map::MapSegment;
using libdrom::map::SegmentKind;
using libdrom::map::WorldMap;

enum class Layout { Dense, Spread, Cluster, Long };

constexpr std::uint32_t kSeed = 0x5EED1234;

WorldMap generated(Layout layout, std::int64_t count) {
  WorldMap m;
  m.width_cm = 300.0f;
  m.height_cm = 200.0f;
  float field_w = 300.0f;
  float field_h = 200.0f;
  if (layout == Layout::Spread) {
    // 30 segments per square metre, at the table's 3:2 shape.
    const double area = static_cast<double>(count) / 30.0 * 1e4;
    m.width_cm = static_cast<float>(std::sqrt(area * 1.5));
    m.height_cm = static_cast<float>(std::sqrt(area / 1.5));
    field_w = m.width_cm;
    field_h = m.height_cm;
  } else if (layout == Layout::Cluster) {
    field_w = 30.0f;
    field_h = 30.0f;
  }
  std::mt19937 rng(kSeed);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  m.segments.reserve(static_cast<std::size_t>(count));
  for (std::int64_t k = 0; k < count; ++k) {
    const bool line = unit(rng) < 0.6f;
    if (layout == Layout::Long) {
      m.segments.push_back({line ? SegmentKind::LINE : SegmentKind::WALL, 300.0f * unit(rng),
                            200.0f * unit(rng), 300.0f * unit(rng), 200.0f * unit(rng), 2.0f});
      continue;
    }
    const float length = 3.0f + 12.0f * unit(rng);
    float dx = length;
    float dy = 0.0f;
    if (const float shape = unit(rng); shape < 0.35f) {
      std::swap(dx, dy);
    } else if (shape < 0.5f) {
      const float angle = 6.2831853f * unit(rng);
      dx = length * std::cos(angle);
      dy = length * std::sin(angle);
    }
    const float x = std::abs(dx) + (field_w - 2.0f * std::abs(dx)) * unit(rng);
    const float y = std::abs(dy) + (field_h - 2.0f * std::abs(dy)) * unit(rng);
    const float width = line ? 1.5f + unit(rng) : 1.0f + 3.0f * unit(rng);
    m.segments.push_back(
        {line ? SegmentKind::LINE : SegmentKind::WALL, x, y, x + dx, y + dy, width});
  }
  return m;
}

const char* layoutName(Layout layout) {
  switch (layout) {
    case Layout::Dense:
      return "dense";
    case Layout::Spread:
      return "spread";
    case Layout::Cluster:
      return "cluster";
    case Layout::Long:
      break;
  }
  return "long";
}

void BM_BuildIndex(benchmark::State& state, Layout layout) {
  WorldMap m = generated(layout, state.range(0));
  for (auto _ : state) {
    m.rebuildIndex();
    benchmark::DoNotOptimize(m.indexIsCurrent());
    benchmark::ClobberMemory();
  }
  state.SetLabel(std::string(layoutName(layout)) + " " + std::to_string(m.width_cm) + " x " +
                 std::to_string(m.height_cm) + " cm");
  state.counters["segments"] = static_cast<double>(m.segments.size());
}

// The map written as the ftmap document a user would hand in (y counted downwards).
std::filesystem::path writtenFile(Layout layout, std::int64_t count) {
  const WorldMap m = generated(layout, count);
  const auto path = std::filesystem::temp_directory_path() /
                    ("map_index_bench_" + std::to_string(::getpid()) + "_" + layoutName(layout) +
                     "_" + std::to_string(count) + ".ftmap.json");
  std::ofstream out(path, std::ios::binary);
  out << "{\"format\": \"flowchart-table-map\", \"version\": 1, \"table\": {\"widthCm\": "
      << m.width_cm << ", \"heightCm\": " << m.height_cm << "}, \"lines\": [\n";
  bool first = true;
  for (const MapSegment& s : m.segments) {
    out << (first ? "" : ",\n") << "{\"kind\": \""
        << (s.kind == SegmentKind::WALL ? "wall" : "line") << "\", \"startX\": " << s.start_x
        << ", \"startY\": " << m.height_cm - s.start_y << ", \"endX\": " << s.end_x
        << ", \"endY\": " << m.height_cm - s.end_y << ", \"widthCm\": " << s.width_cm << "}";
    first = false;
  }
  out << "\n]}\n";
  return path;
}

void BM_LoadFtmapFile(benchmark::State& state, Layout layout) {
  const auto path = writtenFile(layout, state.range(0));
  WorldMap m;
  for (auto _ : state) {
    libdrom::map::loadFtmapFile(m, path);
    benchmark::DoNotOptimize(m.segments.data());
    benchmark::ClobberMemory();
  }
  state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(path));
  std::filesystem::remove(path);
}

}  // namespace

BENCHMARK_CAPTURE(BM_BuildIndex, dense, Layout::Dense)
    ->Arg(2000)
    ->Arg(10000)
    ->Arg(20000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BuildIndex, spread, Layout::Spread)
    ->Arg(10000)
    ->Arg(20000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BuildIndex, cluster, Layout::Cluster)
    ->Arg(10000)
    ->Arg(20000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BuildIndex, long, Layout::Long)
    ->Arg(10000)
    ->Arg(20000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LoadFtmapFile, dense, Layout::Dense)
    ->Arg(2000)
    ->Arg(10000)
    ->Arg(18000)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
