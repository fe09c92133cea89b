// Feeds arbitrary text to the ftmap parser. A malformed map may raise FtmapParseError or a YAML
// library error; anything else (a crash, a hang, another exception type) is a bug. A map that
// loads must answer through the grid the load built exactly as a copy of its fields, which has
// no grid and scans every segment.

#include <yaml-cpp/exceptions.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "libdrom/map/world_map.hpp"

namespace {

using libdrom::map::SegmentKind;
using libdrom::map::WorldMap;

bool sameBits(float a, float b) {
  return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

void requireSameAnswers(const WorldMap& grid, const WorldMap& scan, float x, float y) {
  if (grid.isOnLine(x, y) != scan.isOnLine(x, y) || grid.isOnWall(x, y) != scan.isOnWall(x, y) ||
      !sameBits(grid.distanceToNearestLine(x, y), scan.distanceToNearestLine(x, y)) ||
      !sameBits(grid.distanceToNearestWall(x, y), scan.distanceToNearestWall(x, y)) ||
      !sameBits(grid.distanceToNearestEdge(SegmentKind::LINE, x, y),
                scan.distanceToNearestEdge(SegmentKind::LINE, x, y)) ||
      !sameBits(grid.distanceToNearestEdge(SegmentKind::WALL, x, y),
                scan.distanceToNearestEdge(SegmentKind::WALL, x, y))) {
    std::abort();
  }
}

// Points where a wrong grid shows: the segments' ends and middles and just off them, and the
// table's middle and corners.
void compareWithTheScan(const WorldMap& map) {
  WorldMap scan;
  scan.width_cm = map.width_cm;
  scan.height_cm = map.height_cm;
  scan.segments = map.segments;
  if (scan.indexIsCurrent()) std::abort();
  std::vector<std::pair<float, float>> points = {{0.5f * map.width_cm, 0.5f * map.height_cm},
                                                 {0.0f, 0.0f},
                                                 {map.width_cm, map.height_cm},
                                                 {-3.0f, 0.25f * map.height_cm}};
  const std::size_t probed = std::min<std::size_t>(map.segments.size(), 16);
  for (std::size_t k = 0; k < probed; ++k) {
    const auto& s = map.segments[k];
    const float mx = 0.5f * (s.start_x + s.end_x);
    const float my = 0.5f * (s.start_y + s.end_y);
    points.insert(points.end(), {{s.start_x, s.start_y},
                                 {s.end_x, s.end_y},
                                 {mx, my},
                                 {mx + s.width_cm, my},
                                 {mx, my - 0.5f * s.width_cm - 0.75f}});
  }
  for (const auto& [x, y] : points) requireSameAnswers(map, scan, x, y);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  WorldMap map;
  try {
    map.parseFtmap(text);
    compareWithTheScan(map);
  } catch (const libdrom::map::FtmapParseError&) {
  } catch (const YAML::Exception&) {
  }
  // Whatever the parse left behind must stay queryable.
  (void)map.distanceToNearestWall(10.0f, 10.0f);
  (void)map.isOnLine(10.0f, 10.0f);
  (void)map.walls();
  return 0;
}
