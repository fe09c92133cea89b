#pragma once
// Natural logarithms of many doubles, equal bit for bit to the C library's std::log, at a
// fraction of its cost: what the polar method's Gaussian draws need.

#include <cstddef>

namespace libdrom::localization::detail {

// out[i] = std::log(x[i]) bit for bit, for every i < count. Normal x below 1 - 2^-7 take a
// table-and-polynomial path accurate to 2^-12 ulp, whose rounding is accepted only when it stands
// farther from a rounding midpoint than the C library's own error before rounding (glibc 2.36's
// log is not correctly rounded) could reach; the rest (under 4% of the polar method's values,
// and every x at or above 1 - 2^-7, below the normal range, negative, infinite or NaN) are handed
// to std::log. The arrays must not overlap. Picks AVX2 at run time on x86-64 where the CPU has
// it.
void logExact(const double* x, std::size_t count, double* out);

// The same without run-time instruction set selection: the build's baseline vector path. Only
// for the checks that compare both paths.
void logExactPortable(const double* x, std::size_t count, double* out);

// The fast path alone: NaN where it leaves the value to the C library. For the checks that
// count how often it decides.
void logFastPath(const double* x, std::size_t count, double* out);

// What the fast path alone gives for one x, for the checks: its rounded estimate, the part of
// the estimate the rounding dropped, and whether it was accepted.
struct LogProbe {
  double value;
  double residual;
  bool accepted;
};
LogProbe probeLogFastPath(double x);

}  // namespace libdrom::localization::detail
