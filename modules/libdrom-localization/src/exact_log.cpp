#include "exact_log.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "exact_log_table.hpp"

// The fast path's accepted values are glibc's whatever the rounding of its own steps, so x86
// builds may pick a kernel with AVX2 and fused multiply-adds at run time (the exact products
// then take one instruction each) and keep a baseline one elsewhere. The tests compile this
// file once more with LIBDROM_NO_VECTOR_CLONES to compare both paths. arm64 always has fused
// multiply-adds. ThreadSanitizer builds keep to the baseline kernel, as the generator does.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && \
    !defined(LIBDROM_NO_VECTOR_CLONES) && !defined(__SANITIZE_THREAD__)
#define LIBDROM_LOG_DISPATCH 1
#endif
#if defined(__aarch64__) || defined(__FMA__)
#define LIBDROM_LOG_BASELINE_FMA true
#else
#define LIBDROM_LOG_BASELINE_FMA false
#endif

namespace libdrom::localization::detail {
namespace {

// The fast path takes normal doubles below 1 - 2^-7, so that |log x| >= 2^-7: nearer 1 the
// table's terms would cancel, and the polar method's values fall there less than 1% of the time.
constexpr std::int64_t kSmallestBits = 0x0010000000000000;  // 2^-1022
constexpr std::int64_t kLargestBits = 0x3fefc00000000000;   // 1 - 2^-7, excluded
constexpr std::int64_t kMantissa = 0x000fffffffffffff;
constexpr std::int64_t kOne = 0x3ff0000000000000;
// The exponent field e as a double: bits 2^52 + e, less 2^52 and the bias.
constexpr std::int64_t kTwo52 = 0x4330000000000000;
constexpr double kExponentOffset = 0x1p52 + 1023.0;

// How near a rounding midpoint an estimate may lie, in ulp of the result (the smaller one at a
// power of two). glibc 2.36's log rounds an internal value whose error, at |log x| >= 2^-4, is
// an absolute one: its worst case is stated as 0.5 + 2.06/128 ulp at 2^-4 <= |log x| < 2^-3 (the
// sampled check saw 0.0189 ulp there) and halves with each binade above. The margin allows
// twice that, 0.035 ulp of 2^-4, absolutely, which is more below 2^-4, where glibc takes another
// path (0.004 ulp seen); and at least 2^-8 ulp anywhere, twice what glibc adds without fused
// multiply-adds. The estimate's own error is under 2^-15 ulp (see fastPathChunk); 2^-12 is
// allowed for it.
constexpr double kLibraryAbsolute = 0.035 * 0x1p-56;
constexpr double kLibraryFloor = 0x1p-8;
constexpr double kOwnError = 0x1p-12;

// Taylor coefficients of log1p(r) from r^3 to r^8; for |r| < 2^-8.45 the first dropped term is
// under 2^-79.
constexpr double kC3 = 1.0 / 3.0;
constexpr double kC4 = -1.0 / 4.0;
constexpr double kC5 = 1.0 / 5.0;
constexpr double kC6 = -1.0 / 6.0;
constexpr double kC7 = 1.0 / 7.0;
constexpr double kC8 = -1.0 / 8.0;

constexpr double kSplit = 134217729.0;  // 2^27 + 1: Veltkamp's split into 26 + 26 bits

// Distance from |r| down to the next double: the smaller of its two ulps.
inline double ulpBelow(double r) {
  const double magnitude = std::fabs(r);
  return magnitude - std::bit_cast<double>(std::bit_cast<std::uint64_t>(magnitude) - 1u);
}

// a + b exactly, as the rounded sum and its rounding error, when |a| >= |b|.
inline void fastTwoSum(double a, double b, double& sum, double& error) {
  sum = a + b;
  error = b - (sum - a);
}

// Chunks keep the gathered table rows and the second pass over the outputs in the first-level
// cache.
constexpr std::size_t kChunk = 256;

// Each value's table row, for a chunk: a vectorised loop finds the rows, a scalar one copies
// them column by column, and the arithmetic is then a loop of contiguous loads that vectorises
// without gathers.
struct GatheredRows {
  alignas(64) std::int64_t row[kChunk];
  alignas(64) double invc[kChunk];
  alignas(64) double head[kChunk];
  alignas(64) double tail[kChunk];
};

// x = 2^k m with m in [1, 2), and with the row's reciprocal invc, r = m invc - 1:
//   log x = k ln2 + log(1/invc) + log1p(r),   log1p(r) = r - r^2/2 + r^3 Q(r).
// r is exact (the table's invc makes it a 53-bit value), r^2 is formed exactly, and
// k ln2_head + head is exact, so the leading terms are summed without error into a double-double
// and only small corrections are rounded. For |log x| >= 2^-7 (ulp >= 2^-60) the error is under
// 2^-76 from the polynomial, 2^-76.7 from summing the corrections and |k| 2^-95 from ln2 and the
// table: under 2^-15 ulp, with or without fused multiply-adds. Writes NaN for a value the
// rounding test cannot decide; with probes, also records each estimate.
template <bool kFma, bool kWithProbes>
[[gnu::always_inline]] inline void fastPathChunk(const double* __restrict x, std::size_t count,
                                                 double* __restrict out, LogProbe* probes) {
  constexpr double kUndecided = std::numeric_limits<double>::quiet_NaN();
  GatheredRows rows;
  for (std::size_t i = 0; i < count; ++i) {
    rows.row[i] =
        static_cast<std::int64_t>((std::bit_cast<std::uint64_t>(x[i]) >> (52 - kLogRowBits)) &
                                  ((std::uint64_t{1} << kLogRowBits) - 1));
  }
  for (std::size_t i = 0; i < count; ++i) {
    const LogRow& row = kLogTable[rows.row[i]];
    rows.invc[i] = row.invc;
    rows.head[i] = row.head;
    rows.tail[i] = row.tail;
  }
  for (std::size_t i = 0; i < count; ++i) {
    const std::int64_t bits = std::bit_cast<std::int64_t>(x[i]);
    // Signed comparisons reject negative values along with the rest; bitwise, not
    // short-circuit, operators keep the loop free of branches for the vectoriser.
    const bool inRange = (bits >= kSmallestBits) & (bits < kLargestBits);
    const std::uint64_t exponent = (static_cast<std::uint64_t>(bits) >> 52) & 0x7ff;
    const double k = std::bit_cast<double>(kTwo52 | static_cast<std::int64_t>(exponent)) -
                     kExponentOffset;  // exact
    const std::int64_t mantissaBits = (bits & kMantissa) | kOne;
    const double m = std::bit_cast<double>(mantissaBits);
    const double invc = rows.invc[i];
    double r, square, squareError;
    if constexpr (kFma) {
      r = std::fma(m, invc, -1.0);
      square = r * r;
      squareError = std::fma(r, r, -square);
    } else {
      // 26 and 27 bits: their products with the row's 10-bit reciprocal are exact.
      const double mHigh = std::bit_cast<double>(mantissaBits & ~std::int64_t{0x7ffffff});
      const double mLow = m - mHigh;
      r = (mHigh * invc - 1.0) + mLow * invc;  // both terms and the sum exact
      const double split = r * kSplit;
      const double rHigh = split - (split - r);
      const double rLow = r - rHigh;
      square = r * r;
      squareError = (((rHigh * rHigh - square) + rHigh * rLow) + rHigh * rLow) + rLow * rLow;
    }

    const double lead = k * kLn2Head + rows.head[i];  // exact: multiples of 2^-42 below 2^10
    // |lead| >= ln2_head - (the last row's head) > 2^-8 > 2^-8.45 > |r| > 2^-16 > r^2 / 2.
    double sum1, error1, sum2, error2;
    fastTwoSum(lead, r, sum1, error1);
    fastTwoSum(sum1, -0.5 * square, sum2, error2);
    double q;
    if constexpr (kFma) {
      q = std::fma(r, kC8, kC7);
      q = std::fma(r, q, kC6);
      q = std::fma(r, q, kC5);
      q = std::fma(r, q, kC4);
      q = std::fma(r, q, kC3);
    } else {
      q = kC3 + r * (kC4 + r * (kC5 + r * (kC6 + r * (kC7 + r * kC8))));
    }
    const double poly = (square * r) * q;
    const double rest =
        (error1 + error2) + ((poly - 0.5 * squareError) + (rows.tail[i] + k * kLn2Tail));
    double value, residual;
    fastTwoSum(sum2, rest, value, residual);

    const double ulp = ulpBelow(value);
    const double library = std::max(kLibraryAbsolute, kLibraryFloor * ulp);
    const bool accepted = inRange & (std::fabs(residual) <= (0.5 - kOwnError) * ulp - library);
    out[i] = accepted ? value : kUndecided;
    if constexpr (kWithProbes) {
      probes[i] = {value, residual, accepted};
    }
  }
}

template <bool kFma, bool kWithProbes>
[[gnu::always_inline]] inline void fastPathLoop(const double* x, std::size_t count, double* out,
                                                LogProbe* probes) {
  for (std::size_t start = 0; start < count; start += kChunk) {
    fastPathChunk<kFma, kWithProbes>(x + start, std::min(kChunk, count - start), out + start,
                                     probes == nullptr ? nullptr : probes + start);
  }
}

using FastPath = void (*)(const double*, std::size_t, double*);

void fastPathPortable(const double* x, std::size_t count, double* out) {
  fastPathLoop<LIBDROM_LOG_BASELINE_FMA, false>(x, count, out, nullptr);
}

#ifdef LIBDROM_LOG_DISPATCH
__attribute__((target("avx2,fma"))) void fastPathAvx2(const double* x, std::size_t count,
                                                      double* out) {
  fastPathLoop<true, false>(x, count, out, nullptr);
}
#endif

FastPath dispatchedFastPath() {
  static const FastPath chosen = [] {
#ifdef LIBDROM_LOG_DISPATCH
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return &fastPathAvx2;
#endif
    return &fastPathPortable;
  }();
  return chosen;
}

template <bool kDispatched>
void logChunked(const double* x, std::size_t count, double* out) {
  const FastPath fastPath = kDispatched ? dispatchedFastPath() : &fastPathPortable;
  for (std::size_t start = 0; start < count; start += kChunk) {
    const std::size_t n = std::min(kChunk, count - start);
    fastPath(x + start, n, out + start);
    for (std::size_t i = start; i < start + n; ++i) {
      if (std::isnan(out[i])) out[i] = std::log(x[i]);
    }
  }
}

}  // namespace

void logExact(const double* x, std::size_t count, double* out) {
  logChunked<true>(x, count, out);
}

void logExactPortable(const double* x, std::size_t count, double* out) {
  logChunked<false>(x, count, out);
}

void logFastPath(const double* x, std::size_t count, double* out) {
  dispatchedFastPath()(x, count, out);
}

LogProbe probeLogFastPath(double x) {
  double value;
  LogProbe probe;
  fastPathLoop<LIBDROM_LOG_BASELINE_FMA, true>(&x, 1, &value, &probe);
  return probe;
}

}  // namespace libdrom::localization::detail
