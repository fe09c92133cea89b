// Observation integration: scoring, normalisation, resampling, injection and observe().

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <numeric>
#include <stdexcept>

#include "libdrom/odometry/odometry.hpp"
#include "test_support.hpp"

namespace libdrom::localization {
namespace {

using Access = LocalizationTestAccess;
using Particle = Localization::Particle;
using odometry::ManualOdometry;
using testing_support::cloudOf;
using testing_support::makePose;
using testing_support::manualService;
using testing_support::sameCloud;
using testing_support::samePose;
using testing_support::specifiedFilter;
using Kind = Observation::SurfaceKind;

// Exercises the particle filter from its parts up to the whole service. Clouds with known weights
// go through normalisation and resampling, single poses go through logWeight, and then observe()
// runs the full path of scoring, normalising, resampling and redrawing some particles around the
// observed pose. The last tests go through a service with hand-set odometry, where the first tick
// initialises it and decides whether an observation corrects the cloud or seeds it anew. An
// infinite sigma takes its axis out of an observation, which is how many tests isolate one effect.
// Poses are in metres and radians, map and sensor measures in centimetres.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The sigmas are in the order x, y, heading. The observation has no surface measurements until a
// test adds them.
Observation observationAt(const Pose& pose, Eigen::Vector3d sigma) {
  Observation observation;
  observation.pose = pose;
  observation.sigma = sigma;
  return observation;
}

// A filter whose cloud is spread around `pose`.
ParticleFilter seededFilter(const Pose& pose, Eigen::Vector3d spread,
                            LocalizationConfig config = {}) {
  ParticleFilter filter = specifiedFilter(config);
  filter.seed(pose, spread);
  return filter;
}

// Weights keep the order of the cloud, so a test can address a particle by index.
std::vector<double> weightsOf(std::span<const Particle> cloud) {
  std::vector<double> weights;
  for (const auto& p : cloud) weights.push_back(p.weight);
  return weights;
}

// Particles stand at x = 1, 2, 3 and so on, so that after resampling the position tells which one
// was copied. The numbers go in as given: the normalisation tests pass logs, the resampling tests
// pass plain weights.
std::vector<Particle> cloudWithLogWeights(std::vector<double> logWeights) {
  std::vector<Particle> cloud;
  float x = 0.0f;
  for (double w : logWeights) cloud.push_back({makePose(x += 1.0f, 0, 0), w});
  return cloud;
}

// --- weights and resampling ---------------------------------------------------------------

TEST(NormalizeWeights, DegenerateLogWeightsFallBackToUniform) {
  // Weights that are all minus infinity have no finite maximum to subtract, and a single NaN or
  // plus infinity spoils the whole set. In these cases each of the four particles has to end at
  // 1/4 instead of NaN.
  const double inf = kInf;
  const std::vector<std::vector<double>> cases = {
      {0.5, 0.5, 0.5, 0.5},  // equal
      {-inf, -inf, -inf, -inf},
      {0.0, kNaN, 1.0, 2.0},
      {0.0, inf, 1.0, 2.0},
  };
  for (const auto& logWeights : cases) {
    ParticleFilter filter = specifiedFilter();
    filter.setParticles(cloudWithLogWeights(logWeights));
    filter.normalizeWeights();
    for (double w : weightsOf(cloudOf(filter))) EXPECT_EQ(w, 0.25);
  }
}

TEST(NormalizeWeights, SubtractsTheMaximumBeforeExponentiating) {
  ParticleFilter filter = specifiedFilter();
  // With the maximum of 1000 subtracted, the exponents are 0, -ln 3 and -746, giving 1, 1/3 and 0.
  // The sum is 4/3, hence 0.75 and 0.25. Exponentiating first would overflow, since exp(1000) is
  // beyond a double.
  filter.setParticles(cloudWithLogWeights({1000.0, 1000.0 - std::log(3.0), 254.0}));
  filter.normalizeWeights();
  const auto weights = weightsOf(cloudOf(filter));
  EXPECT_NEAR(weights[0], 0.75, 1e-13);
  EXPECT_NEAR(weights[1], 0.25, 1e-13);
  EXPECT_EQ(weights[2], 0.0) << "746 below the maximum underflows to exactly zero";
}

TEST(Resample, KeepsNAndWeightsOneOverN) {
  ParticleFilter filter = specifiedFilter();
  // These are plain weights that sum to 1, including a zero. Resampling must keep the count of
  // five even though not each particle can survive.
  filter.setParticles(cloudWithLogWeights({0.1, 0.6, 0.05, 0.25, 0.0}));
  filter.resample();
  const auto cloud = cloudOf(filter);
  ASSERT_EQ(cloud.size(), 5u);
  for (const auto& p : cloud) EXPECT_EQ(p.weight, 1.0 / 5.0);
  // The effective sample size is one over the sum of squared weights: five weights of 1/5 give 1 /
  // (5 * 0.04) = 5, the most a cloud of five can have.
  EXPECT_NEAR(filter.effectiveSampleSize(), 5.0, 1e-12);
}

TEST(Resample, AllWeightOnOneParticleCopiesItEverywhere) {
  ParticleFilter filter = specifiedFilter();
  filter.setParticles(cloudWithLogWeights({0.0, 0.0, 1.0, 0.0}));
  filter.resample();
  // The third particle holds all the weight and stands at x = 3.
  for (const auto& p : cloudOf(filter)) EXPECT_EQ(p.pose.position.x, 3.0f);
}

TEST(Resample, UniformCloudComesBackInOrderAndUsesOneUniform) {
  LocalizationConfig config;
  config.rng_seed = 7;
  ParticleFilter filter = specifiedFilter(config);
  const auto uniform = cloudWithLogWeights({0.25, 0.25, 0.25, 0.25});
  filter.setParticles(uniform);
  // The copy is taken before resampling and moved on by two outputs, the cost of one
  // double-precision uniform. A resampler that drew once per particle would leave the generator
  // further on and change each later random number.
  Mt19937 expectedRng = filter.rng();
  expectedRng.discard(2);
  filter.resample();
  EXPECT_TRUE(sameCloud(cloudOf(filter), uniform));
  EXPECT_TRUE(filter.rng() == expectedRng);
}

// --- scoring ------------------------------------------------------------------------------

class SurfaceScoring : public ::testing::Test {
 protected:
  SurfaceScoring() {
    // A 200 x 100 cm table with one horizontal line at y = 50 cm and one wall at x = 150 cm.
    map.width_cm = 200.0f;
    map.height_cm = 100.0f;
    // The line and the wall cross at (150, 50), so tests that want the line alone stay at x = 100
    // cm, 50 cm from the wall.
    map.segments = {{map::SegmentKind::LINE, 0, 50, 200, 50, 1.0f},
                    {map::SegmentKind::WALL, 150, 0, 150, 100, 2.0f}};
    filter = std::make_unique<ParticleFilter>(LocalizationConfig{}, map);
  }

  // Infinite pose sigmas and a starting weight of zero leave the single surface measurement as the
  // whole score. Its sensor offset keeps the default.
  double score(const Pose& particle, Kind kind, bool detected, double sigmaCm = 1.0) {
    Observation observation = observationAt(Pose{}, {kInf, kInf, kInf});
    Observation::SurfaceMeasurement m;
    m.kind = kind;
    m.detected = detected;
    m.sigma_cm = sigmaCm;
    observation.surface_measurements = {m};
    return filter->logWeight({particle, 0.0}, observation);
  }

  map::WorldMap map;
  std::unique_ptr<ParticleFilter> filter;
};

TEST_F(SurfaceScoring, TheFourDetectedOnCases) {
  struct Case {
    const char* name;
    Pose particle;
    bool detected;
    double expected;
  };
  // Off by 3 cm: q = 4.5. At 0.5 cm: on the 1 cm line (tolerance 0.75), q = 0.125.
  const float d3 = map.distanceToNearestLine(100.0f, 0.53f * 100.0f);
  // With a sigma of 1 cm, q is half the squared distance. The distance is asked of the map and not
  // written as 3, so the float rounding of 0.53 * 100 is the same on both sides.
  const double q3 = 0.5 * d3 * d3;
  const float dHalf = map.distanceToNearestLine(100.0f, 0.505f * 100.0f);
  const double qHalf = 0.5 * dHalf * dHalf;
  const Case cases[] = {
      {"detected and on", makePose(1.0f, 0.5f, 0), true, 0.0},
      {"detected, off", makePose(1.0f, 0.53f, 0), true, -q3 - 0.5},
      {"not detected, on", makePose(1.0f, 0.505f, 0), false, -(qHalf + 1.0)},
      {"not detected, off", makePose(1.0f, 0.53f, 0), false, -std::exp(-q3)},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(score(c.particle, Kind::LINE, c.detected), c.expected, 1e-5) << c.name;
  }
}

TEST_F(SurfaceScoring, WallsUseTheWallQueriesIncludingTheBorder) {
  EXPECT_NEAR(score(makePose(1.5f, 0.2f, 0), Kind::WALL, true), 0.0, 1e-9);
  // No segment lies at x = 0; the edge of the table itself counts as a wall.
  EXPECT_NEAR(score(makePose(0.0f, 0.2f, 0), Kind::WALL, true), 0.0, 1e-9) << "border wall";
  EXPECT_NEAR(score(makePose(1.0f, 0.5f, 0), Kind::LINE, true), 0.0, 1e-9);
  // The nearest wall is about 50 cm away, so q is near 1250 and the bound of -100 is passed by
  // far. If lines counted as walls, the score would be near 0.
  EXPECT_LT(score(makePose(1.0f, 0.5f, 0), Kind::WALL, true), -100.0) << "a line is no wall";
}

TEST_F(SurfaceScoring, SigmaCmIsFlooredAtOneThousandth) {
  // The pose is slightly off the line on purpose. At distance zero any positive sigma would give
  // the same score and the floor would not show.
  const Pose off = makePose(1.0f, 0.5002f, 0);  // 0.02 cm off the line, still on it
  EXPECT_EQ(score(off, Kind::LINE, true, 0.0), score(off, Kind::LINE, true, 0.001));
  // A negative sigma is raised to the floor as well; if it were merely squared, -4 would act like
  // 4.
  EXPECT_EQ(score(off, Kind::LINE, true, -4.0), score(off, Kind::LINE, true, 0.001));
}

TEST(PoseScoring, TermsPerFiniteAxisWithWrappedHeading) {
  ParticleFilter filter = specifiedFilter();
  const Particle particle{makePose(0.1f, 0.2f, 3.1f), 0.0};
  const double s = 0.1;
  // The raw difference is 6.2 rad, which wraps to 6.2 - 2 pi = -0.083. The subtraction is done in
  // float before widening, because the comparison below is exact.
  const double dh = wrapAngle(static_cast<double>(3.1f - -3.1f));
  EXPECT_NEAR(dh, -0.0831853, 1e-6);
  // The grouping of the products matters: floating-point multiplication is not associative, and
  // another order could differ in the last bit. The value is about -0.346 + 2.303 = 1.957.
  const double headingTerm = (-0.5 * (dh / s)) * (dh / s) - std::log(s);
  EXPECT_EQ(filter.logWeight(particle, observationAt(makePose(0.1f, 0.2f, -3.1f), {kInf, kNaN, s})),
            (0.0 + 0.0) + headingTerm);

  // Sigmas of zero and below act as 1e-6.
  const auto atZero = observationAt(makePose(0.1f, 0.2f, 3.1f), {0.0, -1.0, kInf});
  // The pose matches exactly, so just the -log(sigma) part of x and y remains: twice 13.8, about
  // 27.6.
  EXPECT_EQ(filter.logWeight(particle, atZero), -2.0 * std::log(1e-6));
  // The particle is away from the observed pose, yet with no finite axis nothing is added.
  EXPECT_EQ(filter.logWeight(particle, observationAt(Pose{}, {kInf, kInf, kInf})), 0.0);
}

TEST(PoseScoring, WithoutAMapSurfaceMeasurementsChangeNothing) {
  ParticleFilter filter = specifiedFilter();
  Observation observation = observationAt(Pose{}, {kInf, kInf, kInf});
  observation.surface_measurements.resize(3);
  EXPECT_EQ(filter.logWeight({makePose(1, 1, 1), 0.0}, observation), 0.0);
}

TEST(PoseScoring, AMapWithoutLinesMakesDetectedLinesImpossible) {
  map::WorldMap walled;
  walled.width_cm = 100.0f;
  walled.height_cm = 100.0f;
  ParticleFilter filter = specifiedFilter(LocalizationConfig{}, walled);
  Observation observation = observationAt(Pose{}, {kInf, kInf, kInf});
  observation.surface_measurements.resize(1);
  // The default measurement acts as a detected line. The table has none at any distance, so the
  // reading cannot be explained and the log weight is minus infinity.
  EXPECT_EQ(filter.logWeight({makePose(0.5f, 0.5f, 0), 0.0}, observation), -kInf);
  observation.surface_measurements[0].detected = false;
  // Seeing no line is just what such a table predicts, so it costs nothing.
  EXPECT_EQ(filter.logWeight({makePose(0.5f, 0.5f, 0), 0.0}, observation), 0.0);

  // Integrated, the impossible reading leaves a uniform cloud.
  observation.surface_measurements[0].detected = true;
  filter.observe(observation);
  // All log weights are minus infinity, so normalisation falls back to equal shares for the 128
  // particles instead of dividing by zero.
  for (double w : weightsOf(cloudOf(filter))) EXPECT_EQ(w, 1.0 / 128.0);
}

// --- integration --------------------------------------------------------------------------

TEST(Integrate, AllInfiniteSigmasMoveNothingAndAverageTheCloud) {
  ParticleFilter filter = seededFilter(makePose(0.5f, 0.5f, 1.0f), {0.1, 0.1, 0.1});
  const auto before = cloudOf(filter);
  // The observed pose is far from the cloud, so if an axis were used by mistake, the particles
  // would visibly move.
  filter.observe(observationAt(makePose(9, 9, 3), {kInf, kInf, kInf}));
  const auto after = cloudOf(filter);
  ASSERT_EQ(after.size(), before.size());
  double sumX = 0.0;
  for (std::size_t i = 0; i < after.size(); ++i) {
    EXPECT_TRUE(samePose(after[i].pose, before[i].pose));
    EXPECT_EQ(after[i].weight, 1.0 / 128.0);
    sumX += after[i].pose.position.x;
  }
  // With equal weights the estimate is the plain mean. It is summed in double and narrowed once at
  // the end.
  EXPECT_FLOAT_EQ(filter.estimate().position.x, static_cast<float>(sumX / 128.0));
}

TEST(Integrate, FiniteAxesOfTheFirstKParticlesAreRedrawn) {
  // A spread of 1e-4 is tiny beside the 0.02 shift, so a redrawn particle is easy to tell from an
  // old one. It also keeps the weights nearly equal, so the effective sample size stays close to
  // 128.
  ParticleFilter filter = seededFilter(makePose(0.0f, 0.0f, 0.5f), {1e-4, 1e-4, 1e-4});
  const auto before = cloudOf(filter);
  filter.observe(observationAt(makePose(0.02f, -0.02f, 2.0f), {0.01, 0.01, kInf}));
  const auto after = cloudOf(filter);
  // 128 * 0.35 = 44.8, which rounds to 45. The redraw replaces the front of the cloud and leaves
  // the rest bit for bit.
  const std::size_t k = 45;  // lround(128 * 0.35)
  for (std::size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].pose.heading, before[i].pose.heading) << i;
    if (i < k) {
      EXPECT_NEAR(after[i].pose.position.x, 0.02f, 0.05f) << i;
      EXPECT_NE(after[i].pose.position.x, before[i].pose.position.x) << i;
    } else {
      EXPECT_TRUE(samePose(after[i].pose, before[i].pose)) << i;
    }
  }
}

TEST(Integrate, InjectionCountFollowsTheRatio) {
  struct Case {
    double ratio;
    // The count is the ratio times 128, rounded and held within 0 and 128: 0.004 gives 0.512 and
    // so 1, while 0.001 gives 0.128 and so 0. NaN and negative ratios redraw nothing, and huge or
    // infinite ones redraw the whole cloud.
    std::size_t redrawn;
  } cases[] = {{0.0, 0},   {-0.5, 0},  {kNaN, 0},  {0.35, 45},  {0.001, 0},
               {0.004, 1}, {1.0, 128}, {2.5, 128}, {kInf, 128}, {1e300, 128}};
  for (const auto& c : cases) {
    LocalizationConfig config;
    config.observation_injection_ratio = c.ratio;
    // Resampling is switched off here because it could also change positions, and the count is
    // meant to show redraws alone.
    config.resample_effective_sample_ratio = 0.0;
    ParticleFilter filter = seededFilter(makePose(0, 0, 0), {1e-4, 1e-4, 1e-4}, config);
    const auto before = cloudOf(filter);
    filter.observe(observationAt(makePose(1, 1, 0), {0.01, kInf, kInf}));
    const auto after = cloudOf(filter);
    std::size_t moved = 0;
    for (std::size_t i = 0; i < after.size(); ++i) {
      moved += after[i].pose.position.x != before[i].pose.position.x;
    }
    EXPECT_EQ(moved, c.redrawn) << "ratio " << c.ratio;
  }
}

TEST(Integrate, ResampleRatioControlsResampling) {
  // With no injection, a resampled cloud ends uniform; an untouched one keeps its weights.
  for (const double ratio : {0.0, 1.5}) {
    LocalizationConfig config;
    config.observation_injection_ratio = 0.0;
    // The effective sample size cannot exceed 128. A ratio of 1.5 sets the threshold at 192, so
    // resampling must happen; a ratio of 0 sets it at 0, so it cannot.
    config.resample_effective_sample_ratio = ratio;
    ParticleFilter filter = seededFilter(makePose(0, 0, 0), {0.05, 0.05, 0.05}, config);
    filter.observe(observationAt(makePose(0.01f, 0, 0), {0.02, kInf, kInf}));
    const auto weights = weightsOf(cloudOf(filter));
    const bool uniform =
        std::all_of(weights.begin(), weights.end(), [](double w) { return w == 1.0 / 128.0; });
    EXPECT_EQ(uniform, ratio > 1.0) << ratio;
  }
}

TEST(Integrate, RedrawnHeadingsWrapAroundPi) {
  LocalizationConfig config;
  config.observation_injection_ratio = 1.0;
  ParticleFilter filter = specifiedFilter(config);
  // The mean is just below pi, so with a sigma of 0.05 close to half of the draws pass it and must
  // come back near -pi. The ratio of 1 redraws all particles, so no old heading is left to blur
  // the check.
  filter.observe(observationAt(makePose(0, 0, 3.14f), {kInf, kInf, 0.05}));
  int wrapped = 0;
  for (const auto& p : cloudOf(filter)) {
    EXPECT_TRUE(p.pose.heading >= -3.1416f && p.pose.heading < 3.1416f);
    wrapped += p.pose.heading < -3.0f;
  }
  EXPECT_GT(wrapped, 0);
}

// --- observe ------------------------------------------------------------------------------

TEST(Observe, WithoutOdometryEveryObservationReseeds) {
  auto service = manualService();
  service->observe(observationAt(makePose(1, 1, 0), {0.01, 0.01, 0.01}));
  // The sigmas are infinite, yet the pose still takes effect: a service that is not initialised
  // seeds from the observation instead of weighing it.
  service->observe(observationAt(makePose(-2, 0.5f, 1), {kInf, kInf, kInf}));
  EXPECT_NEAR(service->getPose().position.x, -2.0f, 0.001f);
  EXPECT_NEAR(service->getPose().position.y, 0.5f, 0.001f);
  EXPECT_FALSE(Access::initialized(*service));
}

TEST(Observe, MotionSinceTheLastTickIsDiscarded) {
  auto odometry = std::make_shared<ManualOdometry>(makePose(0.2f, 0.2f, 0));
  auto service = manualService({}, odometry);
  service->tick();
  odometry->setPose(makePose(0.3f, 0.2f, 0));
  // The odometry has moved 0.1 m since the tick. The observation takes 0.3 as the new anchor, so
  // the next tick finds no movement and the estimate stays near 0.2.
  service->observe(observationAt(Pose{}, {kInf, kInf, kInf}));
  EXPECT_TRUE(samePose(Access::anchor(*service), makePose(0.3f, 0.2f, 0)));
  service->tick();
  EXPECT_NEAR(service->getPose().position.x, 0.2f, 0.01f);
}

TEST(Observe, NonFiniteValuesThatWouldBeUsedAreRejectedWithoutSideEffects) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    bool initialized;
    Pose pose;
    Eigen::Vector3d sigma;
    bool accepted;
  } cases[] = {
      {"NaN x, finite sigma", true, makePose(nan, 0, 0), {0.1, kInf, kInf}, false},
      {"inf heading, finite sigma", true, makePose(0, 0, inf), {kInf, kInf, 0.1}, false},
      {"NaN x, infinite sigma", true, makePose(nan, 0, 0), {kInf, 0.1, 0.1}, true},
      {"NaN y would seed", false, makePose(0, nan, 0), {0.1, kInf, kInf}, false},
      {"inf z would seed", false, makePose(0, 0, 0, inf), {kInf, kInf, kInf}, false},
      {"inf z when initialised", true, makePose(0, 0, 0, inf), {0.1, 0.1, 0.1}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto odometry = std::make_shared<ManualOdometry>(makePose(0.1f, 0.1f, 0.1f));
    auto service = manualService({}, odometry);
    // The first tick with odometry is what initialises the service.
    if (c.initialized) service->tick();
    const auto cloud = service->getParticles();
    const Pose estimate = service->getPose();
    const Mt19937 rng = Access::rng(*service);
    const auto observation = observationAt(c.pose, c.sigma);
    if (c.accepted) {
      EXPECT_NO_THROW(service->observe(observation));
      EXPECT_TRUE(std::isfinite(service->getPose().position.x));
      continue;
    }
    EXPECT_THROW(service->observe(observation), std::invalid_argument);
    EXPECT_TRUE(sameCloud(service->getParticles(), cloud));
    EXPECT_TRUE(samePose(service->getPose(), estimate));
    // The generator must not have advanced, so the check has to come before any random draw;
    // otherwise a refused observation would still change later results.
    EXPECT_TRUE(Access::rng(*service) == rng);
    EXPECT_EQ(Access::initialized(*service), c.initialized);
  }
}

TEST(Observe, SameSeedSameObservationsSameEstimatesBitForBit) {
  LocalizationConfig config;
  config.rng_seed = 4242;
  map::WorldMap table;
  table.width_cm = 300.0f;
  table.height_cm = 200.0f;
  table.segments = {{map::SegmentKind::LINE, 0, 100, 300, 100, 2.0f}};
  auto a = manualService(config, nullptr, table);
  auto b = manualService(config, nullptr, table);
  for (int i = 0; i < 10; ++i) {
    Observation observation =
        observationAt(makePose(1.0f + 0.01f * static_cast<float>(i), 1.0f, 0.1f),
                      {0.02, i % 2 ? kInf : 0.02, 0.05});
    Observation::SurfaceMeasurement line;
    line.sensor = {5.0f, 0.0f};
    line.detected = i % 3 == 0;
    observation.surface_measurements = {line};
    a->observe(observation);
    b->observe(observation);
    // Comparing after each step stops at the first observation where the two part. The clouds are
    // compared at the end because different particles could still average to the same estimate.
    ASSERT_TRUE(samePose(a->getPose(), b->getPose())) << i;
  }
  EXPECT_TRUE(sameCloud(a->getParticles(), b->getParticles()));
}

}  // namespace
}  // namespace libdrom::localization

namespace libdrom::localization {
namespace {

TEST(Converge, LineReadingsAndASoftSnapPullAPerturbedPoseBack) {
  // The robot stands where the competition table's main line crosses its centre line; the
  // filter believes it is 3 cm right and 2 cm low. A loose snap (5 cm) spreads hypotheses, and
  // readings taken at the true pose pick the right ones.
  map::WorldMap table;
  table.loadFtmap(std::filesystem::path(LIBDROM_TABLES_DIR) / "competition.ftmap.json");
  const Pose truth = makePose(1.5f, 1.0f, 0.0f);
  // Guards the premise: the readings below are useful only if the true position, given here in
  // centimetres, lies on a line of the loaded table.
  ASSERT_TRUE(table.isOnLine(150.0f, 100.0f));

  std::vector<Observation::SurfaceMeasurement> readings;
  for (const float forward : {-6.0f, -3.0f, 0.0f, 3.0f, 6.0f}) {
    for (const float strafe : {-6.0f, -3.0f, 0.0f, 3.0f, 6.0f}) {
      const map::SensorOffset sensor{forward, strafe};
      // Readings are computed at the true pose, on a grid of 25 sensor places 3 cm apart. Places
      // that see no line count as well, since they rule out poses that would put them on one.
      const bool seen = table.sensorIsOnLine(150.0f, 100.0f, 0.0f, sensor);
      readings.push_back({Observation::SurfaceKind::LINE, sensor, seen, 1.0});
    }
  }

  const Pose believed = makePose(1.53f, 0.98f, 0.0f);
  // The odometry starts at the wrong pose and stays there, so any improvement has to come from the
  // observations.
  auto odometry = std::make_shared<ManualOdometry>(believed);
  auto service = manualService({}, odometry, table);
  service->tick();
  auto error = [&] {
    const Pose p = service->getPose();
    return std::hypot(p.position.x - truth.position.x, p.position.y - truth.position.y);
  };
  const float before = error();

  // The snap is centred on the wrong pose, but its sigma of 5 cm exceeds the error of 3.6 cm, so
  // some redrawn particles land near the truth. The heading is left alone.
  Observation snap = observationAt(believed, {0.05, 0.05, kInf});
  snap.surface_measurements = readings;
  Observation linesOnly = observationAt(Pose{}, {kInf, kInf, kInf});
  linesOnly.surface_measurements = readings;
  // The snap has to come first: the line readings that follow have no finite pose sigma and redraw
  // nothing, so they can only choose among the hypotheses present.
  service->observe(snap);
  for (int i = 0; i < 10; ++i) {
    for (int t = 0; t < 3; ++t) service->tick();
    service->observe(linesOnly);
  }
  const float after = error();
  // The starting error is the length of (0.03, -0.02), about 0.036 m. Checking it shows that the
  // filter did begin at the wrong pose and the final bound was earned.
  EXPECT_NEAR(before, 0.036f, 0.001f);
  EXPECT_LT(after, 0.01f) << "from " << before;
}

}  // namespace
}  // namespace libdrom::localization
