/*
 * Exercises the settable odometry source, first on one thread for poses and counting, then with a
 * second thread polling while the test waits.
 */
#include <gtest/gtest.h>

#include <thread>

#include "libdrom/odometry/odometry.hpp"

namespace {

using libdrom::foundation::Pose;
using libdrom::odometry::ManualOdometry;

TEST(ManualOdometry, ReturnsTheLastPoseSetAndCountsPolls) {
  ManualOdometry odometry(Pose{{1.0f, 2.0f, 3.0f}, 0.5f});
  EXPECT_EQ(odometry.pollCount(), 0u);
  EXPECT_EQ(odometry.getPose(), (Pose{{1.0f, 2.0f, 3.0f}, 0.5f}));
  odometry.setPose(Pose{{4.0f, 0.0f, 0.0f}, -1.0f});
  EXPECT_EQ(odometry.getPose(), (Pose{{4.0f, 0.0f, 0.0f}, -1.0f}));
  EXPECT_EQ(odometry.pollCount(), 2u);
}

TEST(ManualOdometry, WaitForPollsWakesOnAPollFromAnotherThread) {
  ManualOdometry odometry;
  // Enabled before the thread starts, so that no poll goes untimed.
  odometry.recordPollTimes(true);
  std::jthread poller([&] {
    for (int i = 0; i < 3; ++i) odometry.getPose();
  });
  EXPECT_TRUE(odometry.waitForPolls(3, std::chrono::seconds(10)));
  poller.join();
  EXPECT_EQ(odometry.pollTimes().size(), 3u);
  // The poller has finished at three polls, so waiting for a fourth must time out.
  EXPECT_FALSE(odometry.waitForPolls(4, std::chrono::milliseconds(1)));
}

}  // namespace
