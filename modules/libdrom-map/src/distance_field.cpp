/*
 * Samples the distance to the nearest wall surface on a regular grid once, at construction, so
 * that later queries cost the same however many walls there are. The constructor sizes the grid
 * from the walls, the border and a margin, then fills each node from the straight sides that
 * surfaceOf lists. distance blends the four nodes around a point and nearestNode takes a single
 * one; both give infinity off the grid. exactDistance measures the same sides directly, without a
 * grid.
 */
#include "libdrom/map/distance_field.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>

#include "segment_index.hpp"

namespace libdrom::map {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// The message starts with the bare class name, so callers begin their first part with a space or a
// colon.
template <class... Parts>
[[noreturn]] void fail(const Parts&... parts) {
  std::ostringstream out;
  out << "DistanceField";
  (out << ... << parts);
  throw std::invalid_argument(out.str());
}

struct Side {
  double ax, ay, bx, by;
};

// Half a wall's width when its face stands apart from its centre line, else 0: the rule the
// cone queries measure faces by.
float halfWidthOf(const MapSegment& s) {
  const float half = 0.5f * s.width_cm;
  return half > 0.0f && std::isfinite(half) ? half : 0.0f;
}

// The surface of every wall as straight sides, in the walls' scan order: a band's four sides
// (left, right, start end, far end), or the centre segment.
std::vector<Side> surfaceOf(const WorldMap& map) {
  // Only the outline counts, so a point inside a band is not at distance 0: on the centre line of
  // a long wall 2 cm wide it is 1 cm from either face.
  std::vector<Side> sides;
  const auto add = [&](const MapSegment& w) {
    const double ax = w.start_x;
    const double ay = w.start_y;
    const double bx = w.end_x;
    const double by = w.end_y;
    const double ex = bx - ax;
    const double ey = by - ay;
    const double length = std::sqrt(ex * ex + ey * ey);
    // Scales the wall's direction to half its width, and the turn by 90 degrees makes it the
    // normal. For a wall from (0, 0) to (10, 0) with half width 1, scale is 0.1 and the normal (0,
    // 1).
    const double scale = static_cast<double>(halfWidthOf(w)) / length;
    const double nx = -ey * scale;
    const double ny = ex * scale;
    // A wall without length or usable width stays a single side; the test also catches the
    // division by a zero length above.
    if (!(length > 0.0) || !(scale > 0.0) || !std::isfinite(nx) || !std::isfinite(ny)) {
      sides.push_back({ax, ay, bx, by});
      return;
    }
    sides.push_back({ax + nx, ay + ny, bx + nx, by + ny});
    sides.push_back({ax - nx, ay - ny, bx - nx, by - ny});
    sides.push_back({ax - nx, ay - ny, ax + nx, ay + ny});
    sides.push_back({bx - nx, by - ny, bx + nx, by + ny});
  };
  for (const MapSegment& s : map.segments) {
    if (s.kind == SegmentKind::WALL) add(s);
  }
  if (detail::hasBorderWalls(map.width_cm, map.height_cm)) {
    for (const MapSegment& s : detail::borderWalls(map.width_cm, map.height_cm)) add(s);
  }
  return sides;
}

// A side of zero length gives along = 0 and returns at the first test, so the last line does not
// divide by zero. For the side (0, 0) to (10, 0) and the point (3, 4), along is 30 of 100, across
// is -40, and 1600 / 100 gives 16.
double squaredDistance(const Side& s, double px, double py) {
  const double ex = s.bx - s.ax;
  const double ey = s.by - s.ay;
  const double vx = px - s.ax;
  const double vy = py - s.ay;
  const double along = vx * ex + vy * ey;
  if (along <= 0.0) return vx * vx + vy * vy;
  const double length_sq = ex * ex + ey * ey;
  if (along >= length_sq) {
    const double wx = px - s.bx;
    const double wy = py - s.by;
    return wx * wx + wy * wy;
  }
  const double across = vx * ey - vy * ex;
  return across * across / length_sq;
}

double nearestOf(const std::vector<Side>& sides, double x, double y) {
  double best = kInf;
  for (const Side& s : sides) best = std::min(best, squaredDistance(s, x, y));
  return std::sqrt(best);
}

}  // namespace

DistanceField::DistanceField(const WorldMap& map, float resolution_cm, float margin_cm)
    : resolution_(resolution_cm), inv_resolution_(1.0 / static_cast<double>(resolution_cm)) {
  if (!(std::isfinite(resolution_cm) && resolution_cm > 0.0f)) {
    fail(" resolution_cm must be finite and > 0, not ", resolution_cm);
  }
  if (!(std::isfinite(margin_cm) && margin_cm >= 0.0f)) {
    fail(" margin_cm must be finite and >= 0, not ", margin_cm);
  }
  // The box starts inside out, so the first wall or border sets it, and if it is still inverted
  // after the loop there was neither.
  double x_lo = kInf, y_lo = kInf, x_hi = -kInf, y_hi = -kInf;
  if (detail::hasBorderWalls(map.width_cm, map.height_cm)) {
    x_lo = 0.0;
    y_lo = 0.0;
    x_hi = map.width_cm;
    y_hi = map.height_cm;
  }
  for (std::size_t k = 0; k < map.segments.size(); ++k) {
    const MapSegment& s = map.segments[k];
    if (s.kind != SegmentKind::WALL) continue;
    if (!(std::isfinite(s.start_x) && std::isfinite(s.start_y) && std::isfinite(s.end_x) &&
          std::isfinite(s.end_y))) {
      fail(": segment ", k, " is a wall with an end point that is not finite");
    }
    const double half = halfWidthOf(s);
    x_lo = std::min({x_lo, s.start_x - half, s.end_x - half});
    y_lo = std::min({y_lo, s.start_y - half, s.end_y - half});
    x_hi = std::max({x_hi, s.start_x + half, s.end_x + half});
    y_hi = std::max({y_hi, s.start_y + half, s.end_y + half});
  }
  if (!(x_lo <= x_hi)) {
    fail(": the map has no wall and no border");
  }
  // Nodes at whole multiples of the resolution from the table's corner, so that the borders,
  // and walls at whole centimetres, run along nodes.
  const double margin = margin_cm;
  const double res = resolution_cm;
  // With x_lo 0, x_hi 100, margin 5 and resolution 2, floor(-2.5) puts the first node at -6;
  // ceil(55.5) + 1 gives 57 columns, the last at 106, so both margins are covered.
  x0_ = std::floor((x_lo - margin) * inv_resolution_) * res;
  y0_ = std::floor((y_lo - margin) * inv_resolution_) * res;
  const double columns = std::ceil((x_hi + margin - x0_) * inv_resolution_) + 1.0;
  const double rows = std::ceil((y_hi + margin - y0_) * inv_resolution_) + 1.0;
  // Compared as doubles before the casts, so a huge product cannot overflow; the negated form
  // refuses NaN as well.
  if (!(columns * rows <= static_cast<double>(kMaxDistanceFieldNodes))) {
    fail(": ", columns, " x ", rows, " nodes at resolution_cm ", resolution_cm,
         " exceed the limit of ", kMaxDistanceFieldNodes);
  }
  // distance needs a full cell and subtracts 2 from these counts, but an upright wall without
  // width, margin or border can yield a single column.
  nx_ = std::max<std::size_t>(2, static_cast<std::size_t>(columns));
  ny_ = std::max<std::size_t>(2, static_cast<std::size_t>(rows));

  const std::vector<Side> sides = surfaceOf(map);
  values_.resize(nx_ * ny_);
  for (std::size_t j = 0; j < ny_; ++j) {
    const double y = y0_ + static_cast<double>(j) * res;
    for (std::size_t i = 0; i < nx_; ++i) {
      const double x = x0_ + static_cast<double>(i) * res;
      values_[j * nx_ + i] = static_cast<float>(nearestOf(sides, x, y));
    }
  }
}

double DistanceField::distance(double x, double y) const {
  const double gx = (x - x0_) * inv_resolution_;
  const double gy = (y - y0_) * inv_resolution_;
  const double last_x = static_cast<double>(nx_ - 1);
  const double last_y = static_cast<double>(ny_ - 1);
  // Written so that a NaN coordinate also ends up here.
  if (!(gx >= 0.0 && gy >= 0.0 && gx <= last_x && gy <= last_y)) return kInf;
  // The far edge belongs to the last cell, so the four nodes always exist.
  const std::size_t i = std::min(static_cast<std::size_t>(gx), nx_ - 2);
  const std::size_t j = std::min(static_cast<std::size_t>(gy), ny_ - 2);
  const double fx = gx - static_cast<double>(i);
  const double fy = gy - static_cast<double>(j);
  const float* node = values_.data() + j * nx_ + i;
  const double v00 = node[0];
  const double v10 = node[1];
  const double v01 = node[nx_];
  const double v11 = node[nx_ + 1];
  // Blends along x in both rows, then along y. Nodes 2 and 4 below, 6 and 8 above, with fx 0.5 and
  // fy 0.25, give 3 and 7, then 4.
  const double low = v00 + fx * (v10 - v00);
  const double high = v01 + fx * (v11 - v01);
  return low + fy * (high - low);
}

void DistanceField::distances(const double* x, const double* y, std::size_t count,
                              double* out) const {
  for (std::size_t k = 0; k < count; ++k) out[k] = distance(x[k], y[k]);
}

double DistanceField::nearestNode(double x, double y) const {
  const double gx = (x - x0_) * inv_resolution_;
  const double gy = (y - y0_) * inv_resolution_;
  if (!(gx >= -0.5 && gy >= -0.5 && gx < static_cast<double>(nx_) - 0.5 &&
        gy < static_cast<double>(ny_) - 0.5)) {
    return kInf;
  }
  // The cast truncates, so adding 0.5 rounds to the nearest node, and 2.5 goes to 3. The bounds
  // above keep the sum from 0 to below the node count.
  const auto i = static_cast<std::size_t>(gx + 0.5);
  const auto j = static_cast<std::size_t>(gy + 0.5);
  return values_[j * nx_ + i];
}

// Rebuilds the list of sides on each call and scans all of it, so its cost grows with the number
// of walls.
double DistanceField::exactDistance(const WorldMap& map, double x, double y) {
  return nearestOf(surfaceOf(map), x, y);
}

}  // namespace libdrom::map
