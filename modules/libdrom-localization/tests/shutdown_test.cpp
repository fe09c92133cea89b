// Services meet a thread manager that has shut down (this process's manager is shut down here).

#include <gtest/gtest.h>

#include "libdrom/foundation/logging.hpp"
#include "libdrom/odometry/odometry.hpp"
#include "test_support.hpp"

namespace libdrom::localization {
namespace {

namespace logging = foundation::logging;

TEST(LocalizationAfterShutdown, ServicesAreLeftStoppedAndEachRefusalIsLoggedOnce) {
  std::vector<std::string> messages;
  logging::set_level(logging::Level::warning);
  logging::set_sink([&](logging::Level, std::string_view, std::string_view message) {
    messages.emplace_back(message);
  });
  auto odometry = std::make_shared<odometry::ManualOdometry>();
  Localization alive(odometry);
  ASSERT_TRUE(alive.running());
  ASSERT_TRUE(odometry->waitForPolls(1, std::chrono::seconds(20)));

  threading::ThreadManager::instance().shutdown();
  EXPECT_TRUE(alive.running()) << "the handle keeps its old id";
  alive.start();  // holds a live handle: nothing happens
  EXPECT_TRUE(messages.empty());
  alive.stop();  // finds no such daemon, only empties the handle
  EXPECT_FALSE(alive.running());
  alive.start();
  EXPECT_FALSE(alive.running());
  ASSERT_EQ(messages.size(), 1u);

  Localization late(odometry);
  EXPECT_FALSE(late.running());
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1], "ThreadManager: refusing to start daemon 'localization' after shutdown");
  EXPECT_TRUE(testing_support::samePose(late.getPose(), Pose{}));
  logging::set_sink({});
}

}  // namespace
}  // namespace libdrom::localization
