#pragma once
// The particle-frame motion model: every particle moves by the step as the robot drove it
// (forward, sideways, turn), turned into that particle's own heading, with noise along and
// across the travel and on the turn, each in proportion to the step's distance and rotation
// plus a floor per step (EstimatorOptions' motion group).

#include <span>
#include <vector>

#include "libdrom/localization/motion/odometry_history.hpp"
#include "libdrom/localization/motion/step_draws.hpp"
#include "libdrom/localization/motion/step_evidence.hpp"
#include "libdrom/localization/random.hpp"
#include "libdrom/localization/records.hpp"

namespace libdrom::localization {

struct MotionOptions;

/// Moves a cloud by odometry steps in each particle's frame.
class ParticleFrameMotion {
 public:
  /// Takes the noise terms of `options`.
  explicit ParticleFrameMotion(const MotionOptions& options);

  /// Moves every particle by the step (`forward` and `left` in the robot's frame at its start,
  /// the turn and the distance from `delta`) turned by that particle's heading, whose sine and
  /// cosine are `sines[i]` and `cosines[i]`, plus noise drawn from `rng` in one batch, its
  /// deviations multiplied by `noiseScale`'s factors (the step's own evidence,
  /// motion/step_evidence.hpp).
  void move(std::span<Particle> particles, const Pose& delta, double forward, double left,
            const double* sines, const double* cosines, Mt19937& rng,
            const StepNoiseScale& noiseScale = {});

  /// The noise the model adds over `stretch`, step by step as it would have been drawn; the
  /// first step's floors count in the share of it that follows the capture.
  StretchNoise noiseOver(const Stretch& stretch) const;

 private:
  double alongPerM_, acrossPerM_, headingPerM_, headingPerRad_, stepTranslationM_, stepHeadingRad_;
  StepDraws draws_;
};

}  // namespace libdrom::localization
