// The particle filter's seeding, motion and estimate, driven synchronously.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "test_support.hpp"

namespace libdrom::localization {
namespace {

using testing_support::cloudOf;
using testing_support::makePose;
using testing_support::ReferenceGaussian;
using testing_support::sameCloud;
using testing_support::samePose;
using testing_support::specifiedFilter;

// Each test builds a filter, usually through specifiedFilter, seeds it or sets its particles by
// hand, applies moves or observations, and then checks the cloud and the estimate. Bit-exact
// checks compare against a cloud recomputed here or against a second filter given the same
// configuration, so they depend on both sides drawing random numbers in the same order. Motion
// spread is instead checked statistically, with tolerances well above the sampling error.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Wraps in double and narrows last; wrapping an already narrowed value could round differently and
// break the exact comparison of seeded headings.
float wrapToFloat(double angle) {
  return static_cast<float>(wrapAngle(angle));
}

TEST(WrapAngle, MapsIntoHalfOpenInterval) {
  struct Case {
    double in, out;
  } cases[] = {
      {0.0, 0.0},
      {std::numbers::pi, -std::numbers::pi},  // +pi wraps to -pi
      {-std::numbers::pi, -std::numbers::pi},
      {-6.2, 6.283185307179586 - 6.2},
      {4.0, 4.0 - 6.283185307179586},
  };
  for (const auto& c : cases) EXPECT_NEAR(wrapAngle(c.in), c.out, 1e-12) << c.in;
}

TEST(FilterSeeding, FirstParticlesFollowTheDocumentedDrawsBitForBit) {
  // Seeding draws x, y, heading per particle, each axis from its own generator with its own
  // spare; recompute the cloud from raw Mersenne Twister words and compare exactly.
  LocalizationConfig config;
  config.particle_count = 4;
  config.rng_seed = 12345;
  ParticleFilter filter = specifiedFilter(config);
  const Pose seed = makePose(0.25f, -1.5f, 3.1f, 0.75f);
  const Eigen::Vector3d spread(0.05, 0.02, 0.3);
  filter.seed(seed, spread);

  // The engine must start from config.rng_seed, and all three axes draw from it, so the x, y,
  // heading order of the calls below decides which words each axis gets.
  std::mt19937 raw(12345);
  ReferenceGaussian gx(0.05), gy(0.02), gh(0.3);
  std::vector<Localization::Particle> expected;
  for (int i = 0; i < 4; ++i) {
    Localization::Particle p;
    p.pose.position.x = static_cast<float>(gx(raw)) + seed.position.x;
    p.pose.position.y = static_cast<float>(gy(raw)) + seed.position.y;
    // The draw is narrowed to float before the seed is added, as for x and y. With the seed at
    // 3.1, a heading draw above about 0.042 passes pi, so the wrap is exercised too.
    p.pose.heading = wrapToFloat(static_cast<double>(static_cast<float>(gh(raw)) + seed.heading));
    p.pose.position.z = seed.position.z;
    p.weight = 0.25;
    expected.push_back(p);
  }
  EXPECT_TRUE(sameCloud(cloudOf(filter), expected));
  EXPECT_TRUE(samePose(filter.estimate(), seed)) << "the estimate is the seed pose itself";
}

// The single particle carries the whole weight, and its z equals the seed's exactly because
// seeding adds no noise to height.
TEST(FilterSeeding, NonPositiveParticleCountGivesACloudOfOne) {
  for (const int count : {0, -1, std::numeric_limits<int>::min()}) {
    LocalizationConfig config;
    config.particle_count = count;
    ParticleFilter filter = specifiedFilter(config);
    filter.seed(makePose(1.0f, 2.0f, 0.5f, 3.0f));
    const auto cloud = cloudOf(filter);
    ASSERT_EQ(cloud.size(), 1u) << count;
    EXPECT_EQ(cloud[0].weight, 1.0);
    EXPECT_EQ(cloud[0].pose.position.z, 3.0f);
  }
}

TEST(FilterSeeding, InvalidSpreadAxesFallBackToTheTightDefault) {
  // A non-finite axis still spreads with 1e-4; a non-positive one is floored at 1e-6.
  struct Case {
    Eigen::Vector3d spread, equivalent;
  } cases[] = {
      {{kInf, kNaN, -kInf}, {1e-4, 1e-4, 1e-4}},
      {{0.0, -3.0, 1e-9}, {1e-6, 1e-6, 1e-6}},
  };
  // Both filters share one configuration and so the same random draws; their clouds match only if
  // the invalid spread is turned into exactly the equivalent one. Negative infinity must count as
  // non-finite (1e-4), not as non-positive (1e-6).
  for (const auto& c : cases) {
    LocalizationConfig config;
    config.particle_count = 64;
    ParticleFilter actual = specifiedFilter(config);
    ParticleFilter expected = specifiedFilter(config);
    actual.seed(makePose(1, 1, 0), c.spread);
    expected.seed(makePose(1, 1, 0), c.equivalent);
    EXPECT_TRUE(sameCloud(cloudOf(actual), cloudOf(expected)));
  }
}

// A plain average of 3.0 and -3.0 would give 0, facing the wrong way. Summed as unit vectors, the
// sines cancel and the cosines add to about -1.98, which points at pi. Rounding may leave either
// sign, hence the fabs.
TEST(FilterEstimate, CircularMeanOfOppositeHeadingsIsPi) {
  ParticleFilter filter = specifiedFilter();
  filter.setParticles({{makePose(1, 0, 3.0f), 0.5}, {makePose(3, 2, -3.0f), 0.5}});
  filter.updateEstimate();
  const Pose estimate = filter.estimate();
  EXPECT_NEAR(std::fabs(estimate.heading), std::numbers::pi_v<float>, 1e-6f);
  EXPECT_EQ(estimate.position.x, 2.0f);
  EXPECT_EQ(estimate.position.y, 1.0f);
}

TEST(FilterEstimate, SingleParticleIsTheEstimateAndZeroWeightsChangeNothing) {
  ParticleFilter filter = specifiedFilter();
  filter.setParticles({{makePose(0.5f, -0.25f, 2.0f, 9.0f), 1.0}});
  filter.updateEstimate();
  EXPECT_TRUE(samePose(filter.estimate(), makePose(0.5f, -0.25f, 2.0f)))
      << "z keeps the value of the last seeding (zero here)";

  // Neither a zero nor a NaN weight gives a usable total, so the estimate from the first half of
  // the test must survive; averaging these poses would pull it towards 7 or 8.
  filter.setParticles({{makePose(7, 7, 1), 0.0}, {makePose(8, 8, 1), kNaN}});
  filter.updateEstimate();
  EXPECT_TRUE(samePose(filter.estimate(), makePose(0.5f, -0.25f, 2.0f)));
}

TEST(FilterMotion, HeadingWrapsAcrossPi) {
  // With all four noise terms at zero the result is just the wrapped sum: 3.1 + 0.1 = 3.2, which
  // becomes about -3.083.
  LocalizationConfig config;
  config.process_translation_noise_m = 0.0;
  config.process_translation_noise_per_m = 0.0;
  config.process_heading_noise_rad = 0.0;
  config.process_heading_noise_per_rad = 0.0;
  config.particle_count = 1;
  ParticleFilter filter = specifiedFilter(config);
  filter.setParticles({{makePose(0, 0, 3.1f), 1.0}});
  filter.move(makePose(0.0f, 0.0f, 0.1f));
  EXPECT_NEAR(cloudOf(filter)[0].pose.heading, 3.2 - 2 * std::numbers::pi, 1e-5);
}

TEST(FilterMotion, DeltaIsAWorldFrameStepPlusNoise) {
  // The step is not rotated into each particle's heading; a standing robot still spreads by
  // the base deviations.
  LocalizationConfig config;
  config.particle_count = 4000;
  ParticleFilter filter = specifiedFilter(config);
  // The heading of 1.2 makes a wrongly rotated step visible: 0.1 along x would land near (1.036,
  // 1.093) instead of (1.1, 1.0).
  filter.seed(makePose(1.0f, 1.0f, 1.2f));
  filter.move(makePose(0.0f, 0.0f, 0.0f));
  filter.move(makePose(0.1f, 0.0f, 0.0f));

  const auto cloud = cloudOf(filter);
  double meanX = 0, meanY = 0;
  for (const auto& p : cloud) {
    meanX += p.pose.position.x;
    meanY += p.pose.position.y;
  }
  meanX /= static_cast<double>(cloud.size());
  meanY /= static_cast<double>(cloud.size());
  double varY = 0;
  for (const auto& p : cloud) varY += (p.pose.position.y - meanY) * (p.pose.position.y - meanY);
  const double sdY = std::sqrt(varY / static_cast<double>(cloud.size()));
  // With 4000 particles and a deviation near 0.0045, the mean's standard error is about 0.00007,
  // so 0.001 leaves ample room.
  EXPECT_NEAR(meanX, 1.1, 0.001);
  EXPECT_NEAR(meanY, 1.0, 0.001);
  // Two ticks: base 0.002 then 0.1 * 0.02 + 0.002 = 0.004, combined sqrt(0.002^2 + 0.004^2).
  EXPECT_NEAR(sdY, std::hypot(0.002, 0.004), 0.0004);
}

TEST(FilterMotion, PredictOnAnEmptyCloudSeedsAroundTheEstimateFirst) {
  ParticleFilter filter = specifiedFilter();
  // No seed call comes first, so move has to create the cloud itself and then still apply the
  // step, which puts the estimate near 0.01 rather than 0.
  filter.move(makePose(0.01f, 0.0f, 0.0f));
  const auto cloud = cloudOf(filter);
  ASSERT_EQ(cloud.size(), 128u);
  EXPECT_NEAR(filter.estimate().position.x, 0.01f, 0.002f);
}

TEST(FilterDeterminism, TwoFiltersWithOneSeedStayIdentical) {
  LocalizationConfig config;
  config.rng_seed = 99;
  ParticleFilter a = specifiedFilter(config);
  ParticleFilter b = specifiedFilter(config);
  Observation observation;
  observation.pose = makePose(0.3f, 0.1f, 0.2f);
  observation.sigma = {0.01, 0.02, kInf};
  // The first filter finishes its whole sequence before the second starts, so any random state
  // shared between them would make the clouds differ.
  for (ParticleFilter* filter : {&a, &b}) {
    filter->seed(makePose(0.2f, 0.1f, 0.1f, 0.5f));
    for (int i = 0; i < 20; ++i) filter->move(makePose(0.01f, 0.002f, 0.01f));
    filter->observe(observation);
    filter->move(makePose(-0.01f, 0.0f, -0.2f));
  }
  EXPECT_TRUE(sameCloud(cloudOf(a), cloudOf(b)));
  EXPECT_TRUE(samePose(a.estimate(), b.estimate()));

  // The copy is taken mid-run, after many draws; restarting its generator from the seed would give
  // the next move different noise.
  ParticleFilter copy = a;
  a.move(makePose(0.02f, 0.0f, 0.1f));
  copy.move(makePose(0.02f, 0.0f, 0.1f));
  EXPECT_TRUE(sameCloud(cloudOf(a), cloudOf(copy))) << "a copy carries the generator along";
}

}  // namespace
}  // namespace libdrom::localization
