#pragma once
// The hook through which a service reports every input it applies, for flight recording.
//
// The service calls attached(), odometryApplied() and observationApplied() while it holds its
// lock, in exactly the order the inputs reached the filter: a tick reads its odometry outside
// the lock, so that order can differ from the order in which the calls started, and only this
// order replays exactly. These calls run on the tick thread and on observe()'s callers: they
// must not block (no disk, no unbounded allocation) and must not call back into the service.
// detached() runs without the lock, on the thread that removed the recorder, and may block.

#include <optional>

#include "libdrom/foundation/pose.hpp"
#include "libdrom/localization/particle_filter.hpp"
#include "libdrom/localization/records.hpp"
#include "libdrom/localization/tick_rules.hpp"

namespace libdrom::localization {

class LocalizationRecorder {
 public:
  virtual ~LocalizationRecorder() = default;

  // The whole state at the moment of attaching: configuration, map, cloud, generator, anchor.
  virtual void attached(const ParticleFilter& filter, const OdometryTracker& tracker) = 0;
  // A tick's reading, its classification and the filter after it was applied.
  virtual void odometryApplied(const foundation::Pose& reading, const OdometryStep& step,
                               const ParticleFilter& filter) = 0;
  // An observation, the odometry read during that call (nullopt without an odometry source)
  // and the filter after it was applied.
  virtual void observationApplied(const Observation& observation,
                                  const std::optional<foundation::Pose>& reading,
                                  const ParticleFilter& filter) = 0;
  // No more calls follow; flush and close.
  virtual void detached() = 0;
};

}  // namespace libdrom::localization
