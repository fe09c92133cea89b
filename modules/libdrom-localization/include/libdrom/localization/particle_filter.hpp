#pragma once
// The particle filter as a plain object: no thread, no lock, no odometry source. The caller
// drives it step by step (seed, move, observe) and reads the estimate and the cloud. The
// threaded `Localization` service wraps one of these; offline tools (simulation, replay,
// tuning) drive it directly.
//
// Determinism. Two filters built from the same configuration and map and given the same calls
// in the same order hold bit-identical clouds. A copy carries the generator state along, so a
// copy and its original given the same calls stay identical too.
//
// Not thread-safe: one thread at a time. Steps allocate only when the cloud grows.

#include <Eigen/Core>
#include <optional>
#include <span>
#include <vector>

#include "libdrom/localization/random.hpp"
#include "libdrom/localization/records.hpp"
#include "libdrom/map/frozen_map.hpp"
#include "libdrom/map/world_map.hpp"

namespace libdrom::localization {

class ParticleFilter {
 public:
  explicit ParticleFilter(LocalizationConfig config = {},
                          std::optional<map::WorldMap> tableMap = std::nullopt);

  // Every step throws std::invalid_argument, before changing anything, for input that would
  // make the cloud non-finite: a non-finite pose or step, or a deviation above 1e37.

  // Re-seeds the cloud tightly (1e-4 on each axis) around `pose`; the estimate becomes `pose`.
  void seed(const Pose& pose);
  // Re-seeds the cloud with per-axis deviations (x m, y m, heading rad); a deviation below 1e-6
  // acts as 1e-6 and a non-finite one as 1e-4. The estimate becomes `pose`.
  void seed(const Pose& pose, const Eigen::Vector3d& spread);
  // Moves every particle by one odometry step (dx, dy in the odometry frame, wrapped heading
  // change) with noise, then refreshes the estimate. An empty cloud is seeded at the estimate
  // first.
  void move(const Pose& delta);
  // Scores the cloud against the observation, normalises, resamples a degenerate cloud,
  // re-draws a share of it around the observed pose and refreshes the estimate. An empty cloud
  // is seeded from the observation first. Pose values on axes with a non-finite sigma are not
  // used and may be anything.
  void observe(const Observation& observation);

  const Pose& estimate() const { return estimate_; }
  std::span<const Particle> particles() const { return particles_; }
  const LocalizationConfig& config() const { return config_; }
  const std::optional<map::WorldMap>& tableMap() const { return tableMap_; }
  const Mt19937& rng() const { return rng_; }

  // The building blocks of observe(), for tools and tests that study one of them.
  double logWeight(const Particle& particle, const Observation& observation) const;
  void normalizeWeights();
  double effectiveSampleSize() const;
  void resample();
  void updateEstimate();

  // Restores a saved state (a replay starting mid-run, a test's hand-made cloud).
  void setParticles(std::vector<Particle> particles);
  void setEstimate(const Pose& estimate) { estimate_ = estimate; }
  void setRng(const Mt19937& rng) { rng_ = rng; }

 private:
  void integrate(const Observation& observation);
  void scoreParticles(const Observation& observation);

  LocalizationConfig config_;
  std::optional<map::WorldMap> tableMap_;
  // tableMap_ frozen with its grid for the per-particle queries; copies share it.
  std::optional<map::FrozenWorldMap> tableView_;
  Pose estimate_;
  std::vector<Particle> particles_;
  Mt19937 rng_;
  std::vector<Particle> resampleBuffer_;  // reused so that resampling does not allocate
  std::vector<double> drawBuffer_;        // a motion step's Gaussian pairs, reused likewise
  std::vector<float> headingBuffer_;      // the estimate's headings, reused likewise
  std::vector<double> sinCosBuffer_;      // and their sines then cosines
};

// Throws std::invalid_argument when `observation` holds a non-finite pose value that a filter
// would use (on an axis with a finite sigma, or anywhere when it seeds from the pose) or a
// sigma above 1e37.
void validateObservation(const Observation& observation, bool seedsFromPose);

}  // namespace libdrom::localization
