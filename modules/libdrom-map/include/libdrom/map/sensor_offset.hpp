#pragma once
// Mounting offset of a surface sensor on the robot, in centimetres in the robot frame.

namespace libdrom::map {

// forward_cm runs along the robot's heading; strafe_cm lies 90 degrees counterclockwise from it
// (the robot's left).
struct SensorOffset {
  float forward_cm = 0.0f;
  float strafe_cm = 0.0f;

  bool operator==(const SensorOffset&) const = default;
};

}  // namespace libdrom::map
