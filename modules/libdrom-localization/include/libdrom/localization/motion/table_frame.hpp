#pragma once
// The table-frame motion model: every particle moves by the same odometry step in the
// odometry's frame, with the configuration's noise (LocalizationConfig process_*), drawn
// independently on x, y and the heading. A heading spread in the cloud never turns into a
// position spread. The localization service's model.

#include <span>
#include <vector>

#include "libdrom/localization/motion/odometry_history.hpp"
#include "libdrom/localization/motion/step_draws.hpp"
#include "libdrom/localization/motion/step_evidence.hpp"
#include "libdrom/localization/random.hpp"
#include "libdrom/localization/records.hpp"

namespace libdrom::localization {

/// Moves a cloud by odometry steps in the table's frame.
class TableFrameMotion {
 public:
  /// Takes the process noise terms of `config`.
  explicit TableFrameMotion(const LocalizationConfig& config);

  /// Moves every particle by `delta` (dx, dy in the odometry frame, wrapped heading change)
  /// plus noise: a deviation of distance * per_m + m on x and on y, and of |turn| * per_rad +
  /// rad on the heading (each at least 1e-6), drawn from `rng` in one batch, multiplied by
  /// `noiseScale` (the step's own evidence, motion/step_evidence.hpp).
  void move(std::span<Particle> particles, const Pose& delta, Mt19937& rng,
            const StepNoiseScale& noiseScale = {});

  /// The noise the model adds over `stretch`, step by step; the first step's floor counts in
  /// the share of it that follows the capture.
  StretchNoise noiseOver(const Stretch& stretch) const;

 private:
  double translationM_, translationPerM_, headingRad_, headingPerRad_;
  StepDraws draws_;
};

}  // namespace libdrom::localization
