// The table-frame motion step. Draw order and the single/double precision steps are part of
// the determinism contract (built with -ffp-contract=off).

#include "libdrom/localization/motion/table_frame.hpp"

#include <algorithm>
#include <cmath>

#include "../exact_math.hpp"

namespace libdrom::localization {

TableFrameMotion::TableFrameMotion(const LocalizationConfig& config)
    : translationM_(config.process_translation_noise_m),
      translationPerM_(config.process_translation_noise_per_m),
      headingRad_(config.process_heading_noise_rad),
      headingPerRad_(config.process_heading_noise_per_rad) {}

void TableFrameMotion::move(std::span<Particle> particles, const Pose& delta, Mt19937& rng,
                            const StepNoiseScale& noiseScale) {
  const float dx = delta.position.x;
  const float dy = delta.position.y;
  const float dHeading = delta.heading;
  const double distance = correctlyRoundedHypot(dx, dy);  // std::hypot differs between machines
  double translationSigma = std::max(distance * translationPerM_ + translationM_, kMinStepSigma);
  double headingSigma = std::max(
      std::fabs(static_cast<double>(dHeading)) * headingPerRad_ + headingRad_, kMinStepSigma);
  // The one place a step's deviations are scaled for what the step says of itself; a scale of
  // exactly 1 leaves every bit as it was.
  if (!noiseScale.neutral()) {
    if (noiseScale.turn_sigma > 0.0) headingSigma = std::max(noiseScale.turn_sigma, kMinStepSigma);
    translationSigma *= noiseScale.travel;
    headingSigma *= noiseScale.turn;
  }

  const std::size_t n = particles.size();
  draws_.draw(rng, n);
  for (std::size_t i = 0; i < n; ++i) {
    const double* group = draws_.of(i);
    const double drawX = group[0] * translationSigma + 0.0;
    const double drawY = group[2] * translationSigma + 0.0;
    const double drawHeading = group[4] * headingSigma + 0.0;
    Pose& p = particles[i].pose;
    p.position.x = (toFloat(drawX) + dx) + p.position.x;
    p.position.y = (toFloat(drawY) + dy) + p.position.y;
    p.heading =
        toFloat(wrapAngle(static_cast<double>(toFloat(drawHeading) + (p.heading + dHeading))));
  }
}

StretchNoise TableFrameMotion::noiseOver(const Stretch& stretch) const {
  // The same deviation on x and y is the same along and across the travel. A negative total
  // acts as none, as in the step.
  StretchNoise noise;
  for (std::size_t k = 0; k < stretch.steps.size(); ++k) {
    const HistoryStep& step = stretch.steps[k];
    const double floorShare = k == 0 ? stretch.first_share : 1.0;
    const double translation =
        std::max(step.distance * translationPerM_ + floorShare * translationM_, 0.0);
    const double turn =
        std::max(std::fabs(step.turn) * headingPerRad_ + floorShare * headingRad_, 0.0);
    noise.along_variance += translation * translation;
    noise.across_variance += translation * translation;
    noise.turn_variance += turn * turn;
  }
  return noise;
}

}  // namespace libdrom::localization
