#pragma once
// What every sensor model is handed for one particle: where the robot's sensors were when the
// readings were taken. The scoring loop builds one per particle and passes it to each model in
// turn (sensors/surface.hpp, sensors/ranges.hpp).

#include "libdrom/localization/records.hpp"

namespace libdrom::localization {

/// One particle as its sensors saw the table: its pose (carried back to a late measurement's
/// capture), and the sine and cosine of that pose's heading from the exact routine when a model
/// present asks for them (kNeedsHeadingTrig), else zero.
struct SensedPose {
  const Pose& pose;
  double sine = 0.0;
  double cosine = 0.0;
};

}  // namespace libdrom::localization
