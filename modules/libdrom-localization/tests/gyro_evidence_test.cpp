// A gyro beside the wheels as the filter meets it: the golden drive read through GyroOdometry,
// with a slip and every gyro fault on the way, fingerprinted; each fault alone leaves the
// estimate where the fault-free drive leaves it; the live Estimator hands the gyro's record to
// its steps as the filter unit does; a disagreement not yet counted survives a saved state.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "golden_scenario.hpp"
#include "libdrom/localization/estimator.hpp"
#include "libdrom/odometry/gyro_odometry.hpp"

namespace libdrom::localization {
namespace {

using odometry::GyroCounters;
using odometry::GyroKind;
using odometry::GyroOdometry;
using odometry::GyroOutcome;
using odometry::GyroSample;
using odometry::ManualGyro;
using odometry::ManualOdometry;
using testing_support::cloudOf;
using testing_support::competitionTable;
using testing_support::fingerprint;
using testing_support::goldenConfig;
using testing_support::makePose;
using testing_support::sameCloud;
using testing_support::samePose;
using testing_support::scenarioObservation;
using testing_support::scenarioPose;

constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kStart = 5'000 * kMs;
constexpr int kSteps = 200;

// What the gyro gets wrong at one step of the drive.
enum class Fault { None, Saturated, Silent, NotFinite, Jump };

struct Drive {
  Fault fault = Fault::None;
  int faultFrom = -1, faultTo = -1;  // the steps [from, to) the fault lasts
  int slipFrom = -1, slipTo = -1;    // the steps the wheels turn 0.02 rad more than the robot
  // Per step: the fault, if any (a drive may combine several).
  Fault at(int step) const { return step >= faultFrom && step < faultTo ? fault : Fault::None; }
};

EstimatorOptions gyroOptions() {
  EstimatorOptions options = EstimatorOptions::specified();
  options.motion.motion_model = MotionModel::ParticleFrame;
  options.motion.turn_disagreement_free = 3.0;
  options.motion.turn_disagreement_gain = 0.5;
  options.motion.turn_disagreement_max_scale = 10.0;
  options.motion.gyro_turn_noise_scale = 0.1;
  options.recovery.detect_collisions = true;
  options.recovery.turn_disagreement_collision = 20.0;
  return options;
}

// The golden drive's wheels and a heading gyro that feels the true turn, read through the
// combined odometry; step() publishes one step's readings (faults included).
struct GyroRig {
  std::shared_ptr<ManualOdometry> wheels =
      std::make_shared<ManualOdometry>(makePose(0.3f, 0.3f, 0.2f));
  std::shared_ptr<ManualGyro> gyro = std::make_shared<ManualGyro>(GyroKind::HEADING);
  std::shared_ptr<GyroOdometry> odometry;
  double slip = 0.0;  // the wheels' extra turn so far
  double jump = 0.0;  // a glitch's lasting offset of the gyro's value

  GyroRig() {
    publish(0, Fault::None);
    odometry = std::make_shared<GyroOdometry>(wheels, gyro);
  }

  void publish(int step, Fault fault) {
    const Pose truth = scenarioPose(step);
    Pose reading = truth;
    reading.heading = static_cast<float>(truth.heading + slip);
    wheels->setPose(reading);
    if (fault == Fault::Jump) jump += 1.0;
    GyroSample sample{1.0 + 0.01 * step, truth.heading + jump, fault == Fault::Saturated};
    if (fault == Fault::NotFinite) sample.value = std::numeric_limits<double>::quiet_NaN();
    if (fault == Fault::Silent) {
      gyro->clear();
    } else {
      gyro->setSample(sample);
    }
  }

  void step(int step, const Drive& drive) {
    if (step >= drive.slipFrom && step < drive.slipTo) slip += 0.02;
    publish(step, drive.at(step));
  }
};

// The drive through the filter unit, one tick per step and the golden scenario's observations
// (re-anchored on the tick's reading, as the simulator does).
struct GyroRun {
  ParticleFilter filter{goldenConfig(), competitionTable(), gyroOptions()};
  GyroCounters counters;
  std::vector<GyroOutcome> outcomes;

  explicit GyroRun(const Drive& drive) {
    GyroRig rig;
    OdometryTracker tracker;
    std::int64_t now = kStart;
    for (int step = 0; step < kSteps; ++step) {
      rig.step(step, drive);
      const odometry::GyroReading r = rig.odometry->read();
      outcomes.push_back(r.step.outcome);
      tracker.apply(filter, r.pose, now += 10 * kMs, nullptr, r.step);
      if (Observation observation; scenarioObservation(step, observation)) {
        tracker.observe(filter, {observation, {}, now}, r.pose);
      }
    }
    counters = rig.odometry->counters();
  }
};

std::uint64_t turnDetections(const ParticleFilter& filter) {
  const RecoveryStatus& status = filter.recoveryStatus();
  return status.has_last && status.last.cause == CollisionEvent::Cause::TurnDisagreement
             ? status.detections
             : 0;
}

// Recorded on x86-64; the test command runs it on arm64 too.
constexpr std::uint64_t kGoldenGyroCloud = 0xb60de2797c64669dull;

TEST(EstimatorGolden, GyroEvidenceThroughEveryFaultReproducesTheRecordedCloud) {
  // One drive with everything a gyro can bring: a saturated sample, a silence long enough to
  // count, a NaN, a glitch, and a wheel slip the gyro did not feel.
  struct Segment {
    Fault fault;
    int from, to;
  };
  GyroRig rig;
  ParticleFilter filter(goldenConfig(), competitionTable(), gyroOptions());
  OdometryTracker tracker;
  std::int64_t now = kStart;
  const Segment segments[] = {{Fault::Saturated, 40, 42},
                              {Fault::Silent, 60, 68},
                              {Fault::NotFinite, 80, 81},
                              {Fault::Jump, 100, 101}};
  for (int step = 0; step < kSteps; ++step) {
    Drive drive;
    drive.slipFrom = 150;
    drive.slipTo = 156;
    for (const Segment& s : segments) {
      if (step >= s.from && step < s.to) drive = {s.fault, s.from, s.to, 150, 156};
    }
    rig.step(step, drive);
    const odometry::GyroReading r = rig.odometry->read();
    tracker.apply(filter, r.pose, now += 10 * kMs, nullptr, r.step);
    if (Observation observation; scenarioObservation(step, observation)) {
      tracker.observe(filter, {observation, {}, now}, r.pose);
    }
  }
  const GyroCounters counts = rig.odometry->counters();
  EXPECT_GT(counts.saturated, 0u);
  EXPECT_GT(counts.silent, 0u);
  EXPECT_GT(counts.not_finite, 0u);
  EXPECT_GT(counts.jumps, 0u);
  EXPECT_GT(turnDetections(filter), 0u) << "the slip must count as a collision";
  const auto cloud = cloudOf(filter);
  EXPECT_EQ(fingerprint(cloud), kGoldenGyroCloud) << std::hex << fingerprint(cloud);
}

struct FaultCase {
  const char* name;
  Fault fault;
  int from, to;
  GyroOutcome outcome;  // counted at least once
};

class GyroFaults : public testing::TestWithParam<FaultCase> {};

// A gyro that fails falls back to the wheels' heading for those steps, says so, and is never
// taken for a slip: the estimate stays where the fault-free drive leaves it.
TEST_P(GyroFaults, KeepTheEstimateAndCountNoCollision) {
  const FaultCase& c = GetParam();
  const GyroRun clean(Drive{});
  const GyroRun faulty(Drive{c.fault, c.from, c.to});
  std::uint64_t GyroCounters::*counted = nullptr;
  switch (c.outcome) {
    case GyroOutcome::SATURATED:
      counted = &GyroCounters::saturated;
      break;
    case GyroOutcome::SILENT:
      counted = &GyroCounters::silent;
      break;
    case GyroOutcome::NOT_FINITE:
      counted = &GyroCounters::not_finite;
      break;
    default:
      counted = &GyroCounters::jumps;
      break;
  }
  EXPECT_GT(faulty.counters.*counted, 0u);
  EXPECT_EQ(faulty.counters.fallbacks(), faulty.counters.*counted);
  EXPECT_EQ(clean.counters.fallbacks(), 0u);
  for (int step = c.from; step < c.to; ++step) {
    EXPECT_NE(faulty.outcomes[step], GyroOutcome::FUSED) << step;
  }
  const Pose a = faulty.filter.estimate(), b = clean.filter.estimate();
  ASSERT_TRUE(std::isfinite(a.position.x) && std::isfinite(a.position.y) &&
              std::isfinite(a.heading));
  EXPECT_NEAR(a.position.x, b.position.x, 0.01);
  EXPECT_NEAR(a.position.y, b.position.y, 0.01);
  EXPECT_NEAR(a.heading, b.heading, 0.01);
  EXPECT_EQ(faulty.filter.recoveryStatus().detections, clean.filter.recoveryStatus().detections);
  EXPECT_EQ(turnDetections(faulty.filter), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Gyro, GyroFaults,
    testing::Values(FaultCase{"Saturated", Fault::Saturated, 90, 95, GyroOutcome::SATURATED},
                    FaultCase{"Silent", Fault::Silent, 90, 110, GyroOutcome::SILENT},
                    FaultCase{"NotFinite", Fault::NotFinite, 90, 92, GyroOutcome::NOT_FINITE},
                    FaultCase{"Jump", Fault::Jump, 90, 91, GyroOutcome::JUMP}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GyroEvidence, TheLiveEstimatorGivesItsStepsTheGyrosRecord) {
  // Driven tick by tick on its own clock, the service and the unit meet the same slip.
  for (const bool pending : {false, true}) {
    EstimatorOptions options = gyroOptions();
    options.timing.fold_pending_motion = pending;
    GyroRig serviceRig, unitRig;
    Estimator service(serviceRig.odometry, goldenConfig(), options, competitionTable(),
                      Estimator::manualStart);
    ParticleFilter unit(goldenConfig(), competitionTable(), options);
    OdometryTracker tracker;
    const Drive slip{Fault::None, -1, -1, 100, 110};
    std::int64_t now = kStart;
    for (int step = 0; step < kSteps; ++step) {
      serviceRig.step(step, slip);
      unitRig.step(step, slip);
      now += 10 * kMs;
      service.tick(now);
      const odometry::GyroReading r = unitRig.odometry->read();
      tracker.apply(unit, r.pose, now, nullptr, r.step);
      if (Observation observation; scenarioObservation(step, observation)) {
        service.observe({observation, {}, std::nullopt});
        // The service reads its odometry again: before the fold with pending motion (and
        // applies it with its record), after it without.
        if (pending) {
          const odometry::GyroReading again = unitRig.odometry->read();
          tracker.applyPending(unit, again.pose, unit.clock(), nullptr, again.step);
          tracker.observe(unit, {observation, {}, std::nullopt}, again.pose);
        } else {
          tracker.observe(unit, {observation, {}, std::nullopt},
                          [&] { return std::optional(unitRig.odometry->read().pose); });
        }
      }
      ASSERT_TRUE(samePose(unit.estimate(), service.getPose())) << step;
    }
    EXPECT_GT(turnDetections(unit), 0u);
    EXPECT_TRUE(sameCloud(cloudOf(unit), service.getParticles())) << pending;
  }
}

TEST(GyroEvidence, ADisagreementNotYetCountedSurvivesASavedState) {
  // A recording attached between the slip and the next observation must count it as the run did.
  ParticleFilter run(goldenConfig(), competitionTable(), gyroOptions());
  GyroRig rig;
  OdometryTracker tracker;
  const Drive slip{Fault::None, -1, -1, 10, 14};
  std::int64_t now = kStart;
  for (int step = 0; step < 15; ++step) {
    rig.step(step, slip);
    const odometry::GyroReading r = rig.odometry->read();
    tracker.apply(run, r.pose, now += 10 * kMs, nullptr, r.step);
  }
  const ParticleFilter::TimedState saved = run.timedState();
  EXPECT_TRUE(saved.turn_evidence);
  ParticleFilter::TimedState without = saved;
  without.turn_evidence = false;
  ParticleFilter lost = run, restored = run;
  lost.restoreTimedState(without);
  restored.restoreTimedState(without);
  restored.restoreTimedState(saved);
  Observation observation;
  ASSERT_TRUE(scenarioObservation(19, observation));
  for (ParticleFilter* filter : {&run, &lost, &restored}) {
    OdometryTracker t;
    t.restore(true, tracker.anchor());
    t.observe(*filter, {observation, {}, now}, tracker.anchor());
  }
  EXPECT_EQ(turnDetections(run), 1u);
  EXPECT_EQ(turnDetections(restored), 1u);
  EXPECT_EQ(lost.recoveryStatus().detections, 0u);
  EXPECT_TRUE(sameCloud(cloudOf(run), cloudOf(restored)));
  EXPECT_FALSE(run.timedState().turn_evidence);
}

}  // namespace
}  // namespace libdrom::localization

namespace libdrom::localization {
namespace {

TEST(GyroEvidence, StepsEachWithinTheLimitAddUpToACollision) {
  // Ten steps of 5 deviations each: a shove spread over them when they agree in sign, noise
  // when they do not.
  struct Case {
    double sign;  // of every second step
    bool counted;
  };
  for (const Case c : {Case{1.0, true}, Case{-1.0, false}}) {
    EstimatorOptions options = gyroOptions();
    options.recovery.turn_disagreement_collision = 8.0;
    ParticleFilter filter(goldenConfig(), competitionTable(), options);
    OdometryTracker tracker;
    std::int64_t now = kStart;
    tracker.apply(filter, scenarioPose(0), now);
    for (int step = 1; step <= 10; ++step) {
      const double sign = step % 2 == 0 ? c.sign : 1.0;
      StepEvidence evidence{5.0 * sign, true, 5e-4 * sign, 1e-8};
      filter.move(makePose(0.005f, 0.0f, 0.0f), scenarioPose(0).heading, now += 10 * kMs, evidence);
    }
    EXPECT_EQ(filter.timedState().turn_evidence, c.counted);
    Observation observation;
    ASSERT_TRUE(scenarioObservation(19, observation));
    tracker.observe(filter, {observation, {}, now});
    EXPECT_EQ(turnDetections(filter), c.counted ? 1u : 0u) << c.sign;
    EXPECT_EQ(filter.timedState().turn_variance, 0.0) << "an observation starts a new sum";
  }
}

TEST(GyroEvidence, ASaturatedGyroIsADisagreementOnlyWhenAsked) {
  // The robot turned faster than the gyro reads: with gyro_saturation_disagreement on, the step
  // widens the cloud and is a collision; off, a saturated step is one more fallback.
  odometry::GyroStep saturated;
  saturated.outcome = GyroOutcome::SATURATED;
  saturated.wheel_turn = 0.01;
  const StepEvidence evidence = StepEvidence::of(saturated);
  EXPECT_TRUE(evidence.gyro_saturated);
  EXPECT_FALSE(evidence.gyro_turn);
  EXPECT_EQ(evidence.turn_disagreement, 0.0);
  struct Case {
    double deviations;  // gyro_saturation_disagreement
    double travel;      // the step's noise factor
    bool counted;
  };
  for (const Case c : {Case{0.0, 1.0, false}, Case{20.0, 9.5, true}, Case{6.0, 2.5, false}}) {
    EstimatorOptions options = gyroOptions();
    options.motion.gyro_saturation_disagreement = c.deviations;
    options.recovery.turn_disagreement_collision = 8.0;
    const StepEvidenceScale scale(options.motion);
    EXPECT_DOUBLE_EQ(scale.factor(scale.judged(evidence)).travel, c.travel) << c.deviations;
    EXPECT_EQ(scale.judged(evidence).turn_difference, 0.0) << "nothing to add up";

    ParticleFilter filter(goldenConfig(), competitionTable(), options);
    OdometryTracker tracker;
    std::int64_t now = kStart;
    tracker.apply(filter, scenarioPose(0), now);
    filter.move(makePose(0.005f, 0.0f, 0.0f), scenarioPose(0).heading, now += 10 * kMs, evidence);
    EXPECT_EQ(filter.timedState().turn_evidence, c.counted) << c.deviations;
    Observation observation;
    ASSERT_TRUE(scenarioObservation(19, observation));
    tracker.observe(filter, {observation, {}, now});
    EXPECT_EQ(turnDetections(filter), c.counted ? 1u : 0u) << c.deviations;
  }
}

TEST(GyroEvidence, ADisagreementRightAfterAnAnchorIsNotHeldOff) {
  // The hold-off after an observed pose waits for the fit to settle; the gyro's evidence does
  // not depend on the fit, so a shove just after a wall contact still counts.
  for (const double deviations : {20.0, 0.0}) {
    EstimatorOptions options = gyroOptions();
    options.recovery.turn_disagreement_collision = 8.0;
    options.recovery.detect_holdoff_s = 1.0;
    ParticleFilter filter(goldenConfig(), competitionTable(), options);
    OdometryTracker tracker;
    std::int64_t now = kStart;
    tracker.apply(filter, scenarioPose(0), now);
    const auto stepThenObserve = [&](const StepEvidence& evidence, int step) {
      filter.move(makePose(0.005f, 0.0f, 0.0f), scenarioPose(0).heading, now += 10 * kMs, evidence);
      Observation observation;
      ASSERT_TRUE(scenarioObservation(step, observation));
      tracker.observe(filter, {observation, {}, now});
    };
    stepThenObserve({}, 19);  // the fit starts
    stepThenObserve({}, 39);  // a pose anchors it: the hold-off starts
    stepThenObserve({deviations, true, deviations * 1e-3, 1e-6}, 19);
    EXPECT_EQ(turnDetections(filter), deviations > 0.0 ? 1u : 0u) << deviations;
  }
}

}  // namespace
}  // namespace libdrom::localization

namespace libdrom::localization {
namespace {

TEST(GyroEvidence, AGyroHeadedStepDrawsTheGyrosOwnTurnNoise) {
  // With the gyro's noise on, a fused step's turn deviation is the gyro's over its interval,
  // whatever the wheels drove; a step whose turn was the wheels' keeps theirs.
  odometry::GyroStep fused;
  fused.outcome = GyroOutcome::FUSED;
  fused.interval_s = 0.01;
  fused.wheel_turn = 0.052;
  fused.gyro_turn = 0.05;
  fused.sigma = 0.001;
  fused.disagreement = 2.0;
  odometry::GyroStep still = fused;
  still.standing_still = true;
  odometry::GyroStep fallback;
  fallback.outcome = GyroOutcome::SILENT;
  fallback.wheel_turn = 0.05;
  struct Case {
    const char* name;
    odometry::GyroStep step;
    double density, bias, biasTime, perRad;
    double turnSigma;  // 0: the model's own
    double turnFactor;
  };
  const double gyroSigma = std::sqrt((1e-8 + 4e-6 * 2.0) * 0.01 + 1e-4 * 0.05 * 0.05);
  const double stillSigma = std::sqrt(1e-8 * 0.01 + 1e-4 * 0.05 * 0.05);
  for (const Case& c : {Case{"off", fused, 0.0, 0.002, 2.0, 0.01, 0.0, 0.1},
                        Case{"on", fused, 1e-4, 0.002, 2.0, 0.01, gyroSigma, 1.0},
                        Case{"standing still: the bias is being measured", still, 1e-4, 0.002, 2.0,
                             0.01, stillSigma, 1.0},
                        Case{"wheels' turn", fallback, 1e-4, 0.002, 2.0, 0.01, 0.0, 1.0}}) {
    EstimatorOptions options = gyroOptions();
    options.motion.gyro_turn_noise_density = c.density;
    options.motion.gyro_turn_bias_sigma = c.bias;
    options.motion.gyro_turn_bias_time_s = c.biasTime;
    options.motion.gyro_turn_noise_per_rad = c.perRad;
    const StepNoiseScale factor =
        StepEvidenceScale(options.motion).factor(StepEvidence::of(c.step));
    EXPECT_DOUBLE_EQ(factor.turn_sigma, c.turnSigma) << c.name;
    EXPECT_EQ(factor.turn, c.turnFactor) << c.name;
    EXPECT_EQ(factor.travel, 1.0) << c.name;
  }

  // A hundred straight fused steps: the cloud's heading spreads as the gyro's random walk
  // (1e-4 rad/sqrt(s) over 1 s), not as the wheels' per-metre turn noise (about 0.008 rad).
  EstimatorOptions options = gyroOptions();
  options.motion.heading_noise_per_m = 1.6;
  options.motion.gyro_turn_noise_density = 1e-4;
  ParticleFilter filter(goldenConfig(), competitionTable(), options);
  filter.seed(scenarioPose(0), Eigen::Vector3d(1e-4, 1e-4, 1e-9));
  StepEvidence straight;
  straight.gyro_turn = true;
  straight.turn_variance = 1e-6;
  straight.interval_s = 0.01;
  std::int64_t now = kStart;
  for (int step = 0; step < 100; ++step) {
    filter.move(makePose(0.005f, 0.0f, 0.0f), scenarioPose(0).heading, now += 10 * kMs, straight);
  }
  double sum = 0.0, sum2 = 0.0;
  for (const Particle& p : filter.particles()) {
    const double d = wrapAngle(static_cast<double>(p.pose.heading) - scenarioPose(0).heading);
    sum += d;
    sum2 += d * d;
  }
  const double n = static_cast<double>(filter.particles().size());
  const double spread = std::sqrt(sum2 / n - (sum / n) * (sum / n));
  EXPECT_NEAR(spread, 1e-4, 2e-5);
}

}  // namespace
}  // namespace libdrom::localization

namespace libdrom::localization {
namespace {

TEST(GyroEvidence, WheelsTurningMoreThanTheGyroShortenTheTravelByTheirRatio) {
  // Both wheels spinning alike overstate the distance and the turn by the same factor, so the
  // gyro's turn over the wheels' is the share of the travel the robot made.
  struct Case {
    const char* name;
    double minTurn;              // slip_turn_min_rad
    double wheelTurn, gyroTurn;  // rad over the interval
    double disagreement;
    double share;
  };
  for (const Case& c :
       {Case{"off", 0.0, 0.1, 0.05, 20.0, 1.0}, Case{"twice the turn", 0.02, 0.1, 0.05, 20.0, 0.5},
        Case{"right turn", 0.02, -0.06, -0.04, -8.0, 2.0 / 3.0},
        Case{"a stall", 0.02, 0.1, 0.01, 30.0, kMinSlipShare},
        Case{"within the noise", 0.02, 0.1, 0.09, 2.0, 1.0},
        Case{"too small a turn", 0.02, 0.01, 0.005, 10.0, 1.0},
        Case{"a shove turns the gyro more", 0.02, 0.05, 0.1, -20.0, 1.0},
        Case{"opposite turns", 0.02, 0.05, -0.01, 20.0, 1.0}}) {
    EstimatorOptions options = gyroOptions();
    options.motion.slip_turn_min_rad = c.minTurn;
    StepEvidence evidence;
    evidence.gyro_turn = true;
    evidence.turn_disagreement = c.disagreement;
    evidence.turn_difference = c.wheelTurn - c.gyroTurn;
    evidence.gyro_turn_rad = c.gyroTurn;
    EXPECT_DOUBLE_EQ(StepEvidenceScale(options.motion).travelShare(evidence), c.share) << c.name;
  }

  // In the filter: a slipping step moves the cloud by the share of the wheels' travel.
  EstimatorOptions options = gyroOptions();
  options.motion.slip_turn_min_rad = 0.02;
  ParticleFilter filter(goldenConfig(), competitionTable(), options);
  filter.seed(scenarioPose(0), Eigen::Vector3d(1e-9, 1e-9, 1e-9));
  StepEvidence slip;
  slip.gyro_turn = true;
  slip.turn_disagreement = 20.0;
  slip.turn_difference = 0.05;
  slip.gyro_turn_rad = 0.05;
  const float heading = scenarioPose(0).heading;
  const Pose step = makePose(0.02f * std::cos(heading), 0.02f * std::sin(heading), 0.05f);
  filter.move(step, heading, kStart, slip);
  const Pose moved = filter.estimate();
  EXPECT_NEAR(std::hypot(moved.position.x - scenarioPose(0).position.x,
                         moved.position.y - scenarioPose(0).position.y),
              0.01, 1e-3);
}

}  // namespace
}  // namespace libdrom::localization
