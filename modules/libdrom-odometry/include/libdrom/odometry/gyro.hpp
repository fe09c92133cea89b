#pragma once
// A yaw gyro as the odometry sees it: the latest sample of a source that either integrates its
// own heading or reports a yaw rate, each with its timestamp, and the calibration that turns
// what it reports into true rotation.
//
// Sources are polled, never waited on: read() returns the newest sample the driver has, and a
// sample whose timestamp has not moved since the last read is simply nothing new. A gyro that
// has stopped answering therefore shows as a timestamp that stops moving (or as no sample at
// all); GyroOdometry tells the two apart from a slow driver by how many reads it waits.

#include <cstdint>
#include <mutex>
#include <optional>

namespace libdrom::odometry {

/// What a gyro's sample value means.
enum class GyroKind : std::uint8_t {
  HEADING = 0,  ///< yaw integrated by the sensor or its driver, rad, counterclockwise
  /// mean yaw rate since the sensor's previous sample, rad/s, counterclockwise: what a sensor
  /// averaging over its output period, or a driver averaging a faster one, reports
  RATE = 1,
};

/// One gyro sample.
struct GyroSample {
  double time_s = 0.0;     ///< s on the sensor's own clock; only differences are used
  double value = 0.0;      ///< rad (HEADING) or rad/s (RATE), as reported: uncalibrated
  bool saturated = false;  ///< the sensor flagged its range exceeded since its previous sample

  friend bool operator==(const GyroSample&, const GyroSample&) = default;
};

/// A polled yaw source. read() may be called from two threads at once, like IOdometry.
class IGyro {
 public:
  virtual ~IGyro() = default;
  virtual GyroKind kind() const = 0;
  /// The newest sample, or nothing when the sensor has none to give. An exception counts as
  /// no answer: GyroOdometry never lets a gyro's failure reach its own caller.
  virtual std::optional<GyroSample> read() = 0;
};

/// A gyro whose samples are set from code: a driver thread, a simulation or a test pushes
/// each sample in, and readers take the newest. Thread-safe.
class ManualGyro : public IGyro {
 public:
  explicit ManualGyro(GyroKind kind);

  GyroKind kind() const override { return kind_; }
  std::optional<GyroSample> read() override;

  void setSample(const GyroSample& sample);
  /// read() returns nothing until the next setSample(): a sensor that stopped answering.
  void clear();

 private:
  const GyroKind kind_;
  mutable std::mutex mutex_;
  std::optional<GyroSample> sample_;
};

/// The systematic errors of a gyro, measured against true rotation: over an interval of dt
/// seconds in which the robot truly turns phi, the gyro reports scale * phi + bias * dt, where
/// the bias itself changes by drift_rad_s2 every second.
struct GyroCalibration {
  double scale = 1.0;         ///< reported / true rotation
  double bias_rad_s = 0.0;    ///< the bias at start, before any standstill refines it
  double drift_rad_s2 = 0.0;  ///< how fast the bias changes, rad/s per second; 0 for none

  friend bool operator==(const GyroCalibration&, const GyroCalibration&) = default;
};

/// The scale must be finite and within [0.5, 2], the bias within [-1, 1] rad/s and the drift
/// within [-0.01, 0.01] rad/s^2: anything beyond is a measurement gone wrong, not a MEMS gyro.
/// Throws std::invalid_argument naming the field.
void validate(const GyroCalibration& calibration);

}  // namespace libdrom::odometry
