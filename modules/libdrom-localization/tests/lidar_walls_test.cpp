// The low lidar's wall likelihood on the competition table: the true pose outscores poses a
// little off, de-skew and clutter behave, the stride picks returns, the bits are fixed, and bad
// input is refused without touching the weights.

#include "libdrom/localization/sensors/lidar_walls.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "libdrom/map/distance_field.hpp"
#include "libdrom/map/world_map.hpp"
#include "lidar_scene.hpp"
#include "sensors/lidar_walls_paths.hpp"

namespace libdrom::localization {
namespace {

using testing_lidar::CastOptions;
using testing_lidar::kPi;
using testing_lidar::Post;
using testing_lidar::RobotPose;
using testing_lidar::Scene;
using testing_lidar::Wall;

// Ray-casts simulated lidar revolutions against the competition table's walls, then scores robot
// poses against a distance field built from the same table, so scan and model differ just by what
// a test adds: noise, motion, missing returns or a post. Scores come through scoreLidarWalls,
// which adds a log-likelihood to each particle's weight, or from a LidarWallLikelihood built
// directly. The table and the field are loaded once and shared by the tests, and the switch
// between vector and scalar scoring is shared too, so the fingerprint test sets it back. Scenes,
// scans and test poses are in centimetres, particles in metres.
const map::WorldMap& competition() {
  static const map::WorldMap table = [] {
    map::WorldMap m;
    m.loadFtmap(std::filesystem::path(LIBDROM_TABLES_DIR) / "competition.ftmap.json");
    return m;
  }();
  return table;
}

// Both this field and the table from competition() are function-local statics: the table is
// complete before the field is built from it, and it is destroyed after the field.
const map::DistanceField& field() {
  static const map::DistanceField f(competition(), 1.0f, 10.0f);
  return f;
}

// The table's wall surfaces as the lidar sees them: each band's four sides, the borders' lines.
Scene wallScene() {
  Scene scene;
  for (const map::MapSegment& w : competition().walls()) {
    const double ex = w.end_x - w.start_x;
    const double ey = w.end_y - w.start_y;
    const double half = 0.5 * w.width_cm;
    // The negated test sends a NaN width down the single-line branch together with zero and
    // negative ones, instead of letting it produce sides at NaN.
    if (!(half > 0.0)) {
      scene.walls.push_back({w.start_x, w.start_y, w.end_x, w.end_y});
      continue;
    }
    const double length = std::hypot(ex, ey);
    // The normal is the wall's direction turned by a quarter and scaled to half the width. A wall
    // from (0, 0) to (100, 0) that is 4 cm wide gives half = 2 and a normal of (0, 2), so its long
    // sides lie at y = 2 and y = -2.
    const double nx = -ey / length * half;
    const double ny = ex / length * half;
    const double ax = w.start_x, ay = w.start_y, bx = w.end_x, by = w.end_y;
    scene.walls.push_back({ax + nx, ay + ny, bx + nx, by + ny});
    scene.walls.push_back({ax - nx, ay - ny, bx - nx, by - ny});
    // The two short ends close the band. Without them a ray running along the wall could enter
    // between the long sides and return something behind it.
    scene.walls.push_back({ax - nx, ay - ny, ax + nx, ay + ny});
    scene.walls.push_back({bx - nx, by - ny, bx + nx, by + ny});
  }
  return scene;
}

// Valid settings that the tests vary one at a time. With them a return 20 cm or more from a wall
// costs ln(0.1 / 20), about -5.3, because the Gaussian part has vanished by then.
LidarWallOptions on(std::uint32_t stride = 1) {
  LidarWallOptions o;
  o.lidar_wall_stride = stride;
  o.lidar_wall_sigma_cm = 2.0;
  o.lidar_wall_clutter_share = 0.1;
  o.lidar_wall_max_distance_cm = 20.0;
  return o;
}

// Positions go from centimetres to float metres, so 120 cm becomes the float nearest 1.2. A test
// that needs exact bits has to start from the rounded value in the particle, not from the
// RobotPose.
Particle particle(const RobotPose& p) {
  Particle out;
  out.pose.position.x = static_cast<float>(p.x / 100.0);
  out.pose.position.y = static_cast<float>(p.y / 100.0);
  out.pose.heading = static_cast<float>(p.heading);
  return out;
}

std::vector<double> score(const LidarScan& scan, const RevolutionMotion& motion,
                          const std::vector<RobotPose>& poses, const LidarWallOptions& options) {
  std::vector<Particle> particles;
  for (const RobotPose& p : poses) particles.push_back(particle(p));
  // Scoring adds to the weights, so starting from zero makes the returned values the
  // log-likelihoods themselves, in the order of the poses.
  std::vector<double> weights(particles.size(), 0.0);
  scoreLidarWalls(scan, motion, field(), particles, weights, options);
  return weights;
}

constexpr RobotPose kTruth{120.0, 70.0, 0.6};

TEST(LidarWalls, TheTruePoseBeatsPosesTwoCentimetresOrADegreeOff) {
  // A turning, driving robot with 1 cm range noise and missing returns, de-skewed by its motion.
  CastOptions cast;
  // An offset and turned mount makes the test depend on the mount transform as well as on the
  // de-skew; an error in either would move the best pose away from the truth.
  cast.mount = {{6.0f, -2.0f}, 0.3f};
  cast.vx = 12.0;
  cast.vy = 1.0;
  cast.turn = 0.3;
  cast.range_sigma_cm = 1.0;
  cast.missing_share = 0.05;
  const LidarScan scan = testing_lidar::cast(wallScene(), kTruth, cast);
  const RevolutionMotion motion = testing_lidar::motionOf(cast.vx, cast.vy, cast.turn);
  const double degree = kPi / 180.0;
  const std::vector<RobotPose> poses = {kTruth,
                                        {kTruth.x + 2.0, kTruth.y, kTruth.heading},
                                        {kTruth.x - 2.0, kTruth.y, kTruth.heading},
                                        {kTruth.x, kTruth.y + 2.0, kTruth.heading},
                                        {kTruth.x, kTruth.y - 2.0, kTruth.heading},
                                        {kTruth.x + 1.4, kTruth.y + 1.4, kTruth.heading},
                                        {kTruth.x, kTruth.y, kTruth.heading + degree},
                                        {kTruth.x, kTruth.y, kTruth.heading - degree}};
  // Stride 3 scores about a third of the returns, so the gaps between poses shrink, yet the same
  // margin has to hold.
  for (const std::uint32_t stride : {1u, 3u}) {
    SCOPED_TRACE(stride);
    const auto w = score(scan, motion, poses, on(stride));
    for (std::size_t k = 1; k < poses.size(); ++k) {
      // The weights are natural logs: a margin of 1 means the truth is more than e, about 2.7,
      // times as likely as the pose beside it.
      EXPECT_GT(w[0], w[k] + 1.0) << "pose " << k;
    }
  }
  // The same scan taken as if the robot had stood still lays its returns off the walls.
  const auto skewed = score(scan, RevolutionMotion{}, {kTruth}, on());
  // Scan and pose are the same on both sides, so the gap of 10 comes from the motion correction
  // alone.
  EXPECT_GT(score(scan, motion, {kTruth}, on())[0], skewed[0] + 10.0);
}

TEST(LidarWalls, ClutterDoesNotOutvoteTheWalls) {
  // An opponent close by hides a good share of the walls; every return it sends costs each pose
  // about the same bounded amount, so the truth still wins.
  Scene scene = wallScene();
  scene.posts.push_back(Post{kTruth.x + 40.0, kTruth.y + 10.0, 15.0});
  CastOptions cast;
  cast.range_sigma_cm = 1.0;
  const LidarScan scan = testing_lidar::cast(scene, kTruth, cast);
  const auto w = score(scan, {},
                       {kTruth,
                        {kTruth.x + 2.0, kTruth.y, kTruth.heading},
                        {kTruth.x, kTruth.y - 2.0, kTruth.heading}},
                       on());
  EXPECT_GT(w[0], w[1] + 1.0);
  EXPECT_GT(w[0], w[2] + 1.0);

  // A return far from every wall, or off the grid, costs the same bounded floor.
  const LidarWallLikelihood model(scan, RevolutionMotion{}, &field(), on());
  // The distance is capped at lidar_wall_max_distance_cm, 20 here, so the value at the cap is the
  // lowest a return can add. The comparisons below are exact because larger, infinite and NaN
  // distances must all end on this same entry.
  const double floor = model.logLikelihoodAt(20.0);
  EXPECT_TRUE(std::isfinite(floor));
  EXPECT_EQ(model.logLikelihoodAt(35.0), floor);
  EXPECT_EQ(model.logLikelihoodAt(std::numeric_limits<double>::infinity()), floor);
  EXPECT_EQ(model.logLikelihoodAt(std::nan("")), floor);
  // A pose off the table entirely is poor, not impossible.
  const auto lost = score(scan, {}, {{-500.0, 900.0, 0.0}}, on());
  // Each return of this pose lands off the grid and costs the floor, so the total is the floor
  // times the number of returns. The tolerance covers the rounding of the long sum.
  EXPECT_NEAR(lost[0], floor * static_cast<double>(model.pointCount()), 1e-6);
}

TEST(LidarWalls, TheTableFollowsTheMixture) {
  for (const double clutter : {0.0, 0.1, 0.5}) {
    for (const double sigma : {0.5, 2.0, 7.0}) {
      LidarWallOptions o = on();
      o.lidar_wall_sigma_cm = sigma;
      o.lidar_wall_clutter_share = clutter;
      const LidarWallLikelihood model(testing_lidar::cast(wallScene(), kTruth, {}),
                                      RevolutionMotion{}, &field(), o);
      // The last distance is 54 * 0.37 = 19.98, just inside the cap, where the mixture formula
      // still applies. At sigma 0.5 that is almost 40 sigmas out and the exponent is about -798,
      // too small for exp to represent.
      for (double d = 0.0; d <= 20.0; d += 0.37) {
        const double e = d / sigma;
        const double hit = (1.0 - clutter) / (sigma * std::sqrt(2.0 * kPi));
        // In logs, so that the Gaussian alone does not underflow far out.
        const double logP = clutter > 0.0 ? std::log(hit * std::exp(-0.5 * e * e) + clutter / 20.0)
                                          : std::log(hit) - 0.5 * e * e;
        // The tolerance grows with the square of e, as the log of the Gaussian does. It is 0.002
        // at the wall and about 1.6 at 40 sigmas, which is still near 0.2 percent of the value
        // there.
        EXPECT_NEAR(model.logLikelihoodAt(d), logP, 2e-3 + 1e-3 * e * e)
            << "d " << d << " sigma " << sigma << " clutter " << clutter;
      }
    }
  }
}

TEST(LidarWalls, TheStridePicksReturnsAndZeroIsOff) {
  CastOptions cast;
  cast.points = 100;
  cast.missing_share = 0.2;
  const LidarScan scan = testing_lidar::cast(wallScene(), kTruth, cast);
  std::size_t returns = 0;
  for (std::size_t k = 0; k < scan.size(); ++k) returns += scan.hasReturn(k) ? 1 : 0;
  // Some returns must be missing, or the counts below could not tell a stride over returns from a
  // stride over all 100 beams.
  ASSERT_LT(returns, 100u);
  for (const std::uint32_t stride : {1u, 2u, 7u, 64u}) {
    const LidarWallLikelihood model(scan, RevolutionMotion{}, &field(), on(stride));
    // The count rounds up because the first return is always taken. With 80 returns and stride 7,
    // (80 + 6) / 7 gives 12: returns 0, 7 and so on up to 77.
    EXPECT_EQ(model.pointCount(), (returns + stride - 1) / stride) << stride;
  }
  // The first return seen, moved into the robot's frame by the mount.
  const LidarWallLikelihood model(scan, RevolutionMotion{}, &field(), on());
  std::size_t first = 0;
  while (!scan.hasReturn(first)) ++first;
  EXPECT_NEAR(model.forwardCm()[0], scan.ranges_cm[first] * std::cos(scan.angle(first)), 1e-4);
  EXPECT_NEAR(model.leftCm()[0], scan.ranges_cm[first] * std::sin(scan.angle(first)), 1e-4);

  const LidarWallLikelihood off(scan, RevolutionMotion{}, &field(), on(0));
  EXPECT_FALSE(off.active());
  EXPECT_FALSE(LidarWallLikelihood(scan, RevolutionMotion{}, nullptr, on()).active());
  std::vector<double> weights = {-1.5, 2.25};
  const std::vector<Particle> particles = {particle(kTruth), particle({10.0, 10.0, 0.0})};
  scoreLidarWalls(scan, {}, field(), particles, weights, on(0));
  // Exact equality: switched off, scoring may not even add a zero-sized rounding to the weights.
  EXPECT_EQ(weights, (std::vector<double>{-1.5, 2.25}));
  // On, it adds to what the weights held.
  scoreLidarWalls(scan, {}, field(), particles, weights, on());
  // The position is rebuilt from the particle's float metres and the heading widened before the
  // sine and cosine, the same values the scorer starts from. Using 120 cm directly would differ in
  // the last bits and break the exact comparison.
  const Pose& pose = particles[0].pose;
  const double heading = pose.heading;
  EXPECT_EQ(weights[0], -1.5 + model.logLikelihood(static_cast<double>(pose.position.x) * 100.0,
                                                   static_cast<double>(pose.position.y) * 100.0,
                                                   std::sin(heading), std::cos(heading)));
}

TEST(LidarWalls, ReturnsDeskewedByTheCallerScoreAsTheirOwn) {
  // detectCircles hands out the de-skewed returns; scored as given they are the same bits.
  CastOptions cast;
  cast.vx = 15.0;
  cast.turn = 0.4;
  cast.missing_share = 0.1;
  const LidarScan scan = testing_lidar::cast(wallScene(), kTruth, cast);
  const RevolutionMotion motion = testing_lidar::motionOf(cast.vx, cast.vy, cast.turn);
  std::vector<ScanPoint> points;
  detectCircles(scan, motion, {}, &points);
  for (const std::uint32_t stride : {1u, 3u}) {
    const LidarWallLikelihood own(scan, motion, &field(), on(stride));
    const LidarWallLikelihood given(scan, points, &field(), on(stride));
    ASSERT_EQ(given.pointCount(), own.pointCount());
    // The 0.5 and 0.8 stand where sine and cosine go, though their squares do not sum to 1. That
    // does not matter here, since both models get the same numbers and just have to agree bit for
    // bit.
    EXPECT_EQ(given.logLikelihood(118.0, 71.0, 0.5, 0.8), own.logLikelihood(118.0, 71.0, 0.5, 0.8));
  }
  // A list one point short no longer matches its scan, and the constructor refuses it rather than
  // scoring returns against the wrong beams.
  points.pop_back();
  EXPECT_THROW(LidarWallLikelihood(scan, points, &field(), on()), std::invalid_argument);
}

// Recorded on x86-64; arm64 and the sanitizer builds must give the same bits.
TEST(LidarWalls, GoldenFingerprint) {
  CastOptions cast;
  cast.mount = {{5.0f, 1.0f}, -0.2f};
  cast.vx = 20.0;
  cast.turn = -0.4;
  cast.range_sigma_cm = 1.5;
  cast.missing_share = 0.03;
  const LidarScan scan = testing_lidar::cast(wallScene(), kTruth, cast);
  std::vector<RobotPose> poses;
  testing_lidar::SplitMix rng(9);
  for (int k = 0; k < 64; ++k) {
    // Elements of a braced list are evaluated left to right, so x, y and heading take their draws
    // in a fixed order. In plain function arguments the order could differ between compilers and
    // change the hash.
    poses.push_back({kTruth.x + 4.0 * rng.normal(), kTruth.y + 4.0 * rng.normal(),
                     kTruth.heading + 0.05 * rng.normal()});
  }
  const auto motion = testing_lidar::motionOf(cast.vx, cast.vy, cast.turn);
  // The vector path (where the CPU has one) and the scalar path give the same bits.
  for (const bool vectors : {true, false}) {
    SCOPED_TRACE(vectors ? "vector path" : "scalar path");
    // This switch outlives the loop and the test, which is why it is set back to true at the end.
    detail::useLidarWallVectors(vectors);
    for (const std::uint32_t stride : {1u, 2u}) {
      const auto w = score(scan, motion, poses, on(stride));
      std::uint64_t hash = 1469598103934665603ull;
      // Folding in the raw bits of each weight, in pose order, makes a change in the last bit or a
      // swap of two poses alter the hash. The unsigned product wraps modulo 2^64, which the
      // language defines.
      for (const double v : w) hash = (hash ^ std::bit_cast<std::uint64_t>(v)) * 1099511628211ull;
      // There is one expected value per stride and none per path, so vector and scalar scoring are
      // held to each other as well as to the record.
      EXPECT_EQ(hash, stride == 1 ? 0x08a132bdcb6fe444ull : 0xaad307edabdcdbd1ull)
          << std::hex << hash;
    }
  }
  detail::useLidarWallVectors(true);
}

TEST(LidarWalls, BadInputIsRefusedAndLeavesTheWeights) {
  const LidarScan good = testing_lidar::cast(wallScene(), kTruth, {});
  LidarScan nan = good;
  nan.ranges_cm[3] = std::nanf("");
  LidarScan zero = good;
  zero.revolution_ns = 0;
  struct Case {
    const char* what;
    LidarScan scan;
    RevolutionMotion motion;
    LidarWallOptions options;
    const char* message;
  };
  // Each bad option is a single change to settings that are otherwise valid, so a refusal can have
  // just one cause.
  const auto with = [](auto change) {
    LidarWallOptions o = on();
    change(o);
    return o;
  };
  // The last column is a fragment the error text must contain, which checks that the right field
  // was refused and not merely that something threw. The limits are probed from outside: stride 65
  // where 64 is accepted above, and a turn of 4 rad where half a turn is about 3.14.
  const Case cases[] = {
      {"a NaN range", nan, {}, on(), "LidarScan ranges_cm"},
      {"no revolution time", zero, {}, on(), "LidarScan revolution_ns"},
      {"a motion that is not finite",
       good,
       {std::nan(""), 0.0, 0.0},
       on(),
       "RevolutionMotion forward_cm must be finite"},
      {"more than half a turn", good, {0.0, 0.0, 4.0}, on(), "RevolutionMotion turn_rad"},
      {"a stride too long", good, {}, on(65), "LidarWallOptions lidar_wall_stride must be within"},
      {"no sigma",
       good,
       {},
       with([](LidarWallOptions& o) { o.lidar_wall_sigma_cm = 0.0; }),
       "LidarWallOptions lidar_wall_sigma_cm"},
      {"a NaN clutter share",
       good,
       {},
       with([](LidarWallOptions& o) { o.lidar_wall_clutter_share = std::nan(""); }),
       "lidar_wall_clutter_share must be within [0, 0.99], not nan"},
      {"all clutter",
       good,
       {},
       with([](LidarWallOptions& o) { o.lidar_wall_clutter_share = 1.0; }),
       "lidar_wall_clutter_share"},
      {"no distance",
       good,
       {},
       with([](LidarWallOptions& o) { o.lidar_wall_max_distance_cm = 0.5; }),
       "lidar_wall_max_distance_cm"},
  };
  const std::vector<Particle> particles = {particle(kTruth)};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<double> weights = {0.75};
    try {
      scoreLidarWalls(c.scan, c.motion, field(), particles, weights, c.options);
      // ADD_FAILURE does not leave the test, so the weight is still checked when no error came.
      ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    EXPECT_EQ(weights[0], 0.75);
  }
  // An empty weight list against one particle: the two sizes have to match.
  std::vector<double> short_weights;
  EXPECT_THROW(scoreLidarWalls(good, {}, field(), particles, short_weights, on()),
               std::invalid_argument);
}

}  // namespace
}  // namespace libdrom::localization
