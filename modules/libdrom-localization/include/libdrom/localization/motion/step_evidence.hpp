#pragma once
// What an odometry step says about its own trustworthiness: with a gyro beside the wheels
// (odometry::GyroOdometry), how far the wheels' turn and the gyro's turn over the step disagree,
// in the standard deviations of the two together. A slip or a shove shows as a large
// disagreement either way, at once, before any sensor contradicts the cloud.
//
// The motion model widens such a step's noise by StepEvidenceScale's factor, and the collision
// detector may count a large disagreement as a collision (CollisionOptions
// turn_disagreement_collision). A step without a gyro, or whose gyro did not answer, carries no
// evidence and moves the cloud exactly as before.

#include <optional>

#include "libdrom/odometry/gyro_odometry.hpp"

namespace libdrom::localization {

struct MotionOptions;

/// The evidence one odometry step carries besides its motion.
struct StepEvidence {
  /// (wheels' turn - gyro's turn) / their combined deviation; 0: no evidence either way.
  double turn_disagreement = 0.0;

  /// The evidence of a gyro-fused reading's record: its disagreement when the gyro was fused,
  /// none otherwise (a fallback's turn is the wheels' own, so nothing disagrees).
  static StepEvidence of(const std::optional<odometry::GyroStep>& step);

  bool operator==(const StepEvidence&) const = default;
};

/// The factor a step's motion noise is multiplied by for its evidence: 1 up to
/// turn_disagreement_free deviations, then growing by turn_disagreement_gain per deviation
/// beyond, up to turn_disagreement_max_scale.
class StepEvidenceScale {
 public:
  explicit StepEvidenceScale(const MotionOptions& options);

  /// Exactly 1 for no evidence or a gain of 0, so those steps keep their bits.
  double factor(const StepEvidence& evidence) const;

 private:
  double free_, gain_, maxScale_;
};

}  // namespace libdrom::localization
