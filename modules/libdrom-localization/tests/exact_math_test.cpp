// The correctly rounded hypotenuse, judged by exact integer arithmetic: r is the rounded value
// of sqrt(x^2 + y^2) exactly when x^2 + y^2 lies between the squares of the midpoints around r.

#include "exact_math.hpp"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>

#include "test_scale.hpp"

namespace libdrom::localization {
namespace {

using testing_support::scaledCount;
__extension__ typedef unsigned __int128 Uint128;

// A nonnegative multiple of 2^-406, wide enough for every square involved: the finest is the
// midpoint below 2^-149 (a multiple of 2^-203) squared, the largest just under 2^258.
class Wide {
 public:
  static constexpr int kUnitExponent = -406;

  // Adds value * 2^exponent; value < 2^110 and exponent >= kUnitExponent.
  void add(Uint128 value, int exponent) {
    const int shift = exponent - kUnitExponent;
    if (shift < 0) {
      ADD_FAILURE() << "Wide underflow";
      return;
    }
    const std::size_t at = static_cast<std::size_t>(shift / 64);
    const unsigned bit = static_cast<unsigned>(shift % 64);
    const auto low = static_cast<std::uint64_t>(value);
    const auto high = static_cast<std::uint64_t>(value >> 64);
    const std::array<std::uint64_t, 3> parts = {
        low << bit, bit == 0 ? high : (low >> (64 - bit)) | (high << bit),
        bit == 0 ? 0 : high >> (64 - bit)};
    Uint128 carry = 0;
    for (std::size_t i = at; i < limbs_.size(); ++i) {
      const std::size_t k = i - at;
      carry += limbs_[i];
      if (k < parts.size()) carry += parts[k];
      limbs_[i] = static_cast<std::uint64_t>(carry);
      carry >>= 64;
    }
    if (carry != 0) ADD_FAILURE() << "Wide overflow";
  }

  friend std::strong_ordering operator<=>(const Wide& a, const Wide& b) {
    for (std::size_t i = a.limbs_.size(); i-- > 0;) {
      if (a.limbs_[i] != b.limbs_[i]) return a.limbs_[i] <=> b.limbs_[i];
    }
    return std::strong_ordering::equal;
  }

 private:
  std::array<std::uint64_t, 12> limbs_{};
};

// |x| = significand * 2^exponent.
struct Decomposed {
  std::uint64_t significand;
  int exponent;
};

Decomposed decompose(float x) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(x) & 0x7fffffffu;
  const std::uint32_t field = bits >> 23;
  const std::uint32_t fraction = bits & 0x7fffffu;
  if (field == 0) return {fraction, -149};
  return {fraction | 0x800000u, static_cast<int>(field) - 150};
}

Decomposed decompose(double x) {  // positive normal x only
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(x);
  return {(bits & 0xfffffffffffffull) | (1ull << 52), static_cast<int>(bits >> 52) - 1075};
}

// The square of the midpoint between a positive double and its successor.
Wide upperMidpointSquared(double r) {
  const Decomposed d = decompose(r);
  const Uint128 odd = 2 * static_cast<Uint128>(d.significand) + 1;
  Wide w;
  w.add(odd * odd, 2 * d.exponent - 2);
  return w;
}

// Empty when r is the correctly rounded hypotenuse, else a description of the fault.
const char* roundingFault(float x, float y, double r) {
  if (!std::isfinite(r) || !(r > 0.0)) return "not a positive number";
  Wide sum;
  for (const float v : {x, y}) {
    const Decomposed d = decompose(v);
    sum.add(static_cast<Uint128>(d.significand) * d.significand, 2 * d.exponent);
  }
  const auto below = upperMidpointSquared(std::nextafter(r, 0.0)) <=> sum;
  const auto above = sum <=> upperMidpointSquared(r);
  if (below == 0 || above == 0) return "the sum of squares is a midpoint";
  if (below > 0) return "too large";
  if (above > 0) return "too small";
  return nullptr;
}

std::string hypotFault(float x, float y, double r) {
  const char* fault = roundingFault(x, y, r);
  if (fault == nullptr) return {};
  char text[200];
  std::snprintf(text, sizeof text, "hypot(%a, %a) gave %a: %s", static_cast<double>(x),
                static_cast<double>(y), r, fault);
  return text;
}

TEST(CorrectlyRoundedHypot, SpecialValues) {
  constexpr float inf = std::numeric_limits<float>::infinity();
  constexpr float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float x, y;
    double expected;  // NaN means any NaN
  };
  const Case cases[] = {
      {0.0f, 0.0f, 0.0},
      {-0.0f, -0.0f, 0.0},
      {inf, 1.0f, INFINITY},
      {1.0f, -inf, INFINITY},
      {inf, nan, INFINITY},
      {nan, -inf, INFINITY},
      {nan, 1.0f, NAN},
      {0.0f, nan, NAN},
      {nan, nan, NAN},
      {-3.0f, 4.0f, 5.0},
      {0.0f, -0.25f, 0.25},
      {-std::numeric_limits<float>::denorm_min(), 0.0f, 0x1p-149},
      {std::numeric_limits<float>::max(), 0.0f, 0x1.fffffep+127},
      // 1 + 2^-52 lies just below the square of the midpoint 1 + 2^-53.
      {1.0f, 0x1p-26f, 1.0},
      {0x1p-26f, -1.0f, 1.0},
  };
  for (const Case& c : cases) {
    const double r = correctlyRoundedHypot(c.x, c.y);
    if (std::isnan(c.expected)) {
      EXPECT_TRUE(std::isnan(r)) << c.x << ", " << c.y << " gave " << r;
    } else {
      EXPECT_EQ(std::bit_cast<std::uint64_t>(r), std::bit_cast<std::uint64_t>(c.expected))
          << c.x << ", " << c.y << " gave " << std::hexfloat << r << " expected " << c.expected;
    }
  }
}

// Checks every pair that `next` makes; reports the first few faults.
template <typename Next>
void checkPairs(long count, Next next) {
  long faults = 0;
  for (long i = 0; i < count; ++i) {
    const auto [x, y] = next();
    const double r = correctlyRoundedHypot(x, y);
    const std::string fault = hypotFault(x, y, r);
    if (!fault.empty() && ++faults <= 5) ADD_FAILURE() << fault;
    // The judge itself must reject the neighbours.
    if (i < 1000 && r > 0.0) {
      ASSERT_NE(roundingFault(x, y, std::nextafter(r, 0.0)), nullptr) << x << ", " << y;
      ASSERT_NE(roundingFault(x, y, std::nextafter(r, INFINITY)), nullptr) << x << ", " << y;
    }
  }
  EXPECT_EQ(faults, 0) << "of " << count;
}

float odometryComponent(std::mt19937_64& rng) {
  // Log-uniform magnitudes from 0.1 mm to 10 cm, either sign, as a 10 ms tick moves.
  std::uniform_real_distribution<double> exponent(-4.0, -1.0);
  const float magnitude = static_cast<float>(std::pow(10.0, exponent(rng)));
  return (rng() & 1) != 0 ? -magnitude : magnitude;
}

TEST(CorrectlyRoundedHypot, OdometryStepsAreCorrectlyRounded) {
  std::mt19937_64 rng(0x0D0Au);
  checkPairs(scaledCount(500'000), [&] {
    // Straight moves leave one component at or near zero.
    const float x = odometryComponent(rng);
    const float y = rng() % 16 == 0 ? 0.0f : odometryComponent(rng);
    return std::pair{x, y};
  });
}

TEST(CorrectlyRoundedHypot, FloatsOfEveryExponentAreCorrectlyRounded) {
  std::mt19937_64 rng(0xF10A7u);
  auto finite = [&](std::uint32_t bits) {
    const float v = std::bit_cast<float>(bits);
    return std::isfinite(v) ? v : 1.0f;
  };
  // Unrelated bit patterns mostly differ widely in exponent; the close ones mix significands.
  checkPairs(scaledCount(250'000), [&] {
    const auto bits = static_cast<std::uint32_t>(rng());
    return std::pair{finite(bits), finite(static_cast<std::uint32_t>(rng() >> 32))};
  });
  checkPairs(scaledCount(250'000), [&] {
    const auto bits = static_cast<std::uint32_t>(rng());
    const int shift = static_cast<int>(rng() % 61) - 30;
    const std::uint32_t field = (bits >> 23) & 0xffu;
    const auto other =
        static_cast<std::uint32_t>(std::clamp(static_cast<int>(field) + shift, 0, 254));
    const std::uint32_t otherBits =
        (static_cast<std::uint32_t>(rng()) & 0x807fffffu) | (other << 23);
    return std::pair{finite(bits), finite(otherBits)};
  });
}

TEST(CorrectlyRoundedHypot, PairsNearMidpointsAreCorrectlyRounded) {
  // sqrt(x^2 + y^2) ~ x + y^2 / (2x) for y much smaller than x, so y ~ sqrt((2k + 1) x ulp(x))
  // puts the hypotenuse next to the midpoint above x + k ulp(x); neighbours of y probe both
  // sides. Powers of two and the float range's ends are included, where the ulp changes.
  std::mt19937_64 rng(0x3D1Du);
  std::vector<float> bases = {1.0f,
                              0x1.fffffep-1f,
                              2.0f,
                              0x1p-126f,
                              0x1p-149f,
                              0x1p100f,
                              std::numeric_limits<float>::max(),
                              0.05f,
                              1e-4f};
  for (int i = 0; i < 200; ++i) {
    const int exponent = static_cast<int>(rng() % 250) - 125;
    bases.push_back(std::ldexp(1.0f + static_cast<float>(rng() % 8388608) * 0x1p-23f, exponent));
  }
  long checked = 0;
  for (const float base : bases) {
    const double x = static_cast<double>(base);
    const double ulp = std::nextafter(x, INFINITY) - x;
    for (int k = 0; k < 40; ++k) {
      const double target = std::sqrt((2.0 * k + 1.0) * x * ulp);
      float y = static_cast<float>(target);
      if (!std::isfinite(y) || y == 0.0f) continue;
      for (int step = 0; step < 4; ++step) y = std::nextafter(y, 0.0f);
      for (int step = 0; step < 9; ++step, y = std::nextafter(y, INFINITY)) {
        for (const auto& [u, v] : {std::pair{base, y}, std::pair{-y, base}}) {
          const std::string fault = hypotFault(u, v, correctlyRoundedHypot(u, v));
          ASSERT_TRUE(fault.empty()) << fault;
          ++checked;
        }
      }
    }
  }
  EXPECT_GT(checked, 100'000);
}

TEST(CorrectlyRoundedHypot, EqualAndSmallPairs) {
  // Equal legs scale by sqrt(2), up to squares that overflow single precision; tiny ones are
  // subnormal floats whose squares underflow it.
  for (std::uint32_t bits = 1; bits < 0x7f800000u; bits += 0xfffu) {
    const float v = std::bit_cast<float>(bits);
    const std::string fault = hypotFault(v, -v, correctlyRoundedHypot(v, -v));
    ASSERT_TRUE(fault.empty()) << fault;
  }
  for (const float v : {std::numeric_limits<float>::max(), std::numeric_limits<float>::min()}) {
    const std::string fault = hypotFault(v, v, correctlyRoundedHypot(v, v));
    EXPECT_TRUE(fault.empty()) << fault;
  }
  for (std::uint32_t a = 1; a < 200; ++a) {
    for (std::uint32_t b = 0; b < 200; ++b) {
      const float x = std::bit_cast<float>(a), y = std::bit_cast<float>(b);
      const std::string fault = hypotFault(x, y, correctlyRoundedHypot(x, y));
      ASSERT_TRUE(fault.empty()) << fault;
    }
  }
}

// Not a check of this library: how often the C library's hypot, which the motion step used
// before, misses the correctly rounded value on odometry steps. Printed for the record.
TEST(CorrectlyRoundedHypot, SurveyOfTheCLibraryHypot) {
  std::mt19937_64 rng(0x5EEDu);
  const long count = scaledCount(1'000'000);
  long differ = 0, beyondOneUlp = 0;
  for (long i = 0; i < count; ++i) {
    const float x = odometryComponent(rng), y = odometryComponent(rng);
    const double mine = correctlyRoundedHypot(x, y);
    const double theirs = std::hypot(static_cast<double>(x), static_cast<double>(y));
    if (mine != theirs) {
      ++differ;
      if (theirs != std::nextafter(mine, 0.0) && theirs != std::nextafter(mine, INFINITY)) {
        ++beyondOneUlp;
      }
    }
  }
  std::printf("std::hypot differs on %ld of %ld odometry steps (%.3f%%), %ld by more than an ulp\n",
              differ, count, 100.0 * static_cast<double>(differ) / static_cast<double>(count),
              beyondOneUlp);
  RecordProperty("std_hypot_differs", std::to_string(differ));
  RecordProperty("pairs", std::to_string(count));
}

}  // namespace
}  // namespace libdrom::localization
