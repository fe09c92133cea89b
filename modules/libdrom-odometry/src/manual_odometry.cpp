/*
 * A settable odometry source that counts its polls and can timestamp them, so another thread can
 * wait until a given number has happened. One mutex guards the pose, the count and the times.
 */
#include <libdrom/odometry/odometry.hpp>

namespace libdrom::odometry {

ManualOdometry::ManualOdometry(const foundation::Pose& pose) : pose_(pose) {}

foundation::Pose ManualOdometry::getPose() {
  foundation::Pose pose;
  {
    const std::lock_guard lock(mutex_);
    pose = pose_;
    ++polls_;
    if (record_) poll_times_.push_back(Clock::now());
  }
  // Notified after the lock is released, so a woken waiter does not block on it at once.
  polled_.notify_all();
  return pose;
}

void ManualOdometry::setPose(const foundation::Pose& pose) {
  const std::lock_guard lock(mutex_);
  pose_ = pose;
}

std::uint64_t ManualOdometry::pollCount() const {
  const std::lock_guard lock(mutex_);
  return polls_;
}

bool ManualOdometry::waitForPolls(std::uint64_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The count runs from construction, so polls made before this call also satisfy it.
  return polled_.wait_for(lock, timeout, [&] { return polls_ >= count; });
}

void ManualOdometry::recordPollTimes(bool enabled) {
  const std::lock_guard lock(mutex_);
  record_ = enabled;
  // Reserving up front keeps the first 4096 polls from reallocating under the lock; disabling
  // keeps the times already recorded.
  if (enabled) poll_times_.reserve(4096);
}

std::vector<ManualOdometry::Clock::time_point> ManualOdometry::pollTimes() const {
  const std::lock_guard lock(mutex_);
  return poll_times_;
}

}  // namespace libdrom::odometry
