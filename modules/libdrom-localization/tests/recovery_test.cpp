// Lost and found: the normal quantile and KLD arithmetic, bad settings, collision detection,
// the recovery draw, the adaptive cloud size, and that all of it replays bit for bit.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "libdrom/localization/particle_filter.hpp"
#include "libdrom/localization/recovery/collision_detector.hpp"
#include "test_support.hpp"

namespace libdrom::localization {
namespace {

using testing_support::makePose;
using testing_support::sameCloud;
using testing_support::samePose;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::int64_t kStepNs = 10'000'000;  // 100 Hz

// --- Arithmetic ----------------------------------------------------------------------------

TEST(InverseNormalCdf, MatchesReferenceQuantilesAndRefusesNonProbabilities) {
  // Reference values from an independent double-precision implementation.
  struct Case {
    double p, x;
  } cases[] = {{0.5, 0.0},
               {0.3, -0.5244005127080409},
               {0.9, 1.2815515655446004},
               {0.975, 1.959963984540054},
               {0.99, 2.3263478740408408},
               {0.01, -2.3263478740408408},
               {0.999999, 4.753424308817087},
               {1e-10, -6.361340902404056}};
  for (const Case& c : cases) {
    EXPECT_NEAR(inverseNormalCdf(c.p), c.x, 4e-16 * std::max(1.0, std::fabs(c.x))) << c.p;
  }
  for (double bad : {0.0, 1.0, -0.1, 1.5, std::nan("")}) {
    EXPECT_THROW(inverseNormalCdf(bad), std::invalid_argument) << bad;
  }
}

TEST(KldParticleCount, FollowsTheBoundAndGrowsWithTheBins) {
  struct Case {
    std::size_t bins;
    double error, quantile;
    std::size_t count;
  } cases[] = {{0, 0.05, 0.99, 1},        {1, 0.05, 0.99, 1},      {2, 0.05, 0.99, 66},
               {10, 0.05, 0.99, 217},     {100, 0.05, 0.99, 1347}, {100, 0.1, 0.95, 617},
               {1000, 0.01, 0.999, 57144}};
  for (const Case& c : cases) {
    EXPECT_EQ(kldParticleCount(c.bins, c.error, c.quantile), c.count) << c.bins;
  }
  std::size_t previous = 0;
  for (std::size_t bins = 1; bins < 300; ++bins) {
    const std::size_t n = kldParticleCount(bins, 0.05, 0.99);
    EXPECT_GE(n, previous) << bins;
    previous = n;
  }
}

TEST(RecoveryOptions, BadSettingsAreRefusedByName) {
  struct Case {
    const char* what;
    void (*set)(EstimatorOptions&);
    const char* named;
  } cases[] = {
      {"negative short time constant", [](EstimatorOptions& o) { o.recovery.fit_short_s = -1.0; },
       "fit_short_s"},
      {"zero long time constant", [](EstimatorOptions& o) { o.recovery.fit_long_s = 0.0; },
       "fit_long_s"},
      {"short slower than long",
       [](EstimatorOptions& o) {
         o.recovery.fit_short_s = 6.0;
         o.recovery.fit_long_s = 5.0;
       },
       "fit_short_s"},
      {"floor above ceiling",
       [](EstimatorOptions& o) {
         o.adaptive.min_particles = 500;
         o.adaptive.max_particles = 100;
       },
       "min_particles"},
      {"zero position bins", [](EstimatorOptions& o) { o.adaptive.kld_bin_cm = 0.0; },
       "kld_bin_cm"},
      {"zero heading bins", [](EstimatorOptions& o) { o.adaptive.kld_bin_deg = 0.0; },
       "kld_bin_deg"},
      {"quantile of one", [](EstimatorOptions& o) { o.adaptive.kld_quantile = 1.0; },
       "kld_quantile"},
      {"NaN share", [](EstimatorOptions& o) { o.recovery.recovery_share = std::nan(""); },
       "recovery_share"},
      {"zero ceiling", [](EstimatorOptions& o) { o.adaptive.max_particles = 0; }, "max_particles"},
  };
  for (const Case& c : cases) {
    EstimatorOptions options = EstimatorOptions::specified();
    c.set(options);
    try {
      options.validate();
      ADD_FAILURE() << c.what << " was accepted";
    } catch (const std::invalid_argument& error) {
      EXPECT_NE(std::string(error.what()).find(c.named), std::string::npos)
          << c.what << ": " << error.what();
    }
  }
}

// --- Detection and recovery ----------------------------------------------------------------

// One 2 cm line across a 200 x 200 cm table at x = 100 cm, one line sensor at the robot's
// centre; a filter that stands still on the clock while observations arrive.
class LostAndFound : public testing::Test {
 protected:
  static map::WorldMap table() {
    map::WorldMap m;
    m.width_cm = 200.0f;
    m.height_cm = 200.0f;
    m.segments = {{map::SegmentKind::LINE, 100.0f, 0.0f, 100.0f, 200.0f, 2.0f}};
    m.rebuildIndex();
    return m;
  }
  static LocalizationConfig config(int particles = 200) {
    LocalizationConfig c;
    c.particle_count = particles;
    c.rng_seed = 1234;
    return c;
  }
  static EstimatorOptions options() {
    EstimatorOptions o = EstimatorOptions::specified();
    o.recovery.detect_collisions = true;
    o.recovery.fit_short_s = 0.2;
    o.recovery.fit_long_s = 1.0;
    o.recovery.fit_drop_ratio = 0.3;
    o.recovery.unexplained_reading_cm = 0.0;
    o.weighting.injection = Injection::Never;
    return o;
  }
  static Observation reading(bool onLine) {
    Observation observation;
    observation.sigma = Eigen::Vector3d(kInf, kInf, kInf);
    observation.surface_measurements = {
        {Observation::SurfaceKind::LINE, {0.0f, 0.0f}, onLine, 0.7}};
    return observation;
  }
  // Standing at (0.6 m, 1 m), 40 cm from the line, for `steps` ticks, one reading a tick.
  static void stand(ParticleFilter& filter, int steps, bool onLine, std::int64_t& now) {
    for (int i = 0; i < steps; ++i) {
      now += kStepNs;
      filter.advanceClock(now);
      filter.observe(reading(onLine));
    }
  }
  static ParticleFilter seeded(const EstimatorOptions& o, int particles = 200, float x = 0.6f) {
    ParticleFilter filter(config(particles), table(), o);
    filter.seed(makePose(x, 1.0f, 0.0f), Eigen::Vector3d(0.005, 0.005, 0.01));
    filter.advanceClock(0);
    return filter;
  }
};

TEST_F(LostAndFound, ReadingsThatFitNeverCountACollision) {
  // Off the line and reading off, for longer than both time constants: the fit stays at 1.
  ParticleFilter filter = seeded(options());
  std::int64_t now = 0;
  stand(filter, 300, false, now);
  const RecoveryStatus& status = filter.recoveryStatus();
  EXPECT_EQ(status.detections, 0u);
  EXPECT_FALSE(status.has_last);
  EXPECT_NEAR(status.short_fit, 1.0, 1e-9);
  EXPECT_NEAR(status.long_fit, 1.0, 1e-9);
}

TEST_F(LostAndFound, EachCauseCountsOnceAndOnlyWhenEnabled) {
  // The sensor reads a line 40 cm away from every particle: the fit collapses, and the reading
  // is one no particle explains.
  struct Case {
    const char* what;
    bool detect;
    double unexplainedCm;
    double dropRatio;
    int settleSteps;  // readings that fit before the bad ones
    int badSteps;     // then readings that do not
    std::uint64_t detections;
    CollisionEvent::Cause cause;
  } cases[] = {
      // The short average falls below 0.3 after about 24 bad readings; a second drop would
      // need as many again.
      {"off", false, 5.0, 0.3, 150, 40, 0, CollisionEvent::Cause::FitDrop},
      {"fit drop", true, 0.0, 0.3, 150, 40, 1, CollisionEvent::Cause::FitDrop},
      {"fit drop before the baseline settled", true, 0.0, 0.3, 20, 40, 0,
       CollisionEvent::Cause::FitDrop},
      // At once, then not again within fit_short_s (20 readings).
      {"unexplained reading", true, 5.0, 0.0, 20, 15, 1, CollisionEvent::Cause::UnexplainedReading},
      {"a line nearer than the limit", true, 50.0, 0.0, 20, 15, 0,
       CollisionEvent::Cause::UnexplainedReading},
  };
  for (const Case& c : cases) {
    EstimatorOptions o = options();
    o.recovery.detect_collisions = c.detect;
    o.recovery.unexplained_reading_cm = c.unexplainedCm;
    o.recovery.fit_drop_ratio = c.dropRatio;
    ParticleFilter filter = seeded(o);
    std::int64_t now = 0;
    stand(filter, c.settleSteps, false, now);
    for (int i = 0; i < c.badSteps; ++i) {
      // Each reading is made to disagree again: the cloud is put back off the line.
      filter.seed(makePose(0.6f, 1.0f, 0.0f), Eigen::Vector3d(0.005, 0.005, 0.01));
      now += kStepNs;
      filter.advanceClock(now);
      filter.observe(reading(true));
    }
    const RecoveryStatus& status = filter.recoveryStatus();
    EXPECT_EQ(status.detections, c.detections) << c.what;
    if (c.detections > 0) {
      ASSERT_TRUE(status.has_last) << c.what;
      EXPECT_EQ(status.last.cause, c.cause) << c.what;
      EXPECT_GT(status.last.time_ns, c.settleSteps * kStepNs) << c.what;
    }
  }
}

TEST_F(LostAndFound, WithoutTheOdometryClockNothingIsJudged) {
  // Untimed steps stop the clock; the averages need elapsed time.
  EstimatorOptions o = options();
  o.recovery.unexplained_reading_cm = 5.0;
  ParticleFilter filter(config(), table(), o);
  filter.seed(makePose(0.6f, 1.0f, 0.0f));
  for (int i = 0; i < 10; ++i) {
    filter.move(makePose(0.0f, 0.0f, 0.0f));
    filter.observe(reading(true));
  }
  EXPECT_EQ(filter.recoveryStatus().detections, 0u);
}

TEST_F(LostAndFound, RecoveryRedrawsAroundTheEstimateWhereTheReadingsAgree) {
  // Pushed onto the line 10 cm away: the re-drawn particles mostly land on the line, a share of
  // the cloud, within the radius and heading spread of the estimate.
  EstimatorOptions o = options();
  o.recovery.unexplained_reading_cm = 5.0;
  o.recovery.recovery_share = 0.5;
  o.recovery.recovery_radius_m = 0.15;
  o.recovery.recovery_radius_per_s = 0.0;
  o.recovery.recovery_heading_rad = 0.3;
  o.recovery.recovery_heading_per_s = 0.0;
  ParticleFilter filter = seeded(o, 200, 0.9f);
  std::int64_t now = 0;
  stand(filter, 20, false, now);
  now += kStepNs;
  filter.advanceClock(now);
  filter.observe(reading(true));

  const RecoveryStatus& status = filter.recoveryStatus();
  ASSERT_EQ(status.detections, 1u);
  const CollisionEvent& event = status.last;
  EXPECT_EQ(event.redrawn, 100u);
  EXPECT_EQ(event.particle_count, 200u);
  EXPECT_EQ(event.radius_m, 0.15);
  EXPECT_NEAR(event.estimate.position.x, 0.9, 0.01);
  int onLine = 0;
  for (const Particle& p : filter.particles()) {
    const double dx = p.pose.position.x - event.estimate.position.x;
    const double dy = p.pose.position.y - event.estimate.position.y;
    if (std::fabs(p.pose.position.x - 1.0f) <= 0.011f) ++onLine;
    EXPECT_LE(std::hypot(dx, dy), 0.15 + 0.02);
    EXPECT_LE(std::fabs(wrapAngle(p.pose.heading - event.estimate.heading)), 0.3 + 1e-6);
  }
  // A candidate lands on the 2 cm band with odds of about 1 in 16, and 32 are tried.
  EXPECT_GE(onLine, 70) << "re-drawn particles explain the reading";
  // The estimate follows them to the line.
  EXPECT_NEAR(filter.estimate().position.x, 1.0, 0.02);
}

TEST_F(LostAndFound, AnObservedAxisFixesTheRedrawnParticlesThere) {
  // A wall snap fixes x (across the wall) and the heading: re-drawn particles take those from
  // it, and spread along y only.
  EstimatorOptions o = options();
  o.recovery.unexplained_reading_cm = 5.0;
  o.recovery.recovery_share = 1.0;
  o.recovery.recovery_radius_m = 0.45;
  ParticleFilter filter = seeded(o);
  std::int64_t now = 0;
  stand(filter, 20, false, now);
  Observation snap = reading(true);
  snap.pose = makePose(1.0f, 0.0f, 0.5f);
  snap.sigma = Eigen::Vector3d(0.002, kInf, 0.01);
  now += kStepNs;
  filter.advanceClock(now);
  filter.observe(snap);
  ASSERT_EQ(filter.recoveryStatus().detections, 1u);
  double lowY = 10.0, highY = -10.0;
  for (const Particle& p : filter.particles()) {
    EXPECT_NEAR(p.pose.position.x, 1.0, 0.02);
    EXPECT_NEAR(p.pose.heading, 0.5, 0.1);
    lowY = std::min(lowY, static_cast<double>(p.pose.position.y));
    highY = std::max(highY, static_cast<double>(p.pose.position.y));
  }
  EXPECT_GT(highY - lowY, 0.2) << "spread along the wall";
}

// --- Adaptive count ------------------------------------------------------------------------

TEST_F(LostAndFound, TheAdaptiveCloudShrinksWhenTightGrowsWhenWideAndStaysInItsBounds) {
  struct Case {
    const char* what;
    double spread;  // of the seeded cloud, m and rad
    int floor, ceiling;
    std::size_t low, high;  // the count after one resampling
  } cases[] = {
      {"tight: down to the floor", 0.001, 50, 2000, 50, 50},
      {"wide: up to the ceiling", 0.5, 50, 600, 600, 600},
      {"in between", 0.02, 10, 5000, 100, 4999},
  };
  for (const Case& c : cases) {
    EstimatorOptions o = EstimatorOptions::specified();
    o.adaptive.adaptive_count = true;
    o.adaptive.min_particles = c.floor;
    o.adaptive.max_particles = c.ceiling;
    ParticleFilter filter(config(500), table(), o);
    // Away from bin boundaries, so that the tight cloud fills one bin.
    filter.seed(makePose(0.61f, 1.01f, 0.05f), Eigen::Vector3d(c.spread, c.spread, c.spread));
    filter.resample();
    const std::size_t n = filter.particles().size();
    EXPECT_GE(n, c.low) << c.what;
    EXPECT_LE(n, c.high) << c.what;
    EXPECT_EQ(filter.uncertainty().particle_count, n) << c.what;
    for (const Particle& p : filter.particles()) {
      ASSERT_EQ(p.weight, 1.0 / static_cast<double>(n)) << c.what;
    }
  }
}

TEST_F(LostAndFound, ACollisionGrowsTheAdaptiveCloudToItsCeiling) {
  EstimatorOptions o = options();
  o.recovery.unexplained_reading_cm = 5.0;
  o.adaptive.adaptive_count = true;
  o.adaptive.min_particles = 20;
  o.adaptive.max_particles = 700;
  ParticleFilter filter = seeded(o, 100);
  std::int64_t now = 0;
  stand(filter, 20, false, now);
  now += kStepNs;
  filter.advanceClock(now);
  filter.observe(reading(true));
  ASSERT_EQ(filter.recoveryStatus().detections, 1u);
  EXPECT_EQ(filter.particles().size(), 700u);
  EXPECT_EQ(filter.recoveryStatus().last.particle_count, 700u);
}

// --- Replay --------------------------------------------------------------------------------

TEST_F(LostAndFound, EveryOptionOnReplaysBitForBitAndACopyStaysIdentical) {
  // A scripted run through settling, a collision, recovery and resampling at adaptive size:
  // a second filter given the same calls, and a copy taken midway, end with the same bits.
  EstimatorOptions o = options();
  o.recovery.unexplained_reading_cm = 5.0;
  o.motion.motion_model = MotionModel::ParticleFrame;
  o.weighting.accumulate_weights = true;
  o.surface.line_edge_likelihood = true;
  o.adaptive.adaptive_count = true;
  o.adaptive.min_particles = 30;
  o.adaptive.max_particles = 400;
  auto script = [&](ParticleFilter& filter, int from, int to) {
    for (int i = from; i < to; ++i) {
      const std::int64_t t = (i + 1) * kStepNs;
      filter.move(makePose(0.004f, 0.0f, 0.001f), 0.0f, t);
      // The robot drives toward the line at x = 1 m, pushed 15 cm closer at step 50: it reads
      // the line 15 cm before the cloud expects it.
      const float x = 0.6f + 0.004f * static_cast<float>(i) + (i >= 50 ? 0.15f : 0.0f);
      filter.observe(reading(std::fabs(x - 1.0f) < 0.01f));
    }
  };
  ParticleFilter first = seeded(o, 150);
  ParticleFilter second = seeded(o, 150);
  script(first, 0, 50);
  script(second, 0, 50);
  ParticleFilter copy = first;
  script(first, 50, 100);
  script(second, 50, 100);
  script(copy, 50, 100);
  EXPECT_TRUE(sameCloud(first.particles(), second.particles()));
  EXPECT_TRUE(sameCloud(first.particles(), copy.particles()));
  EXPECT_TRUE(samePose(first.estimate(), second.estimate()));
  EXPECT_TRUE(first.rng() == copy.rng());
  EXPECT_GT(first.recoveryStatus().detections, 0u) << "the script meets a collision";
  EXPECT_NE(first.particles().size(), 150u) << "and resamples at an adaptive size";
  EXPECT_EQ(first.recoveryStatus().detections, copy.recoveryStatus().detections);
  EXPECT_EQ(first.recoveryStatus().short_fit, second.recoveryStatus().short_fit);
}

}  // namespace
}  // namespace libdrom::localization
