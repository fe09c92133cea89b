// The beam model of the posts: the true pose beats poses a little off, an object no post explains
// costs the clutter share and no more (an opponent in front of a post included), and the beams
// are cast from where the robot was when the head passed them.

#include "libdrom/localization/sensors/beacon_returns.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "lidar_scene.hpp"

namespace libdrom::localization {
namespace {

using testing_lidar::Post;
using testing_lidar::RobotPose;
using testing_lidar::Scene;

const std::vector<Post> kPosts = {{-6.0, 194.0, 4.0}, {-6.0, 6.0, 4.0}, {306.0, 100.0, 4.0}};
const RobotPose kTruth{120.0, 80.0, 0.4};

std::vector<BeaconReturnsScorer::Post> postsOf(const std::vector<Post>& posts) {
  std::vector<BeaconReturnsScorer::Post> out;
  for (const Post& p : posts) out.push_back({p.x, p.y, p.radius});
  return out;
}

CircleDetectionOptions circles() {
  CircleDetectionOptions o;
  o.min_points = 2;
  o.known_radius_cm = 4.0f;
  return o;
}

// The scan's beams scored at `at`, cm and rad.
struct Scored {
  BeaconReturns returns;
  std::vector<CircleDetection> detections;

  Scored(const LidarScan& scan, OdometryHistory* history, const RevolutionMotion& motion = {}) {
    detections = detectCircles(scan, motion, circles());
    returns.prepare(scan, history, detections, postsOf(kPosts), {});
  }
  double at(const RobotPose& p) const {
    return returns.scorer().logLikelihood(p.x, p.y, std::sin(p.heading), std::cos(p.heading));
  }
};

LidarScan scanOf(const Scene& scene, double sigma, std::uint64_t seed) {
  testing_lidar::CastOptions cast;
  cast.mount.offset.forward_cm = 5.0f;
  cast.mount.yaw_rad = 0.3f;
  cast.range_sigma_cm = sigma;
  cast.seed = seed;
  return testing_lidar::cast(scene, kTruth, cast);
}

TEST(BeaconReturns, TheTruePoseBeatsPosesAMillimetreOrATenthOfADegreeOff) {
  // Below the beam spacing (2.5 to 5 cm at these posts' ranges, 0.017 rad): what the posts'
  // edges and the ranges along the beams tell, which their circles' centres do not.
  const struct {
    const char* what;
    double dx, dy, dh;
  } offsets[] = {{"x +", 0.5, 0.0, 0.0},        {"x -", -0.5, 0.0, 0.0},
                 {"y +", 0.0, 0.5, 0.0},        {"y -", 0.0, -0.5, 0.0},
                 {"turned +", 0.0, 0.0, 0.002}, {"turned -", 0.0, 0.0, -0.002}};
  const Scored scored(scanOf({kPosts, {}}, 0.0, 1), nullptr);
  ASSERT_EQ(scored.detections.size(), 3u);
  const double truth = scored.at(kTruth);
  for (const auto& o : offsets) {
    const double off = scored.at({kTruth.x + o.dx, kTruth.y + o.dy, kTruth.heading + o.dh});
    EXPECT_GT(truth, off) << o.what;
  }
  // With the lidar's noise the truth still wins over poses a few millimetres off, on average.
  double margin = 0.0;
  for (std::uint64_t seed = 1; seed <= 20; ++seed) {
    const Scored noisy(scanOf({kPosts, {}}, 1.0, seed), nullptr);
    for (const auto& o : offsets) {
      margin += noisy.at(kTruth) -
                noisy.at({kTruth.x + 4.0 * o.dx, kTruth.y + 4.0 * o.dy, kTruth.heading + o.dh});
    }
  }
  EXPECT_GT(margin, 0.0);
}

TEST(BeaconReturns, AnObjectNoPostExplainsCostsTheClutterShare) {
  const double logClutter = std::log(0.1);
  const double logRange = std::log(1200.0);
  const struct {
    const char* what;
    Post opponent;
  } cases[] = {
      {"in the open", {200.0, 150.0, 4.0}},
      // In front of the far post, hiding it, 26 cm from it: within the gate, and still clutter.
      {"hiding a post", {286.0, 97.85, 4.0}},
  };
  for (const auto& c : cases) {
    Scene with{kPosts, {}};
    with.posts.push_back(c.opponent);
    const Scored a(scanOf(with, 0.0, 1), nullptr);
    const CircleDetection* opponent = nullptr;
    const double c0 = std::cos(kTruth.heading), s0 = std::sin(kTruth.heading);
    for (const CircleDetection& d : a.detections) {
      const double x = kTruth.x + (c0 * d.x_cm - s0 * d.y_cm);
      const double y = kTruth.y + (s0 * d.x_cm + c0 * d.y_cm);
      if (std::hypot(x - c.opponent.x, y - c.opponent.y) < 2.0) opponent = &d;
    }
    ASSERT_NE(opponent, nullptr) << c.what;
    // The same scan without the opponent's returns (and so without the post it hides).
    LidarScan bare = scanOf(with, 0.0, 1);
    for (std::uint32_t k = 0; k < opponent->point_count; ++k) {
      bare.ranges_cm[(opponent->first_point + k) % bare.size()] =
          std::numeric_limits<float>::infinity();
    }
    const Scored b(bare, nullptr);
    ASSERT_EQ(b.detections.size() + 1, a.detections.size()) << c.what;
    const double expected = logClutter - static_cast<double>(opponent->point_count) * logRange;
    EXPECT_NEAR(a.at(kTruth) - b.at(kTruth), expected, 1e-6) << c.what;
  }
  // Taking the opponent for the far post (the robot 20 cm nearer it) loses to the truth.
  Scene with{kPosts, {}};
  with.posts.push_back({286.0, 100.0, 4.0});
  const Scored scored(scanOf(with, 0.0, 1), nullptr);
  EXPECT_GT(scored.at(kTruth), scored.at({kTruth.x + 20.0, kTruth.y, kTruth.heading}));
}

TEST(BeaconReturns, BeamsAreCastFromWhereTheRobotWasAsTheHeadPassed) {
  // Turning at 3 rad/s and driving at 50 cm/s: 17 degrees and 5 cm over the revolution.
  testing_lidar::CastOptions cast;
  cast.mount.offset.forward_cm = 5.0f;
  cast.vx = 5.0;
  cast.turn = 0.3;
  const LidarScan scan = testing_lidar::cast({kPosts, {}}, kTruth, cast);
  // The odometry's 10 ms steps over the revolution, at the same speed and turn rate.
  OdometryHistory history(1000);
  constexpr int kSteps = 10;
  const std::int64_t stepNs = scan.revolution_ns / kSteps;
  history.push({scan.start_time_ns, 0.0, 0.0, 0.0, 0.0});
  for (int k = 1; k <= kSteps; ++k) {
    const double turn = cast.turn / kSteps;
    const double along = cast.vx / kSteps * 0.01;
    // A step's chord at half its turn, so the steps follow the arc.
    history.push({scan.start_time_ns + k * stepNs, along * std::cos(0.5 * turn),
                  along * std::sin(0.5 * turn), turn, along});
  }
  const Scored moving(scan, &history, testing_lidar::motionOf(cast.vx, cast.vy, cast.turn));
  const Scored still(scan, nullptr, testing_lidar::motionOf(cast.vx, cast.vy, cast.turn));
  ASSERT_EQ(moving.detections.size(), 3u);
  // Cast from the start's pose alone, the late beams miss their posts by centimetres.
  EXPECT_GT(moving.at(kTruth), still.at(kTruth) + 20.0);
  for (const RobotPose off : {RobotPose{kTruth.x + 1.0, kTruth.y, kTruth.heading},
                              RobotPose{kTruth.x, kTruth.y - 1.0, kTruth.heading},
                              RobotPose{kTruth.x, kTruth.y, kTruth.heading + 0.005}}) {
    EXPECT_GT(moving.at(kTruth), moving.at(off));
  }
}

}  // namespace
}  // namespace libdrom::localization
