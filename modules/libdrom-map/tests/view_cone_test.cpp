// The cone and ray queries: known answers on hand-made tables, bad cones refused, and the grid
// walk, the list scan, a WorldMap and a FrozenWorldMap all giving the full scan's answer bit for
// bit on the shipped tables and on random ones, with rays aimed at corners and along walls.

#include "libdrom/map/view_cone.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "crowded_tables.hpp"
#include "libdrom/map/frozen_map.hpp"
#include "libdrom/map/world_map.hpp"
#include "segment_index.hpp"

namespace {

using libdrom::map::FrozenWorldMap;
using libdrom::map::MapSegment;
using libdrom::map::SegmentKind;
using libdrom::map::ViewCone;
using libdrom::map::WallHit;
using libdrom::map::WallSurface;
using libdrom::map::WorldMap;
namespace detail = libdrom::map::detail;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr SegmentKind kLine = SegmentKind::LINE;
constexpr SegmentKind kWall = SegmentKind::WALL;

std::string show(float v) {
  std::ostringstream out;
  out.precision(9);
  out << v << " [" << std::hexfloat << v << "]";
  return out.str();
}

std::string show(const std::optional<WallHit>& hit) {
  if (!hit) return "none";
  return "distance " + show(hit->distance_cm) + " at (" + show(hit->x) + ", " + show(hit->y) +
         ") segment " + std::to_string(hit->segment) + " border " + std::to_string(hit->border);
}

std::string show(const ViewCone& c) {
  return "apex (" + show(c.x) + ", " + show(c.y) + ") dir (" + show(c.dir_x) + ", " +
         show(c.dir_y) + ") half (" + show(c.half_cos) + ", " + show(c.half_sin) + ") range " +
         show(c.max_range_cm);
}

bool sameBits(float a, float b) {
  return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

bool sameHit(const std::optional<WallHit>& a, const std::optional<WallHit>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  return sameBits(a->distance_cm, b->distance_cm) && sameBits(a->x, b->x) && sameBits(a->y, b->y) &&
         a->segment == b->segment && a->border == b->border;
}

ViewCone cone(float x, float y, float angle, float half_angle, float range) {
  return {x,
          y,
          static_cast<float>(std::cos(angle)),
          static_cast<float>(std::sin(angle)),
          std::max(0.0f, static_cast<float>(std::cos(half_angle))),
          static_cast<float>(std::sin(half_angle)),
          range};
}

WorldMap table(float w, float h, std::vector<MapSegment> segments) {
  WorldMap map;
  map.width_cm = w;
  map.height_cm = h;
  map.segments = std::move(segments);
  map.rebuildIndex();
  return map;
}

// --- Known answers ---------------------------------------------------------------------------

struct KnownCase {
  const char* name;
  ViewCone cone;
  std::optional<WallHit> want;  // distance compared to 1e-4 cm, the rest exactly
};

class KnownAnswers : public testing::TestWithParam<KnownCase> {};

TEST_P(KnownAnswers, MatchGeometry) {
  // A 300 x 200 table; walls: 0 a partial wall at x = 150 from y = 120 up, 1 a point at
  // (120, 100), and a line across everything that no sensor sees.
  const WorldMap map = table(300.0f, 200.0f,
                             {{kWall, 150, 120, 150, 200, 2},
                              {kWall, 120, 100, 120, 100, 1},
                              {kLine, 0, 50, 300, 150, 2}});
  const KnownCase& c = GetParam();
  const auto got = map.nearestWallInCone(c.cone);
  ASSERT_EQ(got.has_value(), c.want.has_value()) << show(got);
  if (!got) return;
  EXPECT_NEAR(got->distance_cm, c.want->distance_cm, 1e-4f) << show(got);
  EXPECT_NEAR(got->x, c.want->x, 1e-4f) << show(got);
  EXPECT_NEAR(got->y, c.want->y, 1e-4f) << show(got);
  EXPECT_EQ(got->segment, c.want->segment) << show(got);
  EXPECT_EQ(got->border, c.want->border) << show(got);
}

constexpr float kPi = 3.14159265358979f;
constexpr float kDeg = kPi / 180.0f;

INSTANTIATE_TEST_SUITE_P(
    Cases, KnownAnswers,
    testing::Values(
        KnownCase{"ray_to_right_border", cone(200, 50, 0, 0, kInf), WallHit{100, 300, 50, -1, 1}},
        KnownCase{"ray_out_of_range", cone(200, 50, 0, 0, 99.9f), std::nullopt},
        KnownCase{"ray_exactly_at_range", cone(200, 50, 0, 0, 100), WallHit{100, 300, 50, -1, 1}},
        KnownCase{"ray_hits_point_wall", cone(100, 100, 0, 0, kInf), WallHit{20, 120, 100, 1, -1}},
        // Corners: both borders meet there at the same distance; the first in scan order wins.
        KnownCase{
            "ray_into_corner", {100, 100, -1, -1, 1, 0, kInf}, WallHit{141.421356f, 0, 0, -1, 0}},
        KnownCase{"ray_along_bottom_border", {-10, 0, 1, 0, 1, 0, kInf}, WallHit{10, 0, 0, -1, 0}},
        KnownCase{"ray_along_bottom_border_away", {-10, 0, -1, 0, 1, 0, kInf}, std::nullopt},
        KnownCase{"apex_outside_the_table", cone(-50, 100, 0, 0, kInf), WallHit{50, 0, 100, -1, 3}},
        KnownCase{"apex_on_a_wall", cone(150, 150, 0, 10 * kDeg, kInf),
                  WallHit{0, 150, 150, 0, -1}},
        // The wall at x = 150 enters the 30-degree cone at y = 120, short of the ray's border.
        // The wall at x = 150 enters the 30-degree cone at y = 120, short of the ray's border.
        KnownCase{"cone_sees_part_of_a_wall", cone(130, 110, 0, 30 * kDeg, kInf),
                  WallHit{22.3606798f, 150, 120, 0, -1}},
        KnownCase{"cone_20deg_sees_the_point_wall", cone(100, 160, -kPi / 2, 20 * kDeg, kInf),
                  WallHit{63.2455532f, 120, 100, 1, -1}},
        KnownCase{"cone_5deg_misses_it", cone(100, 160, -kPi / 2, 5 * kDeg, kInf),
                  WallHit{160, 100, 0, -1, 0}},
        KnownCase{"half_plane", {100, 100, 1, 0, 0, 1, kInf}, WallHit{20, 120, 100, 1, -1}},
        KnownCase{"half_plane_nearest_inside",
                  {130, 100, 1, 0, 0, 1, kInf},
                  WallHit{28.2842712f, 150, 120, 0, -1}},
        KnownCase{"zero_range_on_a_wall", cone(150, 150, 0, 0, 0), WallHit{0, 150, 150, 0, -1}},
        KnownCase{"nan_apex_sees_nothing", cone(kNaN, 100, 0, 0, kInf), std::nullopt},
        KnownCase{"infinite_apex_sees_nothing", cone(kInf, 100, kPi, 0, kInf), std::nullopt},
        KnownCase{"zero_range_off_walls", cone(10, 10, 0, 0, 0), std::nullopt}),
    [](const testing::TestParamInfo<KnownCase>& tp) { return std::string(tp.param.name); });

// --- The face of a wall ------------------------------------------------------------------------

struct FaceCase {
  const char* name;
  ViewCone cone;
  std::optional<WallHit> face;    // distance compared to 1e-4 cm, the rest exactly
  std::optional<WallHit> centre;  // the same cone measured to centre lines
};

class FaceAnswers : public testing::TestWithParam<FaceCase> {};

void expectHit(const std::optional<WallHit>& got, const std::optional<WallHit>& want,
               const char* what) {
  ASSERT_EQ(got.has_value(), want.has_value()) << what << ": " << show(got);
  if (!got) return;
  EXPECT_NEAR(got->distance_cm, want->distance_cm, 1e-4f) << what << ": " << show(got);
  EXPECT_NEAR(got->x, want->x, 1e-4f) << what << ": " << show(got);
  EXPECT_NEAR(got->y, want->y, 1e-4f) << what << ": " << show(got);
  EXPECT_EQ(got->segment, want->segment) << what << ": " << show(got);
  EXPECT_EQ(got->border, want->border) << what << ": " << show(got);
}

TEST_P(FaceAnswers, MatchGeometry) {
  // A 300 x 200 table; walls: 0 upright at x = 100 up to y = 50, 2.2 cm thick; 1 level at
  // y = 100 from x = 150 to 250, 4 cm thick; 2 a post at (200, 150), 6 cm; 3 upright at x = 250,
  // its width unreadable (NaN); 4 a slanted one, 3 cm thick. Also as 30 walls, so the grid walks.
  std::vector<MapSegment> walls = {{kWall, 100, 0, 100, 50, 2.2f},
                                   {kWall, 150, 100, 250, 100, 4},
                                   {kWall, 200, 150, 200, 150, 6},
                                   {kWall, 250, 20, 250, 60, kNaN},
                                   {kWall, 20, 150, 60, 190, 3}};
  const WorldMap few = table(300.0f, 200.0f, walls);
  // Far walls out of every cone's way, so that the answers stay the same.
  for (int k = 0; k < 25; ++k) {
    walls.push_back({kWall, 1000.0f + 10.0f * static_cast<float>(k), 1000, 1005, 1000, 2});
  }
  const WorldMap many = table(300.0f, 200.0f, walls);
  const FaceCase& c = GetParam();
  for (const WorldMap* map : {&few, &many}) {
    const FrozenWorldMap frozen(*map);
    expectHit(map->nearestWallInCone(c.cone, WallSurface::FACE), c.face, "face");
    expectHit(frozen.nearestWallInCone(c.cone, WallSurface::FACE), c.face, "frozen face");
    expectHit(map->nearestWallInCone(c.cone), c.centre, "centre line");
    expectHit(map->nearestWallInCone(c.cone, WallSurface::CENTRE_LINE), c.centre, "centre line");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FaceAnswers,
    testing::Values(
        FaceCase{"thin_wall_seen_at_its_face", cone(90, 20, 0, 0, kInf),
                 WallHit{8.9f, 98.9f, 20, 0, -1}, WallHit{10, 100, 20, 0, -1}},
        FaceCase{"thin_wall_from_behind", cone(110, 20, kPi, 0, kInf),
                 WallHit{8.9f, 101.1f, 20, 0, -1}, WallHit{10, 100, 20, 0, -1}},
        FaceCase{"face_within_range_centre_beyond", cone(90, 20, 0, 0, 9),
                 WallHit{8.9f, 98.9f, 20, 0, -1}, std::nullopt},
        FaceCase{"across_a_thick_wall", cone(200, 130, -kPi / 2, 0, kInf),
                 WallHit{28, 200, 102, 1, -1}, WallHit{30, 200, 100, 1, -1}},
        FaceCase{"along_a_wall_onto_its_flat_end", cone(130, 100, 0, 0, kInf),
                 WallHit{20, 150, 100, 1, -1}, WallHit{20, 150, 100, 1, -1}},
        // Beside the centre line but within the band: only the face is in the ray's way.
        FaceCase{"along_a_wall_off_its_centre_line",
                 {130, 101.5f, 1, 0, 1, 0, kInf},
                 WallHit{20, 150, 101.5f, 1, -1},
                 WallHit{170, 300, 101.5f, -1, 1}},
        FaceCase{"cone_sees_a_band_corner", cone(90, 60, -kPi / 2, 60 * kDeg, kInf),
                 WallHit{13.3869339f, 98.9f, 50, 0, -1}, WallHit{14.1421356f, 100, 50, 0, -1}},
        FaceCase{"apex_inside_a_band", cone(100.5f, 20, 0, 0, kInf), WallHit{0, 100.5f, 20, 0, -1},
                 WallHit{149.5f, 250, 20, 3, -1}},
        FaceCase{"border_walls_have_no_width", cone(90, 20, -kPi / 2, 0, kInf),
                 WallHit{20, 90, 0, -1, 0}, WallHit{20, 90, 0, -1, 0}},
        FaceCase{"a_post_is_its_point", cone(180, 150, 0, 0, kInf), WallHit{20, 200, 150, 2, -1},
                 WallHit{20, 200, 150, 2, -1}},
        FaceCase{"unreadable_width_is_the_centre_line", cone(240, 40, 0, 0, kInf),
                 WallHit{10, 250, 40, 3, -1}, WallHit{10, 250, 40, 3, -1}},
        // The slanted wall's upper face lies 1.5 cm nearer along its normal.
        FaceCase{"slanted_wall_across",
                 {50, 160, -1, 1, 1, 0, kInf},
                 WallHit{12.6421356f, 41.0606602f, 168.939340f, 4, -1},
                 WallHit{14.1421356f, 40, 170, 4, -1}}),
    [](const testing::TestParamInfo<FaceCase>& tp) { return std::string(tp.param.name); });

TEST(ViewCone, AnUnknownSurfaceIsRefused) {
  const WorldMap map = table(300.0f, 200.0f, {});
  EXPECT_THROW(map.nearestWallInCone(cone(10, 10, 0, 0, kInf), static_cast<WallSurface>(2)),
               std::invalid_argument);
  EXPECT_THROW(
      FrozenWorldMap(map).nearestWallAlongRay(10, 10, 1, 0, kInf, static_cast<WallSurface>(7)),
      std::invalid_argument);
}

TEST(ViewCone, TheRayIsTheConeOfHalfAngleZero) {
  // The ray form is a shorthand; a regression in either would show here first.
  const WorldMap map = table(300.0f, 200.0f, {{kWall, 150, 120, 150, 200, 2}});
  const auto ray = map.nearestWallAlongRay(100, 130, 1, 0.2f, 500);
  ASSERT_TRUE(ray.has_value());
  EXPECT_TRUE(sameHit(ray, map.nearestWallInCone({100, 130, 1, 0.2f, 1, 0, 500})));
  EXPECT_EQ(ray->segment, 0);
}

TEST(ViewCone, BadConesAreRefusedByEveryEntry) {
  // Each names what is wrong; the apex is not checked (a particle anywhere just sees nothing).
  const WorldMap map = table(300.0f, 200.0f, {});
  const FrozenWorldMap frozen(map);
  const ViewCone bad[] = {{0, 0, 0, 0, 1, 0, 10},     {0, 0, kNaN, 1, 1, 0, 10},
                          {0, 0, 1, kInf, 1, 0, 10},  {0, 0, 1, 0, -0.1f, 1, 10},
                          {0, 0, 1, 0, 1, -0.1f, 10}, {0, 0, 1, 0, 0, 0, 10},
                          {0, 0, 1, 0, kNaN, 1, 10},  {0, 0, 1, 0, kInf, 1, 10},
                          {0, 0, 1, 0, 1, 0, -1},     {0, 0, 1, 0, 1, 0, kNaN}};
  for (const ViewCone& c : bad) {
    EXPECT_THROW(map.nearestWallInCone(c), std::invalid_argument) << show(c);
    EXPECT_THROW(frozen.nearestWallInCone(c), std::invalid_argument) << show(c);
  }
  EXPECT_THROW(map.nearestWallAlongRay(0, 0, 0, 0, 1), std::invalid_argument);
}

// --- Agreement with the full scan ------------------------------------------------------------

class Agreement {
 public:
  explicit Agreement(const WorldMap& map) : map_(map), frozen_(map) {}

  void check(const ViewCone& c) {
    // Aimed from a wall's own end point, or along a zero-length wall: no direction at all.
    try {
      detail::validateCone(c);
    } catch (const std::invalid_argument&) {
      EXPECT_THROW(map_.nearestWallInCone(c), std::invalid_argument);
      return;
    }
    for (const WallSurface surface : {WallSurface::CENTRE_LINE, WallSurface::FACE}) {
      const auto want = detail::fullScanCone(map_, c, surface);
      const auto viaMap = map_.nearestWallInCone(c, surface);
      const auto viaFrozen = frozen_.nearestWallInCone(c, surface);
      const auto& sight = sightOf();
      const auto walked = detail::gridCone(sight, c, surface, true);
      const auto listed = detail::gridCone(sight, c, surface, false);
      compare("map", surface, c, viaMap, want);
      compare("frozen", surface, c, viaFrozen, want);
      compare("walk", surface, c, walked, want);
      compare("list", surface, c, listed, want);
      if (surface == WallSurface::FACE) {
        // Every band holds its centre segment: whatever centre point is seen, the face is seen
        // no farther.
        // Checked where rounding is small beside the widths: on walls of table size.
        const auto centre = detail::fullScanCone(map_, c);
        if (centre && tableSized(*centre) && (!want || want->distance_cm > centre->distance_cm)) {
          compare("face beyond the centre line", surface, c, want, centre);
        }
      }
    }
    const auto want = detail::fullScanCone(map_, c);
    ++cones_;
    if (want) ++hits_;
  }

  void expectNoMiss(const std::string& what) const {
    EXPECT_EQ(misses_, 0) << what << ": " << misses_ << " differences over " << cones_ << " cones"
                          << report_;
    // Every sensible table has its border walls to see.
    if (!map_.walls().empty()) {
      EXPECT_GT(hits_, 0) << what;
    }
  }

 private:
  bool tableSized(const WallHit& hit) const {
    if (hit.segment < 0) return true;
    const MapSegment& s = map_.segments[static_cast<std::size_t>(hit.segment)];
    const auto small = [](float v) { return std::fabs(v) < 1e4f; };
    return small(s.start_x) && small(s.start_y) && small(s.end_x) && small(s.end_y) &&
           !(s.width_cm >= 1e4f);
  }

  const detail::SightGrid& sightOf() {
    if (!sight_) sight_ = detail::buildSightGrid(map_);
    return *sight_;
  }

  void compare(const char* via, WallSurface surface, const ViewCone& c,
               const std::optional<WallHit>& got, const std::optional<WallHit>& want) {
    if (sameHit(got, want)) return;
    if (++misses_ <= 5) {
      report_ += std::string("\n  ") + via +
                 (surface == WallSurface::FACE ? " (face) " : " (centre) ") + show(c) + ": " +
                 show(got) + " vs scan " + show(want);
    }
  }

  const WorldMap& map_;
  FrozenWorldMap frozen_;
  std::optional<detail::SightGrid> sight_;
  int misses_ = 0;
  int cones_ = 0;
  int hits_ = 0;
  std::string report_;
};

std::vector<MapSegment> wallsOf(const WorldMap& map) {
  return map.walls();
}

// Cones from random apexes (on, near and far off the table) in random directions, and rays and
// cones aimed exactly at wall end points, along walls, and grazing their ends.
void checkCones(const WorldMap& map, std::uint32_t seed, int count, const std::string& what) {
  Agreement agree(map);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  const float w = std::isfinite(map.width_cm) && map.width_cm > 1 && map.width_cm < 1e4f
                      ? map.width_cm
                      : 200.0f;
  const float h = std::isfinite(map.height_cm) && map.height_cm > 1 && map.height_cm < 1e4f
                      ? map.height_cm
                      : 200.0f;
  const float halves[] = {0.0f, 1e-6f, 2 * kDeg, 12.5f * kDeg, 45 * kDeg, 90 * kDeg};
  const float ranges[] = {kInf, 400.0f, 120.0f, 30.0f, 0.0f};
  const auto pickHalf = [&] { return halves[rng() % 6]; };
  const auto pickRange = [&] { return ranges[rng() % 5]; };
  for (int k = 0; k < count; ++k) {
    const float x = -0.3f * w + 1.6f * w * unit(rng);
    const float y = -0.3f * h + 1.6f * h * unit(rng);
    agree.check(cone(x, y, (2 * unit(rng) - 1) * kPi, pickHalf(), pickRange()));
  }
  const std::vector<MapSegment> walls = wallsOf(map);
  for (const MapSegment& s : walls) {
    for (int k = 0; k < 4; ++k) {
      const float x = -0.3f * w + 1.6f * w * unit(rng);
      const float y = -0.3f * h + 1.6f * h * unit(rng);
      const float half = pickHalf();
      const ViewCone base = cone(0, 0, 0, half, pickRange());
      // At each end point exactly, and along the wall from behind its start.
      agree.check({x, y, s.start_x - x, s.start_y - y, base.half_cos, base.half_sin, kInf});
      agree.check({x, y, s.end_x - x, s.end_y - y, base.half_cos, base.half_sin, kInf});
      const float dx = s.end_x - s.start_x;
      const float dy = s.end_y - s.start_y;
      agree.check({s.start_x - dx, s.start_y - dy, dx, dy, base.half_cos, base.half_sin, kInf});
      agree.check({s.start_x, s.start_y, dx, dy, 1, 0, base.max_range_cm});
      // From the end point, looking across the wall, and from far away.
      agree.check({s.end_x, s.end_y, -dy, dx, base.half_cos, base.half_sin, kInf});
      agree.check({s.start_x - 1e6f, s.start_y + 3e5f, 1e6f, -3e5f, 1, 0, kInf});
    }
  }
  agree.expectNoMiss(what);
}

class ShippedTables : public testing::TestWithParam<std::string> {};

TEST_P(ShippedTables, EveryWayAgreesWithTheScan) {
  WorldMap map;
  map.loadFtmap(std::filesystem::path(LIBDROM_TABLES_DIR) / GetParam());
  ASSERT_TRUE(map.indexIsCurrent());
  checkCones(map, 7, 3000, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Shipped, ShippedTables,
                         testing::Values("competition.ftmap.json", "dense200.ftmap.json",
                                         "small.ftmap.json"),
                         [](const testing::TestParamInfo<std::string>& tp) {
                           return tp.param.substr(0, tp.param.find('.'));
                         });

// Walls of every sort: short and long, axis-aligned and not, zero-length, off the table,
// sharing end points (corners), and a few the grid cannot hold.
WorldMap randomTable(std::mt19937& rng) {
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  const auto pick = [&](float p) { return unit(rng) < p; };
  const float sizes[] = {0.0f, -50.0f, kNaN, 0.25f};
  const float w = pick(0.85f) ? 50.0f + 400.0f * unit(rng) : sizes[rng() % 4];
  const float h = pick(0.85f) ? 50.0f + 300.0f * unit(rng) : sizes[rng() % 4];
  const float span_w = std::isfinite(w) && w > 1.0f ? w : 200.0f;
  const float span_h = std::isfinite(h) && h > 1.0f ? h : 200.0f;
  std::vector<MapSegment> segments;
  const int count = static_cast<int>(rng() % 80);
  const float odd[] = {kNaN, kInf, 1e30f, -2e18f};
  for (int k = 0; k < count; ++k) {
    MapSegment s;
    s.kind = pick(0.7f) ? kWall : kLine;
    if (!segments.empty() && pick(0.2f)) {
      s.start_x = segments.back().end_x;  // a corner
      s.start_y = segments.back().end_y;
    } else {
      s.start_x = -20.0f + (span_w + 40.0f) * unit(rng);
      s.start_y = -20.0f + (span_h + 40.0f) * unit(rng);
    }
    if (pick(0.1f)) {
      s.end_x = s.start_x;
      s.end_y = s.start_y;
    } else if (pick(0.5f)) {
      const float length = 60.0f * unit(rng);
      const bool along_x = pick(0.5f);
      s.end_x = s.start_x + (along_x ? length : 0.0f);
      s.end_y = s.start_y + (along_x ? 0.0f : length);
    } else {
      s.end_x = -20.0f + (span_w + 40.0f) * unit(rng);
      s.end_y = -20.0f + (span_h + 40.0f) * unit(rng);
    }
    if (pick(0.01f)) s.end_x = odd[rng() % 4];
    // Widths cycle through thin, thick, odd and one too wide for the grid, without drawing from
    // rng, so the tables' shapes stay as they were.
    const float widths[] = {0.0f, 0.5f, 2.2f, 4.0f, 12.0f, kNaN, -1.0f, 2.2f};
    s.width_cm = (k + count) % 53 == 0 ? 3e18f : widths[(k + count) % 8];
    segments.push_back(s);
  }
  return table(w, h, std::move(segments));
}

TEST(ViewCone, RandomTablesAgreeWithTheScan) {
  std::mt19937 rng(20261216);
  for (int k = 0; k < 40; ++k) {
    const WorldMap map = randomTable(rng);
    checkCones(map, static_cast<std::uint32_t>(rng()), 400, "random table " + std::to_string(k));
  }
}

// Crowded or crossing walls make the sight grid coarser than usual, and walls packed in a
// corner leave most of it empty; the walk still finds the scan's wall.
TEST(ViewCone, CrowdedTablesAgreeWithTheScan) {
  using libdrom::map::testing::Crowding;
  for (const Crowding layout : {Crowding::Corner, Crowding::Crowded, Crowding::Crossing}) {
    const WorldMap map = libdrom::map::testing::crowdedTable(layout, 500, 43);
    checkCones(map, 9, 1500, libdrom::map::testing::crowdingName(layout));
  }
}

TEST(ViewCone, MapsWithoutAGridScan) {
  // Fields edited after the build leave no current grid; the answers are the scan's.
  WorldMap map = table(300.0f, 200.0f, {{kWall, 150, 120, 150, 200, 2}});
  map.segments[0].start_y = 20.0f;
  ASSERT_FALSE(map.indexIsCurrent());
  const ViewCone c = cone(100, 100, 0, 0, kInf);
  EXPECT_TRUE(sameHit(map.nearestWallInCone(c), detail::fullScanCone(map, c)));
  EXPECT_EQ(map.nearestWallInCone(c)->segment, 0);
}

}  // namespace
