/*
 * Range-checks gyro calibrations and provides a gyro whose reading is set from code. Writers and
 * readers share one optional sample under a mutex, so a reader gets a whole sample or none.
 */
#include "libdrom/odometry/gyro.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

namespace libdrom::odometry {
namespace {

void check(double value, double low, double high, const char* name) {
  if (!std::isfinite(value) || value < low || value > high) {
    throw std::invalid_argument(std::string("GyroCalibration.") + name + " must lie in [" +
                                std::to_string(low) + ", " + std::to_string(high) + "], not " +
                                std::to_string(value));
  }
}

}  // namespace

void validate(const GyroCalibration& calibration) {
  // GyroOdometry divides by the scale, so this range keeps the divisor away from zero.
  check(calibration.scale, 0.5, 2.0, "scale");
  check(calibration.bias_rad_s, -1.0, 1.0, "bias_rad_s");
  check(calibration.drift_rad_s2, -0.01, 0.01, "drift_rad_s2");
}

ManualGyro::ManualGyro(GyroKind kind) : kind_(kind) {}

// Reading does not consume the sample: it comes back unchanged until setSample or clear.
std::optional<GyroSample> ManualGyro::read() {
  const std::lock_guard lock(mutex_);
  return sample_;
}

void ManualGyro::setSample(const GyroSample& sample) {
  const std::lock_guard lock(mutex_);
  sample_ = sample;
}

void ManualGyro::clear() {
  const std::lock_guard lock(mutex_);
  sample_.reset();
}

}  // namespace libdrom::odometry
