/*
 * Dead-reckons a pose from the distance the wheels report and the turn the gyro reports, falling
 * back to the wheels' turn when the gyro gives nothing usable. Each read() takes the change in the
 * wheel pose, has classify() judge the gyro sample against the previous anchor, picks the turn,
 * and adds the step to the running pose. Wheel turns applied while a sample is pending are
 * remembered, so the next fused sample replaces them. Fused intervals also refine the gyro bias.
 * All of this state is guarded by one mutex.
 */
#include "libdrom/odometry/gyro_odometry.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <string>
#include <utility>

#include "portable_trig.hpp"

namespace libdrom::odometry {
namespace {

// The localization service's own thresholds for a reset and a jump of its odometry.
constexpr double kNearZero = 0.001;
constexpr double kJumpM = 0.5;

// Folds an angle into [-pi, pi], so 3.5 becomes about -2.783.
double wrap(double angle) {
  return std::remainder(angle, 2.0 * std::numbers::pi);
}

double norm(double x, double y, double z) {
  return std::sqrt(x * x + y * y + z * z);
}

void require(bool ok, const char* name, const char* what, double value) {
  if (!ok) {
    throw std::invalid_argument(std::string("GyroOptions.") + name + " must be " + what + ", not " +
                                std::to_string(value));
  }
}

void positive(double value, const char* name) {
  require(std::isfinite(value) && value > 0.0, name, "a positive finite number", value);
}

void nonNegative(double value, const char* name) {
  require(std::isfinite(value) && value >= 0.0, name, "a finite number >= 0", value);
}

}  // namespace

void validate(const GyroOptions& o) {
  // Infinity is allowed here and leaves only the sample's own saturated flag to report saturation.
  require(!std::isnan(o.saturation_rad_s) && o.saturation_rad_s > 0.0, "saturation_rad_s",
          "a positive number or infinity", o.saturation_rad_s);
  positive(o.max_rate_rad_s, "max_rate_rad_s");
  positive(o.max_gap_s, "max_gap_s");
  nonNegative(o.still_distance_m, "still_distance_m");
  nonNegative(o.still_turn_rad, "still_turn_rad");
  positive(o.still_time_constant_s, "still_time_constant_s");
  positive(o.still_rate_gate_rad_s, "still_rate_gate_rad_s");
  nonNegative(o.drive_time_constant_s, "drive_time_constant_s");
  positive(o.drive_gate, "drive_gate");
  nonNegative(o.wheel_turn_noise, "wheel_turn_noise");
  nonNegative(o.wheel_turn_scale_sigma, "wheel_turn_scale_sigma");
  nonNegative(o.gyro_noise_density, "gyro_noise_density");
  nonNegative(o.gyro_bias_sigma, "gyro_bias_sigma");
  nonNegative(o.gyro_scale_sigma, "gyro_scale_sigma");
  // Being above zero, the floor keeps step.sigma nonzero, and read() divides by it.
  positive(o.turn_sigma_floor, "turn_sigma_floor");
}

struct GyroOdometry::Turn {
  GyroOutcome outcome;
  double raw = 0.0;  // rad, the uncalibrated turn over the interval (FUSED only)
  double dt = 0.0;   // s, the interval (FUSED only)
};

// kind_ is initialised before the body can reject a null gyro, so its initialiser has to tolerate
// one. It reads gyro_, which must therefore be initialised first.
GyroOdometry::GyroOdometry(std::shared_ptr<IOdometry> wheels, std::shared_ptr<IGyro> gyro,
                           const GyroCalibration& calibration, const GyroOptions& options)
    : wheels_(std::move(wheels)),
      gyro_(std::move(gyro)),
      kind_(gyro_ ? gyro_->kind() : GyroKind::HEADING),
      calibration_(calibration),
      options_(options),
      bias_(calibration.bias_rad_s) {
  if (!wheels_) throw std::invalid_argument("GyroOdometry: the wheel odometry is null");
  if (!gyro_) throw std::invalid_argument("GyroOdometry: the gyro is null");
  validate(calibration_);
  validate(options_);
  last_.bias_rad_s = bias_;
}

bool GyroOdometry::usableAnchor(const GyroSample& s) const {
  // Only the time of a rate sample starts the next interval, and an integrated heading is a
  // fine reference whatever happened before it.
  return std::isfinite(s.time_s) && std::isfinite(s.value);
}

// Decides what a sample is worth and moves the anchor, the gyro clock and the drifting bias along
// with it. A repeated timestamp counts as nothing new. With max_pending_reads at 3, three such
// reads are PENDING and the fourth is SILENT; a gyro that threw is SILENT at once.
GyroOdometry::Turn GyroOdometry::classify(const std::optional<GyroSample>& sample, bool answered) {
  const bool nothingNew = !answered || !sample || (last_time_ && sample->time_s == *last_time_);
  if (nothingNew) {
    if (answered && anchor_ && stale_reads_ < options_.max_pending_reads) {
      ++stale_reads_;
      return {GyroOutcome::PENDING};
    }
    // The wheel turns of this stretch stay in the heading, so a later sample must not measure
    // across it, or the turn would count twice.
    anchor_.reset();
    return {GyroOutcome::SILENT};
  }
  const GyroSample& s = *sample;
  if (!std::isfinite(s.time_s) || !std::isfinite(s.value)) {
    anchor_.reset();
    return {GyroOutcome::NOT_FINITE};
  }
  // The known drift runs on the gyro's clock, through faults and silences alike.
  if (last_time_ && s.time_s > *last_time_) {
    bias_ += calibration_.drift_rad_s2 * (s.time_s - *last_time_);
  }
  last_time_ = s.time_s;
  // The new sample becomes the anchor before the checks below, so even a rejected interval leaves
  // the next one starting here.
  const std::optional<GyroSample> previous = std::exchange(anchor_, std::nullopt);
  if (usableAnchor(s)) anchor_ = s;

  double rate = kind_ == GyroKind::RATE ? std::fabs(s.value) : 0.0;
  double raw = 0.0;
  double dt = 0.0;
  if (previous) {
    // dt cannot be zero: the anchor's time equals the previous last_time_, and a sample with that
    // same time was turned away above.
    dt = s.time_s - previous->time_s;
    if (dt < 0.0) return {GyroOutcome::JUMP};
    if (dt > options_.max_gap_s) return {GyroOutcome::SILENT};
    if (kind_ == GyroKind::HEADING) {
      // Wrapping keeps a crossing of pi small: from 3.1 to -3.1 is a turn of about 0.083, not
      // -6.2.
      raw = wrap(s.value - previous->value);
      rate = std::fabs(raw) / dt;
    } else {
      raw = s.value * dt;
    }
  }
  if (rate > options_.max_rate_rad_s) return {GyroOutcome::JUMP};
  if (s.saturated || rate >= options_.saturation_rad_s) return {GyroOutcome::SATURATED};
  if (!previous) return {GyroOutcome::ANCHORED};
  return {GyroOutcome::FUSED, raw, dt};
}

void GyroOdometry::endInterval() {
  stale_reads_ = 0;
  provisional_turn_ = 0.0;
  interval_turn_ = 0.0;
  interval_distance_ = 0.0;
  interval_abs_turn_ = 0.0;
}

// Adopts the wheel pose as both the fused pose and the wheel baseline. The learned bias is kept,
// since a wheel reset says nothing about the gyro.
void GyroOdometry::restart(const foundation::Pose& w, const std::optional<GyroSample>& sample) {
  x_ = wheel_x_ = w.position.x;
  y_ = wheel_y_ = w.position.y;
  wheel_z_ = w.position.z;
  heading_ = wheel_heading_ = w.heading;
  anchor_.reset();
  if (sample && std::isfinite(sample->time_s) && std::isfinite(sample->value)) {
    last_time_ = sample->time_s;
    if (usableAnchor(*sample)) anchor_ = sample;
  }
  endInterval();
  started_ = true;
}

// Variance of the wheels' turn in rad². Pass absolute values, as the first term is linear in both.
// With noise 0.02, scale sigma 0.01, 1 m and 1 rad it is 0.00044 + 0.0001 = 0.00054, a sigma of
// about 0.023.
double GyroOdometry::wheelSigma2(double distance, double turn) const {
  const double noise = options_.wheel_turn_noise;
  const double scale = options_.wheel_turn_scale_sigma * turn;
  return noise * noise * (distance + 0.1 * turn) + scale * scale;
}

void GyroOdometry::trackBias(double raw_turn, double dt, double disagreement, bool still) {
  const double measured = raw_turn / dt;
  if (still) {
    // A rate this far from the bias may be real rotation that the wheels do not show, so it is not
    // learned.
    if (std::fabs(measured - bias_) > options_.still_rate_gate_rad_s) return;
    still_seconds_ = std::min(still_seconds_ + dt, options_.still_time_constant_s);
    // Starts as a running mean and turns into a low-pass filter: with dt 0.02 s and a 10 s
    // constant the gains are 1, 1/2, 1/3 and so on, down to 0.002.
    bias_ += dt / still_seconds_ * (measured - bias_);
    return;
  }
  if (options_.drive_time_constant_s <= 0.0 || std::fabs(disagreement) > options_.drive_gate) {
    return;
  }
  const double wheelRate = interval_turn_ / dt;
  const double gain = std::min(1.0, dt / options_.drive_time_constant_s);
  // Whatever the scaled wheel rate does not explain is taken as bias: 0.53 measured at scale 1.02
  // and wheel rate 0.5 gives 0.53 - 0.51 = 0.02.
  bias_ += gain * (measured - calibration_.scale * wheelRate - bias_);
}

// Advances the pose by one step per call, with the lock held throughout so that concurrent callers
// cannot use the same wheel movement twice. An exception from the wheels propagates before any
// state changes.
GyroReading GyroOdometry::read() {
  const std::lock_guard lock(mutex_);
  const foundation::Pose w = wheels_->getPose();
  std::optional<GyroSample> sample;
  bool answered = true;
  try {
    sample = gyro_->read();
  } catch (...) {
    answered = false;
  }

  const double wx = w.position.x;
  const double wy = w.position.y;
  const double wz = w.position.z;
  const double wh = w.heading;
  if (!std::isfinite(wx) || !std::isfinite(wy) || !std::isfinite(wz) || !std::isfinite(wh)) {
    ++counters_.wheel_faults;
    // The wheel baseline and gyro anchor stay put, so the next good read covers the whole gap.
    return {output_, last_};
  }
  const bool reset =
      norm(wx, wy, wz) <= kNearZero && std::fabs(wh) <= kNearZero &&
      (norm(wheel_x_, wheel_y_, wheel_z_) > kNearZero || std::fabs(wheel_heading_) > kNearZero);
  const bool jump = norm(wx - wheel_x_, wy - wheel_y_, wz - wheel_z_) > kJumpM;
  if (!started_ || reset || jump) {
    if (started_) ++counters_.wheel_reanchors;
    restart(w, answered ? sample : std::nullopt);
    ++counters_.anchored;
    last_ = GyroStep{};
    last_.bias_rad_s = bias_;
    output_ = w;
    return {output_, last_};
  }

  const double dx = wx - wheel_x_;
  const double dy = wy - wheel_y_;
  const double wheelTurn = wrap(wh - wheel_heading_);
  // Expresses the movement in the robot's frame at the mid-turn heading, which is the direction of
  // an arc's chord. From heading 0 to pi/2 with dx = dy = 1, forward is 1.414 and sideways 0.
  const detail::SinCos along = detail::sinCos(wheel_heading_ + 0.5 * wheelTurn);
  const double forward = dx * along.cos + dy * along.sin;
  const double sideways = -dx * along.sin + dy * along.cos;
  wheel_x_ = wx;
  wheel_y_ = wy;
  wheel_z_ = wz;
  wheel_heading_ = wh;
  interval_turn_ += wheelTurn;
  interval_distance_ += std::fabs(forward);
  interval_abs_turn_ += std::fabs(wheelTurn);

  const Turn t = classify(sample, answered);
  GyroStep step;
  step.outcome = t.outcome;
  double turn = wheelTurn;
  const double floor2 = options_.turn_sigma_floor * options_.turn_sigma_floor;
  if (t.outcome == GyroOutcome::FUSED) {
    const double gyroTurn = (t.raw - bias_ * t.dt) / calibration_.scale;
    // Pending reads have already turned the heading by the wheels' account, so only the rest is
    // applied: 0.035 from the gyro after 0.02 provisional leaves 0.015. The result may be
    // negative.
    turn = gyroTurn - provisional_turn_;
    const double density = options_.gyro_noise_density;
    const double bias = options_.gyro_bias_sigma * t.dt;
    const double scale = options_.gyro_scale_sigma * gyroTurn;
    const double sigma2 = wheelSigma2(interval_distance_, interval_abs_turn_) +
                          density * density * t.dt + bias * bias + scale * scale + floor2;
    step.interval_s = t.dt;
    step.wheel_turn = interval_turn_;
    step.gyro_turn = gyroTurn;
    step.sigma = std::sqrt(sigma2);
    step.disagreement = (interval_turn_ - gyroTurn) / step.sigma;
    step.standing_still = interval_distance_ <= options_.still_distance_m &&
                          interval_abs_turn_ <= options_.still_turn_rad;
    // Must come after gyroTurn is computed and before endInterval() clears the interval_turn_ it
    // reads.
    trackBias(t.raw, t.dt, step.disagreement, step.standing_still);
    endInterval();
  } else {
    step.wheel_turn = wheelTurn;
    step.sigma = std::sqrt(wheelSigma2(std::fabs(forward), std::fabs(wheelTurn)) + floor2);
    if (t.outcome == GyroOutcome::PENDING) {
      provisional_turn_ += wheelTurn;
    } else {
      // The gyro will not revisit this stretch, so the wheel turns already applied become final.
      endInterval();
    }
  }
  step.bias_rad_s = bias_;

  switch (t.outcome) {
    case GyroOutcome::FUSED:
      ++counters_.fused;
      break;
    case GyroOutcome::PENDING:
      ++counters_.pending;
      break;
    case GyroOutcome::ANCHORED:
      ++counters_.anchored;
      break;
    case GyroOutcome::SATURATED:
      ++counters_.saturated;
      break;
    case GyroOutcome::SILENT:
      ++counters_.silent;
      break;
    case GyroOutcome::NOT_FINITE:
      ++counters_.not_finite;
      break;
    case GyroOutcome::JUMP:
      ++counters_.jumps;
      break;
  }

  // Lays the same forward and sideways movement along the fused heading, again at mid-turn.
  const detail::SinCos mid = detail::sinCos(heading_ + 0.5 * turn);
  x_ += forward * mid.cos - sideways * mid.sin;
  y_ += forward * mid.sin + sideways * mid.cos;
  heading_ = wrap(heading_ + turn);
  // Height comes straight from the wheels. The casts affect only the output; the running pose is
  // not rounded by them.
  output_ = foundation::Pose{{static_cast<float>(x_), static_cast<float>(y_), w.position.z},
                             static_cast<float>(heading_)};
  last_ = step;
  return {output_, last_};
}

// Polling this is a full read(): it advances the state and replaces what lastStep() returns.
foundation::Pose GyroOdometry::getPose() {
  return read().pose;
}

GyroStep GyroOdometry::lastStep() const {
  const std::lock_guard lock(mutex_);
  return last_;
}

GyroCounters GyroOdometry::counters() const {
  const std::lock_guard lock(mutex_);
  return counters_;
}

double GyroOdometry::bias() const {
  const std::lock_guard lock(mutex_);
  return bias_;
}

}  // namespace libdrom::odometry
