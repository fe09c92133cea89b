/*
 * Turns odometry poses into particle filter steps and folds measurements into the same filter.
 * Each finite reading is classified against the anchor, the pose last accepted, and the outcome
 * decides whether the cloud is seeded, moved, or left alone while only the anchor follows. The
 * timed path also carries the filter's clock forward, and the recorder overloads report a step
 * after the filter has taken it. Measurements are checked before they change anything, and until
 * an anchor exists they seed the cloud themselves.
 */
#include "libdrom/localization/tick_rules.hpp"

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "libdrom/localization/recorder.hpp"
#include "libdrom/localization/records.hpp"
#include "measurement_checks.hpp"

namespace libdrom::localization {
namespace {

// Norms stay in single precision so that the thresholds compare exactly like the readings.
float norm(float x, float y, float z) {
  return std::sqrt(x * x + y * y + z * z);
}

}  // namespace

bool isFinitePose(const foundation::Pose& pose) {
  return std::isfinite(pose.position.x) && std::isfinite(pose.position.y) &&
         std::isfinite(pose.position.z) && std::isfinite(pose.heading);
}

// The order of the tests matters: a return to zero is tested before the distance, so an anchor at
// x = 0.3 and a reading of zero give Reset, although 0.3 is within the motion limit.
OdometryStep classifyOdometryReading(bool initialized, const foundation::Pose& anchor,
                                     const foundation::Pose& reading) {
  if (!initialized) return {OdometryStepKind::Seed, {}, {}};

  const auto& r = reading.position;
  const auto& a = anchor.position;
  // The two limits differ on purpose of the comparison: with the anchor at 0.0005 a zero reading
  // is plain motion, since the anchor is not yet far enough from zero to tell a restart.
  const bool readingNearZero =
      norm(r.x, r.y, r.z) < 0.0001f && std::fabs(reading.heading) < 0.0001f;
  const bool anchorAwayFromZero =
      norm(a.x, a.y, a.z) > 0.001f || std::fabs(anchor.heading) > 0.001f;
  if (readingNearZero && anchorAwayFromZero) return {OdometryStepKind::Reset, {}, {}};
  // Exactly 0.5 still counts as motion. Height is part of this distance although the delta below
  // drops it, and a heading change alone never makes a jump.
  if (norm(r.x - a.x, r.y - a.y, r.z - a.z) > 0.5f) return {OdometryStepKind::Jump, {}, {}};

  OdometryStep step{OdometryStepKind::Motion, {}, {}};
  step.delta.position = {r.x - a.x, r.y - a.y, 0.0f};
  const float headingChange = reading.heading - anchor.heading;
  // Without the wrap, crossing the half turn would look like nearly a full one: from 3.1 to -3.1
  // the raw change is -6.2, which wraps to about 0.083.
  step.delta.heading = static_cast<float>(wrapAngle(static_cast<double>(headingChange)));
  return step;
}

std::optional<OdometryStep> OdometryTracker::apply(ParticleFilter& filter,
                                                   const foundation::Pose& reading) {
  if (!isFinitePose(reading)) return std::nullopt;
  const OdometryStep step = classifyOdometryReading(initialized_, anchor_, reading);
  switch (step.kind) {
    case OdometryStepKind::Seed:
      anchor_ = reading;
      filter.seed(reading);
      initialized_ = true;
      break;
    // The cloud keeps its estimate and only the reference changes. With the anchor at x = 2.0,
    // readings of 0.0 and then 0.1 move the filter by 0.1, not by -1.9.
    case OdometryStepKind::Reset:
    case OdometryStepKind::Jump:
      anchor_ = reading;
      break;
    case OdometryStepKind::Motion:
      filter.move(step.delta);
      anchor_ = reading;
      break;
  }
  return step;
}

std::optional<OdometryStep> OdometryTracker::apply(ParticleFilter& filter,
                                                   const foundation::Pose& reading,
                                                   LocalizationRecorder* recorder) {
  const auto step = apply(filter, reading);
  if (recorder && step) recorder->odometryApplied(reading, *step, filter);
  return step;
}

std::optional<OdometryStep> OdometryTracker::apply(ParticleFilter& filter,
                                                   const foundation::Pose& reading,
                                                   std::int64_t timeNs) {
  return applyTimed(filter, reading, timeNs, std::nullopt);
}

// A non-finite reading is dropped before its time is looked at, so it returns nullopt even when
// late. A time equal to the clock is accepted; an earlier one throws before the anchor or the
// filter changes.
std::optional<OdometryStep> OdometryTracker::applyTimed(
    ParticleFilter& filter, const foundation::Pose& reading, std::int64_t timeNs,
    const std::optional<odometry::GyroStep>& gyro) {
  if (!isFinitePose(reading)) return std::nullopt;
  if (const auto now = filter.clock(); now && timeNs < *now) {
    throw std::invalid_argument(fmt::format(
        "Odometry reading at {} ns runs backwards: the latest step is at {} ns", timeNs, *now));
  }
  OdometryStep step = classifyOdometryReading(initialized_, anchor_, reading);
  // The gyro step is attached whatever the kind, but only Motion hands it to the filter as
  // evidence.
  step.gyro = gyro;
  switch (step.kind) {
    case OdometryStepKind::Seed:
      anchor_ = reading;
      filter.seed(reading);
      filter.advanceClock(timeNs);
      initialized_ = true;
      break;
    case OdometryStepKind::Reset:
    case OdometryStepKind::Jump:
      anchor_ = reading;
      filter.advanceClock(timeNs);
      break;
    case OdometryStepKind::Motion:
      // Must run before the anchor is replaced: the filter needs the heading at which this step
      // began.
      filter.move(step.delta, anchor_.heading, timeNs, StepEvidence::of(gyro));
      anchor_ = reading;
      break;
  }
  return step;
}

std::optional<OdometryStep> OdometryTracker::apply(ParticleFilter& filter,
                                                   const foundation::Pose& reading,
                                                   std::int64_t timeNs,
                                                   LocalizationRecorder* recorder) {
  return apply(filter, reading, timeNs, recorder, std::nullopt);
}

std::optional<OdometryStep> OdometryTracker::apply(ParticleFilter& filter,
                                                   const foundation::Pose& reading,
                                                   std::int64_t timeNs,
                                                   LocalizationRecorder* recorder,
                                                   const std::optional<odometry::GyroStep>& gyro) {
  const auto step = applyTimed(filter, reading, timeNs, gyro);
  if (recorder && step) recorder->odometryAppliedAt(reading, *step, timeNs, filter);
  return step;
}

// Changes nothing and returns nothing, so a refusal can reach fold only as an exception.
void OdometryTracker::check(const ParticleFilter& filter, const Measurement& measurement) const {
  const Observation& observation = measurement.observation;
  checkMeasurements(observation, filter);
  // The flag is true when the cloud has no odometry anchor or no particles behind it, the first
  // being when fold seeds from this observation.
  validateObservation(observation, !initialized_ || filter.particles().empty());
  validateRangeReadings(measurement.ranges);
  filter.checkScan(measurement);
}

std::optional<OdometryStep> OdometryTracker::applyPending(ParticleFilter& filter,
                                                          const foundation::Pose& reading,
                                                          std::optional<std::int64_t> timeNs,
                                                          LocalizationRecorder* recorder) {
  return applyPending(filter, reading, timeNs, recorder, std::nullopt);
}

std::optional<OdometryStep> OdometryTracker::applyPending(
    ParticleFilter& filter, const foundation::Pose& reading, std::optional<std::int64_t> timeNs,
    LocalizationRecorder* recorder, const std::optional<odometry::GyroStep>& gyro) {
  if (!filter.options().timing.fold_pending_motion || !initialized_) return std::nullopt;
  // Compares bits, not values, so only the very reading already anchored is skipped; 0.0 against
  // -0.0 counts as new and is applied.
  const auto same = [](float a, float b) {
    return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
  };
  if (same(reading.position.x, anchor_.position.x) &&
      same(reading.position.y, anchor_.position.y) &&
      same(reading.position.z, anchor_.position.z) && same(reading.heading, anchor_.heading)) {
    return std::nullopt;
  }
  if (timeNs) return apply(filter, reading, *timeNs, recorder, gyro);
  return apply(filter, reading, recorder);
}

// Both the checks and the capture time come before seeding, so a refused measurement cannot leave
// a freshly seeded cloud behind.
void OdometryTracker::fold(ParticleFilter& filter, const Measurement& measurement) {
  const Observation& observation = measurement.observation;
  check(filter, measurement);
  if (measurement.capture_time_ns) filter.checkCaptureTime(*measurement.capture_time_ns);
  // The anchor stays unset here, so the next measurement seeds again, and so does the first
  // odometry reading.
  if (!initialized_) {
    if (filter.options().timing.seed_with_observation_sigma) {
      filter.seed(observation.pose, observation.sigma);
    } else {
      filter.seed(observation.pose);
    }
  }
  filter.observe(measurement);
}

// Needs a non-null recorder, unlike the apply overloads, which take null as no recording.
void OdometryTracker::record(LocalizationRecorder* recorder, const Measurement& measurement,
                             const std::optional<foundation::Pose>& reading,
                             const ParticleFilter& filter) {
  recorder->observationApplied(measurement, reading, filter);
}

// Leaves the filter untouched. On success the next reading is measured from this pose instead of
// seeding, and fold stops seeding too.
bool OdometryTracker::reanchor(const foundation::Pose& reading) {
  // A non-finite anchor would make every later tick a NaN motion update.
  if (!isFinitePose(reading)) return false;
  anchor_ = reading;
  initialized_ = true;
  return true;
}

}  // namespace libdrom::localization
