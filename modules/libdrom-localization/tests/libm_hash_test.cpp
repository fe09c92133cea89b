// The C library functions that the filter's results depend on, fingerprinted on the ranges the
// filter feeds them. A machine or library whose rounding differs anywhere in a million inputs
// per function fails here by name, instead of silently diverging in seeded runs.
//
// The expected values were recorded on x86-64 with Debian's glibc 2.36. To re-record them, run
//   LIBDROM_PRINT_LIBM_TABLE=1 localization_tests --gtest_filter='LibmFingerprint.*'
// and paste the printed table over kExpected. The samples are inputs of each function whose
// results lie nearest to or beyond a rounding midpoint (judged in long double), where libraries
// part first.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "exact_math.hpp"
#include "test_scale.hpp"

namespace libdrom::localization {
namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;
constexpr long kFullCount = 1'000'000;
constexpr long kPrefixCount = 100'000;  // checked alone when LIBDROM_TEST_SCALE shortens the run

// Inputs come from integer arithmetic and exact scalings only, so that they cannot differ
// between machines themselves.
class SplitMix64 {
 public:
  explicit SplitMix64(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  double unit() { return static_cast<double>(next() >> 11) * 0x1p-53; }  // [0, 1)
  double symmetric() { return 2.0 * unit() - 1.0; }                      // [-1, 1)
  // Uniform significand, binary exponent uniform in [low, high]: log-uniform magnitudes.
  double logUniform(int low, int high) {
    const int exponent =
        low + static_cast<int>(next() % static_cast<std::uint64_t>(high - low + 1));
    return std::ldexp(1.0 + static_cast<double>(next() >> 12) * 0x1p-52, exponent);
  }
  bool oneIn(std::uint64_t n) { return next() % n == 0; }

 private:
  std::uint64_t state_;
};

struct Input {
  double a, b;
};

struct Function {
  const char* name;
  std::uint64_t seed;
  std::function<Input(SplitMix64&)> input;
  std::function<double(Input)> value;
  std::function<long double(Input)> precise;  // null: exactly rounded, any sample will do
};

double headingAngle(SplitMix64& g) {
  // Headings are single floats in [-pi, pi].
  return static_cast<double>(static_cast<float>(g.symmetric() * kPi));
}

float odometryStep(SplitMix64& g) {
  const auto m = static_cast<float>(g.logUniform(-14, -4));  // about 0.06 mm to 6 cm
  return g.oneIn(2) ? -m : m;
}

const std::vector<Function>& functions() {
  static const std::vector<Function> list = {
      {"sin", 1,
       [](SplitMix64& g) {
         return Input{headingAngle(g), 0.0};
       },
       [](Input in) { return std::sin(in.a); },
       [](Input in) { return std::sin(static_cast<long double>(in.a)); }},
      {"cos", 2,
       [](SplitMix64& g) {
         return Input{headingAngle(g), 0.0};
       },
       [](Input in) { return std::cos(in.a); },
       [](Input in) { return std::cos(static_cast<long double>(in.a)); }},
      // Weighted sums of sines and cosines with weights summing to one: inside the unit disc,
      // down to nearly cancelled clouds.
      {"atan2", 3,
       [](SplitMix64& g) {
         const double scale = std::ldexp(1.0, -static_cast<int>(g.next() % 24));
         return Input{g.symmetric() * scale, g.symmetric() * scale};
       },
       [](Input in) { return std::atan2(in.a, in.b); },
       [](Input in) {
         return std::atan2(static_cast<long double>(in.a), static_cast<long double>(in.b));
       }},
      // Log-weight differences to the maximum, and minus the surface terms' half squares: never
      // positive, from zero to past underflow.
      {"exp", 4,
       [](SplitMix64& g) {
         return Input{g.oneIn(64) ? 0.0 : -g.logUniform(-30, 10), 0.0};
       },
       [](Input in) { return std::exp(in.a); },
       [](Input in) { return std::exp(static_cast<long double>(in.a)); }},
      // Clamped deviations (1e-6 m and up, 0.001 cm and up) and the polar method's r^2 in (0, 1].
      {"log", 5,
       [](SplitMix64& g) {
         return Input{g.oneIn(2) ? g.logUniform(-20, 12) : 1.0 - g.unit(), 0.0};
       },
       [](Input in) { return std::log(in.a); },
       [](Input in) { return std::log(static_cast<long double>(in.a)); }},
      // wrapAngle's fallback: shifted angles from two periods to far out, either sign.
      {"fmod", 6,
       [](SplitMix64& g) {
         const double m = g.logUniform(3, 40);
         return Input{g.oneIn(2) ? -m : m, kTwoPi};
       },
       [](Input in) { return std::fmod(in.a, in.b); }, nullptr},
      // The polar method's -2 log(r2) / r2.
      {"sqrt", 7,
       [](SplitMix64& g) {
         return Input{g.logUniform(-40, 60), 0.0};
       },
       [](Input in) { return std::sqrt(in.a); }, nullptr},
      // The tick rules' single-precision norms.
      {"sqrtf", 8,
       [](SplitMix64& g) {
         return Input{static_cast<float>(g.logUniform(-40, 4)), 0.0};
       },
       [](Input in) { return static_cast<double>(std::sqrt(static_cast<float>(in.a))); }, nullptr},
      // Not the C library's, but the motion step's distance must hold across machines too.
      {"correctlyRoundedHypot", 9,
       [](SplitMix64& g) {
         return Input{odometryStep(g), g.oneIn(16) ? 0.0 : odometryStep(g)};
       },
       [](Input in) {
         return correctlyRoundedHypot(static_cast<float>(in.a), static_cast<float>(in.b));
       },
       nullptr},
  };
  return list;
}

struct Sample {
  double a, b, expected;
};

struct Expected {
  const char* name;
  std::uint64_t prefix_hash;  // over the first kPrefixCount results
  std::uint64_t full_hash;    // over all kFullCount
  std::vector<Sample> samples;
};

// clang-format off
const std::vector<Expected> kExpected = {
    // 1197 of 1000000 misrounded
    {"sin", 0xa14dd7fb368f2d72ull, 0xef6c43137823536bull, {
        {-0x1.b91814p-3, 0x0p+0, -0x1.b5b115950abeap-3},
        {0x1.809262p+1, 0x0p+0, 0x1.17f41c2d23918p-3},
        {0x1.830e32p-3, 0x0p+0, 0x1.80c1637ce13ecp-3},
        {-0x1.41bed8p+1, 0x0p+0, -0x1.2ccbbf702474ap-1},
    }},
    // 1128 of 1000000 misrounded
    {"cos", 0x3669d00fa769a431ull, 0x39bd57cbc50123c5ull, {
        {0x1.60c404p+0, 0x0p+0, 0x1.886c696fb6decp-3},
        {0x1.6357cep+0, 0x0p+0, 0x1.742ae665483a2p-3},
        {0x1.05a4d6p+1, 0x0p+0, -0x1.d2c33f4312e6ep-2},
        {-0x1.860b1p+0, 0x0p+0, 0x1.826fee8491f22p-5},
    }},
    // 676 of 1000000 misrounded
    {"atan2", 0xa44d063c453e6e10ull, 0x74700dd2aeb06d66ull, {
        {-0x1.2bdbc74150e3p-22, 0x1.2fec3353cc85p-19, -0x1.f69d89db999ep-4},
        {0x1.1e5f17eabdfap-10, 0x1.5b1a77615c9b8p-7, 0x1.a4edac03d8316p-4},
        {0x1.ac73575772076p-9, 0x1.9a7b6e370d10cp-9, 0x1.9d1699d75ed23p-1},
        {0x1.86a26c74e912cp-12, -0x1.6158b92c2a468p-12, 0x1.272ed75c716cdp+1},
    }},
    // 285 of 1000000 misrounded
    {"exp", 0x6e1b412434432561ull, 0x62db04bd476a23c6ull, {
        {-0x1.8bbeaf6bdea11p-6, 0x0p+0, 0x1.f3c7f88e51c18p-1},
        {-0x1.71e2e77a1c62cp-1, 0x0p+0, 0x1.f138f3605adbep-2},
        {-0x1.16e37b0143f17p+2, 0x0p+0, 0x1.a3b6c53f41d5fp-7},
        {-0x1.aab613bfca1e2p-13, 0x0p+0, 0x1.ffe55550918bep-1},
    }},
    // 361 of 1000000 misrounded
    {"log", 0xb5f8cc121467720aull, 0x36966e4698bc3c66ull, {
        {0x1.ddf88811152adp-1, 0x0p+0, -0x1.19b3bd02028c9p-4},
        {0x1.125bab85550f1p+0, 0x0p+0, 0x1.1bace79ec5dd8p-4},
        {0x1.f6360a4534e9p-1, 0x0p+0, -0x1.3c4735f243283p-6},
        {0x1.effe7159b3c21p-1, 0x0p+0, -0x1.042f90cebdb42p-5},
    }},
    {"fmod", 0x4bdabd3e45586a5dull, 0x57f491cca44f6ca7ull, {
        {-0x1.72419db23951dp+39, 0x1.921fb54442d18p+2, -0x1.8395dc498fb4p+2},
        {0x1.357f2f2ad0f43p+30, 0x1.921fb54442d18p+2, 0x1.56efcfbd07f6p+0},
        {0x1.8440a986a26abp+12, 0x1.921fb54442d18p+2, 0x1.10468717ca36p+2},
        {-0x1.19f784fa1e714p+14, 0x1.921fb54442d18p+2, -0x1.24b060cbad6p-1},
    }},
    {"sqrt", 0x63810c753a481f5full, 0xaad808706e451031ull, {
        {0x1.044c3cd7f43c6p-13, 0x0p+0, 0x1.6d10a5bc3ce5p-7},
        {0x1.c6fa836480d6fp-8, 0x0p+0, 0x1.55489bb3a1d1dp-4},
        {0x1.3270af2d67b0ap+5, 0x0p+0, 0x1.8c1a4c2bb78bp+2},
        {0x1.cd3cbabc58de4p-27, 0x0p+0, 0x1.e5f4cb955f4cbp-14},
    }},
    {"sqrtf", 0x14cd9a84db99bbaaull, 0x400b1a0f4c461649ull, {
        {0x1.9ca8a2p-18, 0x0p+0, 0x1.450628p-9},
        {0x1.2005a4p-26, 0x0p+0, 0x1.0f8a16p-13},
        {0x1.6e8f5ep+4, 0x0p+0, 0x1.325506p+2},
        {0x1.e30464p+0, 0x0p+0, 0x1.5fa476p+0},
    }},
    {"correctlyRoundedHypot", 0x579062c94528824eull, 0x569014b5134fbc01ull, {
        {-0x1.c02d8ap-12, 0x0p+0, 0x1.c02d8ap-12},
        {-0x1.0fc7c2p-6, 0x1.5e9edep-4, 0x1.6524addbd4d08p-4},
        {-0x1.6f26a2p-9, 0x1.6df614p-5, 0x1.6eae11d635b9dp-5},
        {-0x1.6a447ep-7, 0x0p+0, 0x1.6a447ep-7},
    }},

};
// clang-format on

class Fnv1a {
 public:
  void add(double value) {
    const auto bits = std::bit_cast<std::uint64_t>(value);
    for (int i = 0; i < 8; ++i) hash_ = (hash_ ^ ((bits >> (8 * i)) & 0xffu)) * 0x100000001b3ull;
  }
  std::uint64_t value() const { return hash_; }

 private:
  std::uint64_t hash_ = 0xcbf29ce484222325ull;
};

struct Fingerprint {
  std::uint64_t prefix_hash = 0, full_hash = 0;
  std::vector<Input> samples;
  long misrounded = 0;  // by more than 0.5001 ulp, judged in long double
};

// Hashes the first `count` results. With `pickSamples` and a precise reference, also picks the
// inputs whose results lie furthest beyond a rounding midpoint (the library rounded the wrong
// way) and nearest one, where libraries part first; without a reference, spaced inputs.
Fingerprint fingerprint(const Function& f, long count, bool pickSamples) {
  SplitMix64 g(f.seed);
  Fnv1a hash;
  Fingerprint result;
  std::vector<std::pair<long double, Input>> beyond, near;
  for (long i = 0; i < count; ++i) {
    const Input in = f.input(g);
    const double value = f.value(in);
    hash.add(value);
    if (i + 1 == kPrefixCount) result.prefix_hash = hash.value();
    if (!pickSamples || !std::isfinite(value) || value == 0.0) continue;
    if (f.precise) {
      const double ulp = std::nextafter(std::fabs(value), INFINITY) - std::fabs(value);
      const long double offset = std::fabs((f.precise(in) - value) / ulp);
      if (offset > 0.5001L) ++result.misrounded;
      (offset > 0.5L ? beyond : near).emplace_back(std::fabs(0.5L - offset), in);
    } else if (i % (count / 4) == 0) {
      result.samples.push_back(in);
    }
  }
  result.full_hash = hash.value();
  auto take = [&](std::vector<std::pair<long double, Input>>& list, bool furthest) {
    std::stable_sort(list.begin(), list.end(), [&](const auto& x, const auto& y) {
      return furthest ? x.first > y.first : x.first < y.first;
    });
    for (std::size_t i = 0; i < list.size() && i < 2; ++i) result.samples.push_back(list[i].second);
  };
  take(beyond, true);
  take(near, false);
  return result;
}

const Expected* expectedFor(const char* name) {
  for (const Expected& e : kExpected) {
    if (std::string(e.name) == name) return &e;
  }
  return nullptr;
}

std::string hex(double v) {
  char text[64];
  std::snprintf(text, sizeof text, "%a", v);
  return text;
}

TEST(LibmFingerprint, PrintTableWhenAsked) {
  if (std::getenv("LIBDROM_PRINT_LIBM_TABLE") == nullptr) GTEST_SKIP() << "not asked";
  for (const Function& f : functions()) {
    const Fingerprint r = fingerprint(f, kFullCount, true);
    if (f.precise) std::printf("    // %ld of %ld misrounded\n", r.misrounded, kFullCount);
    std::printf("    {\"%s\", 0x%016llxull, 0x%016llxull, {\n", f.name,
                static_cast<unsigned long long>(r.prefix_hash),
                static_cast<unsigned long long>(r.full_hash));
    for (const Input& in : r.samples) {
      std::printf("        {%s, %s, %s},\n", hex(in.a).c_str(), hex(in.b).c_str(),
                  hex(f.value(in)).c_str());
    }
    std::printf("    }},\n");
  }
}

TEST(LibmFingerprint, SamplesGiveTheRecordedBits) {
  for (const Function& f : functions()) {
    const Expected* e = expectedFor(f.name);
    ASSERT_NE(e, nullptr) << f.name << " has no recorded values";
    for (const Sample& s : e->samples) {
      const double got = f.value({s.a, s.b});
      EXPECT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(s.expected))
          << f.name << "(" << hex(s.a) << ", " << hex(s.b) << ") gave " << hex(got) << ", recorded "
          << hex(s.expected);
    }
  }
}

TEST(LibmFingerprint, ResultsOnTheFiltersRangesGiveTheRecordedHashes) {
  const long count =
      testing_support::scaledCount(kFullCount) < kFullCount ? kPrefixCount : kFullCount;
  for (const Function& f : functions()) {
    const Expected* e = expectedFor(f.name);
    ASSERT_NE(e, nullptr) << f.name << " has no recorded values";
    const Fingerprint r = fingerprint(f, count, false);
    EXPECT_EQ(r.prefix_hash, e->prefix_hash)
        << f.name << " differs within its first " << kPrefixCount
        << " inputs from the recorded results: seeded runs on this machine will diverge";
    if (count == kFullCount) {
      EXPECT_EQ(r.full_hash, e->full_hash)
          << f.name << " differs within its " << kFullCount
          << " inputs from the recorded results: seeded runs on this machine will diverge";
    }
  }
}

}  // namespace
}  // namespace libdrom::localization
