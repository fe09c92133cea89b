#pragma once
// The particle filter as a plain object: no thread, no lock, no odometry source. The caller
// drives it step by step (seed, move, observe) and reads the estimate and the cloud. The
// threaded `Localization` service wraps one of these; offline tools (simulation, replay,
// tuning) drive it directly.
//
// A step is sequenced here from parts that each own their state and options: the motion models
// and the odometry history (motion/), the sensor models an observation is scored with
// (sensors/), and the collision detector and the adaptive count (recovery/).
//
// Determinism. Two filters built from the same configuration and map and given the same calls
// in the same order hold bit-identical clouds. A copy carries the generator state along, so a
// copy and its original given the same calls stay identical too.
//
// Options (estimator_options.hpp) change the motion model, the weighting and the injection;
// EstimatorOptions::specified() leaves every step exactly as LocalizationConfig alone describes
// it; a filter built without options is the recommended estimator (EstimatorOptions{}).
//
// Time. Steps may carry the time of their odometry reading (nanoseconds on the odometry's
// clock, non-decreasing). The filter then keeps the last `history_ms` of odometry motion, and
// a measurement may carry the time it was captured: it is folded in where the robot was then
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
#include "libdrom/localization/motion/odometry_history.hpp"
#include "libdrom/localization/motion/particle_frame.hpp"
#include "libdrom/localization/motion/step_evidence.hpp"
#include "libdrom/localization/motion/table_frame.hpp"
#include "libdrom/localization/motion/turn_calibration.hpp"
#include "libdrom/localization/random.hpp"
#include "libdrom/localization/records.hpp"
#include "libdrom/localization/recovery/adaptive_count.hpp"
#include "libdrom/localization/recovery/collision_detector.hpp"
#include "libdrom/localization/recovery/process_noise.hpp"
#include "libdrom/localization/sensors/beacon_likelihood.hpp"
#include "libdrom/localization/sensors/surface.hpp"
#include "libdrom/map/beacon_map.hpp"
#include "libdrom/map/frozen_map.hpp"
#include "libdrom/map/world_map.hpp"

namespace libdrom::localization {

/// How sure the filter is: the weighted covariance of the cloud about its mean (x and y in
/// metres, heading in radians; heading deviations are wrapped about the circular mean, so the
/// cross terms with x and y stay meaningful across +-pi), widened as the process-noise options
/// say (their floors, and their doubt while the readings fit badly; none by default), the
/// effective sample size of the normalised weights, and the number of particles.
struct Uncertainty {
  Eigen::Matrix3d covariance = Eigen::Matrix3d::Zero();
  double effective_sample_size = 0.0;
  std::size_t particle_count = 0;
};

/// The particle filter unit.
class ParticleFilter {
 public:
  /// Throws std::invalid_argument for options outside their accepted ranges.
  explicit ParticleFilter(LocalizationConfig config = {},
                          std::optional<map::WorldMap> tableMap = std::nullopt,
                          EstimatorOptions options = {});

  // Every step throws std::invalid_argument, before changing anything, for input that would
  // make the cloud non-finite: a non-finite pose or step, or a deviation above 1e37.

  /// Re-seeds the cloud tightly (1e-4 on each axis) around `pose`; the estimate becomes `pose`.
  void seed(const Pose& pose);
  /// Re-seeds the cloud with per-axis deviations (x m, y m, heading rad); a deviation below
  /// 1e-6 acts as 1e-6 and a non-finite one as 1e-4. The estimate becomes `pose`.
  void seed(const Pose& pose, const Eigen::Vector3d& spread);
  /// Moves every particle by one odometry step (dx, dy in the odometry frame, wrapped heading
  /// change) with the chosen motion model's noise, then refreshes the estimate. An empty cloud
  /// is seeded at the estimate first. The particle-frame model reads an untimed step in the
  /// robot's frame at its start (dx forward, dy to the left). An untimed step stops the clock:
  /// the odometry history is forgotten, since the motion it would carry late observations over
  /// is no longer known.
  void move(const Pose& delta);
  /// One timed odometry step: `delta` as classifyOdometryReading gives it, `startHeading` the
  /// odometry heading it starts from (with it the step is turned into the robot's frame),
  /// `timeNs` the time of the reading it ends at. The step joins the odometry history. Throws
  /// std::invalid_argument, changing nothing, for a time before the clock's.
  void move(const Pose& delta, float startHeading, std::int64_t timeNs);
  /// The same with what the step says of itself (a gyro's disagreement with the wheels): it
  /// widens this step's noise and may count as a collision (motion/step_evidence.hpp).
  void move(const Pose& delta, float startHeading, std::int64_t timeNs,
            const StepEvidence& evidence);
  /// The clock moves on to `timeNs` without motion of the cloud (a seeding reading, or one the
  /// tick rules re-anchor on); the history counts the interval as standing still. Throws
  /// std::invalid_argument, changing nothing, for a time before the clock's.
  void advanceClock(std::int64_t timeNs);

  /// Scores the cloud against the measurement's observation and readings, normalises,
  /// resamples a degenerate cloud, re-draws a share of it around the observed pose and
  /// refreshes the estimate. An empty cloud is seeded from the observation first. Pose values
  /// on axes with a non-finite sigma are not used and may be anything.
  ///
  /// Distance-sensor readings (range_reading.hpp) are scored alongside, each at the particle's
  /// pose against the nearest wall its cone sees; without a map they are checked and not used,
  /// and no readings is exactly the observation alone.
  ///
  /// A measurement captured at a time on the odometry's clock is folded in where the robot was
  /// then: the observed pose is carried forward by the odometry's motion since the capture
  /// (composed in the observed pose's own frame; without an observed heading, in the estimate's
  /// heading carried back), its sigmas widened by the chosen motion model's noise over that
  /// motion, and its readings are scored at each particle's pose carried back by the same
  /// motion. A capture at the clock's time, or with no motion since, is an observation of now.
  ///
  /// Throws std::invalid_argument, changing nothing, for a reading validateRangeReadings
  /// refuses, a value validateObservation refuses, or a capture in the future (after the
  /// clock), older than the history, or before any timed step.
  void observe(const Measurement& measurement);
  /// A measurement's lidar scan (measurement.hpp) is scored against the beacon posts of the
  /// robot's side (sensors/beacon_likelihood.hpp), de-skewed by the odometry's motion over the
  /// revolution; the measurement is captured when the scan starts (a capture_time_ns besides it
  /// must be that time). When the beacons alone explain the scan far better than any particle
  /// (an unknown start, a push, a robot carried away), a share of the cloud is re-drawn around
  /// the poses they give (recovery/beacon_seeding.hpp); afterwards the round objects no post
  /// explains are the opponents(). Throws std::invalid_argument, changing nothing, for a scan
  /// validateLidarScan refuses or a beacon model without setBeacons().
  ///
  /// The posts of `side` of `beacons` for every later scan. Throws std::invalid_argument,
  /// changing nothing, for a side the map lacks or a map made for a table of another size.
  void setBeacons(const map::BeaconMap& beacons, std::string_view side);
  /// The beacon map and side setBeacons was last given (a null map before).
  const map::BeaconMap* beaconMap() const { return lidar_.beaconMap(); }
  const std::string& beaconSide() const { return lidar_.side(); }
  /// The scan checks of observe() alone (none without a scan).
  void checkScan(const Measurement& measurement) const;
  /// The round objects the latest scan saw that no post explains, on the table.
  const std::vector<LidarOpponent>& opponents() const { return lidar_.opponents(); }
  /// The capture-time checks of observe() alone.
  void checkCaptureTime(std::int64_t captureTimeNs) const { history_.checkCapture(captureTimeNs); }

  const Pose& estimate() const { return estimate_; }
  std::span<const Particle> particles() const { return particles_; }
  const LocalizationConfig& config() const { return config_; }
  const EstimatorOptions& options() const { return options_; }
  const std::optional<map::WorldMap>& tableMap() const { return tableMap_; }
  const Mt19937& rng() const { return rng_; }
  /// The time of the latest timed step; nullopt before the first one or after an untimed move.
  std::optional<std::int64_t> clock() const { return history_.clock(); }
  /// Computed from the cloud on each call.
  Uncertainty uncertainty() const;
  /// Collisions noticed so far and the fit averages (all zero counts while detect_collisions
  /// is off).
  const RecoveryStatus& recoveryStatus() const { return detector_.status(); }

  // The building blocks of observe(), for tools and tests that study one of them.

  /// The unnormalised log weight `particle` gets from the observation's pose and surface
  /// readings.
  double logWeight(const Particle& particle, const Observation& observation) const;
  void normalizeWeights();
  double effectiveSampleSize() const;
  void resample();
  void updateEstimate();

  // Restores a saved state (a replay starting mid-run, a test's hand-made cloud).

  void setParticles(std::vector<Particle> particles);
  void setEstimate(const Pose& estimate) { estimate_ = estimate; }
  void setRng(const Mt19937& rng) { rng_ = rng; }

  using HistoryStep = localization::HistoryStep;
  using SensorReading = SurfaceReading;
  /// What a filter carries from step to step besides its cloud, estimate and generator: the
  /// odometry history (oldest first; empty before the first timed step), each surface sensor's
  /// latest reading, the collision detector's averages, clocks and report, and the process
  /// noise's averages and slip watch.
  struct TimedState {
    std::vector<HistoryStep> history;
    std::vector<SensorReading> sensors;
    RecoveryStatus recovery;
    std::int64_t fit_start_ns = 0;
    std::int64_t fit_update_ns = 0;
    std::int64_t good_fit_ns = 0;
    bool fit_started = false;
    /// A gyro's disagreement noticed since the last surface observation, not yet counted.
    bool turn_evidence = false;
    /// The turn differences (rad) and their variance (rad^2) added up since then.
    double turn_difference = 0.0;
    double turn_variance = 0.0;
    /// How far the cloud's heading may lag the odometry's turns (rad), as of turn_slack_ns.
    double turn_slack = 0.0;
    std::int64_t turn_slack_ns = 0;
    /// The fresh state is the one a filter with the process noise off keeps.
    ProcessNoise::State process_noise;
    /// The lidar turn learner's sums and interval (fresh with lidar_turn_learning_rate 0).
    TurnCalibration::State turn_calibration;
  };
  TimedState timedState() const;
  /// Restores a saved TimedState. Throws std::invalid_argument, changing nothing, for history
  /// times that decrease or a turn learner's state TurnCalibration::restore refuses.
  void restoreTimedState(const TimedState& state);

 private:
  void moveBy(const Pose& delta, double forward, double left,
              const StepNoiseScale& noiseScale = {});
  StepNoiseScale stepNoiseScale() const;
  void computeHeadingTrig();
  void integrate(const Observation& observation, std::span<const RangeReading> ranges,
                 const Stretch* carried, std::int64_t timeNs);
  void scoreWith(const Observation& observation, std::span<const RangeReading> ranges,
                 const Stretch* carried, const char* changed, std::size_t count);
  void recover(const Observation& observation, std::span<const RangeReading> ranges,
               const Stretch* carried, const char* changed);
  void recoverConsistently(const Observation& observation, std::span<const RangeReading> ranges,
                           const Stretch* carried, const char* changed, double logKeptEvidence);
  void relocateByBeacons(const Observation& observation, std::span<const RangeReading> ranges,
                         const Stretch* carried, const char* changed);
  void systematicResample(double u, std::size_t count);
  void resampleAdaptive();
  const map::FrozenWorldMap* map() const { return tableView_ ? &*tableView_ : nullptr; }

  LocalizationConfig config_;
  EstimatorOptions options_;
  std::optional<map::WorldMap> tableMap_;
  /// tableMap_ frozen with its grid for the per-particle queries; copies share it.
  std::optional<map::FrozenWorldMap> tableView_;
  Pose estimate_;
  std::vector<Particle> particles_;
  Mt19937 rng_;

  TableFrameMotion tableFrame_;
  ParticleFrameMotion particleFrame_;
  OdometryHistory history_;
  StepEvidenceScale evidenceScale_;
  SurfaceLikelihood surface_;
  CollisionDetector detector_;
  AdaptiveCount adaptive_;
  ProcessNoise processNoise_;
  LidarBeacons lidar_;
  TurnCalibration turnCalibration_;

  std::vector<Particle> resampleBuffer_;  // reused so that resampling does not allocate
  std::vector<float> headingBuffer_;      // the estimate's headings, reused likewise
  std::vector<double> sinCosBuffer_;      // and their sines then cosines
  bool trigCurrent_ = false;  // the two buffers above hold the cloud's headings as they are now
  std::vector<Pose> sensedBuffer_;   // the particles carried back to a late observation's capture
  std::vector<float> angleScratch_;  // their headings, with sines and cosines
  std::vector<double> trigScratch_;
  std::vector<double> logBuffer_;     // the prior log weights of accumulating weights
  Observation carried_;               // a late observation carried forward
  std::vector<Particle> candidates_;  // a consistent re-draw's candidates
};

/// Throws std::invalid_argument when `observation` holds a non-finite pose value that a filter
/// would use (on an axis with a finite sigma, or anywhere when it seeds from the pose) or a
/// sigma above 1e37.
void validateObservation(const Observation& observation, bool seedsFromPose);

}  // namespace libdrom::localization
