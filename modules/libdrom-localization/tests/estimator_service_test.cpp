// The estimator service: Localization's bits with the preset options, its own tick loop, its
// uncertainty, and late observations on the steady clock.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>

#include "golden_scenario.hpp"
#include "libdrom/foundation/logging.hpp"
#include "libdrom/localization/estimator.hpp"

namespace libdrom::localization {
namespace {

using namespace std::chrono_literals;
using odometry::ManualOdometry;
using testing_support::cloudOf;
using testing_support::competitionTable;
using testing_support::driveScenario;
using testing_support::fingerprint;
using testing_support::goldenConfig;
using testing_support::kGoldenCloud;
using testing_support::makePose;
using testing_support::sameCloud;
using testing_support::samePose;
namespace logging = foundation::logging;

// Checks the estimator service by running it beside something simpler, either a Localization or a
// bare ParticleFilter with an OdometryTracker, fed the same readings at the same times. Those
// comparisons are exact, so both sides must see the ticks and observations in the same order.
// Where a test ticks by hand it also supplies the time; the last test lets the service tick on its
// own thread instead. The rest covers observations captured in the past, motion still pending
// between two ticks, and input that must be refused.
constexpr std::int64_t kMs = 1'000'000;
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(EstimatorService, DefaultOptionsGiveLocalizationsBits) {
  auto odometry = std::make_shared<ManualOdometry>(makePose(0.3f, 0.3f, 0.2f));
  Localization localization(odometry, goldenConfig(), competitionTable(),
                            Localization::manualStart);
  Estimator estimator(odometry, goldenConfig(), EstimatorOptions::specified(), competitionTable(),
                      Estimator::manualStart);
  std::int64_t now = 0;
  int steps = 0;
  // Both objects read the same ManualOdometry, so one scripted drive feeds both. Poses are
  // compared after each step because a later step could hide a difference. The recorded
  // fingerprint at the end matters too, since two clouds can agree with each other and still both
  // have changed.
  driveScenario(
      *odometry,
      [&] {
        localization.tick();
        estimator.tick(now += 10 * kMs);
        ASSERT_TRUE(samePose(estimator.getPose(), localization.getPose())) << steps++;
      },
      [&](const Observation& observation) {
        localization.observe(observation);
        estimator.observe(observation);
        ASSERT_TRUE(samePose(estimator.getPose(), localization.getPose())) << steps++;
      });
  EXPECT_TRUE(sameCloud(estimator.getParticles(), localization.getParticles()));
  EXPECT_EQ(fingerprint(estimator.getParticles()), kGoldenCloud);
}

TEST(EstimatorService, ReportsTheUncertaintyOfItsCloud) {
  auto odometry = std::make_shared<ManualOdometry>(makePose(0.5f, 0.5f, 0.0f));
  EstimatorOptions options = EstimatorOptions::specified();
  options.motion.motion_model = MotionModel::ParticleFrame;
  Estimator estimator(odometry, LocalizationConfig{}, options, std::nullopt,
                      Estimator::manualStart);
  ParticleFilter unit(LocalizationConfig{}, std::nullopt, options);
  OdometryTracker tracker;
  // The bare unit has the same config and options, hence the same seed, and gets the same readings
  // and stamps. That is what allows the covariances to be compared for equality, with no
  // tolerance.
  for (int k = 0; k < 50; ++k) {
    const Pose reading =
        makePose(0.5f + 0.004f * static_cast<float>(k), 0.5f, 0.01f * static_cast<float>(k));
    odometry->setPose(reading);
    estimator.tick(k * 10 * kMs);
    tracker.apply(unit, reading, k * 10 * kMs);
  }
  const Uncertainty fromService = estimator.getUncertainty();
  const Uncertainty fromUnit = unit.uncertainty();
  EXPECT_EQ(fromService.covariance, fromUnit.covariance);
  EXPECT_EQ(fromService.effective_sample_size, fromUnit.effective_sample_size);
  EXPECT_EQ(fromService.particle_count, 128u);
  // Equality alone would also hold for two zero matrices; this rules that out.
  EXPECT_GT(fromService.covariance(0, 0), 0.0);
}

TEST(EstimatorService, LateObservationsOnTheSteadyClock) {
  // Ticks stamped over the last second; the robot drives 5 mm a tick along +x.
  auto odometry = std::make_shared<ManualOdometry>(makePose(0, 0, 0));
  LocalizationConfig config;
  // With a ratio of 1 the whole cloud is re-drawn around each fix, so the estimate lands where the
  // fix puts it.
  config.observation_injection_ratio = 1.0;
  EstimatorOptions options = EstimatorOptions::specified();
  options.motion.motion_model = MotionModel::ParticleFrame;
  Estimator estimator(odometry, config, options, std::nullopt, Estimator::manualStart);
  // Starting one second back leaves the last tick about 500 ms before the present. A capture can
  // then be later than the last tick and still not lie in the future.
  const std::int64_t start = Estimator::now() - 1000 * kMs;
  for (int k = 0; k <= 50; ++k) {
    odometry->setPose(makePose(0.005f * static_cast<float>(k), 0, 0));
    estimator.tick(start + k * 10 * kMs);
  }
  const std::int64_t latest = start + 500 * kMs;
  Observation fix;
  fix.pose = makePose(1.0f, 0.5f, 0.0f);
  fix.sigma = Eigen::Vector3d(1e-4, 1e-4, kInf);

  // Captured 100 ms before the latest tick: 5 cm behind the robot.
  estimator.observe({fix, {}, latest - 100 * kMs});
  // The robot covers 5 mm in 10 ms, so 100 ms is ten steps: 1.0 + 10 x 0.005 = 1.05.
  EXPECT_NEAR(estimator.getPose().position.x, 1.05, 1e-3);
  // Captured after the latest tick: an observation of that tick.
  estimator.observe({fix, {}, latest + 200 * kMs});
  // No motion is known past the last tick, so nothing is added to the fix and x stays at 1.0.
  EXPECT_NEAR(estimator.getPose().position.x, 1.0, 1e-3);

  const auto before = estimator.getParticles();
  // The future is judged by the steady clock and not by the last tick: 200 ms past the tick was
  // accepted above, one second past the present is not. The second capture lies 1.5 s before the
  // first tick, where there is no reading to carry it forward from.
  EXPECT_THROW(estimator.observe({fix, {}, Estimator::now() + 1000 * kMs}), std::invalid_argument);
  EXPECT_THROW(estimator.observe({fix, {}, latest - 2000 * kMs}), std::invalid_argument);
  EXPECT_TRUE(sameCloud(estimator.getParticles(), before)) << "a refused capture changes nothing";
}

// A robot at 0.4 m/s whose readings arrive between the 10 ms ticks, observed with nothing to
// say (every sigma infinite): the estimate should still follow the odometry.
struct BetweenTicksCase {
  const char* name;
  bool fold;
  double travelled;  // the estimate's travel over the run's 0.6 m, m
  double tolerance;
};

class ObservedBetweenTicks : public ::testing::TestWithParam<BetweenTicksCase> {};

TEST_P(ObservedBetweenTicks, KeepsOrDropsTheMotionSinceTheTick) {
  const BetweenTicksCase& c = GetParam();
  EstimatorOptions options = EstimatorOptions::specified();
  options.timing.fold_pending_motion = c.fold;
  auto odometry = std::make_shared<ManualOdometry>(makePose(0.2f, 0.5f, 0.0f));
  Estimator estimator(odometry, LocalizationConfig{}, options, std::nullopt,
                      Estimator::manualStart);
  // The lock-step path the tools and the replay take, given the same inputs.
  ParticleFilter unit(LocalizationConfig{}, std::nullopt, options);
  OdometryTracker tracker;
  Observation nothing;
  nothing.sigma = Eigen::Vector3d(kInf, kInf, kInf);
  for (int k = 0; k <= 150; ++k) {
    const Pose atTick = makePose(0.2f + 0.004f * static_cast<float>(k), 0.5f, 0.0f);
    odometry->setPose(atTick);
    estimator.tick(k * 10 * kMs);
    tracker.apply(unit, atTick, k * 10 * kMs);
    const Pose between = makePose(atTick.position.x + 0.002f, 0.5f, 0.0f);
    odometry->setPose(between);
    estimator.observe(nothing);
    // The service takes the in-between reading from the odometry it holds, while the tracker has
    // to be handed it.
    tracker.observe(unit, Measurement{nothing}, between);
    ASSERT_TRUE(samePose(estimator.getPose(), unit.estimate())) << "step " << k;
  }
  EXPECT_NEAR(estimator.getPose().position.x - 0.2, c.travelled, c.tolerance);
  EXPECT_TRUE(sameCloud(estimator.getParticles(), cloudOf(unit)));
}

// With folding, the 150 steps of 4 mm and the last pending 2 mm add up to 0.602 m. Without it, a
// tick measures only from the previous observation's reading, 2 mm back, so 150 ticks give about
// 0.3 m.
INSTANTIATE_TEST_SUITE_P(
    Options, ObservedBetweenTicks,
    ::testing::Values(BetweenTicksCase{"FoldsPendingMotion", true, 0.602, 0.01},
                      // Each observation re-anchors after the tick: only its first 2 mm count.
                      BetweenTicksCase{"DropsItAsLocalizationDoes", false, 0.302, 0.01}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EstimatorService, ARefusedObservationLeavesThePendingMotionForTheTick) {
  EstimatorOptions options = EstimatorOptions::specified();
  options.timing.fold_pending_motion = true;
  auto odometry = std::make_shared<ManualOdometry>(makePose(0.5f, 0.5f, 0.0f));
  Estimator estimator(odometry, LocalizationConfig{}, options, std::nullopt,
                      Estimator::manualStart);
  estimator.tick(0);
  odometry->setPose(makePose(0.6f, 0.5f, 0.0f));
  const auto before = estimator.getParticles();
  Observation bad;
  bad.sigma = Eigen::Vector3d(-1.0, 0.01, 0.01);
  // The negative sigma must be refused before the 10 cm waiting since the first tick is folded in
  // or the anchor is moved. Otherwise the cloud would already differ here, or the next tick would
  // find no motion left and stay near 0.5.
  EXPECT_THROW(estimator.observe(bad), std::invalid_argument);
  EXPECT_TRUE(sameCloud(estimator.getParticles(), before));
  estimator.tick(10 * kMs);
  EXPECT_NEAR(estimator.getPose().position.x, 0.6, 0.01);
}

TEST(EstimatorService, RefusesOptionsOutOfRange) {
  EstimatorOptions options = EstimatorOptions::specified();
  options.timing.history_ms = -5;
  EXPECT_THROW(Estimator(nullptr, LocalizationConfig{}, options), std::invalid_argument);
}

// Fails every third read, moving on otherwise.
class FlakyOdometry : public odometry::IOdometry {
 public:
  Pose getPose() override {
    // The service's thread increments this while the test polls it, hence the atomic. Counting
    // comes before the throw, so failed reads advance the position too: reads 1 and 2 give 1 mm
    // and 2 mm, read 3 throws, read 4 gives 4 mm.
    const int call = ++calls;
    if (call % 3 == 0) throw std::runtime_error("encoder bus timeout");
    return makePose(0.001f * static_cast<float>(call), 0, 0);
  }
  std::atomic<int> calls{0};
};

TEST(EstimatorService, RunsItsOwnTickLoopAndReportsFailures) {
  std::vector<std::string> errors;
  std::mutex mutex;
  const auto previous = logging::level();
  logging::set_level(logging::Level::trace);
  // The sink can run on the service's thread, so the lock guards the list while the loop is
  // ticking. It refers to locals of this test and has to be taken out before they go out of scope.
  logging::set_sink([&](logging::Level level, std::string_view, std::string_view message) {
    const std::lock_guard lock(mutex);
    if (level == logging::Level::error) errors.emplace_back(message);
  });
  {
    auto& manager = threading::ThreadManager::instance();
    // The manager is shared by the whole process, so the test counts relative to the daemons
    // already there.
    const std::size_t daemons = manager.daemon_count();
    LocalizationConfig config;
    config.tick_period_ms = 1;
    auto odometry = std::make_shared<FlakyOdometry>();
    Estimator estimator(odometry, config);
    EXPECT_TRUE(estimator.running());
    EXPECT_EQ(manager.daemon_count(), daemons + 1);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // Read 3 is the first to throw, so reaching 30 shows that the loop outlives a failed pass. The
    // deadline only keeps a stuck loop from hanging the test.
    while (odometry->calls < 30 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    estimator.stop();
    // A second stop must do no harm, and the daemon must be gone once stop() has returned, not
    // only after the destructor.
    estimator.stop();
    EXPECT_FALSE(estimator.running());
    EXPECT_EQ(manager.daemon_count(), daemons);
    EXPECT_GT(estimator.getPose().position.x, 0.0f);
  }
  logging::set_sink({});
  logging::set_level(previous);
  ASSERT_FALSE(errors.empty());
  // Searching with rfind from position 0 can match only at the very start, so this is a prefix
  // test that leaves the rest of the message free.
  EXPECT_EQ(errors.front().rfind("Estimator: tick pass failed: encoder bus timeout", 0), 0u)
      << errors.front();
}

}  // namespace
}  // namespace libdrom::localization
