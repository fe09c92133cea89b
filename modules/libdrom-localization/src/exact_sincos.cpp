#include "exact_sincos.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "exact_sincos_table.hpp"

// The fast path is plain double arithmetic with fused multiply-adds off, so every vector width
// gives the same bits and x86 builds may pick wider vectors at run time.
// ThreadSanitizer cannot run the resolver that picks a clone: it runs before its runtime is up.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define LIBDROM_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define LIBDROM_VECTOR_CLONES
#endif

namespace libdrom::localization::detail {
namespace {

// Largest single float the table covers: the float nearest pi, which lies just above it.
constexpr double kLargestAngle = 0x1.921fb6p+1;
constexpr std::int32_t kLargestAngleBits = 0x40490fdb;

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

// Each angle's table row and its offset from the row's point, for a chunk. A vectorised loop
// finds the rows, a scalar one copies them column by column, and the arithmetic is then a loop
// of contiguous loads that vectorises without gathers. The single-precision columns hold the
// row's sine and cosine values side by side.
struct GatheredRows {
  alignas(64) std::int32_t row[kChunk];
  alignas(64) double h[kChunk];
  alignas(64) double sin_head[kChunk];
  alignas(64) double cos_head[kChunk];
  alignas(64) float middle[2 * kChunk];
  alignas(64) float tail[2 * kChunk];
  alignas(64) float acceptance[2 * kChunk];
  alignas(64) float point_shift[kChunk];
};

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
    // |angle| through its bits, clamped so that an angle outside the table (or NaN) reads the
    // last row; it is rejected below. Integer min keeps the loop free of branches.
    const std::int32_t bits = std::bit_cast<std::int32_t>(angles[i]) & 0x7fffffff;
    const double a = static_cast<double>(std::bit_cast<float>(std::min(bits, kLargestAngleBits)));
    const auto k = static_cast<std::int32_t>(a * kSinCosStepsPerUnit + 0.5);
    rows.row[i] = k;
    // Exact: single floats within a factor two. The row's point shift comes off below.
    rows.h[i] = a - static_cast<double>(k) * (1.0 / kSinCosStepsPerUnit);
  }
  for (std::size_t i = 0; i < count; ++i) {
    const SinCosPoint& p = kSinCosTable[rows.row[i]];
    rows.sin_head[i] = p.sin_head;
    rows.cos_head[i] = p.cos_head;
    std::memcpy(&rows.middle[2 * i], &p.sin_middle, 2 * sizeof(float));
    std::memcpy(&rows.tail[2 * i], &p.sin_tail, 2 * sizeof(float));
    std::memcpy(&rows.acceptance[2 * i], &p.sin_acceptance, 2 * sizeof(float));
    rows.point_shift[i] = p.point_shift;
  }
  for (std::size_t i = 0; i < count; ++i) {
    const double x = static_cast<double>(angles[i]);
    const double magnitude = std::fabs(x);
    const bool inRange = magnitude <= kLargestAngle;
    const double h = rows.h[i] - static_cast<double>(rows.point_shift[i]);  // exact likewise
    const double sinHead = rows.sin_head[i], cosHead = rows.cos_head[i];
    const double sinMiddle = static_cast<double>(rows.middle[2 * i]);
    const double cosMiddle = static_cast<double>(rows.middle[2 * i + 1]);
    const double sinTail = static_cast<double>(rows.tail[2 * i]);
    const double cosTail = static_cast<double>(rows.tail[2 * i + 1]);
    const double z = h * h;
    const double cosM1 = z * (-0.5 + z * (kCos4 + z * (kCos6 + z * kCos8)));
    const double sinMh = h * (z * (kSin3 + z * (kSin5 + z * kSin7)));
    const double s = sinHead + sinMiddle;
    const double c = cosHead + cosMiddle;

    double sinLead, sinError;
    twoSum(s, cosHead * h, sinLead, sinError);
    const double sinRest =
        (sinError + cosMiddle * h) + (sinTail + cosTail * h) + (s * cosM1 + c * sinMh);
    const double sinValue = sinLead + sinRest;
    const double sinResidual = sinRest - (sinValue - sinLead);

    double cosLead, cosError;
    twoSum(c, -(sinHead * h), cosLead, cosError);
    const double cosRest =
        (cosError - sinMiddle * h) + (cosTail - sinTail * h) + (c * cosM1 - s * sinMh);
    const double cosValue = cosLead + cosRest;
    const double cosResidual = cosRest - (cosValue - cosLead);

    // How near a rounding midpoint an estimate may lie is set per table row: the C library
    // returns the rounding of an internal value off by up to about 0.0155 ulp on some rows and
    // far less on others, so each row allows twice the largest such error glibc 2.36 showed on
    // its floats, plus a bound on the estimate's own error (tests/make_sincos_table.py).
    // sin(+-0) is +-0 exactly; no other single float has a zero sine. Bitwise, not
    // short-circuit, operators keep the loop free of branches for the vectoriser.
    const double sinAcceptance = static_cast<double>(rows.acceptance[2 * i]);
    const double cosAcceptance = static_cast<double>(rows.acceptance[2 * i + 1]);
    const bool sinOk = inRange & ((magnitude == 0.0) |
                                  (std::fabs(sinResidual) <= sinAcceptance * ulpBelow(sinValue)));
    const bool cosOk = inRange & (std::fabs(cosResidual) <= cosAcceptance * ulpBelow(cosValue));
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
