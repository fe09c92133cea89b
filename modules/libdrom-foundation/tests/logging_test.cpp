/*
 * Checks the logging library's severity threshold, its sink, its taps and how it shortens logger
 * names. The fixture swaps in a sink that stores each message it is handed, so a test sets a
 * level, logs, then inspects what arrived. Level and sink outlast a single test, so the fixture
 * restores both afterwards.
 */
#include "libdrom/foundation/logging.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

namespace logging = libdrom::foundation::logging;

struct Captured {
  logging::Level level;
  std::string name;
  std::string message;
};

class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_level_ = logging::level();
    // The name and text arrive as views, so they are copied into strings that stay valid after the
    // logging call returns.
    logging::set_sink([this](logging::Level level, std::string_view name, std::string_view msg) {
      captured_.push_back({level, std::string(name), std::string(msg)});
    });
  }
  void TearDown() override {
    // The sink holds a pointer to this fixture, so it must be gone before the fixture is
    // destroyed.
    logging::set_sink({});
    logging::set_level(previous_level_);
  }

  std::vector<Captured> captured_;
  logging::Level previous_level_{};
};

TEST_F(LoggingTest, LevelValuesFollowSeverity) {
  EXPECT_EQ(static_cast<int>(logging::Level::warning), 3);
  EXPECT_EQ(static_cast<int>(logging::Level::error), 4);
  // Level{3} builds the enum from its raw number, which ties the number 3 to the name as well as
  // to the enumerator.
  EXPECT_EQ(logging::level_name(logging::Level{3}), "warning");
}

TEST_F(LoggingTest, ThresholdGatesBothQueryAndLog) {
  logging::set_level(logging::Level::warning);
  EXPECT_FALSE(logging::is_enabled_for(logging::Level::info, "src"));
  EXPECT_TRUE(logging::is_enabled_for(logging::Level{3}, "src"));

  logging::log(logging::Level::info, "src", "dropped");
  logging::log(logging::Level::error, "src", "kept");
  ASSERT_EQ(captured_.size(), 1u);
  EXPECT_EQ(captured_[0].level, logging::Level::error);
  EXPECT_EQ(captured_[0].name, "src");
  EXPECT_EQ(captured_[0].message, "kept");
}

TEST_F(LoggingTest, TapsSeeEnabledMessagesBesideTheSinkUntilRemoved) {
  logging::set_level(logging::Level::info);
  std::vector<std::string> tapped;
  const auto id = logging::add_tap(
      [&](logging::Level, std::string_view, std::string_view msg) { tapped.emplace_back(msg); });
  logging::log(logging::Level::warning, "src", "one");
  logging::log(logging::Level::debug, "src", "below the threshold");
  logging::remove_tap(id);
  // Logged after the tap is removed, so it reaches the sink alone: one tapped message against two
  // captured.
  logging::log(logging::Level::warning, "src", "two");
  EXPECT_EQ(tapped, std::vector<std::string>{"one"});
  ASSERT_EQ(captured_.size(), 2u);  // the sink still gets every enabled message
}

// Needs no fixture, as nothing is logged here.
TEST(LoggingNames, ASourcePathShowsAsItsLibraryAndAComponentAsItIs) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/project/modules/libdrom-threading/src/thread_manager", "threading"},
      {"/home/someone/checkout/modules/libdrom-localization/src", "localization"},
      {"localization", "localization"},
      {"localization.recorder", "localization.recorder"},
      {"/modules/libdrom-/src", "/modules/libdrom-/src"},  // no library name: as it is
      {"", ""},
  };
  for (const auto& [name, component] : cases) EXPECT_EQ(logging::component_name(name), component);
}

TEST_F(LoggingTest, SinksGetTheNameAsLogged) {
  logging::set_level(logging::Level::info);
  logging::log(logging::Level::warning, "/project/modules/libdrom-threading/src", "kept");
  ASSERT_EQ(captured_.size(), 1u);
  EXPECT_EQ(captured_[0].name, "/project/modules/libdrom-threading/src");
}

}  // namespace
