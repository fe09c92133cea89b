/*
 * Refuses observations with a negative deviation or an unusable surface reading, by throwing
 * std::invalid_argument. The pose sigmas are checked first, then the surface readings in list
 * order, so the message names the first bad entry. The overload that takes a filter decides
 * whether these checks apply at all.
 */
#include "measurement_checks.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstddef>
#include <stdexcept>

namespace libdrom::localization {
namespace {

void requireSigma(double sigma, const char* axis) {
  // NaN and infinity leave the axis alone; only a negative deviation is a mistake.
  if (sigma < 0.0) {
    throw std::invalid_argument(
        fmt::format("Observation sigma {} is negative ({}): a standard deviation cannot be "
                    "below 0 (0 is the tightest snap, math.inf leaves the axis alone)",
                    axis, sigma));
  }
}

void requireReading(const Observation::SurfaceMeasurement& reading, std::size_t index) {
  // When both offsets are bad, forward_cm is the one named, though the message prints both values.
  const char* field = !std::isfinite(reading.sensor.forward_cm)  ? "forward_cm"
                      : !std::isfinite(reading.sensor.strafe_cm) ? "strafe_cm"
                                                                 : nullptr;
  if (field != nullptr) {
    throw std::invalid_argument(fmt::format(
        "Observation surface_measurements[{}] sensor {} is not finite ({}, {}): the sensor "
        "must sit at a finite offset on the robot, in cm",
        index, field, reading.sensor.forward_cm, reading.sensor.strafe_cm));
  }
  // NaN needs its own test because it is not less than 0. Positive infinity is accepted.
  if (std::isnan(reading.sigma_cm) || reading.sigma_cm < 0.0) {
    throw std::invalid_argument(
        fmt::format("Observation surface_measurements[{}] sigma_cm is {}: a standard deviation "
                    "must be a number >= 0, in cm",
                    index, reading.sigma_cm));
  }
}

}  // namespace

void checkMeasurements(const Observation& observation) {
  requireSigma(observation.sigma.x(), "x");
  requireSigma(observation.sigma.y(), "y");
  requireSigma(observation.sigma.z(), "heading");
  for (std::size_t k = 0; k < observation.surface_measurements.size(); ++k) {
    requireReading(observation.surface_measurements[k], k);
  }
}

void checkMeasurements(const Observation& observation, const ParticleFilter& filter) {
  // A filter whose options equal the specified ones skips every check here, so a negative sigma
  // gets through to it.
  if (filter.options() != EstimatorOptions::specified()) checkMeasurements(observation);
}

}  // namespace libdrom::localization
