// The long sampled check of the filter's draws, outside the test suite (scripts/check-draws):
//   draws  the service's mix of batched polar pairs, single Gaussian draws and canonical
//          uniforms from one generator, against std::mt19937, std::normal_distribution<double>
//          and std::generate_canonical<double, 53>, value for value and bit for bit;
//   logs   the batch log against std::log on the polar method's own r^2 values, with how often
//          the fast path decided, how far from a midpoint glibc was seen to round the other way
//          (from the fast path's estimate), and on x86-64 the estimate's error against a
//          quadruple-precision log on every 64th value.
// Usage: draws_sampled THREADS DRAWS LOGS [FIRST_SEED]   (counts in millions)

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "exact_log.hpp"
#include "libdrom/localization/random.hpp"
#include "random_paths.hpp"
#if defined(__x86_64__)
#include <quadmath.h>
#endif

namespace {

using libdrom::localization::drawPolarPairs;
using libdrom::localization::Gaussian;
using libdrom::localization::Mt19937;
namespace detail = libdrom::localization::detail;

std::uint64_t bits(double v) {
  return std::bit_cast<std::uint64_t>(v);
}

struct DrawTally {
  long values = 0;
  long mismatches = 0;
};

// One seed's stream: batches of 3g pairs as motion steps take them, handed to three axes and
// their spares, single draws of a few Gaussians as seeding and observations take them, and the
// resampling uniform.
DrawTally drawStream(std::uint32_t seed, long wanted) {
  Mt19937 mine(seed);
  std::mt19937 reference(seed);
  DrawTally tally;
  std::vector<double> pairs, scratch;
  std::uint32_t plan = seed * 2654435761u + 1u;
  auto next = [&plan](std::uint32_t range) {
    plan = plan * 1664525u + 1013904223u;
    return (plan >> 8) % range;
  };
  while (tally.values < wanted) {
    const std::uint32_t kind = next(8);
    if (kind < 5) {
      const std::size_t groups = 1 + next(kind == 0 ? 4000 : 60);
      const std::size_t count = 3 * groups;
      pairs.resize(2 * count);
      scratch.resize(2 * count);
      drawPolarPairs(mine, pairs.data(), scratch.data(), count);
      for (std::size_t g = 0; g < groups; ++g) {
        std::normal_distribution<double> axes[3];
        for (int half = 0; half < 2; ++half) {
          for (std::size_t axis = 0; axis < 3; ++axis) {
            const double expected = axes[axis](reference);
            const double got = pairs[2 * (3 * g + axis) + half] * 1.0 + 0.0;
            tally.mismatches += bits(got) != bits(expected);
          }
        }
      }
      tally.values += static_cast<long>(2 * count);
    } else if (kind < 7) {
      const double sigma = kind == 5 ? 0.02 : 1.0;
      Gaussian one(sigma);
      std::normal_distribution<double> theirs(0.0, sigma);
      const std::uint32_t length = 1 + next(7);
      for (std::uint32_t i = 0; i < length; ++i) {
        tally.mismatches += bits(one(mine)) != bits(theirs(reference));
      }
      tally.values += length;
    } else {
      tally.mismatches +=
          bits(mine.canonical()) != bits(std::generate_canonical<double, 53>(reference));
      tally.values += 1;
    }
  }
  for (int i = 0; i < 700; ++i) tally.mismatches += mine() != reference();
  return tally;
}

struct LogTally {
  long values = 0;
  long mismatches = 0;
  long decided = 0;
  long libraryOffRounding = 0;  // glibc's result is not the fast path's rounding
  double libraryWorst = 0.0;    // the farthest from a midpoint that happened, in ulp
  double ownWorst = 0.0;        // the estimate's largest error against the quad log, in ulp
  long ownChecked = 0;
};

double ulpBelow(double r) {
  const double magnitude = std::fabs(r);
  return magnitude - std::bit_cast<double>(bits(magnitude) - 1u);
}

LogTally logStream(std::uint32_t seed, long wanted) {
  Mt19937 rng(seed);
  constexpr std::size_t kBatch = 4096;
  std::vector<double> r2s(kBatch), fast(kBatch), exact(kBatch);
  LogTally tally;
  while (tally.values < wanted) {
    for (double& r2 : r2s) {
      do {
        const double x = 2.0 * rng.canonical() - 1.0;
        const double y = 2.0 * rng.canonical() - 1.0;
        r2 = x * x + y * y;
      } while (r2 > 1.0 || r2 == 0.0);
    }
    detail::logFastPath(r2s.data(), kBatch, fast.data());
    detail::logExact(r2s.data(), kBatch, exact.data());
    for (std::size_t i = 0; i < kBatch; ++i) {
      const double library = std::log(r2s[i]);
      tally.mismatches += bits(exact[i]) != bits(library);
      const bool decided = !std::isnan(fast[i]);
      tally.decided += decided;
      if (decided && (i % 64 != 0)) continue;
      const detail::LogProbe probe = detail::probeLogFastPath(r2s[i]);
      if (probe.value != 0.0 && bits(probe.value) != bits(library)) {
        ++tally.libraryOffRounding;
        const double past = 0.5 - std::fabs(probe.residual) / ulpBelow(probe.value);
        tally.libraryWorst = std::max(tally.libraryWorst, past);
      }
#if defined(__x86_64__)
      if (i % 64 == 0 && probe.value != 0.0 && r2s[i] < 1.0 - 0x1p-7) {
        const __float128 truth = logq(static_cast<__float128>(r2s[i]));
        const __float128 estimate =
            static_cast<__float128>(probe.value) + static_cast<__float128>(probe.residual);
        const double error = static_cast<double>(fabsq(truth - estimate) / ulpBelow(probe.value));
        tally.ownWorst = std::max(tally.ownWorst, error);
        ++tally.ownChecked;
      }
#endif
    }
    tally.values += kBatch;
  }
  return tally;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: draws_sampled THREADS DRAWS LOGS [FIRST_SEED] (millions)\n");
    return 2;
  }
  const int threads = std::max(1, std::atoi(argv[1]));
  const long draws = std::atol(argv[2]) * 1'000'000L;
  const long logs = std::atol(argv[3]) * 1'000'000L;
  const auto firstSeed = static_cast<std::uint32_t>(argc > 4 ? std::atol(argv[4]) : 1);
  std::printf("draws_sampled: %d threads, %ld draws, %ld logs, seeds from %u%s\n", threads, draws,
              logs, firstSeed, detail::scalarDrawsForced() ? " (LIBDROM_SCALAR_DRAWS)" : "");

  // Each thread takes seeds in turn, 10^8 values a seed.
  constexpr long kPerSeed = 100'000'000;
  std::mutex lock;
  DrawTally drawTotal;
  LogTally logTotal;
  std::atomic<long> nextDrawSeed{0}, nextLogSeed{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (long s; (s = nextDrawSeed++) * kPerSeed < draws;) {
        const DrawTally one = drawStream(firstSeed + static_cast<std::uint32_t>(s),
                                         std::min(kPerSeed, draws - s * kPerSeed));
        const std::lock_guard guard(lock);
        drawTotal.values += one.values;
        drawTotal.mismatches += one.mismatches;
      }
      for (long s; (s = nextLogSeed++) * kPerSeed < logs;) {
        const LogTally one = logStream(0x9E3779B9u ^ (firstSeed + static_cast<std::uint32_t>(s)),
                                       std::min(kPerSeed, logs - s * kPerSeed));
        const std::lock_guard guard(lock);
        logTotal.values += one.values;
        logTotal.mismatches += one.mismatches;
        logTotal.decided += one.decided;
        logTotal.libraryOffRounding += one.libraryOffRounding;
        logTotal.libraryWorst = std::max(logTotal.libraryWorst, one.libraryWorst);
        logTotal.ownWorst = std::max(logTotal.ownWorst, one.ownWorst);
        logTotal.ownChecked += one.ownChecked;
      }
    });
  }
  for (std::thread& t : pool) t.join();

  std::printf("draws: %ld values, %ld mismatches\n", drawTotal.values, drawTotal.mismatches);
  std::printf("logs: %ld values, %ld mismatches; fast path decided %.3f%%\n", logTotal.values,
              logTotal.mismatches,
              100.0 * static_cast<double>(logTotal.decided) /
                  static_cast<double>(std::max(1L, logTotal.values)));
  std::printf(
      "  glibc rounded away from the estimate's rounding %ld times, at most %.5f ulp past "
      "a midpoint\n",
      logTotal.libraryOffRounding, logTotal.libraryWorst);
  if (logTotal.ownChecked > 0) {
    std::printf("  estimate error against the quad log: at most 2^%.2f ulp over %ld values\n",
                std::log2(logTotal.ownWorst), logTotal.ownChecked);
  }
  const bool ok = drawTotal.mismatches == 0 && logTotal.mismatches == 0;
  std::printf("%s\n", ok ? "all equal" : "MISMATCHES");
  return ok ? 0 : 1;
}
