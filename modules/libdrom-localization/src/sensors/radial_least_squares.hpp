#pragma once
// One Gauss-Newton step of a 2-D point fitted to radial residuals, shared by the circle fit of
// a scan's points and the beacon fix's refinement. Private to the filter library; the sums run
// in the caller's order, so the bits are the caller's.

#include <cmath>
#include <optional>

namespace libdrom::localization::detail {

struct RadialLeastSquares {
  double jxx = 0.0, jxy = 0.0, jyy = 0.0, gx = 0.0, gy = 0.0;

  /// Adds a residual `e` whose gradient is the unit vector (ux, uy).
  void add(double ux, double uy, double e) {
    jxx += ux * ux;
    jxy += ux * uy;
    jyy += uy * uy;
    gx += ux * e;
    gy += uy * e;
  }

  struct Step {
    double x, y;
  };

  /// The step to subtract, or nothing when the directions no longer fix one: the normal
  /// equations' determinant at or below `conditioning` times their trace squared.
  std::optional<Step> step(double conditioning) const {
    const double det = jxx * jyy - jxy * jxy;
    if (!(det > conditioning * (jxx + jyy) * (jxx + jyy))) return std::nullopt;
    return Step{(jyy * gx - jxy * gy) / det, (jxx * gy - jxy * gx) / det};
  }
};

/// Whether a step is small enough to stop at.
inline bool converged(const RadialLeastSquares::Step& s) {
  return std::abs(s.x) + std::abs(s.y) < 1e-9;
}

}  // namespace libdrom::localization::detail
