#include "segment_index.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

namespace libdrom::map::detail {
namespace {

constexpr float kLineToleranceFloorCm = 0.75f;
constexpr float kWallToleranceFloorCm = 0.5f;

// Up to 2^60 no product or sum of the distance arithmetic overflows, so its rounding error
// stays a few float units of the largest coordinate involved.
constexpr double kMaxIndexed = 0x1p60;

// Any computed distance lies within about 20 float units (2^-24 each) of the largest
// coordinate from the exact one; the grid's bounds give away far more than that.
constexpr double kRelativeSlack = 0x1p-14;
constexpr double kAbsoluteSlack = 0x1p-100;

// About this many cells per segment, and at least kMinCells: small cells keep each cell's list
// short, at the price of more entries per segment.
constexpr double kCellsPerSegment = 2.0;
constexpr double kMinCells = 256.0;

// Written as "floor < half ? half : floor" so that a NaN width falls back to the floor.
float tolerance(float width_cm, float floor_cm) {
  const float half = 0.5f * width_cm;
  return floor_cm < half ? half : floor_cm;
}

// Visits, in order, the segments a query of `kind` looks at: the stored ones of that kind and,
// for walls, the border walls. Stops early when `visit` returns true, and says whether it did.
template <typename Visit>
bool scanSegmentsOf(const WorldMap& map, SegmentKind kind, Visit&& visit) {
  for (const MapSegment& s : map.segments) {
    if (s.kind == kind && visit(s)) return true;
  }
  if (kind == SegmentKind::WALL && hasBorderWalls(map.width_cm, map.height_cm)) {
    for (const MapSegment& s : borderWalls(map.width_cm, map.height_cm)) {
      if (visit(s)) return true;
    }
  }
  return false;
}

std::uint32_t bitsOf(float v) {
  return std::bit_cast<std::uint32_t>(v);
}

// Bit for bit, so that -0 for 0 or a changed NaN payload counts as a change.
bool sameBits(const MapSegment& a, const MapSegment& b) {
  return a.kind == b.kind && bitsOf(a.start_x) == bitsOf(b.start_x) &&
         bitsOf(a.start_y) == bitsOf(b.start_y) && bitsOf(a.end_x) == bitsOf(b.end_x) &&
         bitsOf(a.end_y) == bitsOf(b.end_y) && bitsOf(a.width_cm) == bitsOf(b.width_cm);
}

// False for NaN.
bool indexable(float v) {
  return std::fabs(v) <= kMaxIndexed;
}

// pointToSegmentDistance with the point-free parts read from the entry.
inline float entryDistance(float px, float py, const GridEntry& e) {
  const float vx = px - e.ax;
  const float vy = py - e.ay;
  const float t = e.dx * vx + e.dy * vy;
  if (t <= 0.0f) {
    return std::hypot(vx, vy);
  }
  if (t >= e.length_sq) {
    return std::hypot(px - e.bx, py - e.by);
  }
  const float u = t / e.length_sq;
  return std::hypot(px - (e.ax + e.dx * u), py - (e.ay + e.dy * u));
}

GridEntry entryOf(const MapSegment& s, float tol) {
  GridEntry e{};
  e.ax = s.start_x;
  e.ay = s.start_y;
  e.bx = s.end_x;
  e.by = s.end_y;
  e.dx = s.end_x - s.start_x;
  e.dy = s.end_y - s.start_y;
  e.length_sq = e.dx * e.dx + e.dy * e.dy;
  e.tol = tol;
  return e;
}

struct Box {
  double x_lo, y_lo, x_hi, y_hi;
};

double pointSegmentDistance(double px, double py, const MapSegment& s) {
  const double ax = s.start_x;
  const double ay = s.start_y;
  const double dx = static_cast<double>(s.end_x) - ax;
  const double dy = static_cast<double>(s.end_y) - ay;
  const double length_sq = dx * dx + dy * dy;
  double u = length_sq > 0.0 ? ((px - ax) * dx + (py - ay) * dy) / length_sq : 0.0;
  u = std::clamp(u, 0.0, 1.0);
  return std::hypot(px - (ax + dx * u), py - (ay + dy * u));
}

double pointBoxDistance(double px, double py, const Box& b) {
  const double dx = std::max({b.x_lo - px, 0.0, px - b.x_hi});
  const double dy = std::max({b.y_lo - py, 0.0, py - b.y_hi});
  return std::hypot(dx, dy);
}

// Distance is convex along the segment, so over the box it peaks at a corner.
double farthestFromBox(const Box& b, const MapSegment& s) {
  return std::max({pointSegmentDistance(b.x_lo, b.y_lo, s), pointSegmentDistance(b.x_hi, b.y_lo, s),
                   pointSegmentDistance(b.x_lo, b.y_hi, s),
                   pointSegmentDistance(b.x_hi, b.y_hi, s)});
}

// Zero when they meet; otherwise the gap is reached at a corner of one of them.
double closestToBox(const Box& b, const MapSegment& s) {
  const bool boxes_overlap =
      std::min(s.start_x, s.end_x) <= b.x_hi && std::max(s.start_x, s.end_x) >= b.x_lo &&
      std::min(s.start_y, s.end_y) <= b.y_hi && std::max(s.start_y, s.end_y) >= b.y_lo;
  if (boxes_overlap && segmentMeetsBox(s, b.x_lo, b.y_lo, b.x_hi, b.y_hi)) return 0.0;
  return std::min({pointSegmentDistance(b.x_lo, b.y_lo, s), pointSegmentDistance(b.x_hi, b.y_lo, s),
                   pointSegmentDistance(b.x_lo, b.y_hi, s), pointSegmentDistance(b.x_hi, b.y_hi, s),
                   pointBoxDistance(s.start_x, s.start_y, b),
                   pointBoxDistance(s.end_x, s.end_y, b)});
}

// The cells of the grid at Chebyshev distance `ring` from cell (ci, cj), which may lie outside.
template <typename Visit>
void forEachRingCell(const KindGrid& g, std::int64_t ci, std::int64_t cj, std::int64_t ring,
                     Visit&& visit) {
  const std::int64_t j_lo = std::max<std::int64_t>(cj - ring, 0);
  const std::int64_t j_hi = std::min(cj + ring, g.ny - 1);
  const std::int64_t i_lo = std::max<std::int64_t>(ci - ring, 0);
  const std::int64_t i_hi = std::min(ci + ring, g.nx - 1);
  const bool left = ci - ring >= 0 && ci - ring < g.nx;
  const bool right = ring > 0 && ci + ring >= 0 && ci + ring < g.nx;
  for (std::int64_t j = j_lo; j <= j_hi; ++j) {
    if (j == cj - ring || j == cj + ring) {
      for (std::int64_t i = i_lo; i <= i_hi; ++i) visit(i, j);
    } else {
      if (left) visit(ci - ring, j);
      if (right) visit(ci + ring, j);
    }
  }
}

KindGrid buildGrid(const WorldMap& map, SegmentKind kind) {
  KindGrid g;
  g.kind = kind;

  struct Candidate {
    MapSegment s;
    float tol;
    double reach;
    double x_lo, y_lo, x_hi, y_hi;  // the bounding box widened by reach
  };
  std::vector<Candidate> candidates;
  scanSegmentsOf(map, kind, [&](const MapSegment& s) {
    const float tol = toleranceOf(kind, s);
    const bool fits = indexable(s.start_x) && indexable(s.start_y) && indexable(s.end_x) &&
                      indexable(s.end_y) && tol <= kMaxIndexed;
    if (fits) {
      candidates.push_back({s, tol, 0.0, 0.0, 0.0, 0.0, 0.0});
    } else {
      g.unindexed.push_back(s);
    }
    return false;
  });
  if (candidates.empty()) {
    return g;
  }

  double max_tol = 0.0;
  for (const Candidate& c : candidates) {
    for (const float v : {c.s.start_x, c.s.start_y, c.s.end_x, c.s.end_y}) {
      g.max_abs = std::max(g.max_abs, std::fabs(static_cast<double>(v)));
    }
    max_tol = std::max(max_tol, static_cast<double>(c.tol));
  }
  g.max_tol = max_tol;
  const double slack = kRelativeSlack * (2.0 * g.max_abs + max_tol + 1.0) + kAbsoluteSlack;

  double x_min = std::numeric_limits<double>::infinity();
  double y_min = x_min;
  double x_max = -x_min;
  double y_max = -x_min;
  for (Candidate& c : candidates) {
    c.reach = static_cast<double>(c.tol) + slack;
    c.x_lo = std::min<double>(c.s.start_x, c.s.end_x) - c.reach;
    c.x_hi = std::max<double>(c.s.start_x, c.s.end_x) + c.reach;
    c.y_lo = std::min<double>(c.s.start_y, c.s.end_y) - c.reach;
    c.y_hi = std::max<double>(c.s.start_y, c.s.end_y) + c.reach;
    x_min = std::min(x_min, c.x_lo);
    x_max = std::max(x_max, c.x_hi);
    y_min = std::min(y_min, c.y_lo);
    y_max = std::max(y_max, c.y_hi);
  }

  // Robots stay on the table: covering it keeps their queries off the slower path outside.
  const float w = map.width_cm;
  const float h = map.height_cm;
  if (hasBorderWalls(w, h) && w <= kMaxIndexed && h <= kMaxIndexed) {
    x_min = std::min(x_min, 0.0);
    y_min = std::min(y_min, 0.0);
    x_max = std::max(x_max, static_cast<double>(w));
    y_max = std::max(y_max, static_cast<double>(h));
  }

  // Every tolerance is at least 0.5, so the extent is never empty.
  const double n = static_cast<double>(candidates.size());
  const double target_cells = std::max(kCellsPerSegment * n, kMinCells);
  const double max_cells = 2.0 * target_cells;
  double cell = std::sqrt((x_max - x_min) * (y_max - y_min) / target_cells);
  if (!(cell > 0.0)) {
    cell = std::max(x_max - x_min, y_max - y_min);
  }
  g.x0 = x_min;
  g.y0 = y_min;
  for (;;) {
    g.cell = cell;
    g.inv_cell = 1.0 / cell;
    const double cols = cellCoord(x_max, g.x0, g.inv_cell) + 1.0;
    const double rows = cellCoord(y_max, g.y0, g.inv_cell) + 1.0;
    if (cols * rows <= max_cells) {
      g.nx = static_cast<std::int64_t>(cols);
      g.ny = static_cast<std::int64_t>(rows);
      break;
    }
    cell *= 1.25;
  }

  // Covers the gap between a cell as the mapping sees it and as the box test sees it.
  const double box_slack = 1e-9 * (g.max_abs + std::fabs(g.x0) + std::fabs(g.y0) +
                                   static_cast<double>(g.nx + g.ny) * g.cell + max_tol + 1.0);
  const auto clampCell = [](double v, std::int64_t count) {
    return static_cast<std::int64_t>(std::clamp(v, 0.0, static_cast<double>(count - 1)));
  };
  // A segment wider than this many cells would be listed nearly everywhere: scan it instead.
  const std::int64_t max_cells_per_segment = std::max<std::int64_t>(64, g.nx * g.ny / 8);

  std::vector<std::pair<std::uint32_t, std::uint32_t>> listed;  // (cell, candidate)
  for (std::size_t k = 0; k < candidates.size(); ++k) {
    const Candidate& c = candidates[k];
    // One cell more on each side than the box needs: the nearest point of the segment may lie
    // in a cell that rounding puts next to the box's.
    const std::int64_t i_lo = clampCell(cellCoord(c.x_lo, g.x0, g.inv_cell) - 1.0, g.nx);
    const std::int64_t i_hi = clampCell(cellCoord(c.x_hi, g.x0, g.inv_cell) + 1.0, g.nx);
    const std::int64_t j_lo = clampCell(cellCoord(c.y_lo, g.y0, g.inv_cell) - 1.0, g.ny);
    const std::int64_t j_hi = clampCell(cellCoord(c.y_hi, g.y0, g.inv_cell) + 1.0, g.ny);
    if ((i_hi - i_lo + 1) * (j_hi - j_lo + 1) > max_cells_per_segment) {
      g.unindexed.push_back(c.s);
      continue;
    }
    const double grow = c.reach + box_slack;
    for (std::int64_t j = j_lo; j <= j_hi; ++j) {
      const double y_lo = g.y0 + static_cast<double>(j) * g.cell - grow;
      const double y_hi = g.y0 + static_cast<double>(j + 1) * g.cell + grow;
      for (std::int64_t i = i_lo; i <= i_hi; ++i) {
        const double x_lo = g.x0 + static_cast<double>(i) * g.cell - grow;
        const double x_hi = g.x0 + static_cast<double>(i + 1) * g.cell + grow;
        if (segmentMeetsBox(c.s, x_lo, y_lo, x_hi, y_hi)) {
          listed.emplace_back(static_cast<std::uint32_t>(j * g.nx + i),
                              static_cast<std::uint32_t>(k));
        }
      }
    }
  }

  // Segments meeting each cell, grouped by cell in map order.
  const auto cells = static_cast<std::size_t>(g.nx * g.ny);
  std::vector<std::uint32_t> meet_start(cells + 1, 0);
  for (const auto& [cell_index, k] : listed) {
    ++meet_start[cell_index + 1];
  }
  for (std::size_t c = 0; c < cells; ++c) {
    meet_start[c + 1] += meet_start[c];
  }
  std::vector<std::uint32_t> meets(listed.size());
  {
    std::vector<std::uint32_t> fill(meet_start.begin(), meet_start.end() - 1);
    for (const auto& [cell_index, k] : listed) {
      meets[fill[cell_index]++] = k;
    }
  }

  // Each cell then lists, besides the segments meeting it, every segment that can be nearest
  // to a point in it: one whose distance to the cell is within `limit`, the farthest any point
  // of the cell can be from some one segment. The margin covers the rounding of both the
  // nearest and the skipped segment's computed distances.
  double grid_abs = 0.0;
  for (const double v : {g.x0, g.y0, g.x0 + static_cast<double>(g.nx) * g.cell,
                         g.y0 + static_cast<double>(g.ny) * g.cell}) {
    grid_abs = std::max(grid_abs, std::fabs(v));
  }
  const double margin = kRelativeSlack * (g.max_abs + 2.0 * grid_abs + 1.0) + kAbsoluteSlack;
  // An edge distance also carries the rounding of the subtracted tolerance.
  const double edge_margin = margin + kRelativeSlack * max_tol;
  std::vector<std::uint32_t> seen(candidates.size(), 0);
  std::uint32_t stamp = 0;
  std::vector<std::uint32_t> near;
  g.cell_start.assign(cells + 1, 0);
  for (std::int64_t j = 0; j < g.ny; ++j) {
    for (std::int64_t i = 0; i < g.nx; ++i) {
      const Box box{g.x0 + static_cast<double>(i) * g.cell - box_slack,
                    g.y0 + static_cast<double>(j) * g.cell - box_slack,
                    g.x0 + static_cast<double>(i + 1) * g.cell + box_slack,
                    g.y0 + static_cast<double>(j + 1) * g.cell + box_slack};
      // Any segment bounds the nearest distance, and the nearest distance to a band edge; the
      // closest few found ring by ring do well.
      double limit = std::numeric_limits<double>::infinity();
      double edge_limit = std::numeric_limits<double>::infinity();
      const std::int64_t rings = std::max(g.nx, g.ny);
      std::int64_t found_at = -1;
      for (std::int64_t r = 0; r <= rings && (found_at < 0 || r <= found_at + 1); ++r) {
        forEachRingCell(g, i, j, r, [&](std::int64_t ci, std::int64_t cj) {
          const auto c = static_cast<std::size_t>(cj * g.nx + ci);
          for (std::uint32_t m = meet_start[c]; m < meet_start[c + 1]; ++m) {
            const Candidate& candidate = candidates[meets[m]];
            const double farthest = farthestFromBox(box, candidate.s);
            limit = std::min(limit, farthest);
            edge_limit = std::min(edge_limit, farthest - static_cast<double>(candidate.tol));
            if (found_at < 0) found_at = r;
          }
        });
      }
      ++stamp;
      near.clear();
      // A band edge within edge_limit lies on a segment within edge_limit + max_tol.
      const double reach = std::max(limit + margin, edge_limit + edge_margin + max_tol);
      // No segment in any cell (all were set aside as too wide) leaves nothing to list.
      const std::int64_t reach_rings =
          reach <= static_cast<double>(rings) * g.cell
              ? static_cast<std::int64_t>(std::ceil(reach * g.inv_cell)) + 1
              : rings;
      for (std::int64_t r = 0; r <= std::min(reach_rings, rings); ++r) {
        forEachRingCell(g, i, j, r, [&](std::int64_t ci, std::int64_t cj) {
          const auto c = static_cast<std::size_t>(cj * g.nx + ci);
          for (std::uint32_t m = meet_start[c]; m < meet_start[c + 1]; ++m) {
            const std::uint32_t k = meets[m];
            if (seen[k] == stamp) continue;
            seen[k] = stamp;
            if (r == 0) {
              near.push_back(k);
              continue;
            }
            const double closest = closestToBox(box, candidates[k].s);
            if (closest <= limit + margin ||
                closest - static_cast<double>(candidates[k].tol) <= edge_limit + edge_margin) {
              near.push_back(k);
            }
          }
        });
      }
      std::sort(near.begin(), near.end());
      for (const std::uint32_t k : near) {
        g.entries.push_back(entryOf(candidates[k].s, candidates[k].tol));
      }
      g.cell_start[static_cast<std::size_t>(j * g.nx + i) + 1] =
          static_cast<std::uint32_t>(g.entries.size());
    }
  }
  return g;
}

struct CellPos {
  std::int64_t i;
  std::int64_t j;
  bool inside;
};

// Far-away points are pulled in to a grid's width beyond the grid, on their own side: ring
// distances to every cell only shrink, so the bounds drawn from them stay true.
CellPos locate(const KindGrid& g, float px, float py) {
  const double far = static_cast<double>(g.nx + g.ny + 1);
  const double fi =
      std::clamp(cellCoord(px, g.x0, g.inv_cell), -far, static_cast<double>(g.nx - 1) + far);
  const double fj =
      std::clamp(cellCoord(py, g.y0, g.inv_cell), -far, static_cast<double>(g.ny - 1) + far);
  const auto i = static_cast<std::int64_t>(fi);
  const auto j = static_cast<std::int64_t>(fj);
  return {i, j, i >= 0 && i < g.nx && j >= 0 && j < g.ny};
}

bool gridIsOn(const KindGrid& g, float px, float py) {
  for (const MapSegment& s : g.unindexed) {
    if (pointToSegmentDistance(px, py, s) <= toleranceOf(g.kind, s)) return true;
  }
  if (g.nx == 0) return false;
  const CellPos at = locate(g, px, py);
  if (!at.inside) return false;
  const auto cell = static_cast<std::size_t>(at.j * g.nx + at.i);
  const GridEntry* e = g.entries.data() + g.cell_start[cell];
  const GridEntry* end = g.entries.data() + g.cell_start[cell + 1];
  for (; e != end; ++e) {
    if (entryDistance(px, py, *e) <= e->tol) return true;
  }
  return false;
}

ScanResult gridNearest(const KindGrid& g, float px, float py) {
  ScanResult r{false, std::numeric_limits<float>::infinity()};
  for (const MapSegment& s : g.unindexed) {
    const float d = pointToSegmentDistance(px, py, s);
    if (d <= toleranceOf(g.kind, s)) r.on = true;
    if (d < r.distance) r.distance = d;
  }
  if (g.nx == 0) return r;

  const CellPos at = locate(g, px, py);
  const auto scanCell = [&](std::int64_t i, std::int64_t j) {
    const auto cell = static_cast<std::size_t>(j * g.nx + i);
    const GridEntry* e = g.entries.data() + g.cell_start[cell];
    const GridEntry* end = g.entries.data() + g.cell_start[cell + 1];
    float best = r.distance;
    for (; e != end; ++e) {
      const float d = entryDistance(px, py, *e);
      if (d < best) best = d;
    }
    r.distance = best;
  };

  if (at.inside) {
    // The point's own cell lists every segment it can be on and every one that can be nearest.
    const auto cell = static_cast<std::size_t>(at.j * g.nx + at.i);
    const GridEntry* e = g.entries.data() + g.cell_start[cell];
    const GridEntry* end = g.entries.data() + g.cell_start[cell + 1];
    for (; e != end; ++e) {
      const float d = entryDistance(px, py, *e);
      if (d <= e->tol) r.on = true;
      if (d < r.distance) r.distance = d;
    }
    return r;
  }

  // Outside the grid no indexed segment is close enough to hold the point. A segment not seen
  // yet has its nearest point in a cell of this ring or beyond, at least (ring - 1) cells away
  // along x or y; its computed distance can fall short of that by rounding, which the margin
  // covers.
  const double margin = kRelativeSlack * (g.max_abs + std::fabs(static_cast<double>(px)) +
                                          std::fabs(static_cast<double>(py))) +
                        kAbsoluteSlack;
  std::int64_t ring = std::max({-at.i, at.i - (g.nx - 1), -at.j, at.j - (g.ny - 1)});
  const std::int64_t last_ring = std::max({at.i, g.nx - 1 - at.i, at.j, g.ny - 1 - at.j});
  for (; ring <= last_ring; ++ring) {
    if (static_cast<double>(r.distance) <= static_cast<double>(ring - 1) * g.cell - margin) {
      break;
    }
    forEachRingCell(g, at.i, at.j, ring, scanCell);
  }
  return r;
}

// The signed edge distance, min over the segments of (distance - tolerance), found as
// gridNearest finds the nearest distance.
float gridEdge(const KindGrid& g, float px, float py) {
  float best = std::numeric_limits<float>::infinity();
  for (const MapSegment& s : g.unindexed) {
    const float v = pointToSegmentDistance(px, py, s) - toleranceOf(g.kind, s);
    if (v < best) best = v;
  }
  if (g.nx == 0) return best;

  const CellPos at = locate(g, px, py);
  const auto scanCell = [&](std::int64_t i, std::int64_t j) {
    const auto cell = static_cast<std::size_t>(j * g.nx + i);
    const GridEntry* e = g.entries.data() + g.cell_start[cell];
    const GridEntry* end = g.entries.data() + g.cell_start[cell + 1];
    for (; e != end; ++e) {
      const float v = entryDistance(px, py, *e) - e->tol;
      if (v < best) best = v;
    }
  };
  if (at.inside) {
    scanCell(at.i, at.j);
    return best;
  }
  // As in gridNearest, with the widest band's tolerance taken off the bound.
  const double margin =
      kRelativeSlack * (g.max_abs + g.max_tol + std::fabs(static_cast<double>(px)) +
                        std::fabs(static_cast<double>(py))) +
      kAbsoluteSlack;
  std::int64_t ring = std::max({-at.i, at.i - (g.nx - 1), -at.j, at.j - (g.ny - 1)});
  const std::int64_t last_ring = std::max({at.i, g.nx - 1 - at.i, at.j, g.ny - 1 - at.j});
  for (; ring <= last_ring; ++ring) {
    if (static_cast<double>(best) <= static_cast<double>(ring - 1) * g.cell - g.max_tol - margin) {
      break;
    }
    forEachRingCell(g, at.i, at.j, ring, scanCell);
  }
  return best;
}

}  // namespace

// The one mapping from a coordinate to a cell, used when building and when querying: it is
// monotonic, so a point inside a box always lands between the cells of the box's corners.
double cellCoord(double v, double origin, double inv_cell) {
  return std::floor((v - origin) * inv_cell);
}

// The boxes' own axes are settled by the cell range, so only the segment's normal can still
// separate them. A zero-length segment always meets the boxes of its range.
bool segmentMeetsBox(const MapSegment& s, double x_lo, double y_lo, double x_hi, double y_hi) {
  const double ax = s.start_x;
  const double ay = s.start_y;
  const double nx = ay - static_cast<double>(s.end_y);
  const double ny = static_cast<double>(s.end_x) - ax;
  const double c[4] = {nx * (x_lo - ax) + ny * (y_lo - ay), nx * (x_hi - ax) + ny * (y_lo - ay),
                       nx * (x_lo - ax) + ny * (y_hi - ay), nx * (x_hi - ax) + ny * (y_hi - ay)};
  const auto [lo, hi] = std::minmax({c[0], c[1], c[2], c[3]});
  return lo <= 0.0 && hi >= 0.0;
}

bool hasBorderWalls(float width, float height) {
  return width > 0.0f && height > 0.0f;
}

// Built per call on the stack: the per-particle queries must not allocate.
std::array<MapSegment, 4> borderWalls(float w, float h) {
  constexpr SegmentKind kWall = SegmentKind::WALL;
  return {{{kWall, 0.0f, 0.0f, w, 0.0f, 0.0f},
           {kWall, w, 0.0f, w, h, 0.0f},
           {kWall, w, h, 0.0f, h, 0.0f},
           {kWall, 0.0f, h, 0.0f, 0.0f, 0.0f}}};
}

// Single precision throughout; the segment is never extended past its end points, and a
// zero-length segment stops at the first branch (t == 0), so there is no division by zero.
float pointToSegmentDistance(float px, float py, const MapSegment& s) {
  const float dx = s.end_x - s.start_x;
  const float dy = s.end_y - s.start_y;
  const float vx = px - s.start_x;
  const float vy = py - s.start_y;
  const float t = dx * vx + dy * vy;
  if (t <= 0.0f) {
    return std::hypot(vx, vy);
  }
  const float length_sq = dx * dx + dy * dy;
  if (t >= length_sq) {
    return std::hypot(px - s.end_x, py - s.end_y);
  }
  const float u = t / length_sq;
  return std::hypot(px - (s.start_x + dx * u), py - (s.start_y + dy * u));
}

float toleranceOf(SegmentKind kind, const MapSegment& s) {
  return kind == SegmentKind::WALL ? tolerance(s.width_cm, kWallToleranceFloorCm)
                                   : tolerance(s.width_cm, kLineToleranceFloorCm);
}

bool fullScanIsOn(const WorldMap& map, SegmentKind kind, float x, float y) {
  return scanSegmentsOf(map, kind, [&](const MapSegment& s) {
    return pointToSegmentDistance(x, y, s) <= toleranceOf(kind, s);
  });
}

float fullScanNearest(const WorldMap& map, SegmentKind kind, float x, float y) {
  float nearest = std::numeric_limits<float>::infinity();
  scanSegmentsOf(map, kind, [&](const MapSegment& s) {
    // A NaN distance compares false and never replaces the minimum.
    if (const float d = pointToSegmentDistance(x, y, s); d < nearest) nearest = d;
    return false;
  });
  return nearest;
}

ScanResult fullScanProbe(const WorldMap& map, SegmentKind kind, float x, float y) {
  ScanResult r{false, std::numeric_limits<float>::infinity()};
  scanSegmentsOf(map, kind, [&](const MapSegment& s) {
    const float d = pointToSegmentDistance(x, y, s);
    if (d <= toleranceOf(kind, s)) r.on = true;
    if (d < r.distance) r.distance = d;
    return false;
  });
  return r;
}

float fullScanEdge(const WorldMap& map, SegmentKind kind, float x, float y) {
  float best = std::numeric_limits<float>::infinity();
  scanSegmentsOf(map, kind, [&](const MapSegment& s) {
    if (const float v = pointToSegmentDistance(x, y, s) - toleranceOf(kind, s); v < best) best = v;
    return false;
  });
  return std::fabs(best);
}

SegmentIndex buildSegmentIndex(const WorldMap& map) {
  SegmentIndex index;
  index.width_bits = bitsOf(map.width_cm);
  index.height_bits = bitsOf(map.height_cm);
  index.segments = map.segments;
  index.lines = buildGrid(map, SegmentKind::LINE);
  index.walls = buildGrid(map, SegmentKind::WALL);
  index.sight = buildSightGrid(map);
  return index;
}

bool indexMatches(const SegmentIndex& index, const WorldMap& map) {
  if (bitsOf(map.width_cm) != index.width_bits || bitsOf(map.height_cm) != index.height_bits) {
    return false;
  }
  const std::vector<MapSegment>& now = map.segments;
  const std::vector<MapSegment>& then = index.segments;
  const std::size_t n = now.size();
  if (n != then.size()) return false;
  if (n == 0) return true;
  // Equal bytes mean equal fields. The padding after `kind` may differ between equal segments,
  // so unequal bytes are settled field by field.
  if (std::memcmp(now.data(), then.data(), n * sizeof(MapSegment)) == 0) return true;
  return std::equal(now.begin(), now.end(), then.begin(), sameBits);
}

bool isOn(const SegmentIndex* index, const WorldMap& map, SegmentKind kind, float x, float y) {
  if (index != nullptr && indexable(x) && indexable(y)) {
    return gridIsOn(index->grid(kind), x, y);
  }
  return fullScanIsOn(map, kind, x, y);
}

float nearest(const SegmentIndex* index, const WorldMap& map, SegmentKind kind, float x, float y) {
  if (index != nullptr && indexable(x) && indexable(y)) {
    return gridNearest(index->grid(kind), x, y).distance;
  }
  return fullScanNearest(map, kind, x, y);
}

ScanResult probe(const SegmentIndex* index, const WorldMap& map, SegmentKind kind, float x,
                 float y) {
  if (index != nullptr && indexable(x) && indexable(y)) {
    return gridNearest(index->grid(kind), x, y);
  }
  return fullScanProbe(map, kind, x, y);
}

float edge(const SegmentIndex* index, const WorldMap& map, SegmentKind kind, float x, float y) {
  if (index != nullptr && indexable(x) && indexable(y)) {
    return std::fabs(gridEdge(index->grid(kind), x, y));
  }
  return fullScanEdge(map, kind, x, y);
}

}  // namespace libdrom::map::detail
