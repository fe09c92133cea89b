// The motion noise's factor for a step's evidence (built with -ffp-contract=off, like the
// models it scales).

#include "libdrom/localization/motion/step_evidence.hpp"

#include <algorithm>
#include <cmath>

#include "libdrom/localization/estimator_options.hpp"

namespace libdrom::localization {

StepEvidence StepEvidence::of(const std::optional<odometry::GyroStep>& step) {
  if (!step || !step->fused() || !std::isfinite(step->disagreement)) return {};
  return {step->disagreement, true, step->wheel_turn - step->gyro_turn, step->sigma * step->sigma};
}

StepEvidenceScale::StepEvidenceScale(const MotionOptions& options)
    : free_(options.turn_disagreement_free),
      gain_(options.turn_disagreement_gain),
      maxScale_(options.turn_disagreement_max_scale),
      gyroTurn_(options.gyro_turn_noise_scale) {}

StepNoiseScale StepEvidenceScale::factor(const StepEvidence& evidence) const {
  StepNoiseScale scale;
  if (evidence.gyro_turn) scale.turn = gyroTurn_;
  const double beyond = std::fabs(evidence.turn_disagreement) - free_;
  if (gain_ > 0.0 && beyond > 0.0) {
    scale.travel = std::min(1.0 + gain_ * beyond, std::max(maxScale_, 1.0));
  }
  return scale;
}

}  // namespace libdrom::localization
