// Distance-sensor readings in the filter unit: bad readings are refused by name and change
// nothing, no readings is exactly the plain observe(), a reading pulls the cloud to where the
// wall it measured lies, no echo rules out poses facing a near wall, something nearer than the
// wall costs little, and a late reading is scored where the robot was when it was taken.

#include "libdrom/localization/range_reading.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

#include "libdrom/localization/estimator.hpp"
#include "libdrom/localization/particle_filter.hpp"
#include "libdrom/localization/recorder.hpp"
#include "libdrom/localization/tick_rules.hpp"
#include "test_support.hpp"

namespace {

using namespace libdrom::localization;
using libdrom::foundation::Pose;
using testing_support::cloudOf;
using testing_support::makePose;
using testing_support::quietOptions;
using testing_support::sameCloud;
using testing_support::specifiedFilter;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr std::int64_t kMs = 1'000'000;

libdrom::map::WorldMap emptyTable() {
  libdrom::map::WorldMap map;
  map.width_cm = 300.0f;
  map.height_cm = 200.0f;
  map.rebuildIndex();
  return map;
}

LocalizationConfig quietConfig(int particles) {
  LocalizationConfig config;
  config.particle_count = particles;
  config.rng_seed = 5;
  config.process_translation_noise_m = 0.0;
  config.process_translation_noise_per_m = 0.0;
  config.process_heading_noise_rad = 0.0;
  config.process_heading_noise_per_rad = 0.0;
  config.resample_effective_sample_ratio = 0.0;  // weights stay readable after observe()
  return config;
}

// An observation that says nothing about the pose: only the readings weigh.
Observation noPose() {
  Observation o;
  o.pose = makePose(0.0f, 0.0f, 0.0f);
  o.sigma = Eigen::Vector3d::Constant(std::numeric_limits<double>::infinity());
  return o;
}

// Facing +x, a sensor at the robot's centre looking ahead.
RangeReading ahead(float distance_cm) {
  RangeReading r;
  r.distance_cm = distance_cm;
  r.sigma_cm = 0.5f;
  r.sigma_share = 0.0f;
  return r;
}

// Particles along y = 1 m at these x (m), heading 0, equal weights.
ParticleFilter filterAt(std::vector<float> xs) {
  ParticleFilter filter(quietConfig(static_cast<int>(xs.size())), emptyTable(), quietOptions());
  std::vector<Particle> cloud;
  for (const float x : xs)
    cloud.push_back({makePose(x, 1.0f, 0.0f), 1.0 / static_cast<double>(xs.size())});
  filter.setParticles(cloud);
  return filter;
}

std::size_t heaviest(const ParticleFilter& filter) {
  const auto cloud = filter.particles();
  std::size_t best = 0;
  for (std::size_t i = 1; i < cloud.size(); ++i) {
    if (cloud[i].weight > cloud[best].weight) best = i;
  }
  return best;
}

TEST(RangeReadings, BadReadingsAreRefusedByNameAndChangeNothing) {
  struct Case {
    const char* name;
    void (*spoil)(RangeReading&);
    const char* message;
  } cases[] = {
      {"negative distance", [](RangeReading& r) { r.distance_cm = -1.0f; }, "distance_cm"},
      {"nan distance", [](RangeReading& r) { r.distance_cm = kNaN; }, "distance_cm"},
      {"infinite distance", [](RangeReading& r) { r.distance_cm = kInf; }, "distance_cm"},
      {"zero cone", [](RangeReading& r) { r.half_angle_rad = 0.0f; }, "half_angle_rad"},
      {"cone over 90 degrees", [](RangeReading& r) { r.half_angle_rad = 1.58f; }, "half_angle_rad"},
      {"zero sigma", [](RangeReading& r) { r.sigma_cm = 0.0f; }, "sigma_cm"},
      {"negative share", [](RangeReading& r) { r.sigma_share = -0.1f; }, "sigma_share"},
      {"zero max range", [](RangeReading& r) { r.max_range_cm = 0.0f; }, "max_range_cm"},
      {"infinite max range", [](RangeReading& r) { r.max_range_cm = kInf; }, "max_range_cm"},
      {"nan direction", [](RangeReading& r) { r.direction_rad = kNaN; }, "direction_rad"},
      {"infinite offset", [](RangeReading& r) { r.sensor.strafe_cm = kInf; }, "offset"},
  };
  for (const Case& c : cases) {
    ParticleFilter filter = filterAt({1.0f, 1.5f, 2.0f});
    const ParticleFilter before = filter;
    std::vector<RangeReading> readings{ahead(100.0f), ahead(100.0f)};
    c.spoil(readings[1]);
    try {
      filter.observe({noPose(), readings});
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("RangeReading 1"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(sameCloud(cloudOf(filter), cloudOf(before))) << c.name;
    EXPECT_TRUE(filter.rng() == before.rng()) << c.name;
  }
  // No echo needs no distance; too many readings are refused as a whole.
  RangeReading silent = ahead(kNaN);
  silent.echo = false;
  EXPECT_NO_THROW(validateRangeReadings(std::vector{silent}));
  EXPECT_THROW(validateRangeReadings(std::vector<RangeReading>(kMaxRangeReadings + 1)),
               std::invalid_argument);
}

TEST(RangeReadings, NoReadingsIsThePlainObserveBitForBit) {
  // The filter without readings must not drift from the golden behaviour by a bit.
  Observation o;
  o.pose = makePose(1.2f, 0.8f, 0.3f);
  o.sigma = {0.05, 0.05, 0.1};
  ParticleFilter a = specifiedFilter(LocalizationConfig{}, emptyTable());
  ParticleFilter b = a;
  a.observe(o);
  b.observe({o, {}});
  a.move(makePose(0.1f, 0.0f, 0.05f));
  b.move(makePose(0.1f, 0.0f, 0.05f));
  a.observe(o);
  b.observe({o, {}});
  EXPECT_TRUE(sameCloud(cloudOf(a), cloudOf(b)));
  EXPECT_TRUE(a.rng() == b.rng());
}

TEST(RangeReadings, AReadingFavoursThePoseThatExplainsIt) {
  // The right border is at x = 3 m; 100 cm ahead means x = 2 m, whatever the mount says.
  struct Case {
    const char* name;
    RangeReading reading;
    std::vector<float> xs;
    std::size_t want;
  };
  RangeReading mounted = ahead(90.0f);
  mounted.sensor = {10.0f, 0.0f};  // 10 cm ahead of the centre
  RangeReading silent = ahead(0.0f);
  silent.echo = false;
  silent.max_range_cm = 120.0f;  // no wall within 1.2 m: the robot is at x <= 1.8 m
  const Case cases[] = {
      {"centre", ahead(100.0f), {1.0f, 1.5f, 2.0f, 2.5f}, 2},
      {"mounted ahead", mounted, {1.0f, 1.5f, 2.0f, 2.5f}, 2},
      {"no echo", silent, {2.5f, 2.0f, 1.5f}, 2},
  };
  for (const Case& c : cases) {
    ParticleFilter filter = filterAt(c.xs);
    filter.observe({noPose(), {c.reading}});
    EXPECT_EQ(heaviest(filter), c.want) << c.name;
  }
}

TEST(RangeReadings, SomethingNearerThanTheWallCostsLittle) {
  // An opponent 30 cm ahead hides the wall: the particle that sees the wall at 100 cm keeps a
  // fair share of the weight rather than none, and a wall-less sensor alone still agrees.
  ParticleFilter filter = filterAt({2.0f, 2.7f});  // walls at 100 and 30 cm
  filter.observe({noPose(), {ahead(30.0f)}});
  const auto cloud = filter.particles();
  EXPECT_GT(cloud[1].weight, cloud[0].weight);
  EXPECT_GT(cloud[0].weight, 1e-3) << "an opponent in view must not rule out the true pose";
}

TEST(RangeReadings, ALateReadingIsScoredWhereTheRobotWasThen) {
  // The robot drove 3 cm along +x in the 30 ms since the reading; at the capture it was at
  // x = 2.00 m (the wall 100 cm ahead), now at 2.03 m.
  const auto run = [](bool late) {
    ParticleFilter filter = filterAt({1.97f, 2.0f, 2.03f, 2.06f});
    filter.advanceClock(0);
    filter.move(makePose(0.03f, 0.0f, 0.0f), 0.0f, 30 * kMs);
    filter.setParticles({{makePose(1.97f, 1.0f, 0.0f), 0.25},
                         {makePose(2.00f, 1.0f, 0.0f), 0.25},
                         {makePose(2.03f, 1.0f, 0.0f), 0.25},
                         {makePose(2.06f, 1.0f, 0.0f), 0.25}});
    const std::vector readings{ahead(100.0f)};
    if (late) {
      filter.observe({noPose(), readings, 0});
    } else {
      filter.observe({noPose(), readings});
    }
    return heaviest(filter);
  };
  EXPECT_EQ(run(true), 2u);
  EXPECT_EQ(run(false), 1u);
}

}  // namespace
