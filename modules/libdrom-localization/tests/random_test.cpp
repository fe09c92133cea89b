// The filter's generator must reproduce the standard library's sequences exactly.

#include "libdrom/localization/random.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "random_paths.hpp"

namespace libdrom::localization {
namespace {

bool sameBits(double a, double b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

TEST(Mt19937, MatchesTheStandardEngineForSeveralSeeds) {
  for (const std::uint32_t seed : {0u, 1u, 5489u, 0x5EED1234u, 0xFFFFFFFFu}) {
    Mt19937 fast(seed);
    std::mt19937 reference(seed);
    for (int i = 0; i < 5000; ++i)
      ASSERT_EQ(fast(), reference()) << "seed " << seed << " word " << i;
  }
}

TEST(Gaussian, TenMillionDrawsMatchTheStandardNormalDistribution) {
  // Deviations change every block, as each filter step makes its own generators; the spare
  // is per object, so each block starts without one.
  Mt19937 fast(0x5EED1234u);
  std::mt19937 reference(0x5EED1234u);
  const double sigmas[] = {1e-6, 0.002, 0.0022, 0.01, 0.35, 1.0, 7.5};
  long mismatches = 0;
  long draws = 0;
  for (int block = 0; draws < 10'000'000; ++block) {
    const double sigma = sigmas[block % 7];
    Gaussian mine(sigma);
    std::normal_distribution<double> theirs(0.0, sigma);
    const int length = 1 + (block * 7919) % 3001;  // odd and even lengths leave spares behind
    for (int i = 0; i < length; ++i, ++draws) {
      mismatches += !sameBits(mine(fast), theirs(reference));
    }
    if (block % 11 == 0) {  // the canonical uniform is drawn between blocks, as resampling does
      mismatches += !sameBits(fast.canonical(), std::generate_canonical<double, 53>(reference));
    }
  }
  EXPECT_EQ(mismatches, 0);
  EXPECT_EQ(fast(), reference()) << "both streams consumed the same number of words";
}

TEST(PolarPairs, BatchedPairsAreWhatThreeInterleavedGeneratorsDraw) {
  // A motion step hands pair k to axis k % 3 and gives every other particle the spares; odd
  // cloud sizes leave the last spares unused, just as the per-axis generators would.
  for (const std::size_t particles : {1u, 2u, 3u, 7u, 128u, 129u}) {
    Mt19937 batched(99);
    Mt19937 oneByOne(99);
    const std::size_t pairCount = 3 * ((particles + 1) / 2);
    std::vector<double> pairs(2 * pairCount), scratch(2 * pairCount);
    drawPolarPairs(batched, pairs.data(), scratch.data(), pairCount);
    Gaussian axes[3] = {Gaussian(1.0), Gaussian(1.0), Gaussian(1.0)};
    long mismatches = 0;
    for (std::size_t i = 0; i < particles; ++i) {
      for (std::size_t axis = 0; axis < 3; ++axis) {
        const double expected = axes[axis](oneByOne);
        mismatches += !sameBits(pairs[6 * (i / 2) + 2 * axis + i % 2] * 1.0 + 0.0, expected);
      }
    }
    EXPECT_EQ(mismatches, 0) << particles;
    EXPECT_EQ(batched(), oneByOne()) << particles << ": same number of words consumed";
  }
}

TEST(PolarPairs, BlockedDrawsStopWhereTheOneAtATimeLoopStops) {
  // The blocked path forms candidates ahead from the generator's block and must take only the
  // words of those it keeps up to the last pair: from any read position (a candidate's words
  // may straddle a refill), for counts that end mid block, at a block's end and after several,
  // and from a restored generator.
  struct Case {
    std::size_t skipped;  // words read before the draw
    std::size_t count;    // pairs drawn
    bool restored;        // the generator saved and restored after the skipped words
  };
  const Case cases[] = {{0, 1, false},      {1, 1, false},     {2, 3, false},   {3, 2, false},
                        {621, 1, false},    {622, 5, false},   {623, 9, false}, {624, 1, false},
                        {0, 122, false},    {0, 123, false},   {0, 156, false}, {5, 157, false},
                        {1000, 500, false}, {77, 3000, false}, {301, 40, true}, {623, 200, true}};
  for (const Case& c : cases) {
    Mt19937 blocked(0x5EED1234u);
    blocked.discard(c.skipped);
    if (c.restored) blocked = Mt19937::restore(blocked.state(), blocked.position());
    Mt19937 oneByOne = blocked;
    std::vector<double> got(2 * c.count), expected(2 * c.count), scratch(2 * c.count);
    detail::drawPolarPairsBlocked(blocked, got.data(), scratch.data(), c.count);
    detail::drawPolarPairsScalar(oneByOne, expected.data(), c.count);
    long mismatches = 0;
    for (std::size_t i = 0; i < got.size(); ++i) mismatches += !sameBits(got[i], expected[i]);
    EXPECT_EQ(mismatches, 0) << "skipped " << c.skipped << ", count " << c.count;
    EXPECT_TRUE(blocked == oneByOne)
        << "skipped " << c.skipped << ", count " << c.count << ": positions " << blocked.position()
        << " and " << oneByOne.position();
  }
}

TEST(PolarPairs, TheServicesMixOfDrawsMatchesTheStandardLibrary) {
  // Motion steps' batches, seeding's and observations' single draws and resampling's uniform,
  // interleaved on one generator as the service takes them.
  Mt19937 fast(2024);
  std::mt19937 reference(2024);
  std::vector<double> pairs, scratch;
  long mismatches = 0;
  std::uint32_t plan = 12345;
  for (int step = 0; step < 3000; ++step) {
    plan = plan * 1664525u + 1013904223u;
    const std::uint32_t choice = plan >> 8;
    if (choice % 4 < 2) {
      const std::size_t groups = 1 + choice / 4 % 700;
      pairs.resize(6 * groups);
      scratch.resize(6 * groups);
      drawPolarPairs(fast, pairs.data(), scratch.data(), 3 * groups);
      for (std::size_t g = 0; g < groups; ++g) {
        std::normal_distribution<double> axes[3];
        for (std::size_t half = 0; half < 2; ++half) {
          for (std::size_t axis = 0; axis < 3; ++axis) {
            mismatches +=
                !sameBits(pairs[6 * g + 2 * axis + half] * 1.0 + 0.0, axes[axis](reference));
          }
        }
      }
    } else if (choice % 4 == 2) {
      Gaussian mine(0.02);
      std::normal_distribution<double> theirs(0.0, 0.02);
      for (std::uint32_t i = 0; i <= choice / 4 % 5; ++i) {
        mismatches += !sameBits(mine(fast), theirs(reference));
      }
    } else {
      mismatches += !sameBits(fast.canonical(), std::generate_canonical<double, 53>(reference));
    }
  }
  EXPECT_EQ(mismatches, 0);
  EXPECT_EQ(fast(), reference()) << "both streams consumed the same number of words";
}

}  // namespace
}  // namespace libdrom::localization
