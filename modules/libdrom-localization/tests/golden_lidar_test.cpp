// A fixed lidar run whose cloud and opponents are fingerprinted: the robot drives an arc on the
// competition table with its odometry in a frame of its own, so the first scans must find it
// from the posts, and every later revolution is de-skewed by the odometry's steps. Recorded on
// x86-64; the test command runs it on arm64 too, so the beacon likelihood, the circle detection,
// the de-skew and the re-draw around beacon fixes are held to the same bits on both.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "golden_scenario.hpp"
#include "libdrom/localization/tick_rules.hpp"
#include "libdrom/map/beacon_map.hpp"
#include "lidar_scene.hpp"

namespace libdrom::localization {
namespace {

using testing_lidar::RobotPose;

constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kStartNs = 5'000 * kMs;
constexpr std::int64_t kTickNs = 10 * kMs;
constexpr std::int64_t kRevolutionNs = 100 * kMs;
constexpr int kTicks = 200;
// The arc: 30 cm/s turning at 0.8 rad/s from (100 cm, 60 cm, 0.3 rad).
constexpr double kSpeedCmS = 30.0;
constexpr double kTurnRadS = 0.8;

RobotPose truthAt(std::int64_t ns) {
  const double t = static_cast<double>(ns - kStartNs) * 1e-9;
  const double r = kSpeedCmS / kTurnRadS;
  const double h0 = 0.3;
  const double h = h0 + kTurnRadS * t;
  return {100.0 + r * (std::sin(h) - std::sin(h0)), 60.0 - r * (std::cos(h) - std::cos(h0)), h};
}

// The odometry's frame: the table's turned by 0.6 rad and shifted, as a robot put down anywhere
// and started at its own zero.
foundation::Pose odometryAt(std::int64_t ns) {
  const RobotPose p = truthAt(ns);
  const double c = std::cos(0.6);
  const double s = std::sin(0.6);
  const double x = (c * p.x - s * p.y) * 0.01 + 0.4;
  const double y = (s * p.x + c * p.y) * 0.01 - 0.2;
  return testing_support::makePose(static_cast<float>(x), static_cast<float>(y),
                                   static_cast<float>(p.heading + 0.6));
}

EstimatorOptions lidarOptions() {
  // The specified filter with the fields this run needs, set here so that retuning the
  // recommended values leaves the fingerprint alone.
  EstimatorOptions o = EstimatorOptions::specified();
  o.motion.motion_model = MotionModel::ParticleFrame;
  o.motion.along_noise_per_m = 0.03;
  o.motion.across_noise_per_m = 0.01;
  o.motion.heading_noise_per_m = 0.02;
  o.motion.heading_noise_per_rad = 0.03;
  o.lidar.lidar_model = LidarModel::Beacons;
  o.lidar.lidar_sigma_cm = 1.0;
  o.lidar.lidar_sigma_share = 0.005;
  o.lidar.lidar_clutter_weight = 0.1;
  o.lidar.lidar_relocate_share = 0.5;
  o.lidar.lidar_relocate_gain = 12.0;
  o.lidar.lidar_opponent_gate_cm = 15.0;
  return o;
}

std::uint64_t fingerprintOf(const std::vector<Localization::Particle>& cloud,
                            const std::vector<LidarOpponent>& opponents) {
  std::uint64_t hash = testing_support::fingerprint(cloud);
  auto mix = [&](const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) hash = (hash ^ bytes[i]) * 1099511628211ull;
  };
  for (const LidarOpponent& o : opponents) {
    mix(&o.x_cm, sizeof o.x_cm);
    mix(&o.y_cm, sizeof o.y_cm);
    mix(&o.time_ns, sizeof o.time_ns);
    mix(&o.point_count, sizeof o.point_count);
  }
  return hash;
}

constexpr std::uint64_t kGoldenLidarRun = 0xeed052ffc76d8540ull;
// The same run with the posts scored beam by beam.
constexpr std::uint64_t kGoldenLidarBeamRun = 0x60880b682bc3d7b5ull;

// The run's fingerprint, its end checked against the truth.
std::uint64_t runLidar(const EstimatorOptions& options) {
  ParticleFilter unit(testing_support::goldenConfig(), testing_support::competitionTable(),
                      options);
  unit.setBeacons(
      map::loadBeaconMap(std::filesystem::path(LIBDROM_TABLES_DIR) / "competition.beacons.json"),
      "left");
  // The left side's posts on the table (y up) and an opponent's beacon.
  const testing_lidar::Scene scene{
      {{-6.0, 194.0, 4.0}, {-6.0, 6.0, 4.0}, {306.0, 100.0, 4.0}, {220.0, 140.0, 4.0}}, {}};
  testing_lidar::CastOptions cast;
  cast.mount.offset.forward_cm = 4.0f;
  cast.mount.yaw_rad = 0.05f;
  const double revolutionS = static_cast<double>(kRevolutionNs) * 1e-9;
  cast.vx = kSpeedCmS * revolutionS;
  cast.turn = kTurnRadS * revolutionS;
  cast.range_sigma_cm = 1.0;
  cast.missing_share = 0.02;

  OdometryTracker tracker;
  for (int tick = 0; tick <= kTicks; ++tick) {
    const std::int64_t now = kStartNs + tick * kTickNs;
    tracker.apply(unit, odometryAt(now), now);
    if (tick < 10 || tick % 10 != 0) continue;
    // The revolution that ended at this tick.
    const std::int64_t start = now - kRevolutionNs;
    cast.seed = static_cast<std::uint64_t>(tick);
    LidarScan scan = testing_lidar::cast(scene, truthAt(start), cast);
    scan.start_time_ns = start;
    Observation none;
    none.sigma = Eigen::Vector3d::Constant(INFINITY);
    Measurement m{none};
    m.scan = std::move(scan);
    tracker.observe(unit, m, odometryAt(now));
  }

  const RobotPose end = truthAt(kStartNs + kTicks * kTickNs);
  EXPECT_NEAR(unit.estimate().position.x * 100.0, end.x, 1.0);
  EXPECT_NEAR(unit.estimate().position.y * 100.0, end.y, 1.0);
  EXPECT_NEAR(std::remainder(unit.estimate().heading - end.heading, 2.0 * testing_lidar::kPi), 0.0,
              0.01);
  EXPECT_EQ(unit.opponents().size(), 1u);
  if (!unit.opponents().empty()) {
    EXPECT_NEAR(unit.opponents()[0].x_cm, 220.0, 3.0);
    EXPECT_NEAR(unit.opponents()[0].y_cm, 140.0, 3.0);
  }
  return fingerprintOf(testing_support::cloudOf(unit), unit.opponents());
}

TEST(GoldenLidar, AScanRunReproducesItsRecordedCloudAndOpponents) {
  const std::uint64_t print = runLidar(lidarOptions());
  EXPECT_EQ(print, kGoldenLidarRun) << "the lidar run changed; if on purpose, set kGoldenLidarRun "
                                       "= 0x"
                                    << std::hex << print << "ull";
}

TEST(GoldenLidar, TheBeamModelReproducesItsRecordedCloudAndOpponents) {
  EstimatorOptions options = lidarOptions();
  options.lidar.lidar_beam_returns = true;
  options.lidar.lidar_beam_sigma_rad = 0.003;
  const std::uint64_t print = runLidar(options);
  EXPECT_EQ(print, kGoldenLidarBeamRun)
      << "the beam model's run changed; if on purpose, set kGoldenLidarBeamRun = 0x" << std::hex
      << print << "ull";
}

}  // namespace
}  // namespace libdrom::localization
