// The filter unit's options: their defaults change no bit, each new step does what it says, the
// uncertainty is the cloud's, and late observations are folded in where the robot was then.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <random>
#include <string>

#include "exact_math.hpp"
#include "golden_scenario.hpp"

namespace libdrom::localization {
namespace {

using testing_support::cloudOf;
using testing_support::competitionTable;
using testing_support::driveScenario;
using testing_support::fingerprint;
using testing_support::goldenConfig;
using testing_support::kGoldenCloud;
using testing_support::makePose;
using testing_support::quietOptions;
using testing_support::ReferenceGaussian;
using testing_support::sameCloud;
using testing_support::samePose;
using testing_support::specifiedFilter;

// Tests the particle filter itself, often through an OdometryTracker that turns absolute odometry
// readings into steps and passes observations on with their capture time. Recorded fingerprints
// pin whole runs bit for bit, while smaller tests switch off noise, resampling or injection so
// that one effect is left to measure. Timed calls carry nanosecond stamps that must not run
// backwards. The filter keeps a history of its steps, and a late observation is brought up to the
// present through it. Refusals are checked by comparing the filter's state before and after the
// call.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kStart = 5'000 * kMs;  // an arbitrary clock origin

// Every new step switched on.
EstimatorOptions allOn() {
  // Fields not set here keep the preset's values, so a change to the preset can also change the
  // fingerprints recorded with these options.
  EstimatorOptions options = EstimatorOptions::specified();
  options.motion.motion_model = MotionModel::ParticleFrame;
  options.weighting.accumulate_weights = true;
  options.weighting.injection = Injection::OnDisagreement;
  options.surface.line_edge_likelihood = true;
  options.timing.seed_with_observation_sigma = true;
  return options;
}

// A filter that neither spreads nor re-draws by itself: motion and observations alone move it.
LocalizationConfig quietConfig(int particles = 256) {
  LocalizationConfig config;
  config.particle_count = particles;
  config.rng_seed = 99;
  // These four noises belong to the table-frame step. The particle-frame step takes its noise from
  // the motion options instead, so a test that wants no noise there pairs this config with
  // quietOptions.
  config.process_translation_noise_m = 0.0;
  config.process_translation_noise_per_m = 0.0;
  config.process_heading_noise_rad = 0.0;
  config.process_heading_noise_per_rad = 0.0;
  return config;
}

bool sameState(const ParticleFilter& a, const ParticleFilter& b) {
  // The generator is compared as well as the cloud: a refused call that had drawn random numbers
  // would leave equal particles now and different ones at the next noisy step.
  return sameCloud(cloudOf(a), cloudOf(b)) && a.rng() == b.rng() && a.estimate() == b.estimate() &&
         a.clock() == b.clock();
}

// --- Defaults ---------------------------------------------------------------------------------

TEST(EstimatorDefaults, ThePresetGivesTheGoldenCloudUntimedAndTimed) {
  // With the preset a timed tick is the same step as an untimed one: only the clock and
  // the history are added.
  auto odometry = std::make_shared<odometry::ManualOdometry>(makePose(0.3f, 0.3f, 0.2f));
  ParticleFilter untimed(goldenConfig(), competitionTable(), EstimatorOptions::specified());
  ParticleFilter timed(goldenConfig(), competitionTable(), EstimatorOptions::specified());
  // Each filter needs its own tracker, because a tracker holds the anchor from which the next step
  // is measured.
  OdometryTracker untimedTracker, timedTracker;
  std::int64_t now = kStart;
  driveScenario(
      *odometry,
      [&] {
        untimedTracker.apply(untimed, odometry->getPose());
        timedTracker.apply(timed, odometry->getPose(), now += 10 * kMs);
      },
      [&](const Observation& observation) {
        untimedTracker.observe(untimed, observation, odometry->getPose());
        // The capture time is that of the latest step, so the observation has no age and nothing
        // is carried forward. That is why the timed cloud can match the untimed one.
        timedTracker.observe(timed, {observation, {}, now}, odometry->getPose());
      });
  EXPECT_EQ(fingerprint(cloudOf(untimed)), kGoldenCloud);
  EXPECT_EQ(fingerprint(cloudOf(timed)), kGoldenCloud);
  EXPECT_EQ(timed.clock(), now);
}

// --- The new model's own fingerprint ------------------------------------------------------------

// Recorded on x86-64; the test command runs it on arm64 too.
constexpr std::uint64_t kGoldenRobustCloud = 0x7511bbf261ac91f6ull;

TEST(EstimatorGolden, AllOptionsOnReproduceTheRecordedCloud) {
  // The golden scenario on the odometry's clock (10 ms a reading), every second fix captured
  // 80 ms before it arrives, with every option on.
  auto odometry = std::make_shared<odometry::ManualOdometry>(makePose(0.3f, 0.3f, 0.2f));
  ParticleFilter unit(goldenConfig(), competitionTable(), allOn());
  OdometryTracker tracker;
  std::int64_t now = kStart;
  int step = 0;
  driveScenario(
      *odometry,
      [&] {
        tracker.apply(unit, odometry->getPose(), now += 10 * kMs);
        ++step;
      },
      [&](Observation observation) {
        // After step ticks the latest reading is scenario pose step - 1, and 80 ms is eight ticks
        // of 10 ms, so the pose at the capture is step - 9. At step 40 that is pose 31. The
        // observation is taken by value because its pose is overwritten here.
        if (step % 40 == 0) {
          observation.pose = testing_support::scenarioPose(step - 9);
          tracker.observe(unit, {observation, {}, now - 80 * kMs}, odometry->getPose());
        } else {
          tracker.observe(unit, {observation, {}, now}, odometry->getPose());
        }
      });
  const auto cloud = cloudOf(unit);
  ASSERT_EQ(cloud.size(), 128u);
  EXPECT_EQ(fingerprint(cloud), kGoldenRobustCloud) << std::hex << fingerprint(cloud);
  // The scenario's line readings are scripted, not sensed, so the estimate only stays near.
  const Pose end = testing_support::scenarioPose(199);
  // The fingerprint says only that the result is unchanged; these bounds also tie it to the drive,
  // whose last reading is pose 199.
  EXPECT_NEAR(unit.estimate().position.x, end.position.x, 0.05);
  EXPECT_NEAR(unit.estimate().position.y, end.position.y, 0.05);
  EXPECT_NEAR(unit.estimate().heading, end.heading, 0.05);
}

// Recorded on x86-64 too: detection, recovery, the adaptive count and distance readings.
constexpr std::uint64_t kGoldenLostAndFoundCloud = 0x85ae12f67d4a0de7ull;

TEST(EstimatorGolden, RecoveryAdaptiveCountAndRangesReproduceTheRecordedCloud) {
  // The same drive with every option on, collisions noticed and recovered from, the cloud
  // sized by KLD sampling, and two distance sensors read with every observation.
  EstimatorOptions options = allOn();
  options.recovery.detect_collisions = true;
  options.recovery.unexplained_reading_cm = 1.0;
  options.recovery.fit_short_s = 0.2;
  options.recovery.fit_long_s = 1.0;
  options.adaptive.adaptive_count = true;
  options.adaptive.min_particles = 32;
  options.adaptive.max_particles = 256;
  std::array<RangeReading, 2> ranges{};
  ranges[0].distance_cm = 60.0f;
  ranges[1].sensor = {-5.0f, 4.0f};
  ranges[1].direction_rad = 1.6f;
  ranges[1].echo = false;
  auto odometry = std::make_shared<odometry::ManualOdometry>(makePose(0.3f, 0.3f, 0.2f));
  ParticleFilter unit(goldenConfig(), competitionTable(), options);
  OdometryTracker tracker;
  std::int64_t now = kStart;
  driveScenario(
      *odometry, [&] { tracker.apply(unit, odometry->getPose(), now += 10 * kMs); },
      [&](const Observation& observation) {
        // No odometry reading is passed here, unlike in the two golden tests above, so the
        // observation is applied to the cloud as the last tick left it.
        tracker.observe(unit, {observation, {ranges.begin(), ranges.end()}, now});
      });
  const auto cloud = cloudOf(unit);
  // These two checks keep the fingerprint meaningful: without a detection the recovery step would
  // not be covered, and a cloud still at 128 particles would not show the adaptive count at work.
  EXPECT_GT(unit.recoveryStatus().detections, 0u);
  EXPECT_NE(cloud.size(), 128u);
  EXPECT_EQ(fingerprint(cloud), kGoldenLostAndFoundCloud) << std::hex << fingerprint(cloud);
}

// --- Options ----------------------------------------------------------------------------------

TEST(EstimatorOptionsValidation, EveryFieldOutsideItsRangeIsRefusedByName) {
  // Each case starts from a valid preset and spoils one field, so the error can have only that
  // field to name. The NaN case is there because NaN compares false with both bounds, and a check
  // written as below low or above high would let it through.
  struct Case {
    const char* field;
    void (*spoil)(EstimatorOptions&);
  } cases[] = {
      {"motion_model",
       [](EstimatorOptions& o) { o.motion.motion_model = static_cast<MotionModel>(2); }},
      {"along_noise_per_m", [](EstimatorOptions& o) { o.motion.along_noise_per_m = -0.1; }},
      {"across_noise_per_m", [](EstimatorOptions& o) { o.motion.across_noise_per_m = kInf; }},
      {"heading_noise_per_m",
       [](EstimatorOptions& o) { o.motion.heading_noise_per_m = std::nan(""); }},
      {"heading_noise_per_rad", [](EstimatorOptions& o) { o.motion.heading_noise_per_rad = 11.0; }},
      {"step_translation_noise_m",
       [](EstimatorOptions& o) { o.motion.step_translation_noise_m = -1e-9; }},
      {"step_heading_noise_rad",
       [](EstimatorOptions& o) { o.motion.step_heading_noise_rad = 4.0; }},
      {"injection", [](EstimatorOptions& o) { o.weighting.injection = static_cast<Injection>(7); }},
      {"injection_gate_sigmas",
       [](EstimatorOptions& o) { o.weighting.injection_gate_sigmas = -1.0; }},
      {"edge_sigma_cm", [](EstimatorOptions& o) { o.surface.edge_sigma_cm = 0.0; }},
      {"history_ms", [](EstimatorOptions& o) { o.timing.history_ms = -1; }},
      {"history_ms", [](EstimatorOptions& o) { o.timing.history_ms = 60'001; }},
  };
  // The unspoiled options must pass first; otherwise the refusals below could come from something
  // else.
  EXPECT_NO_THROW(EstimatorOptions{}.validate());
  EXPECT_NO_THROW(EstimatorOptions::specified().validate());
  EXPECT_NO_THROW(allOn().validate());
  for (const Case& c : cases) {
    EstimatorOptions options = EstimatorOptions::specified();
    c.spoil(options);
    try {
      options.validate();
      ADD_FAILURE() << c.field << " was accepted";
    } catch (const std::invalid_argument& error) {
      EXPECT_NE(std::string(error.what()).find(c.field), std::string::npos) << error.what();
    }
    // The constructor has to refuse the same options, so that no filter exists with settings that
    // were never validated.
    EXPECT_THROW(ParticleFilter(LocalizationConfig{}, std::nullopt, options), std::invalid_argument)
        << c.field;
  }
}

TEST(EstimatorOptionsValidation, TheDescriptionCoversEveryFieldOnce) {
  std::vector<std::string> names;
  EstimatorOptions options = EstimatorOptions::specified();
  // The visitor takes the field as auto& because the fields have different types.
  forEachOptionField(options, [&](const ConfigFieldInfo& info, auto&) {
    names.emplace_back(info.name);
    EXPECT_FALSE(info.meaning.empty()) << info.name;
    EXPECT_LE(info.low, info.high) << info.name;
  });
  // The count is fixed on purpose: adding or removing an option field means changing this number
  // too.
  EXPECT_EQ(names.size(), 90u);
  std::sort(names.begin(), names.end());
  // std::unique drops only neighbouring duplicates, which is why the names are sorted first. It
  // returns the end exactly when no name appears twice.
  EXPECT_EQ(std::unique(names.begin(), names.end()), names.end());
}

// --- Particle-frame motion --------------------------------------------------------------------

TEST(ParticleFrameMotion, EachParticleDrivesTheStepAlongItsOwnHeading) {
  // Odometry drove 10 cm along its own x while turning 0.2 rad; particles facing elsewhere drive
  // the same 10 cm along their own headings.
  struct Case {
    // The step is first turned into forward and left parts by the odometry's heading, then laid
    // out along the particle's heading. In the third case the odometry faces +y and moves 0.1
    // along y, which is 0.1 forward, so a particle facing +x moves 0.1 along x. In the last, 0.06
    // forward and 0.08 left become (-0.06, -0.08) for a particle facing the other way.
    float startHeading;  // the odometry's heading at the step's start
    float particleHeading;
    float dx, dy;  // the step in the odometry's frame
    float expectX, expectY;
  } cases[] = {
      {0.0f, 0.0f, 0.1f, 0.0f, 0.1f, 0.0f},
      {0.0f, std::numbers::pi_v<float> / 2, 0.1f, 0.0f, 0.0f, 0.1f},
      {std::numbers::pi_v<float> / 2, 0.0f, 0.0f, 0.1f, 0.1f, 0.0f},
      {0.0f, std::numbers::pi_v<float>, 0.06f, 0.08f, -0.06f, -0.08f},
  };
  for (const Case& c : cases) {
    ParticleFilter filter(quietConfig(1), std::nullopt, quietOptions());
    filter.setParticles({{makePose(1.0f, 1.0f, c.particleHeading), 1.0}});
    // The 0.2 rad turn must not bend the path. If the step followed the heading halfway through
    // the turn, the first case would end about 1 cm off in y, far beyond the tolerance.
    filter.move(makePose(c.dx, c.dy, 0.2f), c.startHeading, kStart);
    const Pose p = cloudOf(filter)[0].pose;
    EXPECT_NEAR(p.position.x, 1.0f + c.expectX, 1e-5) << c.particleHeading;
    EXPECT_NEAR(p.position.y, 1.0f + c.expectY, 1e-5) << c.particleHeading;
    // For the particle that starts at pi the sum passes pi, so the expected heading has to be
    // wrapped, to about -2.94.
    EXPECT_NEAR(p.heading, wrapAngle(c.particleHeading + 0.2), 1e-5);
  }
}

TEST(ParticleFrameMotion, FollowsTheDocumentedDrawsBitForBit) {
  // Along, across and turn noise are drawn as the table-frame step draws x, y and heading; the
  // sines and cosines equal the C library's. Recomputed here from raw generator words.
  LocalizationConfig config;
  config.particle_count = 5;
  config.rng_seed = 4242;
  const EstimatorOptions options = allOn();
  ParticleFilter filter(config, std::nullopt, options);
  const std::vector<Particle> start = {{makePose(0.5f, 0.5f, 3.1f), 0.2},
                                       {makePose(0.6f, 0.4f, -1.0f), 0.2},
                                       {makePose(0.7f, 0.3f, 0.25f), 0.2},
                                       {makePose(0.8f, 0.2f, 2.0f), 0.2},
                                       {makePose(0.9f, 0.1f, -3.0f), 0.2}};
  filter.setParticles(start);
  const Pose delta = makePose(0.012f, -0.004f, 0.03f);
  const float startHeading = 0.7f;
  filter.move(delta, startHeading, kStart);

  const double dx = delta.position.x, dy = delta.position.y;
  // This rotates the step by minus the starting heading, from the odometry's frame into the
  // robot's: forward along its heading, left across it.
  const double forward = std::cos(double{startHeading}) * dx + std::sin(double{startHeading}) * dy;
  const double left = std::cos(double{startHeading}) * dy - std::sin(double{startHeading}) * dx;
  const double distance = correctlyRoundedHypot(delta.position.x, delta.position.y);
  const double turn = delta.heading;
  // Along and across noise grow with the distance driven, turn noise with both the turn and the
  // distance, and each has a fixed share per step. The turn enters by its absolute value, so
  // turning right does not give a negative sigma.
  ReferenceGaussian along(distance * options.motion.along_noise_per_m +
                          options.motion.step_translation_noise_m);
  ReferenceGaussian across(distance * options.motion.across_noise_per_m +
                           options.motion.step_translation_noise_m);
  ReferenceGaussian turned(std::fabs(turn) * options.motion.heading_noise_per_rad +
                           distance * options.motion.heading_noise_per_m +
                           options.motion.step_heading_noise_rad);
  // The raw generator starts at the filter's seed, so the test also requires that setParticles
  // draws nothing before the step.
  std::mt19937 raw(4242);
  std::vector<Particle> expected = start;
  for (Particle& particle : expected) {
    Pose& p = particle.pose;
    // The order of the draws is part of the contract: along, across, then turn, one particle after
    // another. Swapping two of them would still give a plausible cloud, but not the same bits.
    const double a = forward + along(raw);
    const double b = left + across(raw);
    const double t = turn + turned(raw);
    // The sine and cosine come from the heading before the turn, so they must be taken before the
    // heading is updated below.
    const double c = std::cos(double{p.heading});
    const double s = std::sin(double{p.heading});
    // The sum is formed in double and rounded to float once; rounding the step first could change
    // the last bit.
    p.position.x = static_cast<float>(static_cast<double>(p.position.x) + (c * a - s * b));
    p.position.y = static_cast<float>(static_cast<double>(p.position.y) + (s * a + c * b));
    p.heading = static_cast<float>(wrapAngle(static_cast<double>(p.heading) + t));
  }
  EXPECT_TRUE(sameCloud(cloudOf(filter), expected));
}

TEST(ParticleFrameMotion, AHeadingSpreadBecomesAPositionSpread) {
  // The table-frame step moves every particle alike whatever its heading; the particle-frame
  // step fans them out.
  auto spreadAfterDriving = [](MotionModel model) {
    EstimatorOptions options = quietOptions();
    options.motion.motion_model = model;
    ParticleFilter filter(quietConfig(2000), std::nullopt, options);
    // The position is seeded almost as a point, so any spread across the travel has to come from
    // the headings.
    filter.seed(makePose(1.0f, 1.0f, 0.0f), Eigen::Vector3d(1e-6, 1e-6, 0.1));
    // The stamps are only a nanosecond apart, which is enough here since time merely has to move
    // forward and the step itself does not depend on it. With 50 steps of 1 cm, a heading error of
    // 0.1 rad becomes about 0.5 x 0.1 = 0.05 m sideways.
    for (int k = 0; k < 50; ++k) filter.move(makePose(0.01f, 0.0f, 0.0f), 0.0f, kStart + k);
    return std::sqrt(filter.uncertainty().covariance(1, 1));
  };
  EXPECT_LT(spreadAfterDriving(MotionModel::TableFrame), 1e-4);
  EXPECT_NEAR(spreadAfterDriving(MotionModel::ParticleFrame), 0.5 * 0.1, 0.005)
      << "0.5 m driven with a 0.1 rad heading spread";
}

// --- Weights, injection and the line edge -------------------------------------------------------

Observation poseFix(float x, float y, double sigma) {
  Observation observation;
  observation.pose = makePose(x, y, 0.0f);
  // The infinite heading sigma means that the fix says nothing about the heading, so only x and y
  // are weighed.
  observation.sigma = Eigen::Vector3d(sigma, sigma, kInf);
  return observation;
}

TEST(AccumulatedWeights, EveryObservationMultipliesInUntilResampling) {
  LocalizationConfig config = quietConfig(64);
  // The effective sample size cannot fall below a ratio of zero, so the cloud is not resampled and
  // the products of the weights stay readable.
  config.resample_effective_sample_ratio = 0.0;
  EstimatorOptions options = quietOptions();
  options.weighting.accumulate_weights = true;
  ParticleFilter filter(config, std::nullopt, options);
  filter.seed(makePose(1.0f, 1.0f, 0.0f), Eigen::Vector3d(0.05, 0.05, 0.01));
  const Observation first = poseFix(1.02f, 1.0f, 0.04);
  const Observation second = poseFix(1.0f, 0.97f, 0.03);
  filter.observe(first);
  filter.observe(second);

  std::vector<double> expected;
  double total = 0.0;
  for (const Particle& p : filter.particles()) {
    // Adding log weights multiplies the likelihoods. Scoring after both observations is valid only
    // because nothing has moved or re-drawn the particles in between.
    expected.push_back(std::exp(filter.logWeight(p, first) + filter.logWeight(p, second)));
    total += expected.back();
  }
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // The filter keeps its weights normalised, so the expected products are divided by their sum.
    EXPECT_NEAR(filter.particles()[i].weight, expected[i] / total, 1e-12) << i;
  }
}

TEST(Injection, RedrawsAsTheOptionSays) {
  // A cloud at (1, 1) and a 1 cm fix 2 cm or 30 cm away.
  struct Case {
    // Cloud and fix are both 1 cm wide, about 1.4 cm combined. A fix 2 cm away is then some 1.4
    // sigmas off, which is agreement, while 30 cm is more than 20 sigmas off. Only the
    // OnDisagreement rows depend on that difference.
    Injection injection;
    float fixX;
    bool redraws;
  } cases[] = {
      {Injection::EveryObservation, 1.02f, true},
      {Injection::EveryObservation, 1.3f, true},
      {Injection::Never, 1.3f, false},
      {Injection::OnDisagreement, 1.02f, false},
      {Injection::OnDisagreement, 1.3f, true},
  };
  for (const Case& c : cases) {
    LocalizationConfig config = quietConfig(100);
    config.resample_effective_sample_ratio = 0.0;
    EstimatorOptions options = quietOptions();
    options.weighting.injection = c.injection;
    options.weighting.accumulate_weights = true;
    ParticleFilter filter(config, std::nullopt, options);
    filter.seed(makePose(1.0f, 1.0f, 0.0f), Eigen::Vector3d(0.01, 0.01, 0.01));
    const auto before = cloudOf(filter);
    filter.observe(poseFix(c.fixX, 1.0f, 0.01));
    const auto after = cloudOf(filter);
    // Re-drawing replaces particles from the front of the cloud, so the first one tells whether it
    // happened. The last one must stay in place in all five cases, because the default ratio
    // re-draws only a part.
    const bool moved = before[0].pose != after[0].pose;
    EXPECT_EQ(moved, c.redraws) << static_cast<int>(c.injection) << " at " << c.fixX;
    EXPECT_EQ(before[99].pose, after[99].pose) << "the share follows the injection ratio";
    // Only the far fix is checked: the particles near x = 1 are some 30 sigmas from it, so the
    // re-drawn ones must carry nearly all the weight.
    if (c.redraws && c.fixX > 1.1f) {
      EXPECT_NEAR(filter.estimate().position.x, c.fixX, 0.01)
          << "a fix the cloud cannot explain takes the weight";
    }
  }
}

class LineEdge : public testing::Test {
 protected:
  // One 2 cm line across the table at x = 100 cm: its band's edges lie at 99 and 101 cm.
  static map::WorldMap table() {
    map::WorldMap m;
    m.width_cm = 200.0f;
    m.height_cm = 200.0f;
    m.segments = {{map::SegmentKind::LINE, 100.0f, 0.0f, 100.0f, 200.0f, 2.0f}};
    // The index is rebuilt after the segments are assigned, so that lookups see the new line.
    m.rebuildIndex();
    return m;
  }
  static Observation reading(bool detected) {
    Observation observation;
    observation.pose = Pose{};
    observation.sigma = Eigen::Vector3d(kInf, kInf, kInf);
    // With no say on the pose, the surface reading alone decides the weights. The sensor sits at
    // the robot's origin, so a particle's x is also the x of the sensed point.
    observation.surface_measurements = {
        {Observation::SurfaceKind::LINE, {0.0f, 0.0f}, detected, 0.7}};
    return observation;
  }
};

TEST_F(LineEdge, AChangedReadingScoresTheDistanceToTheEdgeAndAnUnchangedOneTheBand) {
  EstimatorOptions options = quietOptions();
  options.surface.line_edge_likelihood = true;
  options.surface.edge_sigma_cm = 0.2;
  LocalizationConfig config = quietConfig(3);
  config.resample_effective_sample_ratio = 0.0;
  ParticleFilter filter(config, table(), options);
  const std::vector<Particle> cloud = {{makePose(0.99f, 1.0f, 0.0f), 1.0 / 3},    // on the edge
                                       {makePose(1.0f, 1.0f, 0.0f), 1.0 / 3},     // at the centre
                                       {makePose(0.985f, 1.0f, 0.0f), 1.0 / 3}};  // 0.5 cm out
  filter.setParticles(cloud);
  filter.observe(reading(false));  // the sensor's first reading: the band model
  // Putting the cloud back resets poses and weights but not the sensor's last reading. The next
  // observation therefore still counts as a change, from not detected to detected.
  filter.setParticles(cloud);
  filter.observe(reading(true));  // changed: the edge model
  const auto w = filter.particles();
  const double s = 0.2;
  auto edgeLikelihood = [&](double edgeCm) { return std::exp(-0.5 * (edgeCm / s) * (edgeCm / s)); };
  // With a sigma of 0.2 cm the distances 0, 1 and 0.5 cm score 1, exp(-12.5) and exp(-3.125), or
  // about 1, 0.000004 and 0.044. The particle on the edge thus takes about 0.96 of the weight, and
  // the one at the line's centre next to nothing.
  const double total = edgeLikelihood(0.0) + edgeLikelihood(1.0) + edgeLikelihood(0.5);
  EXPECT_NEAR(w[0].weight, edgeLikelihood(0.0) / total, 1e-5);
  EXPECT_NEAR(w[1].weight, edgeLikelihood(1.0) / total, 1e-5);
  EXPECT_NEAR(w[2].weight, edgeLikelihood(0.5) / total, 1e-5);

  // Unchanged since: the band model, as the plain filter scores it.
  filter.setParticles(cloud);
  filter.observe(reading(true));
  ParticleFilter plain = specifiedFilter(config, table());
  plain.setParticles(cloud);
  // This filter has seen no earlier reading and has the edge option off, so it scores by the band
  // alone and gives the reference for an unchanged reading.
  plain.observe(reading(true));
  EXPECT_TRUE(sameCloud(cloudOf(filter), cloudOf(plain)));
}

// --- Uncertainty ------------------------------------------------------------------------------

TEST(Uncertainty, IsTheWeightedCovarianceWithTheHeadingAboutItsCircularMean) {
  // Headings straddle +-pi, so a plain mean of them would be far off.
  std::mt19937 rng(5);
  std::normal_distribution<double> noise(0.0, 1.0);
  std::uniform_real_distribution<double> unit(0.1, 1.0);
  std::vector<Particle> cloud;
  for (int i = 0; i < 500; ++i) {
    const double x = 1.0 + 0.03 * noise(rng);
    // The heading is centred at 3.1 with a spread of 0.1, so many values pass pi and wrap to the
    // negative side. The last term ties it to x, which gives the covariance a cross term to check.
    const double heading = 3.1 + 0.1 * noise(rng) + 0.5 * (x - 1.0);
    cloud.push_back({makePose(static_cast<float>(x), static_cast<float>(2.0 + 0.02 * noise(rng)),
                              static_cast<float>(wrapAngle(heading))),
                     unit(rng)});
  }
  ParticleFilter filter(LocalizationConfig{}, std::nullopt, EstimatorOptions::specified());
  filter.setParticles(cloud);
  const Uncertainty u = filter.uncertainty();

  // Direct computation in long double.
  long double w = 0, mx = 0, my = 0, s = 0, c = 0, sq = 0;
  for (const Particle& p : cloud) {
    w += p.weight;
    mx += p.weight * p.pose.position.x;
    my += p.weight * p.pose.position.y;
    s += p.weight * std::sin(static_cast<long double>(p.pose.heading));
    c += p.weight * std::cos(static_cast<long double>(p.pose.heading));
    sq += p.weight * p.weight;
  }
  mx /= w;
  my /= w;
  // The mean direction comes from the summed sines and cosines. They need no division by the total
  // weight, because atan2 depends only on their ratio and signs.
  const long double mh = std::atan2(s, c);
  long double cov[3][3] = {};
  for (const Particle& p : cloud) {
    // The difference is wrapped into one turn around the mean. A particle at -3.1 with the mean at
    // 3.1 is then about 0.08 rad away and not 6.2.
    long double dh = p.pose.heading - mh;
    while (dh >= std::numbers::pi_v<long double>) dh -= 2 * std::numbers::pi_v<long double>;
    while (dh < -std::numbers::pi_v<long double>) dh += 2 * std::numbers::pi_v<long double>;
    const long double d[3] = {p.pose.position.x - mx, p.pose.position.y - my, dh};
    for (int a = 0; a < 3; ++a) {
      for (int b = 0; b < 3; ++b) cov[a][b] += p.weight * d[a] * d[b] / w;
    }
  }
  for (int a = 0; a < 3; ++a) {
    for (int b = 0; b < 3; ++b) {
      EXPECT_NEAR(u.covariance(a, b), static_cast<double>(cov[a][b]), 1e-12) << a << b;
    }
  }
  EXPECT_GT(u.covariance(0, 2), 0.0) << "the heading follows x: a cross term";
  // The noise of 0.1 and the part that follows x, 0.5 x 0.03 = 0.015, are independent, so their
  // squares add: the square root of 0.01 + 0.000225 is about 0.101.
  EXPECT_NEAR(std::sqrt(u.covariance(2, 2)), 0.1 * std::sqrt(1 + 0.5 * 0.5 * 0.03 * 0.03 / 0.01),
              0.01);
  // The squared sum of the weights over the sum of their squares does not change when all weights
  // are scaled, so the unnormalised weights drawn here can be used directly.
  EXPECT_NEAR(u.effective_sample_size, static_cast<double>(w * w / sq), 1e-9);
  EXPECT_EQ(u.particle_count, 500u);
}

TEST(Uncertainty, OfAnEmptyAndOfAUniformCloud) {
  ParticleFilter filter = specifiedFilter();
  // An empty cloud has no weight to divide by, so it must report zeros and not NaN.
  EXPECT_EQ(filter.uncertainty().particle_count, 0u);
  EXPECT_EQ(filter.uncertainty().covariance, Eigen::Matrix3d::Zero());
  filter.seed(makePose(1, 1, 0), Eigen::Vector3d(0.1, 0.2, 0.3));
  const Uncertainty u = filter.uncertainty();
  EXPECT_EQ(u.particle_count, 128u);
  // With equal weights each particle counts fully, so the effective size equals the count. The
  // spread below is only a sample of 128: its own error is about 0.2 / sqrt(256) = 0.0125, well
  // inside the tolerance of 0.04.
  EXPECT_NEAR(u.effective_sample_size, 128.0, 1e-9);
  EXPECT_NEAR(std::sqrt(u.covariance(1, 1)), 0.2, 0.04);
}

TEST(Uncertainty, ASeedingObservationSpreadsTheCloudByItsSigmasWhenAsked) {
  Observation start;
  start.pose = makePose(0.3f, 1.7f, -1.5f);
  start.sigma = Eigen::Vector3d(0.01, 0.02, 0.03);
  for (const bool spread : {false, true}) {
    EstimatorOptions options = EstimatorOptions::specified();
    options.timing.seed_with_observation_sigma = spread;
    // Injection would re-draw part of the cloud around the fix and mix a second spread into the
    // one being measured.
    options.weighting.injection = Injection::Never;
    ParticleFilter filter(quietConfig(4000), std::nullopt, options);
    OdometryTracker tracker;
    // The filter holds no particles yet, so this observation seeds the cloud and then also weighs
    // it.
    tracker.observe(filter, start);
    const Eigen::Matrix3d cov = filter.uncertainty().covariance;
    // Weighted by the observation itself, the seeded spread narrows by a factor of sqrt(2).
    const double expectX = spread ? 0.01 / std::sqrt(2.0) : 1e-4;
    EXPECT_NEAR(std::sqrt(cov(0, 0)), expectX, 0.1 * expectX) << spread;
    EXPECT_NEAR(std::sqrt(cov(1, 1)), spread ? 0.02 / std::sqrt(2.0) : 1e-4, spread ? 0.002 : 2e-5);
  }
}

// --- Late observations ------------------------------------------------------------------------

// Quiet, but every observation re-draws the whole cloud around its pose.
EstimatorOptions snapping() {
  EstimatorOptions options = quietOptions();
  options.weighting.injection = Injection::EveryObservation;
  return options;
}

LocalizationConfig snapConfig(int particles = 256) {
  LocalizationConfig config = quietConfig(particles);
  // Together with injection at each observation, a ratio of 1 leaves no old particle in place, so
  // the estimate after a fix shows only where the fix was carried to.
  config.observation_injection_ratio = 1.0;
  return config;
}

// A robot driving straight along the odometry's x at 0.5 m/s, ticked every 10 ms from kStart.
struct Drive {
  ParticleFilter filter = specifiedFilter();
  OdometryTracker tracker;
  std::int64_t now = kStart;
  float odometryX = 0.0f;

  explicit Drive(EstimatorOptions options = quietOptions(),
                 LocalizationConfig config = quietConfig())
      : filter(config, std::nullopt, options) {
    // The first reading only sets the anchor and starts the clock at kStart, so each later tick is
    // a full step and n ticks give n x 10 ms of history.
    tracker.apply(filter, makePose(0, 0, 0), now);
  }
  // A step of zero leaves the robot standing while time and history still move on.
  void ticks(int count, float step = 0.005f) {
    for (int k = 0; k < count; ++k) {
      odometryX += step;
      tracker.apply(filter, makePose(odometryX, 0, 0), now += 10 * kMs);
    }
  }
};

Observation tightFix(float x, float y, float heading) {
  Observation observation;
  observation.pose = makePose(x, y, heading);
  observation.sigma = Eigen::Vector3d(1e-4, 1e-4, 1e-4);
  return observation;
}

TEST(LateObservation, AStationaryRobotsLateFixEqualsAFixNow) {
  Drive now, late;
  now.ticks(30, 0.0f);
  late.ticks(30, 0.0f);
  const Observation fix = tightFix(1.0f, 0.5f, 0.3f);
  now.tracker.observe(now.filter, {fix, {}, now.now});
  late.tracker.observe(late.filter, {fix, {}, late.now - 200 * kMs});
  // Without motion since the capture there is nothing to add to the fix. Both filters share a seed
  // and took the same steps, so even the re-weighted clouds must be equal bit for bit.
  EXPECT_TRUE(sameCloud(cloudOf(late.filter), cloudOf(now.filter)));
  EXPECT_TRUE(samePose(late.filter.estimate(), now.filter.estimate()));
}

TEST(LateObservation, IsCarriedForwardInTheObservedPosesOwnFrame) {
  // The odometry counts x along the robot's travel; on the table the robot faces +y. A fix
  // captured 80 ms ago at (1, 0.5) lands where the robot is now: 4 cm further along +y.
  Drive drive(snapping(), snapConfig());
  drive.ticks(20);
  const float quarter = std::numbers::pi_v<float> / 2;
  drive.tracker.observe(drive.filter, {tightFix(1.0f, 0.5f, quarter), {}, drive.now - 80 * kMs});
  const Pose estimate = drive.filter.estimate();
  EXPECT_NEAR(estimate.position.x, 1.0, 1e-3);
  EXPECT_NEAR(estimate.position.y, 0.54, 1e-3);
  EXPECT_NEAR(estimate.heading, quarter, 1e-3);

  // Between ticks: captured 5 ms after a tick, half that step lies after it.
  Drive between(snapping(), snapConfig());
  between.ticks(20);
  between.tracker.observe(between.filter, {tightFix(1.0f, 0.5f, 0.0f), {}, between.now - 15 * kMs});
  // 15 ms is one whole step and half of another: 5 mm + 2.5 mm = 7.5 mm. Rounding to the nearest
  // tick would give 1.005 or 1.010 and miss the tolerance.
  EXPECT_NEAR(between.filter.estimate().position.x, 1.0075, 1e-3);
}

TEST(LateObservation, OutOfOrderWithinTheHistoryIsFine) {
  // The true pose at each tick is (odometry x + 1, 0.5, 0); fixes arrive newest first, and each
  // puts the estimate where the robot is now.
  Drive drive(snapping(), snapConfig());
  drive.ticks(100);
  const float x = drive.odometryX;
  // The ages in ms go up and down, so a fix may be older or newer than the one before it. The
  // last, 1000 ms, reaches exactly to the first reading, 100 ticks back.
  for (const int age : {40, 200, 0, 1000}) {
    // At 0.5 mm per ms, a fix 200 ms old shows the robot 0.1 m behind its present place, and the
    // filter has to add that distance again.
    drive.tracker.observe(drive.filter,
                          {tightFix(1.0f + x - 0.0005f * static_cast<float>(age), 0.5f, 0.0f),
                           {},
                           drive.now - age * kMs});
    EXPECT_NEAR(drive.filter.estimate().position.x, 1.0f + x, 1e-3) << age;
    EXPECT_NEAR(drive.filter.estimate().position.y, 0.5, 1e-3) << age;
  }
}

TEST(LateObservation, ASigmaWidensWithTheMotionSinceTheCapture) {
  // Re-drawn around a fix captured long ago, particles spread wider than the fix's own sigma.
  auto spreadOfRedrawn = [](std::int64_t age) {
    EstimatorOptions options = snapping();
    options.motion.along_noise_per_m = 0.1;
    Drive drive(options, snapConfig(4000));
    // 150 ticks give 1.5 s of history, enough for the capture one second back.
    drive.ticks(150);
    Observation fix = tightFix(1.0f, 0.5f, 0.0f);
    fix.sigma = Eigen::Vector3d(0.001, kInf, kInf);
    drive.tracker.observe(drive.filter, {fix, {}, drive.now - age});
    // The sums leave the weights out on purpose: the spread wanted is that of the re-drawn
    // positions, and weighing by the fix would narrow it.
    double sum = 0.0, squares = 0.0;
    for (const Particle& p : drive.filter.particles()) {
      sum += p.pose.position.x;
      // The product is formed in double because the variance, about 1e-6, is a small difference
      // between two numbers near 1 and would be lost in float rounding.
      squares += static_cast<double>(p.pose.position.x) * p.pose.position.x;
    }
    const double n = static_cast<double>(drive.filter.particles().size());
    return std::sqrt(squares / n - (sum / n) * (sum / n));
  };
  EXPECT_NEAR(spreadOfRedrawn(0), 0.001, 2e-4);
  // 1 s of driving, 100 steps of 5 mm: along noise 0.1 x 5 mm a step, 5 mm over the second.
  EXPECT_NEAR(spreadOfRedrawn(1000 * kMs), std::sqrt(0.001 * 0.001 + 0.005 * 0.005), 0.0005);
}

TEST(LateObservation, SurfaceReadingsAreScoredWhereEachParticleWasAtTheCapture) {
  // A line across the table at x = 1 m; 10 cm ago (200 ms) the line sensor was on it. The
  // particles now 10 cm past the line explain that; those now on it do not.
  map::WorldMap table;
  table.width_cm = 300.0f;
  table.height_cm = 200.0f;
  table.segments = {{map::SegmentKind::LINE, 100.0f, 0.0f, 100.0f, 200.0f, 2.0f}};
  table.rebuildIndex();
  LocalizationConfig config = quietConfig(2);
  config.resample_effective_sample_ratio = 0.0;
  ParticleFilter filter(config, table, quietOptions());
  OdometryTracker tracker;
  tracker.apply(filter, makePose(0, 0, 0), kStart);
  filter.setParticles({{makePose(1.0f, 0.5f, 0.0f), 0.5}, {makePose(1.0f, 0.5f, 0.0f), 0.5}});
  std::int64_t now = kStart;
  for (int k = 1; k <= 20; ++k)
    tracker.apply(filter, makePose(0.005f * static_cast<float>(k), 0, 0), now += 10 * kMs);
  // The particles are placed by hand after the drive, and the recorded steps stay usable for
  // looking back. Taken back 10 cm, the first was at x = 1.0, on the line, and the second at 0.9,
  // well off its 2 cm band.
  filter.setParticles({{makePose(1.1f, 0.5f, 0.0f), 0.5}, {makePose(1.0f, 0.5f, 0.0f), 0.5}});
  Observation line;
  line.sigma = Eigen::Vector3d(kInf, kInf, kInf);
  line.surface_measurements = {{Observation::SurfaceKind::LINE, {0.0f, 0.0f}, true, 0.7}};
  tracker.observe(filter, {line, {}, now - 200 * kMs});
  // Resampling is off, so index 0 is still the first particle.
  EXPECT_GT(filter.particles()[0].weight, 0.99);
}

TEST(LateObservation, TooOldInTheFutureOrWithoutAClockIsRefusedAndChangesNothing) {
  struct Case {
    const char* name;
    // The time is subtracted from the latest step, so -1 is a capture one nanosecond ahead of it.
    // A bare filter has no other clock to judge by, so even that is refused.
    std::int64_t before;  // capture time relative to the latest step
    const char* says;
  } cases[] = {
      {"in the future", -1, "in the future"},
      {"older than the history", 1500 * kMs + 1, "older than the odometry history"},
  };
  for (const Case& c : cases) {
    Drive drive;
    // 300 ticks cover 3 s, twice the history, so the second case is refused for the history's
    // length and not for lack of driving.
    drive.ticks(300);
    const ParticleFilter before = drive.filter;
    try {
      drive.tracker.observe(drive.filter, {tightFix(1, 1, 0), {}, drive.now - c.before});
      ADD_FAILURE() << c.name << " was accepted";
    } catch (const std::invalid_argument& error) {
      EXPECT_NE(std::string(error.what()).find(c.says), std::string::npos) << error.what();
    }
    EXPECT_TRUE(sameState(drive.filter, before)) << c.name;
  }
  Drive edge;
  edge.ticks(300);
  // The limit itself is included: exactly 1500 ms is accepted, one nanosecond more was refused
  // above.
  EXPECT_NO_THROW(
      edge.tracker.observe(edge.filter, {tightFix(1, 1, 0), {}, edge.now - 1500 * kMs}));

  Drive young;  // only 50 ms of history so far
  young.ticks(5);
  // The capture is 10 ms older than the first reading, so it is refused although it is far younger
  // than the history's limit.
  EXPECT_THROW(young.tracker.observe(young.filter, {tightFix(1, 1, 0), {}, young.now - 60 * kMs}),
               std::invalid_argument);
  ParticleFilter untimed = specifiedFilter();
  untimed.seed(makePose(1, 1, 0));
  // Seeding gives the filter particles but no time, so a capture stamp has nothing to be compared
  // with.
  EXPECT_THROW(untimed.observe({tightFix(1, 1, 0), {}, kStart}), std::invalid_argument);
  untimed.advanceClock(kStart);
  untimed.move(makePose(0.01f, 0, 0));
  EXPECT_EQ(untimed.clock(), std::nullopt) << "an untimed step stops the clock";
}

TEST(TimedTicks, TimeRunningBackwardsIsRefusedAndChangesNothing) {
  Drive drive;
  drive.ticks(3);
  const ParticleFilter before = drive.filter;
  const OdometryTracker tracker = drive.tracker;
  EXPECT_THROW(drive.tracker.apply(drive.filter, makePose(0.5f, 0, 0), drive.now - 1),
               std::invalid_argument);
  EXPECT_THROW(drive.filter.move(makePose(0.01f, 0, 0), 0.0f, drive.now - 1),
               std::invalid_argument);
  EXPECT_THROW(drive.filter.advanceClock(drive.now - 1), std::invalid_argument);
  EXPECT_TRUE(sameState(drive.filter, before));
  // The anchor must survive the refused reading as well. Had it moved to 0.5, the next tick would
  // measure from there and the motion up to it would be lost.
  EXPECT_EQ(drive.tracker.anchor(), tracker.anchor());
  // Re-anchoring readings move the clock on without moving the cloud.
  drive.tracker.apply(drive.filter, makePose(3.0f, 0, 0), drive.now + 10 * kMs);  // a jump
  // A reading 3 m away in one tick is taken as a jump, so the tracker measures from the new place
  // without driving the cloud there. The clock still has to advance, or later stamps would be
  // judged against an old time.
  EXPECT_EQ(drive.filter.clock(), drive.now + 10 * kMs);
  EXPECT_TRUE(sameCloud(cloudOf(drive.filter), cloudOf(before)));
}

}  // namespace
}  // namespace libdrom::localization
