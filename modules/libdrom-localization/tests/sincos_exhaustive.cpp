// Checks sinCosExact against the C library's std::sin / std::cos on every single float in
// [-pi, pi] (the float nearest pi lies just above it and is included), both the run-time
// selected path and the portable one. Prints the counts; exits non-zero on any mismatch.
// Also checks the fused sincos, which the compiler may substitute for a std::sin and std::cos
// of the same argument.
//   sincos_exhaustive [THREADS] [--rows]
// --rows also prints, per table row, how far from a midpoint the library was seen to round
// away from the correctly rounded value.

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "exact_sincos.hpp"

namespace {

using libdrom::localization::detail::probeSinCosFastPath;
using libdrom::localization::detail::sinCosExact;
using libdrom::localization::detail::sinCosExactPortable;
using libdrom::localization::detail::sinCosFastPath;

constexpr std::uint32_t kLastBits = 0x40490fdbu;  // the float nearest pi
constexpr std::uint64_t kPerSign = std::uint64_t{kLastBits} + 1;
constexpr std::uint64_t kTotal = 2 * kPerSign;
constexpr std::size_t kBlock = 1 << 16;
constexpr int kRows = 202;

// Kept out of line so that the reference is the separate std::sin and std::cos, never a fused
// sincos.
[[gnu::noinline]] double librarySin(double x) {
  return std::sin(x);
}
[[gnu::noinline]] double libraryCos(double x) {
  return std::cos(x);
}

int rowOf(float angle) {
  return static_cast<int>(std::fabs(static_cast<double>(angle)) * 64.0 + 0.5);
}

bool sameBits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

float angleAt(std::uint64_t index) {
  const auto bits = static_cast<std::uint32_t>(index % kPerSign);
  return std::bit_cast<float>(index < kPerSign ? bits : bits | 0x80000000u);
}

double ulpBelow(double r) {
  const double magnitude = std::fabs(r);
  return magnitude - std::nextafter(magnitude, 0.0);
}

// The few angles that rank first by some distance, kept sorted.
template <bool kLargestFirst>
struct Ranking {
  static constexpr int kKept = 4;
  float angles[kKept] = {};
  double distances[kKept] = {};
  int size = 0;

  void offer(float angle, double distance) {
    int i = size < kKept ? size++ : kKept;
    if (i == kKept && !before(distance, distances[kKept - 1])) return;
    if (i == kKept) i = kKept - 1;
    for (; i > 0 && before(distance, distances[i - 1]); --i) {
      angles[i] = angles[i - 1];
      distances[i] = distances[i - 1];
    }
    angles[i] = angle;
    distances[i] = distance;
  }
  void merge(const Ranking& o) {
    for (int i = 0; i < o.size; ++i) offer(o.angles[i], o.distances[i]);
  }
  static bool before(double a, double b) { return kLargestFirst ? a > b : a < b; }
};

struct Counts {
  std::uint64_t checked = 0;
  std::uint64_t fast_sin = 0, fast_cos = 0;
  std::uint64_t mismatches_selected = 0, mismatches_portable = 0, sincos_differs = 0;
  // Among the values left to the library: those whose library result is not the rounding of
  // the fast estimate (so the library rounded away from the correctly rounded value), per
  // function (sin, cos), and how far from the midpoint the estimate lay for them (ulp), overall
  // and per table row.
  std::uint64_t library_differs[2] = {};
  Ranking<true> farthest_disagreement[2];
  double row_distance[2][kRows] = {};
  // The estimates nearest a midpoint.
  Ranking<false> nearest_midpoint[2];

  void add(const Counts& o) {
    checked += o.checked;
    fast_sin += o.fast_sin;
    fast_cos += o.fast_cos;
    mismatches_selected += o.mismatches_selected;
    mismatches_portable += o.mismatches_portable;
    sincos_differs += o.sincos_differs;
    for (int f = 0; f < 2; ++f) {
      library_differs[f] += o.library_differs[f];
      farthest_disagreement[f].merge(o.farthest_disagreement[f]);
      nearest_midpoint[f].merge(o.nearest_midpoint[f]);
      for (int r = 0; r < kRows; ++r)
        row_distance[f][r] = std::max(row_distance[f][r], o.row_distance[f][r]);
    }
  }
};

std::mutex printMutex;
int printedMismatches = 0;

void reportMismatch(const char* path, const char* function, float angle, double got,
                    double expected) {
  std::lock_guard lock(printMutex);
  if (++printedMismatches > 20) return;
  std::printf("MISMATCH %s %s(%a) = %a, library %a\n", path, function, static_cast<double>(angle),
              got, expected);
}

// One rejected value: how far from the midpoint its estimate lay, and whether the library
// rounded it the other way.
void examineRejected(int function, float angle, double estimate, double residual, double library,
                     Counts& counts) {
  const double distance = 0.5 - std::fabs(residual) / ulpBelow(estimate);
  counts.nearest_midpoint[function].offer(angle, distance);
  if (!sameBits(estimate, library)) {
    ++counts.library_differs[function];
    counts.farthest_disagreement[function].offer(angle, distance);
    double& row = counts.row_distance[function][rowOf(angle)];
    row = std::max(row, distance);
  }
}

Counts checkRange(std::atomic<std::uint64_t>& next) {
  Counts counts;
  std::vector<float> angles(kBlock);
  std::vector<double> sines(kBlock), cosines(kBlock), fastSines(kBlock), fastCosines(kBlock);
  std::vector<double> portableSines(kBlock), portableCosines(kBlock);
  for (;;) {
    const std::uint64_t start = next.fetch_add(kBlock);
    if (start >= kTotal) break;
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, kTotal - start));
    for (std::size_t i = 0; i < n; ++i) angles[i] = angleAt(start + i);
    sinCosFastPath(angles.data(), n, fastSines.data(), fastCosines.data());
    sinCosExact(angles.data(), n, sines.data(), cosines.data());
    sinCosExactPortable(angles.data(), n, portableSines.data(), portableCosines.data());
    for (std::size_t i = 0; i < n; ++i) {
      const double x = static_cast<double>(angles[i]);
      const double s = librarySin(x);
      const double c = libraryCos(x);
      double fusedSin, fusedCos;
      ::sincos(x, &fusedSin, &fusedCos);
      counts.sincos_differs += !sameBits(fusedSin, s) || !sameBits(fusedCos, c);
      if (!sameBits(sines[i], s)) {
        ++counts.mismatches_selected;
        reportMismatch("selected", "sin", angles[i], sines[i], s);
      }
      if (!sameBits(cosines[i], c)) {
        ++counts.mismatches_selected;
        reportMismatch("selected", "cos", angles[i], cosines[i], c);
      }
      if (!sameBits(portableSines[i], s)) {
        ++counts.mismatches_portable;
        reportMismatch("portable", "sin", angles[i], portableSines[i], s);
      }
      if (!sameBits(portableCosines[i], c)) {
        ++counts.mismatches_portable;
        reportMismatch("portable", "cos", angles[i], portableCosines[i], c);
      }
      const bool sinDecided = !std::isnan(fastSines[i]);
      const bool cosDecided = !std::isnan(fastCosines[i]);
      counts.fast_sin += sinDecided;
      counts.fast_cos += cosDecided;
      if (!sinDecided || !cosDecided) {
        const auto probe = probeSinCosFastPath(angles[i]);
        if (!sinDecided)
          examineRejected(0, angles[i], probe.sin_value, probe.sin_residual, s, counts);
        if (!cosDecided)
          examineRejected(1, angles[i], probe.cos_value, probe.cos_residual, c, counts);
      }
    }
    counts.checked += n;
  }
  return counts;
}

}  // namespace

int main(int argc, char** argv) {
  int threads = 2;
  bool rows = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rows") == 0) {
      rows = true;
    } else {
      threads = std::atoi(argv[i]);
      if (threads < 1) {
        std::fprintf(stderr, "usage: sincos_exhaustive [THREADS] [--rows]\n");
        return 2;
      }
    }
  }
  const auto begin = std::chrono::steady_clock::now();
  std::atomic<std::uint64_t> next{0};
  std::vector<Counts> results(static_cast<std::size_t>(threads));
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&, t] { results[static_cast<std::size_t>(t)] = checkRange(next); });
  for (auto& w : workers) w.join();
  Counts total;
  for (const auto& r : results) total.add(r);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();

  const auto share = [&](std::uint64_t n) {
    return 100.0 * static_cast<double>(n) / static_cast<double>(total.checked);
  };
  std::printf("values checked:            %llu (every float in [-pi, pi], %d threads)\n",
              static_cast<unsigned long long>(total.checked), threads);
  std::printf("fast path share:           sin %.3f%%, cos %.3f%%\n", share(total.fast_sin),
              share(total.fast_cos));
  std::printf("mismatches (run-time path): %llu\n",
              static_cast<unsigned long long>(total.mismatches_selected));
  std::printf("mismatches (portable path): %llu\n",
              static_cast<unsigned long long>(total.mismatches_portable));
  std::printf("sincos differing from sin, cos: %llu\n",
              static_cast<unsigned long long>(total.sincos_differs));
  const char* names[2] = {"sin", "cos"};
  for (int f = 0; f < 2; ++f) {
    const auto& far = total.farthest_disagreement[f];
    std::printf(
        "%s: library rounds away from the correctly rounded value %llu times, at most "
        "%.5f ulp from a midpoint; farthest at",
        names[f], static_cast<unsigned long long>(total.library_differs[f]),
        far.size > 0 ? far.distances[0] : 0.0);
    for (int i = 0; i < far.size; ++i) std::printf(" %a", static_cast<double>(far.angles[i]));
    std::printf("\n%s: estimates nearest a midpoint at", names[f]);
    const auto& near = total.nearest_midpoint[f];
    for (int i = 0; i < near.size; ++i)
      std::printf(" %a (%.2g ulp)", static_cast<double>(near.angles[i]), near.distances[i]);
    std::printf("\n");
  }
  std::printf("time:                      %.1f s\n", seconds);
  if (rows) {
    for (int r = 0; r < kRows; ++r)
      std::printf("row %3d: sin %.5f cos %.5f\n", r, total.row_distance[0][r],
                  total.row_distance[1][r]);
  }
  const bool ok = total.checked == kTotal && total.mismatches_selected == 0 &&
                  total.mismatches_portable == 0 && total.sincos_differs == 0;
  std::printf("%s\n", ok ? "OK" : "FAILED");
  return ok ? 0 : 1;
}
