#pragma once
// Particle-filter localization: the configuration and observation records, and the thread-safe
// service that polls an odometry source on a background tick loop and fuses observations.
//
// Threads and locks. `Localization` has one non-recursive lock that guards all filter state
// (cloud, estimate, generator, odometry anchor, initialised flag). getPose(), observe(), tick()
// and getParticles() take it and may be called from any thread. start(), stop() and the
// destructor are owner operations: call them from one thread at a time, never while holding the
// service lock, and never from the tick thread (for instance from inside the odometry source).
// stop() and the destructor block until the tick thread has ended: at most about one tick
// period plus one pass.
//
// The odometry source is called from the tick thread without the lock and from observe() with
// it held, so it must tolerate concurrent calls and must not call back into the service.
//
// Determinism. A service seeded with the same rng_seed and fed the same sequence of odometry
// readings and observations produces bit-identical clouds. A service built with `manualStart`
// runs no thread until start() is called, so tick() can drive it step by step.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "libdrom/foundation/pose.hpp"
#include "libdrom/localization/particle_filter.hpp"
#include "libdrom/localization/recorder.hpp"
#include "libdrom/localization/records.hpp"
#include "libdrom/localization/tick_rules.hpp"
#include "libdrom/map/world_map.hpp"
#include "libdrom/odometry/odometry.hpp"
#include "libdrom/threading/thread_manager.hpp"

namespace libdrom::localization {

namespace detail {
struct ServiceLoop;
struct TickCounters;
}  // namespace detail

class Localization {
 public:
  using Particle = localization::Particle;

  /// Tag for the constructor that leaves the service Stopped.
  struct ManualStart {};
  static constexpr ManualStart manualStart{};

  /// Takes a share of the odometry source (null allowed), copies the configuration, moves the
  /// map in and starts the tick loop.
  Localization(std::shared_ptr<odometry::IOdometry> odometry, LocalizationConfig config = {},
               std::optional<map::WorldMap> tableMap = std::nullopt);
  /// The same, without starting the tick loop: for stepping with tick() and offline replays.
  Localization(std::shared_ptr<odometry::IOdometry> odometry, LocalizationConfig config,
               std::optional<map::WorldMap> tableMap, ManualStart);
  ~Localization();

  Localization(const Localization&) = delete;
  Localization& operator=(const Localization&) = delete;

  /// Idempotent. Registers the tick loop with the process-wide thread manager.
  void start();
  /// Idempotent. Blocks until the tick thread has ended.
  void stop();
  /// True while this service holds a tick daemon (owner operation, like start and stop).
  bool running() const { return daemon.live(); }

  Pose getPose() const;
  /// Throws std::invalid_argument, before changing anything, for an observation whose values
  /// would poison the cloud (a non-finite value on an axis it uses).
  void observe(const Observation& observation);

  /// One pass of the tick loop: reads the odometry, then seeds, re-anchors or moves the cloud.
  void tick();
  /// The number of passes the tick loop has begun; a pass begins before its odometry read.
  std::uint64_t tickCount() const;
  /// Blocks until `target` passes of the tick loop have ended; false when the timeout expires
  /// first or no loop runs (stopped, or refused by the thread manager). waitForTicks(
  /// tickCount() + 1, ...) returns once a pass that read the odometry after the call has ended.
  /// Any thread but the tick thread.
  bool waitForTicks(std::uint64_t target, std::chrono::nanoseconds timeout) const;
  /// A copy of the particle cloud, for inspection and plotting.
  std::vector<Particle> getParticles() const;

  /// Hands every applied input to `recorder` from now on (see recorder.hpp); nullptr detaches.
  /// A recorder it replaces is detached after the lock is released. Call it from one thread at
  /// a time, like start() and stop(), never from the tick thread or the odometry source.
  void setRecorder(std::shared_ptr<LocalizationRecorder> recorder);

 private:
  friend struct LocalizationTestAccess;
  friend struct detail::ServiceLoop;

  std::shared_ptr<odometry::IOdometry> odometry;
  mutable std::mutex mutex;
  ParticleFilter filter;    // guarded by mutex
  OdometryTracker tracker;  // guarded by mutex: the anchor and the initialised flag
  std::shared_ptr<LocalizationRecorder> recorder;      // guarded by mutex
  std::unique_ptr<detail::TickCounters> tickCounters;  // its own locking
  threading::DaemonHandle daemon;
};

}  // namespace libdrom::localization
