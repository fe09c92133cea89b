/*
 * Checks the geometric queries of WorldMap on small hand-made maps: membership of lines and walls,
 * distances to centre segments and band edges, the implied border walls and the placing of
 * sensors. Most tests build a map through one helper that sets the fields directly, then compare
 * its answers with values worked out by hand. Tables of named cases cover tolerances, end points,
 * map sizes and sensor offsets. A width or height of zero is used on purpose in many of them: it
 * removes the border walls, so just the listed segments can answer.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <ostream>
#include <string>
#include <vector>

#include "libdrom/map/world_map.hpp"

namespace {

using libdrom::map::MapSegment;
using libdrom::map::SegmentKind;
using libdrom::map::SensorOffset;
using libdrom::map::WorldMap;

// Also the expected distance when a map holds nothing of the kind asked for, so it can be compared
// exactly.
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The next float above v: the smallest step past a tolerance boundary.
float above(float v) {
  // For 50.75 the step is about 0.000004 cm, so a case using it fails if a tolerance is even
  // slightly too generous.
  return std::nextafter(v, kInf);
}

// Does not call rebuildIndex, so the tests built on this need correct answers from a map whose
// fields were set by hand with no rebuild afterwards.
WorldMap mapWith(float width, float height, std::vector<MapSegment> segments) {
  WorldMap map;
  map.width_cm = width;
  map.height_cm = height;
  map.segments = std::move(segments);
  return map;
}

// The default width of 2 cm gives a tolerance of 1 cm, above the 0.75 cm floor for lines.
MapSegment line(float x0, float y0, float x1, float y1, float width = 2.0f) {
  return {SegmentKind::LINE, x0, y0, x1, y1, width};
}

// The default thickness of zero leaves the 0.5 cm floor as the tolerance, and it matches the
// border walls, so expected borders can be written with this helper too.
MapSegment wall(float x0, float y0, float x1, float y1, float width = 0.0f) {
  return {SegmentKind::WALL, x0, y0, x1, y1, width};
}

TEST(WorldMapGeometry, DefaultMapIsEmptyAndEveryQueryIsDefined) {
  const WorldMap map;
  EXPECT_EQ(map.width_cm, 0.0f);
  EXPECT_EQ(map.height_cm, 0.0f);
  EXPECT_TRUE(map.segments.empty());
  // The NaN point must give the same defined answers as the ordinary ones: on nothing, and
  // infinitely far from everything.
  const std::vector<std::pair<float, float>> points{{0.0f, 0.0f}, {5.0f, -3.0f}, {kNaN, 1.0f}};
  for (const auto& [x, y] : points) {
    EXPECT_FALSE(map.isOnLine(x, y));
    EXPECT_FALSE(map.isOnBlackLine(x, y));
    EXPECT_FALSE(map.isOnWall(x, y));
    EXPECT_EQ(map.distanceToNearestLine(x, y), kInf);
    EXPECT_EQ(map.distanceToNearestWall(x, y), kInf);
  }
  EXPECT_TRUE(map.lines().empty());
  EXPECT_TRUE(map.walls().empty());
}

// Membership around a single horizontal segment from (10, 50) to (110, 50) on a map without
// border walls, so only the segment itself can answer.
struct MembershipCase {
  // Becomes part of the test's name, so it must be unique within the suite and hold just letters,
  // digits and underscores.
  std::string name;
  SegmentKind kind;
  float width_cm;
  float x;
  float y;
  // The expected answer for queries of the segment's own kind; queries of the other kind must say
  // no whatever this holds.
  bool on;

  // GoogleTest finds this by argument-dependent lookup and prints the case's name in failure
  // messages instead of a dump of its bytes.
  friend void PrintTo(const MembershipCase& c, std::ostream* os) { *os << c.name; }
};

class SegmentMembership : public testing::TestWithParam<MembershipCase> {};

TEST_P(SegmentMembership, HitsWithinToleranceAndNeverCrossesKinds) {
  const MembershipCase& c = GetParam();
  const WorldMap map = mapWith(0.0f, 0.0f, {{c.kind, 10.0f, 50.0f, 110.0f, 50.0f, c.width_cm}});
  const bool is_line = c.kind == SegmentKind::LINE;
  // All three queries run for each case, so a line hit that leaked into the wall answer, or the
  // reverse, fails here even when the tolerance is right.
  EXPECT_EQ(map.isOnLine(c.x, c.y), is_line && c.on);
  EXPECT_EQ(map.isOnBlackLine(c.x, c.y), is_line && c.on);
  EXPECT_EQ(map.isOnWall(c.x, c.y), !is_line && c.on);
}

// The boundary values are exact in binary, so a point at 50.75 is exactly 0.75 from the axis and
// tests the inclusive comparison without rounding. Past an end the distance is to the end point:
// (9.5, 50.5) is 0.5 off the start in both directions, about 0.707 cm, and still on, while (150,
// 50.25) is only 0.25 cm off the axis but 40 cm beyond the end.
INSTANTIATE_TEST_SUITE_P(
    Tolerances, SegmentMembership,
    testing::Values(
        // Lines: the larger of 0.75 cm and half the width; the boundary itself is on.
        MembershipCase{"LineWidth1AtFloor", SegmentKind::LINE, 1.0f, 60.0f, 50.75f, true},
        MembershipCase{"LineWidth1PastFloor", SegmentKind::LINE, 1.0f, 60.0f, above(50.75f), false},
        MembershipCase{"LineWidth1BelowCentre", SegmentKind::LINE, 1.0f, 60.0f, 49.25f, true},
        MembershipCase{"LineWidth3AtHalfWidth", SegmentKind::LINE, 3.0f, 60.0f, 51.5f, true},
        MembershipCase{"LineWidth3PastHalfWidth", SegmentKind::LINE, 3.0f, 60.0f, above(51.5f),
                       false},
        MembershipCase{"LineWidth0UsesFloor", SegmentKind::LINE, 0.0f, 60.0f, 50.75f, true},
        MembershipCase{"LineNegativeWidthUsesFloor", SegmentKind::LINE, -6.0f, 60.0f, 50.75f, true},
        MembershipCase{"LineNaNWidthUsesFloor", SegmentKind::LINE, kNaN, 60.0f, 50.75f, true},
        MembershipCase{"LineNaNWidthPastFloor", SegmentKind::LINE, kNaN, 60.0f, above(50.75f),
                       false},
        // Walls: the larger of 0.5 cm and half the thickness.
        MembershipCase{"WallWidth0AtFloor", SegmentKind::WALL, 0.0f, 60.0f, 50.5f, true},
        MembershipCase{"WallWidth0PastFloor", SegmentKind::WALL, 0.0f, 60.0f, above(50.5f), false},
        MembershipCase{"WallWidth1KeepsFloor", SegmentKind::WALL, 1.0f, 60.0f, above(50.5f), false},
        MembershipCase{"WallWidth4AtHalfWidth", SegmentKind::WALL, 4.0f, 60.0f, 52.0f, true},
        MembershipCase{"WallWidth4PastHalfWidth", SegmentKind::WALL, 4.0f, 60.0f, above(52.0f),
                       false},
        MembershipCase{"WallNaNWidthUsesFloor", SegmentKind::WALL, kNaN, 60.0f, 50.5f, true},
        // End points: measured to the nearer end, never along the infinite line.
        MembershipCase{"LinePastEndOnAxis", SegmentKind::LINE, 1.0f, 110.75f, 50.0f, true},
        MembershipCase{"LinePastEndTooFar", SegmentKind::LINE, 1.0f, 111.0f, 50.0f, false},
        MembershipCase{"LinePastStartOffAxis", SegmentKind::LINE, 1.0f, 9.5f, 50.5f, true},
        MembershipCase{"LineFarPastEndNearItsAxis", SegmentKind::LINE, 1.0f, 150.0f, 50.25f, false},
        MembershipCase{"WallPastStart", SegmentKind::WALL, 4.0f, 8.0f, 50.0f, true},
        MembershipCase{"WallFarPastStartOnItsAxis", SegmentKind::WALL, 4.0f, 7.5f, 50.0f, false},
        // A NaN distance is never within tolerance.
        MembershipCase{"LineNaNPoint", SegmentKind::LINE, 3.0f, kNaN, 50.0f, false},
        MembershipCase{"WallNaNPoint", SegmentKind::WALL, 4.0f, 60.0f, kNaN, false}),
    [](const testing::TestParamInfo<MembershipCase>& tp) { return tp.param.name; });

// Distances do not depend on kind or width; each case is checked as a line and as a wall.
struct DistanceCase {
  std::string name;
  float x0, y0, x1, y1;
  float px, py;
  float expected;

  friend void PrintTo(const DistanceCase& c, std::ostream* os) { *os << c.name; }
};

class SegmentDistance : public testing::TestWithParam<DistanceCase> {};

TEST_P(SegmentDistance, MeasuresToTheCentreSegment) {
  const DistanceCase& c = GetParam();
  // A width of 40 would shift the results by up to 20 cm if the half-width entered the distance,
  // so it shows that these queries measure to the centre segment alone.
  const WorldMap lines = mapWith(0.0f, 0.0f, {line(c.x0, c.y0, c.x1, c.y1, 40.0f)});
  const WorldMap walls = mapWith(0.0f, 0.0f, {wall(c.x0, c.y0, c.x1, c.y1, 40.0f)});
  EXPECT_FLOAT_EQ(lines.distanceToNearestLine(c.px, c.py), c.expected);
  EXPECT_FLOAT_EQ(walls.distanceToNearestWall(c.px, c.py), c.expected);
  EXPECT_EQ(lines.distanceToNearestWall(c.px, c.py), kInf);
  EXPECT_EQ(walls.distanceToNearestLine(c.px, c.py), kInf);
}

// The off-end cases are 3-4-5 triangles: (13, 4) is 3 beyond the end at (10, 0) and 4 above it, so
// 5 away. For the diagonal the nearest point is (5, 5). A NaN distance must not replace the
// starting infinity.
INSTANTIATE_TEST_SUITE_P(
    EndPointsAndDegenerates, SegmentDistance,
    testing::Values(DistanceCase{"Perpendicular", 0, 0, 10, 0, 5, 3, 3.0f},
                    DistanceCase{"OnTheSegment", 0, 0, 10, 0, 7, 0, 0.0f},
                    DistanceCase{"BeyondEnd", 0, 0, 10, 0, 13, 4, 5.0f},
                    DistanceCase{"BeforeStart", 0, 0, 10, 0, -3, -4, 5.0f},
                    DistanceCase{"ReversedSegment", 10, 0, 0, 0, 13, 4, 5.0f},
                    DistanceCase{"Diagonal", 0, 0, 10, 10, 0, 10, std::hypot(5.0f, 5.0f)},
                    DistanceCase{"ZeroLengthIsAPoint", 2, 2, 2, 2, 5, 6, 5.0f},
                    DistanceCase{"ZeroLengthAtThePoint", 2, 2, 2, 2, 2, 2, 0.0f},
                    DistanceCase{"NaNPointIsNoCandidate", 0, 0, 10, 0, kNaN, 0, kInf}),
    [](const testing::TestParamInfo<DistanceCase>& tp) { return tp.param.name; });

// At y = 7 the lines are 7, 3 and 43 cm away, so the middle one wins; at y = 45 the last one does.
// A search that stopped early, or that mixed the kinds, would give other numbers.
TEST(WorldMapGeometry, NearestDistanceIsTheMinimumOverSegmentsOfThatKind) {
  const WorldMap map = mapWith(0.0f, 0.0f,
                               {line(0, 0, 100, 0), wall(0, 4, 100, 4), line(0, 10, 100, 10),
                                wall(0, 30, 100, 30), line(0, 50, 100, 50)});
  EXPECT_FLOAT_EQ(map.distanceToNearestLine(50, 7), 3.0f);
  EXPECT_FLOAT_EQ(map.distanceToNearestLine(50, 45), 5.0f);
  EXPECT_FLOAT_EQ(map.distanceToNearestWall(50, 7), 3.0f);
  EXPECT_FLOAT_EQ(map.distanceToNearestWall(50, 45), 15.0f);
}

TEST(WorldMapGeometry, EdgeDistanceIsTheDistanceToWhereTheBandsBeginOrEnd) {
  // A 2 cm line (tolerance 1) along y = 0, a 6 cm one (tolerance 3) along y = 10, and a wall
  // (tolerance floor 0.5) along y = 40.
  const WorldMap map =
      mapWith(0.0f, 0.0f, {line(0, 0, 100, 0), line(0, 10, 100, 10, 6.0f), wall(0, 40, 100, 40)});
  struct Case {
    const char* name;
    SegmentKind kind;
    float x, y, edge;
  } cases[] = {
      {"centre of the narrow band", SegmentKind::LINE, 50, 0, 1.0f},
      {"on the narrow band's edge", SegmentKind::LINE, 50, 1, 0.0f},
      {"just outside it", SegmentKind::LINE, 50, -1.25f, 0.25f},
      {"between the bands, nearer the wide one's edge", SegmentKind::LINE, 50, 5.5f, 1.5f},
      {"inside the wide band", SegmentKind::LINE, 50, 9, 2.0f},
      {"beyond the end of a band", SegmentKind::LINE, 103, 0, 2.0f},
      {"walls have their own bands", SegmentKind::WALL, 50, 41, 0.5f},
  };
  for (const Case& c : cases) {
    // Each value is the smallest |distance - tolerance| over segments of that kind. At y = 5.5 the
    // narrow band gives |5.5 - 1| = 4.5 and the wide one |4.5 - 3| = 1.5, so 1.5 wins. Inside a
    // band the result stays positive: at y = 9 the wide band gives |1 - 3| = 2.
    EXPECT_FLOAT_EQ(map.distanceToNearestEdge(c.kind, c.x, c.y), c.edge) << c.name;
  }
  EXPECT_EQ(mapWith(0.0f, 0.0f, {wall(0, 0, 1, 1)}).distanceToNearestEdge(SegmentKind::LINE, 0, 0),
            kInf)
      << "no line, no edge";
  // At heading zero the strafe offset moves the sensor from y = -8 to y = 0.5, which is 0.5 inside
  // the narrow band's edge at y = 1. Measured at the robot's own point the answer would be 7.
  EXPECT_FLOAT_EQ(map.sensorEdgeDistance(SegmentKind::LINE, 50, -8, 0.0f, SensorOffset{0, 8.5f}),
                  0.5f)
      << "measured at the sensor's point";
}

TEST(WorldMapGeometry, LinesAndWallsNeverAnswerForEachOther) {
  // A wall laid exactly over a line, plus a lone line and a lone wall.
  const WorldMap map = mapWith(
      0.0f, 0.0f,
      {line(10, 50, 110, 50), wall(10, 50, 110, 50), line(10, 80, 110, 80), wall(10, 20, 110, 20)});
  EXPECT_TRUE(map.isOnLine(60, 50));
  EXPECT_TRUE(map.isOnWall(60, 50));
  EXPECT_TRUE(map.isOnLine(60, 80));
  EXPECT_FALSE(map.isOnWall(60, 80));
  // The nearest wall is the one at y = 50, not the line underfoot.
  EXPECT_FLOAT_EQ(map.distanceToNearestWall(60, 80), 30.0f);
  EXPECT_TRUE(map.isOnWall(60, 20));
  EXPECT_FALSE(map.isOnLine(60, 20));
  EXPECT_FLOAT_EQ(map.distanceToNearestLine(60, 20), 30.0f);

  // Vector equality also checks order: each list must keep the order in which its segments are
  // stored, with the other kind left out.
  const std::vector<MapSegment> expected_lines{line(10, 50, 110, 50), line(10, 80, 110, 80)};
  const std::vector<MapSegment> expected_walls{wall(10, 50, 110, 50), wall(10, 20, 110, 20)};
  EXPECT_EQ(map.lines(), expected_lines);
  EXPECT_EQ(map.walls(), expected_walls);
}

TEST(WorldMapGeometry, BorderWallsOfA200By100Map) {
  const WorldMap map = mapWith(200.0f, 100.0f, {});
  // The border runs bottom, right, top, left, each wall starting where the one before it ended.
  // Direction counts in the comparison, so the top wall must go from x = 200 back to x = 0.
  const std::vector<MapSegment> border{wall(0, 0, 200, 0), wall(200, 0, 200, 100),
                                       wall(200, 100, 0, 100), wall(0, 100, 0, 0)};
  EXPECT_EQ(map.walls(), border);
  EXPECT_TRUE(map.lines().empty());
  // The border is derived from the size when asked for and must never be added to the stored
  // segments.
  EXPECT_TRUE(map.segments.empty());

  // Border walls have no thickness, so the 0.5 cm floor applies, on the outer side of the table as
  // well as the inner.
  EXPECT_TRUE(map.isOnWall(0.5f, 50.0f));
  EXPECT_FALSE(map.isOnWall(0.6f, 50.0f));
  EXPECT_TRUE(map.isOnWall(199.5f, 50.0f));
  EXPECT_TRUE(map.isOnWall(100.0f, 100.5f));
  EXPECT_TRUE(map.isOnWall(100.0f, -0.5f));
  EXPECT_FALSE(map.isOnWall(100.0f, 50.0f));
  EXPECT_EQ(map.distanceToNearestWall(10.0f, 50.0f), 10.0f);
  // Distances are unsigned: a point 5 cm outside the left border is 5 away, not -5.
  EXPECT_EQ(map.distanceToNearestWall(-5.0f, 50.0f), 5.0f);
  // Near a corner the closer border decides: the right one is 10 cm away, the top one 3.
  EXPECT_EQ(map.distanceToNearestWall(190.0f, 97.0f), 3.0f);
  EXPECT_EQ(map.distanceToNearestLine(10.0f, 50.0f), kInf);
  EXPECT_FALSE(map.isOnLine(0.0f, 0.0f));
}

TEST(WorldMapGeometry, StoredWallsComeBeforeTheBorderAndLinesAreNotWalls) {
  const WorldMap map = mapWith(200.0f, 100.0f, {line(0, 1, 50, 1), wall(20, 20, 20, 80, 3.0f)});
  const std::vector<MapSegment> expected{wall(20, 20, 20, 80, 3.0f), wall(0, 0, 200, 0),
                                         wall(200, 0, 200, 100), wall(200, 100, 0, 100),
                                         wall(0, 100, 0, 0)};
  EXPECT_EQ(map.walls(), expected);
  // The stored wall at x = 20 is nearer than the left border, 25 cm away, and its 3 cm thickness
  // is not subtracted.
  EXPECT_FLOAT_EQ(map.distanceToNearestWall(25.0f, 50.0f), 5.0f);
  // The line along the bottom border does not pull the wall distance below the border's.
  EXPECT_FLOAT_EQ(map.distanceToNearestWall(10.0f, 1.0f), 1.0f);
}

struct SizeCase {
  std::string name;
  float width;
  float height;

  friend void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }
};

class NoBorderWalls : public testing::TestWithParam<SizeCase> {};

TEST_P(NoBorderWalls, NonPositiveOrNaNSizeHasNoBorder) {
  const WorldMap map = mapWith(GetParam().width, GetParam().height, {});
  // One bad dimension is enough to drop all four walls, even when the other is valid. The points
  // below would lie on the bottom border if a 200 by 0 map still had one.
  EXPECT_TRUE(map.walls().empty());
  EXPECT_FALSE(map.isOnWall(0.0f, 0.0f));
  EXPECT_FALSE(map.isOnWall(200.0f, 0.0f));
  EXPECT_EQ(map.distanceToNearestWall(0.0f, 0.0f), kInf);
  EXPECT_EQ(map.distanceToNearestWall(100.0f, 0.0f), kInf);
}

INSTANTIATE_TEST_SUITE_P(Sizes, NoBorderWalls,
                         testing::Values(SizeCase{"HeightZero", 200.0f, 0.0f},
                                         SizeCase{"HeightNegative", 200.0f, -100.0f},
                                         SizeCase{"HeightNaN", 200.0f, kNaN},
                                         SizeCase{"WidthZero", 0.0f, 100.0f},
                                         SizeCase{"WidthNegative", -200.0f, 100.0f},
                                         SizeCase{"WidthNaN", kNaN, 100.0f},
                                         SizeCase{"BothNaN", kNaN, kNaN}),
                         [](const testing::TestParamInfo<SizeCase>& tp) { return tp.param.name; });

TEST(WorldMapGeometry, IsOnBlackLineEqualsIsOnLineEverywhere) {
  // The tolerances here are 0.95, 1.5 and, for the zero-length line, the 0.75 floor, so the sweep
  // crosses bands above and at the floor as well as a single point.
  const WorldMap map = mapWith(120.0f, 80.0f,
                               {line(10, 40, 110, 40, 1.9f), line(60, 10, 60, 70, 3.0f),
                                wall(90, 0, 90, 20, 2.0f), line(20, 20, 20, 20, 1.0f)});
  int hits = 0;
  // Steps of 0.25 add up without rounding, so the sweep reaches 122 exactly and covers 2 cm beyond
  // the table on each side.
  for (float x = -2.0f; x <= 122.0f; x += 0.25f) {
    for (float y = -2.0f; y <= 82.0f; y += 0.25f) {
      const bool on = map.isOnLine(x, y);
      hits += on ? 1 : 0;
      // ASSERT stops at the first mismatch; the sweep visits over 160,000 points and could
      // otherwise flood the output.
      ASSERT_EQ(map.isOnBlackLine(x, y), on) << x << ", " << y;
    }
  }
  // Without a hit, two queries that always said no would pass the comparison above.
  EXPECT_GT(hits, 0);
  EXPECT_EQ(map.isOnBlackLine(kNaN, 40.0f), map.isOnLine(kNaN, 40.0f));
}

struct OffsetCase {
  std::string name;
  float x, y;
  SensorOffset offset;

  friend void PrintTo(const OffsetCase& c, std::ostream* os) { *os << c.name; }
};

class SensorField : public testing::TestWithParam<OffsetCase> {};

TEST_P(SensorField, HeadingZeroIsExactAndQuarterTurnRotatesLeft) {
  const OffsetCase& c = GetParam();
  const WorldMap map;

  const auto [x0, y0] = map.sensorFieldPosition(c.x, c.y, 0.0f, c.offset);
  // Exact equality is right here because the cosine of zero is exactly 1 and the sine exactly 0,
  // so no rounding enters beyond the addition itself.
  EXPECT_EQ(x0, c.x + c.offset.forward_cm);
  EXPECT_EQ(y0, c.y + c.offset.strafe_cm);

  const float quarter = std::numbers::pi_v<float> / 2.0f;
  const auto [x1, y1] = map.sensorFieldPosition(c.x, c.y, quarter, c.offset);
  // Facing +y, forward adds to y and left subtracts from x: a sensor 7.5 cm to the left of (50,
  // 40) lands at (42.5, 40). The tolerance is needed because a float cannot hold a quarter turn
  // exactly, so its cosine is not quite zero.
  EXPECT_NEAR(x1, c.x - c.offset.strafe_cm, 1e-4f);
  EXPECT_NEAR(y1, c.y + c.offset.forward_cm, 1e-4f);
}

INSTANTIATE_TEST_SUITE_P(
    Offsets, SensorField,
    testing::Values(OffsetCase{"Centre", 50.0f, 40.0f, {0.0f, 0.0f}},
                    OffsetCase{"Forward", 50.0f, 40.0f, {10.0f, 0.0f}},
                    OffsetCase{"Left", 50.0f, 40.0f, {0.0f, 7.5f}},
                    OffsetCase{"RightAndBehind", 12.25f, 180.5f, {-4.0f, -3.0f}},
                    OffsetCase{"FractionalForwardLeft", 0.1f, 0.3f, {2.7f, 1.3f}}),
    [](const testing::TestParamInfo<OffsetCase>& tp) { return tp.param.name; });

TEST(WorldMapGeometry, SensorQueriesTestTheFieldPosition) {
  const WorldMap map =
      mapWith(200.0f, 100.0f, {line(0, 50, 100, 50, 2.0f), wall(150, 20, 150, 80, 2.0f)});
  const float quarter = std::numbers::pi_v<float> / 2.0f;
  // Robot at (50, 40): the line lies 10 cm ahead when facing +y, 10 cm to the left facing +x.
  EXPECT_TRUE(map.sensorIsOnLine(50, 40, quarter, {10.0f, 0.0f}));
  EXPECT_TRUE(map.sensorIsOnLine(50, 40, 0.0f, {0.0f, 10.0f}));
  // The same forward offset that hits the line when facing +y now lands on (60, 40), 10 cm below
  // it, so ignoring the heading would fail here.
  EXPECT_FALSE(map.sensorIsOnLine(50, 40, 0.0f, {10.0f, 0.0f}));
  EXPECT_FALSE(map.sensorIsOnLine(50, 40, 0.0f, {0.0f, -10.0f}));
  // The sensor is at (50, 50), on the line, yet the wall query must still say no.
  EXPECT_FALSE(map.sensorIsOnWall(50, 40, quarter, {10.0f, 0.0f}));

  EXPECT_TRUE(map.sensorIsOnWall(140, 50, 0.0f, {10.0f, 0.0f}));
  // Facing -y, the robot's left is +x, so the sensor lands on (150, 50), the same point as in the
  // check before.
  EXPECT_TRUE(map.sensorIsOnWall(140, 50, -quarter, {0.0f, 10.0f}));
  // This point is on the line's axis but 50 cm past its end at x = 100.
  EXPECT_FALSE(map.sensorIsOnLine(140, 50, 0.0f, {10.0f, 0.0f}));
  // Border walls count for the sensor too.
  EXPECT_TRUE(map.sensorIsOnWall(190, 95, 0.0f, {10.0f, 0.0f}));
  // The sensor reaches (190, 100) on the top border; the check before reaches the right one at
  // (200, 95).
  EXPECT_TRUE(map.sensorIsOnWall(190, 95, 0.0f, {0.0f, 5.0f}));
}

}  // namespace
