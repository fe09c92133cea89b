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

// Bounds that keep the build linear in the number of segments, whatever their layout: on
// average at most this many cells listing each segment (coarser cells otherwise); per cell at
// most this many possible nearest segments and this much work (cells visited and segments
// looked at) finding them, and this many such entries per segment in all. Cells past them
// leave their distance queries to the tree.
constexpr double kListedPerSegment = 16.0;
constexpr std::size_t kNearListCap = 64;
constexpr std::int64_t kCellWork = 4096;
constexpr double kNearPerSegment = 32.0;

// The box tree's leaves hold up to this many segments; halving at the median keeps its depth
// within 33 levels for any count that fits 32 bits.
constexpr std::size_t kTreeLeafSize = 4;
constexpr int kMaxTreeDepth = 40;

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

// The bounds below are in double, on coordinates within 2^61: the squares neither overflow nor
// lose anything the margins do not cover, and a plain square root is far cheaper than hypot.
inline double planeLength(double dx, double dy) {
  return std::sqrt(dx * dx + dy * dy);
}

double pointSegmentDistance(double px, double py, const MapSegment& s) {
  const double ax = s.start_x;
  const double ay = s.start_y;
  const double dx = static_cast<double>(s.end_x) - ax;
  const double dy = static_cast<double>(s.end_y) - ay;
  const double length_sq = dx * dx + dy * dy;
  double u = length_sq > 0.0 ? ((px - ax) * dx + (py - ay) * dy) / length_sq : 0.0;
  u = std::clamp(u, 0.0, 1.0);
  return planeLength(px - (ax + dx * u), py - (ay + dy * u));
}

double pointBoxDistance(double px, double py, const Box& b) {
  const double dx = std::max({b.x_lo - px, 0.0, px - b.x_hi});
  const double dy = std::max({b.y_lo - py, 0.0, py - b.y_hi});
  return planeLength(dx, dy);
}

// Distance is convex along the segment, so over the box it peaks at a corner.
double farthestFromBox(const Box& b, const MapSegment& s) {
  return std::max({pointSegmentDistance(b.x_lo, b.y_lo, s), pointSegmentDistance(b.x_hi, b.y_lo, s),
                   pointSegmentDistance(b.x_lo, b.y_hi, s),
                   pointSegmentDistance(b.x_hi, b.y_hi, s)});
}

// The gap between the box and the segment's bounding box.
double boxGap(const Box& b, const MapSegment& s) {
  const double dx = std::max({b.x_lo - std::max<double>(s.start_x, s.end_x), 0.0,
                              std::min<double>(s.start_x, s.end_x) - b.x_hi});
  const double dy = std::max({b.y_lo - std::max<double>(s.start_y, s.end_y), 0.0,
                              std::min<double>(s.start_y, s.end_y) - b.y_hi});
  return planeLength(dx, dy);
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

// The cells a candidate's widened bounding box covers, one more on each side than the box
// needs: the nearest point of the segment may lie in a cell that rounding puts next to the
// box's.
struct CellRange {
  std::int64_t i_lo, i_hi, j_lo, j_hi;
  std::int64_t count() const { return (i_hi - i_lo + 1) * (j_hi - j_lo + 1); }
};

CellRange cellRange(const CellFrame& f, double x_lo, double y_lo, double x_hi, double y_hi) {
  const auto clampCell = [](double v, std::int64_t count) {
    return static_cast<std::int64_t>(std::clamp(v, 0.0, static_cast<double>(count - 1)));
  };
  return {clampCell(cellCoord(x_lo, f.x0, f.inv_cell) - 1.0, f.nx),
          clampCell(cellCoord(x_hi, f.x0, f.inv_cell) + 1.0, f.nx),
          clampCell(cellCoord(y_lo, f.y0, f.inv_cell) - 1.0, f.ny),
          clampCell(cellCoord(y_hi, f.y0, f.inv_cell) + 1.0, f.ny)};
}

struct Candidate {
  MapSegment s;
  float tol;
  double reach;
  double x_lo, y_lo, x_hi, y_hi;  // the bounding box widened by reach
};

// A box tree over the candidates ids[lo, hi): halves split at the median centre along the
// longer side, so its depth stays below kMaxTreeDepth for any count that fits the offsets.
std::uint32_t buildTreeNode(KindGrid& g, const std::vector<Candidate>& candidates,
                            std::vector<std::uint32_t>& ids, std::size_t lo, std::size_t hi) {
  const auto at = static_cast<std::uint32_t>(g.tree.size());
  g.tree.push_back({});
  BoxNode node{};
  node.x_lo = node.y_lo = std::numeric_limits<float>::infinity();
  node.x_hi = node.y_hi = -std::numeric_limits<float>::infinity();
  node.max_tol = 0.0f;
  for (std::size_t k = lo; k < hi; ++k) {
    const Candidate& c = candidates[ids[k]];
    node.x_lo = std::min({node.x_lo, c.s.start_x, c.s.end_x});
    node.x_hi = std::max({node.x_hi, c.s.start_x, c.s.end_x});
    node.y_lo = std::min({node.y_lo, c.s.start_y, c.s.end_y});
    node.y_hi = std::max({node.y_hi, c.s.start_y, c.s.end_y});
    node.max_tol = std::max(node.max_tol, c.tol);
  }
  if (hi - lo <= kTreeLeafSize) {
    node.first = static_cast<std::uint32_t>(g.tree_entries.size());
    node.count = static_cast<std::uint32_t>(hi - lo);
    for (std::size_t k = lo; k < hi; ++k) {
      g.tree_entries.push_back(entryOf(candidates[ids[k]].s, candidates[ids[k]].tol));
    }
    g.tree[at] = node;
    return at;
  }
  const bool along_x =
      static_cast<double>(node.x_hi) - node.x_lo >= static_cast<double>(node.y_hi) - node.y_lo;
  const auto centre = [&](std::uint32_t id) {
    const MapSegment& s = candidates[id].s;
    return along_x ? static_cast<double>(s.start_x) + s.end_x
                   : static_cast<double>(s.start_y) + s.end_y;
  };
  const std::size_t mid = lo + (hi - lo) / 2;
  std::nth_element(
      ids.begin() + static_cast<std::ptrdiff_t>(lo), ids.begin() + static_cast<std::ptrdiff_t>(mid),
      ids.begin() + static_cast<std::ptrdiff_t>(hi), [&](std::uint32_t a, std::uint32_t b) {
        const double ca = centre(a);
        const double cb = centre(b);
        return ca < cb || (ca == cb && a < b);
      });
  buildTreeNode(g, candidates, ids, lo, mid);
  node.first = buildTreeNode(g, candidates, ids, mid, hi);
  node.count = 0;
  g.tree[at] = node;
  return at;
}

// How far a point lies from a node's box; the box holds the node's segments, so none of them
// is nearer.
inline double boxGap(const BoxNode& b, float px, float py) {
  const double dx = std::max({static_cast<double>(b.x_lo) - px, 0.0,
                              static_cast<double>(px) - static_cast<double>(b.x_hi)});
  const double dy = std::max({static_cast<double>(b.y_lo) - py, 0.0,
                              static_cast<double>(py) - static_cast<double>(b.y_hi)});
  return std::sqrt(dx * dx + dy * dy);
}

// Walks the tree nearest box first. `skip(node, gap)` says a node cannot improve on the best
// value so far; `leaf(entry)` takes one segment.
template <typename Skip, typename Leaf>
void searchTree(const KindGrid& g, float px, float py, Skip&& skip, Leaf&& leaf) {
  if (g.tree.empty()) return;
  std::uint32_t stack[kMaxTreeDepth + 2];
  int top = 0;
  stack[top++] = 0;
  while (top > 0) {
    const std::uint32_t at = stack[--top];
    const BoxNode& node = g.tree[at];
    if (skip(node, boxGap(node, px, py))) continue;
    if (node.count > 0) {
      const GridEntry* e = g.tree_entries.data() + node.first;
      for (const GridEntry* end = e + node.count; e != end; ++e) leaf(*e);
      continue;
    }
    const std::uint32_t a = at + 1;
    const std::uint32_t b = node.first;
    const bool a_nearer = boxGap(g.tree[a], px, py) <= boxGap(g.tree[b], px, py);
    stack[top++] = a_nearer ? b : a;
    stack[top++] = a_nearer ? a : b;
  }
}

KindGrid buildGrid(const WorldMap& map, SegmentKind kind) {
  KindGrid g;
  g.kind = kind;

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

  // Cells of that size, unless the segments would then be listed in too many of them in all
  // (crowded or long ones, each passing through many small cells): then coarser ones.
  const double listed_budget = kListedPerSegment * n + max_cells;
  CellFrame frame;
  double box_slack = 0.0;
  std::int64_t max_cells_per_segment = 0;
  std::size_t listed_count = 0;
  for (;;) {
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
    box_slack = 1e-9 * (g.max_abs + std::fabs(g.x0) + std::fabs(g.y0) +
                        static_cast<double>(g.nx + g.ny) * g.cell + max_tol + 1.0);
    frame = {g.x0, g.y0, g.cell, g.inv_cell, g.nx, g.ny, box_slack < g.cell};
    // A segment wider than this many cells would be listed nearly everywhere: scan it instead.
    max_cells_per_segment = std::max<std::int64_t>(64, g.nx * g.ny / 8);
    listed_count = 0;
    bool over = false;
    for (const Candidate& c : candidates) {
      const CellRange r = cellRange(frame, c.x_lo, c.y_lo, c.x_hi, c.y_hi);
      if (r.count() > max_cells_per_segment) continue;
      forEachCellMeeting(frame, c.s, r.i_lo, r.i_hi, r.j_lo, r.j_hi, c.reach + box_slack,
                         [&](std::int64_t, std::int64_t) { ++listed_count; });
      if (static_cast<double>(listed_count) > listed_budget) {
        over = true;
        break;
      }
    }
    if (!over) break;
    cell = g.cell * 1.5;
  }

  std::vector<std::pair<std::uint32_t, std::uint32_t>> listed;  // (cell, candidate)
  listed.reserve(listed_count);
  std::vector<std::uint32_t> indexed;
  indexed.reserve(candidates.size());
  for (std::size_t k = 0; k < candidates.size(); ++k) {
    const Candidate& c = candidates[k];
    const CellRange r = cellRange(frame, c.x_lo, c.y_lo, c.x_hi, c.y_hi);
    if (r.count() > max_cells_per_segment) {
      g.unindexed.push_back(c.s);
      continue;
    }
    indexed.push_back(static_cast<std::uint32_t>(k));
    forEachCellMeeting(frame, c.s, r.i_lo, r.i_hi, r.j_lo, r.j_hi, c.reach + box_slack,
                       [&](std::int64_t i, std::int64_t j) {
                         listed.emplace_back(static_cast<std::uint32_t>(j * g.nx + i),
                                             static_cast<std::uint32_t>(k));
                       });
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
  std::vector<std::pair<std::uint32_t, std::uint32_t>>().swap(listed);

  // For each cell the ring of the nearest cell that some segment meets (Chebyshev distance in
  // cells, by two sweeps), so that the search for a cell's nearby segments starts there; and
  // the running sums of the meeting counts, so that the work of a search is known before it
  // starts.
  const std::int64_t rings = std::max(g.nx, g.ny);
  const auto at = [&](std::int64_t i, std::int64_t j) {
    return static_cast<std::size_t>(j * g.nx + i);
  };
  std::vector<std::int64_t> first_ring(cells, rings + 1);
  {
    const auto relax = [&](std::int64_t i, std::int64_t j, std::int64_t ni, std::int64_t nj) {
      if (ni < 0 || ni >= g.nx || nj < 0 || nj >= g.ny) return;
      first_ring[at(i, j)] = std::min(first_ring[at(i, j)], first_ring[at(ni, nj)] + 1);
    };
    for (std::int64_t j = 0; j < g.ny; ++j) {
      for (std::int64_t i = 0; i < g.nx; ++i) {
        if (meet_start[at(i, j)] != meet_start[at(i, j) + 1]) first_ring[at(i, j)] = 0;
        relax(i, j, i - 1, j);
        relax(i, j, i - 1, j - 1);
        relax(i, j, i, j - 1);
        relax(i, j, i + 1, j - 1);
      }
    }
    for (std::int64_t j = g.ny - 1; j >= 0; --j) {
      for (std::int64_t i = g.nx - 1; i >= 0; --i) {
        relax(i, j, i + 1, j);
        relax(i, j, i + 1, j + 1);
        relax(i, j, i, j + 1);
        relax(i, j, i - 1, j + 1);
      }
    }
  }
  const auto stride = static_cast<std::size_t>(g.nx + 1);
  std::vector<std::int64_t> sums(stride * static_cast<std::size_t>(g.ny + 1), 0);
  for (std::int64_t j = 0; j < g.ny; ++j) {
    for (std::int64_t i = 0; i < g.nx; ++i) {
      const auto s = static_cast<std::size_t>(j + 1) * stride + static_cast<std::size_t>(i + 1);
      sums[s] = meet_start[at(i, j) + 1] - meet_start[at(i, j)] + sums[s - 1] + sums[s - stride] -
                sums[s - stride - 1];
    }
  }
  // Cells and meeting segments (counted once per cell) within `ring` of cell (i, j).
  const auto workWithin = [&](std::int64_t i, std::int64_t j, std::int64_t ring) -> std::int64_t {
    if (ring < 0) return 0;
    const auto i_lo = static_cast<std::size_t>(std::max<std::int64_t>(i - ring, 0));
    const auto i_hi = static_cast<std::size_t>(std::min(i + ring, g.nx - 1) + 1);
    const auto j_lo = static_cast<std::size_t>(std::max<std::int64_t>(j - ring, 0));
    const auto j_hi = static_cast<std::size_t>(std::min(j + ring, g.ny - 1) + 1);
    const std::int64_t segments = sums[j_hi * stride + i_hi] - sums[j_lo * stride + i_hi] -
                                  sums[j_hi * stride + i_lo] + sums[j_lo * stride + i_lo];
    return static_cast<std::int64_t>((i_hi - i_lo) * (j_hi - j_lo)) + segments;
  };

  // Each cell then lists, besides the segments meeting it, every segment that can be nearest
  // to a point in it: one whose distance to the cell is within `limit`, the farthest any point
  // of the cell can be from some one segment. The margin covers the rounding of both the
  // nearest and the skipped segment's computed distances. A cell whose list would run past
  // kNearListCap, whose search would cost more than kCellWork, or whose list would take the
  // lists past their budget in all, keeps only the segments meeting it.
  double grid_abs = 0.0;
  for (const double v : {g.x0, g.y0, g.x0 + static_cast<double>(g.nx) * g.cell,
                         g.y0 + static_cast<double>(g.ny) * g.cell}) {
    grid_abs = std::max(grid_abs, std::fabs(v));
  }
  const double margin = kRelativeSlack * (g.max_abs + 2.0 * grid_abs + 1.0) + kAbsoluteSlack;
  // An edge distance also carries the rounding of the subtracted tolerance.
  const double edge_margin = margin + kRelativeSlack * max_tol;
  const double near_budget = kNearPerSegment * n + static_cast<double>(kNearListCap) * kMinCells;
  std::size_t near_total = 0;
  std::vector<std::uint32_t> seen(candidates.size(), 0);
  std::uint32_t stamp = 0;
  std::vector<std::uint32_t> near;
  // Lists all of them in order and says true, or says false as soon as there are too many.
  const auto listNear = [&](std::int64_t i, std::int64_t j, std::int64_t first) {
    const Box box{g.x0 + static_cast<double>(i) * g.cell - box_slack,
                  g.y0 + static_cast<double>(j) * g.cell - box_slack,
                  g.x0 + static_cast<double>(i + 1) * g.cell + box_slack,
                  g.y0 + static_cast<double>(j + 1) * g.cell + box_slack};
    // Any segment bounds the nearest distance, and the nearest distance to a band edge; the
    // closest few, found in the first ring holding any and the next, do well.
    double limit = std::numeric_limits<double>::infinity();
    double edge_limit = std::numeric_limits<double>::infinity();
    const std::int64_t second = std::min(first + 1, rings);
    if (workWithin(i, j, second) > kCellWork) return false;
    for (std::int64_t r = first; r <= second; ++r) {
      forEachRingCell(g, i, j, r, [&](std::int64_t ci, std::int64_t cj) {
        const std::size_t cc = at(ci, cj);
        for (std::uint32_t m = meet_start[cc]; m < meet_start[cc + 1]; ++m) {
          const Candidate& candidate = candidates[meets[m]];
          const double farthest = farthestFromBox(box, candidate.s);
          limit = std::min(limit, farthest);
          edge_limit = std::min(edge_limit, farthest - static_cast<double>(candidate.tol));
        }
      });
    }
    // A band edge within edge_limit lies on a segment within edge_limit + max_tol.
    const double reach = std::max(limit + margin, edge_limit + edge_margin + max_tol);
    const std::int64_t reach_rings =
        reach <= static_cast<double>(rings) * g.cell
            ? static_cast<std::int64_t>(std::ceil(reach * g.inv_cell)) + 1
            : rings;
    const std::int64_t last = std::min(reach_rings, rings);
    if (workWithin(i, j, last) > kCellWork) return false;
    ++stamp;
    bool fits = true;
    for (std::int64_t r = first; r <= last && fits; ++r) {
      forEachRingCell(g, i, j, r, [&](std::int64_t ci, std::int64_t cj) {
        const std::size_t cc = at(ci, cj);
        for (std::uint32_t m = meet_start[cc]; m < meet_start[cc + 1]; ++m) {
          const std::uint32_t k = meets[m];
          if (seen[k] == stamp) continue;
          seen[k] = stamp;
          if (r == 0) {
            near.push_back(k);
            continue;
          }
          const Candidate& candidate = candidates[k];
          const double tol = candidate.tol;
          // The gap between the boxes is no more than the segment's distance to the cell:
          // most segments of the window are too far by that alone.
          const double keep = std::max(limit + margin, edge_limit + edge_margin + tol);
          if (boxGap(box, candidate.s) > keep) continue;
          const double closest = closestToBox(box, candidate.s);
          if (closest <= limit + margin || closest - tol <= edge_limit + edge_margin) {
            near.push_back(k);
          }
        }
      });
      fits = near.size() <= kNearListCap;
    }
    return fits && static_cast<double>(near_total + near.size()) <= near_budget;
  };

  g.cell_start.assign(cells + 1, 0);
  g.complete.assign(cells, 0);
  for (std::int64_t j = 0; j < g.ny; ++j) {
    for (std::int64_t i = 0; i < g.nx; ++i) {
      const std::size_t c = at(i, j);
      const std::int64_t first = first_ring[c];
      near.clear();
      // No segment meets any cell (all were set aside as too wide): nothing to list. A cell
      // met by more segments than a list may hold cannot list them all.
      const bool complete = first > rings || (meet_start[c + 1] - meet_start[c] <= kNearListCap &&
                                              listNear(i, j, first));
      if (complete) {
        std::sort(near.begin(), near.end());
        near_total += near.size();
      } else {
        near.assign(meets.begin() + meet_start[c], meets.begin() + meet_start[c + 1]);
      }
      for (const std::uint32_t k : near) {
        g.entries.push_back(entryOf(candidates[k].s, candidates[k].tol));
      }
      g.complete[c] = complete ? 1 : 0;
      g.cell_start[c + 1] = static_cast<std::uint32_t>(g.entries.size());
    }
  }

  if (!indexed.empty()) {
    g.tree.reserve(2 * indexed.size() / kTreeLeafSize + 2);
    g.tree_entries.reserve(indexed.size());
    buildTreeNode(g, candidates, indexed, 0, indexed.size());
  }
  return g;
}

struct CellPos {
  std::int64_t i;
  std::int64_t j;
  bool inside;
};

CellPos locate(const KindGrid& g, float px, float py) {
  const double fi = cellCoord(px, g.x0, g.inv_cell);
  const double fj = cellCoord(py, g.y0, g.inv_cell);
  const bool inside =
      fi >= 0.0 && fi < static_cast<double>(g.nx) && fj >= 0.0 && fj < static_cast<double>(g.ny);
  if (!inside) return {0, 0, false};
  return {static_cast<std::int64_t>(fi), static_cast<std::int64_t>(fj), true};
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

// A segment in a box `gap` away computes a distance no smaller than gap less this: the
// rounding of its own arithmetic, a few float units of the largest coordinate involved.
double treeMargin(const KindGrid& g, float px, float py, double tol) {
  return kRelativeSlack * (g.max_abs + tol + std::fabs(static_cast<double>(px)) +
                           std::fabs(static_cast<double>(py))) +
         kAbsoluteSlack;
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
  if (at.inside) {
    // The point's own cell lists every segment it can be on and, when complete, every one
    // that can be nearest.
    const auto cell = static_cast<std::size_t>(at.j * g.nx + at.i);
    const GridEntry* e = g.entries.data() + g.cell_start[cell];
    const GridEntry* end = g.entries.data() + g.cell_start[cell + 1];
    for (; e != end; ++e) {
      const float d = entryDistance(px, py, *e);
      if (d <= e->tol) r.on = true;
      if (d < r.distance) r.distance = d;
    }
    if (g.complete[cell] != 0) return r;
  }
  // Off the grid no indexed segment is close enough to hold the point; the nearest is found
  // in the tree.
  const double margin = treeMargin(g, px, py, 0.0);
  float best = r.distance;
  searchTree(
      g, px, py, [&](const BoxNode&, double gap) { return gap - margin > best; },
      [&](const GridEntry& e) {
        const float d = entryDistance(px, py, e);
        if (d < best) best = d;
      });
  r.distance = best;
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
  if (at.inside) {
    const auto cell = static_cast<std::size_t>(at.j * g.nx + at.i);
    const GridEntry* e = g.entries.data() + g.cell_start[cell];
    const GridEntry* end = g.entries.data() + g.cell_start[cell + 1];
    for (; e != end; ++e) {
      const float v = entryDistance(px, py, *e) - e->tol;
      if (v < best) best = v;
    }
    if (g.complete[cell] != 0) return best;
  }
  // As in gridNearest, with the node's widest band taken off its gap.
  const double margin = treeMargin(g, px, py, g.max_tol);
  searchTree(
      g, px, py,
      [&](const BoxNode& node, double gap) {
        return gap - static_cast<double>(node.max_tol) - margin > best;
      },
      [&](const GridEntry& e) {
        const float v = entryDistance(px, py, e) - e.tol;
        if (v < best) best = v;
      });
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
