// The table-frame motion step. Draw order and the single/double precision steps are part of
// the determinism contract (built with -ffp-contract=off).

#include "libdrom/localization/motion/table_frame.hpp"

#include <algorithm>
#include <cmath>

#include "../exact_math.hpp"

namespace libdrom::localization {
namespace {

constexpr double kMinSigma = 1e-6;

float asFloat(double value) {
  return static_cast<float>(value);
}

}  // namespace

TableFrameMotion::TableFrameMotion(const LocalizationConfig& config)
    : translationM_(config.process_translation_noise_m),
      translationPerM_(config.process_translation_noise_per_m),
      headingRad_(config.process_heading_noise_rad),
      headingPerRad_(config.process_heading_noise_per_rad) {}

void TableFrameMotion::move(std::span<Particle> particles, const Pose& delta, Mt19937& rng) {
  const float dx = delta.position.x;
  const float dy = delta.position.y;
  const float dHeading = delta.heading;
  const double distance = correctlyRoundedHypot(dx, dy);  // std::hypot differs between machines
  const double translationSigma = std::max(distance * translationPerM_ + translationM_, kMinSigma);
  const double headingSigma =
      std::max(std::fabs(static_cast<double>(dHeading)) * headingPerRad_ + headingRad_, kMinSigma);

  // The x, y and heading generators draw pairs in turn and every other particle takes their
  // spares, so the whole step's pairs can be drawn up front in the same order.
  const std::size_t n = particles.size();
  const std::size_t pairCount = 3 * ((n + 1) / 2);
  if (draws_.size() < 4 * pairCount) draws_.resize(4 * pairCount);
  double* pairs = draws_.data();
  drawPolarPairs(rng, pairs, pairs + 2 * pairCount, pairCount);
  for (std::size_t i = 0; i < n; ++i) {
    const double* group = pairs + 6 * (i / 2) + (i % 2);  // y*m for even i, x*m for odd i
    const double drawX = group[0] * translationSigma + 0.0;
    const double drawY = group[2] * translationSigma + 0.0;
    const double drawHeading = group[4] * headingSigma + 0.0;
    Pose& p = particles[i].pose;
    p.position.x = (asFloat(drawX) + dx) + p.position.x;
    p.position.y = (asFloat(drawY) + dy) + p.position.y;
    p.heading =
        asFloat(wrapAngle(static_cast<double>(asFloat(drawHeading) + (p.heading + dHeading))));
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
