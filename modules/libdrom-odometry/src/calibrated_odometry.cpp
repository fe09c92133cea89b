/*
 * Undoes distance-scale, turn-scale and curvature errors in odometry, one step at a time. Each
 * step takes the raw motion since the previous reading, expresses it in the robot's own frame,
 * divides out the errors and adds the result to a separately kept corrected pose. The wrapper
 * holds one lock across both the source poll and the step, so concurrent callers cannot feed
 * readings into the path out of order.
 */
#include "libdrom/odometry/calibrated_odometry.hpp"

#include <cmath>
#include <numbers>
#include <stdexcept>
#include <string>
#include <utility>

namespace libdrom::odometry {
namespace {

// Maps an angle into [-pi, pi], so a heading going from 3.1 to -3.1 counts as a turn of about
// +0.083, not -6.2.
double wrap(double angle) {
  return std::remainder(angle, 2.0 * std::numbers::pi);
}

void check(double value, double low, double high, const char* name) {
  // NaN fails both range comparisons, so only the isfinite test rejects it.
  if (!std::isfinite(value) || value < low || value > high) {
    throw std::invalid_argument(std::string("OdometryCalibration.") + name + " must lie in [" +
                                std::to_string(low) + ", " + std::to_string(high) + "], not " +
                                std::to_string(value));
  }
}

}  // namespace

void validate(const OdometryCalibration& calibration) {
  check(calibration.distance_scale, 0.5, 2.0, "distance_scale");
  check(calibration.turn_scale, 0.5, 2.0, "turn_scale");
  check(calibration.curvature, -2.0, 2.0, "curvature");
}

CalibratedPath::CalibratedPath(const OdometryCalibration& calibration) : calibration_(calibration) {
  validate(calibration_);
}

void CalibratedPath::reset() {
  started_ = false;
}

foundation::Pose CalibratedPath::next(const foundation::Pose& raw) {
  const double rx = raw.position.x;
  const double ry = raw.position.y;
  const double rh = raw.heading;
  // The identity re-anchors on every reading, which avoids the rounding that the trigonometry
  // below would add.
  if (!started_ || calibration_.isIdentity()) {
    started_ = true;
    raw_x_ = x_ = rx;
    raw_y_ = y_ = ry;
    raw_heading_ = heading_ = rh;
    return raw;
  }
  const double dx = rx - raw_x_;
  const double dy = ry - raw_y_;
  const double turned = wrap(rh - raw_heading_);
  // The chord of an arc points along its mean heading, so a pure arc leaves sideways at zero.
  const double mid = raw_heading_ + 0.5 * turned;
  const double forward = dx * std::cos(mid) + dy * std::sin(mid);
  const double sideways = -dx * std::sin(mid) + dy * std::cos(mid);
  const OdometryCalibration& c = calibration_;
  const double distance = forward / c.distance_scale;
  const double drift = sideways / c.distance_scale;
  // Curvature is a turn per corrected metre, so distance must be computed first. With turn_scale
  // 1.005, curvature 0.15 and distance 0.006, a measured turn of 0.00492 gives (0.00492 - 0.0009)
  // / 1.005 = 0.004.
  const double rotation = (turned - c.curvature * distance) / c.turn_scale;
  const double corrected_mid = heading_ + 0.5 * rotation;
  x_ += distance * std::cos(corrected_mid) - drift * std::sin(corrected_mid);
  y_ += distance * std::sin(corrected_mid) + drift * std::cos(corrected_mid);
  heading_ = wrap(heading_ + rotation);
  raw_x_ = rx;
  raw_y_ = ry;
  raw_heading_ = rh;
  return foundation::Pose{{static_cast<float>(x_), static_cast<float>(y_), raw.position.z},
                          static_cast<float>(heading_)};
}

CalibratedOdometry::CalibratedOdometry(std::shared_ptr<IOdometry> source,
                                       const OdometryCalibration& calibration)
    : source_(std::move(source)), calibration_(calibration), path_(calibration) {
  if (!source_) throw std::invalid_argument("CalibratedOdometry: the source is null");
}

foundation::Pose CalibratedOdometry::getPose() {
  const std::lock_guard lock(mutex_);
  return path_.next(source_->getPose());
}

}  // namespace libdrom::odometry
