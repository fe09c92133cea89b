#include "libdrom/localization/estimator.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <utility>

#include "libdrom/foundation/logging.hpp"
#include "measurement_checks.hpp"
#include "service_loop.hpp"

namespace libdrom::localization {

using detail::ServiceLoop;

namespace {

// The name the service loop logs under.
constexpr const char* kLogName = detail::kServiceLogName;

// Logged after the service lock is released: a log sink may be slow.
void logCollision(const std::optional<CollisionEvent>& event, std::uint64_t detections) {
  namespace logging = foundation::logging;
  if (!event || !logging::is_enabled_for(logging::Level::warning, kLogName)) return;
  logging::log(
      logging::Level::warning, kLogName,
      fmt::format("Estimator: collision #{} at {:.3f} s ({}; fit {:.3g} against {:.3g}, "
                  "{:.2f} s since a good fit): {} of {} particles re-drawn within {:.3f} m and "
                  "{:.3f} rad of ({:.3f}, {:.3f}, {:.3f})",
                  detections, static_cast<double>(event->time_ns) * 1e-9,
                  event->cause == CollisionEvent::Cause::FitDrop ? "the fit dropped"
                  : event->cause == CollisionEvent::Cause::UnexplainedReading
                      ? "a reading no particle explains"
                      : "the wheels' and the gyro's turns disagreed",
                  event->short_fit, event->long_fit, event->since_good_fit_s, event->redrawn,
                  event->particle_count, event->radius_m, event->heading_rad,
                  event->estimate.position.x, event->estimate.position.y, event->estimate.heading));
}

}  // namespace

// Delegates first, so every member exists before ticking starts. As the delegated constructor has
// then completed, an exception from start() still runs the destructor.
Estimator::Estimator(std::shared_ptr<odometry::IOdometry> odometry, LocalizationConfig config,
                     EstimatorOptions options, std::optional<map::WorldMap> tableMap)
    : Estimator(std::move(odometry), config, options, std::move(tableMap), manualStart) {
  start();
}

Estimator::Estimator(std::shared_ptr<odometry::IOdometry> odometry, LocalizationConfig config,
                     EstimatorOptions options, std::optional<map::WorldMap> tableMap, ManualStart)
    : odometry(std::move(odometry)),
      gyroOdometry(std::dynamic_pointer_cast<odometry::GyroOdometry>(this->odometry)),
      filter(config, std::move(tableMap), options),
      tickCounters(std::make_unique<detail::TickCounters>()) {}

// Ticking stops before the recorder is detached and before the members that a tick uses are
// destroyed.
Estimator::~Estimator() {
  stop();
  setRecorder(nullptr);
}

void Estimator::start() {
  ServiceLoop::start(*this, "estimator", "Estimator");
}

void Estimator::stop() {
  ServiceLoop::stop(*this);
}

Pose Estimator::getPose() const {
  return ServiceLoop::pose(*this);
}

Uncertainty Estimator::getUncertainty() const {
  const auto lock = ServiceLoop::lock(*this);
  return filter.uncertainty();
}

std::vector<LidarOpponent> Estimator::getOpponents() const {
  const auto lock = ServiceLoop::lock(*this);
  return filter.opponents();
}

void Estimator::setBeacons(const map::BeaconMap& beacons, std::string_view side) {
  const auto lock = ServiceLoop::lock(*this);
  filter.setBeacons(beacons, side);
  if (recorder) recorder->beaconsSet(filter);
}

RecoveryStatus Estimator::getRecoveryStatus() const {
  const auto lock = ServiceLoop::lock(*this);
  return filter.recoveryStatus();
}

std::vector<Particle> Estimator::getParticles() const {
  return ServiceLoop::particles(*this);
}

void Estimator::setRecorder(std::shared_ptr<LocalizationRecorder> newRecorder) {
  ServiceLoop::setRecorder(*this, std::move(newRecorder), /*timed=*/true);
}

TickStats Estimator::tickStats() const {
  const auto load = [](const std::atomic<std::uint64_t>& c) {
    return c.load(std::memory_order_relaxed);
  };
  return {load(tickCounters->passes), load(tickCounters->failed), load(tickCounters->missed),
          load(tickCounters->skipped), load(tickCounters->idle)};
}

// Nanoseconds on the steady clock, which never runs backwards and is unrelated to the time of day;
// a wall-clock stamp cannot be compared with it.
std::int64_t Estimator::now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void Estimator::observe(const Measurement& given) {
  // A scan is captured when it starts.
  Measurement timed = given;
  if (timed.scan && !timed.capture_time_ns) timed.capture_time_ns = timed.scan->start_time_ns;
  const Measurement& measurement = timed;
  checkMeasurements(measurement.observation);
  if (measurement.capture_time_ns) {
    // Read before the lock: a capture may not lie after the moment the call began.
    const std::int64_t calledAt = now();
    if (*measurement.capture_time_ns > calledAt) {
      throw std::invalid_argument(fmt::format(
          "Observation captured at {} ns is in the future: the odometry's clock reads {} ns",
          *measurement.capture_time_ns, calledAt));
    }
  }
  std::optional<CollisionEvent> collision;
  std::uint64_t detections = 0;
  ServiceLoop::observe(*this, [&](auto&& readOdometry, LocalizationRecorder* active) {
    const std::uint64_t before = filter.recoveryStatus().detections;
    const bool pending = filter.options().timing.fold_pending_motion;
    std::optional<Pose> read;
    if (pending) {
      // The motion since the latest tick is applied as a step at that tick's time, so the
      // observation meets the cloud where the robot is, and a caller's own clock (tick(timeNs))
      // is never overtaken.
      tracker.check(filter, measurement);
      std::optional<odometry::GyroStep> gyro;
      if (gyroOdometry) {
        // The gyro's record goes with the pending step; a plain getPose() would drop it.
        const detail::GyroTickReading r = ServiceLoop::read(*this);
        read = r.pose;
        gyro = r.gyro;
      } else {
        read = readOdometry();
      }
      if (read) {
        tracker.applyPending(filter, *read, filter.clock().value_or(now()), active, gyro);
      }
    }
    // Without that, motion after the latest tick is not in the cloud yet (the re-anchor drops
    // it), so a capture after that tick is an observation of it.
    const auto latest = filter.clock();
    const auto& capture = measurement.capture_time_ns;
    const bool ofLatest = capture && (!latest || *capture >= *latest);
    Measurement folded = measurement;
    if (ofLatest) folded.capture_time_ns.reset();
    if (pending) {
      tracker.observe(filter, folded, read, active);
    } else {
      tracker.observe(filter, folded, readOdometry, active);
    }
    detections = filter.recoveryStatus().detections;
    if (detections != before) collision = filter.recoveryStatus().last;
  });
  logCollision(collision, detections);
}

void Estimator::tick() {
  tick(now());
}

void Estimator::tick(std::int64_t timeNs) {
  ServiceLoop::tick(*this,
                    [&](const detail::GyroTickReading& reading, LocalizationRecorder* active) {
                      // Passes racing for the lock may arrive out of the order they read the clock
                      // in.
                      const std::int64_t stamp = std::max(timeNs, filter.clock().value_or(timeNs));
                      tracker.apply(filter, reading.pose, stamp, active, reading.gyro);
                    });
}

}  // namespace libdrom::localization
