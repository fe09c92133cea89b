#pragma once
// Odometry corrected by a calibration: wraps another source and re-integrates its readings step
// by step with the systematic errors that velmor.calibrate estimates taken out.
//
// The error model (a differential drive's): over a step in which the robot truly drives d
// metres and turns phi radians, the odometry reports a distance distance_scale * d and a turn
// turn_scale * phi + curvature * d. Each raw step is read back in the frame of its own mid
// heading (forward and sideways), the model is inverted exactly, and the corrected step is
// integrated on the corrected mid heading, in double precision. Nothing but the last raw
// reading and the corrected pose is kept, so a step costs the same at any point of a run.

#include <memory>
#include <mutex>

#include "libdrom/odometry/odometry.hpp"

namespace libdrom::odometry {

// The systematic errors of a wheel odometry, measured against true motion.
struct OdometryCalibration {
  double distance_scale = 1.0;  // measured / true distance; above 1 the odometry reads long
  double turn_scale = 1.0;      // measured / true rotation
  double curvature = 0.0;       // rad of measured turn per metre truly driven: unequal wheels

  bool isIdentity() const { return distance_scale == 1.0 && turn_scale == 1.0 && curvature == 0.0; }
  friend bool operator==(const OdometryCalibration&, const OdometryCalibration&) = default;
};

// Scales must be finite and within [0.5, 2], the curvature finite and within [-2, 2] rad/m:
// anything beyond is a measurement gone wrong, not a robot. Throws std::invalid_argument naming
// the field.
void validate(const OdometryCalibration& calibration);

// The corrected path of a sequence of raw readings. Not thread-safe: CalibratedOdometry guards
// one. The first reading (and every one after reset()) is passed through unchanged, so the
// corrected path starts where the raw one does; with the identity calibration every reading
// is passed through bit for bit.
class CalibratedPath {
 public:
  explicit CalibratedPath(const OdometryCalibration& calibration);

  foundation::Pose next(const foundation::Pose& raw);
  void reset();
  const OdometryCalibration& calibration() const { return calibration_; }

 private:
  OdometryCalibration calibration_;
  bool started_ = false;
  double raw_x_ = 0.0, raw_y_ = 0.0, raw_heading_ = 0.0;
  double x_ = 0.0, y_ = 0.0, heading_ = 0.0;
};

// An IOdometry whose readings are another source's, corrected. getPose() may be called from
// several threads: the source is polled and the step integrated under one lock, so readings
// are corrected in the order they were taken. The source must outlive nothing: it is shared.
class CalibratedOdometry : public IOdometry {
 public:
  // Throws std::invalid_argument for a null source or a calibration validate() refuses.
  CalibratedOdometry(std::shared_ptr<IOdometry> source, const OdometryCalibration& calibration);

  foundation::Pose getPose() override;
  const OdometryCalibration& calibration() const { return calibration_; }
  const std::shared_ptr<IOdometry>& source() const { return source_; }

 private:
  const std::shared_ptr<IOdometry> source_;
  const OdometryCalibration calibration_;
  std::mutex mutex_;
  CalibratedPath path_;
};

}  // namespace libdrom::odometry
