#pragma once
// Uniform-grid index over the segments of a WorldMap, and the plain full scans it must agree
// with bit for bit. Private to the map library; the tests include it to compare the two.

#include <array>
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

// The segments of one kind. Each segment is listed in every cell that comes within its
// tolerance (plus a rounding slack) of it, so the cell holding a point lists every segment the
// point can be on, and the cell holding a segment's nearest point lists that segment.
// It also lists every segment whose band edge can be nearest to a point in the cell (a wider
// band may reach nearer than the nearest centre line). Segments whose coordinates or tolerance
// are too large or not finite for those bounds are kept aside and looked at by every query.
struct KindGrid {
  SegmentKind kind = SegmentKind::LINE;
  std::vector<MapSegment> unindexed;
  std::vector<GridEntry> entries;         // grouped by cell
  std::vector<std::uint32_t> cell_start;  // nx * ny + 1 offsets into entries, row-major
  std::int64_t nx = 0;                    // 0 when no segment is indexed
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

}  // namespace libdrom::map::detail
