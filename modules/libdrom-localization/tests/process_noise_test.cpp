// The adaptive process noise: the scale the fit gives, that a scale of 1 leaves the filter's
// bits alone, that a cloud the readings contradict spreads, and the reported covariance.

#include "libdrom/localization/recovery/process_noise.hpp"

#include <gtest/gtest.h>

#include <Eigen/LU>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "libdrom/localization/particle_filter.hpp"
#include "test_support.hpp"

namespace libdrom::localization {
namespace {

using testing_support::makePose;
using testing_support::sameCloud;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::int64_t kStepNs = 10'000'000;  // 100 Hz

ProcessNoiseOptions widening() {
  ProcessNoiseOptions o;
  o.adaptive_process_noise = true;
  o.noise_fit_short_s = 0.1;
  o.noise_fit_long_s = 1.0;
  o.noise_fit_ratio = 0.5;
  o.max_noise_scale = 5.0;
  return o;
}

Observation readingsOnly() {
  Observation observation;
  observation.sigma = Eigen::Vector3d(kInf, kInf, kInf);
  return observation;
}

// Feeds `steps` observations 10 ms apart whose readings every particle explains with the
// likelihood `fit` of the best (1: perfectly).
void feed(ProcessNoise& noise, double fit, int steps, std::int64_t& now,
          const Observation& observation = readingsOnly()) {
  std::vector<Particle> cloud(4);
  for (Particle& p : cloud) p.weight = 0.25;
  noise.rememberPriorWeights(cloud);
  for (Particle& p : cloud) p.weight = -3.0 + std::log(fit);
  for (int i = 0; i < steps; ++i) {
    now += kStepNs;
    noise.assess(cloud, observation, -3.0, now);
  }
}

TEST(ProcessNoiseScale, FollowsTheFitBetweenOneAndTheLargestScale) {
  // Readings that fit keep the noise as the options give it; a fit that collapses widens it
  // to the largest scale; once readings fit again it is back to 1 exactly.
  ProcessNoise noise(widening());
  std::int64_t now = 0;
  feed(noise, 1.0, 200, now);
  EXPECT_EQ(noise.scale().travel, 1.0);
  EXPECT_EQ(noise.doubt(), 0.0);

  feed(noise, 0.0, 10, now);  // the short average has fallen to 1/e, a little below half
  const double early = noise.scale().travel;
  EXPECT_GT(early, 1.0);
  EXPECT_LT(early, 5.0);
  feed(noise, 0.0, 200, now);
  EXPECT_NEAR(noise.scale().travel, 5.0, 1e-6);
  EXPECT_NEAR(noise.doubt(), 1.0, 1e-6);

  // The baseline did not learn the bad spell, so it takes good readings to come back.
  feed(noise, 1.0, 200, now);
  EXPECT_EQ(noise.scale().travel, 1.0);
}

TEST(ProcessNoiseScale, PassesOverObservationsWithAPose) {
  // A wall snap's sharp pose terms say nothing about how the readings fit.
  ProcessNoise noise(widening());
  std::int64_t now = 0;
  feed(noise, 1.0, 200, now);
  Observation snap = readingsOnly();
  snap.sigma.x() = 0.01;
  feed(noise, 0.0, 200, now, snap);
  EXPECT_EQ(noise.scale().travel, 1.0);
}

TEST(ProcessNoiseSlip, AJumpOfTheWheelsSpeedWidensTheTravelForAWhile) {
  // 10 ms steps; the robot can change its speed by 2 m/s^2 (2 cm/s a step). A ramp within that
  // is driving; a jump beyond it widens the travel's noise, not the turn's, for slip_hold_s
  // after the jump, and the slip's end (a jump back) starts another spell.
  ProcessNoiseOptions o = widening();
  o.max_wheel_accel_mps2 = 2.0;
  o.slip_noise_scale = 10.0;
  o.slip_hold_s = 0.05;
  struct Step {
    double speed;  // m/s over the step
    bool slipping;
  } steps[] = {
      {0.0, false}, {0.015, false}, {0.03, false}, {0.045, false},  // a ramp: driving
      {0.2, true},  {0.2, true},    {0.2, true},   {0.2, true},     // spinning wheels
      {0.2, true},  {0.2, false},   {0.2, false},                   // held 50 ms
      {0.05, true},                                                 // the slip ends
  };
  ProcessNoise noise(o);
  std::int64_t now = 0;
  int index = 0;
  for (const Step& step : steps) {
    now += kStepNs;
    noise.watchStep(step.speed * 0.01, now);
    EXPECT_EQ(noise.slipping(), step.slipping) << "step " << index;
    EXPECT_EQ(noise.scale().travel, step.slipping ? 10.0 : 1.0) << "step " << index;
    EXPECT_EQ(noise.scale().turn, 1.0) << "step " << index;
    ++index;
  }

  // Off unless the noise is on and an acceleration is set.
  for (bool on : {false, true}) {
    ProcessNoiseOptions quiet = o;
    quiet.adaptive_process_noise = on;
    quiet.max_wheel_accel_mps2 = on ? 0.0 : 2.0;
    ProcessNoise idle(quiet);
    std::int64_t t = 0;
    for (const Step& step : steps) {
      t += kStepNs;
      idle.watchStep(step.speed * 0.01, t);
      EXPECT_FALSE(idle.slipping());
    }
  }
}

// Odometry that reaches the watch unevenly: each step's stamp and the instant its distance
// was really read at (ns), from which the distance follows; the speed is kSpeed, and from
// kJumpNs on, for 0.5 s, 30 % more (a slip's kind).
struct TimedReading {
  std::int64_t stamp_ns;
  std::int64_t read_ns;
};
using Timing = TimedReading (*)(int step);

constexpr double kSpeed = 0.6;
constexpr std::int64_t kJumpNs = 1'003'000'000;  // between ticks
constexpr std::int64_t kJumpEndNs = kJumpNs + 500'000'000;

double drivenBy(std::int64_t ns, bool jump) {
  const double t = static_cast<double>(ns) * 1e-9;
  if (!jump || ns <= kJumpNs) return kSpeed * t;
  const double slipped = static_cast<double>(std::min(ns, kJumpEndNs) - kJumpNs) * 1e-9;
  return kSpeed * t + 0.3 * kSpeed * slipped;
}

// Steps up to 2 s; returns when the watch first took the wheels to slip once the spell of the
// standing start is over (-1: never).
std::int64_t firstSlip(const ProcessNoiseOptions& o, Timing timing, bool jump) {
  ProcessNoise noise(o);
  std::int64_t readAt = 0;
  for (int step = 1;; ++step) {
    const TimedReading r = timing(step);
    if (r.stamp_ns > 2'000'000'000) return -1;
    noise.watchStep(drivenBy(r.read_ns, jump) - drivenBy(readAt, jump), r.stamp_ns);
    readAt = r.read_ns;
    if (noise.slipping() && r.stamp_ns > 600'000'000) return r.stamp_ns;
  }
}

TEST(ProcessNoiseSlip, UnevenStepsAtASteadySpeedAreNoSlipOverTheWindow) {
  // Each step alone reads the speed off by its timing error over its length; summed over the
  // window the error is too small to pass for a jump, and a real one still shows within it.
  const Timing even = [](int k) { return TimedReading{k * kStepNs, k * kStepNs}; };
  // Every fifth tick split 3 ms after it (an observation folding the pending motion in), the
  // readings up to 1.5 ms late.
  const Timing folded = [](int k) {
    const std::int64_t tick = (k / 6 * 5 + k % 6) * kStepNs + (k % 6 == 0 ? 3'000'000 : 0);
    const std::int64_t late[] = {0, 1'500'000, 500'000, 1'000'000};
    return TimedReading{tick, tick - late[k % 4]};
  };
  // Polled on time, stamped up to 1 ms off.
  const Timing jittered = [](int k) {
    const std::int64_t off[] = {1'000'000, -1'000'000, 500'000, 0, -500'000};
    return TimedReading{k * kStepNs + off[k % 5], k * kStepNs};
  };
  // After every fourth tick an observation folds the motion in at the last tick's time.
  const Timing atTheClock = [](int k) {
    const int group = (k - 1) / 5, place = (k - 1) % 5;
    const std::int64_t tick = (4 * group + std::min(place, 3) + 1) * kStepNs;
    const std::int64_t later[] = {3'000'000, 7'000'000, 5'000'000, 1'000'000};
    return TimedReading{tick, tick + (place == 4 ? later[group % 4] : 0)};
  };
  ProcessNoiseOptions o = ProcessNoiseOptions::recommended();
  ProcessNoiseOptions everyStep = o;
  everyStep.slip_window_s = 0.0;
  const struct {
    const char* what;
    Timing timing;
  } timings[] = {{"even ticks", even},
                 {"folded in between", folded},
                 {"jittered", jittered},
                 {"folded at the filter's clock", atTheClock}};
  for (const auto& t : timings) {
    SCOPED_TRACE(t.what);
    EXPECT_EQ(firstSlip(o, t.timing, false), -1);
    const std::int64_t caught = firstSlip(o, t.timing, true);
    EXPECT_GE(caught, kJumpNs);
    EXPECT_LE(caught, kJumpNs + std::llround(2e9 * o.slip_window_s));
    if (t.timing != even) {
      EXPECT_NE(firstSlip(everyStep, t.timing, false), -1) << "judged step by step";
    }
  }
}

TEST(ProcessNoiseReport, FloorsAndDoubtJoinTheCloudsCovariance) {
  Eigen::Matrix3d cloud;
  cloud << 4e-6, 1e-6, 0.0, 1e-6, 9e-6, 2e-6, 0.0, 2e-6, 1e-4;
  struct Case {
    const char* what;
    double floorM, floorRad, doubtM, doubtRad;
    double fit;  // of the readings after a settled, fitting spell
    double addedPosition, addedHeading;
  } cases[] = {
      {"nothing set", 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0},
      {"floors", 0.003, 0.02, 0.0, 0.0, 1.0, 9e-6, 4e-4},
      {"doubt while the fit is good", 0.0, 0.0, 0.1, 0.2, 1.0, 0.0, 0.0},
      {"doubt at a fit of zero", 0.0, 0.0, 0.1, 0.2, 0.0, 0.01, 0.04},
      {"both", 0.003, 0.0, 0.1, 0.0, 0.0, 9e-6 + 0.01, 0.0},
  };
  for (const Case& c : cases) {
    ProcessNoiseOptions o = widening();
    o.covariance_floor_m = c.floorM;
    o.covariance_floor_rad = c.floorRad;
    o.doubt_deviation_m = c.doubtM;
    o.doubt_deviation_rad = c.doubtRad;
    ProcessNoise noise(o);
    std::int64_t now = 0;
    feed(noise, 1.0, 200, now);
    feed(noise, c.fit, 300, now);
    Eigen::Matrix3d expected = cloud;
    expected(0, 0) += c.addedPosition;
    expected(1, 1) += c.addedPosition;
    expected(2, 2) += c.addedHeading;
    EXPECT_TRUE(noise.reported(cloud).isApprox(expected, 1e-9)) << c.what;
    EXPECT_EQ(noise.reported(cloud)(0, 1), cloud(0, 1)) << c.what;
  }
}

TEST(ProcessNoiseReport, HeldDoubtOutlastsTheFitAndFadesWhileTheReadingsFit) {
  // What the report keeps after the evidence is gone: a fit that fell, a re-draw, a slip spell;
  // each fades with the time the readings then fit, and none touches a quiet cloud's report.
  ProcessNoiseOptions o = widening();
  o.doubt_deviation_m = 0.2;
  o.doubt_deviation_rad = 0.1;
  o.max_wheel_accel_mps2 = 2.0;
  o.slip_hold_s = 0.05;
  o.doubt_hold_s = 1.0;
  o.moved_doubt_m = 0.05;
  o.moved_doubt_rad = 0.08;
  o.slip_doubt_share = 0.5;
  o.slip_doubt_rad_per_m = 0.4;
  struct Case {
    const char* what;
    void (*evidence)(ProcessNoise&, std::int64_t&);
    double heldM, heldRad;  // right after it
  } cases[] = {
      {"nothing", [](ProcessNoise&, std::int64_t&) {}, 0.0, 0.0},
      {"a fit that fell", [](ProcessNoise& n, std::int64_t& now) { feed(n, 0.0, 300, now); }, 0.2,
       0.1},
      {"a re-draw", [](ProcessNoise& n, std::int64_t&) { n.noteRedraw(); }, 0.05, 0.08},
      {"a slip spell",
       [](ProcessNoise& n, std::int64_t& now) {
         // A ramp, then the wheels jump to 0.5 m/s: 2.5 cm reported within slip_hold_s.
         for (double speed : {0.0, 0.015, 0.03, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5}) {
           now += kStepNs;
           n.watchStep(speed * 0.01, now);
           n.holdSlip(speed * 0.01);
         }
       },
       0.5 * 0.025, 0.4 * 0.025},
  };
  Eigen::Matrix3d cloud = Eigen::Matrix3d::Identity() * 1e-6;
  for (const Case& c : cases) {
    ProcessNoise noise(o);
    std::int64_t now = 0;
    feed(noise, 1.0, 200, now);
    const Eigen::Matrix3d quiet = noise.reported(cloud);
    c.evidence(noise, now);
    EXPECT_NEAR(noise.heldDoubtM(), c.heldM, 1e-9) << c.what;
    EXPECT_NEAR(noise.heldDoubtRad(), c.heldRad, 1e-9) << c.what;
    // Half a second of fitting readings later (the slip's steps came between two of them) most
    // of it is still there...
    feed(noise, 1.0, 50, now);
    const double m = noise.heldDoubtM();
    EXPECT_GE(m, c.heldM * std::exp(-0.6)) << c.what;
    EXPECT_LE(m, c.heldM) << c.what;
    EXPECT_NEAR(noise.reported(cloud)(0, 0), quiet(0, 0) + m * m, 1e-15) << c.what;
    // ...and after twenty time constants of them the report is the quiet one again.
    feed(noise, 1.0, 2000, now);
    EXPECT_LT(noise.heldDoubtM(), 1e-8) << c.what;
    EXPECT_TRUE(noise.reported(cloud).isApprox(quiet, 1e-9)) << c.what;
  }

  // Without a hold, the doubt is the fit's alone: a re-draw lasts until the next reading.
  o.doubt_hold_s = 0.0;
  ProcessNoise unheld(o);
  std::int64_t now = 0;
  feed(unheld, 1.0, 200, now);
  unheld.noteRedraw();
  EXPECT_EQ(unheld.heldDoubtM(), 0.05);
  feed(unheld, 1.0, 1, now);
  EXPECT_EQ(unheld.heldDoubtM(), 0.0);
}

TEST(ProcessNoiseOptions, BadSettingsAreRefusedByName) {
  struct Case {
    const char* what;
    void (*set)(EstimatorOptions&);
    const char* named;
  } cases[] = {
      {"a scale below 1", [](EstimatorOptions& o) { o.process_noise.max_noise_scale = 0.5; },
       "max_noise_scale"},
      {"short slower than long",
       [](EstimatorOptions& o) {
         o.process_noise.noise_fit_short_s = 2.0;
         o.process_noise.noise_fit_long_s = 1.0;
       },
       "noise_fit_short_s"},
      {"negative floor", [](EstimatorOptions& o) { o.process_noise.covariance_floor_m = -1e-3; },
       "covariance_floor_m"},
      {"NaN doubt", [](EstimatorOptions& o) { o.process_noise.doubt_deviation_m = std::nan(""); },
       "doubt_deviation_m"},
      {"a window back in time", [](EstimatorOptions& o) { o.process_noise.slip_window_s = -0.01; },
       "slip_window_s"},
  };
  for (const Case& c : cases) {
    EstimatorOptions options;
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

// --- In the filter ---------------------------------------------------------------------------

// One 2 cm line across a 200 x 200 cm table at x = 100 cm, one line sensor at the robot's
// centre; the robot drives slowly along y, 40 cm from the line, reading as told.
class SlippingCloud : public testing::Test {
 protected:
  static map::WorldMap table() {
    map::WorldMap m;
    m.width_cm = 200.0f;
    m.height_cm = 200.0f;
    m.segments = {{map::SegmentKind::LINE, 100.0f, 0.0f, 100.0f, 200.0f, 2.0f}};
    m.rebuildIndex();
    return m;
  }
  static EstimatorOptions options(bool adaptive, MotionModel model) {
    EstimatorOptions o = EstimatorOptions::specified();
    o.motion.motion_model = model;
    o.weighting.injection = Injection::Never;
    o.process_noise = widening();
    o.process_noise.adaptive_process_noise = adaptive;
    return o;
  }
  static ParticleFilter seeded(const EstimatorOptions& o) {
    LocalizationConfig config;
    config.particle_count = 300;
    config.rng_seed = 77;
    ParticleFilter filter(config, table(), o);
    filter.seed(makePose(0.6f, 0.5f, 1.5707964f), Eigen::Vector3d(0.002, 0.002, 0.002));
    filter.advanceClock(0);
    return filter;
  }
  static void drive(ParticleFilter& filter, int steps, bool onLine, std::int64_t& now,
                    float stepM = 0.002f) {
    Observation observation = readingsOnly();
    observation.surface_measurements = {
        {Observation::SurfaceKind::LINE, {0.0f, 0.0f}, onLine, 0.7}};
    for (int i = 0; i < steps; ++i) {
      now += kStepNs;
      filter.move(makePose(0.0f, stepM, 0.0f), 1.5707964f, now);
      filter.observe({observation});
    }
  }
};

TEST_F(SlippingCloud, ReadingsThatFitLeaveTheFilterAsWithoutIt) {
  // The widening is exactly 1 while the readings fit: the same cloud, bit for bit, with either
  // motion model.
  for (MotionModel model : {MotionModel::TableFrame, MotionModel::ParticleFrame}) {
    ParticleFilter off = seeded(options(false, model));
    ParticleFilter on = seeded(options(true, model));
    std::int64_t a = 0, b = 0;
    drive(off, 100, false, a);
    drive(on, 100, false, b);
    EXPECT_TRUE(sameCloud(on.particles(), off.particles()));
  }
}

TEST_F(SlippingCloud, ACloudTheReadingsContradictSpreads) {
  // The sensor reads the line 40 cm from every particle: no particle explains it, so the
  // weights cannot choose, and only the widened noise spreads the cloud over where the robot
  // may be.
  auto spread = [](bool adaptive) {
    ParticleFilter filter = seeded(options(adaptive, MotionModel::ParticleFrame));
    std::int64_t now = 0;
    drive(filter, 100, false, now);
    drive(filter, 60, true, now);
    const Eigen::Matrix3d c = filter.uncertainty().covariance;
    return std::sqrt(c(0, 0) + c(1, 1));
  };
  const double off = spread(false);
  const double on = spread(true);
  EXPECT_GT(on, 3.0 * off) << "on " << on << " m, off " << off << " m";
}

TEST_F(SlippingCloud, TheReportCoversASlipTheReadingsCannotSeeYet) {
  // 40 cm from the line nothing the sensor reads tells a slip: for 0.3 s the wheels report
  // three times the 2 mm a step the robot drives, 12 cm too far in all. Only what the report
  // holds for the slip covers that within the 99 % bound; a quiet run's report is untouched.
  struct Case {
    const char* what;
    double share, holdS;
    bool covered;
  } cases[] = {
      {"the cloud's own spread", 0.0, 0.0, false},
      {"a held slip doubt", 0.5, 1.0, true},
  };
  EstimatorOptions o = options(true, MotionModel::ParticleFrame);
  o.process_noise.max_wheel_accel_mps2 = 25.0;  // above the test's standing start
  o.process_noise.slip_noise_scale = 3.0;
  o.process_noise.covariance_floor_m = 0.002;
  for (const Case& c : cases) {
    EstimatorOptions held = o;
    held.process_noise.slip_doubt_share = c.share;
    held.process_noise.doubt_hold_s = c.holdS;
    ParticleFilter quiet = seeded(held);
    ParticleFilter unheld = seeded(o);
    std::int64_t a = 0, b = 0;
    drive(quiet, 100, false, a);
    drive(unheld, 100, false, b);
    EXPECT_TRUE(sameCloud(quiet.particles(), unheld.particles())) << c.what;
    EXPECT_TRUE(quiet.uncertainty().covariance == unheld.uncertainty().covariance) << c.what;

    drive(quiet, 30, false, a, 0.006f);
    const double error = static_cast<double>(quiet.estimate().position.y) - (0.5 + 130 * 0.002);
    const Eigen::Matrix2d covariance = quiet.uncertainty().covariance.topLeftCorner<2, 2>();
    const Eigen::Vector2d e(static_cast<double>(quiet.estimate().position.x) - 0.6, error);
    const double nees = e.dot(covariance.inverse() * e);
    EXPECT_GT(error, 0.1) << c.what;
    EXPECT_EQ(nees < -2.0 * std::log(0.01), c.covered) << c.what << ": NEES " << nees;
  }
}

TEST_F(SlippingCloud, ASavedStateCarriesTheAveragesAndTheSlipWatch) {
  // A filter rebuilt from a saved state (a replay started mid-run) goes on as the run does, and
  // reports as it does: saved while the fit is down, and while the wheels are taken to slip.
  EstimatorOptions o = options(true, MotionModel::ParticleFrame);
  o.process_noise.max_wheel_accel_mps2 = 2.0;
  o.process_noise.slip_noise_scale = 10.0;
  o.process_noise.doubt_deviation_m = 0.1;
  o.process_noise.doubt_hold_s = 1.0;
  o.process_noise.slip_doubt_share = 0.5;
  for (bool slipping : {false, true}) {
    SCOPED_TRACE(slipping ? "in a slip" : "while the fit is down");
    ParticleFilter run = seeded(o);
    std::int64_t now = 0;
    drive(run, 100, false, now);
    drive(run, 20, true, now);
    if (slipping) {
      now += kStepNs;
      run.move(makePose(0.0f, 0.02f, 0.0f), 1.5707964f, now);
    }
    auto rebuilt = [&](const ParticleFilter::TimedState& state) {
      ParticleFilter filter(run.config(), run.tableMap(), run.options());
      filter.setParticles({run.particles().begin(), run.particles().end()});
      filter.setEstimate(run.estimate());
      filter.setRng(run.rng());
      filter.restoreTimedState(state);
      return filter;
    };
    const ParticleFilter::TimedState saved = run.timedState();
    ASSERT_TRUE(saved.process_noise.started);
    ASSERT_EQ(saved.process_noise.slipping, slipping);
    ASSERT_GT(saved.process_noise.held_m, 0.0);
    ParticleFilter restored = rebuilt(saved);
    ParticleFilter::TimedState fresh = saved;
    fresh.process_noise = {};
    ParticleFilter forgot = rebuilt(fresh);
    for (ParticleFilter* filter : {&run, &restored, &forgot}) {
      std::int64_t t = now;
      drive(*filter, 30, true, t);
    }
    EXPECT_TRUE(sameCloud(restored.particles(), run.particles()));
    EXPECT_TRUE(restored.timedState().process_noise == run.timedState().process_noise);
    EXPECT_TRUE(restored.uncertainty().covariance == run.uncertainty().covariance);
    EXPECT_FALSE(sameCloud(forgot.particles(), run.particles())) << "the state made no difference";
  }
}

}  // namespace
}  // namespace libdrom::localization
