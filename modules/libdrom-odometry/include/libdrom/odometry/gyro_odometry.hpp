#pragma once
// Wheels for distance, a gyro for heading: an IOdometry whose position advances by the wheels'
// distance along a heading that turns as the calibrated gyro says.
//
// Reading rules, the same as for the wheels alone: readings are cumulative; the first reading,
// and the first after the wheels reset (a reading within 1 mm and 1 mrad of zero after one
// away from it) or jump (more than 0.5 m between two readings), are the wheels' reading
// passed through unchanged, so the localization service sees the reset or the jump itself.
//
// Per reading, the gyro's sample is classified (GyroOutcome). Only FUSED takes the heading
// change from the gyro; every other outcome takes it from the wheels for that step, is counted
// (GyroCounters) and said so in the step's record (GyroStep). A gyro that saturates, stops
// answering, reports something not finite or jumps never stops the odometry: the heading goes
// on with the wheels' turn and the gyro is re-anchored on its next good sample.
//
// Per fused step the record also says how far the wheels' turn and the gyro's turn disagree,
// in the standard deviations of the two together (GyroOptions' noise terms): a slip or a shove
// shows as a large disagreement either way.
//
// Bias: while the wheels stand still, the gyro's rate is the bias, averaged over the first
// still_time_constant_s of standstill and then tracked with that time constant. Optionally it
// is also tracked while driving, against the wheels' turn rate; that pulls the bias towards
// the wheels' own turn errors (unequal wheels read as a bias), so it is off unless asked for.
//
// The arithmetic is plain double precision with fused multiply-adds off and its own sine and
// cosine, so a sequence of readings gives the same bits on every supported machine.
//
// Thread-safety: the two sources are read and the step integrated under one lock, so readings
// are integrated in the order they were taken. The sources must not wait on a lock that a
// caller of getPose() may hold while it calls (a source written in Python needs the
// interpreter's lock; feed such a source's values through ManualOdometry and ManualGyro).

#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>

#include "libdrom/odometry/gyro.hpp"
#include "libdrom/odometry/odometry.hpp"

namespace libdrom::odometry {

/// How the combined odometry judges its gyro and the two turns. Every field has a unit; the
/// noise terms set the disagreement's scale only, never the heading.
struct GyroOptions {
  /// rad/s: a rate at or above this is the sensor at its range (set a little under its full
  /// scale). Infinite: only the sample's own flag says so.
  double saturation_rad_s = std::numeric_limits<double>::infinity();
  /// rad/s: a rate above this is no robot's but a glitch (an integrator that re-zeroed, a
  /// corrupted word): a jump. Increase for a robot that spins faster.
  double max_rate_rad_s = 30.0;
  /// s: a longer interval between two samples is a gyro that was silent meanwhile.
  double max_gap_s = 0.1;
  /// Reads in a row that bring no new sample before the gyro counts as silent. Below that the
  /// wheels' turn stands in until the next sample, which then replaces it.
  std::uint32_t max_pending_reads = 5;

  /// m and rad over one interval: wheels that move less are standing still.
  double still_distance_m = 1e-5;
  double still_turn_rad = 1e-5;
  /// s: the bias is the mean of the first this many seconds of standstill, then tracked with
  /// this time constant. Increase for a quieter bias estimate that follows drift more slowly.
  double still_time_constant_s = 2.0;
  /// rad/s: a still interval whose rate is further than this from the bias is a shove, not
  /// the bias, and is left out.
  double still_rate_gate_rad_s = 0.1;
  /// s: time constant of the bias tracked while driving against the wheels' turn rate; 0 for
  /// not tracked while driving.
  double drive_time_constant_s = 0.0;
  /// A driving interval whose disagreement exceeds this in magnitude is a slip, left out.
  double drive_gate = 3.0;

  /// rad per sqrt(m): the wheels' turn noise over the distance driven; a radian turned counts
  /// as 0.1 m. Increase to trust the wheels' turn less.
  double wheel_turn_noise = 0.002;
  /// Share of the wheels' turn: their turn-scale uncertainty.
  double wheel_turn_scale_sigma = 0.01;
  /// rad per sqrt(s): the gyro's angle random walk.
  double gyro_noise_density = 1e-4;
  /// rad/s: what is left of the bias after calibration.
  double gyro_bias_sigma = 0.002;
  /// Share of the gyro's turn: its scale uncertainty.
  double gyro_scale_sigma = 0.005;
  /// rad: added to both, so that a still robot's disagreement stays finite.
  double turn_sigma_floor = 1e-4;

  friend bool operator==(const GyroOptions&, const GyroOptions&) = default;
};

/// Throws std::invalid_argument naming the first field that is not a positive (or, for the
/// noise terms and the drive time constant, non-negative) finite number, the saturation rate
/// excepted, which may be infinite.
void validate(const GyroOptions& options);

/// What one reading made of the gyro.
enum class GyroOutcome : std::uint8_t {
  FUSED = 0,       ///< the heading turned by the calibrated gyro's turn
  PENDING = 1,     ///< no new sample yet: the wheels' turn stands in until there is one
  ANCHORED = 2,    ///< the gyro's sample starts a new interval: the wheels' turn this step
  SATURATED = 3,   ///< the gyro was at its range: the wheels' turn
  SILENT = 4,      ///< no sample for too long, a gap, or a read that failed: the wheels' turn
  NOT_FINITE = 5,  ///< a NaN or infinite time or value: the wheels' turn
  JUMP = 6,        ///< a rate no robot turns at, or time running backwards: the wheels' turn
};

/// The record of one reading, for a motion model that widens a step's noise when the two
/// turns disagree.
struct GyroStep {
  GyroOutcome outcome = GyroOutcome::ANCHORED;
  /// s: the gyro interval this step closed (FUSED), else 0.
  double interval_s = 0.0;
  /// rad: the wheels' turn over the interval (FUSED) or over this reading.
  double wheel_turn = 0.0;
  /// rad: the calibrated gyro's turn over the interval; 0 unless FUSED.
  double gyro_turn = 0.0;
  /// rad: the standard deviation of wheel_turn - gyro_turn under GyroOptions' noise terms.
  double sigma = 0.0;
  /// (wheel_turn - gyro_turn) / sigma; 0 unless FUSED.
  double disagreement = 0.0;
  /// rad/s: the bias estimate after this reading.
  double bias_rad_s = 0.0;
  /// The wheels stood still over the interval.
  bool standing_still = false;

  bool fused() const { return outcome == GyroOutcome::FUSED; }
  friend bool operator==(const GyroStep&, const GyroStep&) = default;
};

/// Readings by outcome since construction.
struct GyroCounters {
  std::uint64_t fused = 0;
  std::uint64_t pending = 0;
  std::uint64_t anchored = 0;
  std::uint64_t saturated = 0;
  std::uint64_t silent = 0;
  std::uint64_t not_finite = 0;
  std::uint64_t jumps = 0;
  /// The wheels reset or jumped and everything was re-anchored on their reading.
  std::uint64_t wheel_reanchors = 0;
  /// The wheels' reading was not finite: it was ignored and the last pose returned again.
  std::uint64_t wheel_faults = 0;

  /// Readings whose heading came from the wheels because the gyro failed.
  std::uint64_t fallbacks() const { return saturated + silent + not_finite + jumps; }
  friend bool operator==(const GyroCounters&, const GyroCounters&) = default;
};

/// A pose and the record of the step that led to it, taken together.
struct GyroReading {
  foundation::Pose pose;
  GyroStep step;
};

/// The combined odometry. See the top of this header for its rules.
class GyroOdometry : public IOdometry {
 public:
  /// Throws std::invalid_argument for a null source or a calibration or options that
  /// validate() refuses.
  GyroOdometry(std::shared_ptr<IOdometry> wheels, std::shared_ptr<IGyro> gyro,
               const GyroCalibration& calibration = {}, const GyroOptions& options = {});

  foundation::Pose getPose() override;
  /// getPose() with the record of its step, taken under the same lock.
  GyroReading read();

  GyroStep lastStep() const;
  GyroCounters counters() const;
  /// rad/s: the current bias estimate.
  double bias() const;

  const GyroCalibration& calibration() const { return calibration_; }
  const GyroOptions& options() const { return options_; }
  const std::shared_ptr<IOdometry>& wheels() const { return wheels_; }
  const std::shared_ptr<IGyro>& gyro() const { return gyro_; }

 private:
  struct Turn;
  Turn classify(const std::optional<GyroSample>& sample, bool answered);
  bool usableAnchor(const GyroSample& sample) const;
  void restart(const foundation::Pose& wheels, const std::optional<GyroSample>& sample);
  void endInterval();
  void trackBias(double raw_turn, double dt, double disagreement, bool still);
  double wheelSigma2(double distance, double turn) const;

  const std::shared_ptr<IOdometry> wheels_;
  const std::shared_ptr<IGyro> gyro_;
  const GyroKind kind_;
  const GyroCalibration calibration_;
  const GyroOptions options_;

  mutable std::mutex mutex_;
  bool started_ = false;
  foundation::Pose output_;
  double wheel_x_ = 0.0, wheel_y_ = 0.0, wheel_z_ = 0.0, wheel_heading_ = 0.0;  // last read
  double x_ = 0.0, y_ = 0.0, heading_ = 0.0;                                    // the combined pose
  std::optional<GyroSample> anchor_;  // where the open gyro interval starts
  std::optional<double> last_time_;   // of the newest finite sample seen: older is not new
  std::uint32_t stale_reads_ = 0;
  double provisional_turn_ = 0.0;  // wheel turn applied while waiting for the next sample
  double interval_turn_ = 0.0;     // the wheels' turn since the anchor
  double interval_distance_ = 0.0;
  double interval_abs_turn_ = 0.0;
  double bias_ = 0.0;
  double still_seconds_ = 0.0;
  GyroStep last_;
  GyroCounters counters_;
};

}  // namespace libdrom::odometry
