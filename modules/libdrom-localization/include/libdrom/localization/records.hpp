#pragma once
// The plain records the filter is configured and fed with, and its particle record. Public
// aggregates: nothing is validated on assignment; the filter clamps values where it uses them.

#include <Eigen/Core>
#include <cmath>
#include <cstdint>
#include <vector>

#include "libdrom/foundation/pose.hpp"
#include "libdrom/map/sensor_offset.hpp"

namespace libdrom::localization {

using foundation::Pose;

/// Wraps an angle into [-pi, pi) in double precision. Inline: the motion step wraps every
/// particle's heading.
inline double wrapAngle(double angle) {
  constexpr double kPi = 3.141592653589793;
  constexpr double kTwoPi = 6.283185307179586;
  const double shifted = angle + kPi;
  double r;
  // fmod is exact, and so are these shortcuts for the common ranges: within one period it
  // returns its argument, and one period above, the subtraction is exact (Sterbenz).
  if (shifted > -kTwoPi && shifted < kTwoPi) {
    r = shifted;
  } else if (shifted >= kTwoPi && shifted < 2.0 * kTwoPi) {
    r = shifted - kTwoPi;
  } else {
    r = std::fmod(shifted, kTwoPi);
  }
  if (r < 0.0) r += kTwoPi;
  return r - kPi;
}

/// Filter tuning (the fields' units and accepted ranges are described in config_fields.hpp).
/// Noise terms are standard deviations added per tick; the defaults suit a small
/// differential-drive robot with wheel encoders polled at 100 Hz.
struct LocalizationConfig {
  /// Tick loop period, ms (10 = 100 Hz). Must match how often the odometry really changes:
  /// lower it only if the odometry source updates faster. 0 or less runs ticks back to back.
  std::int32_t tick_period_ms = 10;
  /// Particles in the cloud (0 or less gives 1). Increase for robustness after kidnapping or on
  /// tables with many look-alike places; the tick and observe costs grow linearly.
  std::int32_t particle_count = 128;
  /// Position noise per tick even when standing still, m. Increase if the estimate lags behind
  /// real slips or bumps; decrease if the cloud spreads faster than the odometry drifts.
  double process_translation_noise_m = 0.002;
  /// Extra position noise per metre driven in the tick, m/m. Increase to trust wheel odometry
  /// less over distance (slipping wheels, unknown wheel diameter).
  double process_translation_noise_per_m = 0.02;
  /// Heading noise per tick even when standing still, rad. Increase if the heading estimate
  /// sticks to a wrong value; decrease if it wanders while the robot stands.
  double process_heading_noise_rad = 0.01;
  /// Extra heading noise per radian turned in the tick, rad/rad. Increase to trust the odometry's
  /// turns less (wheel base error, skidding in turns).
  double process_heading_noise_per_rad = 0.05;
  /// Share of the cloud re-drawn around each observed pose, 0..1. Increase to snap to
  /// observations faster; decrease to keep more of the motion history between observations.
  double observation_injection_ratio = 0.35;
  /// Resample when the effective sample size falls below this share of the cloud, 0..1.
  /// Increase to drop unlikely particles sooner; decrease to keep diversity longer.
  double resample_effective_sample_ratio = 0.5;
  /// Seed of the filter's generator: the same seed and inputs repeat a run bit for bit.
  std::uint32_t rng_seed = 0x5EED1234;

  bool operator==(const LocalizationConfig&) const = default;
};

/// An absolute pose observation (a soft snap) with optional boolean surface readings.
/// An axis whose sigma is not finite is left untouched.
struct Observation {
  enum class SurfaceKind : std::uint8_t { LINE = 0, WALL = 1 };

  struct SurfaceMeasurement {
    SurfaceKind kind = SurfaceKind::LINE;
    map::SensorOffset sensor;
    bool detected = true;
    double sigma_cm = 1.0;
  };

  Pose pose;
  Eigen::Vector3d sigma{0.001, 0.001, 0.001};  // x [m], y [m], heading [rad]
  std::vector<SurfaceMeasurement> surface_measurements;
};

/// One hypothesis of the robot pose. `weight` holds a natural-log weight between scoring and
/// normalisation, a normalised weight otherwise.
struct Particle {
  Pose pose;
  double weight = 0.0;
};

}  // namespace libdrom::localization
