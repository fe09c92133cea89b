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
// Options (estimator_options.hpp) change the motion model, the weighting and the injection;
// their defaults leave every step exactly as LocalizationConfig alone describes it.
//
// Time. Steps may carry the time of their odometry reading (nanoseconds on the odometry's
// clock, non-decreasing). The filter then keeps the last `history_ms` of odometry motion, and
// an observation may carry the time it was captured: it is folded in where the robot was then
// (see observe()).
//
// Not thread-safe: one thread at a time. Steps allocate only when the cloud, the odometry
// history or the set of surface sensors grows.

#include <Eigen/Core>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "libdrom/localization/estimator_options.hpp"
#include "libdrom/localization/measurement.hpp"
#include "libdrom/localization/random.hpp"
#include "libdrom/localization/range_reading.hpp"
#include "libdrom/localization/records.hpp"
#include "libdrom/localization/recovery.hpp"
#include "libdrom/map/frozen_map.hpp"
#include "libdrom/map/world_map.hpp"

namespace libdrom::localization {

// How sure the filter is: the weighted covariance of the cloud about its mean (x and y in
// metres, heading in radians; heading deviations are wrapped about the circular mean, so the
// cross terms with x and y stay meaningful across +-pi), the effective sample size of the
// normalised weights, and the number of particles.
struct Uncertainty {
  Eigen::Matrix3d covariance = Eigen::Matrix3d::Zero();
  double effective_sample_size = 0.0;
  std::size_t particle_count = 0;
};

class ParticleFilter {
 public:
  // Throws std::invalid_argument for options outside their accepted ranges.
  explicit ParticleFilter(LocalizationConfig config = {},
                          std::optional<map::WorldMap> tableMap = std::nullopt,
                          EstimatorOptions options = {});

  // Every step throws std::invalid_argument, before changing anything, for input that would
  // make the cloud non-finite: a non-finite pose or step, or a deviation above 1e37.

  // Re-seeds the cloud tightly (1e-4 on each axis) around `pose`; the estimate becomes `pose`.
  void seed(const Pose& pose);
  // Re-seeds the cloud with per-axis deviations (x m, y m, heading rad); a deviation below 1e-6
  // acts as 1e-6 and a non-finite one as 1e-4. The estimate becomes `pose`.
  void seed(const Pose& pose, const Eigen::Vector3d& spread);
  // Moves every particle by one odometry step (dx, dy in the odometry frame, wrapped heading
  // change) with noise, then refreshes the estimate. An empty cloud is seeded at the estimate
  // first. The particle-frame model reads an untimed step in the robot's frame at its start (dx
  // forward, dy to the left). An untimed step stops the clock: the odometry history is
  // forgotten, since the motion it would carry late observations over is no longer known.
  void move(const Pose& delta);
  // One timed odometry step: `delta` as classifyOdometryReading gives it, `startHeading` the
  // odometry heading it starts from (with it the step is turned into the robot's frame),
  // `timeNs` the time of the reading it ends at. The step joins the odometry history. Throws
  // std::invalid_argument, changing nothing, for a time before the clock's.
  void move(const Pose& delta, float startHeading, std::int64_t timeNs);
  // The clock moves on to `timeNs` without motion of the cloud (a seeding reading, or one the
  // tick rules re-anchor on); the history counts the interval as standing still. Throws
  // std::invalid_argument, changing nothing, for a time before the clock's.
  void advanceClock(std::int64_t timeNs);

  // Scores the cloud against the measurement's observation and readings, normalises,
  // resamples a degenerate cloud, re-draws a share of it around the observed pose and refreshes
  // the estimate. An empty cloud is seeded from the observation first. Pose values on axes with
  // a non-finite sigma are not used and may be anything.
  //
  // Distance-sensor readings (range_reading.hpp) are scored alongside, each at the particle's
  // pose against the nearest wall its cone sees; without a map they are checked and not used,
  // and no readings is exactly the observation alone.
  //
  // A measurement captured at a time on the odometry's clock is folded in where the robot was
  // then: the observed pose is carried forward by the odometry's motion since the capture
  // (composed in the observed pose's own frame; without an observed heading, in the estimate's
  // heading carried back), its sigmas widened by the motion noise over that motion, and its
  // readings are scored at each particle's pose carried back by the same motion. A capture at
  // the clock's time, or with no motion since, is an observation of now.
  //
  // Throws std::invalid_argument, changing nothing, for a reading validateRangeReadings
  // refuses, a value validateObservation refuses, or a capture in the future (after the
  // clock), older than the history, or before any timed step.
  void observe(const Measurement& measurement);
  // The capture-time checks of observe() alone.
  void checkCaptureTime(std::int64_t captureTimeNs) const;

  const Pose& estimate() const { return estimate_; }
  std::span<const Particle> particles() const { return particles_; }
  const LocalizationConfig& config() const { return config_; }
  const EstimatorOptions& options() const { return options_; }
  const std::optional<map::WorldMap>& tableMap() const { return tableMap_; }
  const Mt19937& rng() const { return rng_; }
  // The time of the latest timed step; nullopt before the first one or after an untimed move.
  std::optional<std::int64_t> clock() const;
  // Computed from the cloud on each call.
  Uncertainty uncertainty() const;
  // Collisions noticed so far and the fit averages (all zero counts while detect_collisions is
  // off).
  const RecoveryStatus& recoveryStatus() const { return recovery_; }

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

  // One entry of the odometry history: the step that ended at time_ns, in the robot's frame at
  // its start.
  struct HistoryStep {
    std::int64_t time_ns = 0;
    double forward = 0.0, left = 0.0, turn = 0.0, distance = 0.0;
    bool operator==(const HistoryStep&) const = default;
  };
  // A surface sensor's latest reading, for the line-edge likelihood.
  struct SensorReading {
    Observation::SurfaceKind kind = Observation::SurfaceKind::LINE;
    map::SensorOffset sensor;
    bool detected = false;
    std::int64_t time_ns = 0;
    bool operator==(const SensorReading&) const = default;
  };
  // What a filter carries from step to step besides its cloud, estimate and generator: the
  // odometry history (oldest first; empty before the first timed step), each surface sensor's
  // latest reading, and the collision detector's averages, clocks and report.
  struct TimedState {
    std::vector<HistoryStep> history;
    std::vector<SensorReading> sensors;
    RecoveryStatus recovery;
    std::int64_t fit_start_ns = 0;
    std::int64_t fit_update_ns = 0;
    std::int64_t good_fit_ns = 0;
    bool fit_started = false;
  };
  TimedState timedState() const;
  // Restores a saved TimedState. Throws std::invalid_argument, changing nothing, for history
  // times that decrease.
  void restoreTimedState(const TimedState& state);

 private:
  // The odometry's motion over an interval, in the robot's frame at its start.
  struct Motion {
    double forward = 0.0, left = 0.0, turn = 0.0;
    // The motion model's variances over it: along and across the travel, and of the turn.
    double alongVariance = 0.0, acrossVariance = 0.0, turnVariance = 0.0;
    bool none() const { return forward == 0.0 && left == 0.0 && turn == 0.0; }
  };
  // The cloud's weighted mean (heading: circular), covariance and effective sample size.
  struct Moments {
    Eigen::Vector3d mean = Eigen::Vector3d::Zero();
    Eigen::Matrix3d covariance = Eigen::Matrix3d::Zero();
    double effective_sample_size = 0.0;
    std::size_t count = 0;
  };

  void moveInTableFrame(const Pose& delta);
  void moveInParticleFrame(const Pose& delta, double forward, double left);
  void computeHeadingTrig();
  void requireClockAtMost(std::int64_t timeNs) const;
  void integrate(const Observation& observation, std::span<const RangeReading> ranges,
                 const Motion* carried, std::int64_t timeNs);
  double logWeightAt(const Pose& pose, const Pose& sensed, const Observation& observation,
                     const char* changed) const;
  void scoreWith(const Observation& observation, std::span<const RangeReading> ranges,
                 const Motion* carried, const char* changed, std::size_t count);
  std::size_t injectionCount(const Observation& observation) const;
  const char* markChangedReadings(const Observation& observation, std::int64_t timeNs);
  void rememberReadings(const Observation& observation, std::int64_t timeNs);
  const HistoryStep& historyAt(std::size_t k) const;
  void pushHistory(const HistoryStep& step);
  Motion motionSince(std::int64_t captureTimeNs);
  void carryForward(const Observation& observation, const Motion& motion);
  Moments moments() const;
  // Lost and found (recovery.cpp).
  void rememberPriorWeights();
  bool assessFit(const Observation& observation, const Motion* carried, const char* changed);
  bool explainedByNone(const Observation::SurfaceMeasurement& measurement) const;
  bool explains(const Pose& pose, const Observation& observation, const char* changed) const;
  void recover(const Observation& observation, std::span<const RangeReading> ranges,
               const Motion* carried, const char* changed);
  void systematicResample(double u, std::size_t count);
  void resampleAdaptive();

  LocalizationConfig config_;
  EstimatorOptions options_;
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
  bool trigCurrent_ = false;  // the two buffers above hold the cloud's headings as they are now
  std::vector<Pose> sensedBuffer_;   // the particles carried back to a late observation's capture
  std::vector<double> logBuffer_;    // the prior log weights of accumulating weights
  std::vector<char> changedBuffer_;  // which readings of an observation changed
  std::vector<float> angleScratch_;  // angles, their sines and cosines, and history steps
  std::vector<double> trigScratch_;  // for the late-observation arithmetic
  std::vector<HistoryStep> stepScratch_;
  Observation carried_;  // a late observation carried forward
  std::vector<SensorReading> sensors_;
  void addRangeScores(std::span<const RangeReading> ranges, const Pose* sensed, std::size_t count);
  // The odometry history, a ring: history_[(historyHead_ + k) % history_.size()] for k below
  // historyCount_, oldest first. Its first entry marks where the history starts.
  std::vector<HistoryStep> history_;
  std::size_t historyHead_ = 0;
  std::size_t historyCount_ = 0;
  // Lost and found: the detector's report, its clock and the prior weights of the observation
  // being assessed.
  RecoveryStatus recovery_;
  std::int64_t fitStartNs_ = 0;
  std::int64_t fitUpdateNs_ = 0;
  std::int64_t goodFitNs_ = 0;
  bool fitStarted_ = false;
  std::vector<double> priorBuffer_;
  std::vector<std::uint64_t> binBuffer_;
};

// Throws std::invalid_argument when `observation` holds a non-finite pose value that a filter
// would use (on an axis with a finite sigma, or anywhere when it seeds from the pose) or a
// sigma above 1e37.
void validateObservation(const Observation& observation, bool seedsFromPose);

}  // namespace libdrom::localization
