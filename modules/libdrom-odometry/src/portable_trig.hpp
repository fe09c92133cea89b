#pragma once
// Sine and cosine from additions and multiplications only. The C library's double sin and cos
// are picked at run time among builds for different instruction sets and differ between
// machines in the last bit now and then; these give the same bits wherever IEEE doubles do
// (with fused multiply-adds off). Good to a few ulps for the angles odometry meets.

#include <cmath>

namespace libdrom::odometry::detail {

struct SinCos {
  double sin;
  double cos;
};

// Taylor series on [-pi/4, pi/4]: the first dropped terms are below 2^-60 of the result.
inline SinCos sinCosReduced(double r) {
  const double z = r * r;
  double s = 1.0 / 355687428096000.0;  // 1/17!
  s = s * z - 1.0 / 1307674368000.0;
  s = s * z + 1.0 / 6227020800.0;
  s = s * z - 1.0 / 39916800.0;
  s = s * z + 1.0 / 362880.0;
  s = s * z - 1.0 / 5040.0;
  s = s * z + 1.0 / 120.0;
  s = s * z - 1.0 / 6.0;
  double c = 1.0 / 6402373705728000.0;  // 1/18!
  c = c * z - 1.0 / 20922789888000.0;
  c = c * z + 1.0 / 87178291200.0;
  c = c * z - 1.0 / 479001600.0;
  c = c * z + 1.0 / 3628800.0;
  c = c * z - 1.0 / 40320.0;
  c = c * z + 1.0 / 720.0;
  c = c * z - 1.0 / 24.0;
  c = c * z + 0.5;
  return {r + r * z * s, 1.0 - z * c};
}

// For |angle| up to about 1e6 rad: the quarter turns are taken off in three parts of pi/2,
// the first two short enough that k times them is exact.
inline SinCos sinCos(double angle) {
  constexpr double kPio2Hi = 1.57079632673412561417e+00;   // first 33 bits of pi/2
  constexpr double kPio2Mid = 6.07710050630396597660e-11;  // the next 33
  constexpr double kPio2Lo = 2.02226624871116645580e-21;   // the rest
  const double k = std::nearbyint(angle * 0.63661977236758134308);
  const double r = ((angle - k * kPio2Hi) - k * kPio2Mid) - k * kPio2Lo;
  const SinCos v = sinCosReduced(r);
  switch (static_cast<long long>(k) & 3) {
    case 0:
      return v;
    case 1:
      return {v.cos, -v.sin};
    case 2:
      return {-v.sin, -v.cos};
    default:
      return {-v.cos, v.sin};
  }
}

}  // namespace libdrom::odometry::detail
