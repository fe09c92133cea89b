#pragma once
// Sine and cosine of many single-float angles, equal bit for bit to the C library's std::sin and
// std::cos of the same angles widened to double, at a fraction of their cost.

#include <cstddef>

namespace libdrom::localization::detail {

// sines[i] = std::sin(double(angles[i])) and cosines[i] = std::cos(double(angles[i])), bit for
// bit, for every i < count. Angles in [-pi, pi] (as single floats) take a table-and-polynomial
// path whose result is accepted only when its error bound, widened by the C library's own
// pre-rounding error, cannot straddle a rounding midpoint; the rest (about 2% of uniformly spread
// angles, and every angle outside that range, infinite or NaN) are handed to std::sin / std::cos.
// The three arrays must not overlap. Picks AVX2 at run time on x86-64 where the CPU has it.
void sinCosExact(const float* angles, std::size_t count, double* sines, double* cosines);

// The same without run-time instruction set selection: the build's baseline vector path. Only
// for the checks that compare both paths.
void sinCosExactPortable(const float* angles, std::size_t count, double* sines, double* cosines);

// The fast path alone: NaN where it leaves the value to the C library. For the checks that
// count how often it decides.
void sinCosFastPath(const float* angles, std::size_t count, double* sines, double* cosines);

// What the fast path alone gives for one angle, for the checks: its rounded sine and cosine and
// whether each was accepted (a rejected one is left for the C library).
struct SinCosProbe {
  double sin_value, cos_value;        // the rounded estimate, accepted or not
  double sin_residual, cos_residual;  // the part of the estimate the rounding dropped
  bool sin_accepted, cos_accepted;
};
SinCosProbe probeSinCosFastPath(float angle);

}  // namespace libdrom::localization::detail
