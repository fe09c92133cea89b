// The grid behind the map queries must give the answers of a plain scan of every segment, bit
// for bit, wherever the point is: on the shipped tables, on random ones, and on the odd maps,
// through a WorldMap and through a FrozenWorldMap, and after any direct edit of the fields.

#include "segment_index.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "crowded_tables.hpp"
#include "libdrom/map/frozen_map.hpp"
#include "libdrom/map/world_map.hpp"

namespace {

using libdrom::map::FrozenWorldMap;
using libdrom::map::MapSegment;
using libdrom::map::SegmentKind;
using libdrom::map::SensorOffset;
using libdrom::map::WorldMap;
using libdrom::map::testing::Crowding;
namespace detail = libdrom::map::detail;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

struct Point {
  float x;
  float y;
};

// Nine significant digits are enough to tell any two finite floats apart; the bits show what
// digits hide, such as which NaN it is. A bool passed in converts to 1 or 0, so true prints as 1
// [0x3f800000].
std::string show(float v) {
  std::ostringstream out;
  out.precision(9);
  out << v << " [0x" << std::hex << std::bit_cast<std::uint32_t>(v) << "]";
  return out.str();
}

// Stricter than == for zeros, since 0 and -0 differ here, and looser for NaN, since a NaN matches
// one with the same bits. With == a query that gives NaN just as the scan does would count as a
// miss.
bool sameBits(float a, float b) {
  return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

// Compares every query of `Queries` (a WorldMap or a FrozenWorldMap) at every point with the
// reference scan of `fields`; reports the first few misses.
template <typename Queries>
class Agreement {
 public:
  // Both arguments are held by reference and have to outlive this object. The scan reads fields,
  // so it must hold the content that map answers for.
  explicit Agreement(const Queries& map, const WorldMap& fields) : map_(map), fields_(fields) {}

  // Puts the on, distance and edge queries for both kinds at p. A difference goes to miss and the
  // rest still run, so one bad point can show more than one failing query.
  void check(Point p) {
    for (const SegmentKind kind : {SegmentKind::LINE, SegmentKind::WALL}) {
      const bool wall = kind == SegmentKind::WALL;
      const bool on = wall ? map_.isOnWall(p.x, p.y) : map_.isOnLine(p.x, p.y);
      const float d =
          wall ? map_.distanceToNearestWall(p.x, p.y) : map_.distanceToNearestLine(p.x, p.y);
      const bool ref_on = detail::fullScanIsOn(fields_, kind, p.x, p.y);
      const float ref_d = detail::fullScanNearest(fields_, kind, p.x, p.y);
      if (on != ref_on) miss(p, kind, "on", show(on), show(ref_on));
      if (!sameBits(d, ref_d)) miss(p, kind, "distance", show(d), show(ref_d));
      // Black lines have to give the same answer as lines, so this belongs to the line round,
      // where ref_on is the scan's answer for lines.
      if (!wall && map_.isOnBlackLine(p.x, p.y) != ref_on) miss(p, kind, "black", "", "");
      const float edge = map_.distanceToNearestEdge(kind, p.x, p.y);
      const float ref_edge = detail::fullScanEdge(fields_, kind, p.x, p.y);
      if (!sameBits(edge, ref_edge)) miss(p, kind, "edge", show(edge), show(ref_edge));
    }
    ++points_;
  }

  // Takes the sensor's field position from the map and scans there. That tests the lookup at this
  // position and that probeSensor reports the very same one; whether the position is right for the
  // pose is not decided here.
  void checkSensor(Point robot, float theta, const SensorOffset& offset) {
    for (const SegmentKind kind : {SegmentKind::LINE, SegmentKind::WALL}) {
      const auto probe = map_.probeSensor(kind, robot.x, robot.y, theta, offset);
      const auto [fx, fy] = map_.sensorFieldPosition(robot.x, robot.y, theta, offset);
      const detail::ScanResult ref = detail::fullScanProbe(fields_, kind, fx, fy);
      const bool on = kind == SegmentKind::WALL
                          ? map_.sensorIsOnWall(robot.x, robot.y, theta, offset)
                          : map_.sensorIsOnLine(robot.x, robot.y, theta, offset);
      const Point field{fx, fy};
      if (!sameBits(probe.x, fx) || !sameBits(probe.y, fy)) miss(field, kind, "probe xy", "", "");
      if (probe.on != ref.on) miss(field, kind, "probe on", show(probe.on), show(ref.on));
      if (on != ref.on) miss(field, kind, "sensor on", show(on), show(ref.on));
      if (!sameBits(probe.distance, ref.distance)) {
        miss(field, kind, "probe distance", show(probe.distance), show(ref.distance));
      }
      const float edge = map_.sensorEdgeDistance(kind, robot.x, robot.y, theta, offset);
      const float ref_edge = detail::fullScanEdge(fields_, kind, fx, fy);
      if (!sameBits(edge, ref_edge)) {
        miss(field, kind, "sensor edge", show(edge), show(ref_edge));
      }
    }
    ++points_;
  }

  // The second check keeps an empty run from passing, since no points would mean no misses either.
  void expectNoMiss(const std::string& what) const {
    EXPECT_EQ(misses_, 0) << what << ": " << misses_ << " of " << points_ << " points differ"
                          << report_;
    EXPECT_GT(points_, 0) << what;
  }

 private:
  void miss(Point p, SegmentKind kind, const char* query, const std::string& got,
            const std::string& want) {
    // Each miss is counted but just the first five are written out, so a wrong grid over thousands
    // of points still gives a readable report.
    if (++misses_ <= 5) {
      report_ += "\n  " + std::string(kind == SegmentKind::WALL ? "wall " : "line ") + query +
                 " at (" + show(p.x) + ", " + show(p.y) + "): " + got + " vs scan " + want;
    }
  }

  const Queries& map_;
  const WorldMap& fields_;
  int misses_ = 0;
  int points_ = 0;
  std::string report_;
};

// Points where a wrong grid would show: every end point and its float neighbours, points at a
// segment's tolerance across its middle and beyond its ends (and one float step either side),
// and a sweep over the table and a margin around it.
std::vector<Point> probingPoints(const WorldMap& map, std::mt19937& rng, int sweep) {
  std::vector<Point> points;
  // Adds the point and its eight neighbours one float step away. The case of 0 is split off
  // because 0 times infinity is NaN, and nextafter would then give NaN in place of x.
  const auto neighbours = [&](float x, float y) {
    for (const float dx : {-1.0f, 0.0f, 1.0f}) {
      for (const float dy : {-1.0f, 0.0f, 1.0f}) {
        points.push_back({dx == 0.0f ? x : std::nextafter(x, dx * kInf),
                          dy == 0.0f ? y : std::nextafter(y, dy * kInf)});
      }
    }
  };
  // The border walls follow from the table's size and are not among the segments, so they are
  // added to this copy to have their surroundings probed as well.
  std::vector<MapSegment> all = map.segments;
  if (detail::hasBorderWalls(map.width_cm, map.height_cm)) {
    const auto border = detail::borderWalls(map.width_cm, map.height_cm);
    all.insert(all.end(), border.begin(), border.end());
  }
  for (const MapSegment& s : all) {
    neighbours(s.start_x, s.start_y);
    neighbours(s.end_x, s.end_y);
    const float dx = s.end_x - s.start_x;
    const float dy = s.end_y - s.start_y;
    const float length = std::hypot(dx, dy);
    const float tol = detail::toleranceOf(s.kind, s);
    const float mx = 0.5f * (s.start_x + s.end_x);
    const float my = 0.5f * (s.start_y + s.end_y);
    // A zero or infinite length would spoil the divisions below, and the test is false for NaN
    // too. Such segments still get the two probes after this block, which need no direction.
    if (length > 0.0f && std::isfinite(length)) {
      // Unit normal of the segment. From (10, 10) to (50, 10) the length is 40 and the normal (0,
      // 1), so the probes lie at (30, 10 - tol) and (30, 10 + tol), then at (50 + tol, 10) and (10
      // - tol, 10) beyond the ends.
      const float nx = -dy / length;
      const float ny = dx / length;
      for (const float side : {-1.0f, 1.0f}) {
        neighbours(mx + side * tol * nx, my + side * tol * ny);
        neighbours(s.end_x + tol * dx / length, s.end_y + tol * dy / length);
        neighbours(s.start_x - tol * dx / length, s.start_y - tol * dy / length);
      }
    }
    neighbours(s.start_x + tol, s.start_y);
    neighbours(s.start_x, s.start_y - tol);
  }
  // The distributions need a finite range with its lower end first, so an infinite or NaN size
  // becomes 100 and a negative one loses its sign. A width of 300 gives x from -70 to 370.
  const float w = std::isfinite(map.width_cm) ? std::fabs(map.width_cm) : 100.0f;
  const float h = std::isfinite(map.height_cm) ? std::fabs(map.height_cm) : 100.0f;
  std::uniform_real_distribution<float> x(-0.2f * w - 10.0f, 1.2f * w + 10.0f);
  std::uniform_real_distribution<float> y(-0.2f * h - 10.0f, 1.2f * h + 10.0f);
  for (int k = 0; k < sweep; ++k) points.push_back({x(rng), y(rng)});
  // Distances out here strain the arithmetic: the square of 3e38 does not fit a float, and
  // infinity leaves no finite distance. Grid and scan have to give the same bits even then.
  for (const float far : {1e3f, 1e6f, 1e17f, 1e19f, 3e38f, kInf}) {
    points.push_back({-far, 0.5f * h});
    points.push_back({w + far, -far});
    points.push_back({0.5f * w, far});
  }
  // Each comparison with NaN is false, so a range check lets it in or keeps it out depending on
  // how it is written. The lookup has to end where the scan does.
  points.push_back({kNaN, 1.0f});
  points.push_back({1.0f, kNaN});
  return points;
}

// LIBDROM_TEST_SCALE=0.1 runs a tenth of the random cases, for slow runners such as an emulated
// foreign architecture or a sanitizer.
int scaled(int count) {
  const char* text = std::getenv("LIBDROM_TEST_SCALE");
  const double scale = text != nullptr ? std::atof(text) : 1.0;
  // atof gives 0 for text that is not a number, and the negated comparison also catches NaN and
  // negative values; these run the full count. Otherwise at least one case is left: 40 at a scale
  // of 0.01 gives 0.4, cut to 0 and raised to 1.
  if (!(scale > 0.0)) return count;
  return std::max(1, static_cast<int>(static_cast<double>(count) * scale));
}

// `map` answers for the fields of `fields`, which are `map` itself unless it is a frozen view.
template <typename Queries>
void expectAgreement(const Queries& map, const WorldMap& fields, const std::string& what,
                     std::uint32_t seed, int sweep) {
  // A fixed seed makes a failing run repeatable. Points and angles come from this one generator in
  // turn, so a different sweep also changes the angles.
  std::mt19937 rng(seed);
  Agreement<Queries> agree(map, fields);
  const std::vector<Point> points = probingPoints(fields, rng, scaled(sweep));
  // The first offset keeps the sensor on the robot's own position, the others move it away; k % 3
  // deals them out in turn over the points.
  const SensorOffset offsets[] = {{0.0f, 0.0f}, {8.0f, -1.5f}, {-12.0f, 6.0f}};
  std::uniform_real_distribution<float> theta(-3.2f, 3.2f);
  for (std::size_t k = 0; k < points.size(); ++k) {
    agree.check(points[k]);
    agree.checkSensor(points[k], theta(rng), offsets[k % 3]);
  }
  agree.expectNoMiss(what);
}

void expectAgreement(const WorldMap& map, const std::string& what, std::uint32_t seed, int sweep) {
  expectAgreement(map, map, what, seed, sweep);
}

// --- Shipped tables --------------------------------------------------------------------------

class ShippedTableIndex : public testing::TestWithParam<std::string> {};

TEST_P(ShippedTableIndex, LoadedMapUsesTheGridAndAgreesWithTheScan) {
  WorldMap map;
  map.loadFtmap(std::filesystem::path(LIBDROM_TABLES_DIR) / GetParam());
  // Without a current grid the queries scan, and the comparison would hold without testing the
  // grid, so a failure here has to stop the test.
  ASSERT_TRUE(map.indexIsCurrent());
  expectAgreement(map, GetParam(), 7, 20000);

  // A regular sweep in steps that are not a fraction of any cell.
  Agreement<WorldMap> agree(map, map);
  for (float x = -5.0f; x < map.width_cm + 5.0f; x += 0.37f) {
    for (float y = -5.0f; y < map.height_cm + 5.0f; y += 1.3f) agree.check({x, y});
  }
  agree.expectNoMiss(GetParam() + " sweep");
}

TEST_P(ShippedTableIndex, FrozenViewAgreesWithTheScan) {
  WorldMap map;
  map.loadFtmap(std::filesystem::path(LIBDROM_TABLES_DIR) / GetParam());
  const FrozenWorldMap frozen(map);
  expectAgreement(frozen, map, GetParam() + " frozen", 17, 20000);
}

INSTANTIATE_TEST_SUITE_P(Shipped, ShippedTableIndex,
                         testing::Values("competition.ftmap.json", "small.ftmap.json",
                                         "dense200.ftmap.json"),
                         [](const testing::TestParamInfo<std::string>& tp) {
                           // GoogleTest allows no dots in test names, so the name is cut at the
                           // first one: competition.ftmap.json becomes competition.
                           return tp.param.substr(0, tp.param.find('.'));
                         });

// --- Random tables ---------------------------------------------------------------------------

// Mostly sensible tables, with a share of what no loader would produce: segments off the
// table, zero-length ones, widths that are zero, negative, huge or not numbers, coordinates too
// large or not finite for the grid, sizes that are zero, negative or not numbers.
WorldMap randomTable(std::mt19937& rng) {
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  const auto pick = [&](float p) { return unit(rng) < p; };
  WorldMap map;
  // Drawn for about three tables in ten, separately for width and height. The first two are
  // ordinary sizes, the others are not.
  const float sizes[] = {300.0f, 120.0f, 0.0f, -50.0f, kNaN, 1e7f, 0.25f};
  map.width_cm = pick(0.7f) ? 50.0f + 400.0f * unit(rng) : sizes[rng() % 7];
  map.height_cm = pick(0.7f) ? 50.0f + 300.0f * unit(rng) : sizes[rng() % 7];
  // The extent over which segments are spread. An odd size is replaced by 200 here, since a NaN
  // would turn the coordinates into NaN and leave little worth comparing.
  const float w = std::isfinite(map.width_cm) && map.width_cm > 1.0f && map.width_cm < 1e4f
                      ? map.width_cm
                      : 200.0f;
  const float h = std::isfinite(map.height_cm) && map.height_cm > 1.0f && map.height_cm < 1e4f
                      ? map.height_cm
                      : 200.0f;
  const int count = static_cast<int>(rng() % 200);
  const float odd_widths[] = {0.0f, -3.0f, kNaN, 1e4f, kInf, 1.5f, 1.49f, 1.51f};
  const float odd_coords[] = {kNaN, kInf, -kInf, 1e30f, -2e18f, 1e-40f};
  for (int k = 0; k < count; ++k) {
    MapSegment s;
    s.kind = pick(0.5f) ? SegmentKind::LINE : SegmentKind::WALL;
    s.start_x = -20.0f + (w + 40.0f) * unit(rng);
    s.start_y = -20.0f + (h + 40.0f) * unit(rng);
    if (pick(0.1f)) {
      s.end_x = s.start_x;  // zero length
      s.end_y = s.start_y;
    } else if (pick(0.5f)) {
      // About 45 in 100 segments come here: nine tenths are not points, and half of those run
      // along an axis, mostly at no more than 30 cm.
      const float length = pick(0.8f) ? 30.0f * unit(rng) : w * unit(rng);
      const bool along_x = pick(0.5f);
      s.end_x = s.start_x + (along_x ? length : 0.0f);
      s.end_y = s.start_y + (along_x ? 0.0f : length);
    } else {
      s.end_x = -20.0f + (w + 40.0f) * unit(rng);
      s.end_y = -20.0f + (h + 40.0f) * unit(rng);
    }
    s.width_cm = pick(0.9f) ? 4.0f * unit(rng) : odd_widths[rng() % 8];
    // Comes after the shape is chosen, so that it can also spoil a level or zero-length segment.
    // About one segment in a hundred gets each of the two, with values down to 1e-40, which is too
    // small for a normal float.
    if (pick(0.01f)) s.end_x = odd_coords[rng() % 6];
    if (pick(0.01f)) s.start_y = odd_coords[rng() % 6];
    map.segments.push_back(s);
  }
  return map;
}

TEST(SegmentIndex, RandomTablesAgreeWithTheScan) {
  std::mt19937 rng(20240611);
  for (int table = 0; table < scaled(40); ++table) {
    WorldMap map = randomTable(rng);
    // Built from the plain fields, so the view makes its own grid.
    const FrozenWorldMap frozen(map);
    map.rebuildIndex();
    ASSERT_TRUE(map.indexIsCurrent());
    const auto seed = static_cast<std::uint32_t>(rng());
    expectAgreement(map, "random table " + std::to_string(table), seed, 1500);
    expectAgreement(frozen, map, "frozen random table " + std::to_string(table), seed, 300);
  }
}

// --- Odd maps --------------------------------------------------------------------------------

struct OddMap {
  const char* name;
  float width_cm;
  float height_cm;
  // Braced entries list kind, start x, start y, end x, end y and width.
  std::vector<MapSegment> segments;
};

class OddMapIndex : public testing::TestWithParam<OddMap> {};

TEST_P(OddMapIndex, AgreesWithTheScan) {
  const OddMap& c = GetParam();
  WorldMap map;
  map.width_cm = c.width_cm;
  map.height_cm = c.height_cm;
  map.segments = c.segments;
  map.rebuildIndex();
  // For nan_size this also asks that a NaN width count as unchanged against itself, which a plain
  // == on the fields would deny.
  ASSERT_TRUE(map.indexIsCurrent());
  expectAgreement(map, c.name, 3, 3000);
}

constexpr SegmentKind kLine = SegmentKind::LINE;
constexpr SegmentKind kWall = SegmentKind::WALL;

// The cases bend what a grid is laid out from: the table's size, the extent of the segments, their
// widths or their number. Several put an ordinary short segment next to the odd one, to show that
// it is still found. one_point_line has a table of size 0, so a single point is the whole extent.
INSTANTIATE_TEST_SUITE_P(
    Maps, OddMapIndex,
    testing::Values(
        OddMap{"empty", 0.0f, 0.0f, {}}, OddMap{"border_only", 200.0f, 100.0f, {}},
        OddMap{"no_height", 200.0f, 0.0f, {{kLine, 10, 10, 50, 10, 2}, {kWall, 5, 5, 5, 60, 1}}},
        OddMap{"negative_size", -200.0f, 100.0f, {{kWall, 10, 10, 50, 80, 2}}},
        OddMap{"nan_size", kNaN, 100.0f, {{kLine, 10, 10, 50, 80, 2}}},
        OddMap{
            "points_only",
            300.0f,
            200.0f,
            {{kLine, 50, 50, 50, 50, 1}, {kLine, 50, 50, 50, 50, 3}, {kWall, 80, 20, 80, 20, 0}}},
        OddMap{"one_point_line", 0.0f, 0.0f, {{kLine, 3, 4, 3, 4, 2}}},
        OddMap{"huge_table", 1e9f, 1e9f, {{kLine, 1, 1, 1e9f, 1e9f, 2}}},
        OddMap{"wide_line",
               300.0f,
               200.0f,
               {{kLine, 0, 100, 300, 100, 1e5f}, {kLine, 10, 10, 20, 10, 2}}},
        OddMap{"infinite_width",
               300.0f,
               200.0f,
               {{kWall, 0, 100, 300, 100, kInf}, {kWall, 10, 10, 20, 10, 2}}},
        OddMap{
            "non_finite_ends",
            300.0f,
            200.0f,
            {{kLine, 0, 100, kInf, 100, 2}, {kWall, kNaN, 1, 2, 3, 1}, {kLine, 10, 10, 20, 10, 2}}},
        OddMap{"far_off_table",
               300.0f,
               200.0f,
               {{kLine, 1e6f, -1e6f, 1e6f + 5, -1e6f, 2}, {kLine, 10, 10, 20, 10, 2}}},
        OddMap{"tiny_coordinates", 1e-30f, 1e-30f, {{kLine, 1e-38f, 0, 2e-38f, 1e-39f, 0}}},
        OddMap{"overlapping_kinds",
               300.0f,
               200.0f,
               {{kLine, 0, 50, 300, 50, 2},
                {kWall, 0, 50, 300, 50, 4},
                {kLine, 150, 0, 150, 200, 1}}}),
    [](const testing::TestParamInfo<OddMap>& tp) { return std::string(tp.param.name); });

// --- Layouts that push the grid off its usual shape -----------------------------------------

struct CrowdedCase {
  Crowding layout;
  bool cells_left_to_the_tree;  // else the segments' sheer length makes the cells coarser
};

class CrowdedMapIndex : public testing::TestWithParam<CrowdedCase> {};

// Where segments crowd a cell, or lie far from it, the cell leaves its distance queries to the
// box tree; those answers, and those off the grid or in coarser cells, are still the scan's.
TEST_P(CrowdedMapIndex, AgreesWithTheScan) {
  const WorldMap map = libdrom::map::testing::crowdedTable(GetParam().layout, 1200, 41);
  ASSERT_TRUE(map.indexIsCurrent());
  if (GetParam().cells_left_to_the_tree) {
    // A second index is built from the same fields so that its cells can be counted; those with a
    // complete flag of 0 are the ones left to the tree. If there were none, the test would pass
    // without reaching the box tree from a cell.
    const detail::SegmentIndex index = detail::buildSegmentIndex(map);
    std::size_t partial = 0;
    for (const detail::KindGrid* g : {&index.lines, &index.walls}) {
      partial += static_cast<std::size_t>(std::count(g->complete.begin(), g->complete.end(), 0));
    }
    EXPECT_GT(partial, 0u) << "no cell is left to the tree";
  }

  // Around a sample of the segments (all of them would take the scans too long), over the
  // table and far off it.
  WorldMap sample = map;
  // This cuts down the choice of probes and nothing else. The queries and scans below still work
  // on map with all its segments.
  sample.segments.resize(40);
  std::mt19937 rng(5);
  Agreement<WorldMap> agree(map, map);
  for (const Point p : probingPoints(sample, rng, scaled(4000))) agree.check(p);
  agree.expectNoMiss(libdrom::map::testing::crowdingName(GetParam().layout));
}

INSTANTIATE_TEST_SUITE_P(Layouts, CrowdedMapIndex,
                         testing::Values(CrowdedCase{Crowding::Corner, true},
                                         CrowdedCase{Crowding::Crowded, true},
                                         CrowdedCase{Crowding::Crossing, false}),
                         [](const testing::TestParamInfo<CrowdedCase>& tp) {
                           return std::string(libdrom::map::testing::crowdingName(tp.param.layout));
                         });

// Listing a segment by the cells its line crosses finds exactly the cells that testing every
// cell of the range finds: level, upright, nearly level, point-like and far-off segments, on
// fine grids and coarse ones, grown by nothing up to a few cells.
TEST(SegmentIndex, CellsMetByASegmentAreThoseOfATestOfEveryCell) {
  std::mt19937 rng(77);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  // The far origins matter because segments store floats: near 3e9 neighbouring floats are 256
  // apart, more than three of the four cell sizes below.
  const double origins[] = {0.0, -37.5, 1e6, -3e9};
  const double cells[] = {0.37, 2.5, 15.0, 1000.0};
  const double slopes[] = {0.0, 1e-7, 1e-6, 1.1e-6, 1e-3, 1.0, 1e3, 1e7};
  int differences = 0;
  std::string first;
  for (int k = 0; k < scaled(4000); ++k) {
    detail::CellFrame f;
    f.x0 = origins[rng() % 4];
    f.y0 = origins[rng() % 4];
    f.cell = cells[rng() % 4];
    f.inv_cell = 1.0 / f.cell;
    f.nx = 20 + static_cast<std::int64_t>(rng() % 60);
    f.ny = 20 + static_cast<std::int64_t>(rng() % 60);
    // True when a billionth of the coordinates' size is less than a cell. With both origins at
    // -3e9 that is about 6, so a cell of 2.5 is not fine and one of 15 is. With both at 0 each
    // cell size here passes.
    f.fine = 1e-9 * (std::fabs(f.x0) + std::fabs(f.y0) + static_cast<double>(f.nx + f.ny) * f.cell +
                     1.0) <
             f.cell;
    // Maps u from 0 to 1 onto the grid's range and a fifth more at either end, so some segments
    // start outside. For 20 cells of 2.5 from origin 0, u = 0.5 gives 25 and u = 0 gives -10.
    const auto at = [&](double u, double origin, std::int64_t count) {
      return static_cast<float>(origin + (1.4 * u - 0.2) * static_cast<double>(count) * f.cell);
    };
    MapSegment s{kLine, at(unit(rng), f.x0, f.nx), at(unit(rng), f.y0, f.ny), 0, 0, 1};
    const double run = (unit(rng) - 0.5) * static_cast<double>(f.nx) * f.cell;
    // One draw in eight is exactly level whatever the slope. The small slopes give nearly level
    // lines, which may or may not creep into the next row of cells.
    const double rise = rng() % 8 == 0 ? 0.0 : run * slopes[rng() % 8] * (rng() % 2 ? 1 : -1);
    const bool swap = rng() % 3 == 0;  // steep rather than level
    s.end_x = static_cast<float>(s.start_x + (swap ? rise : run));
    s.end_y = static_cast<float>(s.start_y + (swap ? run : rise));
    if (rng() % 10 == 0) s.end_x = s.start_x, s.end_y = s.start_y;
    const double grow = f.cell * (rng() % 3 == 0 ? 0.0 : 3.0 * unit(rng));
    const std::int64_t i_lo = static_cast<std::int64_t>(rng() % 5);
    const std::int64_t j_lo = static_cast<std::int64_t>(rng() % 5);
    // The grid has at least 20 cells a side, so the upper bounds are 15 or more and the lower ones
    // 4 or less: the range is cut at random but never empty.
    const std::int64_t i_hi = f.nx - 1 - static_cast<std::int64_t>(rng() % 5);
    const std::int64_t j_hi = f.ny - 1 - static_cast<std::int64_t>(rng() % 5);

    std::vector<std::pair<std::int64_t, std::int64_t>> walked;
    detail::forEachCellMeeting(f, s, i_lo, i_hi, j_lo, j_hi, grow,
                               [&](std::int64_t i, std::int64_t j) { walked.emplace_back(i, j); });
    std::vector<std::pair<std::int64_t, std::int64_t>> tested;
    // Rows outside and columns inside, because the two lists are compared as they stand: a cell
    // visited twice or out of this order counts as a difference, not just a missing or extra one.
    for (std::int64_t j = j_lo; j <= j_hi; ++j) {
      for (std::int64_t i = i_lo; i <= i_hi; ++i) {
        // The cell's box widened by grow on each side. For i = 2 with x0 = 0, cell 2.5 and grow 1
        // it runs from x = 4 to x = 8.5.
        if (detail::segmentMeetsBox(s, f.x0 + static_cast<double>(i) * f.cell - grow,
                                    f.y0 + static_cast<double>(j) * f.cell - grow,
                                    f.x0 + static_cast<double>(i + 1) * f.cell + grow,
                                    f.y0 + static_cast<double>(j + 1) * f.cell + grow)) {
          tested.emplace_back(i, j);
        }
      }
    }
    // The && raises the count on a mismatch only, and the text is built for the first one.
    if (walked != tested && ++differences == 1) {
      first = "(" + show(s.start_x) + ", " + show(s.start_y) + ") to (" + show(s.end_x) + ", " +
              show(s.end_y) + "), cell " + std::to_string(f.cell) + ": " +
              std::to_string(walked.size()) + " cells walked, " + std::to_string(tested.size()) +
              " tested";
    }
  }
  EXPECT_EQ(differences, 0) << first;
}

// --- Keeping the grid in step with the fields ------------------------------------------------

WorldMap loadedCompetition() {
  WorldMap map;
  map.loadFtmap(std::filesystem::path(LIBDROM_TABLES_DIR) / "competition.ftmap.json");
  return map;
}

TEST(SegmentIndex, AnyDirectEditStopsTheGridUntilRebuilt) {
  struct Edit {
    const char* name;
    void (*apply)(WorldMap&);
  };
  const Edit edits[] = {
      {"add a segment",
       [](WorldMap& m) {
         m.segments.push_back({kLine, 150, 30, 150, 60, 2});
       }},
      {"drop a segment", [](WorldMap& m) { m.segments.pop_back(); }},
      {"clear", [](WorldMap& m) { m.segments.clear(); }},
      {"narrower", [](WorldMap& m) { m.width_cm = 250.0f; }},
      {"no height", [](WorldMap& m) { m.height_cm = 0.0f; }},
      {"replace the first segment",
       [](WorldMap& m) { m.segments.front() = {kWall, 20, 20, 280, 180, 3}; }},
      {"replace the last segment",
       [](WorldMap& m) { m.segments.back() = {kLine, 20, 20, 280, 180, 3}; }},
      // In place, keeping the count, away from the first, middle and last segment.
      {"move a segment in place",
       [](WorldMap& m) {
         MapSegment& s = m.segments[m.segments.size() / 3];
         s.start_x += 7.0f;
         s.end_x += 7.0f;
       }},
      {"widen a segment in place",
       [](WorldMap& m) { m.segments[m.segments.size() / 2 + 1].width_cm += 6.0f; }},
      {"turn a segment into the other kind",
       [](WorldMap& m) {
         MapSegment& s = m.segments[m.segments.size() / 2 - 1];
         s.kind = s.kind == kLine ? kWall : kLine;
       }},
  };
  for (const Edit& edit : edits) {
    // A fresh map for each edit, so that none can hide behind the one before.
    WorldMap map = loadedCompetition();
    edit.apply(map);
    EXPECT_FALSE(map.indexIsCurrent()) << edit.name;
    // Between edit and rebuild the answers must already be those of the new fields, which is why
    // the queries scan until rebuildIndex has run.
    expectAgreement(map, std::string(edit.name) + " (scanning)", 11, 500);
    map.rebuildIndex();
    EXPECT_TRUE(map.indexIsCurrent()) << edit.name;
    expectAgreement(map, std::string(edit.name) + " (rebuilt)", 11, 500);
  }
}

// The shape of the edit the grid must not miss: one segment, neither first, middle nor last,
// moved in place. The scan sees the segment where it now is.
TEST(SegmentIndex, AMiddleSegmentMovedInPlaceIsSeenWhereItNowIs) {
  WorldMap map;
  map.width_cm = 300.0f;
  map.height_cm = 200.0f;
  for (int k = 0; k < 9; ++k) {
    // Nine level lines at y = 20, 40 and so on up to 180. Index 2 is the one at y = 60; the middle
    // one is index 4.
    const auto y = static_cast<float>(20 * (k + 1));
    map.segments.push_back({kLine, 10.0f, y, 100.0f, y, 2.0f});
  }
  map.rebuildIndex();
  // Fixes the starting state, so that the opposite answers further down can be put down to the
  // move.
  ASSERT_TRUE(map.isOnLine(50.0f, 60.0f));
  ASSERT_FALSE(map.isOnLine(250.0f, 60.0f));

  map.segments[2].start_x = 200.0f;  // the line at y = 60 now runs from x = 200 to x = 300
  map.segments[2].end_x = 300.0f;
  EXPECT_FALSE(map.indexIsCurrent());
  EXPECT_FALSE(map.isOnLine(50.0f, 60.0f));
  EXPECT_TRUE(map.isOnLine(250.0f, 60.0f));
  // The distance runs to the line's centre and leaves its width out: from x = 160 to the new start
  // at 200 is 40. The lines at y = 40 and y = 80 end at x = 100, more than 60 away.
  EXPECT_EQ(map.distanceToNearestLine(160.0f, 60.0f), 40.0f);
  EXPECT_TRUE(map.probeSensor(kLine, 240.0f, 60.0f, 0.0f, {10.0f, 0.0f}).on);
}

// Equal fields are equal however the bytes between them were left.
TEST(SegmentIndex, SegmentsEqualFieldByFieldKeepTheGrid) {
  WorldMap map = loadedCompetition();
  const std::size_t mid = map.segments.size() / 2;
  const MapSegment kept = map.segments[mid];
  // Fills the whole segment, any padding included, with a pattern that the assignments below
  // replace in the fields alone. A comparison of raw bytes could then see a change where there is
  // none.
  std::memset(static_cast<void*>(&map.segments[mid]), 0xA5, sizeof(MapSegment));
  MapSegment& s = map.segments[mid];
  s.kind = kept.kind;
  s.start_x = kept.start_x;
  s.start_y = kept.start_y;
  s.end_x = kept.end_x;
  s.end_y = kept.end_y;
  s.width_cm = kept.width_cm;
  EXPECT_TRUE(map.indexIsCurrent());
  expectAgreement(map, "same fields, other padding", 19, 300);
}

TEST(SegmentIndex, FrozenViewKeepsTheMapItWasBuiltFrom) {
  WorldMap map = loadedCompetition();
  const WorldMap original = map;
  const FrozenWorldMap frozen(map);
  const FrozenWorldMap copy = frozen;  // shares the frozen copy
  map.segments.clear();
  map.width_cm = 10.0f;
  // Gives the source a valid grid for its new content, so a view that still leaned on the source
  // would answer for the wrong map.
  map.rebuildIndex();
  for (const FrozenWorldMap* view : {&frozen, &copy}) {
    EXPECT_EQ(view->map().segments, original.segments);
    EXPECT_TRUE(view->map().indexIsCurrent());
    expectAgreement(*view, original, "frozen after the source changed", 23, 500);
  }
}

TEST(SegmentIndex, CopiesAndMovesKeepTheGrid) {
  const WorldMap loaded = loadedCompetition();
  WorldMap copy = loaded;
  EXPECT_TRUE(copy.indexIsCurrent());
  WorldMap moved = std::move(copy);
  // The grid has to travel with the fields; a map that lost it would still answer correctly, but
  // by scanning, and the comparison below would not notice.
  EXPECT_TRUE(moved.indexIsCurrent());
  expectAgreement(moved, "moved", 5, 1000);
  WorldMap assigned;
  assigned = loaded;
  EXPECT_TRUE(assigned.indexIsCurrent());
  // The moved-from map answers for whatever fields it is left with.
  expectAgreement(copy, "moved-from", 5, 200);
}

TEST(SegmentIndex, MapsBuiltFieldByFieldScanUntilRebuilt) {
  WorldMap map;
  EXPECT_FALSE(map.indexIsCurrent());
  map.width_cm = 300.0f;
  map.height_cm = 200.0f;
  map.segments = {{kLine, 0, 100, 300, 100, 2}, {kWall, 100, 0, 100, 50, 2}};
  EXPECT_FALSE(map.indexIsCurrent());
  expectAgreement(map, "unindexed", 9, 500);
}

TEST(SegmentIndex, LoadersRebuildAndAFailedLoadLeavesNoStaleGrid) {
  WorldMap map = loadedCompetition();
  const std::string good =
      R"({"format": "flowchart-table-map", "version": 1, "table": {"widthCm": 300, "heightCm": 200},
          "lines": [{"kind": "line", "startX": 10, "startY": 10, "endX": 290, "endY": 10, "widthCm": 2},
                    {"kind": "wall", "startX": 150, "startY": 0, "endX": 150, "endY": 90, "widthCm": 2}]})";
  map.parseFtmap(good);
  EXPECT_TRUE(map.indexIsCurrent());
  expectAgreement(map, "parsed", 13, 500);

  // Fails on the third entry, after the first two are stored: same size, same first segment.
  const std::string broken =
      R"({"format": "flowchart-table-map", "version": 1, "table": {"widthCm": 300, "heightCm": 200},
          "lines": [{"kind": "line", "startX": 10, "startY": 10, "endX": 290, "endY": 10, "widthCm": 2},
                    {"kind": "wall", "startX": 150, "startY": 110, "endX": 150, "endY": 200, "widthCm": 2},
                    {"kind": "ramp", "startX": 0, "startY": 0, "endX": 1, "endY": 1, "widthCm": 1}]})";
  EXPECT_THROW(map.parseFtmap(broken), libdrom::map::FtmapParseError);
  // Shows that the failed parse did store two entries. Size, count and first segment are then the
  // same as before, the state in which an old grid could most easily pass for a fitting one.
  ASSERT_EQ(map.segments.size(), 2u);
  EXPECT_FALSE(map.indexIsCurrent());
  expectAgreement(map, "after failed parse", 13, 500);
  // The wall moved to the bottom half; a stale grid would still see it at the top.
  EXPECT_TRUE(map.isOnWall(150.0f, 50.0f));
  // The loader turns y over: in a table 200 high, the file's 110 to 200 become 90 to 0, so the
  // wall now covers y = 50. The wall parsed first, 0 to 90 in the file, lay from 200 to 110 and
  // covered y = 150.
  EXPECT_FALSE(map.isOnWall(150.0f, 150.0f));

  map.loadFromDict(120.0f, 80.0f, {{"wall", 10, 10, 10, 70, 2}});
  EXPECT_TRUE(map.indexIsCurrent());
  expectAgreement(map, "from dict", 13, 500);
  EXPECT_THROW(
      map.loadFromDict(120.0f, 80.0f, {{"wall", 10, 10, 10, 70, 2}, {"ramp", 0, 0, 1, 1, 1}}),
      libdrom::map::FtmapParseError);
  // The size and the valid entry are those of the load before, so if they are what the failed load
  // leaves behind, a look at the fields alone finds no change. The failure itself has to make the
  // grid count as out of date.
  EXPECT_FALSE(map.indexIsCurrent());
  expectAgreement(map, "after failed dict", 13, 500);
}

}  // namespace
