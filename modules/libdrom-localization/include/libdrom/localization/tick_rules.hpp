#pragma once
// How one odometry reading is turned into a filter action: seeding, reset, jump or motion.
// Pure functions, so the rules can be checked without a running service.

#include "libdrom/foundation/pose.hpp"

namespace libdrom::localization {

enum class OdometryStepKind {
  Seed,    // first reading: seed the cloud here
  Reset,   // the source restarted from zero: re-anchor without motion
  Jump,    // more than 0.5 m from the anchor: re-anchor without motion
  Motion,  // move the cloud by `delta`
};

struct OdometryStep {
  OdometryStepKind kind = OdometryStepKind::Seed;
  foundation::Pose delta;  // only for Motion: (dx, dy, 0) and the wrapped heading change
};

OdometryStep classifyOdometryReading(bool initialized, const foundation::Pose& anchor,
                                     const foundation::Pose& reading);

bool isFinitePose(const foundation::Pose& pose);

}  // namespace libdrom::localization
