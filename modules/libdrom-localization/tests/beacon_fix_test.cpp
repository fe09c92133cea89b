// The pose from beacons alone: exact without noise, close with it, both mirror candidates for
// two posts or posts in a line, and nothing for layouts that fix no pose.

#include "libdrom/localization/sensors/beacon_fix.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "lidar_scene.hpp"

namespace libdrom::localization {
namespace {

using namespace testing_lidar;

const std::vector<Post> kCompetition{{-6.0, 194.0, 4.0}, {-6.0, 6.0, 4.0}, {306.0, 100.0, 4.0}};

double angleGap(double a, double b) {
  return std::abs(std::remainder(a - b, 2.0 * kPi));
}

// What a lidar at `mount` on a robot at `robot` measures of each post, with optional noise.
std::vector<BeaconSighting> sight(const std::vector<Post>& posts, const RobotPose& robot,
                                  const LidarMount& mount, SplitMix* rng = nullptr,
                                  double rangeSigma = 0.0, double bearingSigma = 0.0) {
  const double c = std::cos(robot.heading);
  const double s = std::sin(robot.heading);
  const double lx = robot.x + c * mount.offset.forward_cm - s * mount.offset.strafe_cm;
  const double ly = robot.y + s * mount.offset.forward_cm + c * mount.offset.strafe_cm;
  std::vector<BeaconSighting> out;
  for (const Post& p : posts) {
    BeaconSighting b{
        p.x, p.y, std::hypot(p.x - lx, p.y - ly),
        std::remainder(std::atan2(p.y - ly, p.x - lx) - robot.heading - mount.yaw_rad, 2.0 * kPi)};
    if (rng != nullptr) {
      b.range_cm += rangeSigma * rng->normal();
      b.bearing_rad += bearingSigma * rng->normal();
    }
    out.push_back(b);
  }
  return out;
}

void expectPose(const BeaconFix& fix, const RobotPose& truth, double cm, double rad) {
  EXPECT_NEAR(fix.x_cm, truth.x, cm);
  EXPECT_NEAR(fix.y_cm, truth.y, cm);
  EXPECT_LT(angleGap(fix.heading_rad, truth.heading), rad) << fix.heading_rad;
}

struct Layout {
  const char* name;
  std::vector<Post> posts;
  RobotPose robot;
  LidarMount mount;
  std::size_t fixes;  // how many poses explain the ranges
  friend void PrintTo(const Layout& c, std::ostream* os) { *os << c.name; }
};

class NoiseFree : public testing::TestWithParam<Layout> {};

TEST_P(NoiseFree, TheFirstFixIsThePoseExactly) {
  const Layout& c = GetParam();
  const auto fixes = beaconFixes(sight(c.posts, c.robot, c.mount), c.mount);
  ASSERT_EQ(fixes.size(), c.fixes);
  expectPose(fixes[0], c.robot, 1e-6, 1e-9);
  EXPECT_LT(fixes[0].range_rms_cm, 1e-6);
  EXPECT_LT(fixes[0].bearing_rms_rad, 1e-9);
  if (c.fixes == 2) {
    // The mirror explains the ranges, not the bearings.
    EXPECT_LT(fixes[1].range_rms_cm, 1e-6);
    EXPECT_GT(fixes[1].bearing_rms_rad, 0.01);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, NoiseFree,
    testing::Values(
        Layout{"ThreePosts", kCompetition, {80.0, 60.0, 0.7}, {}, 1},
        Layout{"ThreePostsOffsetLidar", kCompetition, {220.0, 150.0, -2.9}, {{6.0, -2.0}, 0.4f}, 1},
        Layout{"FourPosts",
               {{-6, 194, 4}, {-6, 6, 4}, {306, 100, 4}, {150, 208, 4}},
               {150.0, 100.0, 3.0},
               {{-5.0, 0.0}, -1.5f},
               1},
        Layout{"TwoPosts",
               {kCompetition[0], kCompetition[2]},
               {120.0, 40.0, 1.2},
               {{3.0, 1.0}, 0.0f},
               2},
        Layout{
            "ThreeInALine", {{-6, 194, 4}, {-6, 100, 4}, {-6, 6, 4}}, {100.0, 30.0, -0.3}, {}, 2},
        Layout{"OnThePostsLine", {{-6, 194, 4}, {-6, 6, 4}}, {-6.0, 100.0, 0.2}, {}, 1}),
    [](const testing::TestParamInfo<Layout>& info) { return std::string(info.param.name); });

TEST(BeaconFix, NoisySightingsGiveCentimetres) {
  // 1 cm of range noise and a degree of bearing noise, over the table.
  SplitMix rng(42);
  const LidarMount mount{{6.0, -2.0}, 0.4f};
  double positionSq = 0.0;
  double headingSq = 0.0;
  constexpr int kTrials = 200;
  for (int t = 0; t < kTrials; ++t) {
    const RobotPose robot{20.0 + 260.0 * rng.uniform(), 20.0 + 160.0 * rng.uniform(),
                          kPi * (2.0 * rng.uniform() - 1.0)};
    const auto fixes = beaconFixes(sight(kCompetition, robot, mount, &rng, 1.0, 0.0175), mount);
    ASSERT_EQ(fixes.size(), 1u);
    positionSq += std::pow(fixes[0].x_cm - robot.x, 2) + std::pow(fixes[0].y_cm - robot.y, 2);
    headingSq += std::pow(angleGap(fixes[0].heading_rad, robot.heading), 2);
  }
  EXPECT_LT(std::sqrt(positionSq / kTrials), 3.0);
  EXPECT_LT(std::sqrt(headingSq / kTrials), 0.02);
}

TEST(BeaconFix, LayoutsThatFixNoPoseGiveNone) {
  const LidarMount mount{};
  const RobotPose robot{80.0, 60.0, 0.0};
  EXPECT_TRUE(beaconFixes({}, mount).empty());
  EXPECT_TRUE(beaconFixes(sight({kCompetition[0]}, robot, mount), mount).empty());
  // Two sightings of one post: the circles are concentric.
  EXPECT_TRUE(beaconFixes(sight({kCompetition[0], kCompetition[0]}, robot, mount), mount).empty());
  // Ranges that part by more than noise does: 100 + 100 cm for posts 312 cm apart.
  std::vector<BeaconSighting> apart = sight({kCompetition[1], kCompetition[2]}, robot, mount);
  apart[0].range_cm = 100.0;
  apart[1].range_cm = 100.0;
  EXPECT_TRUE(beaconFixes(apart, mount).empty());
  // A few centimetres short still gives the pose between them.
  apart[0].range_cm = 160.0;
  apart[1].range_cm = 160.0;
  ASSERT_EQ(beaconFixes(apart, mount).size(), 1u);
}

TEST(BeaconFix, BadSightingsAreRefused) {
  const LidarMount mount{};
  auto good = sight(kCompetition, {80.0, 60.0, 0.0}, mount);
  auto nan = good;
  nan[1].bearing_rad = std::numeric_limits<double>::quiet_NaN();
  EXPECT_THROW(beaconFixes(nan, mount), std::invalid_argument);
  auto zero = good;
  zero[2].range_cm = 0.0;
  EXPECT_THROW(beaconFixes(zero, mount), std::invalid_argument);
  EXPECT_THROW(beaconFixes(good, LidarMount{{80.0, 0.0}, 0.0f}), std::invalid_argument);
}

}  // namespace
}  // namespace libdrom::localization
