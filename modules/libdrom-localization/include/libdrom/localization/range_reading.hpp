#pragma once
// One reading of a distance (time-of-flight) sensor, for the filter unit and the estimator:
// where the sensor sits on the robot and where it looks, its cone, what it measured (or that it
// heard no echo) and how far to trust it. A plain record: compare with ==, copy freely.
//
// The filter scores a reading against the nearest wall the sensor would see from each particle
// (map::WorldMap::nearestWallInCone: the nearest wall point inside the cone sector), with the
// mixture that EstimatorOptions' range_* fields describe.

#include <cstddef>
#include <span>

#include "libdrom/map/sensor_offset.hpp"

namespace libdrom::localization {

struct RangeReading {
  /// Mounting position in the robot frame, cm (forward along the heading, strafe to the left).
  map::SensorOffset sensor;
  /// Where the sensor looks, radians counterclockwise from the robot's heading.
  float direction_rad = 0.0f;
  /// Half the cone's opening, radians: in (0, pi/2].
  float half_angle_rad = 0.2181662f;  // 12.5 degrees
  /// false: the sensor heard no echo within max_range_cm, and distance_cm is not used.
  bool echo = true;
  /// The measured distance from the sensor, cm: finite and >= 0 when echo is true.
  float distance_cm = 0.0f;
  /// The deviation of a measurement: sigma_cm + sigma_share * distance (cm; the share of the
  /// measured distance, or of max_range_cm without an echo). sigma_cm > 0, sigma_share >= 0.
  float sigma_cm = 1.0f;
  float sigma_share = 0.02f;
  /// The farthest the sensor measures, cm: finite and > 0. Walls beyond it are not seen.
  float max_range_cm = 400.0f;

  /// Field by field (SensorOffset itself has no ==).
  friend bool operator==(const RangeReading& a, const RangeReading& b) {
    return a.sensor.forward_cm == b.sensor.forward_cm && a.sensor.strafe_cm == b.sensor.strafe_cm &&
           a.direction_rad == b.direction_rad && a.half_angle_rad == b.half_angle_rad &&
           a.echo == b.echo && a.distance_cm == b.distance_cm && a.sigma_cm == b.sigma_cm &&
           a.sigma_share == b.sigma_share && a.max_range_cm == b.max_range_cm;
  }
};

/// At most this many readings in one observation: the filter prepares them on the stack.
inline constexpr std::size_t kMaxRangeReadings = 16;

/// Throws std::invalid_argument naming the reading (by index) and the first problem: a
/// non-finite offset or direction, a half-angle that is not in (0, pi/2], a negative or
/// non-finite distance with an echo, sigma_cm not above zero or not finite, a negative or
/// non-finite sigma_share, a max range not above zero or not finite, or more than
/// kMaxRangeReadings readings.
void validateRangeReadings(std::span<const RangeReading> readings);

}  // namespace libdrom::localization
