#pragma once
// The hook through which a service reports every input it applies, for flight recording.
//
// The service calls attached(), odometryApplied() and observationApplied() while it holds its
// lock, in exactly the order the inputs reached the filter: a tick reads its odometry outside
// the lock, so that order can differ from the order in which the calls started, and only this
// order replays exactly. These calls run on the tick thread and on observe()'s callers: they
// must not block (no disk, no unbounded allocation) and must not call back into the service.
// detached() runs without the lock, on the thread that removed the recorder, and may block.
//
// A service whose inputs carry times on the odometry's clock (the estimator) attaches with
// attachedTimed() and reports its timed odometry steps through odometryAppliedAt(), and its
// measurements' capture times in the measurement; a recorder that keeps no times may leave the
// timed calls to their defaults, which report the steps without them.

#include <cstdint>
#include <optional>

#include "libdrom/foundation/pose.hpp"
#include "libdrom/localization/measurement.hpp"
#include "libdrom/localization/particle_filter.hpp"
#include "libdrom/localization/records.hpp"
#include "libdrom/localization/tick_rules.hpp"

namespace libdrom::localization {

class LocalizationRecorder {
 public:
  virtual ~LocalizationRecorder() = default;

  /// The whole state at the moment of attaching: configuration, map, cloud, generator, anchor.
  virtual void attached(const ParticleFilter& filter, const OdometryTracker& tracker) = 0;
  /// A tick's reading, its classification and the filter after it was applied.
  virtual void odometryApplied(const foundation::Pose& reading, const OdometryStep& step,
                               const ParticleFilter& filter) = 0;
  /// A measurement, the odometry read during that call (nullopt without an odometry source)
  /// and the filter after it was applied. A recorder that keeps no times or distance readings
  /// records the observation alone.
  virtual void observationApplied(const Measurement& measurement,
                                  const std::optional<foundation::Pose>& reading,
                                  const ParticleFilter& filter) = 0;
  /// No more calls follow; flush and close.
  virtual void detached() = 0;

  /// attached() for a service whose steps carry times: the recording must keep them (and the
  /// filter's options and odometry history) to replay the steps exactly.
  virtual void attachedTimed(const ParticleFilter& filter, const OdometryTracker& tracker) {
    attached(filter, tracker);
  }
  /// A reading applied at `timeNs` on the odometry's clock.
  virtual void odometryAppliedAt(const foundation::Pose& reading, const OdometryStep& step,
                                 std::int64_t timeNs, const ParticleFilter& filter) {
    (void)timeNs;
    odometryApplied(reading, step, filter);
  }
  /// The filter took new beacons (ParticleFilter::setBeacons succeeded): its beaconMap() and
  /// beaconSide() score the inputs that follow. A caller driving a filter itself reports it
  /// here as it reports its inputs. Beacons change seldom, so this call may copy the map.
  virtual void beaconsSet(const ParticleFilter& filter) { (void)filter; }
};

/// A recorder that hands every call, timed ones included, on to another (forwardTo()): the base
/// of wrappers that only add a lifetime or a language binding, so that none of them leaves a call
/// to the defaults above and loses what it carries.
class ForwardingRecorder : public LocalizationRecorder {
 public:
  void attached(const ParticleFilter& filter, const OdometryTracker& tracker) override {
    forwardTo().attached(filter, tracker);
  }
  void odometryApplied(const foundation::Pose& reading, const OdometryStep& step,
                       const ParticleFilter& filter) override {
    forwardTo().odometryApplied(reading, step, filter);
  }
  void observationApplied(const Measurement& measurement,
                          const std::optional<foundation::Pose>& reading,
                          const ParticleFilter& filter) override {
    forwardTo().observationApplied(measurement, reading, filter);
  }
  void detached() override { forwardTo().detached(); }
  void attachedTimed(const ParticleFilter& filter, const OdometryTracker& tracker) override {
    forwardTo().attachedTimed(filter, tracker);
  }
  void odometryAppliedAt(const foundation::Pose& reading, const OdometryStep& step,
                         std::int64_t timeNs, const ParticleFilter& filter) override {
    forwardTo().odometryAppliedAt(reading, step, timeNs, filter);
  }
  void beaconsSet(const ParticleFilter& filter) override { forwardTo().beaconsSet(filter); }

 protected:
  virtual LocalizationRecorder& forwardTo() = 0;
};

}  // namespace libdrom::localization
