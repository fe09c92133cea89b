#pragma once
// One revolution of a spinning 2D lidar, as the driver hands it over: when it started, the
// angle and range of every point, how long the head takes to turn once, where the lidar sits on
// the robot, the ranges it can measure and, optionally, the strength of each return. A plain
// record: fill it, then validateLidarScan() before anything uses it.
//
// Frames. A point at angle a and range r lies at r (cos a, sin a) in the lidar's frame, whose
// angle zero faces mount.yaw_rad counterclockwise from the robot's heading and whose centre is
// mount.offset on the robot (cm, forward and to the left). Angles grow with the sweep: a head
// that turns clockwise is handed over with its angles negated and its points reversed.
//
// Time. The head turns at a constant rate, so a point at angle a was measured
// (a - first angle) / 2 pi of a revolution after start_time_ns (pointTimeNs). Times are on the
// odometry's clock, like every other reading.
//
// Missing returns. A range below min_range_cm or above max_range_cm (+inf included) is a point
// that saw nothing; NaN and negative ranges are faults, not missing returns.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "libdrom/map/sensor_offset.hpp"

namespace libdrom::localization {

// The farthest a lidar may sit from the robot's centre, cm: a table robot is smaller than
// this, and a larger offset is taken for a unit mistake.
inline constexpr float kMaxLidarOffsetCm = 50.0f;
// At most this many points in one scan (a revolution at a fine resolution has a few thousand).
inline constexpr std::size_t kMaxLidarPoints = 8192;
// The revolution time's bounds: 0.1 to 1000 revolutions a second.
inline constexpr std::int64_t kMinRevolutionNs = 1'000'000;
inline constexpr std::int64_t kMaxRevolutionNs = 10'000'000'000;

struct LidarMount {
  // The lidar's centre in the robot frame, cm.
  map::SensorOffset offset;
  // Where the lidar's angle zero faces, radians counterclockwise from the robot's heading; in
  // [-2 pi, 2 pi].
  float yaw_rad = 0.0f;

  friend bool operator==(const LidarMount&, const LidarMount&) = default;
};

struct LidarScan {
  // When the first point was measured, ns on the odometry's clock.
  std::int64_t start_time_ns = 0;
  // How long the head takes to turn once, ns, in [kMinRevolutionNs, kMaxRevolutionNs].
  std::int64_t revolution_ns = 100'000'000;
  LidarMount mount;
  // What the lidar can measure, cm: 0 <= min_range_cm < max_range_cm, both finite.
  float min_range_cm = 5.0f;
  float max_range_cm = 1200.0f;
  // The points' angles, radians in the lidar frame: angles_rad when it is not empty (one per
  // point, strictly increasing), else start_angle_rad + k * angle_increment_rad (increment > 0).
  // Either way the first angle lies in [-2 pi, 2 pi] and the points span less than a turn.
  float start_angle_rad = 0.0f;
  float angle_increment_rad = 0.0f;
  std::vector<float> angles_rad;
  // One range per point, cm: 1 to kMaxLidarPoints of them.
  std::vector<float> ranges_cm;
  // Empty, or one finite, non-negative strength per point (in the lidar's own units).
  std::vector<float> intensities;

  std::size_t size() const noexcept { return ranges_cm.size(); }
  // Point k's angle in the lidar frame, radians.
  double angle(std::size_t k) const noexcept;
  // How far into the revolution point k was measured, in [0, 1).
  double sweepFraction(std::size_t k) const noexcept;
  // When point k was measured, ns (start_time_ns + sweepFraction(k) * revolution_ns, rounded).
  std::int64_t pointTimeNs(std::size_t k) const noexcept;
  // Whether point k saw something within the range limits.
  bool hasReturn(std::size_t k) const noexcept {
    return ranges_cm[k] >= min_range_cm && ranges_cm[k] <= max_range_cm;
  }

  friend bool operator==(const LidarScan&, const LidarScan&) = default;
};

// Throws std::invalid_argument "LidarScan <field>: <problem>" for the first fault, naming the
// point by index where one is at fault: a revolution time out of bounds, a start time whose
// revolution would overflow the clock, a mount that is not finite or lies off the robot, range
// limits that are not finite or not ordered, no points or too many, angles that are not finite,
// out of order or span a turn or more, an angle list or intensities of another length than the
// ranges, a NaN or negative range, or an intensity that is not finite or negative.
void validateLidarScan(const LidarScan& scan);

// The mount's part of that: "LidarScan mount.<field>: <problem>".
void validateLidarMount(const LidarMount& mount);

}  // namespace libdrom::localization
