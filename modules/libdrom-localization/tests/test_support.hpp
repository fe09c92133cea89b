#pragma once
// Shared test helpers: access to the service's own state, readable pose comparisons
// and an independent reference for the generator's Gaussian draws.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "libdrom/localization/estimator_options.hpp"
#include "libdrom/localization/localization.hpp"

namespace libdrom::localization {

// The service's own state, for tests of the tick rules and of observe(). The filter
// arithmetic is tested through ParticleFilter itself.
struct LocalizationTestAccess {
  // Runs f while holding the service's mutex, so f should touch members directly and not call
  // methods that lock it again. The plain auto return type yields a value, never a reference that
  // would outlive the lock.
  template <typename F>
  static auto locked(Localization& service, F&& f) {
    const std::lock_guard lock(service.mutex);
    return f();
  }
  static Pose anchor(Localization& s) {
    return locked(s, [&] { return s.tracker.anchor(); });
  }
  static bool initialized(Localization& s) {
    return locked(s, [&] { return s.tracker.initialized(); });
  }
  // Hands out a copy, so drawing from it does not advance the service's own generator.
  static Mt19937 rng(Localization& s) {
    return locked(s, [&] { return s.filter.rng(); });
  }
  // Read without the mutex, so call it from the thread that starts and stops the service.
  static std::uint64_t daemonId(const Localization& s) { return s.daemon.id; }
};

namespace testing_support {

inline std::string describe(const Pose& p) {
  char buffer[256];
  // %a shows the exact bits, and nine significant digits are enough to tell any two floats apart.
  std::snprintf(buffer, sizeof buffer, "(x=%a [%.9g], y=%a [%.9g], z=%a [%.9g], heading=%a [%.9g])",
                static_cast<double>(p.position.x), static_cast<double>(p.position.x),
                static_cast<double>(p.position.y), static_cast<double>(p.position.y),
                static_cast<double>(p.position.z), static_cast<double>(p.position.z),
                static_cast<double>(p.heading), static_cast<double>(p.heading));
  return buffer;
}

// Bit-exact pose comparison that prints both poses as hex floats.
inline ::testing::AssertionResult samePose(const Pose& actual, const Pose& expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "\n  actual:   " << describe(actual) << "\n  expected: " << describe(expected);
}

// Sizes are compared first so that one index is valid in both clouds. The check ends at the first
// particle that differs. Weights are compared as bytes, so 0.0 and -0.0 differ while identical
// NaNs match.
inline ::testing::AssertionResult sameCloud(std::span<const Particle> actual,
                                            std::span<const Particle> expected) {
  if (actual.size() != expected.size()) {
    return ::testing::AssertionFailure()
           << "cloud sizes differ: " << actual.size() << " vs " << expected.size();
  }
  for (std::size_t i = 0; i < actual.size(); ++i) {
    if (!(actual[i].pose == expected[i].pose) ||
        std::memcmp(&actual[i].weight, &expected[i].weight, sizeof(double)) != 0) {
      char weights[96];
      std::snprintf(weights, sizeof weights, "weights %a vs %a", actual[i].weight,
                    expected[i].weight);
      return ::testing::AssertionFailure()
             << "particle " << i << " differs:\n  actual:   " << describe(actual[i].pose)
             << "\n  expected: " << describe(expected[i].pose) << "\n  " << weights;
    }
  }
  return ::testing::AssertionSuccess();
}

// The documented draws, computed from raw generator words rather than the library.
class ReferenceGaussian {
 public:
  explicit ReferenceGaussian(double sigma) : sigma_(sigma) {}

  static double canonical(std::mt19937& rng) {
    // The first word is the low half and the second the high half, so a = 0 and b = 2^31 give 0.5.
    // Separate statements fix the order of the two draws, which a single expression would leave
    // open.
    const double a = static_cast<double>(rng());
    const double b = static_cast<double>(rng());
    double u = (a + b * 4294967296.0) * 0x1p-64;
    // With both words at their maximum the sum 2^64 - 1 rounds up to 2^64 and u becomes 1. The
    // largest double below 1 keeps the range half-open.
    if (u >= 1.0) u = 1.0 - 0x1p-53;
    return u;
  }

  double operator()(std::mt19937& rng) {
    // Each accepted point yields two values, so every second call returns the stored one and uses
    // no generator words. The spare is kept unscaled and multiplied by sigma here.
    if (hasSpare_) {
      hasSpare_ = false;
      return spare_ * sigma_;
    }
    double x, y, r2;
    do {
      x = 2.0 * canonical(rng) - 1.0;
      y = 2.0 * canonical(rng) - 1.0;
      r2 = x * x + y * y;
    } while (r2 > 1.0 || r2 == 0.0);
    // For x = y = 0.5, r2 is 0.5 and m about 1.665, so both values are about 0.833 before scaling.
    // y is returned first and x kept; swapping them would change the sequence.
    const double m = std::sqrt(-2.0 * std::log(r2) / r2);
    spare_ = x * m;
    hasSpare_ = true;
    return y * m * sigma_;
  }

 private:
  double sigma_;
  double spare_ = 0.0;
  bool hasSpare_ = false;
};

// Copies the particles, so the snapshot stays as it is when the filter moves on.
inline std::vector<Particle> cloudOf(const ParticleFilter& filter) {
  const auto cloud = filter.particles();
  return {cloud.begin(), cloud.end()};
}

inline Pose makePose(float x, float y, float heading, float z = 0.0f) {
  return Pose{{x, y, z}, heading};
}

// With manualStart the test calls tick() itself and so decides exactly how many passes run. Config
// comes first here, while the constructor takes the odometry first.
inline std::unique_ptr<Localization> manualService(
    LocalizationConfig config = {}, std::shared_ptr<odometry::IOdometry> odometry = nullptr,
    std::optional<map::WorldMap> tableMap = std::nullopt) {
  return std::make_unique<Localization>(std::move(odometry), config, std::move(tableMap),
                                        Localization::manualStart);
}

// The filter LocalizationConfig alone describes: the one the service runs, whose steps these
// tests pin down (a filter built without options is the recommended estimator).
inline ParticleFilter specifiedFilter(LocalizationConfig config = {}) {
  return ParticleFilter(config, std::nullopt, EstimatorOptions::specified());
}
inline ParticleFilter specifiedFilter(LocalizationConfig config, map::WorldMap tableMap) {
  return ParticleFilter(config, std::move(tableMap), EstimatorOptions::specified());
}

// The particle-frame model with every noise term at zero and no re-drawing: steps and
// observations move the cloud exactly as the arithmetic says.
inline EstimatorOptions quietOptions() {
  EstimatorOptions options = EstimatorOptions::specified();
  options.motion.motion_model = MotionModel::ParticleFrame;
  options.motion.along_noise_per_m = 0.0;
  options.motion.across_noise_per_m = 0.0;
  options.motion.heading_noise_per_m = 0.0;
  options.motion.heading_noise_per_rad = 0.0;
  options.motion.step_translation_noise_m = 0.0;
  options.motion.step_heading_noise_rad = 0.0;
  options.weighting.injection = Injection::Never;
  return options;
}

}  // namespace testing_support
}  // namespace libdrom::localization
