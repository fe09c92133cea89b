// A fixed scenario whose cloud is fingerprinted: any change to the arithmetic, the draw order or
// the generator shows up here, so speed work can prove it changed nothing.

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace libdrom::localization
