#pragma once
// Uniform-grid index over the segments of a WorldMap, and the plain full scans it must agree
// with bit for bit. Private to the map library; the tests include it to compare the two.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "libdrom/map/world_map.hpp"
#include "sight_grid.hpp"

namespace libdrom::map::detail {

// A NaN on either side fails, so NaN-sized maps have no border.
bool hasBorderWalls(float width, float height);
std::array<MapSegment, 4> borderWalls(float w, float h);

// Point-to-segment distance and membership tolerance, exactly as every query computes them.
float pointToSegmentDistance(float px, float py, const MapSegment& s);
float toleranceOf(SegmentKind kind, const MapSegment& s);

// The grids' shared geometry: the one mapping from a coordinate to a cell (monotonic, so a
// point inside a box lands between the cells of the box's corners), and whether a segment meets
// an axis-aligned box.
double cellCoord(double v, double origin, double inv_cell);
bool segmentMeetsBox(const MapSegment& s, double x_lo, double y_lo, double x_hi, double y_hi);

// Where a grid's cells lie: cell (i, j) covers [x0 + i * cell, x0 + (i + 1) * cell) along x and
// likewise along y, for 0 <= i < nx and 0 <= j < ny.
struct CellFrame {
  double x0 = 0.0;
  double y0 = 0.0;
  double cell = 1.0;
  double inv_cell = 1.0;
  std::int64_t nx = 0;
  std::int64_t ny = 0;
  // Whether a coordinate's cell can be told to within a cell by double arithmetic anywhere in
  // the grid; when not, forEachCellMeeting tests every cell of the range.
  bool fine = true;
};

// Calls visit(i, j), row by row and along each row by increasing i, for every cell of
// [i_lo, i_hi] x [j_lo, j_hi] whose box, grown by `grow` on every side, segmentMeetsBox says the
// segment meets: the very cells a test of each cell of the range finds, found by testing only
// those within a few cells of where the segment's line crosses the row, so that the cost follows
// the cells the segment passes through rather than its bounding box.
template <typename Visit>
void forEachCellMeeting(const CellFrame& f, const MapSegment& s, std::int64_t i_lo,
                        std::int64_t i_hi, std::int64_t j_lo, std::int64_t j_hi, double grow,
                        Visit&& visit);

// The reference answers: every segment of `kind` (and the border walls for walls) in order.
bool fullScanIsOn(const WorldMap& map, SegmentKind kind, float x, float y);
float fullScanNearest(const WorldMap& map, SegmentKind kind, float x, float y);
struct ScanResult {
  bool on = false;
  float distance = 0.0f;
};
ScanResult fullScanProbe(const WorldMap& map, SegmentKind kind, float x, float y);
// The distance to the nearest band edge: |min over the segments of (distance - tolerance)|.
float fullScanEdge(const WorldMap& map, SegmentKind kind, float x, float y);

// One indexed segment with the parts of the distance arithmetic that do not depend on the
// point computed ahead: the same single-precision operations, so the same values.
struct GridEntry {
  float ax, ay, bx, by;
  float dx, dy, length_sq;
  float tol;
};

// A node of the tree of boxes over a kind's indexed segments.
struct BoxNode {
  float x_lo, y_lo, x_hi, y_hi;  // the bounding box of the node's segments, exact
  float max_tol;                 // the largest tolerance among them
  std::uint32_t first;           // a leaf's first entry in `tree_entries`; an inner node's second
                                 // child (its first child follows it)
  std::uint32_t count;           // a leaf's number of entries; 0 for an inner node
};

// The segments of one kind. Each segment is listed in every cell that comes within its
// tolerance (plus a rounding slack) of it, so the cell holding a point lists every segment the
// point can be on, and the cell holding a segment's nearest point lists that segment.
// It also lists every segment whose band edge can be nearest to a point in the cell (a wider
// band may reach nearer than the nearest centre line). Segments whose coordinates or tolerance
// are too large or not finite for those bounds are kept aside and looked at by every query.
//
// A cell whose list of possible nearest segments would be long (where segments crowd, or far
// from all of them) or dear to work out lists only the segments meeting it and is not
// `complete`: its distance queries, and those of points off the grid, search a tree of boxes
// over all the indexed segments instead. That keeps the build and the memory linear in the
// number of segments, whatever their layout.
struct KindGrid {
  SegmentKind kind = SegmentKind::LINE;
  std::vector<MapSegment> unindexed;
  std::vector<GridEntry> entries;         // grouped by cell
  std::vector<std::uint32_t> cell_start;  // nx * ny + 1 offsets into entries, row-major
  std::vector<std::uint8_t> complete;     // per cell: 1 when its list holds every possible nearest
  std::vector<BoxNode> tree;              // the root first; empty when no segment is indexed
  std::vector<GridEntry> tree_entries;
  std::int64_t nx = 0;  // 0 when no segment is indexed
  std::int64_t ny = 0;
  double x0 = 0.0;
  double y0 = 0.0;
  double cell = 1.0;
  double inv_cell = 1.0;
  double max_abs = 0.0;  // largest coordinate magnitude of an indexed segment
  double max_tol = 0.0;  // largest tolerance of an indexed segment
};

struct SegmentIndex {
  // What the index was built from; queries use it only while the map still matches.
  std::uint32_t width_bits = 0;
  std::uint32_t height_bits = 0;
  std::vector<MapSegment> segments;
  KindGrid lines;
  KindGrid walls;
  SightGrid sight;

  const KindGrid& grid(SegmentKind kind) const { return kind == SegmentKind::WALL ? walls : lines; }
};

SegmentIndex buildSegmentIndex(const WorldMap& map);

// True when `index` was built from exactly these fields, bit for bit: the size and every
// segment. A byte compare of the segments, far cheaper than the scan it saves.
bool indexMatches(const SegmentIndex& index, const WorldMap& map);

// Indexed answers; `index` may be null, and points the grid cannot bound fall back to the scan.
bool isOn(const SegmentIndex* index, const WorldMap& map, SegmentKind kind, float x, float y);
float nearest(const SegmentIndex* index, const WorldMap& map, SegmentKind kind, float x, float y);
ScanResult probe(const SegmentIndex* index, const WorldMap& map, SegmentKind kind, float x,
                 float y);
float edge(const SegmentIndex* index, const WorldMap& map, SegmentKind kind, float x, float y);

template <typename Visit>
void forEachCellMeeting(const CellFrame& f, const MapSegment& s, std::int64_t i_lo,
                        std::int64_t i_hi, std::int64_t j_lo, std::int64_t j_hi, double grow,
                        Visit&& visit) {
  const double ax = s.start_x;
  const double ay = s.start_y;
  // The line's normal, as segmentMeetsBox takes it: |nx| is the rise, |ny| the run.
  const double nx = ay - static_cast<double>(s.end_y);
  const double ny = static_cast<double>(s.end_x) - ax;
  // Nearly level segments span few rows anyway; for the others the crossing is computed far
  // more finely than the three cells of margin either side.
  const bool crossing = f.fine && nx != 0.0 && std::fabs(nx) >= 1e-6 * std::fabs(ny);
  for (std::int64_t j = j_lo; j <= j_hi; ++j) {
    const double y_lo = f.y0 + static_cast<double>(j) * f.cell - grow;
    const double y_hi = f.y0 + static_cast<double>(j + 1) * f.cell + grow;
    std::int64_t a = i_lo;
    std::int64_t b = i_hi;
    if (crossing) {
      const double xa = ax - ny * (y_lo - ay) / nx;
      const double xb = ax - ny * (y_hi - ay) / nx;
      const double lo = cellCoord(std::min(xa, xb) - grow, f.x0, f.inv_cell) - 3.0;
      const double hi = cellCoord(std::max(xa, xb) + grow, f.x0, f.inv_cell) + 3.0;
      if (lo > static_cast<double>(b) || hi < static_cast<double>(a)) continue;
      a = std::max(a, static_cast<std::int64_t>(std::max(lo, static_cast<double>(a))));
      b = std::min(b, static_cast<std::int64_t>(std::min(hi, static_cast<double>(b))));
    }
    for (std::int64_t i = a; i <= b; ++i) {
      const double x_lo = f.x0 + static_cast<double>(i) * f.cell - grow;
      const double x_hi = f.x0 + static_cast<double>(i + 1) * f.cell + grow;
      if (segmentMeetsBox(s, x_lo, y_lo, x_hi, y_hi)) visit(i, j);
    }
  }
}

}  // namespace libdrom::map::detail
