// Circles in a lidar scan: posts are found where they stand, in the frame of the scan's start
// even when the robot turns during the revolution; walls and large objects are not circles.

#include "libdrom/localization/sensors/beacon_detections.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "lidar_scene.hpp"

namespace libdrom::localization {
namespace {

using namespace testing_lidar;

// The competition posts of one side and a robot in the table's lower left quarter.
const Scene kPosts{{{-6.0, 194.0, 4.0}, {-6.0, 6.0, 4.0}, {306.0, 100.0, 4.0}}, {}};
const RobotPose kRobot{80.0, 60.0, 0.7};
const LidarMount kMount{{6.0, -2.0}, 0.4f};

CircleDetectionOptions knownRadius() {
  CircleDetectionOptions o;
  o.known_radius_cm = 4.0f;
  return o;
}

// The detection nearest each post, and how far its centre is from the post.
std::vector<double> centreErrors(const std::vector<CircleDetection>& found, const Scene& scene,
                                 const RobotPose& robot) {
  std::vector<double> errors;
  for (const Post& post : scene.posts) {
    const auto [px, py] = inRobotFrame(post, robot);
    double best = std::numeric_limits<double>::infinity();
    for (const CircleDetection& d : found)
      best = std::min(best, std::hypot(d.x_cm - px, d.y_cm - py));
    errors.push_back(best);
  }
  return errors;
}

TEST(CircleDetections, FindEveryPostOfAStillScanWithItsRangeAndBearing) {
  CastOptions cast_options;
  cast_options.mount = kMount;
  const LidarScan scan = cast(kPosts, kRobot, cast_options);
  for (const CircleDetectionOptions& options : {knownRadius(), CircleDetectionOptions{}}) {
    if (options.known_radius_cm == 0.0f) {
      // A fitted radius needs three returns: only the nearer posts have them at one degree.
      const auto found = detectCircles(scan, {}, options);
      ASSERT_GE(found.size(), 1u);
      for (const auto& d : found) EXPECT_NEAR(d.radius_cm, 4.0, 0.05);
      continue;
    }
    const auto found = detectCircles(scan, {}, options);
    ASSERT_EQ(found.size(), 3u);
    for (const double e : centreErrors(found, kPosts, kRobot)) EXPECT_LT(e, 0.02);
    for (const CircleDetection& d : found) {
      // Range and bearing are the centre's, seen from the lidar.
      const double lx = d.x_cm - kMount.offset.forward_cm;
      const double ly = d.y_cm - kMount.offset.strafe_cm;
      EXPECT_NEAR(d.range_cm, std::hypot(lx, ly), 1e-9);
      EXPECT_NEAR(d.bearing_rad, std::remainder(std::atan2(ly, lx) - kMount.yaw_rad, 2.0 * kPi),
                  1e-9);
      EXPECT_EQ(d.radius_cm, 4.0);
      EXPECT_GE(d.point_count, 2u);
      EXPECT_GE(d.time_ns, scan.start_time_ns);
      EXPECT_LT(d.time_ns, scan.start_time_ns + scan.revolution_ns);
    }
  }
}

TEST(CircleDetections, DeskewPutsPostsWhereTheyWereAtTheScansStart) {
  // 3 rad/s and 50 cm/s at 10 Hz: the head sweeps 17 degrees more than a turn.
  CastOptions cast_options;
  cast_options.mount = kMount;
  cast_options.vx = 5.0;
  cast_options.vy = 0.5;
  cast_options.turn = 0.3;
  const LidarScan scan = cast(kPosts, kRobot, cast_options);
  const RevolutionMotion motion = motionOf(5.0, 0.5, 0.3);

  const auto deskewed = detectCircles(scan, motion, knownRadius());
  ASSERT_EQ(deskewed.size(), 3u);
  for (const double e : centreErrors(deskewed, kPosts, kRobot)) EXPECT_LT(e, 0.05);

  // Ignoring the motion misplaces the far posts by tens of centimetres.
  const auto skewed = detectCircles(scan, {}, knownRadius());
  double worst = 0.0;
  for (const double e : centreErrors(skewed, kPosts, kRobot)) worst = std::max(worst, e);
  EXPECT_GT(worst, 20.0);
}

TEST(CircleDetections, NoisyRangesAndMissingReturnsStillPlaceThePosts) {
  CastOptions cast_options;
  cast_options.mount = kMount;
  cast_options.range_sigma_cm = 1.0;
  cast_options.missing_share = 0.02;
  double sum = 0.0;
  int seen = 0;
  for (std::uint64_t seed = 1; seed <= 20; ++seed) {
    cast_options.seed = seed;
    CircleDetectionOptions options = knownRadius();
    options.max_residual_cm = 3.0f;
    const auto found = detectCircles(cast(kPosts, kRobot, cast_options), {}, options);
    for (const double e : centreErrors(found, kPosts, kRobot)) {
      if (e < 20.0) {
        sum += e;
        ++seen;
      }
    }
  }
  EXPECT_GE(seen, 55);  // of 60 post sightings, a few lost to missing returns
  EXPECT_LT(sum / seen, 1.5);
}

TEST(CircleDetections, WallsRobotsAndCornersAreNotCircles) {
  Scene scene;
  scene.walls = {{0.0, 0.0, 300.0, 0.0}, {0.0, 0.0, 0.0, 200.0}};  // a corner, seen from inside
  scene.posts = {{150.0, 150.0, 20.0}};  // an opponent's body, 40 cm across
  const RobotPose robot{100.0, 80.0, 0.0};
  for (const CircleDetectionOptions& options : {knownRadius(), CircleDetectionOptions{}}) {
    EXPECT_TRUE(detectCircles(cast(scene, robot, {}), {}, options).empty());
  }
}

TEST(CircleDetections, NoiseRarelyCutsACircleOutOfAWall) {
  // Noise breaks a wall's returns into pieces; a piece has its neighbours at its own depth.
  const Scene scene{{}, {{-100.0, 150.0, 400.0, 150.0}, {-100.0, -50.0, 400.0, -50.0}}};
  CastOptions cast_options;
  cast_options.range_sigma_cm = 1.5;
  cast_options.missing_share = 0.02;
  std::size_t found = 0;
  for (std::uint64_t seed = 1; seed <= 20; ++seed) {
    cast_options.seed = seed;
    found += detectCircles(cast(scene, {100.0, 60.0, 0.3}, cast_options), {}, knownRadius()).size();
  }
  // Without that check it is most scans; with it, a few noise spikes in twenty.
  EXPECT_LE(found, 6u) << "in 20 scans";
}

// What a lidar mounted low sees beside the posts: with the range noise given, a cluster must
// look like a post's circle and nothing plainer.
struct ShapeCase {
  const char* name;
  Scene scene;
  RobotPose robot;
  double sigma_cm;  // the range noise
  bool post;        // a post of the known radius: found nearly as often as without the checks
};

void PrintTo(const ShapeCase& c, std::ostream* os) {
  *os << c.name;
}

class PostShapes : public testing::TestWithParam<ShapeCase> {};

TEST_P(PostShapes, OnlyAPostsCircleIsAPost) {
  const ShapeCase& c = GetParam();
  CastOptions cast_options;
  cast_options.range_sigma_cm = c.sigma_cm;
  CircleDetectionOptions strict = knownRadius();
  strict.range_sigma_cm = static_cast<float>(c.sigma_cm);
  std::size_t plain = 0, kept = 0;
  for (std::uint64_t seed = 1; seed <= 20; ++seed) {
    cast_options.seed = seed;
    const LidarScan scan = cast(c.scene, c.robot, cast_options);
    // A post counts where it stands; a piece of it the noise cut off is no sighting.
    const auto count = [&](const std::vector<CircleDetection>& found) {
      return static_cast<std::size_t>(std::count_if(found.begin(), found.end(), [&](const auto& d) {
        return !c.post ||
               std::hypot(d.x_cm - c.scene.posts[0].x, d.y_cm - c.scene.posts[0].y) < 1.5;
      }));
    };
    plain += count(detectCircles(scan, {}, knownRadius()));
    kept += count(detectCircles(scan, {}, strict));
  }
  if (c.post) {
    EXPECT_GE(plain, 10u) << "in 20 scans";
    // Only the scans where the noise cut a piece off the post and left it beside it, within
    // the noise of the post's depth, lose the post.
    EXPECT_GE(kept * 5, plain * 4) << kept << " of " << plain;
  } else {
    EXPECT_GT(plain, 0u) << "the case does not fool the detector without the noise's checks";
    EXPECT_EQ(kept, 0u) << "in 20 scans";
  }
}

// A block 6 cm square, one corner towards the robot: two faces meeting.
Scene block(double x, double y) {
  return {{},
          {{x - 3.0, y - 3.0, x + 3.0, y - 3.0},
           {x + 3.0, y - 3.0, x + 3.0, y + 3.0},
           {x + 3.0, y + 3.0, x - 3.0, y + 3.0},
           {x - 3.0, y + 3.0, x - 3.0, y - 3.0}}};
}

INSTANTIATE_TEST_SUITE_P(
    LowLidar, PostShapes,
    testing::Values(
        // The border 25 cm off, its returns cut into pieces by the noise.
        ShapeCase{
            "StraightWallRun", {{}, {{-100.0, 25.0, 400.0, 25.0}}}, {100.0, 0.0, 0.0}, 1.0, false},
        // A corner a few cm across is closer to a circle than a noise of 1 cm tells apart at
        // this range: a finer lidar's.
        ShapeCase{"Corner", block(40.0, 40.0), {0.0, 0.0, 0.0}, 0.3, false},
        // A wall 3 cm thick seen end on, 40 cm off, the border behind it.
        ShapeCase{"WallEnd",
                  {{},
                   {{40.0, -1.5, 90.0, -1.5},
                    {40.0, 1.5, 90.0, 1.5},
                    {40.0, -1.5, 40.0, 1.5},
                    {200.0, -100.0, 200.0, 100.0}}},
                  {0.0, 0.0, 0.0},
                  1.0,
                  false},
        ShapeCase{"NearPost", {{{30.0, 10.0, 4.0}}, {}}, {0.0, 0.0, 0.0}, 1.0, true},
        ShapeCase{"FarPost", {{{150.0, -40.0, 4.0}}, {}}, {0.0, 0.0, 0.0}, 1.0, true}),
    [](const testing::TestParamInfo<ShapeCase>& info) { return std::string(info.param.name); });

TEST(CircleDetections, APostAcrossTheScansStartIsOneDetection) {
  // The post straddles the first and last points of the scan.
  const Scene scene{{{60.0, 0.0, 4.0}}, {}};
  CastOptions cast_options;
  cast_options.start_angle_rad = 0.0f;
  const LidarScan scan = cast(scene, {0.0, 0.0, 0.0}, cast_options);
  ASSERT_TRUE(scan.hasReturn(0));
  ASSERT_TRUE(scan.hasReturn(359));
  const auto found = detectCircles(scan, {}, knownRadius());
  ASSERT_EQ(found.size(), 1u);
  EXPECT_NEAR(found[0].x_cm, 60.0, 0.02);
  EXPECT_NEAR(found[0].y_cm, 0.0, 0.02);
  EXPECT_GT(found[0].first_point, 300u);
}

// Any change to the clustering, the de-skew or the fits changes these bits; they must be the
// same on every machine the filter runs on.
TEST(CircleDetections, GoldenFingerprint) {
  CastOptions cast_options;
  cast_options.mount = kMount;
  cast_options.vx = 5.0;
  cast_options.turn = -0.25;
  cast_options.range_sigma_cm = 1.0;
  cast_options.missing_share = 0.02;
  cast_options.seed = 7;
  const LidarScan scan = cast(kPosts, kRobot, cast_options);
  // The scan itself comes from the test's own libm: pin its bits too, so a failure says which.
  std::uint64_t scanHash = 1469598103934665603ull;
  for (const float r : scan.ranges_cm) {
    scanHash = (scanHash ^ std::bit_cast<std::uint32_t>(r)) * 1099511628211ull;
  }
  std::uint64_t hash = 1469598103934665603ull;
  const auto mix = [&](double v) {
    hash = (hash ^ std::bit_cast<std::uint64_t>(v)) * 1099511628211ull;
  };
  std::size_t count = 0;
  for (const auto& options : {knownRadius(), CircleDetectionOptions{}}) {
    const auto found = detectCircles(scan, motionOf(5.0, 0.0, -0.25), options);
    count += found.size();
    for (const CircleDetection& d : found) {
      for (const double v :
           {d.x_cm, d.y_cm, d.radius_cm, d.range_cm, d.bearing_rad, d.residual_cm}) {
        mix(v);
      }
      mix(static_cast<double>(d.point_count));
    }
  }
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(scanHash, 0x6768499b73e14bf5ull) << std::hex << scanHash;
  EXPECT_EQ(hash, 0xb08050a7c56fb982ull) << std::hex << hash;
}

struct BadOptions {
  const char* name;
  RevolutionMotion motion;
  CircleDetectionOptions options;
  std::string message;
  friend void PrintTo(const BadOptions& c, std::ostream* os) { *os << c.name; }
};

class BadDetectionInput : public testing::TestWithParam<BadOptions> {};

TEST_P(BadDetectionInput, IsRefusedNamingTheField) {
  const LidarScan scan = cast(kPosts, kRobot, {});
  try {
    detectCircles(scan, GetParam().motion, GetParam().options);
    FAIL() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()).rfind(GetParam().message, 0), 0u) << e.what();
  }
}

CircleDetectionOptions with(void (*change)(CircleDetectionOptions&)) {
  CircleDetectionOptions o;
  change(o);
  return o;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, BadDetectionInput,
    testing::Values(
        BadOptions{"TurnAboveHalfATurn", {0.0, 0.0, 4.0}, {}, "RevolutionMotion turn_rad must be"},
        BadOptions{"NaNMotion", {std::nan(""), 0.0, 0.0}, {}, "RevolutionMotion forward_cm"},
        BadOptions{"ZeroGap",
                   {},
                   with([](auto& o) { o.gap_cm = 0.0f; }),
                   "CircleDetectionOptions gap_cm must be finite and > 0, not 0"},
        BadOptions{"NegativeNoise",
                   {},
                   with([](auto& o) { o.range_sigma_share = -0.1f; }),
                   "CircleDetectionOptions range_sigma_share must be finite and >= 0"},
        BadOptions{"NoPoints",
                   {},
                   with([](auto& o) { o.min_points = 0; }),
                   "CircleDetectionOptions min_points"},
        BadOptions{"NegativeRadius",
                   {},
                   with([](auto& o) { o.known_radius_cm = -4.0f; }),
                   "CircleDetectionOptions known_radius_cm"},
        BadOptions{"RadiusBoundsCrossed",
                   {},
                   with([](auto& o) { o.max_radius_cm = 0.5f; }),
                   "CircleDetectionOptions max_radius_cm"}),
    [](const testing::TestParamInfo<BadOptions>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace libdrom::localization
