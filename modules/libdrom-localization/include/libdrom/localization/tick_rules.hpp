#pragma once
// How one odometry reading is turned into a filter action: seeding, reset, jump or motion.
// The classification is a pure function; OdometryTracker keeps the anchor and the initialised
// flag that it needs and applies the result to a filter, exactly as the service's tick does.

#include <cstdint>
#include <optional>
#include <type_traits>

#include "libdrom/foundation/pose.hpp"
#include "libdrom/localization/measurement.hpp"
#include "libdrom/localization/particle_filter.hpp"
#include "libdrom/odometry/gyro_odometry.hpp"

namespace libdrom::localization {

class LocalizationRecorder;

enum class OdometryStepKind {
  Seed,    // first reading: seed the cloud here
  Reset,   // the source restarted from zero: re-anchor without motion
  Jump,    // more than 0.5 m from the anchor: re-anchor without motion
  Motion,  // move the cloud by `delta`
};

struct OdometryStep {
  OdometryStepKind kind = OdometryStepKind::Seed;
  foundation::Pose delta;  // only for Motion: (dx, dy, 0) and the wrapped heading change
  /// The record of the reading when a gyro was read beside the wheels (GyroOdometry): its
  /// disagreement is evidence for the motion model and the collision detector.
  std::optional<odometry::GyroStep> gyro;
};

OdometryStep classifyOdometryReading(bool initialized, const foundation::Pose& anchor,
                                     const foundation::Pose& reading);

bool isFinitePose(const foundation::Pose& pose);

/// The odometry anchor and the initialised flag of a service, with the rules that use them.
/// Not thread-safe; the service calls it under its lock.
class OdometryTracker {
 public:
  /// One tick's reading: seeds, re-anchors or moves `filter`. A non-finite reading is skipped
  /// (nothing changes) and gives nullopt.
  std::optional<OdometryStep> apply(ParticleFilter& filter, const foundation::Pose& reading);
  /// What the service does after an observation: anchors on the odometry read during the call,
  /// when it is finite, so motion since the last tick is dropped. Returns whether it anchored.
  bool reanchor(const foundation::Pose& reading);

  /// The steps every driver of a filter takes (the service, lock-step tools, replay), each
  /// reported to `recorder` (may be null) once applied, so a recording holds exactly what was
  /// applied and in that order.
  ///
  /// apply() as above, then the recorder hears of every reading that was not skipped.
  std::optional<OdometryStep> apply(ParticleFilter& filter, const foundation::Pose& reading,
                                    LocalizationRecorder* recorder);
  /// The same rules on the odometry's clock, for filters that fold in late observations:
  /// `timeNs` is the reading's time. A motion step joins the filter's odometry history, and a
  /// seeding or re-anchoring reading moves its clock on without motion. Throws
  /// std::invalid_argument, changing nothing, for a time before the filter's clock.
  std::optional<OdometryStep> apply(ParticleFilter& filter, const foundation::Pose& reading,
                                    std::int64_t timeNs);
  std::optional<OdometryStep> apply(ParticleFilter& filter, const foundation::Pose& reading,
                                    std::int64_t timeNs, LocalizationRecorder* recorder);
  /// The same for a reading of an odometry with a gyro beside its wheels, with the gyro's
  /// record of it (nullopt: none). The step carries the record, so the recorder keeps it and a
  /// replay applies it again; a motion step's noise is widened by the record's disagreement
  /// (ParticleFilter::move with StepEvidence).
  std::optional<OdometryStep> apply(ParticleFilter& filter, const foundation::Pose& reading,
                                    std::int64_t timeNs, LocalizationRecorder* recorder,
                                    const std::optional<odometry::GyroStep>& gyro);

  /// One observe() of a service: folds `measurement` in as the service does (seeding at the
  /// observed pose while not initialised, spread by its sigmas with the
  /// seed_with_observation_sigma option; a capture time places it where the robot was then, see
  /// ParticleFilter::observe), then anchors on the odometry `reading` (a std::optional<Pose>, or
  /// a callable giving one, called only once the measurement was folded in so that a refused one
  /// reads nothing; nullopt: no odometry), then reports to `recorder` (may be null). Throws
  /// std::invalid_argument, before changing anything, for a value or a capture time the filter
  /// cannot use.
  ///
  /// With the fold_pending_motion option the reading is taken first and applied as a tick
  /// (applyPending, at `readingTimeNs`, or at the filter's clock without one) before the
  /// measurement is folded in.
  template <class Reading = std::optional<foundation::Pose>>
  requires std::is_convertible_v<Reading, std::optional<foundation::Pose>> ||
      std::is_invocable_r_v<std::optional<foundation::Pose>, Reading&> void
      observe(ParticleFilter& filter, const Measurement& measurement, Reading&& reading = {},
              LocalizationRecorder* recorder = nullptr,
              std::optional<std::int64_t> readingTimeNs = std::nullopt) {
    const bool pending = filter.options().timing.fold_pending_motion;
    std::optional<foundation::Pose> read;
    if (pending) {
      // The reading is taken before the fold, so refuse bad values before reading it.
      check(filter, measurement);
      read = readOf(reading);
      if (read)
        applyPending(filter, *read, readingTimeNs ? readingTimeNs : filter.clock(), recorder);
      fold(filter, measurement);
    } else {
      fold(filter, measurement);
      read = readOf(reading);
    }
    if (read) reanchor(*read);
    if (recorder) record(recorder, measurement, read, filter);
  }

  /// With the fold_pending_motion option, once initialised: applies `reading` as a tick would
  /// (at `timeNs` on a filter that keeps times, or untimed), reported to `recorder` as a tick,
  /// so a recording replays it as one. A reading equal to the anchor bit for bit carries no
  /// motion since the last tick and changes nothing, which also keeps an observation replayed
  /// after its recorded step from moving the cloud twice. Returns the step applied, if any.
  std::optional<OdometryStep> applyPending(ParticleFilter& filter, const foundation::Pose& reading,
                                           std::optional<std::int64_t> timeNs,
                                           LocalizationRecorder* recorder);
  /// The same for a reading of an odometry with a gyro beside its wheels, with the gyro's
  /// record of it (used on a timed filter only, as apply() uses it).
  std::optional<OdometryStep> applyPending(ParticleFilter& filter, const foundation::Pose& reading,
                                           std::optional<std::int64_t> timeNs,
                                           LocalizationRecorder* recorder,
                                           const std::optional<odometry::GyroStep>& gyro);
  /// The checks observe() makes of a measurement before it changes anything, but for its
  /// capture time (checked against the clock once any pending motion is applied).
  void check(const ParticleFilter& filter, const Measurement& measurement) const;

  bool initialized() const { return initialized_; }
  const foundation::Pose& anchor() const { return anchor_; }
  /// Restores a saved state (a replay starting mid-run).
  void restore(bool initialized, const foundation::Pose& anchor) {
    initialized_ = initialized;
    anchor_ = anchor;
  }

 private:
  void fold(ParticleFilter& filter, const Measurement& measurement);
  std::optional<OdometryStep> applyTimed(ParticleFilter& filter, const foundation::Pose& reading,
                                         std::int64_t timeNs,
                                         const std::optional<odometry::GyroStep>& gyro);
  template <class Reading>
  static std::optional<foundation::Pose> readOf(Reading& reading) {
    if constexpr (std::is_invocable_v<Reading&>) {
      return reading();
    } else {
      return reading;
    }
  }
  static void record(LocalizationRecorder* recorder, const Measurement& measurement,
                     const std::optional<foundation::Pose>& reading, const ParticleFilter& filter);

  foundation::Pose anchor_;
  bool initialized_ = false;
};

}  // namespace libdrom::localization
