#pragma once
// How a particle's pose explains distance-sensor readings. Private to the filter library.

#include <array>
#include <span>

#include "libdrom/localization/estimator_options.hpp"
#include "libdrom/localization/range_reading.hpp"
#include "libdrom/map/frozen_map.hpp"

namespace libdrom::localization::detail {

// The readings of one observation with everything that does not depend on the particle worked
// out once: the mount direction's and the cone's sines and cosines (the exact routine), the
// deviation and the mixture's constants. Lives on the stack; allocates nothing.
class RangeScorer {
 public:
  // `readings` must have passed validateRangeReadings.
  RangeScorer(std::span<const RangeReading> readings, const EstimatorOptions& options);

  // The log likelihood of every reading for a robot at (x_cm, y_cm) whose heading has the sine
  // and cosine given, summed over the readings.
  double logLikelihood(const map::FrozenWorldMap& map, float x_cm, float y_cm, double sine,
                       double cosine) const;

 private:
  struct Model {
    double forward, strafe;       // mount, cm
    double mount_sin, mount_cos;  // mount direction
    float half_cos, half_sin;     // cone half-angle
    float max_range;              // cm
    bool echo;
    double measured;     // cm
    double sigma;        // cm
    double hit_density;  // hit weight / (sigma sqrt(2 pi))
    double short_weight;
    double floor_density;  // random weight / max range
    double log_miss;       // log of the miss weight
  };
  std::array<Model, kMaxRangeReadings> models_{};
  std::size_t count_ = 0;
};

}  // namespace libdrom::localization::detail
