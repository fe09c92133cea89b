// The service: tick passes, lifecycle, pacing and concurrent callers.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <stdexcept>
#include <thread>

#include "libdrom/foundation/logging.hpp"
#include "libdrom/odometry/odometry.hpp"
#include "test_support.hpp"

namespace libdrom::localization {
namespace {

using namespace std::chrono_literals;
using Access = LocalizationTestAccess;
using odometry::ManualOdometry;
using testing_support::cloudOf;
using testing_support::makePose;
using testing_support::manualService;
using testing_support::sameCloud;
using testing_support::samePose;
using testing_support::specifiedFilter;
namespace logging = foundation::logging;

constexpr auto kGenerous = 20s;  // only ever reached when something is broken

// The instance is shared by the whole process, so the tests compare daemon_count() with a value
// read beforehand and do not expect an absolute number.
threading::ThreadManager& manager() {
  return threading::ThreadManager::instance();
}

// Collects log messages of the test's lifetime.
class LogCapture {
 public:
  LogCapture() : previous_(logging::level()) {
    logging::set_level(logging::Level::trace);
    // The sink holds this, so the capture must stay in place for as long as the sink is installed.
    // Messages can arrive from a service's loop thread while the test reads them, hence the lock.
    logging::set_sink([this](logging::Level level, std::string_view, std::string_view message) {
      const std::lock_guard lock(mutex_);
      messages_.emplace_back(level, std::string(message));
    });
  }
  // The sink goes first, because it refers to the mutex and vector that are destroyed right after
  // this body.
  ~LogCapture() {
    logging::set_sink({});
    logging::set_level(previous_);
  }
  // Returns a copy taken under the lock, so a test can inspect it while logging continues.
  std::vector<std::pair<logging::Level, std::string>> messages() const {
    const std::lock_guard lock(mutex_);
    return messages_;
  }

 private:
  logging::Level previous_;
  mutable std::mutex mutex_;
  std::vector<std::pair<logging::Level, std::string>> messages_;
};

TEST(LocalizationTick, FreshServiceReportsTheZeroPose) {
  // The odometry already reads (1, 2, 3), so a zero pose shows that a reading takes effect only
  // through a tick.
  auto service = manualService({}, std::make_shared<ManualOdometry>(makePose(1, 2, 3)));
  EXPECT_TRUE(samePose(service->getPose(), Pose{}));
}

TEST(LocalizationTick, FirstReadingSeedsThenAConstantReadingIsAZeroStep) {
  // Checked against a twin driven through the filter steps directly: same seed, same calls.
  for (const Pose& p : {makePose(0.4f, -0.3f, 1.0f, 0.2f), makePose(0, 0, 0)}) {
    auto odometry = std::make_shared<ManualOdometry>(p);
    auto service = manualService({}, odometry);
    ParticleFilter twin = specifiedFilter();

    service->tick();
    EXPECT_TRUE(samePose(service->getPose(), p));
    EXPECT_TRUE(samePose(Access::anchor(*service), p));
    twin.seed(p);

    for (int i = 0; i < 3; ++i) {
      service->tick();
      // A tick with an unchanged reading still runs a predict, so the twin needs one zero move per
      // tick for the clouds to match.
      twin.move(Pose{});
    }
    EXPECT_TRUE(sameCloud(service->getParticles(), cloudOf(twin)));
    EXPECT_TRUE(samePose(service->getPose(), twin.estimate()));
  }
}

// Every reading becomes the new anchor, even when it is not applied as motion. Without that, the
// last step would be measured from x = 0.9 and not from 0.
TEST(LocalizationTick, MotionJumpAndResetUpdateTheAnchor) {
  struct Step {
    Pose reading;
    bool moves;  // whether the twin must see a predict with the reading's delta
  };
  const Step steps[] = {
      {makePose(0.2f, 0.0f, 0.3f), false},    // seed
      {makePose(0.25f, 0.05f, 0.35f), true},  // motion
      {makePose(0.9f, 0.05f, 0.35f), false},  // jump of 0.65 m
      {makePose(0.0f, 0.0f, 0.0f), false},    // reset
      {makePose(0.01f, 0.0f, -0.01f), true},  // motion from the new anchor
  };
  auto odometry = std::make_shared<ManualOdometry>();
  auto service = manualService({}, odometry);
  ParticleFilter twin = specifiedFilter();
  Pose anchor;
  bool seeded = false;
  for (const Step& step : steps) {
    odometry->setPose(step.reading);
    service->tick();
    if (!seeded) {
      twin.seed(step.reading);
      seeded = true;
    } else if (step.moves) {
      // The delta is a plain difference in the odometry frame, not rotated into the robot's
      // heading, and only the heading is wrapped. The second step gives about (0.05, 0.05, 0.05).
      Pose delta = makePose(step.reading.position.x - anchor.position.x,
                            step.reading.position.y - anchor.position.y,
                            static_cast<float>(wrapAngle(step.reading.heading - anchor.heading)));
      twin.move(delta);
    }
    anchor = step.reading;
    EXPECT_TRUE(samePose(Access::anchor(*service), step.reading));
    EXPECT_TRUE(sameCloud(service->getParticles(), cloudOf(twin)));
  }
}

TEST(LocalizationTick, NonFiniteReadingsAreSkipped) {
  // One bad reading must not seed the cloud or move the anchor.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  auto odometry = std::make_shared<ManualOdometry>(makePose(nan, 0, 0));
  auto service = manualService({}, odometry);
  service->tick();
  EXPECT_FALSE(Access::initialized(*service));
  EXPECT_TRUE(service->getParticles().empty());

  // This finite reading is the one that seeds. The infinite y after it must then leave both anchor
  // and pose where they are.
  odometry->setPose(makePose(0.1f, 0.1f, 0.1f));
  service->tick();
  odometry->setPose(makePose(0.1f, std::numeric_limits<float>::infinity(), 0.1f));
  service->tick();
  EXPECT_TRUE(samePose(Access::anchor(*service), makePose(0.1f, 0.1f, 0.1f)));
  EXPECT_TRUE(samePose(service->getPose(), makePose(0.1f, 0.1f, 0.1f)));
}

TEST(LocalizationLifecycle, StartAndStopAreIdempotentAndRestartGetsANewId) {
  auto odometry = std::make_shared<ManualOdometry>();
  const std::size_t before = manager().daemon_count();
  // The constructor already starts the loop, so the start() below is the redundant call and must
  // keep the same daemon.
  Localization service(odometry);
  ASSERT_TRUE(service.running());
  const auto firstId = Access::daemonId(service);
  service.start();
  EXPECT_EQ(manager().daemon_count(), before + 1);
  EXPECT_EQ(Access::daemonId(service), firstId);

  service.stop();
  service.stop();
  EXPECT_FALSE(service.running());
  EXPECT_EQ(manager().daemon_count(), before);

  service.start();
  // A restart registers a fresh daemon with a higher id, so the old id never stands for the new
  // loop.
  EXPECT_GT(Access::daemonId(service), firstId);
  EXPECT_EQ(manager().daemon_count(), before + 1);
}

TEST(LocalizationLifecycle, RestartMeasuresFromTheStoredAnchor) {
  // The motion of the pause becomes one delta on the first pass after the restart.
  auto odometry = std::make_shared<ManualOdometry>(makePose(0.1f, 0.1f, 0.0f));
  Localization service(odometry);
  // By the third poll the seeding pass is complete, so the pose and anchor hold the first reading.
  ASSERT_TRUE(odometry->waitForPolls(3, kGenerous));
  service.stop();
  const Pose before = service.getPose();

  odometry->setPose(makePose(0.4f, 0.2f, 0.5f));
  // Read before start(), so that the wait below can only be satisfied by a poll of the new loop.
  const auto polls = odometry->pollCount();
  service.start();
  ASSERT_TRUE(odometry->waitForPolls(polls + 1, kGenerous));
  // A counted poll shows that a reading was requested, not that its pass has finished, so the pose
  // is read only after the loop has stopped.
  service.stop();
  const Pose after = service.getPose();
  // The step of (0.3, 0.1) is about 0.32 m long and is applied as motion, unlike the 0.65 m jump
  // in the tick test. The pose is a particle estimate and gets a tolerance.
  EXPECT_NEAR(after.position.x - before.position.x, 0.3f, 0.05f);
  EXPECT_NEAR(after.position.y - before.position.y, 0.1f, 0.05f);
  EXPECT_NEAR(after.heading - before.heading, 0.5f, 0.1f);
  EXPECT_TRUE(samePose(Access::anchor(service), makePose(0.4f, 0.2f, 0.5f)));
}

TEST(LocalizationLifecycle, NullOdometryKeepsTheZeroPoseUntilAnObservation) {
  Localization service(nullptr);
  EXPECT_TRUE(service.running());
  EXPECT_TRUE(samePose(service.getPose(), Pose{}));
  Observation observation;
  observation.pose = makePose(1.0f, 0.5f, 0.25f);
  service.observe(observation);
  EXPECT_NEAR(service.getPose().position.x, 1.0f, 0.01f);
  // An observation moves the pose but does not count as initialization, which still waits for a
  // first odometry reading.
  EXPECT_FALSE(Access::initialized(service));
}

TEST(LocalizationLifecycle, DestroyingWhileTheLoopSleepsEndsTheThread) {
  LocalizationConfig config;
  config.tick_period_ms = 200;
  auto odometry = std::make_shared<ManualOdometry>();
  const std::size_t before = manager().daemon_count();
  {
    Localization service(odometry, config);
    // After the first poll the loop spends nearly all of its 200 ms period asleep, so destruction
    // has to interrupt that sleep.
    ASSERT_TRUE(odometry->waitForPolls(1, kGenerous));
  }
  EXPECT_EQ(manager().daemon_count(), before);
  const auto polls = odometry->pollCount();
  // The wait of 300 ms exceeds one period, so a surviving loop would have polled again within it.
  EXPECT_FALSE(odometry->waitForPolls(polls + 1, 300ms)) << "no pass after destruction";
}

TEST(LocalizationLifecycle, NonPositivePeriodsRunPassesBackToBack) {
  for (const int period : {0, -5}) {
    LocalizationConfig config;
    config.tick_period_ms = period;
    auto odometry = std::make_shared<ManualOdometry>();
    Localization service(odometry, config);
    // 2000 polls in 20 s allow 10 ms per pass on average, so a longer fallback period would fail
    // here.
    EXPECT_TRUE(odometry->waitForPolls(2000, kGenerous)) << period;
  }
}

// Fails on every third poll.
class FlakyOdometry : public odometry::IOdometry {
 public:
  // Calls 1 and 2 return x = 0.001 and 0.002, call 3 throws, and call 4 returns 0.004, so the pass
  // after a failure sees a double step.
  Pose getPose() override {
    const int call = ++calls;
    if (call % 3 == 0) throw std::runtime_error("encoder bus timeout");
    return makePose(0.001f * static_cast<float>(call), 0, 0);
  }
  std::atomic<int> calls{0};
};

TEST(LocalizationLifecycle, AThrowingOdometryIsReportedAndTheLoopGoesOn) {
  // Declared before the service, so it is destroyed after it and the sink outlives the loop
  // thread.
  LogCapture log;
  LocalizationConfig config;
  config.tick_period_ms = 1;
  auto odometry = std::make_shared<FlakyOdometry>();
  Localization service(odometry, config);
  const auto deadline = std::chrono::steady_clock::now() + kGenerous;
  while (odometry->calls < 30 && std::chrono::steady_clock::now() < deadline) {
    (void)service.getPose();
    std::this_thread::yield();
  }
  EXPECT_GE(odometry->calls.load(), 30);
  EXPECT_GT(service.getPose().position.x, 0.0f);
  // Stopping first ends the loop, so no message is added while the log is judged. At least 30
  // polls mean at least 10 failures, yet fewer than 5 messages may appear.
  service.stop();

  const auto messages = log.messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.front().first, logging::Level::error);
  EXPECT_NE(messages.front().second.find("encoder bus timeout"), std::string::npos);
  EXPECT_LT(messages.size(), 5u) << "failures are rate-limited";
}

TEST(LocalizationConcurrency, CallersOnSeveralThreadsWhileTheOwnerRestarts) {
  LocalizationConfig config;
  config.tick_period_ms = 1;
  config.particle_count = 32;
  auto odometry = std::make_shared<ManualOdometry>(makePose(0.5f, 0.5f, 0.0f));
  Localization service(odometry, config);
  std::atomic<bool> done{false};
  // Declared after everything the lambdas capture by reference, so an early exit joins the threads
  // before those objects die.
  std::vector<std::jthread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      Observation observation;
      observation.pose = makePose(0.5f, 0.5f, 0.0f);
      observation.sigma = {0.05, 0.05, 0.1};
      for (int i = 0; !done && i < 200; ++i) {
        // The offset t staggers the threads: for a given i exactly one of the four observes, while
        // all of them read the pose.
        if ((i + t) % 4 == 0) service.observe(observation);
        const Pose pose = service.getPose();
        ASSERT_TRUE(std::isfinite(pose.position.x));
      }
    });
  }
  for (int i = 0; i < 10; ++i) {
    odometry->setPose(makePose(0.5f + 0.01f * static_cast<float>(i), 0.5f, 0.0f));
    service.stop();
    service.start();
  }
  done = true;
  // Destroying the jthreads joins them, so no observation can arrive during the final check.
  callers.clear();
  // The readings end at x = 0.59 and the observations pull towards 0.5. The range from 0.45 to
  // 0.65 accepts either influence, whatever the interleaving.
  EXPECT_NEAR(service.getPose().position.x, 0.55f, 0.1f);
}

}  // namespace
}  // namespace libdrom::localization
