#include "exact_sincos.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "exact_sincos_table.hpp"

// The fast path is plain double arithmetic with fused multiply-adds off, so every vector width
// gives the same bits and x86 builds may pick wider vectors at run time.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define LIBDROM_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define LIBDROM_VECTOR_CLONES
#endif

namespace libdrom::localization::detail {
namespace {

// Largest single float the table covers: the float nearest pi, which lies just above it.
constexpr double kLargestAngle = 0x1.921fb6p+1;

// Taylor terms of cos(h) - 1 and sin(h) - h; for |h| <= 2^-6 the first dropped ones are below
// 2^-72 of the result.
constexpr double kCos4 = 1.0 / 24.0;
constexpr double kCos6 = -1.0 / 720.0;
constexpr double kCos8 = 1.0 / 40320.0;
constexpr double kSin3 = -1.0 / 6.0;
constexpr double kSin5 = 1.0 / 120.0;
constexpr double kSin7 = -1.0 / 5040.0;

constexpr std::uint64_t kSignBit = 0x8000000000000000u;

// Distance from |r| down to the next double: the smaller of its two ulps.
inline double ulpBelow(double r) {
  const double magnitude = std::fabs(r);
  return magnitude - std::bit_cast<double>(std::bit_cast<std::uint64_t>(magnitude) - 1u);
}

// a + b exactly, as the rounded sum and its rounding error.
inline void twoSum(double a, double b, double& sum, double& error) {
  sum = a + b;
  const double bPart = sum - a;
  error = (a - (sum - bPart)) + (b - bPart);
}

// Chunks keep the gathered table rows and the second pass over the outputs in the first-level
// cache.
constexpr std::size_t kChunk = 256;

// The table row of each angle in a chunk, column by column, and its offset from the row's point.
// Gathering them in a scalar loop first leaves the arithmetic a loop of contiguous loads that
// vectorises without gathers.
struct GatheredRows {
  alignas(64) double h[kChunk];  // the angle's magnitude less the row's point
  alignas(64) double sin_head[kChunk];
  alignas(64) double sin_middle[kChunk];
  alignas(64) double sin_tail[kChunk];
  alignas(64) double cos_head[kChunk];
  alignas(64) double cos_middle[kChunk];
  alignas(64) double cos_tail[kChunk];
  alignas(64) float sin_acceptance[kChunk];
  alignas(64) float cos_acceptance[kChunk];
};

// |angle|, or 0 for an angle outside the table (or NaN), which is then rejected. A mask rather
// than a select keeps the compiler from splitting the loop on it.
inline double tableMagnitude(double x) {
  const double magnitude = std::fabs(x);
  const bool inRange = magnitude <= kLargestAngle;
  return std::bit_cast<double>(std::bit_cast<std::uint64_t>(magnitude) &
                               (std::uint64_t{0} - inRange));
}

// Each angle is point + h with h a single float, and
//   sin = S + C h + S (cos h - 1) + C (sin h - h),   cos = C - S h + C (cos h - 1) - S (sin h - h)
// with S and C from the table. S + C h is formed exactly (the table's head and middle times a
// single float are exact products), so only the small correction terms are rounded. Writes NaN
// for a value the rounding test cannot decide; with probes, also records each estimate.
template <bool kWithProbes>
[[gnu::always_inline]] inline void fastPathChunk(const float* __restrict angles, std::size_t count,
                                                 double* __restrict sines,
                                                 double* __restrict cosines, SinCosProbe* probes) {
  constexpr double kUndecided = std::numeric_limits<double>::quiet_NaN();
  GatheredRows rows;
  for (std::size_t i = 0; i < count; ++i) {
    const double a = tableMagnitude(static_cast<double>(angles[i]));
    const SinCosPoint& p = kSinCosTable[static_cast<std::int32_t>(a * kSinCosStepsPerUnit + 0.5)];
    rows.h[i] = a - p.point;  // exact: single floats within a factor two
    rows.sin_head[i] = p.sin_head;
    rows.sin_middle[i] = p.sin_middle;
    rows.sin_tail[i] = p.sin_tail;
    rows.cos_head[i] = p.cos_head;
    rows.cos_middle[i] = p.cos_middle;
    rows.cos_tail[i] = p.cos_tail;
    rows.sin_acceptance[i] = p.sin_acceptance;
    rows.cos_acceptance[i] = p.cos_acceptance;
  }
  for (std::size_t i = 0; i < count; ++i) {
    const double x = static_cast<double>(angles[i]);
    const double magnitude = std::fabs(x);
    const bool inRange = magnitude <= kLargestAngle;
    const double h = rows.h[i];
    const double z = h * h;
    const double cosM1 = z * (-0.5 + z * (kCos4 + z * (kCos6 + z * kCos8)));
    const double sinMh = h * (z * (kSin3 + z * (kSin5 + z * kSin7)));
    const double s = rows.sin_head[i] + rows.sin_middle[i];
    const double c = rows.cos_head[i] + rows.cos_middle[i];

    double sinLead, sinError;
    twoSum(s, rows.cos_head[i] * h, sinLead, sinError);
    const double sinRest = (sinError + rows.cos_middle[i] * h) +
                           (rows.sin_tail[i] + rows.cos_tail[i] * h) + (s * cosM1 + c * sinMh);
    const double sinValue = sinLead + sinRest;
    const double sinResidual = sinRest - (sinValue - sinLead);

    double cosLead, cosError;
    twoSum(c, -(rows.sin_head[i] * h), cosLead, cosError);
    const double cosRest = (cosError - rows.sin_middle[i] * h) +
                           (rows.cos_tail[i] - rows.sin_tail[i] * h) + (c * cosM1 - s * sinMh);
    const double cosValue = cosLead + cosRest;
    const double cosResidual = cosRest - (cosValue - cosLead);

    // How near a rounding midpoint an estimate may lie is set per table row: the C library
    // returns the rounding of an internal value off by up to about 0.0155 ulp on some rows and
    // far less on others, so each row allows twice the largest such error glibc 2.36 showed on
    // its floats, plus a bound on the estimate's own error (tests/make_sincos_table.py).
    // sin(+-0) is +-0 exactly; no other single float has a zero sine. Bitwise, not
    // short-circuit, operators keep the loop free of branches for the vectoriser.
    const bool sinOk =
        inRange &
        ((magnitude == 0.0) | (std::fabs(sinResidual) <=
                               static_cast<double>(rows.sin_acceptance[i]) * ulpBelow(sinValue)));
    const bool cosOk = inRange & (std::fabs(cosResidual) <=
                                  static_cast<double>(rows.cos_acceptance[i]) * ulpBelow(cosValue));
    // sin(-a) = -sin(a), including the sign of zero and of sin(float(pi)) < 0.
    const double signedSin = std::bit_cast<double>(std::bit_cast<std::uint64_t>(sinValue) ^
                                                   (std::bit_cast<std::uint64_t>(x) & kSignBit));
    sines[i] = sinOk ? signedSin : kUndecided;
    cosines[i] = cosOk ? cosValue : kUndecided;
    if constexpr (kWithProbes) {
      probes[i] = {signedSin, cosValue, sinResidual, cosResidual, sinOk, cosOk};
    }
  }
}

template <bool kWithProbes>
[[gnu::always_inline]] inline void fastPathLoop(const float* angles, std::size_t count,
                                                double* sines, double* cosines,
                                                SinCosProbe* probes) {
  for (std::size_t start = 0; start < count; start += kChunk) {
    fastPathChunk<kWithProbes>(angles + start, std::min(kChunk, count - start), sines + start,
                               cosines + start, probes == nullptr ? nullptr : probes + start);
  }
}

LIBDROM_VECTOR_CLONES void fastPathCloned(const float* angles, std::size_t count, double* sines,
                                          double* cosines) {
  fastPathLoop<false>(angles, count, sines, cosines, nullptr);
}

void fastPathPortable(const float* angles, std::size_t count, double* sines, double* cosines) {
  fastPathLoop<false>(angles, count, sines, cosines, nullptr);
}

template <auto kFastPath>
void sinCosChunked(const float* angles, std::size_t count, double* sines, double* cosines) {
  for (std::size_t start = 0; start < count; start += kChunk) {
    const std::size_t n = std::min(kChunk, count - start);
    kFastPath(angles + start, n, sines + start, cosines + start);
    for (std::size_t i = start; i < start + n; ++i) {
      if (std::isnan(sines[i])) sines[i] = std::sin(static_cast<double>(angles[i]));
      if (std::isnan(cosines[i])) cosines[i] = std::cos(static_cast<double>(angles[i]));
    }
  }
}

}  // namespace

void sinCosExact(const float* angles, std::size_t count, double* sines, double* cosines) {
  sinCosChunked<fastPathCloned>(angles, count, sines, cosines);
}

void sinCosExactPortable(const float* angles, std::size_t count, double* sines, double* cosines) {
  sinCosChunked<fastPathPortable>(angles, count, sines, cosines);
}

void sinCosFastPath(const float* angles, std::size_t count, double* sines, double* cosines) {
  fastPathCloned(angles, count, sines, cosines);
}

SinCosProbe probeSinCosFastPath(float angle) {
  double sine, cosine;
  SinCosProbe probe;
  fastPathLoop<true>(&angle, 1, &sine, &cosine, &probe);
  return probe;
}

}  // namespace libdrom::localization::detail
