#include "libdrom/localization/localization.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <stdexcept>
#include <thread>
#include <utility>

#include "libdrom/foundation/logging.hpp"
#include "libdrom/localization/tick_rules.hpp"

namespace libdrom::localization {
namespace {

namespace logging = foundation::logging;
constexpr const char* kLogName = "/project/modules/libdrom-localization/src";

// Reports tick failures without flooding the log: the first one, then at most one a second
// with the number of failures suppressed in between.
class TickErrorReporter {
 public:
  void report(const std::exception& error) {
    const auto now = std::chrono::steady_clock::now();
    if (reported_ && now - lastReport_ < std::chrono::seconds(1)) {
      ++suppressed_;
      return;
    }
    if (logging::is_enabled_for(logging::Level::error, kLogName)) {
      std::string message = fmt::format("Localization: tick pass failed: {}", error.what());
      if (suppressed_ > 0) message += fmt::format(" ({} similar failures suppressed)", suppressed_);
      logging::log(logging::Level::error, kLogName, message);
    }
    reported_ = true;
    lastReport_ = now;
    suppressed_ = 0;
  }

 private:
  bool reported_ = false;
  std::chrono::steady_clock::time_point lastReport_{};
  std::uint64_t suppressed_ = 0;
};

}  // namespace

Localization::Localization(std::shared_ptr<odometry::IOdometry> odometry, LocalizationConfig config,
                           std::optional<map::WorldMap> tableMap)
    : Localization(std::move(odometry), config, std::move(tableMap), manualStart) {
  start();
}

Localization::Localization(std::shared_ptr<odometry::IOdometry> odometry, LocalizationConfig config,
                           std::optional<map::WorldMap> tableMap, ManualStart)
    : odometry(std::move(odometry)), filter(config, std::move(tableMap)) {}

Localization::~Localization() {
  stop();
  setRecorder(nullptr);
}

void Localization::start() {
  if (daemon.live()) return;
  daemon = threading::ThreadManager::instance().add_daemon(
      "localization", [this](std::stop_token stopToken) { tickLoop(std::move(stopToken)); });
}

void Localization::stop() {
  if (daemon.live()) daemon.manager->stop_by_id(daemon.id);
  daemon.manager = nullptr;
  daemon.id = 0;
}

Pose Localization::getPose() const {
  const std::lock_guard lock(mutex);
  return filter.estimate();
}

std::vector<Localization::Particle> Localization::getParticles() const {
  const std::lock_guard lock(mutex);
  const auto cloud = filter.particles();
  return {cloud.begin(), cloud.end()};
}

void Localization::setRecorder(std::shared_ptr<LocalizationRecorder> newRecorder) {
  std::shared_ptr<LocalizationRecorder> old;
  {
    const std::lock_guard lock(mutex);
    old = std::exchange(recorder, std::move(newRecorder));
    if (recorder) recorder->attached(filter, tracker);
  }
  if (old) old->detached();  // may block on disk: never under the lock
}

void Localization::observe(const Observation& observation) {
  const std::lock_guard lock(mutex);
  tracker.observe(
      filter, observation,
      [&] { return odometry ? std::optional<Pose>(odometry->getPose()) : std::nullopt; },
      recorder.get());
}

void Localization::tick() {
  if (!odometry) return;
  const Pose reading = odometry->getPose();  // outside the lock: the source may be slow
  if (!isFinitePose(reading)) return;
  const std::lock_guard lock(mutex);
  tracker.apply(filter, reading, recorder.get());
}

void Localization::tickLoop(std::stop_token stopToken) {
  using Clock = std::chrono::steady_clock;
  auto next = Clock::now();
  const std::chrono::nanoseconds period{static_cast<std::int64_t>(filter.config().tick_period_ms) *
                                        1'000'000};
  TickErrorReporter errors;
  while (!stopToken.stop_requested()) {
    // Only std::exception is caught: a forced unwind of the thread must pass through.
    try {
      tick();
    } catch (const std::exception& error) {
      errors.report(error);
    }
    // Absolute deadlines keep the rate from drifting; a late pass restarts the schedule
    // instead of bursting to catch up.
    next += period;
    auto now = Clock::now();
    if (now >= next) next = now;
    now = Clock::now();
    if (now < next) std::this_thread::sleep_for(next - now);
  }
}

}  // namespace libdrom::localization
