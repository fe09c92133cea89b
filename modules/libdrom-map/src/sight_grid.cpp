#include "sight_grid.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "libdrom/map/world_map.hpp"
#include "segment_index.hpp"

namespace libdrom::map::detail {
namespace {

// As the segment grid: up to 2^60 no product of the cone arithmetic (in double) overflows, and
// every computed distance lies far closer to the exact one than this share of the largest
// coordinate involved.
constexpr double kMaxIndexed = 0x1p60;
constexpr double kRelativeSlack = 0x1p-14;
constexpr double kAbsoluteSlack = 0x1p-100;
constexpr double kCellsPerWall = 4.0;
constexpr double kMinCells = 64.0;
// On average at most this many cells listing each wall.
constexpr double kListedPerWall = 16.0;

bool indexable(double v) {
  return std::fabs(v) <= kMaxIndexed;
}

// The cone in double precision: apex, central direction d and the edge directions l (d turned
// left by the half-angle) and r (turned right), all scaled alike. A point p = apex + v lies in
// the cone when cross(r, v) >= 0, cross(v, l) >= 0 and dot(d, v) >= 0: for half-angles up to 90
// degrees the first two carve the wedge and the third picks its forward half, which matters
// only for a ray, where the wedge is a whole line.
struct Frame {
  double ox, oy;
  double dx, dy;
  double lx, ly;
  double rx, ry;
  double range;
};

Frame frameOf(const ViewCone& cone) {
  const double dx = cone.dir_x;
  const double dy = cone.dir_y;
  const double c = cone.half_cos;
  const double s = cone.half_sin;
  return {
      cone.x,          cone.y,           dx, dy, dx * c - dy * s, dx * s + dy * c, dx * c + dy * s,
      dy * c - dx * s, cone.max_range_cm};
}

struct Best {
  bool found = false;
  double distance = 0.0;
  double px = 0.0, py = 0.0;  // relative to the apex
  std::uint32_t order = 0;
};

// Narrows [t0, t1] to where g0 + t * g1 >= 0. For a ray both edge constraints are the same
// line with opposite signs: the two roots are then computed from negated operands and come out
// equal, so the interval closes on one point rather than missing it.
inline bool clip(double g0, double g1, double& t0, double& t1) {
  if (g1 > 0.0) {
    const double root = -g0 / g1;
    if (std::isnan(root)) return false;
    if (root > t0) t0 = root;
  } else if (g1 < 0.0) {
    const double root = -g0 / g1;
    if (std::isnan(root)) return false;
    if (root < t1) t1 = root;
  } else if (!(g1 == 0.0 && g0 >= 0.0)) {
    return false;  // parallel and outside, or NaN
  }
  return t0 <= t1;
}

// The part of the segment from a to b inside the (unbounded) cone is one interval of its
// parameter, the cone being convex; on it the distance to the apex is convex, so its minimum is
// the clamped projection of the apex. The end points come in double so that a band's sides are
// measured alike; a wall's own float end points convert exactly.
inline void considerSegment(const Frame& f, double ax, double ay, double bx, double by,
                            std::uint32_t order, Best& best) {
  const double v0x = ax - f.ox;
  const double v0y = ay - f.oy;
  const double ex = bx - ax;
  const double ey = by - ay;
  double t0 = 0.0;
  double t1 = 1.0;
  if (!clip(f.rx * v0y - f.ry * v0x, f.rx * ey - f.ry * ex, t0, t1)) return;
  if (!clip(v0x * f.ly - v0y * f.lx, ex * f.ly - ey * f.lx, t0, t1)) return;
  if (!clip(f.dx * v0x + f.dy * v0y, f.dx * ex + f.dy * ey, t0, t1)) return;
  double t = t0;
  const double length_sq = ex * ex + ey * ey;
  if (length_sq > 0.0) {
    const double u = -(v0x * ex + v0y * ey) / length_sq;
    if (u >= t1) {
      t = t1;
    } else if (u > t0) {
      t = u;
    }
  }
  const double px = v0x + t * ex;
  const double py = v0y + t * ey;
  const double distance = std::sqrt(px * px + py * py);
  if (!(distance <= f.range)) return;
  if (!best.found || distance < best.distance ||
      (distance == best.distance && order < best.order)) {
    best = {true, distance, px, py, order};
  }
}

// A band is convex: unless it holds the apex, its nearest point inside the cone lies on its
// outline (moving from any inner point towards the apex stays in the cone and comes nearer), so
// its four sides answer.
inline void considerFace(const Frame& f, const SightEntry& w, Best& best) {
  const double ax = w.ax;
  const double ay = w.ay;
  const double bx = w.bx;
  const double by = w.by;
  const double ex = bx - ax;
  const double ey = by - ay;
  const double length_sq = ex * ex + ey * ey;
  const double length = std::sqrt(length_sq);
  const double scale = static_cast<double>(w.half_width) / length;
  // Half the width along the left normal.
  const double nx = -ey * scale;
  const double ny = ex * scale;
  if (!(length > 0.0) || !std::isfinite(nx) || !std::isfinite(ny)) {
    considerSegment(f, ax, ay, bx, by, w.order, best);
    return;
  }
  // The apex inside the band: its offset from the centre line is within half the width and its
  // projection falls between the end points.
  const double vx = f.ox - ax;
  const double vy = f.oy - ay;
  const double along = vx * ex + vy * ey;
  const double across = ex * vy - ey * vx;
  if (along >= 0.0 && along <= length_sq &&
      std::fabs(across) <= static_cast<double>(w.half_width) * length) {
    if (!best.found || best.distance > 0.0 || w.order < best.order) {
      best = {true, 0.0, 0.0, 0.0, w.order};
    }
    return;
  }
  considerSegment(f, ax + nx, ay + ny, bx + nx, by + ny, w.order, best);
  considerSegment(f, ax - nx, ay - ny, bx - nx, by - ny, w.order, best);
  considerSegment(f, ax - nx, ay - ny, ax + nx, ay + ny, w.order, best);
  considerSegment(f, bx - nx, by - ny, bx + nx, by + ny, w.order, best);
}

inline void consider(const Frame& f, const SightEntry& w, WallSurface surface, Best& best) {
  if (surface == WallSurface::FACE && w.half_width > 0.0f) {
    considerFace(f, w, best);
  } else {
    considerSegment(f, w.ax, w.ay, w.bx, w.by, w.order, best);
  }
}

// Half a wall's width when its face is measured apart from its centre line, else 0.
float halfWidthOf(const MapSegment& s) {
  const float half = 0.5f * s.width_cm;
  return half > 0.0f && std::isfinite(half) ? half : 0.0f;
}

std::optional<WallHit> hitOf(const Frame& f, const Best& best, std::uint32_t segment_count) {
  if (!best.found) return std::nullopt;
  WallHit hit;
  hit.distance_cm = static_cast<float>(best.distance);
  hit.x = static_cast<float>(f.ox + best.px);
  hit.y = static_cast<float>(f.oy + best.py);
  if (best.order < segment_count) {
    hit.segment = static_cast<std::int32_t>(best.order);
  } else {
    hit.border = static_cast<std::int32_t>(best.order - segment_count);
  }
  return hit;
}

bool apexIsFinite(const ViewCone& cone) {
  return std::isfinite(cone.x) && std::isfinite(cone.y);
}

// The largest value of a * vx + b * vy over the box's corners (v relative to the apex): at the
// corner the signs of a and b pick.
inline double boxMax(double a, double b, double vx_lo, double vy_lo, double vx_hi, double vy_hi) {
  return a * (a >= 0.0 ? vx_hi : vx_lo) + b * (b >= 0.0 ? vy_hi : vy_lo);
}

// Whether a cell's box may hold a point of the cone: no constraint is negative over the whole
// box, and the box comes within range. The boxes are grown by a margin far above the rounding
// of these sums, so a box holding a point of the cone always passes.
inline bool boxMayMeetCone(const Frame& f, double x_lo, double y_lo, double x_hi, double y_hi) {
  const double vx_lo = x_lo - f.ox;
  const double vx_hi = x_hi - f.ox;
  const double vy_lo = y_lo - f.oy;
  const double vy_hi = y_hi - f.oy;
  if (boxMax(-f.ry, f.rx, vx_lo, vy_lo, vx_hi, vy_hi) < 0.0 ||
      boxMax(f.ly, -f.lx, vx_lo, vy_lo, vx_hi, vy_hi) < 0.0 ||
      boxMax(f.dx, f.dy, vx_lo, vy_lo, vx_hi, vy_hi) < 0.0) {
    return false;
  }
  const double gx = vx_lo > 0.0 ? vx_lo : (vx_hi < 0.0 ? -vx_hi : 0.0);
  const double gy = vy_lo > 0.0 ? vy_lo : (vy_hi < 0.0 ? -vy_hi : 0.0);
  return gx * gx + gy * gy <= f.range * f.range;
}

// The cells a cone within its range can reach: those meeting the box about its sector (the
// apex, the ends of its edges and the arc's extremes along the axes), grown by `margin`. The
// whole grid for an endless cone.
struct CellBox {
  std::int64_t i_lo, i_hi, j_lo, j_hi;
};

CellBox sectorCells(const SightGrid& g, const Frame& f, double margin) {
  const CellBox all{0, g.nx - 1, 0, g.ny - 1};
  // The edges are the central direction turned both ways by one angle: they share a length.
  const double edge = std::sqrt(f.lx * f.lx + f.ly * f.ly);
  if (!std::isfinite(f.range) || !(edge > 0.0) || !std::isfinite(edge)) return all;
  const double scale = f.range / edge;
  double x_lo = f.ox, x_hi = f.ox, y_lo = f.oy, y_hi = f.oy;
  const auto reach = [&](double x, double y) {
    x_lo = std::min(x_lo, x), x_hi = std::max(x_hi, x);
    y_lo = std::min(y_lo, y), y_hi = std::max(y_hi, y);
  };
  reach(f.ox + scale * f.lx, f.oy + scale * f.ly);
  reach(f.ox + scale * f.rx, f.oy + scale * f.ry);
  // The arc's extremes: each axis direction inside the wedge.
  if (-f.ry >= 0.0 && f.ly >= 0.0 && f.dx >= 0.0) reach(f.ox + f.range, f.oy);
  if (f.ry >= 0.0 && -f.ly >= 0.0 && -f.dx >= 0.0) reach(f.ox - f.range, f.oy);
  if (f.rx >= 0.0 && -f.lx >= 0.0 && f.dy >= 0.0) reach(f.ox, f.oy + f.range);
  if (-f.rx >= 0.0 && f.lx >= 0.0 && -f.dy >= 0.0) reach(f.ox, f.oy - f.range);
  if (!std::isfinite(x_lo) || !std::isfinite(x_hi) || !std::isfinite(y_lo) ||
      !std::isfinite(y_hi)) {
    return all;
  }
  const auto cellOf = [&](double v, double origin, std::int64_t count) {
    return static_cast<std::int64_t>(
        std::clamp(std::floor((v - origin) * g.inv_cell), 0.0, static_cast<double>(count - 1)));
  };
  return {cellOf(x_lo - margin, g.x0, g.nx), cellOf(x_hi + margin, g.x0, g.nx),
          cellOf(y_lo - margin, g.y0, g.ny), cellOf(y_hi + margin, g.y0, g.ny)};
}

}  // namespace

SightGrid buildSightGrid(const WorldMap& map) {
  SightGrid g;
  g.segment_count = static_cast<std::uint32_t>(map.segments.size());
  for (std::size_t k = 0; k < map.segments.size(); ++k) {
    const MapSegment& s = map.segments[k];
    if (s.kind == SegmentKind::WALL) {
      g.walls.push_back(
          {s.start_x, s.start_y, s.end_x, s.end_y, static_cast<std::uint32_t>(k), halfWidthOf(s)});
    }
  }
  if (hasBorderWalls(map.width_cm, map.height_cm)) {
    const auto border = borderWalls(map.width_cm, map.height_cm);
    for (std::uint32_t k = 0; k < border.size(); ++k) {
      const MapSegment& s = border[k];
      g.walls.push_back({s.start_x, s.start_y, s.end_x, s.end_y, g.segment_count + k, 0.0f});
    }
  }

  std::vector<SightEntry> indexed;
  double x_min = std::numeric_limits<double>::infinity();
  double y_min = x_min;
  double x_max = -x_min;
  double y_max = -x_min;
  // A wall is indexed by its band, which reaches half its width beyond the centre segment.
  const auto indexableWall = [](const SightEntry& w) {
    const double h = w.half_width;
    return indexable(std::fabs(w.ax) + h) && indexable(std::fabs(w.ay) + h) &&
           indexable(std::fabs(w.bx) + h) && indexable(std::fabs(w.by) + h);
  };
  for (const SightEntry& w : g.walls) {
    if (indexableWall(w)) {
      indexed.push_back(w);
      const double h = w.half_width;
      x_min = std::min({x_min, std::min<double>(w.ax, w.bx) - h});
      x_max = std::max({x_max, std::max<double>(w.ax, w.bx) + h});
      y_min = std::min({y_min, std::min<double>(w.ay, w.by) - h});
      y_max = std::max({y_max, std::max<double>(w.ay, w.by) + h});
      g.max_abs = std::max({g.max_abs, std::fabs(static_cast<double>(w.ax)) + h,
                            std::fabs(static_cast<double>(w.ay)) + h,
                            std::fabs(static_cast<double>(w.bx)) + h,
                            std::fabs(static_cast<double>(w.by)) + h});
    } else {
      g.unindexed.push_back(w);
    }
  }
  if (indexed.empty()) return g;

  // A margin all round, so that no wall lies on the grid's outer edge and the extent is never
  // empty.
  const double slack = kRelativeSlack * (2.0 * g.max_abs + 1.0) + kAbsoluteSlack;
  const double pad = 1.0 + slack;
  x_min -= pad;
  y_min -= pad;
  x_max += pad;
  y_max += pad;
  const double target_cells =
      std::max(kCellsPerWall * static_cast<double>(indexed.size()), kMinCells);
  double cell = std::sqrt((x_max - x_min) * (y_max - y_min) / target_cells);
  if (!(cell > 0.0)) cell = std::max(x_max - x_min, y_max - y_min);
  g.x0 = x_min;
  g.y0 = y_min;

  // Each wall is listed in every cell whose box, grown by the slack, it meets: so every point of
  // it, wherever the mapping puts that point, lies in a cell that lists it. Cells of the size
  // above, unless the walls would then be listed in too many of them in all (crowded or long
  // walls, each passing through many small cells): then coarser ones, which a query walks
  // alike.
  const double listed_budget =
      kListedPerWall * static_cast<double>(indexed.size()) + 2.0 * target_cells;
  const auto clampCell = [](double v, std::int64_t count) {
    return static_cast<std::int64_t>(std::clamp(v, 0.0, static_cast<double>(count - 1)));
  };
  std::vector<std::uint32_t> counts;
  CellFrame frame;
  double grow = 0.0;
  // Calls visit(cell) for every cell listing the wall: those its band, grown by the slack,
  // meets.
  const auto forEachListing = [&](const SightEntry& w, auto&& visit) {
    const MapSegment s{SegmentKind::WALL, w.ax, w.ay, w.bx, w.by, 0.0f};
    const double h = w.half_width;
    const std::int64_t i_lo =
        clampCell(cellCoord(std::min<double>(w.ax, w.bx) - h, g.x0, g.inv_cell) - 1.0, g.nx);
    const std::int64_t i_hi =
        clampCell(cellCoord(std::max<double>(w.ax, w.bx) + h, g.x0, g.inv_cell) + 1.0, g.nx);
    const std::int64_t j_lo =
        clampCell(cellCoord(std::min<double>(w.ay, w.by) - h, g.y0, g.inv_cell) - 1.0, g.ny);
    const std::int64_t j_hi =
        clampCell(cellCoord(std::max<double>(w.ay, w.by) + h, g.y0, g.inv_cell) + 1.0, g.ny);
    forEachCellMeeting(
        frame, s, i_lo, i_hi, j_lo, j_hi, grow + h,
        [&](std::int64_t i, std::int64_t j) { visit(static_cast<std::size_t>(j * g.nx + i)); });
  };
  for (;;) {
    for (;;) {
      g.cell = cell;
      g.inv_cell = 1.0 / cell;
      const double cols = cellCoord(x_max, g.x0, g.inv_cell) + 1.0;
      const double rows = cellCoord(y_max, g.y0, g.inv_cell) + 1.0;
      if (cols * rows <= 2.0 * target_cells) {
        g.nx = static_cast<std::int64_t>(cols);
        g.ny = static_cast<std::int64_t>(rows);
        break;
      }
      cell *= 1.25;
    }
    const double reach =
        std::fabs(g.x0) + std::fabs(g.y0) + static_cast<double>(g.nx + g.ny) * g.cell + 1.0;
    grow = slack + 1e-9 * reach;
    frame = {g.x0, g.y0, g.cell, g.inv_cell, g.nx, g.ny, 1e-9 * (g.max_abs + reach) < g.cell};
    double listed = 0.0;
    bool over = false;
    counts.assign(static_cast<std::size_t>(g.nx * g.ny), 0);
    for (const SightEntry& w : indexed) {
      forEachListing(w, [&](std::size_t c) {
        ++counts[c];
        listed += 1.0;
      });
      if (listed > listed_budget) {
        over = true;
        break;
      }
    }
    if (!over) break;
    cell = g.cell * 1.5;
  }

  // Grouped by cell, in scan order within each.
  const auto cells = static_cast<std::size_t>(g.nx * g.ny);
  g.cell_start.assign(cells + 1, 0);
  for (std::size_t c = 0; c < cells; ++c) g.cell_start[c + 1] = g.cell_start[c] + counts[c];
  g.entries.resize(g.cell_start[cells]);
  std::vector<std::uint32_t> fill(g.cell_start.begin(), g.cell_start.end() - 1);
  for (const SightEntry& w : indexed) {
    forEachListing(w, [&](std::size_t c) { g.entries[fill[c]++] = w; });
  }
  return g;
}

void validateCone(const ViewCone& cone, WallSurface surface) {
  if (surface != WallSurface::CENTRE_LINE && surface != WallSurface::FACE) {
    throw std::invalid_argument("wall surface must be CENTRE_LINE or FACE");
  }
  if (!std::isfinite(cone.dir_x) || !std::isfinite(cone.dir_y) ||
      (cone.dir_x == 0.0f && cone.dir_y == 0.0f)) {
    throw std::invalid_argument("view cone direction must be finite and not zero");
  }
  if (!(cone.half_cos >= 0.0f) || !(cone.half_sin >= 0.0f) || !std::isfinite(cone.half_cos) ||
      !std::isfinite(cone.half_sin) || (cone.half_cos == 0.0f && cone.half_sin == 0.0f)) {
    throw std::invalid_argument(
        "view cone half-angle (cos, sin) must be finite, not negative and not both zero");
  }
  if (!(cone.max_range_cm >= 0.0f)) {
    throw std::invalid_argument("view cone max_range_cm must be >= 0");
  }
}

std::optional<WallHit> fullScanCone(const WorldMap& map, const ViewCone& cone,
                                    WallSurface surface) {
  if (!apexIsFinite(cone)) return std::nullopt;
  const Frame f = frameOf(cone);
  Best best;
  const auto n = static_cast<std::uint32_t>(map.segments.size());
  for (std::uint32_t k = 0; k < n; ++k) {
    const MapSegment& s = map.segments[k];
    if (s.kind == SegmentKind::WALL) {
      consider(f, {s.start_x, s.start_y, s.end_x, s.end_y, k, halfWidthOf(s)}, surface, best);
    }
  }
  if (hasBorderWalls(map.width_cm, map.height_cm)) {
    const auto border = borderWalls(map.width_cm, map.height_cm);
    for (std::uint32_t k = 0; k < border.size(); ++k) {
      const MapSegment& s = border[k];
      consider(f, {s.start_x, s.start_y, s.end_x, s.end_y, n + k, 0.0f}, surface, best);
    }
  }
  return hitOf(f, best, n);
}

std::optional<WallHit> gridCone(const SightGrid& g, const ViewCone& cone, WallSurface surface,
                                std::optional<bool> walk) {
  if (!apexIsFinite(cone)) return std::nullopt;
  const Frame f = frameOf(cone);
  Best best;
  const bool use_grid = walk.value_or(g.walls.size() > kSightScanLimit);
  if (!use_grid || g.nx == 0 || !indexable(cone.x) || !indexable(cone.y)) {
    for (const SightEntry& w : g.walls) consider(f, w, surface, best);
    return hitOf(f, best, g.segment_count);
  }
  for (const SightEntry& w : g.unindexed) consider(f, w, surface, best);

  // Rings of cells about the apex's cell, nearest first. A far apex is pulled in to a grid's
  // width beyond the grid, on its own side: ring distances only shrink, so the bounds hold.
  const double far = static_cast<double>(g.nx + g.ny + 1);
  const auto ci = static_cast<std::int64_t>(
      std::clamp(cellCoord(cone.x, g.x0, g.inv_cell), -far, static_cast<double>(g.nx - 1) + far));
  const auto cj = static_cast<std::int64_t>(
      std::clamp(cellCoord(cone.y, g.y0, g.inv_cell), -far, static_cast<double>(g.ny - 1) + far));
  // Covers the rounding of the computed distances and of the cell mapping, and of the corner
  // tests, which see the boxes grown by it.
  const double margin =
      kRelativeSlack * (g.max_abs + std::fabs(f.ox) + std::fabs(f.oy) + std::fabs(g.x0) +
                        std::fabs(g.y0) + static_cast<double>(g.nx + g.ny) * g.cell + 1.0) +
      kAbsoluteSlack;

  const auto scanCell = [&](std::int64_t i, std::int64_t j) {
    const double x_lo = g.x0 + static_cast<double>(i) * g.cell - margin;
    const double x_hi = g.x0 + static_cast<double>(i + 1) * g.cell + margin;
    const double y_lo = g.y0 + static_cast<double>(j) * g.cell - margin;
    const double y_hi = g.y0 + static_cast<double>(j + 1) * g.cell + margin;
    const auto c = static_cast<std::size_t>(j * g.nx + i);
    if (g.cell_start[c] == g.cell_start[c + 1]) return;
    if (!boxMayMeetCone(f, x_lo, y_lo, x_hi, y_hi)) return;
    for (std::uint32_t k = g.cell_start[c]; k < g.cell_start[c + 1]; ++k) {
      consider(f, g.entries[k], surface, best);
    }
  };

  // Cells off the sector hold no point of the cone: the rings are cut to its box.
  const CellBox box = sectorCells(g, f, margin);
  const std::int64_t first_ring =
      std::max<std::int64_t>({0, box.i_lo - ci, ci - box.i_hi, box.j_lo - cj, cj - box.j_hi});
  const std::int64_t last_ring =
      std::max({ci - box.i_lo, box.i_hi - ci, cj - box.j_lo, box.j_hi - cj});
  for (std::int64_t ring = first_ring; ring <= last_ring; ++ring) {
    // Every point of a cell in this ring lies at least (ring - 1) cells from the apex along x
    // or y.
    const double lower = static_cast<double>(ring - 1) * g.cell - margin;
    if (best.found && best.distance < lower) break;
    if (lower > f.range) break;
    const std::int64_t j_lo = std::max(cj - ring, box.j_lo);
    const std::int64_t j_hi = std::min(cj + ring, box.j_hi);
    const std::int64_t i_lo = std::max(ci - ring, box.i_lo);
    const std::int64_t i_hi = std::min(ci + ring, box.i_hi);
    const auto inBox = [&](std::int64_t i) { return i >= box.i_lo && i <= box.i_hi; };
    for (std::int64_t j = j_lo; j <= j_hi; ++j) {
      if (j == cj - ring || j == cj + ring) {
        for (std::int64_t i = i_lo; i <= i_hi; ++i) scanCell(i, j);
      } else {
        if (inBox(ci - ring)) scanCell(ci - ring, j);
        if (ring > 0 && inBox(ci + ring)) scanCell(ci + ring, j);
      }
    }
  }
  return hitOf(f, best, g.segment_count);
}

}  // namespace libdrom::map::detail
