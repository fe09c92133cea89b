// The recovery that keeps what it knew: the mixture of the kept cloud and the re-drawn
// particles, candidates picked by the readings, a re-draw region bounded by the largest shove,
// and the hold-off after a re-anchor.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "libdrom/localization/particle_filter.hpp"
#include "recovery/consistent_sampling.hpp"
#include "test_support.hpp"

namespace libdrom::localization {
namespace {

using testing_support::makePose;
using testing_support::sameCloud;
using testing_support::samePose;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::int64_t kStepNs = 10'000'000;  // 100 Hz
constexpr double kPi = 3.141592653589793;

std::vector<Particle> cloudOf(std::initializer_list<double> logWeights) {
  std::vector<Particle> cloud;
  float x = 0.0f;
  for (double w : logWeights) cloud.push_back({makePose(x += 0.1f, 0.0f, 0.0f), w});
  return cloud;
}

TEST(ConsistentSampling, EachSideOfTheMixtureHoldsItsPriorTimesItsEvidence) {
  struct Case {
    const char* what;
    std::size_t size, redrawn;
    double prior, logKept, logRegion;
    double redrawnMass;  // what the re-drawn particles hold together afterwards
  } cases[] = {
      {"equal evidence", 4, 2, 0.3, 0.0, 0.0, 0.3},
      {"the region explains it three times better", 4, 2, 0.5, 0.0, std::log(3.0), 0.75},
      {"the kept cloud explains nothing", 4, 1, 0.2, -kInf, 0.0, 1.0},
      {"no candidate explains it", 4, 3, 0.9, 0.0, -kInf, 0.0},
      {"nothing re-drawn", 3, 0, 0.5, 0.0, 0.0, 0.0},
      {"nothing kept", 3, 3, 0.5, 0.0, 0.0, 1.0},
  };
  for (const Case& c : cases) {
    std::vector<Particle> cloud(c.size);
    detail::weighMixture(cloud, c.redrawn, c.prior, c.logKept, c.logRegion);
    double redrawn = 0.0, total = 0.0;
    for (std::size_t i = 0; i < cloud.size(); ++i) {
      total += cloud[i].weight;
      if (i < c.redrawn) redrawn += cloud[i].weight;
      // Within a side, every particle holds the same.
      const std::size_t first = i < c.redrawn ? 0 : c.redrawn;
      EXPECT_EQ(cloud[i].weight, cloud[first].weight) << c.what << " " << i;
    }
    EXPECT_NEAR(total, 1.0, 1e-12) << c.what;
    EXPECT_NEAR(redrawn, c.redrawnMass, 1e-12) << c.what;
  }
}

TEST(ConsistentSampling, CandidatesTheReadingsRuleOutAreNeverPicked) {
  // Likelihoods 0, 1, 0 and 3: only the second and the last are picked, three times as often
  // the last, and the region's evidence is their mean, 1.
  std::vector<Particle> candidates = cloudOf({-kInf, 0.0, -kInf, std::log(3.0)});
  std::vector<Particle> buffer;
  const double logMean = detail::pickConsistent(candidates, buffer, 0.5, 8);
  EXPECT_NEAR(logMean, 0.0, 1e-12);
  ASSERT_EQ(candidates.size(), 8u);
  int second = 0, last = 0;
  for (const Particle& p : candidates) {
    if (p.pose.position.x == 0.2f) ++second;
    if (p.pose.position.x == 0.4f) ++last;
  }
  EXPECT_EQ(second, 2);
  EXPECT_EQ(last, 6);

  // Nothing explains the observation: nothing is picked.
  std::vector<Particle> none = cloudOf({-kInf, -kInf});
  EXPECT_EQ(detail::pickConsistent(none, buffer, 0.5, 4), -kInf);
  EXPECT_TRUE(none.empty());
}

// One 2 cm line across a 200 x 200 cm table at x = 100 cm, one line sensor at the robot's
// centre; the filter stands still on the clock while observations arrive.
class ConsistentRecovery : public testing::Test {
 protected:
  static map::WorldMap table() {
    map::WorldMap m;
    m.width_cm = 200.0f;
    m.height_cm = 200.0f;
    m.segments = {{map::SegmentKind::LINE, 100.0f, 0.0f, 100.0f, 200.0f, 2.0f}};
    m.rebuildIndex();
    return m;
  }
  static EstimatorOptions options() {
    EstimatorOptions o = EstimatorOptions::specified();
    o.recovery.detect_collisions = true;
    o.recovery.fit_short_s = 0.2;
    o.recovery.fit_long_s = 1.0;
    o.recovery.fit_drop_ratio = 0.0;
    o.recovery.unexplained_reading_cm = 5.0;
    o.recovery.recovery_share = 0.5;
    o.recovery.recovery_radius_m = 0.15;
    o.recovery.recovery_radius_per_s = 1.0;
    o.recovery.recovery_heading_rad = 0.2;
    o.recovery.recovery_heading_per_s = 1.0;
    o.recovery.recovery_max_shift_m = 0.2;
    o.recovery.recovery_max_turn_rad = 0.3;
    o.recovery.recovery_spread_sigmas = 3.0;
    o.recovery.recovery_moved_prior = 0.5;
    o.recovery.recovery_candidates = 8;
    o.recovery.detect_holdoff_s = 0.0;
    o.weighting.injection = Injection::Never;
    o.weighting.accumulate_weights = true;
    return o;
  }
  static Observation reading(bool onLine) {
    Observation observation;
    observation.sigma = Eigen::Vector3d(kInf, kInf, kInf);
    observation.surface_measurements = {
        {Observation::SurfaceKind::LINE, {0.0f, 0.0f}, onLine, 0.7}};
    return observation;
  }
  static ParticleFilter seeded(const EstimatorOptions& o, float x) {
    LocalizationConfig c;
    c.particle_count = 200;
    c.rng_seed = 1234;
    ParticleFilter filter(c, table(), o);
    filter.seed(makePose(x, 1.0f, 0.0f), Eigen::Vector3d(0.005, 0.005, 0.01));
    filter.advanceClock(0);
    return filter;
  }
  static void observeAt(ParticleFilter& filter, std::int64_t& now, const Observation& o) {
    now += kStepNs;
    filter.advanceClock(now);
    filter.observe(o);
  }
};

TEST_F(ConsistentRecovery, RedrawnParticlesLieWhereTheReadingFitsWithinTheShoveBound) {
  // Pushed onto the line 10 cm away: every re-drawn particle sits on the line, within the
  // largest shove plus the cloud's spread, and they take the weight the old cloud, which
  // cannot explain the reading, loses.
  ParticleFilter filter = seeded(options(), 0.9f);
  std::int64_t now = 0;
  for (int i = 0; i < 20; ++i) observeAt(filter, now, reading(false));
  observeAt(filter, now, reading(true));

  const RecoveryStatus& status = filter.recoveryStatus();
  ASSERT_EQ(status.detections, 1u);
  const CollisionEvent& event = status.last;
  EXPECT_EQ(event.redrawn, 100u);
  EXPECT_EQ(event.particle_count, 200u);
  EXPECT_GE(event.radius_m, 0.2);
  EXPECT_LE(event.radius_m, 0.2 + 3.0 * 0.01);
  EXPECT_GE(event.heading_rad, 0.3);
  EXPECT_LE(event.heading_rad, 0.3 + 3.0 * 0.02);
  double redrawnMass = 0.0;
  const auto cloud = filter.particles();
  for (std::size_t i = 0; i < event.redrawn; ++i) {
    const Pose& p = cloud[i].pose;
    EXPECT_NEAR(p.position.x, 1.0, 0.03) << i;
    EXPECT_LE(std::hypot(p.position.x - event.estimate.position.x,
                         p.position.y - event.estimate.position.y),
              event.radius_m + 1e-6);
    redrawnMass += cloud[i].weight;
  }
  EXPECT_GT(redrawnMass, 0.99);
  EXPECT_NEAR(filter.estimate().position.x, 1.0, 0.02);
}

TEST_F(ConsistentRecovery, NoCollisionIsCountedDuringTheHoldOffAfterAReAnchor) {
  // A pose observation re-anchors the cloud; an unexplained reading 0.5 s later counts
  // without the hold-off only, one 1.5 s later with it too.
  struct Case {
    const char* what;
    double holdoffS;
    int waitSteps;
    std::uint64_t detections;
  } cases[] = {
      {"off", 0.0, 50, 1},
      {"within the hold-off", 1.0, 50, 0},
      {"after the hold-off", 1.0, 150, 1},
  };
  for (const Case& c : cases) {
    EstimatorOptions o = options();
    o.recovery.detect_holdoff_s = c.holdoffS;
    ParticleFilter filter = seeded(o, 0.6f);
    std::int64_t now = 0;
    for (int i = 0; i < 150; ++i) observeAt(filter, now, reading(false));
    Observation fix;
    fix.pose = makePose(0.6f, 1.0f, 0.0f);
    fix.sigma = Eigen::Vector3d(0.01, 0.01, kInf);
    observeAt(filter, now, fix);
    for (int i = 0; i < c.waitSteps; ++i) observeAt(filter, now, reading(false));
    // The cloud is put back 40 cm off the line, and the sensor reads it.
    filter.seed(makePose(0.6f, 1.0f, 0.0f), Eigen::Vector3d(0.005, 0.005, 0.01));
    observeAt(filter, now, reading(true));
    EXPECT_EQ(filter.recoveryStatus().detections, c.detections) << c.what;
  }
}

TEST_F(ConsistentRecovery, ADistanceReadingBeyondTheWallForEveryParticleCountsAtOnce) {
  // Facing the border 110 cm ahead, with distance readings alone: an echo far beyond the wall
  // counts, one nearer (an opponent) or none does not, nor anything with the option off or
  // during the hold-off, which the first distance reading starts.
  struct Case {
    const char* what;
    double sigmas, holdoffS;
    bool echo;
    float distanceCm;
    std::uint64_t detections;
  } cases[] = {
      {"at the wall", 6.0, 0.0, true, 110.0f, 0},
      {"30 cm beyond it", 6.0, 0.0, true, 140.0f, 1},
      {"30 cm short of it", 6.0, 0.0, true, 80.0f, 0},
      {"no echo", 6.0, 0.0, false, 0.0f, 0},
      {"beyond it, the option off", 0.0, 0.0, true, 140.0f, 0},
      {"beyond it, within a 1 s hold-off", 6.0, 1.0, true, 140.0f, 0},
  };
  for (const Case& c : cases) {
    EstimatorOptions o = options();
    o.recovery.unexplained_reading_cm = 0.0;
    o.recovery.unexplained_range_sigmas = c.sigmas;
    o.recovery.detect_holdoff_s = c.holdoffS;
    ParticleFilter filter = seeded(o, 0.9f);
    RangeReading ahead;
    ahead.max_range_cm = 300.0f;
    Observation none;
    none.sigma = Eigen::Vector3d(kInf, kInf, kInf);
    std::int64_t now = 0;
    auto observeRange = [&](bool echo, float distanceCm) {
      RangeReading r = ahead;
      r.echo = echo;
      r.distance_cm = distanceCm;
      now += kStepNs;
      filter.advanceClock(now);
      filter.observe(Measurement(none, {r}));
    };
    for (int i = 0; i < 20; ++i) observeRange(true, 110.0f);
    ASSERT_EQ(filter.recoveryStatus().detections, 0u) << c.what;
    observeRange(c.echo, c.distanceCm);
    EXPECT_EQ(filter.recoveryStatus().detections, c.detections) << c.what;
    if (c.detections > 0) {
      EXPECT_EQ(filter.recoveryStatus().last.cause, CollisionEvent::Cause::UnexplainedReading)
          << c.what;
    }
  }
}

TEST_F(ConsistentRecovery, AReadingAHeadingWithinTheTurnSlackExplainsDoesNotCountRightAfterASpin) {
  // A line sensor 30 cm to the left reads the line 3 cm beyond where the cloud puts it: a
  // heading 7 degrees clockwise explains it, about the slack a tenth of a quarter spin leaves
  // as it fades. Right after the spin it does not count; without the slack, long after the
  // spin, or 7 cm beyond, it does.
  struct Case {
    const char* what;
    double share;
    int waitSteps;
    float x;  // m; the sensor 3 cm (0.97) or 7 cm (0.93) short of the line's centre
    std::uint64_t detections;
  } cases[] = {
      {"right after the spin", 0.1, 0, 0.97f, 0},
      {"no slack", 0.0, 0, 0.97f, 1},
      {"3 s after the spin", 0.1, 300, 0.97f, 1},
      {"beyond the slack", 0.1, 0, 0.93f, 1},
  };
  for (const Case& c : cases) {
    EstimatorOptions o = options();
    o.motion.motion_model = MotionModel::ParticleFrame;
    o.motion.heading_noise_per_rad = 0.0;
    o.motion.step_heading_noise_rad = 0.0;
    o.recovery.fit_short_s = 1.0;
    o.recovery.unexplained_reading_cm = 1.0;
    o.recovery.detect_turn_share = c.share;
    LocalizationConfig config;
    config.particle_count = 200;
    config.rng_seed = 1234;
    ParticleFilter filter(config, table(), o);
    const float start = static_cast<float>(-kPi / 2.0);
    filter.seed(makePose(c.x, 1.0f, start), Eigen::Vector3d(0.002, 0.002, 0.002));
    std::int64_t now = 0;
    filter.advanceClock(now);
    const auto sensorOn = [](bool on) {
      Observation observation = reading(on);
      observation.surface_measurements[0].sensor = {0.0f, 30.0f};
      return observation;
    };
    // A quarter spin in place, counter-clockwise, in 50 steps.
    const float step = static_cast<float>(kPi / 2.0 / 50.0);
    for (int i = 0; i < 50; ++i) {
      now += kStepNs;
      filter.move(makePose(0.0f, 0.0f, step), start + step * static_cast<float>(i), now);
    }
    for (int i = 0; i < c.waitSteps; ++i) observeAt(filter, now, sensorOn(false));
    ASSERT_EQ(filter.recoveryStatus().detections, 0u) << c.what;
    observeAt(filter, now, sensorOn(true));
    EXPECT_EQ(filter.recoveryStatus().detections, c.detections) << c.what;
  }
}

TEST_F(ConsistentRecovery, APoseObservationFarFromTheCloudCountsAtOnceEvenInTheHoldOff) {
  // The cloud stands at x = 0.6 m, heading 0 (deviations 5 mm and 0.01 rad); a wall squaring
  // fixes x and the heading with deviations of 1 cm and 0.02 rad. Far off on either axis, it
  // counts even within the hold-off its own re-anchoring starts, and the re-draw takes x from
  // it; near, with the option off, or the heading within a spin's slack, it does not.
  struct Case {
    const char* what;
    double sigmas;
    float x, heading;  // the squaring's pose
    double turnShare;
    std::uint64_t detections;
  } cases[] = {
      {"10 cm off across the wall", 5.0, 0.7f, 0.0f, 0.0, 1},
      {"2 cm off", 5.0, 0.62f, 0.0f, 0.0, 0},
      {"10 cm off, the option off", 0.0, 0.7f, 0.0f, 0.0, 0},
      {"turned 10 degrees", 5.0, 0.6f, 0.1745f, 0.0, 1},
      {"turned 10 degrees within a spin's slack", 5.0, 0.6f, 0.1745f, 0.1, 0},
  };
  for (const Case& c : cases) {
    EstimatorOptions o = options();
    o.motion = testing_support::quietOptions().motion;
    o.recovery.detect_holdoff_s = 1.0;
    o.recovery.anchor_disagreement_sigmas = c.sigmas;
    o.recovery.detect_turn_share = c.turnShare;
    ParticleFilter filter = seeded(o, 0.6f);
    std::int64_t now = 0;
    for (int i = 0; i < 150; ++i) observeAt(filter, now, reading(false));
    // A quick half spin and back leaves the slack without turning the cloud.
    for (const float turn : {1.5708f, -1.5708f}) {
      now += kStepNs;
      filter.move(makePose(0.0f, 0.0f, turn), filter.estimate().heading, now);
    }
    Observation squaring;
    squaring.pose = makePose(c.x, 1.0f, c.heading);
    squaring.sigma = Eigen::Vector3d(0.01, kInf, 0.02);
    observeAt(filter, now, squaring);
    EXPECT_EQ(filter.recoveryStatus().detections, c.detections) << c.what;
    if (c.detections > 0) {
      EXPECT_EQ(filter.recoveryStatus().last.cause, CollisionEvent::Cause::UnexplainedReading)
          << c.what;
      EXPECT_NEAR(filter.estimate().position.x, c.x, 0.02) << c.what;
    }
  }
}

TEST(CollisionDetectorTurnSlack, GrowsByTheShareOfEachTurnAndFadesWithTheShortFit) {
  CollisionOptions o;
  o.fit_short_s = 0.5;
  o.detect_turn_share = 0.1;
  CollisionDetector detector(o);
  EXPECT_EQ(detector.turnSlack(0), 0.0) << "fresh";
  detector.noteTurn(1.0, 1'000'000'000);
  detector.noteTurn(-0.5, 1'000'000'000);
  EXPECT_NEAR(detector.turnSlack(1'000'000'000), 0.15, 1e-12) << "either way adds";
  EXPECT_NEAR(detector.turnSlack(1'500'000'000), 0.15 * std::exp(-1.0), 1e-12) << "fades";
  detector.noteTurn(0.2, 1'500'000'000);
  EXPECT_NEAR(detector.turnSlack(1'500'000'000), 0.15 * std::exp(-1.0) + 0.02, 1e-12);
  EXPECT_EQ(detector.turnSlack(1'000'000'000), detector.clocks().turn_slack)
      << "a clock behind it reads it as it was";

  // A saved detector carries it; one with the share at 0 never leaves its fresh state.
  CollisionDetector copy(o);
  copy.restore(detector.status(), detector.clocks());
  EXPECT_EQ(copy.turnSlack(2'000'000'000), detector.turnSlack(2'000'000'000));
  CollisionDetector off(CollisionOptions{});
  off.noteTurn(3.0, 1'000'000'000);
  EXPECT_EQ(off.clocks().turn_slack, 0.0);
  EXPECT_EQ(off.turnSlack(1'000'000'000), 0.0);
}

TEST_F(ConsistentRecovery, ReplaysBitForBitAndACopyStaysIdentical) {
  // A drive toward the line, pushed 15 cm closer midway, with the adaptive count: a second
  // filter given the same calls, and a copy taken midway, end with the same bits.
  EstimatorOptions o = options();
  o.recovery.detect_holdoff_s = 0.3;
  o.motion.motion_model = MotionModel::ParticleFrame;
  o.surface.line_edge_likelihood = true;
  o.adaptive.adaptive_count = true;
  o.adaptive.min_particles = 30;
  o.adaptive.max_particles = 400;
  auto script = [&](ParticleFilter& filter, int from, int to) {
    for (int i = from; i < to; ++i) {
      const std::int64_t t = (i + 1) * kStepNs;
      filter.move(makePose(0.004f, 0.0f, 0.001f), 0.0f, t);
      const float x = 0.6f + 0.004f * static_cast<float>(i) + (i >= 50 ? 0.15f : 0.0f);
      filter.observe(reading(std::fabs(x - 1.0f) < 0.01f));
    }
  };
  ParticleFilter first = seeded(o, 0.6f);
  ParticleFilter second = seeded(o, 0.6f);
  script(first, 0, 50);
  script(second, 0, 50);
  ParticleFilter copy = first;
  script(first, 50, 100);
  script(second, 50, 100);
  script(copy, 50, 100);
  EXPECT_GT(first.recoveryStatus().detections, 0u) << "the script meets a collision";
  EXPECT_TRUE(sameCloud(first.particles(), second.particles()));
  EXPECT_TRUE(sameCloud(first.particles(), copy.particles()));
  EXPECT_TRUE(samePose(first.estimate(), second.estimate()));
  EXPECT_TRUE(first.rng() == copy.rng());
}

}  // namespace
}  // namespace libdrom::localization
