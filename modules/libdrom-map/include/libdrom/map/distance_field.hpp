#pragma once
// How far each point of the table lies from the nearest wall surface a low lidar can hit: a grid
// of distances worked out once per map, then looked up per point and per particle.
//
// What a wall is. As view_cone.hpp's WallSurface::FACE has it: a stored wall of positive finite
// width and non-zero length is its band (the rectangle at half the width either side of its
// centre segment, flat at the ends), and its surface is the band's outline; any other wall, the
// four border walls among them, is its centre segment. A node's value is the distance to the
// nearest of those outlines and segments, so a point inside a band is as far from the surface as
// from the band's nearest side, and a point beyond the border is measured to the border.
//
// The grid. Nodes lie every resolution_cm over the table (or, without a size, the walls'
// extent) grown by margin_cm on every side, from a first node at a whole multiple of the
// resolution; node (i, j) stands at (x0 + i * res, y0 + j * res).
// Between nodes the value is interpolated bilinearly; beyond the last node it is +inf.
//
// Exactness. Each node's value comes from double-precision basic arithmetic and one square root
// per side, over the walls in a fixed order (the stored segments, then the borders), built
// without fused multiply-add; lookups are the same few operations. The same map and resolution
// give the same bits on every machine.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "libdrom/map/world_map.hpp"

namespace libdrom::map {

/// The most nodes one field may hold (a 300 x 200 cm table at 1 cm has about 60,000).
inline constexpr std::size_t kMaxDistanceFieldNodes = std::size_t{1} << 24;

/// The distances from a map's wall surfaces on a grid, immutable once built; any number of
/// threads may read one field at once.
class DistanceField {
 public:
  /// Throws std::invalid_argument for a resolution that is not finite and > 0, a margin that is
  /// not finite and >= 0, a map with no wall (stored or border), a wall whose end points are not
  /// finite, or a grid of more than kMaxDistanceFieldNodes nodes.
  explicit DistanceField(const WorldMap& map, float resolution_cm = 1.0f, float margin_cm = 10.0f);

  float resolution() const { return resolution_; }
  /// 1 / resolution, in double: the factor every lookup scales by.
  double inverseResolution() const { return inv_resolution_; }
  /// The first node's position, map cm.
  double x0() const { return x0_; }
  double y0() const { return y0_; }
  /// Nodes along x and along y (both at least 2).
  std::size_t columns() const { return nx_; }
  std::size_t rows() const { return ny_; }
  /// Every node's value, cm, row by row: node (i, j) at j * columns() + i.
  std::span<const float> values() const { return values_; }

  /// The distance at (x, y), map cm, interpolated between the four nodes around it; +inf
  /// outside the grid or for a coordinate that is not finite.
  double distance(double x, double y) const;
  /// The same for count points at once: out[k] = distance(x[k], y[k]).
  void distances(const double* x, const double* y, std::size_t count, double* out) const;
  /// The value of the node nearest (x, y); +inf outside the grid.
  double nearestNode(double x, double y) const;

  /// What a node at (x, y) would hold: the distance from (x, y) to the nearest wall surface,
  /// worked out from every wall. +inf for a map with no wall.
  static double exactDistance(const WorldMap& map, double x, double y);

 private:
  float resolution_;
  double inv_resolution_;
  double x0_ = 0.0;
  double y0_ = 0.0;
  std::size_t nx_ = 0;
  std::size_t ny_ = 0;
  std::vector<float> values_;
};

}  // namespace libdrom::map
