// x86-64 builds pick the generator's AVX2 loops at run time where the processor has them; both
// paths must give the same bits, or seeded runs would depend on the processor. The portable
// copy is the same source compiled without the clones (random_portable.cpp). Elsewhere both are
// the same code, and the comparison still holds.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "libdrom/localization/random.hpp"
#include "random_paths.hpp"
#include "random_portable.hpp"
#include "test_scale.hpp"

namespace libdrom::localization {
namespace {

std::vector<std::uint32_t> dispatchedWords(std::uint32_t seed,
                                           const std::vector<std::size_t>& sizes) {
  Mt19937 rng(seed);
  std::vector<std::uint32_t> out;
  for (const std::size_t size : sizes) {
    const std::size_t at = out.size();
    out.resize(at + size);
    rng.fill(out.data() + at, size);
  }
  return out;
}

std::vector<double> dispatchedPairBatches(std::uint32_t seed,
                                          const std::vector<std::size_t>& batches) {
  Mt19937 rng(seed);
  std::vector<double> out, scratch;
  for (const std::size_t count : batches) {
    const std::size_t at = out.size();
    out.resize(at + 2 * count);
    scratch.resize(2 * count);
    drawPolarPairs(rng, out.data() + at, scratch.data(), count);
    out.push_back(rng.canonical());
  }
  return out;
}

// Sizes from 1 to `largest`, so that reads straddle refills at every offset.
std::vector<std::size_t> sizes(std::size_t total, std::size_t largest, std::uint32_t seed) {
  std::vector<std::size_t> list;
  std::uint32_t state = seed;
  for (std::size_t sum = 0; sum < total;) {
    state = state * 1664525u + 1013904223u;
    const std::size_t size = 1 + (state >> 8) % largest;
    list.push_back(size);
    sum += size;
  }
  return list;
}

const char* dispatchedPath() {
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
  return __builtin_cpu_supports("avx2") ? "avx2" : "default";
#else
  return "portable (no run-time selection on this target)";
#endif
}

TEST(RandomDispatch, WordsMatchThePortableLoops) {
  std::printf("dispatched path: %s%s\n", dispatchedPath(),
              detail::scalarDrawsForced() ? " (LIBDROM_SCALAR_DRAWS: one at a time)" : "");
  const auto total = static_cast<std::size_t>(testing_support::scaledCount(4'000'000));
  for (const std::uint32_t seed : {5489u, 0x5EED1234u}) {
    const auto plan = sizes(total, 2000, seed);
    const auto dispatched = dispatchedWords(seed, plan);
    const auto portable = localization_portable::fillWords(seed, plan);
    ASSERT_EQ(dispatched.size(), portable.size());
    for (std::size_t i = 0; i < dispatched.size(); ++i) {
      ASSERT_EQ(dispatched[i], portable[i]) << "seed " << seed << ", word " << i;
    }
  }
}

TEST(RandomDispatch, PolarPairsMatchThePortableLoops) {
  // Batches as motion steps draw them: three pairs per two particles, from one particle to
  // large clouds.
  const auto total = static_cast<std::size_t>(testing_support::scaledCount(1'000'000));
  for (const std::uint32_t seed : {99u, 0x5EED1234u}) {
    auto plan = sizes(total, 1500, seed);
    const auto dispatched = dispatchedPairBatches(seed, plan);
    const auto portable = localization_portable::drawPairBatches(seed, plan);
    ASSERT_EQ(dispatched.size(), portable.size());
    for (std::size_t i = 0; i < dispatched.size(); ++i) {
      ASSERT_EQ(std::bit_cast<std::uint64_t>(dispatched[i]),
                std::bit_cast<std::uint64_t>(portable[i]))
          << "seed " << seed << ", value " << i << ": " << std::hexfloat << dispatched[i] << " vs "
          << portable[i];
    }
  }
}

}  // namespace
}  // namespace libdrom::localization
