// Builds a map with loadFromDict from arbitrary bytes: the table's width and height, then
// entries of one byte for the kind and five floats (start x, start y, end x, end y, width), all
// raw bit patterns, so NaN, infinities, zero and huge sizes come up as often as sane ones. A bad
// kind may raise FtmapParseError; anything else (a crash, a hang, another exception type) is a
// bug. Whatever was loaded, the queries must answer from the loader's grid exactly as a plain
// scan of the same fields does.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "libdrom/map/world_map.hpp"

namespace {

namespace map = libdrom::map;

// Every load builds the grid, which costs about a millisecond for one segment and several for
// dozens (more when one lies far off): a few entries keep the runs many.
constexpr std::size_t kMaxEntries = 16;
constexpr std::size_t kEntryBytes = 1 + 5 * sizeof(float);

float floatAt(const std::uint8_t* data) {
  float v = 0.0f;
  std::memcpy(&v, data, sizeof v);
  return v;
}

// Near-misses of the two kinds, which must be refused.
const char* const kKinds[] = {"line", "wall", "Line", "wall ", "", "lin"};

bool same(float a, float b) {
  return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0;
}

void compare(const map::WorldMap& indexed, const map::WorldMap& scanned, float x, float y) {
  if (indexed.isOnLine(x, y) != scanned.isOnLine(x, y) ||
      indexed.isOnWall(x, y) != scanned.isOnWall(x, y) ||
      indexed.isOnBlackLine(x, y) != scanned.isOnBlackLine(x, y) ||
      !same(indexed.distanceToNearestLine(x, y), scanned.distanceToNearestLine(x, y)) ||
      !same(indexed.distanceToNearestWall(x, y), scanned.distanceToNearestWall(x, y)) ||
      !same(indexed.distanceToNearestEdge(map::SegmentKind::LINE, x, y),
            scanned.distanceToNearestEdge(map::SegmentKind::LINE, x, y)) ||
      !same(indexed.distanceToNearestEdge(map::SegmentKind::WALL, x, y),
            scanned.distanceToNearestEdge(map::SegmentKind::WALL, x, y))) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 * sizeof(float)) return 0;
  const float width = floatAt(data);
  const float height = floatAt(data + sizeof(float));
  std::vector<map::WorldMap::FtmapDictEntry> entries;
  for (std::size_t at = 2 * sizeof(float); at + kEntryBytes <= size && entries.size() < kMaxEntries;
       at += kEntryBytes) {
    map::WorldMap::FtmapDictEntry e;
    e.kind = kKinds[data[at] % (sizeof kKinds / sizeof kKinds[0])];
    e.start_x = floatAt(data + at + 1);
    e.start_y = floatAt(data + at + 5);
    e.end_x = floatAt(data + at + 9);
    e.end_y = floatAt(data + at + 13);
    e.width_cm = floatAt(data + at + 17);
    entries.push_back(e);
  }

  map::WorldMap indexed;
  bool loaded = true;
  try {
    indexed.loadFromDict(width, height, entries);
  } catch (const map::FtmapParseError&) {
    loaded = false;
  }
  // The size is set before the entries are looked at, and a load that succeeds builds the grid.
  if (!same(indexed.width_cm, width) || !same(indexed.height_cm, height)) std::abort();
  if (loaded != indexed.indexIsCurrent()) std::abort();
  if (!loaded) indexed.rebuildIndex();
  map::WorldMap scanned;
  scanned.width_cm = indexed.width_cm;
  scanned.height_cm = indexed.height_cm;
  scanned.segments = indexed.segments;
  if (scanned.indexIsCurrent()) std::abort();

  const float points[][2] = {{0.0f, 0.0f},
                             {width / 2, height / 2},
                             {width, height},
                             {-1.0f, 50.0f},
                             {width + 1.0f, height / 3}};
  for (const auto& p : points) compare(indexed, scanned, p[0], p[1]);
  for (const auto& s : indexed.segments) {
    compare(indexed, scanned, s.start_x, s.start_y);
    compare(indexed, scanned, (s.start_x + s.end_x) / 2, (s.start_y + s.end_y) / 2);
  }
  return 0;
}
