// The filter's generator must reproduce the standard library's sequences exactly.

#include "libdrom/localization/random.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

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

}  // namespace
}  // namespace libdrom::localization
