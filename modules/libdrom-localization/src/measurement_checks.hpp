#pragma once
// What the estimator refuses in an observation that the records and Localization take as
// written: a negative standard deviation, which Localization clamps to its tightest one (a
// hard snap), and a surface reading whose sensor offset or deviation is not a number, which
// would score every particle NaN.

#include "libdrom/localization/particle_filter.hpp"
#include "libdrom/localization/records.hpp"

namespace libdrom::localization {

// Throws std::invalid_argument naming the first bad field, before anything has changed.
void checkMeasurements(const Observation& observation);

// The same for a filter built with estimator options; a filter with
// EstimatorOptions::specified() is Localization's own and keeps its clamping.
void checkMeasurements(const Observation& observation, const ParticleFilter& filter);

}  // namespace libdrom::localization
