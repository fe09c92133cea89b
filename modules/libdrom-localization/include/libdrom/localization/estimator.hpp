#pragma once
// The robust estimator as a live service: Localization's tick loop, daemon registration,
// locking and odometry rules (one implementation serves both), around a filter unit built with
// EstimatorOptions. It also reports how sure it is, and takes observations captured earlier,
// folded in where the robot was then.
//
// Built without options it runs the recommended estimator (EstimatorOptions{}). With
// EstimatorOptions::specified() it gives Localization's bits exactly: the same seed, odometry
// readings and observations produce the same clouds and estimates.
//
// Time. The odometry's clock is the steady clock (CLOCK_MONOTONIC: Python's
// time.monotonic_ns()); each tick stamps its reading with the time it was read, and the filter
// keeps the last `history_ms` of odometry motion against it. now() reads that clock.
//
// Threads and locks as in Localization (localization.hpp): one lock guards the filter state;
// getPose(), getUncertainty(), observe(), tick() and getParticles() may be called from any
// thread; start(), stop() and the destructor are owner operations, never called from the tick
// thread or the odometry source.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "libdrom/foundation/pose.hpp"
#include "libdrom/localization/estimator_options.hpp"
#include "libdrom/localization/measurement.hpp"
#include "libdrom/localization/particle_filter.hpp"
#include "libdrom/localization/recorder.hpp"
#include "libdrom/localization/records.hpp"
#include "libdrom/localization/tick_rules.hpp"
#include "libdrom/map/world_map.hpp"
#include "libdrom/odometry/gyro_odometry.hpp"
#include "libdrom/odometry/odometry.hpp"
#include "libdrom/threading/thread_manager.hpp"

namespace libdrom::localization {

namespace detail {
struct ServiceLoop;
struct TickCounters;
}  // namespace detail

/// How the tick loop has kept its pace since the service was made.
struct TickStats {
  std::uint64_t passes = 0;  // tick passes run
  std::uint64_t failed = 0;  // passes that threw (logged; the loop goes on)
  /// Tick deadlines missed because a pass overran its period (a slow or hung odometry source, a
  /// starved thread): the loop skips them rather than bursting to catch up.
  std::uint64_t missed = 0;
  std::uint64_t skipped = 0;  ///< odometry readings that were not finite (NaN, inf): left out
  std::uint64_t idle = 0;     ///< passes without an odometry source (a null one): nothing to read
};

class Estimator {
 public:
  /// Tag for the constructor that leaves the service Stopped.
  struct ManualStart {};
  static constexpr ManualStart manualStart{};

  /// Takes a share of the odometry source (null allowed), copies the configuration and the
  /// options, moves the map in and starts the tick loop. Throws std::invalid_argument for
  /// options outside their ranges.
  Estimator(std::shared_ptr<odometry::IOdometry> odometry, LocalizationConfig config = {},
            EstimatorOptions options = {}, std::optional<map::WorldMap> tableMap = std::nullopt);
  /// The same, without starting the tick loop: for stepping with tick() and offline replays.
  Estimator(std::shared_ptr<odometry::IOdometry> odometry, LocalizationConfig config,
            EstimatorOptions options, std::optional<map::WorldMap> tableMap, ManualStart);
  ~Estimator();

  Estimator(const Estimator&) = delete;
  Estimator& operator=(const Estimator&) = delete;

  /// Idempotent. Registers the tick loop with the process-wide thread manager.
  void start();
  /// Idempotent. Blocks until the tick thread has ended.
  void stop();
  /// True while this service holds a tick daemon (owner operation, like start and stop).
  bool running() const { return daemon.live(); }

  Pose getPose() const;
  Uncertainty getUncertainty() const;
  /// Collisions noticed so far (EstimatorOptions detect_collisions), the fit averages and the
  /// latest event. Each collision is also logged at warning level, under the name the tick
  /// loop's errors use.
  RecoveryStatus getRecoveryStatus() const;
  /// The round objects the latest lidar scan saw that no beacon post explains (opponents), on
  /// the table, with their time and how many returns support each.
  std::vector<LidarOpponent> getOpponents() const;
  /// The beacon posts of `side` that lidar scans are scored against (ParticleFilter::setBeacons);
  /// an attached recorder records the change where it falls among the inputs.
  void setBeacons(const map::BeaconMap& beacons, std::string_view side);
  /// A copy of the particle cloud, for inspection and plotting.
  std::vector<Particle> getParticles() const;

  /// Folds a measurement in, then re-anchors on a fresh odometry reading, as
  /// Localization::observe does with an observation. With the fold_pending_motion option the
  /// odometry is read first and its motion since the latest tick applied as a step at that
  /// tick's time (recorded as a tick), so nothing driven between ticks is lost; without it that
  /// motion is dropped, as Localization drops it. One captured at a time on the odometry's
  /// clock (now()) is folded in where the robot was then (ParticleFilter::observe); a capture
  /// after the latest tick's reading is folded in as a measurement of that tick. Distance-sensor
  /// readings are scored alongside, and recorded with the rest. Throws std::invalid_argument,
  /// before changing anything, for a value that would poison the cloud, for one that
  /// Localization clamps instead (a negative sigma or sigma_cm, a sensor offset that is not
  /// finite), a capture in the future (after now()) or older than the odometry history, a bad
  /// lidar scan (one without a capture time is captured when it starts);
  /// std::runtime_error once stop() has ended the tick loop (until start()).
  void observe(const Measurement& measurement);

  /// One pass of the tick loop: reads the odometry, stamps it with now(), then seeds, re-anchors
  /// or moves the cloud.
  void tick();
  /// The same with the reading stamped `timeNs` (raised to the latest step's time if earlier):
  /// for driving the service step by step on a clock of the caller's.
  void tick(std::int64_t timeNs);
  /// As Localization::tickCount() and waitForTicks().
  std::uint64_t tickCount() const;
  bool waitForTicks(std::uint64_t target, std::chrono::nanoseconds timeout) const;

  /// The odometry's clock: the steady clock, in nanoseconds.
  static std::int64_t now();

  /// Lock-free; any thread.
  TickStats tickStats() const;

  const EstimatorOptions& options() const { return filter.options(); }
  const LocalizationConfig& config() const { return filter.config(); }

  /// Hands every applied input to `recorder` from now on (see recorder.hpp), with its time:
  /// the recorder is attached with attachedTimed() and hears the *At() calls. nullptr detaches.
  /// A recorder it replaces is detached after the lock is released. Call it from one thread at
  /// a time, like start() and stop(), never from the tick thread or the odometry source.
  void setRecorder(std::shared_ptr<LocalizationRecorder> recorder);

 private:
  friend struct detail::ServiceLoop;

  std::shared_ptr<odometry::IOdometry> odometry;
  // The same source when it is a gyro beside the wheels: its steps carry the gyro's record.
  std::shared_ptr<odometry::GyroOdometry> gyroOdometry;
  mutable std::mutex mutex;
  ParticleFilter filter;    // guarded by mutex
  OdometryTracker tracker;  // guarded by mutex: the anchor and the initialised flag
  std::shared_ptr<LocalizationRecorder> recorder;      // guarded by mutex
  std::unique_ptr<detail::TickCounters> tickCounters;  // its own locking
  threading::DaemonHandle daemon;
};

}  // namespace libdrom::localization
