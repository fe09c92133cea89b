#pragma once
// What an odometry step says about its own trustworthiness: with a gyro beside the wheels
// (odometry::GyroOdometry), how far the wheels' turn and the gyro's turn over the step disagree,
// in the standard deviations of the two together. A slip or a shove shows as a large
// disagreement either way, at once, before any sensor contradicts the cloud.
//
// The motion model widens such a step's travel noise by StepEvidenceScale's factor (the turn
// itself is the gyro's, which felt the slip or the shove as it was), narrows the turn noise of
// a step whose heading the gyro gave (or draws it from the gyro's own noise), may shorten the
// travel of a turn the wheels overstated (both wheels spinning alike), and the collision
// detector may count a large disagreement as a collision (CollisionOptions
// turn_disagreement_collision). A step without a gyro, or whose gyro did not answer, carries no
// evidence and moves the cloud exactly as before. A gyro at its range is the one fault that is
// evidence itself: the robot turned faster than the sensor reads, which a shove on top of a
// turn does and the robot's own driving should not (gyro_saturation_disagreement).

#include <optional>

#include "libdrom/localization/motion/step_draws.hpp"
#include "libdrom/odometry/gyro_odometry.hpp"

namespace libdrom::localization {

struct MotionOptions;

/// The evidence one odometry step carries besides its motion.
struct StepEvidence {
  /// (wheels' turn - gyro's turn) / their combined deviation; 0: no evidence either way.
  double turn_disagreement = 0.0;
  /// The step's heading change is the gyro's (GyroOutcome::FUSED), not the wheels'.
  bool gyro_turn = false;
  /// rad: wheels' turn - gyro's turn, and rad^2: the variance of that difference (0 without
  /// evidence), so that a detector can add steps up.
  double turn_difference = 0.0;
  double turn_variance = 0.0;
  /// The gyro was at its range over the step (GyroOutcome::SATURATED): the turn is the wheels'.
  bool gyro_saturated = false;
  /// s and rad: the gyro's interval the step closed and the gyro's turn over it (0 without
  /// evidence), for the gyro's own turn noise.
  double interval_s = 0.0;
  double gyro_turn_rad = 0.0;
  /// The wheels stood still over the interval, so the gyro's rate was its bias, measured.
  bool standing_still = false;

  /// The evidence of a gyro-fused reading's record: its disagreement when the gyro was fused,
  /// none otherwise (a fallback's turn is the wheels' own, so nothing disagrees), except that a
  /// saturated step says so.
  static StepEvidence of(const std::optional<odometry::GyroStep>& step);

  bool operator==(const StepEvidence&) const = default;
};

/// The least share of its travel a slipping step keeps: wheels spinning faster than four
/// times the robot's speed are a stall, which the ratio of two small turns does not measure.
inline constexpr double kMinSlipShare = 0.25;

/// The travel factor is 1 up to turn_disagreement_free deviations, then grows by
/// turn_disagreement_gain per deviation beyond, up to turn_disagreement_max_scale; the turn
/// factor is gyro_turn_noise_scale for a step whose heading the gyro gave, else 1. With
/// gyro_turn_noise_density on, such a step's turn deviation is instead the gyro's own over its
/// interval dt and turn phi, sqrt((density^2 + bias_sigma^2 * bias_time) * dt +
/// (per_rad * phi)^2), without the bias term while the wheels stand still (the odometry is
/// measuring the bias then): the wheels' turn noise (per metre driven) says nothing of a
/// heading the gyro gave. A saturated step disagrees by gyro_saturation_disagreement
/// deviations when that is on.
class StepEvidenceScale {
 public:
  explicit StepEvidenceScale(const MotionOptions& options);

  /// Exactly 1 for no evidence or the options' neutral values, so those steps keep their bits.
  StepNoiseScale factor(const StepEvidence& evidence) const;

  /// The share of the wheels' travel the robot made: the gyro's turn over the wheels' when
  /// slip_turn_min_rad is on and the step turned enough and disagreed beyond
  /// turn_disagreement_free the wheels' way, clamped to [kMinSlipShare, 1]; else exactly 1.
  double travelShare(const StepEvidence& evidence) const;

  /// The evidence as the options judge it: a saturated step given its disagreement (its
  /// turn difference stays 0, so it does not add up with its neighbours); any other unchanged.
  StepEvidence judged(const StepEvidence& evidence) const;

 private:
  double free_, gain_, maxScale_, gyroTurn_, saturated_;
  double density_, biasRandomWalk2_, perRad_, slipTurn_;
};

}  // namespace libdrom::localization
