// The particle-frame motion step. Draw order and the single/double precision steps are part of
// the determinism contract (built with -ffp-contract=off).

#include "libdrom/localization/motion/particle_frame.hpp"

#include <algorithm>
#include <cmath>

#include "../exact_math.hpp"
#include "libdrom/localization/estimator_options.hpp"

namespace libdrom::localization {

ParticleFrameMotion::ParticleFrameMotion(const MotionOptions& options)
    : alongPerM_(options.along_noise_per_m),
      acrossPerM_(options.across_noise_per_m),
      headingPerM_(options.heading_noise_per_m),
      headingPerRad_(options.heading_noise_per_rad),
      stepTranslationM_(options.step_translation_noise_m),
      stepHeadingRad_(options.step_heading_noise_rad) {}

void ParticleFrameMotion::move(std::span<Particle> particles, const Pose& delta, double forward,
                               double left, const double* sines, const double* cosines,
                               Mt19937& rng, const StepNoiseScale& noiseScale) {
  const double distance = correctlyRoundedHypot(delta.position.x, delta.position.y);
  const double turn = delta.heading;
  double alongSigma = std::max(distance * alongPerM_ + stepTranslationM_, kMinStepSigma);
  double acrossSigma = std::max(distance * acrossPerM_ + stepTranslationM_, kMinStepSigma);
  double turnSigma = std::max(
      std::fabs(turn) * headingPerRad_ + distance * headingPerM_ + stepHeadingRad_, kMinStepSigma);
  // The one place a step's deviations are scaled for what the step says of itself; a scale of
  // exactly 1 leaves every bit as it was.
  if (!noiseScale.neutral()) {
    if (noiseScale.turn_sigma > 0.0) turnSigma = std::max(noiseScale.turn_sigma, kMinStepSigma);
    alongSigma *= noiseScale.travel;
    acrossSigma *= noiseScale.travel;
    turnSigma *= noiseScale.turn;
  }

  // Drawn as the table-frame step draws them: along, across, turn in place of x, y, heading.
  const std::size_t n = particles.size();
  draws_.draw(rng, n);
  for (std::size_t i = 0; i < n; ++i) {
    const double* group = draws_.of(i);
    const double along = forward + group[0] * alongSigma;
    const double across = left + group[2] * acrossSigma;
    const double turned = turn + group[4] * turnSigma;
    const double c = cosines[i];
    const double s = sines[i];
    Pose& p = particles[i].pose;
    p.position.x = toFloat(static_cast<double>(p.position.x) + (c * along - s * across));
    p.position.y = toFloat(static_cast<double>(p.position.y) + (s * along + c * across));
    p.heading = toFloat(wrapAngle(static_cast<double>(p.heading) + turned));
  }
}

StretchNoise ParticleFrameMotion::noiseOver(const Stretch& stretch) const {
  StretchNoise noise;
  for (std::size_t k = 0; k < stretch.steps.size(); ++k) {
    const HistoryStep& step = stretch.steps[k];
    const double floorShare = k == 0 ? stretch.first_share : 1.0;
    const double along = step.distance * alongPerM_ + floorShare * stepTranslationM_;
    const double across = step.distance * acrossPerM_ + floorShare * stepTranslationM_;
    const double turn = std::fabs(step.turn) * headingPerRad_ + step.distance * headingPerM_ +
                        floorShare * stepHeadingRad_;
    noise.along_variance += along * along;
    noise.across_variance += across * across;
    noise.turn_variance += turn * turn;
  }
  return noise;
}

}  // namespace libdrom::localization
