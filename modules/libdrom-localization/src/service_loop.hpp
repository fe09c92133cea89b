#pragma once
// The machinery of a live filter service, written once for Localization and Estimator: the
// daemon registration, the paced tick loop and its error reports, the tick pass (odometry read
// outside the lock, the tick rules under it), observe() under the lock with its odometry read,
// and the recorder hook. A service befriends ServiceLoop and holds the members it works on:
// odometry, mutex, filter, tracker, recorder, tickCounters and daemon.
//
// Callers take the service lock through CallerLock, never directly: a tick pass lets every
// caller already waiting have the lock before it takes it, so a pass longer than its period
// (a huge cloud, a slow machine) slows the ticks down but never shuts callers out.

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "libdrom/foundation/logging.hpp"
#include "libdrom/localization/recorder.hpp"
#include "libdrom/localization/tick_rules.hpp"
#include "libdrom/odometry/gyro_odometry.hpp"
#include "libdrom/threading/thread_manager.hpp"

namespace libdrom::localization {
class Estimator;
}

namespace libdrom::localization::detail {

// The component the services log under.
inline constexpr const char* kServiceLogName = "localization";

// Reports tick failures without flooding the log: the first one, then at most one a second
// with the number of failures suppressed in between. `service` names the service in the line.
class TickErrorReporter {
 public:
  explicit TickErrorReporter(const char* service) : service_(service) {}

  void report(const std::exception& error) {
    namespace logging = foundation::logging;
    constexpr const char* kLogName = kServiceLogName;
    const auto now = std::chrono::steady_clock::now();
    if (reported_ && now - lastReport_ < std::chrono::seconds(1)) {
      ++suppressed_;
      return;
    }
    if (logging::is_enabled_for(logging::Level::error, kLogName)) {
      std::string message = fmt::format("{}: tick pass failed: {}", service_, error.what());
      if (suppressed_ > 0) message += fmt::format(" ({} similar failures suppressed)", suppressed_);
      logging::log(logging::Level::error, kLogName, message);
    }
    reported_ = true;
    lastReport_ = now;
    suppressed_ = 0;
  }

 private:
  const char* service_;
  bool reported_ = false;
  std::chrono::steady_clock::time_point lastReport_{};
  std::uint64_t suppressed_ = 0;
};

// What a service's tick loop shares with its callers, besides the service lock: how the loop
// has kept its pace (relaxed counters), the hand-off that gives waiting callers the lock before
// the next pass takes it, and the pass count that wait calls block on.
struct TickCounters {
  std::atomic<std::uint64_t> passes{0};  // tick passes run
  std::atomic<std::uint64_t> failed{0};  // passes that threw (the odometry source, mostly)
  // Deadlines a pass overran: a pass that ends after the next one's start skips to now.
  std::atomic<std::uint64_t> missed{0};
  std::atomic<std::uint64_t> skipped{0};  // readings that were not finite, left out
  std::atomic<std::uint64_t> idle{0};     // passes of a service without odometry

  // Callers that asked for the service lock, and those that got it. A pass that overruns its
  // period would otherwise take the lock again at once, before a woken caller runs, and no
  // caller would ever get it; the pass first waits for the callers that arrived before it.
  std::atomic<std::uint64_t> arrivals{0};
  std::atomic<std::uint64_t> served{0};

  // Passes of the loop begun and ended (a pass begins before its odometry read), and whether a
  // loop is running; guarded by waitMutex. Waiters are woken at the end of every pass.
  std::mutex waitMutex;
  std::condition_variable ticked;
  std::uint64_t begun = 0;
  std::uint64_t ended = 0;
  bool looping = false;
  // Set by a stop() that ended a tick loop, cleared by start(): services that refuse work while
  // stopped read it from any thread.
  std::atomic<bool> stopped{false};
};

// The service lock as a caller (not the tick pass) takes it, counted for the hand-off. Holds
// the lock for its lifetime.
class CallerLock {
 public:
  CallerLock(std::mutex& mutex, TickCounters& counters) : counters_(counters) {
    counters_.arrivals.fetch_add(1, std::memory_order_acq_rel);
    try {
      lock_ = std::unique_lock(mutex);
    } catch (...) {
      markServed();
      throw;
    }
    markServed();
  }

 private:
  void markServed() {
    counters_.served.fetch_add(1, std::memory_order_acq_rel);
    counters_.served.notify_all();
  }

  TickCounters& counters_;
  std::unique_lock<std::mutex> lock_;
};

// A reading of a service whose odometry may have a gyro beside its wheels, with the gyro's
// record of the step, read together under the odometry's own lock: a separate lastStep() could
// belong to a reading another caller took in between.
struct GyroTickReading {
  Pose pose;
  std::optional<odometry::GyroStep> gyro;
};

// Services whose observe() is refused once stop() has ended their tick loop: an estimate that
// no longer follows the odometry would go on answering as if it did. Localization keeps
// answering while stopped.
template <class Service>
inline constexpr bool kObserveNeedsLoop = std::is_same_v<Service, Estimator>;

struct ServiceLoop {
  // Idempotent. Registers the service's tick loop (which calls service.tick()) with the
  // process-wide thread manager under `daemonName`; `serviceName` heads its error reports.
  template <class Service>
  static void start(Service& service, const char* daemonName, const char* serviceName) {
    if (service.daemon.live()) return;
    TickCounters& counters = *service.tickCounters;
    // Set before the thread exists, so that a wait right after start() waits for its passes.
    setLooping(counters, true);
    try {
      service.daemon = threading::ThreadManager::instance().add_daemon(
          daemonName, [&service, serviceName](std::stop_token stopToken) {
            runTickLoop(service, std::move(stopToken), serviceName);
          });
    } catch (...) {
      setLooping(counters, false);
      throw;
    }
    if (!service.daemon.live()) setLooping(counters, false);  // the manager refused it
    counters.stopped.store(false, std::memory_order_relaxed);
  }

  // Idempotent. Blocks until the tick thread has ended.
  template <class Service>
  static void stop(Service& service) {
    const bool live = service.daemon.live();
    if (live) service.daemon.manager->stop_by_id(service.daemon.id);
    service.daemon.manager = nullptr;
    service.daemon.id = 0;
    if (live) service.tickCounters->stopped.store(true, std::memory_order_relaxed);
  }

  // The number of passes the tick loop has begun.
  template <class Service>
  static std::uint64_t tickCount(const Service& service) {
    TickCounters& counters = *service.tickCounters;
    const std::lock_guard lock(counters.waitMutex);
    return counters.begun;
  }

  // Blocks until `target` passes have ended, the timeout expires or no tick loop runs; true
  // when they have ended.
  template <class Service>
  static bool waitForTicks(const Service& service, std::uint64_t target,
                           std::chrono::nanoseconds timeout) {
    TickCounters& counters = *service.tickCounters;
    std::unique_lock lock(counters.waitMutex);
    counters.ticked.wait_for(lock, timeout,
                             [&] { return counters.ended >= target || !counters.looping; });
    return counters.ended >= target;
  }

  template <class Service>
  static CallerLock lock(const Service& service) {
    return CallerLock(service.mutex, *service.tickCounters);
  }

  template <class Service>
  static Pose pose(const Service& service) {
    const CallerLock lock(service.mutex, *service.tickCounters);
    return service.filter.estimate();
  }

  template <class Service>
  static std::vector<Particle> particles(const Service& service) {
    const CallerLock lock(service.mutex, *service.tickCounters);
    const auto cloud = service.filter.particles();
    return {cloud.begin(), cloud.end()};
  }

  // `timed`: the service's steps carry times on the odometry's clock.
  template <class Service>
  static void setRecorder(Service& service, std::shared_ptr<LocalizationRecorder> newRecorder,
                          bool timed = false) {
    std::shared_ptr<LocalizationRecorder> old;
    {
      const CallerLock lock(service.mutex, *service.tickCounters);
      old = std::exchange(service.recorder, std::move(newRecorder));
      if (service.recorder && timed) {
        service.recorder->attachedTimed(service.filter, service.tracker);
      } else if (service.recorder) {
        service.recorder->attached(service.filter, service.tracker);
      }
    }
    if (old) old->detached();  // may block on disk: never under the lock
  }

  // Under the lock for the whole call: fold(readOdometry, recorder), where readOdometry reads
  // the source (nullopt without one) for the tracker to re-anchor on.
  template <class Service, class Fold>
  static void observe(Service& service, Fold&& fold) {
    if constexpr (kObserveNeedsLoop<Service>) {
      if (service.tickCounters->stopped.load(std::memory_order_relaxed)) {
        throw std::runtime_error(
            "observe() after stop(): the tick loop is stopped, so the estimate would no longer "
            "follow the odometry; call start() first");
      }
    }
    const CallerLock lock(service.mutex, *service.tickCounters);
    fold(
        [&] {
          return service.odometry ? std::optional<Pose>(service.odometry->getPose()) : std::nullopt;
        },
        service.recorder.get());
  }

  // One tick pass: lets the callers already waiting for the lock have it, reads the odometry
  // outside the lock (the source may be slow), leaves out a non-finite reading, then
  // apply(reading, recorder) under the lock. Each outcome but a motion is counted.
  template <class Service, class Apply>
  static void tick(Service& service, Apply&& apply) {
    TickCounters& counters = *service.tickCounters;
    if (!service.odometry) {
      counters.idle.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    letWaitingCallersIn(counters);
    const auto reading = read(service);
    if (!isFinitePose(poseOf(reading))) {
      counters.skipped.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    const std::lock_guard lock(service.mutex);
    apply(reading, service.recorder.get());
  }

  template <class Service>
  static void runTickLoop(Service& service, std::stop_token stopToken, const char* serviceName) {
    using Clock = std::chrono::steady_clock;
    auto next = Clock::now();
    const std::chrono::nanoseconds period{
        static_cast<std::int64_t>(service.filter.config().tick_period_ms) * 1'000'000};
    TickErrorReporter errors(serviceName);
    TickCounters& counters = *service.tickCounters;
    auto count = [](std::atomic<std::uint64_t>& counter, std::uint64_t n) {
      counter.fetch_add(n, std::memory_order_relaxed);
    };
    // However the loop ends, waiters stop waiting for its passes.
    struct EndOfLoop {
      TickCounters& counters;
      ~EndOfLoop() { setLooping(counters, false); }
    } endOfLoop{counters};
    while (!stopToken.stop_requested()) {
      passBoundary(counters, &TickCounters::begun);
      // Only std::exception is caught: a forced unwind of the thread must pass through.
      try {
        service.tick();
      } catch (const std::exception& error) {
        errors.report(error);
        count(counters.failed, 1);
      }
      count(counters.passes, 1);
      passBoundary(counters, &TickCounters::ended);
      // Absolute deadlines keep the rate from drifting; a late pass restarts the schedule
      // instead of bursting to catch up.
      next += period;
      auto now = Clock::now();
      if (now >= next) {
        // Passes back to back (a period of 0 or less) keep no schedule to miss.
        if (period.count() > 0) {
          count(counters.missed, static_cast<std::uint64_t>((now - next) / period) + 1);
        }
        next = now;
      }
      now = Clock::now();
      if (now < next) std::this_thread::sleep_for(next - now);
    }
  }

  // The odometry's reading; for a service that keeps a GyroOdometry (its gyroOdometry member,
  // the same source as its odometry), with the gyro's record of the step.
  template <class Service>
  static auto read(Service& service) {
    if constexpr (requires { service.gyroOdometry; }) {
      if (service.gyroOdometry) {
        const odometry::GyroReading r = service.gyroOdometry->read();
        return GyroTickReading{r.pose, r.step};
      }
      return GyroTickReading{service.odometry->getPose(), std::nullopt};
    } else {
      return service.odometry->getPose();
    }
  }

 private:
  static const Pose& poseOf(const Pose& reading) { return reading; }
  static const Pose& poseOf(const GyroTickReading& reading) { return reading.pose; }

  // Waits, without the lock, until every caller that asked for it before now has had it. Later
  // callers wait for this pass, so neither side can starve the other.
  static void letWaitingCallersIn(TickCounters& counters) {
    const std::uint64_t arrived = counters.arrivals.load(std::memory_order_acquire);
    for (std::uint64_t served = counters.served.load(std::memory_order_acquire); served < arrived;
         served = counters.served.load(std::memory_order_acquire)) {
      counters.served.wait(served, std::memory_order_acquire);
    }
  }

  static void passBoundary(TickCounters& counters, std::uint64_t TickCounters::*count) {
    {
      const std::lock_guard lock(counters.waitMutex);
      ++(counters.*count);
    }
    counters.ticked.notify_all();
  }

  static void setLooping(TickCounters& counters, bool looping) {
    {
      const std::lock_guard lock(counters.waitMutex);
      counters.looping = looping;
    }
    counters.ticked.notify_all();
  }
};

}  // namespace libdrom::localization::detail
