#pragma once
// The weight arithmetic of a cloud: normalising log weights, the effective sample size and
// systematic resampling. Private to the filter library.

#include <cstddef>
#include <span>
#include <vector>

#include "libdrom/localization/records.hpp"

namespace libdrom::localization::detail {

// Log weights to weights summing to one (uniform when nothing is to be preferred: all -inf, a
// +inf or a NaN).
void normalizeLogWeights(std::span<Particle> cloud);
// 1 / sum of squared weights; 0 for weights that are all zero.
double effectiveSampleSize(std::span<const Particle> cloud);
// Resamples `cloud` (normalised, not empty) to `count` particles of equal weight from one
// uniform draw `u`, through `buffer`, which it is swapped with. A target equal to the running
// sum stays on the current particle.
void systematicResample(std::vector<Particle>& cloud, std::vector<Particle>& buffer, double u,
                        std::size_t count);

}  // namespace libdrom::localization::detail
