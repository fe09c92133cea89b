// A fixed scenario whose cloud is fingerprinted: any change to the arithmetic, the draw order or
// the generator shows up here, so speed work can prove it changed nothing.

#include <gtest/gtest.h>

#include <cstdint>

#include "golden_scenario.hpp"

namespace libdrom::localization {
namespace {

using testing_support::competitionTable;
using testing_support::driveScenario;
using testing_support::fingerprint;
using testing_support::goldenConfig;
using testing_support::kGoldenCloud;
using testing_support::makePose;
using testing_support::specifiedFilter;

TEST(Golden, FixedScenarioReproducesTheRecordedCloud) {
  auto odometry = std::make_shared<odometry::ManualOdometry>(makePose(0.3f, 0.3f, 0.2f));
  Localization service(odometry, goldenConfig(), competitionTable(), Localization::manualStart);
  driveScenario(
      *odometry, [&] { service.tick(); },
      [&](const Observation& observation) { service.observe(observation); });
  const auto cloud = service.getParticles();
  ASSERT_EQ(cloud.size(), 128u);
  EXPECT_EQ(fingerprint(cloud), kGoldenCloud) << std::hex << fingerprint(cloud);
}

TEST(Golden, TheFilterUnitGivesTheServicesBitsStepByStep) {
  // The service is a lock and a tick loop around the unit: driven alike, both hold the same
  // estimate after every step and end with the recorded cloud.
  auto odometry = std::make_shared<odometry::ManualOdometry>(makePose(0.3f, 0.3f, 0.2f));
  Localization service(odometry, goldenConfig(), competitionTable(), Localization::manualStart);
  ParticleFilter unit = specifiedFilter(goldenConfig(), competitionTable());
  OdometryTracker tracker;
  int steps = 0;
  driveScenario(
      *odometry,
      [&] {
        service.tick();
        tracker.apply(unit, odometry->getPose());
        ASSERT_TRUE(testing_support::samePose(unit.estimate(), service.getPose())) << steps++;
      },
      [&](const Observation& observation) {
        service.observe(observation);
        tracker.observe(unit, observation, odometry->getPose());
        ASSERT_TRUE(testing_support::samePose(unit.estimate(), service.getPose())) << steps++;
      });
  EXPECT_TRUE(testing_support::sameCloud(testing_support::cloudOf(unit), service.getParticles()));
  EXPECT_EQ(fingerprint(testing_support::cloudOf(unit)), kGoldenCloud);
}

// The recommended estimator, a filter built without options. Recorded on x86-64; the test
// command runs it on arm64 too. Its values are meant to move: after a change to a group's
// recommended(), run this test, check that the estimate still ends near the path, and paste the
// fingerprint its failure prints here (then run it on arm64: scripts/test).
constexpr std::uint64_t kGoldenRecommendedCloud = 0xc1add5537f10b3d4ull;

TEST(Golden, TheRecommendedEstimatorReproducesItsRecordedCloud) {
  // The golden scenario on the odometry's clock (10 ms a reading), as a live estimator drives
  // it.
  constexpr std::int64_t kMs = 1'000'000;
  auto odometry = std::make_shared<odometry::ManualOdometry>(makePose(0.3f, 0.3f, 0.2f));
  ParticleFilter unit(goldenConfig(), competitionTable());
  ASSERT_TRUE(unit.options() == EstimatorOptions{});
  OdometryTracker tracker;
  std::int64_t now = 5'000 * kMs;
  driveScenario(
      *odometry, [&] { tracker.apply(unit, odometry->getPose(), now += 10 * kMs); },
      [&](const Observation& observation) {
        tracker.observe(unit, {observation, {}, now}, odometry->getPose());
      });
  const auto cloud = testing_support::cloudOf(unit);
  EXPECT_EQ(fingerprint(cloud), kGoldenRecommendedCloud)
      << "the recommended estimator's cloud changed; if on purpose, set kGoldenRecommendedCloud "
         "= 0x"
      << std::hex << fingerprint(cloud) << "ull";
  // The scenario's line readings are scripted, not sensed, and this estimator follows its
  // readings more than the odometry: the estimate only stays within 15 cm.
  const Pose end = testing_support::scenarioPose(199);
  EXPECT_NEAR(unit.estimate().position.x, end.position.x, 0.15);
  EXPECT_NEAR(unit.estimate().position.y, end.position.y, 0.15);
  EXPECT_NEAR(unit.estimate().heading, end.heading, 0.1);
}

}  // namespace
}  // namespace libdrom::localization
