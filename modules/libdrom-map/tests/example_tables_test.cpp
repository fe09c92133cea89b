// The shipped tables must keep loading and stay plausible as the loader evolves.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <limits>
#include <ostream>
#include <string>

#include "libdrom/map/world_map.hpp"

namespace {

using libdrom::map::MapSegment;
using libdrom::map::SegmentKind;
using libdrom::map::WorldMap;

// Expected size and stored segment count of one shipped table; the count leaves out the border,
// which walls() adds on its own.
struct ShippedTable {
  std::string file;
  float width_cm;
  float height_cm;
  std::size_t segment_count;

  friend void PrintTo(const ShippedTable& c, std::ostream* os) { *os << c.file; }
};

class ExampleTable : public testing::TestWithParam<ShippedTable> {};

TEST_P(ExampleTable, LoadsWithLinesAndWallsOnTheTable) {
  const ShippedTable& c = GetParam();
  WorldMap map;
  map.loadFtmap(std::filesystem::path(LIBDROM_TABLES_DIR) / c.file);

  EXPECT_EQ(map.width_cm, c.width_cm);
  EXPECT_EQ(map.height_cm, c.height_cm);
  ASSERT_EQ(map.segments.size(), c.segment_count);
  EXPECT_FALSE(map.lines().empty());
  // walls() appends four border walls to the stored ones, so a count above 4 needs at least one
  // stored wall.
  EXPECT_GT(map.walls().size(), 4u) << "no inner wall besides the border";

  for (const MapSegment& s : map.segments) {
    EXPECT_GE(std::min(s.start_x, s.end_x), 0.0f);
    EXPECT_LE(std::max(s.start_x, s.end_x), c.width_cm);
    EXPECT_GE(std::min(s.start_y, s.end_y), 0.0f);
    EXPECT_LE(std::max(s.start_y, s.end_y), c.height_cm);
    if (s.kind == SegmentKind::LINE) {
      EXPECT_GE(s.width_cm, 1.5f);
      EXPECT_LE(s.width_cm, 2.5f);
    } else {
      EXPECT_GT(s.width_cm, 0.0f);
    }
  }
}

// Compares bytes, not values: a NaN equals the same NaN, which == would deny, and 0.0 differs from
// -0.0, which == would accept.
bool sameFloat(float a, float b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// probeSensor() must return what sensorFieldPosition(), the on test and the nearest distance give
// when called one by one.
TEST_P(ExampleTable, OneScanProbeAgreesWithTheSeparateQueriesBitForBit) {
  WorldMap map;
  map.loadFtmap(std::filesystem::path(LIBDROM_TABLES_DIR) / GetParam().file);
  const libdrom::map::SensorOffset offsets[] = {{0.0f, 0.0f}, {8.0f, -1.5f}, {-12.0f, 6.0f}};
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Counted rather than asserted in place, so a broken query gives one failure and not one for
  // tens of thousands of points.
  int mismatches = 0;
  auto check = [&](float x, float y, float theta, const libdrom::map::SensorOffset& offset) {
    for (const SegmentKind kind : {SegmentKind::LINE, SegmentKind::WALL}) {
      const auto probe = map.probeSensor(kind, x, y, theta, offset);
      const auto [fx, fy] = map.sensorFieldPosition(x, y, theta, offset);
      const bool wall = kind == SegmentKind::WALL;
      const bool on =
          wall ? map.sensorIsOnWall(x, y, theta, offset) : map.sensorIsOnLine(x, y, theta, offset);
      const float d = wall ? map.distanceToNearestWall(fx, fy) : map.distanceToNearestLine(fx, fy);
      if (!sameFloat(probe.x, fx) || !sameFloat(probe.y, fy) || probe.on != on ||
          !sameFloat(probe.distance, d)) {
        ++mismatches;
      }
    }
  };
  // A fine grid crosses every line's tolerance band and the border.
  std::size_t point = 0;
  // On a 300 x 200 table this takes about 438 by 90 points, starting and ending outside the
  // border.
  for (float x = -3.0f; x < map.width_cm + 3.0f; x += 0.7f) {
    for (float y = -3.0f; y < map.height_cm + 3.0f; y += 2.3f) {
      // The offsets take turns and the heading changes with x, which varies the rotation without
      // further loops.
      check(x, y, 0.1f * x, offsets[point++ % 3]);
    }
  }
  // A NaN x spoils just the field x, while fy stays 8.5; the NaN heading below spoils both
  // coordinates.
  check(nan, 10.0f, 0.0f, offsets[1]);
  check(10.0f, 10.0f, nan, offsets[1]);
  EXPECT_EQ(mismatches, 0);
}

INSTANTIATE_TEST_SUITE_P(Shipped, ExampleTable,
                         testing::Values(ShippedTable{"competition.ftmap.json", 300, 200, 25},
                                         ShippedTable{"small.ftmap.json", 120, 80, 4},
                                         ShippedTable{"dense200.ftmap.json", 300, 200, 200}),
                         [](const testing::TestParamInfo<ShippedTable>& tp) {
                           // Test names must not contain dots, so the name ends at the first one:
                           // competition.ftmap.json becomes competition.
                           const std::string& f = tp.param.file;
                           return f.substr(0, f.find('.'));
                         });

// Queries use the stored orientation, where y is the table height minus the file's y.
TEST(ExampleTable, CompetitionLinesCrossAndStartZonesSitInOppositeCorners) {
  WorldMap map;
  map.loadFtmap(std::filesystem::path(LIBDROM_TABLES_DIR) / "competition.ftmap.json");
  // Main line meets the cross line at the table centre.
  EXPECT_TRUE(map.isOnLine(150.0f, 100.0f));
  EXPECT_EQ(map.distanceToNearestLine(150.0f, 100.0f), 0.0f);
  // Zone outlines near (0, 200) and (300, 0) in map orientation, open table between them.
  EXPECT_TRUE(map.isOnLine(47.0f, 175.0f));
  EXPECT_TRUE(map.isOnLine(253.0f, 25.0f));
  // A point inside the zone must be clear, since a zone is drawn by its outline alone.
  EXPECT_FALSE(map.isOnLine(24.5f, 175.5f));
  // A free-standing obstacle is a wall, not a line.
  EXPECT_TRUE(map.isOnWall(255.0f, 160.0f));
  EXPECT_FALSE(map.isOnLine(255.0f, 160.0f));
}

}  // namespace
