// The lidar in the filter: a scan found from nothing, bad scans refused without a change, and
// the objects no post explains reported as opponents.

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "golden_scenario.hpp"
#include "libdrom/localization/motion/turn_calibration.hpp"
#include "libdrom/localization/particle_filter.hpp"
#include "libdrom/map/beacon_map.hpp"
#include "lidar_scene.hpp"
#include "test_support.hpp"

namespace libdrom::localization {
namespace {

using testing_lidar::Post;
using testing_lidar::Scene;

map::BeaconMap posts() {
  return map::parseBeaconMap(R"({"format": "flowchart-beacon-map", "version": 1,
    "table": {"widthCm": 300, "heightCm": 200},
    "sides": [{"name": "left", "posts": [{"id": "a", "x": -6, "y": 6, "radiusCm": 4},
      {"id": "b", "x": -6, "y": 194, "radiusCm": 4}, {"id": "c", "x": 306, "y": 100,
      "radiusCm": 4}]}]})");
}

Scene scene(bool opponent) {
  // The posts in the table frame (y up: the document's y is flipped).
  Scene s{{{-6.0, 194.0, 4.0}, {-6.0, 6.0, 4.0}, {306.0, 100.0, 4.0}}, {}};
  if (opponent) s.posts.push_back({200.0, 150.0, 4.0});
  return s;
}

ParticleFilter filterWithPosts() {
  LocalizationConfig config;
  config.particle_count = 200;
  EstimatorOptions options;
  options.lidar.lidar_model = LidarModel::Beacons;
  options.lidar.lidar_relocate_share = 0.5;
  ParticleFilter filter(config, std::nullopt, options);
  filter.setBeacons(posts(), "left");
  return filter;
}

Measurement scanOnly(const LidarScan& scan) {
  Observation none;
  none.sigma = Eigen::Vector3d::Constant(std::numeric_limits<double>::infinity());
  Measurement m{none};
  m.scan = scan;
  return m;
}

TEST(BeaconLikelihood, FindsTheRobotFromNothingAndReportsTheOpponent) {
  // Seeded a metre off, the first scans place the cloud where the posts say.
  ParticleFilter filter = filterWithPosts();
  filter.seed(testing_support::makePose(0.5f, 0.5f, 0.0f));
  const testing_lidar::RobotPose truth{120.0, 80.0, 0.4};
  for (std::uint64_t k = 0; k < 5; ++k) {
    testing_lidar::CastOptions cast;
    cast.range_sigma_cm = 0.5;
    cast.seed = k + 1;
    filter.observe(scanOnly(testing_lidar::cast(scene(true), truth, cast)));
  }
  const Pose& e = filter.estimate();
  EXPECT_NEAR(e.position.x * 100.0, truth.x, 1.0);
  EXPECT_NEAR(e.position.y * 100.0, truth.y, 1.0);
  EXPECT_NEAR(e.heading, truth.heading, 0.02);
  ASSERT_EQ(filter.opponents().size(), 1u);
  EXPECT_NEAR(filter.opponents()[0].x_cm, 200.0, 3.0);
  EXPECT_NEAR(filter.opponents()[0].y_cm, 150.0, 3.0);
}

TEST(BeaconLikelihood, BadScansChangeNothing) {
  const testing_lidar::RobotPose truth{120.0, 80.0, 0.4};
  const LidarScan good = testing_lidar::cast(scene(false), truth, {});
  struct Case {
    const char* what;
    LidarScan scan;
  };
  std::vector<Case> cases;
  LidarScan nan = good;
  nan.ranges_cm[3] = std::nanf("");
  cases.push_back({"a NaN range", nan});
  LidarScan still = good;
  still.revolution_ns = 0;
  cases.push_back({"a zero revolution", still});
  LidarScan off = good;
  off.mount.offset.forward_cm = 80.0f;
  cases.push_back({"a mount off the robot", off});
  for (const Case& c : cases) {
    ParticleFilter filter = filterWithPosts();
    filter.seed(testing_support::makePose(1.2f, 0.8f, 0.4f), Eigen::Vector3d(0.01, 0.01, 0.01));
    const auto before = std::vector<Particle>(filter.particles().begin(), filter.particles().end());
    EXPECT_THROW(filter.observe(scanOnly(c.scan)), std::invalid_argument) << c.what;
    ASSERT_EQ(filter.particles().size(), before.size());
    for (std::size_t i = 0; i < before.size(); ++i) {
      EXPECT_EQ(filter.particles()[i].pose.position.x, before[i].pose.position.x) << c.what;
    }
  }
  // Without posts, and with a capture time that is not the scan's start.
  ParticleFilter bare;
  EXPECT_THROW(bare.observe(scanOnly(good)), std::invalid_argument);
  ParticleFilter filter = filterWithPosts();
  Measurement m = scanOnly(good);
  m.capture_time_ns = good.start_time_ns + 1;
  EXPECT_THROW(filter.checkScan(m), std::invalid_argument);
  EXPECT_THROW(filter.setBeacons(posts(), "right"), std::invalid_argument);
}

TEST(LidarWallsInTheFilter, EachModelFindsTheRobotASmallStartErrorAway) {
  // A lidar that sees the table's walls (and, for both, the posts too), standing still; the
  // cloud starts 3 cm and 1.7 degrees off.
  const map::WorldMap table = testing_support::competitionTable();
  Scene walls;
  testing_lidar::addWallsOf(table, walls);
  Scene both = walls;
  for (const Post& p : scene(false).posts) both.posts.push_back(p);
  struct Case {
    const char* what;
    LidarModel model;
    const Scene* seen;
  } cases[] = {{"walls", LidarModel::Walls, &walls}, {"both", LidarModel::Both, &both}};
  const testing_lidar::RobotPose truth{120.0, 80.0, 0.4};
  for (const Case& c : cases) {
    LocalizationConfig config;
    config.particle_count = 1000;
    EstimatorOptions options = EstimatorOptions::specified();
    options.lidar.lidar_model = c.model;
    options.lidar.lidar_relocate_share = 0.0;
    options.lidar_walls.lidar_wall_stride = 4;
    options.lidar_walls.lidar_wall_sigma_cm = 2.0;
    options.lidar_walls.lidar_wall_clutter_share = 0.1;
    options.lidar_walls.lidar_wall_max_distance_cm = 20.0;
    ParticleFilter filter(config, table, options);
    if (c.model == LidarModel::Both) filter.setBeacons(posts(), "left");
    filter.seed(testing_support::makePose(1.23f, 0.77f, 0.43f), Eigen::Vector3d(0.02, 0.02, 0.03));
    for (std::uint64_t k = 0; k < 8; ++k) {
      testing_lidar::CastOptions cast;
      cast.range_sigma_cm = 1.0;
      cast.missing_share = 0.02;
      cast.seed = k + 1;
      filter.observe(scanOnly(testing_lidar::cast(*c.seen, truth, cast)));
    }
    const Pose& e = filter.estimate();
    EXPECT_NEAR(e.position.x * 100.0, truth.x, 1.0) << c.what;
    EXPECT_NEAR(e.position.y * 100.0, truth.y, 1.0) << c.what;
    EXPECT_NEAR(e.heading, truth.heading, 0.01) << c.what;
  }
}

TEST(LidarWallsInTheFilter, AWallModelNeedsAStrideAndATable) {
  EstimatorOptions options = EstimatorOptions::specified();
  options.lidar.lidar_model = LidarModel::Walls;
  options.lidar_walls.lidar_wall_stride = 0;
  EXPECT_THROW(options.validate(), std::invalid_argument);
  options.lidar_walls.lidar_wall_stride = 4;
  EXPECT_NO_THROW(options.validate());
  // Without a table map there are no walls to score against: refused, nothing changed.
  ParticleFilter filter(LocalizationConfig{}, std::nullopt, options);
  filter.seed(testing_support::makePose(1.2f, 0.8f, 0.4f), Eigen::Vector3d(0.01, 0.01, 0.01));
  const Pose before = filter.estimate();
  const LidarScan scan = testing_lidar::cast(scene(false), {120.0, 80.0, 0.4}, {});
  EXPECT_THROW(filter.observe(scanOnly(scan)), std::invalid_argument);
  EXPECT_TRUE(testing_support::samePose(filter.estimate(), before));
}

TEST(TurnCalibration, LearnsAnOdometryThatTurnsTooMuchAndIgnoresReDraws) {
  // An odometry that turns 3 % too much and drifts 0.02 rad/m; each scan's estimate is the
  // truth, but for one re-draw a radian away, which teaches nothing.
  TurnCalibration off;
  const Pose step = testing_support::makePose(0.003f, 0.0f, 0.02f);
  EXPECT_TRUE(testing_support::samePose(off.correct(step, 0.003), step));

  TurnCalibration learner(0.005);
  double truth = 0.0;
  float estimate = 0.0f;
  for (int scan = 0; scan < 400; ++scan) {
    const double turn = scan % 40 < 20 ? 0.02 : -0.01;  // rad per odometry step
    double prior = estimate;  // the estimate as the corrected steps move it
    for (int k = 0; k < 10; ++k) {
      const Pose raw =
          testing_support::makePose(0.003f, 0.0f, static_cast<float>(1.03 * turn + 0.02 * 0.003));
      prior += learner.correct(raw, 0.003).heading;
      truth += turn;
    }
    const float before = static_cast<float>(std::remainder(prior, 2.0 * testing_lidar::kPi));
    estimate = static_cast<float>(std::remainder(truth, 2.0 * testing_lidar::kPi));
    learner.learn(before, scan == 200 ? estimate + 1.0f : estimate);
  }
  EXPECT_NEAR(learner.turnScaleError(), 0.03 / 1.03, 0.005);  // its prior holds it back a little
  EXPECT_NEAR(learner.curvature(), 0.02, 0.01);
}

}  // namespace
}  // namespace libdrom::localization
