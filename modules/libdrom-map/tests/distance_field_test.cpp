// The walls' distance field against a brute force that measures each wall in its own frame: the
// nodes hold the distance to the nearest wall surface, lookups between them stay within the
// interpolation's bound, and the shipped table's field has the same bits everywhere.

#include "libdrom/map/distance_field.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>

#include "libdrom/map/world_map.hpp"

namespace {

using libdrom::map::DistanceField;
using libdrom::map::MapSegment;
using libdrom::map::SegmentKind;
using libdrom::map::WorldMap;

constexpr double kInf = std::numeric_limits<double>::infinity();

WorldMap table(const char* name) {
  WorldMap map;
  map.loadFtmap(std::filesystem::path(LIBDROM_TABLES_DIR) / name);
  return map;
}

// Distance to the outline of the rectangle [0, length] x [-half, half] in the wall's own frame
// (inside it too), or to the segment when the wall has no band.
long double wallDistance(const MapSegment& w, long double px, long double py) {
  const long double ex = w.end_x - static_cast<long double>(w.start_x);
  const long double ey = w.end_y - static_cast<long double>(w.start_y);
  const long double length = std::sqrt(ex * ex + ey * ey);
  const long double half = 0.5L * w.width_cm;
  const long double vx = px - w.start_x;
  const long double vy = py - w.start_y;
  if (length == 0.0L) return std::sqrt(vx * vx + vy * vy);
  const long double s = (vx * ex + vy * ey) / length;
  const long double t = (ex * vy - ey * vx) / length;
  if (!(half > 0.0L)) {
    const long double along = std::clamp(s, 0.0L, length);
    return std::hypot(s - along, t);
  }
  if (s >= 0.0L && s <= length && std::fabs(t) <= half) {
    return std::min({s, length - s, half - std::fabs(t)});
  }
  const long double dx = std::max({0.0L, -s, s - length});
  const long double dy = std::max(0.0L, std::fabs(t) - half);
  return std::hypot(dx, dy);
}

long double bruteForce(const WorldMap& map, double x, double y) {
  long double best = kInf;
  for (const MapSegment& w : map.walls()) best = std::min(best, wallDistance(w, x, y));
  return best;
}

// The node's float rounding at the table's distances.
double tolerance(long double d) {
  return 1e-6 * static_cast<double>(d) + 1e-9;
}

TEST(DistanceField, NodesHoldTheDistanceToTheNearestWallSurface) {
  for (const char* name : {"competition.ftmap.json", "small.ftmap.json", "dense200.ftmap.json"}) {
    SCOPED_TRACE(name);
    const WorldMap map = table(name);
    const DistanceField field(map, 2.0f, 6.0f);
    // The grid covers the table and the margin.
    EXPECT_LE(field.x0(), -6.0);
    EXPECT_LE(field.y0(), -6.0);
    EXPECT_GE(field.x0() + static_cast<double>(field.columns() - 1) * 2.0, map.width_cm + 6.0);
    EXPECT_GE(field.y0() + static_cast<double>(field.rows() - 1) * 2.0, map.height_cm + 6.0);
    int mismatches = 0;
    for (std::size_t j = 0; j < field.rows(); j += 3) {
      for (std::size_t i = 0; i < field.columns(); ++i) {
        const double x = field.x0() + static_cast<double>(i) * 2.0;
        const double y = field.y0() + static_cast<double>(j) * 2.0;
        const long double truth = bruteForce(map, x, y);
        const double node = field.values()[j * field.columns() + i];
        if (std::fabs(node - static_cast<double>(truth)) > tolerance(truth) && ++mismatches < 5) {
          ADD_FAILURE() << "node (" << i << ", " << j << ") at (" << x << ", " << y << ") holds "
                        << node << ", the walls say " << static_cast<double>(truth);
        }
        // A lookup on a node is that node, and the nearest node too.
        EXPECT_EQ(field.distance(x, y), node);
        EXPECT_EQ(field.nearestNode(x + 0.4, y - 0.4), node);
      }
    }
    EXPECT_EQ(mismatches, 0);
  }
}

TEST(DistanceField, LookupsBetweenNodesStayWithinTheInterpolationBound) {
  // The distance moves by at most the distance moved, so a bilinear blend of the four nodes
  // around a point lies within half a cell's diagonal of the truth.
  const WorldMap map = table("competition.ftmap.json");
  const DistanceField field(map, 1.0f, 10.0f);
  std::mt19937 rng(41);
  std::uniform_real_distribution<double> x(-10.0, 310.0);
  std::uniform_real_distribution<double> y(-10.0, 210.0);
  double worst = 0.0;
  for (int k = 0; k < 20000; ++k) {
    const double px = x(rng);
    const double py = y(rng);
    worst = std::max(
        worst, std::fabs(field.distance(px, py) - static_cast<double>(bruteForce(map, px, py))));
  }
  EXPECT_LE(worst, 0.5 * std::sqrt(2.0) + 1e-6);
  EXPECT_GT(worst, 0.0);
}

TEST(DistanceField, EdgeCasesOfTheGridAndTheBands) {
  WorldMap map;
  map.width_cm = 100.0f;
  map.height_cm = 50.0f;
  map.segments = {{SegmentKind::WALL, 40.0f, 10.0f, 40.0f, 30.0f, 4.0f},
                  {SegmentKind::LINE, 0.0f, 25.0f, 100.0f, 25.0f, 2.0f}};
  const DistanceField field(map, 1.0f, 5.0f);
  struct Case {
    const char* what;
    double x, y, expected;
  };
  const Case cases[] = {
      {"on the band's centre line: half its width to either side", 40.0, 20.0, 2.0},
      {"just inside the band's side", 41.0, 20.0, 1.0},
      {"in front of the band's face", 45.0, 20.0, 3.0},
      {"past the band's flat end", 40.0, 35.0, 5.0},
      {"lines are not walls", 70.0, 25.0, 25.0},
      {"beyond the border, to the border", 100.0 + 3.0, 20.0, 3.0},
      {"the grid's far corner", 105.0, 55.0, std::hypot(5.0, 5.0)},
      {"past the grid", 105.7, 20.0, kInf},
      {"before the grid", 20.0, -5.7, kInf},
      {"not a number", std::nan(""), 20.0, kInf},
      {"infinite", 20.0, kInf, kInf},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (std::isinf(c.expected)) {
      EXPECT_EQ(field.distance(c.x, c.y), kInf);
      EXPECT_EQ(field.nearestNode(c.x, c.y), kInf);
    } else {
      EXPECT_NEAR(field.distance(c.x, c.y), c.expected, 1e-5);
      EXPECT_NEAR(DistanceField::exactDistance(map, c.x, c.y), c.expected, 1e-12);
    }
  }
  double batch[2];
  const double xs[2] = {45.0, 200.0};
  const double ys[2] = {20.0, 20.0};
  field.distances(xs, ys, 2, batch);
  EXPECT_EQ(batch[0], field.distance(45.0, 20.0));
  EXPECT_EQ(batch[1], kInf);

  // Without a size the walls alone span the grid.
  WorldMap walls_only;
  walls_only.segments = {{SegmentKind::WALL, 10.0f, 10.0f, 30.0f, 10.0f, 0.0f}};
  const DistanceField small(walls_only, 0.5f, 2.0f);
  EXPECT_EQ(small.x0(), 8.0);
  EXPECT_EQ(small.y0(), 8.0);
  EXPECT_EQ(small.columns(), 49u);
  EXPECT_EQ(small.rows(), 9u);
  EXPECT_NEAR(small.distance(20.0, 11.0), 1.0, 1e-6);
}

TEST(DistanceField, RefusesBadArgumentsNamingThem) {
  const WorldMap competition = table("competition.ftmap.json");
  WorldMap empty;
  WorldMap broken = competition;
  broken.segments.push_back({SegmentKind::WALL, 1.0f, std::nanf(""), 5.0f, 5.0f, 1.0f});
  struct Case {
    const char* what;
    const WorldMap& map;
    float resolution;
    float margin;
    const char* message;
  };
  const Case cases[] = {
      {"zero resolution", competition, 0.0f, 1.0f, "resolution_cm must be finite and > 0, not 0"},
      {"negative resolution", competition, -1.0f, 1.0f, "resolution_cm must be finite and > 0"},
      {"NaN resolution", competition, std::nanf(""), 1.0f, "resolution_cm must be finite"},
      {"negative margin", competition, 1.0f, -1.0f, "margin_cm must be finite and >= 0, not -1"},
      {"infinite margin", competition, 1.0f, std::numeric_limits<float>::infinity(), "margin_cm"},
      {"too fine", competition, 1e-3f, 1.0f, "exceed the limit"},
      {"nothing to measure to", empty, 1.0f, 1.0f, "the map has no wall and no border"},
      {"a wall off the float range", broken, 1.0f, 1.0f, "segment 25 is a wall with an end point"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      DistanceField field(c.map, c.resolution, c.margin);
      ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).rfind("DistanceField", 0), 0u) << e.what();
    }
  }
}

// Recorded on x86-64; arm64 and the sanitizer builds must give the same bits.
TEST(DistanceField, ShippedTableFieldHasTheSameBitsEverywhere) {
  const DistanceField field(table("competition.ftmap.json"), 1.0f, 10.0f);
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (const float v : field.values()) {
    hash ^= std::bit_cast<std::uint32_t>(v);
    hash *= 0x100000001b3ull;
  }
  EXPECT_EQ(field.columns(), 321u);
  EXPECT_EQ(field.rows(), 225u);
  EXPECT_EQ(hash, 0xecafcaaf226c0f1eull) << std::hex << hash;
}

}  // namespace
