#pragma once
// Robot pose record shared by odometry, localization and the Python layer.

namespace libdrom::foundation {

// Position in metres in the odometry (world) frame.
struct Position {
  float x = 0.0f;
  float y = 0.0f;
  float z = 0.0f;

  friend bool operator==(const Position&, const Position&) = default;
};

// A plain value: position in metres, heading in radians; default all zeros.
struct Pose {
  Position position;
  float heading = 0.0f;

  friend bool operator==(const Pose&, const Pose&) = default;
};

}  // namespace libdrom::foundation
