// The motion noise's factor for a step's evidence (built with -ffp-contract=off, like the
// models it scales).

#include "libdrom/localization/motion/step_evidence.hpp"

#include <algorithm>
#include <cmath>

#include "libdrom/localization/estimator_options.hpp"

namespace libdrom::localization {

// A missing step, one that is not fused or one with a non-finite disagreement gives default
// evidence.
StepEvidence StepEvidence::of(const std::optional<odometry::GyroStep>& step) {
  // Tested before fusion, so a saturated step keeps its flag, which judged() later turns into a
  // disagreement.
  if (step && step->outcome == odometry::GyroOutcome::SATURATED) {
    StepEvidence evidence;
    evidence.gyro_saturated = true;
    return evidence;
  }
  if (!step || !step->fused() || !std::isfinite(step->disagreement)) return {};
  // The difference is wheel minus gyro; travelShare() adds the gyro turn back to recover the
  // wheels' own.
  StepEvidence evidence{step->disagreement, true, step->wheel_turn - step->gyro_turn,
                        step->sigma * step->sigma};
  evidence.interval_s = step->interval_s;
  evidence.gyro_turn_rad = step->gyro_turn;
  evidence.standing_still = step->standing_still;
  return evidence;
}

// Bias sigma squared times its time is a variance per second, which factor() multiplies by the
// step's interval.
StepEvidenceScale::StepEvidenceScale(const MotionOptions& options)
    : free_(options.turn_disagreement_free),
      gain_(options.turn_disagreement_gain),
      maxScale_(options.turn_disagreement_max_scale),
      gyroTurn_(options.gyro_turn_noise_scale),
      saturated_(options.gyro_saturation_disagreement),
      density_(options.gyro_turn_noise_density),
      biasRandomWalk2_(options.gyro_turn_bias_sigma * options.gyro_turn_bias_sigma *
                       options.gyro_turn_bias_time_s),
      perRad_(options.gyro_turn_noise_per_rad),
      slipTurn_(options.slip_turn_min_rad) {}

double StepEvidenceScale::travelShare(const StepEvidence& evidence) const {
  // Written as a negation so that a NaN threshold also leaves the travel whole.
  if (!(slipTurn_ > 0.0) || !evidence.gyro_turn) return 1.0;
  const double wheelTurn = evidence.gyro_turn_rad + evidence.turn_difference;
  // Only the wheels turning more than the gyro, the same way: a shove turns the gyro more.
  if (std::fabs(wheelTurn) < slipTurn_ || std::fabs(evidence.turn_disagreement) <= free_ ||
      evidence.gyro_turn_rad * wheelTurn <= 0.0 ||
      std::fabs(evidence.gyro_turn_rad) >= std::fabs(wheelTurn)) {
    return 1.0;
  }
  // Wheels turning 0.4 rad against a gyro's 0.1 keep a quarter of the travel, or the floor if that
  // is larger. The checks above keep the ratio between 0 and 1.
  return std::max(evidence.gyro_turn_rad / wheelTurn, kMinSlipShare);
}

StepEvidence StepEvidenceScale::judged(const StepEvidence& evidence) const {
  if (!evidence.gyro_saturated || !(saturated_ > 0.0)) return evidence;
  StepEvidence out = evidence;
  out.turn_disagreement = saturated_;
  return out;
}

StepNoiseScale StepEvidenceScale::factor(const StepEvidence& evidence) const {
  StepNoiseScale scale;
  if (evidence.gyro_turn && density_ > 0.0) {
    // A negative interval would put a negative variance under the root.
    const double dt = std::max(evidence.interval_s, 0.0);
    const double scaleShare = perRad_ * evidence.gyro_turn_rad;
    const double bias2 = evidence.standing_still ? 0.0 : biasRandomWalk2_;
    // This sigma replaces the motion model's own turn deviation. Independent parts add as
    // variances: density 0.01 over 0.04 s and a scale share of 0.003 rad, without bias, give about
    // 0.0036 rad.
    scale.turn_sigma = std::sqrt((density_ * density_ + bias2) * dt + scaleShare * scaleShare);
  } else if (evidence.gyro_turn) {
    scale.turn = gyroTurn_;
  }
  const double beyond = std::fabs(evidence.turn_disagreement) - free_;
  if (gain_ > 0.0 && beyond > 0.0) {
    // With 2 free and a gain of 0.5, a disagreement of 5 gives 2.5 before the cap. The inner max
    // stops a cap below 1 from narrowing the noise.
    scale.travel = std::min(1.0 + gain_ * beyond, std::max(maxScale_, 1.0));
  }
  return scale;
}

}  // namespace libdrom::localization
