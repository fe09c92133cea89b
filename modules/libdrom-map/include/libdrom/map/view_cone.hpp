#pragma once
// What a distance sensor can see: the nearest wall along a ray or within a cone.
//
// The cone. From its apex (x, y) the cone holds every point p whose direction from the apex
// lies within the half-angle of the central direction, up to the maximum range:
//
//   S = { p : |p - apex| <= max_range_cm and angle(p - apex, direction) <= half_angle }
//
// (the apex itself included). The nearest wall within the cone is the wall point inside S
// closest to the apex, and its distance is
//
//   min over the walls w, min over the points p of w inside S, of |p - apex|,
//
// so a wall that crosses the cone only partly counts by its part inside the cone, and a wall
// whose nearest point lies outside the cone is measured at the nearest point it has inside.
// A half-angle of zero makes the cone a ray (a half-line of length max_range_cm). Walls are the
// stored wall segments and the four border walls; lines are not seen.
//
// What a wall is. Measured to its centre line (WallSurface::CENTRE_LINE), a wall is its centre
// segment and its width does not count. Measured to its face (WallSurface::FACE), as a real
// sensor sees it, a wall is its band: the rectangle whose long sides run parallel to the centre
// segment at half the wall's width either side and whose ends are flat at the segment's end
// points. The distance then is the one above over the points of the band, so an apex inside a
// band sees it at distance 0. A wall whose width is zero, negative or not finite (the border
// walls among them) and a zero-length wall, which has no sides, are their centre segment either
// way; on every other wall the face lies nearer than the centre line by up to half the width.
//
// Exactness. Directions are given as vectors, not angles, so that no sine or cosine is taken
// here: the caller computes them once with whatever routine it trusts. Every answer comes from
// the same double-precision operations (no fused multiply-add), so the same inputs give the
// same bits on every machine. Among walls at the same computed distance the one first in scan
// order wins (the stored segments in order, then the border walls), so the grid and a full scan
// agree bit for bit.

#include <cstdint>
#include <limits>

namespace libdrom::map {

enum class WallSurface : std::uint8_t {
  CENTRE_LINE = 0,  // the centre segment; widths do not count
  FACE = 1,         // the band's outline, centre line +- half the width
};

struct ViewCone {
  float x = 0.0f;  // apex, map cm
  float y = 0.0f;
  // The central direction; any length above zero.
  float dir_x = 1.0f;
  float dir_y = 0.0f;
  // The half-angle as the direction (cos, sin) of that angle: both >= 0, not both zero, of any
  // length; (1, 0) is a ray, (0, 1) a half-plane (90 degrees).
  float half_cos = 1.0f;
  float half_sin = 0.0f;
  // Farther wall points are not seen; >= 0, may be infinite.
  float max_range_cm = std::numeric_limits<float>::infinity();

  friend bool operator==(const ViewCone&, const ViewCone&) = default;
};

// The nearest wall point seen: its distance from the apex (cm), the point itself, and which
// wall holds it: `segment` indexes the map's stored segments, or is -1 for a border wall,
// whose side `border` then gives (0 the bottom y = 0, 1 the right x = width, 2 the top
// y = height, 3 the left x = 0; -1 for a stored wall).
struct WallHit {
  float distance_cm = 0.0f;
  float x = 0.0f;
  float y = 0.0f;
  std::int32_t segment = -1;
  std::int32_t border = -1;

  friend bool operator==(const WallHit&, const WallHit&) = default;
};

}  // namespace libdrom::map
