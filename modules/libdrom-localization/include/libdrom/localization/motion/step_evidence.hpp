#pragma once
// What an odometry step says about its own trustworthiness: with a gyro beside the wheels
// (odometry::GyroOdometry), how far the wheels' turn and the gyro's turn over the step disagree,
// in the standard deviations of the two together. A slip or a shove shows as a large
// disagreement either way, at once, before any sensor contradicts the cloud.
//
// The motion model widens such a step's travel noise by StepEvidenceScale's factor (the turn
// itself is the gyro's, which felt the slip or the shove as it was), narrows the turn noise of
// a step whose heading the gyro gave, and the collision
// detector may count a large disagreement as a collision (CollisionOptions
// turn_disagreement_collision). A step without a gyro, or whose gyro did not answer, carries no
// evidence and moves the cloud exactly as before.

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

  /// The evidence of a gyro-fused reading's record: its disagreement when the gyro was fused,
  /// none otherwise (a fallback's turn is the wheels' own, so nothing disagrees).
  static StepEvidence of(const std::optional<odometry::GyroStep>& step);

  bool operator==(const StepEvidence&) const = default;
};

/// The travel factor is 1 up to turn_disagreement_free deviations, then grows by
/// turn_disagreement_gain per deviation beyond, up to turn_disagreement_max_scale; the turn
/// factor is gyro_turn_noise_scale for a step whose heading the gyro gave, else 1.
class StepEvidenceScale {
 public:
  explicit StepEvidenceScale(const MotionOptions& options);

  /// Exactly 1 for no evidence or the options' neutral values, so those steps keep their bits.
  StepNoiseScale factor(const StepEvidence& evidence) const;

 private:
  double free_, gain_, maxScale_, gyroTurn_;
};

}  // namespace libdrom::localization
