// The batch log must give std::log's bits on every value, whichever path decides it: the fast
// path where it is sure of glibc's rounding, glibc itself elsewhere. scripts/check-draws runs
// the long sampled check.

#include "exact_log.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>
#include <vector>

#include "libdrom/localization/random.hpp"
#include "test_scale.hpp"
#if defined(__x86_64__)
#include <quadmath.h>
#endif

namespace libdrom::localization::detail {
namespace {

std::uint64_t bits(double v) {
  return std::bit_cast<std::uint64_t>(v);
}

// A log wider than double: quadruple precision, in software where long double is not.
#if defined(__x86_64__)
__extension__ typedef __float128 Wide;
Wide wideLog(Wide x) {
  return logq(x);
}
#else
using Wide = long double;
Wide wideLog(Wide x) {
  return std::log(x);
}
#endif
static_assert(sizeof(Wide) == 16);

double ulpBelow(double r) {
  const double magnitude = std::fabs(r);
  return magnitude - std::bit_cast<double>(bits(magnitude) - 1u);
}

// r^2 values as the polar method accepts them.
std::vector<double> polarSquares(std::uint32_t seed, std::size_t count) {
  Mt19937 rng(seed);
  std::vector<double> out(count);
  for (double& r2 : out) {
    do {
      const double x = 2.0 * rng.canonical() - 1.0;
      const double y = 2.0 * rng.canonical() - 1.0;
      r2 = x * x + y * y;
    } while (r2 > 1.0 || r2 == 0.0);
  }
  return out;
}

::testing::AssertionResult sameAsLibrary(const std::vector<double>& x,
                                         const std::vector<double>& got) {
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double expected = std::log(x[i]);
    if (bits(got[i]) != bits(expected) && !(std::isnan(got[i]) && std::isnan(expected))) {
      std::ostringstream message;
      message << std::hexfloat << "log(" << x[i] << ") = " << got[i] << ", the library gives "
              << expected;
      return ::testing::AssertionFailure() << message.str();
    }
  }
  return ::testing::AssertionSuccess();
}

TEST(LogExact, HardAndSpecialValuesGiveTheLibrarysBits) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // The values glibc 2.36 was seen to round farthest past a midpoint, one per binade of the
  // result from below 2^-4 to above 4 (the fast path must leave them to it), then the edges of
  // the fast path's range and of its table rows, and values it never takes.
  const std::vector<double> x = {0x1.e166053bce627p-1,
                                 0x1.c9e80b04be3a8p-1,
                                 0x1.9dd7f7a3aea51p-1,
                                 0x1.6248ee4de053cp-1,
                                 0x1.0002c27b05e21p-1,
                                 0x1.31a946a0429ecp-3,
                                 0x1.01fa7acaa41e8p-4,
                                 0x1.c9f6e01be54p-7,
                                 0x1.fcp-1,
                                 std::nextafter(0x1.fcp-1, 0.0),
                                 std::nextafter(0x1.fcp-1, 1.0),
                                 0x1p-1,
                                 0x1.01p-1,
                                 std::nextafter(0x1.01p-1, 0.0),
                                 0x1.ffp-2,
                                 0x1.fffffffffffffp-2,
                                 0x1p-106,
                                 0x1p-1022,
                                 0x1.fffffffffffffp-1,
                                 1.0,
                                 0x1p-1074,
                                 0.0,
                                 -0.0,
                                 -0.5,
                                 kInf,
                                 -kInf,
                                 std::numeric_limits<double>::quiet_NaN(),
                                 2.0,
                                 1e300};
  std::vector<double> dispatched(x.size()), portable(x.size());
  logExact(x.data(), x.size(), dispatched.data());
  logExactPortable(x.data(), x.size(), portable.data());
  EXPECT_TRUE(sameAsLibrary(x, dispatched));
  EXPECT_TRUE(sameAsLibrary(x, portable));
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_FALSE(probeLogFastPath(x[i]).accepted) << std::hexfloat << x[i];
  }
}

TEST(LogExact, PolarSquaresGiveTheLibrarysBitsOnBothPaths) {
  const auto count = static_cast<std::size_t>(testing_support::scaledCount(2'000'000));
  const std::vector<double> x = polarSquares(0x5EED1234u, count);
  std::vector<double> dispatched(count), portable(count), fast(count);
  logExact(x.data(), count, dispatched.data());
  logExactPortable(x.data(), count, portable.data());
  EXPECT_TRUE(sameAsLibrary(x, dispatched));
  EXPECT_TRUE(sameAsLibrary(x, portable));
  // The point of the fast path: it decides nearly every value the polar method makes.
  logFastPath(x.data(), count, fast.data());
  std::size_t decided = 0;
  for (const double v : fast) decided += !std::isnan(v);
  EXPECT_GT(static_cast<double>(decided), 0.95 * static_cast<double>(count));
}

TEST(LogExact, FastPathEstimateIsWithinItsErrorBound) {
  // The rounding test allows the estimate (value + residual) 2^-12 ulp of error; a sample with
  // a quadruple-precision log shows it within that, including values just inside the range.
  std::vector<double> x = polarSquares(77u, 20'000);
  x.push_back(std::nextafter(0x1.fcp-1, 0.0));
  x.push_back(0x1p-1022);
  double worst = 0.0;
  for (const double v : x) {
    if (v >= 0x1.fcp-1) continue;
    const LogProbe probe = probeLogFastPath(v);
    const Wide truth = wideLog(static_cast<Wide>(v));
    const Wide estimate = static_cast<Wide>(probe.value) + static_cast<Wide>(probe.residual);
    const Wide error = (truth - estimate) / static_cast<Wide>(ulpBelow(probe.value));
    worst = std::max(worst, std::fabs(static_cast<double>(error)));
  }
  EXPECT_LT(worst, 0x1p-12);
}

}  // namespace
}  // namespace libdrom::localization::detail
