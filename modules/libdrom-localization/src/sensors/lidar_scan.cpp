/*
 * Refuses a lidar scan whose fields break the rules the later arithmetic leans on, and works out
 * the angle, share of the revolution and clock time of each point. The checks throw
 * std::invalid_argument at the first broken rule, naming the field and the value. The point
 * methods build on one another, from angle to sweep fraction to time, and check nothing
 * themselves, so a scan should pass validateLidarScan first, as the wall likelihood's constructors
 * make it do.
 */
#include "libdrom/localization/sensors/lidar_scan.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace libdrom::localization {
namespace {

constexpr double kTwoPi = 6.283185307179586;

[[noreturn]] void fail(const std::string& field, const std::string& problem) {
  throw std::invalid_argument(fmt::format("LidarScan {}: {}", field, problem));
}

void checkTiming(const LidarScan& scan) {
  if (scan.revolution_ns < kMinRevolutionNs || scan.revolution_ns > kMaxRevolutionNs) {
    fail("revolution_ns",
         fmt::format("must lie in [{}, {}] ns (0.1 to 1000 revolutions a second), not {}",
                     kMinRevolutionNs, kMaxRevolutionNs, scan.revolution_ns));
  }
  // Subtracting on the right keeps the test itself from overflowing. It leaves room for
  // pointTimeNs, which adds at most one revolution to the start.
  if (scan.start_time_ns > std::numeric_limits<std::int64_t>::max() - scan.revolution_ns) {
    fail("start_time_ns", fmt::format("{} ns leaves no room for a revolution of {} ns on the clock",
                                      scan.start_time_ns, scan.revolution_ns));
  }
}

void checkMountFields(const LidarMount& mount) {
  const float forward = mount.offset.forward_cm;
  const float strafe = mount.offset.strafe_cm;
  if (!std::isfinite(forward) || !std::isfinite(strafe)) {
    fail("mount.offset", fmt::format("is not finite ({}, {}) cm", forward, strafe));
  }
  // Squared in double, since a large finite float squared could overflow a float to infinity.
  const double away =
      std::sqrt(static_cast<double>(forward) * forward + static_cast<double>(strafe) * strafe);
  if (away > static_cast<double>(kMaxLidarOffsetCm)) {
    fail("mount.offset", fmt::format("({}, {}) cm lies {:.1f} cm from the robot's centre, off the "
                                     "robot (at most {} cm; is it in cm?)",
                                     forward, strafe, away, kMaxLidarOffsetCm));
  }
  // Negated so that NaN, which fails every comparison, is refused too; the checks below use the
  // same form.
  if (!(std::abs(mount.yaw_rad) <= kTwoPi)) {
    fail("mount.yaw_rad",
         fmt::format("must be a finite angle in [-2 pi, 2 pi] radians, not {}", mount.yaw_rad));
  }
}

void checkRanges(const LidarScan& scan) {
  if (!(std::isfinite(scan.min_range_cm) && scan.min_range_cm >= 0.0f)) {
    fail("min_range_cm", fmt::format("must be finite and >= 0 cm, not {}", scan.min_range_cm));
  }
  if (!(std::isfinite(scan.max_range_cm) && scan.max_range_cm > scan.min_range_cm)) {
    fail("max_range_cm", fmt::format("must be finite and above min_range_cm ({}), not {}",
                                     scan.min_range_cm, scan.max_range_cm));
  }
  // At least one point is required here because checkAngles reads the first and last points
  // without looking.
  const std::size_t n = scan.ranges_cm.size();
  if (n == 0 || n > kMaxLidarPoints) {
    fail("ranges_cm", fmt::format("must hold 1 to {} points, not {}", kMaxLidarPoints, n));
  }
  for (std::size_t k = 0; k < n; ++k) {
    const float r = scan.ranges_cm[k];
    // Only NaN and negatives are refused; +inf passes as a point that saw nothing.
    if (std::isnan(r) || r < 0.0f) {
      fail(fmt::format("ranges_cm[{}]", k),
           fmt::format("is {}: a range is >= 0 cm (+inf, or one outside the range limits, for a "
                       "point that saw nothing)",
                       r));
    }
  }
  if (!scan.intensities.empty()) {
    if (scan.intensities.size() != n) {
      fail("intensities", fmt::format("holds {} values for {} points (leave it empty, or give "
                                      "one per point)",
                                      scan.intensities.size(), n));
    }
    for (std::size_t k = 0; k < n; ++k) {
      const float v = scan.intensities[k];
      if (!(std::isfinite(v) && v >= 0.0f)) {
        fail(fmt::format("intensities[{}]", k), fmt::format("must be finite and >= 0, not {}", v));
      }
    }
  }
}

// Explicit angles win when given: start_angle_rad and angle_increment_rad are then neither checked
// nor used.
void checkAngles(const LidarScan& scan) {
  const std::size_t n = scan.ranges_cm.size();
  if (scan.angles_rad.empty()) {
    if (!(std::abs(scan.start_angle_rad) <= kTwoPi)) {
      fail("start_angle_rad", fmt::format("must be a finite angle in [-2 pi, 2 pi] radians, not {}",
                                          scan.start_angle_rad));
    }
    if (!(std::isfinite(scan.angle_increment_rad) && scan.angle_increment_rad > 0.0f)) {
      fail("angle_increment_rad",
           fmt::format("must be finite and > 0 radians (or give angles_rad), not {}",
                       scan.angle_increment_rad));
    }
  } else {
    if (scan.angles_rad.size() != n) {
      fail("angles_rad", fmt::format("holds {} angles for {} ranges", scan.angles_rad.size(), n));
    }
    for (std::size_t k = 0; k < n; ++k) {
      const float a = scan.angles_rad[k];
      if (!std::isfinite(a)) fail(fmt::format("angles_rad[{}]", k), fmt::format("is {}", a));
    }
    if (!(std::abs(scan.angles_rad[0]) <= kTwoPi)) {
      fail("angles_rad[0]",
           fmt::format("must lie in [-2 pi, 2 pi] radians, not {}", scan.angles_rad[0]));
    }
    // Equal neighbours fail, and so does an angle wrapped mid-scan: 6.2 then 0.1 is refused, while
    // 6.2 then 6.38 passes.
    for (std::size_t k = 1; k < n; ++k) {
      if (!(scan.angles_rad[k] > scan.angles_rad[k - 1])) {
        fail(fmt::format("angles_rad[{}]", k),
             fmt::format("{} does not follow {} at [{}]: angles grow strictly with the sweep",
                         scan.angles_rad[k], scan.angles_rad[k - 1], k - 1));
      }
    }
  }
  // First to last point, so n points span n - 1 steps: at 0.01 rad, 629 points span 6.28 and pass,
  // 630 span 6.29 and fail. This keeps sweepFraction below 1.
  const double span = scan.angle(n - 1) - scan.angle(0);
  if (!(span < kTwoPi)) {
    fail(scan.angles_rad.empty() ? "angle_increment_rad" : "angles_rad",
         fmt::format("the {} points span {} radians, a turn or more: one scan is at most one "
                     "revolution",
                     n, span));
  }
}

}  // namespace

// Index k is not checked against the number of points. Evenly spaced angles are multiplied out in
// double rather than summed, so rounding does not build up along the scan.
double LidarScan::angle(std::size_t k) const noexcept {
  if (!angles_rad.empty()) return angles_rad[k];
  return static_cast<double>(start_angle_rad) +
         static_cast<double>(k) * static_cast<double>(angle_increment_rad);
}

// Measured from the first point and divided by a full turn, not by the scan's own span: a scan
// covering half a turn ends near 0.5.
double LidarScan::sweepFraction(std::size_t k) const noexcept {
  return (angle(k) - angle(0)) / kTwoPi;
}

// Rounded to the nearest nanosecond: a quarter turn into a revolution of 100,000,000 ns gives the
// start plus 25,000,000.
std::int64_t LidarScan::pointTimeNs(std::size_t k) const noexcept {
  return start_time_ns + std::llround(sweepFraction(k) * static_cast<double>(revolution_ns));
}

void validateLidarMount(const LidarMount& mount) {
  checkMountFields(mount);
}

// checkRanges must come before checkAngles, which relies on its point count.
void validateLidarScan(const LidarScan& scan) {
  checkTiming(scan);
  validateLidarMount(scan.mount);
  checkRanges(scan);
  checkAngles(scan);
}

}  // namespace libdrom::localization
