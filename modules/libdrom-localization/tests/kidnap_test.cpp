// Found again after a kidnap, and never for a mirror image: the posts a pose says the lidar
// should have seen clearly and did not, and the filter carried away or standing by an opponent.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <tuple>
#include <vector>

#include "libdrom/localization/particle_filter.hpp"
#include "libdrom/localization/recovery/beacon_seeding.hpp"
#include "libdrom/map/beacon_map.hpp"
#include "lidar_scene.hpp"
#include "test_support.hpp"

namespace libdrom::localization {
namespace {

using testing_lidar::Post;
using testing_lidar::RobotPose;
using testing_lidar::Scene;

constexpr double kPi = testing_lidar::kPi;
constexpr double kCost = 4.0;

map::BeaconMap posts() {
  return map::parseBeaconMap(R"({"format": "flowchart-beacon-map", "version": 1,
    "table": {"widthCm": 300, "heightCm": 200},
    "sides": [{"name": "left", "posts": [{"id": "a", "x": -6, "y": 6, "radiusCm": 4},
      {"id": "b", "x": -6, "y": 194, "radiusCm": 4}, {"id": "c", "x": 306, "y": 100,
      "radiusCm": 4}]}]})");
}

// The posts in the table frame (the document's y is flipped), and opponents' beacons.
Scene scene(std::vector<Post> opponents = {}) {
  Scene s{{{-6.0, 194.0, 4.0}, {-6.0, 6.0, 4.0}, {306.0, 100.0, 4.0}}, {}};
  for (const Post& o : opponents) s.posts.push_back(o);
  return s;
}

LidarScan scanAt(const RobotPose& robot, const Scene& s, std::uint64_t seed) {
  testing_lidar::CastOptions cast;
  cast.range_sigma_cm = 0.5;
  cast.seed = seed;
  return testing_lidar::cast(s, robot, cast);
}

// Beside the far post, the robot sees it 36 cm away and the other two 3 m off, too far for two
// rays: the far post and (-6, 6) give a fix, and so does the same pair swapped, the robot
// turned half round about the pair's middle (and two more with the other pair as far apart).
const RobotPose kBesideFarPost{270.0, 100.0, -1.55};
const RobotPose kItsMirrorImage{30.0, 6.0, kPi - 1.55};

double missed(const RobotPose& at, const LidarScan& scan, double cost) {
  LidarOptions options = LidarOptions::recommended();
  options.lidar_missed_post_cost = cost;
  LidarBeacons lidar(options);
  lidar.setPosts(posts(), "left");
  OdometryHistory history;
  lidar.begin(scan, history);
  const MissedPosts posts(lidar);
  return posts.logLikelihood(at.x, at.y, std::sin(at.heading), std::cos(at.heading));
}

TEST(MissedPosts, CountsOnlyPostsTheRaysPassedClear) {
  // An opponent seen (from the true pose) on the ray the mirror image says post (-6, 194) lies
  // on.
  const auto [qx, qy] = testing_lidar::inRobotFrame({-6.0, 194.0, 4.0}, kItsMirrorImage);
  const double c = std::cos(kBesideFarPost.heading), s = std::sin(kBesideFarPost.heading);
  const Post inTheWay{kBesideFarPost.x + 0.5 * (c * qx - s * qy),
                      kBesideFarPost.y + 0.5 * (s * qx + c * qy), 4.0};
  struct Case {
    const char* what;
    RobotPose at;
    std::vector<Post> opponents;
    double cost;
    double low, high;  // the log likelihood expected
  };
  const Case cases[] = {
      {"the truth: the far posts are faint, not missed", kBesideFarPost, {}, kCost, -1.0, 0.0},
      {"the mirror image misses a post 1.9 m off",
       kItsMirrorImage,
       {},
       kCost,
       -1.1 * kCost,
       -0.8 * kCost},
      {"an opponent in front of that post hides it", kItsMirrorImage, {inTheWay}, kCost, -1.0, 0.0},
      {"not counted without a cost", kItsMirrorImage, {}, 0.0, 0.0, 0.0},
  };
  for (const Case& k : cases) {
    const double got = missed(k.at, scanAt(kBesideFarPost, scene(k.opponents), 1), k.cost);
    EXPECT_GE(got, k.low) << k.what;
    EXPECT_LE(got, k.high) << k.what;
  }
}

TEST(MissedPosts, TheMirrorImageIsNoCandidateBesideTheTruth) {
  // Without the missed post both poses explain the scan alike and share the re-draw.
  LidarOptions options = LidarOptions::recommended();
  LidarBeacons lidar(options);
  lidar.setPosts(posts(), "left");
  OdometryHistory history;
  lidar.begin(scanAt(kBesideFarPost, scene(), 3), history);
  const std::vector<BeaconCandidate> found = beaconCandidates(lidar);
  ASSERT_FALSE(found.empty());
  EXPECT_NEAR(found.front().x_cm, kBesideFarPost.x, 3.0);
  EXPECT_NEAR(found.front().y_cm, kBesideFarPost.y, 3.0);
  for (const BeaconCandidate& c : found) {
    if (std::hypot(c.x_cm - kItsMirrorImage.x, c.y_cm - kItsMirrorImage.y) < 20.0) {
      EXPECT_LT(c.log_likelihood, found.front().log_likelihood - 3.0);
    }
  }
}

TEST(BeaconCandidates, RoundThingsOnTheTableSeenWithItsWallsGiveNoFix) {
  // Two round things on the table as far apart as two posts: a lidar that sees only them could
  // be one at post height beside the posts; one that also returns the table's border all round
  // is mounted low, and they are clutter.
  const std::vector<Post> things{{40.0, 40.0, 4.0}, {200.0, 138.6, 4.0}};
  const RobotPose robot{150.0, 60.0, 0.3};
  Scene bare{things, {}};
  Scene walled = bare;
  walled.walls = {{0.0, 0.0, 300.0, 0.0},
                  {300.0, 0.0, 300.0, 200.0},
                  {300.0, 200.0, 0.0, 200.0},
                  {0.0, 200.0, 0.0, 0.0}};
  for (const auto& [scene, fooled] : {std::pair{bare, true}, std::pair{walled, false}}) {
    LidarBeacons lidar(LidarOptions::recommended());
    lidar.setPosts(posts(), "left");
    OdometryHistory history;
    lidar.begin(scanAt(robot, scene, 5), history);
    ASSERT_EQ(lidar.detections().size(), 2u);
    EXPECT_EQ(!beaconCandidates(lidar).empty(), fooled) << (fooled ? "bare" : "walled");
  }
}

Measurement scanOnly(const LidarScan& scan) {
  Observation none;
  none.sigma = Eigen::Vector3d::Constant(std::numeric_limits<double>::infinity());
  Measurement m{none};
  m.scan = scan;
  return m;
}

ParticleFilter trackingAt(const RobotPose& at) {
  LocalizationConfig config;
  config.particle_count = 200;
  ParticleFilter filter(config, std::nullopt, EstimatorOptions{});
  filter.setBeacons(posts(), "left");
  filter.seed(
      testing_support::makePose(static_cast<float>(at.x / 100.0), static_cast<float>(at.y / 100.0),
                                static_cast<float>(at.heading)),
      Eigen::Vector3d(0.01, 0.01, 0.01));
  return filter;
}

double errorCm(const ParticleFilter& filter, const RobotPose& truth) {
  const Pose& e = filter.estimate();
  return std::hypot(e.position.x * 100.0 - truth.x, e.position.y * 100.0 - truth.y);
}

using PoseBits = std::tuple<float, float, float>;

std::set<PoseBits> poses(const ParticleFilter& filter) {
  std::set<PoseBits> out;
  for (const Particle& p : filter.particles()) {
    out.insert({p.pose.position.x, p.pose.position.y, p.pose.heading});
  }
  return out;
}

// The weight of the particles within `cm` of `pose`.
double weightNear(const ParticleFilter& filter, const RobotPose& pose, double cm) {
  double near = 0.0, total = 0.0;
  for (const Particle& p : filter.particles()) {
    total += p.weight;
    if (std::hypot(p.pose.position.x * 100.0 - pose.x, p.pose.position.y * 100.0 - pose.y) < cm) {
      near += p.weight;
    }
  }
  return near / total;
}

TEST(Kidnap, CarriedAwayTheCloudFollowsWithinAFewScansAndStandingByAnOpponentItStays) {
  enum class Expect { Found, NotTheMirror, Stays };
  struct Case {
    const char* what;
    RobotPose before, after;
    std::vector<Post> opponents;
    Expect expect;
  };
  const Case cases[] = {
      {"carried 1 m and turned a quarter, three posts in view",
       {120.0, 80.0, 0.4},
       {200.0, 140.0, 0.4 + kPi / 2.0},
       {},
       Expect::Found},
      // Standing, nothing tells the truth from the fix with the other far post, 21 cm off
      // (moving does): the two keep the weight, the mirror image none.
      {"carried beside the far post, where a mirror image fits two posts as well",
       {230.0, 12.0, -kPi / 2.0},
       kBesideFarPost,
       {},
       Expect::NotTheMirror},
      {"standing still, an opponent parked just in front of a post",
       {150.0, 100.0, 0.0},
       {150.0, 100.0, 0.0},
       {{286.0, 110.0, 4.0}},
       Expect::Stays},
      {"standing still, an opponent hiding a post",
       {150.0, 100.0, 0.0},
       {150.0, 100.0, 0.0},
       {{250.0, 100.0, 4.0}},
       Expect::Stays},
  };
  for (const Case& c : cases) {
    ParticleFilter filter = trackingAt(c.before);
    std::uint64_t seed = 1;
    for (int k = 0; k < 3; ++k) filter.observe(scanOnly(scanAt(c.before, scene(), seed++)));
    ASSERT_LT(errorCm(filter, c.before), 2.0) << c.what;
    const std::set<PoseBits> tracked = poses(filter);
    int scans = 0;
    bool found = false;
    for (; scans < 10 && !(found && c.expect == Expect::Found); ++scans) {
      filter.observe(scanOnly(scanAt(c.after, scene(c.opponents), seed++)));
      found = errorCm(filter, c.after) < 3.0 &&
              std::abs(wrapAngle(filter.estimate().heading - c.after.heading)) < 0.03;
    }
    switch (c.expect) {
      case Expect::Found:
        EXPECT_TRUE(found) << c.what << ": off by " << errorCm(filter, c.after) << " cm";
        EXPECT_LE(scans, 3) << c.what;
        break;
      case Expect::NotTheMirror:
        EXPECT_GT(weightNear(filter, c.after, 25.0), 0.9) << c.what;
        EXPECT_LT(weightNear(filter, kItsMirrorImage, 20.0), 0.01) << c.what;
        break;
      case Expect::Stays:
        EXPECT_TRUE(found) << c.what << ": off by " << errorCm(filter, c.after) << " cm";
        // No particle was re-drawn: the cloud holds only poses it held before the scans.
        for (const PoseBits& p : poses(filter)) EXPECT_EQ(tracked.count(p), 1u) << c.what;
        break;
    }
  }
}

TEST(Kidnap, AReDrawAroundTheBeaconsHoldsTheCollisionDetectorOffAsAPoseFixDoes) {
  // Carried from 1 m off a line to 50 cm off it and found by a scan: a line reading no particle
  // explains 0.5 s later is no collision with the hold-off, and one 1.5 s later is.
  struct Case {
    const char* what;
    double holdoffS;
    int waitSteps;
    std::uint64_t detections;
  } cases[] = {
      {"no hold-off", 0.0, 50, 1},
      {"within the hold-off", 1.0, 50, 0},
      {"after the hold-off", 1.0, 150, 1},
  };
  map::WorldMap table;
  table.width_cm = 300.0f;
  table.height_cm = 200.0f;
  table.segments = {{map::SegmentKind::LINE, 100.0f, 0.0f, 100.0f, 200.0f, 2.0f}};
  table.rebuildIndex();
  auto reading = [](bool onLine) {
    Observation observation;
    observation.sigma = Eigen::Vector3d::Constant(std::numeric_limits<double>::infinity());
    observation.surface_measurements = {
        {Observation::SurfaceKind::LINE, {0.0f, 0.0f}, onLine, 0.7}};
    return observation;
  };
  constexpr std::int64_t kStepNs = 10'000'000;
  for (const Case& c : cases) {
    EstimatorOptions o = EstimatorOptions::specified();
    o.lidar = LidarOptions::recommended();
    o.recovery = CollisionOptions::recommended();
    o.recovery.fit_drop_ratio = 0.0;
    o.recovery.unexplained_reading_cm = 5.0;
    o.recovery.detect_holdoff_s = c.holdoffS;
    o.weighting.injection = Injection::Never;
    LocalizationConfig config;
    config.particle_count = 200;
    ParticleFilter filter(config, table, o);
    filter.setBeacons(posts(), "left");
    filter.seed(testing_support::makePose(2.0f, 1.0f, 0.0f), Eigen::Vector3d(0.005, 0.005, 0.01));
    std::int64_t now = 0;
    filter.advanceClock(now);
    auto observeAt = [&](const Measurement& m) {
      now += kStepNs;
      filter.advanceClock(now);
      filter.observe(m);
    };
    for (int i = 0; i < 150; ++i) observeAt(Measurement{reading(false)});
    const RobotPose carried{150.0, 100.0, 0.0};
    LidarScan scan = scanAt(carried, scene(), 1);
    scan.start_time_ns = now + kStepNs;  // measured now: nothing to carry
    observeAt(scanOnly(scan));
    ASSERT_LT(errorCm(filter, carried), 3.0) << c.what;
    for (int i = 0; i < c.waitSteps; ++i) observeAt(Measurement{reading(false)});
    observeAt(Measurement{reading(true)});
    EXPECT_EQ(filter.recoveryStatus().detections, c.detections) << c.what;
  }
}

}  // namespace
}  // namespace libdrom::localization
