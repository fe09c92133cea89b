#pragma once
// Moving a lidar's returns to where the lidar was when its revolution started, by the robot's
// motion over the revolution taken at a constant speed and turn rate. Private to the filter
// library: the circle detection and the wall likelihood share it.

#include <fmt/format.h>

#include <cmath>
#include <stdexcept>

#include "../exact_sincos.hpp"
#include "libdrom/localization/sensors/beacon_detections.hpp"
#include "libdrom/localization/sensors/lidar_scan.hpp"

namespace libdrom::localization::detail {

// Throws std::invalid_argument "RevolutionMotion <field> must be <rule>, not <value>".
inline void validateRevolutionMotion(const RevolutionMotion& motion) {
  const auto fail = [](const char* field, double value, const char* rule) {
    throw std::invalid_argument(
        fmt::format("RevolutionMotion {} must be {}, not {}", field, rule, value));
  };
  if (!std::isfinite(motion.forward_cm)) fail("forward_cm", motion.forward_cm, "finite");
  if (!std::isfinite(motion.strafe_cm)) fail("strafe_cm", motion.strafe_cm, "finite");
  if (!(std::abs(motion.turn_rad) <= 3.141592653589793)) {
    fail("turn_rad", motion.turn_rad, "finite and within [-pi, pi]");
  }
}

struct FramePoint {
  double x;
  double y;
};

// Every return moved into the lidar's frame at the scan's start, in scan order.
class Deskewer {
 public:
  Deskewer(const LidarScan& scan, const RevolutionMotion& motion)
      : forward_(scan.mount.offset.forward_cm), strafe_(scan.mount.offset.strafe_cm) {
    const double turn = motion.turn_rad;
    const float fixed[2] = {scan.mount.yaw_rad, static_cast<float>(turn)};
    double sines[2];
    double cosines[2];
    detail::sinCosExact(fixed, 2, sines, cosines);
    yaw_sin_ = sines[0];
    yaw_cos_ = cosines[0];
    straight_ = std::abs(turn) < 1e-9;
    turn_ = turn;
    if (straight_) {
      vx_ = motion.forward_cm;
      vy_ = motion.strafe_cm;
    } else {
      // The constant turn rate and speed that end the revolution at the given motion: an arc
      // through (forward, strafe) = V (vx, vy) / turn, V = [[s, -(1 - c)], [1 - c, s]].
      const double s = sines[1];
      const double b = oneMinusCos(s, cosines[1]);
      const double det = s * s + b * b;
      vx_ = turn * (s * motion.forward_cm + b * motion.strafe_cm) / det;
      vy_ = turn * (s * motion.strafe_cm - b * motion.forward_cm) / det;
    }
  }

  // (1 - cos x) without the cancellation near 0: sin^2 / (1 + cos).
  static double oneMinusCos(double s, double c) { return c > 0.0 ? s * s / (1.0 + c) : 1.0 - c; }

  // Point k of `scan`, given the sine and cosine of its angle and of the turn made by then.
  FramePoint place(double range, double fraction, double pointSin, double pointCos, double turnSin,
                   double turnCos) const {
    // In the robot's frame when the point was measured...
    const double lx = range * pointCos;
    const double ly = range * pointSin;
    const double rx = forward_ + (yaw_cos_ * lx - yaw_sin_ * ly);
    const double ry = strafe_ + (yaw_sin_ * lx + yaw_cos_ * ly);
    // ...then in its frame at the start...
    double px;
    double py;
    if (straight_) {
      px = fraction * vx_;
      py = fraction * vy_;
    } else {
      const double b = oneMinusCos(turnSin, turnCos);
      px = (turnSin * vx_ - b * vy_) / turn_;
      py = (b * vx_ + turnSin * vy_) / turn_;
    }
    const double sx = px + (turnCos * rx - turnSin * ry);
    const double sy = py + (turnSin * rx + turnCos * ry);
    // ...and in the lidar's frame at the start.
    const double dx = sx - forward_;
    const double dy = sy - strafe_;
    return {yaw_cos_ * dx + yaw_sin_ * dy, yaw_cos_ * dy - yaw_sin_ * dx};
  }

  FramePoint fromRobot(FramePoint p) const {
    const double dx = p.x - forward_;
    const double dy = p.y - strafe_;
    return {yaw_cos_ * dx + yaw_sin_ * dy, yaw_cos_ * dy - yaw_sin_ * dx};
  }

  FramePoint toRobot(FramePoint p) const {
    return {forward_ + (yaw_cos_ * p.x - yaw_sin_ * p.y),
            strafe_ + (yaw_sin_ * p.x + yaw_cos_ * p.y)};
  }

  bool straight() const { return straight_; }
  double turn() const { return turn_; }

 private:
  double forward_;
  double strafe_;
  double yaw_sin_ = 0.0;
  double yaw_cos_ = 1.0;
  bool straight_ = true;
  double turn_ = 0.0;
  double vx_ = 0.0;
  double vy_ = 0.0;
};

}  // namespace libdrom::localization::detail
