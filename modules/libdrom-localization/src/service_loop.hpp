#pragma once
// The machinery of a live filter service, written once for Localization and Estimator: the
// daemon registration, the paced tick loop and its error reports, the tick pass (odometry read
// outside the lock, the tick rules under it), observe() under the lock with its odometry read,
// and the recorder hook. A service befriends ServiceLoop and holds the members it works on:
// odometry, mutex, filter, tracker, recorder and daemon.

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "libdrom/foundation/logging.hpp"
#include "libdrom/localization/recorder.hpp"
#include "libdrom/localization/tick_rules.hpp"
#include "libdrom/threading/thread_manager.hpp"

namespace libdrom::localization::detail {

// Reports tick failures without flooding the log: the first one, then at most one a second
// with the number of failures suppressed in between. `service` names the service in the line.
class TickErrorReporter {
 public:
  explicit TickErrorReporter(const char* service) : service_(service) {}

  void report(const std::exception& error) {
    namespace logging = foundation::logging;
    constexpr const char* kLogName = "/project/modules/libdrom-localization/src";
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

// How a tick loop has kept its pace, for services that report it (relaxed counters).
struct TickCounters {
  std::atomic<std::uint64_t> passes{0};  // tick passes run
  std::atomic<std::uint64_t> failed{0};  // passes that threw (the odometry source, mostly)
  // Deadlines a pass overran: a pass that ends after the next one's start skips to now.
  std::atomic<std::uint64_t> missed{0};
};

struct ServiceLoop {
  // Idempotent. Registers the service's tick loop (which calls service.tick()) with the
  // process-wide thread manager under `daemonName`; `serviceName` heads its error reports.
  template <class Service>
  static void start(Service& service, const char* daemonName, const char* serviceName) {
    if (service.daemon.live()) return;
    service.daemon = threading::ThreadManager::instance().add_daemon(
        daemonName, [&service, serviceName](std::stop_token stopToken) {
          runTickLoop(service, std::move(stopToken), serviceName);
        });
  }

  // Idempotent. Blocks until the tick thread has ended.
  template <class Service>
  static void stop(Service& service) {
    if (service.daemon.live()) service.daemon.manager->stop_by_id(service.daemon.id);
    service.daemon.manager = nullptr;
    service.daemon.id = 0;
  }

  template <class Service>
  static Pose pose(const Service& service) {
    const std::lock_guard lock(service.mutex);
    return service.filter.estimate();
  }

  template <class Service>
  static std::vector<Particle> particles(const Service& service) {
    const std::lock_guard lock(service.mutex);
    const auto cloud = service.filter.particles();
    return {cloud.begin(), cloud.end()};
  }

  // `timed`: the service's steps carry times on the odometry's clock.
  template <class Service>
  static void setRecorder(Service& service, std::shared_ptr<LocalizationRecorder> newRecorder,
                          bool timed = false) {
    std::shared_ptr<LocalizationRecorder> old;
    {
      const std::lock_guard lock(service.mutex);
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
    const std::lock_guard lock(service.mutex);
    fold(
        [&] {
          return service.odometry ? std::optional<Pose>(service.odometry->getPose()) : std::nullopt;
        },
        service.recorder.get());
  }

  // One tick pass: reads the odometry outside the lock (the source may be slow), skips a
  // non-finite reading, then apply(reading, recorder) under the lock.
  template <class Service, class Apply>
  static void tick(Service& service, Apply&& apply) {
    if (!service.odometry) return;
    const Pose reading = service.odometry->getPose();
    if (!isFinitePose(reading)) return;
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
    TickCounters* counters = nullptr;
    if constexpr (requires { service.tickCounters.get(); }) counters = service.tickCounters.get();
    auto count = [](std::atomic<std::uint64_t>& counter, std::uint64_t n) {
      counter.fetch_add(n, std::memory_order_relaxed);
    };
    while (!stopToken.stop_requested()) {
      // Only std::exception is caught: a forced unwind of the thread must pass through.
      try {
        service.tick();
      } catch (const std::exception& error) {
        errors.report(error);
        if (counters) count(counters->failed, 1);
      }
      if (counters) count(counters->passes, 1);
      // Absolute deadlines keep the rate from drifting; a late pass restarts the schedule
      // instead of bursting to catch up.
      next += period;
      auto now = Clock::now();
      if (now >= next) {
        if (counters)
          count(counters->missed, static_cast<std::uint64_t>((now - next) / period) + 1);
        next = now;
      }
      now = Clock::now();
      if (now < next) std::this_thread::sleep_for(next - now);
    }
  }
};

}  // namespace libdrom::localization::detail
