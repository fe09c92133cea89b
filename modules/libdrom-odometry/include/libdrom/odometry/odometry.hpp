#pragma once
// Odometry sources: the interface the localization service polls, and a manual source whose
// pose is set from code (tests, benchmarks, simulations).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "libdrom/foundation/pose.hpp"

namespace libdrom::odometry {

// Cumulative odometry. getPose() may be called from two threads at once (a polling thread and
// an observing caller), so implementations must be thread-safe.
class IOdometry {
 public:
  virtual ~IOdometry() = default;
  virtual foundation::Pose getPose() = 0;
};

// Thread-safe odometry whose reading is set with setPose(); counts and optionally records polls.
class ManualOdometry : public IOdometry {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ManualOdometry(const foundation::Pose& pose = {});

  foundation::Pose getPose() override;
  void setPose(const foundation::Pose& pose);

  std::uint64_t pollCount() const;
  // Blocks until pollCount() reaches `count` or the timeout expires; true when reached.
  bool waitForPolls(std::uint64_t count, std::chrono::milliseconds timeout) const;

  // When enabled, the steady-clock time of every poll is kept (for pacing measurements).
  void recordPollTimes(bool enabled);
  std::vector<Clock::time_point> pollTimes() const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable polled_;
  foundation::Pose pose_;
  std::uint64_t polls_ = 0;
  bool record_ = false;
  std::vector<Clock::time_point> poll_times_;
};

}  // namespace libdrom::odometry
