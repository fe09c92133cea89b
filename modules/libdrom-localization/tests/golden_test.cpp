// A fixed scenario whose cloud is fingerprinted: any change to the arithmetic, the draw order or
// the generator shows up here, so speed work can prove it changed nothing.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>

#include "libdrom/odometry/odometry.hpp"
#include "test_support.hpp"

namespace libdrom::localization {
namespace {

using testing_support::makePose;

std::uint64_t fingerprint(const std::vector<Localization::Particle>& cloud) {
  std::uint64_t hash = 1469598103934665603ull;  // FNV-1a over the raw bits
  auto mix = [&](const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) hash = (hash ^ bytes[i]) * 1099511628211ull;
  };
  for (const auto& p : cloud) {
    mix(&p.pose.position.x, sizeof(float));
    mix(&p.pose.position.y, sizeof(float));
    mix(&p.pose.position.z, sizeof(float));
    mix(&p.pose.heading, sizeof(float));
    mix(&p.weight, sizeof(double));
  }
  return hash;
}

constexpr std::uint64_t kGoldenCloud = 0x35444d6ebd3002baull;

// The fixed scenario: 200 odometry readings along a curve, an observation every 20th.
template <typename Tick, typename Observe>
void driveScenario(odometry::ManualOdometry& odometry, Tick tick, Observe observe) {
  for (int step = 0; step < 200; ++step) {
    const float t = 0.01f * static_cast<float>(step);
    odometry.setPose(makePose(0.3f + 0.5f * t, 0.3f + 0.1f * t, 0.2f + 0.3f * t));
    tick();
    if (step % 20 == 19) {
      Observation observation;
      observation.pose = makePose(0.3f + 0.5f * t, 0.3f + 0.1f * t, 0.2f + 0.3f * t);
      observation.sigma = step % 40 == 39 ? Eigen::Vector3d(0.02, 0.02, 0.05)
                                          : Eigen::Vector3d(INFINITY, INFINITY, INFINITY);
      observation.surface_measurements = {
          {Observation::SurfaceKind::LINE, {6.0f, 0.0f}, step % 60 == 59, 1.0},
          {Observation::SurfaceKind::LINE, {6.0f, 3.0f}, false, 1.5},
          {Observation::SurfaceKind::WALL, {-10.0f, 0.0f}, false, 0.5}};
      observe(observation);
    }
  }
}

map::WorldMap competitionTable() {
  map::WorldMap table;
  table.loadFtmap(std::filesystem::path(LIBDROM_TABLES_DIR) / "competition.ftmap.json");
  return table;
}

LocalizationConfig goldenConfig() {
  LocalizationConfig config;
  config.rng_seed = 20261215;
  return config;
}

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
  ParticleFilter unit(goldenConfig(), competitionTable());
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
