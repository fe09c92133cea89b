// The batch sin/cos must equal the C library's std::sin / std::cos of the widened angle bit for
// bit, whichever vector path runs; scripts/check-sincos checks every float in [-pi, pi].

#include "exact_sincos.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace libdrom::localization::detail {
namespace {

constexpr float kFloatPi = 0x1.921fb6p+1f;  // the float nearest pi, just above it

// Out of line so that the reference is the separate std::sin and std::cos, never a fused sincos.
[[gnu::noinline]] double librarySin(double x) {
  return std::sin(x);
}
[[gnu::noinline]] double libraryCos(double x) {
  return std::cos(x);
}

bool sameBits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b) ||
         (std::isnan(a) && std::isnan(b));
}

std::string hex(double v) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%a", v);
  return buffer;
}

// Both entry points against the library on every angle; prints the first differences.
::testing::AssertionResult matchesLibrary(const float* angles, std::size_t count) {
  std::vector<double> sines(count), cosines(count), portableSines(count), portableCosines(count);
  sinCosExact(angles, count, sines.data(), cosines.data());
  sinCosExactPortable(angles, count, portableSines.data(), portableCosines.data());
  auto failure = ::testing::AssertionFailure();
  int differences = 0;
  const auto check = [&](const char* what, float angle, double got, double expected) {
    if (sameBits(got, expected)) return;
    if (++differences <= 10) {
      failure << "\n  " << what << "(" << hex(static_cast<double>(angle)) << ") = " << hex(got)
              << ", library " << hex(expected);
    }
  };
  for (std::size_t i = 0; i < count; ++i) {
    const double x = static_cast<double>(angles[i]);
    const double s = librarySin(x), c = libraryCos(x);
    check("sin", angles[i], sines[i], s);
    check("cos", angles[i], cosines[i], c);
    check("portable sin", angles[i], portableSines[i], s);
    check("portable cos", angles[i], portableCosines[i], c);
  }
  if (differences == 0) return ::testing::AssertionSuccess();
  return failure << "\n  " << differences << " differences in " << count << " angles";
}

::testing::AssertionResult matchesLibrary(const std::vector<float>& angles) {
  return matchesLibrary(angles.data(), angles.size());
}

// Every float within `steps` representable steps of `center`, both sides.
std::vector<float> window(float center, int steps) {
  std::vector<float> angles{center};
  float below = center, above = center;
  for (int i = 0; i < steps; ++i) {
    below = std::nextafter(below, -std::numeric_limits<float>::infinity());
    above = std::nextafter(above, std::numeric_limits<float>::infinity());
    angles.push_back(below);
    angles.push_back(above);
  }
  return angles;
}

TEST(SinCosExact, MatchesTheLibraryOnThreeMillionRandomAngles) {
  // Uniform in value (most angles are large), then uniform in bit pattern (every binade down to
  // the subnormals gets its share).
  std::mt19937 rng(0x5EED1234u);
  std::uniform_real_distribution<float> uniform(-kFloatPi, kFloatPi);
  std::uniform_int_distribution<std::uint32_t> bits(0, std::bit_cast<std::uint32_t>(kFloatPi));
  std::vector<float> angles(3'000'000);
  for (std::size_t i = 0; i < angles.size(); ++i) {
    angles[i] = i < 2'000'000 ? uniform(rng)
                              : std::bit_cast<float>(bits(rng) | ((i & 1u) ? 0x80000000u : 0u));
  }
  EXPECT_TRUE(matchesLibrary(angles));

  // Correct but pointless if the fast path gave up on most of them.
  std::vector<double> sines(angles.size()), cosines(angles.size());
  sinCosFastPath(angles.data(), angles.size(), sines.data(), cosines.data());
  std::size_t decided = 0;
  for (std::size_t i = 0; i < angles.size(); ++i)
    decided += !std::isnan(sines[i]) + !std::isnan(cosines[i]);
  EXPECT_GT(static_cast<double>(decided), 0.8 * 2.0 * static_cast<double>(angles.size()));
}

TEST(SinCosExact, MatchesTheLibraryOnEveryFloatInDenseWindows) {
  // Where sine or cosine crosses zero or one, the octant points, and the table's row
  // boundaries (largest offsets from a row's point, and the rows moved onto pi/2 and pi).
  const double pi = 3.141592653589793;
  std::vector<float> centers;
  for (int k = -4; k <= 4; ++k) centers.push_back(static_cast<float>(k * pi / 4));
  for (const double boundary : {0.5, 1.5, 63.5, 100.5, 101.5, 199.5, 200.5})
    for (const double sign : {1.0, -1.0})
      centers.push_back(static_cast<float>(sign * boundary / 64));
  for (const float center : centers) {
    SCOPED_TRACE(hex(static_cast<double>(center)));
    EXPECT_TRUE(matchesLibrary(window(center, 20'000)));
  }
}

TEST(SinCosExact, SignedZerosSubnormalsAndTheEndsOfTheRange) {
  const float denormMin = std::numeric_limits<float>::denorm_min();
  const float normMin = std::numeric_limits<float>::min();
  const std::vector<float> angles = {0.0f,
                                     -0.0f,
                                     denormMin,
                                     -denormMin,
                                     normMin,
                                     -normMin,
                                     normMin / 3,
                                     0x1p-26f,
                                     0x1p-13f,
                                     -0x1p-27f,
                                     kFloatPi,
                                     -kFloatPi,
                                     std::nextafter(kFloatPi, 0.0f),
                                     -std::nextafter(kFloatPi, 0.0f)};
  EXPECT_TRUE(matchesLibrary(angles));

  double sine[2], cosine[2];
  const float zeros[2] = {0.0f, -0.0f};
  sinCosExact(zeros, 2, sine, cosine);
  EXPECT_FALSE(std::signbit(sine[0]));
  EXPECT_TRUE(std::signbit(sine[1]));
  EXPECT_EQ(cosine[0], 1.0);
  EXPECT_EQ(cosine[1], 1.0);
}

TEST(SinCosExact, HandsAnglesOutsideTheTableToTheLibrary) {
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> angles = {std::nextafter(kFloatPi, inf),
                                     -std::nextafter(kFloatPi, inf),
                                     4.0f,
                                     -10.0f,
                                     1e30f,
                                     std::numeric_limits<float>::max(),
                                     inf,
                                     -inf,
                                     std::numeric_limits<float>::quiet_NaN()};
  EXPECT_TRUE(matchesLibrary(angles));
  for (const float angle : angles) {
    const SinCosProbe probe = probeSinCosFastPath(angle);
    EXPECT_FALSE(probe.sin_accepted || probe.cos_accepted) << hex(static_cast<double>(angle));
  }
}

TEST(SinCosExact, AnyCountAndAnyStartingElement) {
  // Vector remainders, chunk edges and unaligned starts.
  std::mt19937 rng(7u);
  std::uniform_real_distribution<float> uniform(-kFloatPi, kFloatPi);
  std::vector<float> angles(1100);
  for (float& a : angles) a = uniform(rng);
  for (const std::size_t count : {0u, 1u, 2u, 3u, 5u, 7u, 31u, 255u, 256u, 257u, 513u, 1099u}) {
    for (const std::size_t start : {0u, 1u}) {
      SCOPED_TRACE(std::to_string(count) + " from " + std::to_string(start));
      EXPECT_TRUE(matchesLibrary(angles.data() + start, count));
    }
  }
}

// Angles from the exhaustive run that the fast path must leave to the library: its estimate
// lies too near a rounding midpoint, or (the last ones of each function) the library itself
// rounds away from the correctly rounded value there, which only the library can reproduce.
struct HardCase {
  float angle;
  bool cosine;
};

TEST(SinCosExact, HardCasesGoToTheLibrary) {
  const HardCase cases[] = {
      // Estimates that land on a midpoint to within the fast path's precision.
      {0x1.d56548p-12f, false},
      {0x1.82d0d8p-10f, false},
      {-0x1.aba766p-10f, false},
      {0x1.8d3f2p-11f, true},
      {-0x1.f29252p-11f, true},
      {0x1.838a34p-10f, true},
      // The library rounds away from the correctly rounded value, 0.015 ulp from a midpoint.
      {0x1.7dad5ep+1f, false},
      {-0x1.76b344p-3f, false},
      {0x1.5cfaf6p+0f, true},
      {-0x1.5cb1bcp+0f, true},
  };
  for (const HardCase& c : cases) {
    SCOPED_TRACE(std::string(c.cosine ? "cos(" : "sin(") + hex(static_cast<double>(c.angle)) + ")");
    const SinCosProbe probe = probeSinCosFastPath(c.angle);
    EXPECT_FALSE(c.cosine ? probe.cos_accepted : probe.sin_accepted);
    EXPECT_TRUE(matchesLibrary(&c.angle, 1));
  }
}

}  // namespace
}  // namespace libdrom::localization::detail
