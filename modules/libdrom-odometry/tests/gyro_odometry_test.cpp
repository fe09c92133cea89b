#include "libdrom/odometry/gyro_odometry.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <numbers>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../src/portable_trig.hpp"

namespace {

using libdrom::foundation::Pose;
using libdrom::odometry::GyroCalibration;
using libdrom::odometry::GyroCounters;
using libdrom::odometry::GyroKind;
using libdrom::odometry::GyroOdometry;
using libdrom::odometry::GyroOptions;
using libdrom::odometry::GyroOutcome;
using libdrom::odometry::GyroSample;
using libdrom::odometry::GyroStep;
using libdrom::odometry::IGyro;
using libdrom::odometry::ManualGyro;
using libdrom::odometry::ManualOdometry;

constexpr double kDt = 0.01;
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

double wrap(double a) {
  return std::remainder(a, 2.0 * std::numbers::pi);
}

// A gyro whose next answer a test sets outright, a failure included.
class ScriptedGyro : public IGyro {
 public:
  explicit ScriptedGyro(GyroKind kind) : kind_(kind) {}
  GyroKind kind() const override { return kind_; }
  std::optional<GyroSample> read() override {
    if (fail) throw std::runtime_error("bus error");
    return sample;
  }
  std::optional<GyroSample> sample;
  bool fail = false;

 private:
  GyroKind kind_;
};

struct Step {
  double distance;  // true, m
  double rotation;  // true, rad
};

std::vector<Step> drive() {
  std::vector<Step> steps;
  for (int i = 0; i < 50; ++i) steps.push_back({0.0, 0.0});
  for (int i = 0; i < 150; ++i) steps.push_back({0.006, 0.004});
  for (int i = 0; i < 40; ++i) steps.push_back({0.0, -0.03});
  for (int i = 0; i < 100; ++i) steps.push_back({-0.004, 0.0});
  for (int i = 0; i < 150; ++i) steps.push_back({0.005, -0.006});
  return steps;
}

// True motion, what miscalibrated wheels report of it and what a gyro with a bias and a
// scale error reports, fed into the combined odometry one reading per step.
struct Rig {
  explicit Rig(GyroKind k, const GyroCalibration& errors = {}, const GyroCalibration& told = {})
      : kind(k), gyroErrors(errors), calibration(told) {}

  GyroKind kind;
  GyroCalibration gyroErrors;
  GyroCalibration calibration;  // what the odometry is told
  GyroOptions options{};
  double wheelTurnScale = 1.02;
  double wheelCurvature = 0.01;

  std::shared_ptr<ManualOdometry> wheels = std::make_shared<ManualOdometry>();
  std::shared_ptr<ScriptedGyro> gyro = std::make_shared<ScriptedGyro>(kind);
  std::unique_ptr<GyroOdometry> odometry;
  double tx = 0.3, ty = 0.2, th = 1.0;
  double wx = tx, wy = ty, wh = th;
  double time = 5.0, yaw = -0.4, bias = 0.0;
  GyroStep step;
  Pose pose;
  std::optional<GyroSample> frozen;

  void start() {
    bias = gyroErrors.bias_rad_s;
    odometry = std::make_unique<GyroOdometry>(wheels, gyro, calibration, options);
    publish(0.0);
    read();
  }

  void publish(double rotation) {
    wheels->setPose(
        Pose{{static_cast<float>(wx), static_cast<float>(wy), 0.0f}, static_cast<float>(wh)});
    const double reported = gyroErrors.scale * rotation + bias * kDt;
    yaw = wrap(yaw + reported);
    gyro->sample = GyroSample{time, kind == GyroKind::HEADING ? yaw : reported / kDt, false};
  }

  void advance(const Step& s, double slip = 0.0) {
    const double mid = th + 0.5 * s.rotation;
    tx += s.distance * std::cos(mid);
    ty += s.distance * std::sin(mid);
    th = wrap(th + s.rotation);
    const double turned = s.rotation * wheelTurnScale + wheelCurvature * s.distance + slip;
    const double wmid = wh + 0.5 * turned;
    wx += s.distance * std::cos(wmid);
    wy += s.distance * std::sin(wmid);
    wh = wrap(wh + turned);
    time += kDt;
    bias += gyroErrors.drift_rad_s2 * kDt;
    gyro->fail = false;
    publish(s.rotation);
  }

  void read() {
    const auto r = odometry->read();
    pose = r.pose;
    step = r.step;
  }

  double headingError() const { return wrap(pose.heading - th); }
  double positionError() const { return std::hypot(pose.position.x - tx, pose.position.y - ty); }
};

struct FusionCase {
  const char* name;
  GyroKind kind;
  GyroCalibration gyro;         // the gyro's true errors
  GyroCalibration calibration;  // what the odometry is told
};

class GyroFusion : public testing::TestWithParam<FusionCase> {};

// With the gyro's scale known and its bias learnt standing still, the heading follows the true
// one where the wheels' drifts by degrees, and the position follows the true path.
TEST_P(GyroFusion, HeadingFollowsTheGyroAndDistanceTheWheels) {
  const FusionCase& c = GetParam();
  Rig rig(c.kind, c.gyro, c.calibration);
  rig.start();
  double worstHeading = 0.0;
  for (const Step& s : drive()) {
    rig.advance(s);
    rig.read();
    ASSERT_EQ(rig.step.outcome, GyroOutcome::FUSED);
    worstHeading = std::max(worstHeading, std::fabs(rig.headingError()));
  }
  EXPECT_LT(worstHeading, 2e-3);
  EXPECT_LT(std::fabs(wrap(rig.wh - rig.th)), 1.0) << "the wheels must drift for this to show";
  EXPECT_GT(std::fabs(wrap(rig.wh - rig.th)), 20.0 * worstHeading);
  EXPECT_LT(rig.positionError(), 5e-3);
  EXPECT_NEAR(rig.odometry->bias(), c.gyro.bias_rad_s + 490 * kDt * c.gyro.drift_rad_s2, 2e-3);
  const GyroCounters counts = rig.odometry->counters();
  EXPECT_EQ(counts.fused, drive().size());
  EXPECT_EQ(counts.fallbacks(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Gyros, GyroFusion,
    testing::Values(
        FusionCase{"IdealHeading", GyroKind::HEADING, {}, {}},
        FusionCase{"IdealRate", GyroKind::RATE, {}, {}},
        FusionCase{"BiasLearntStandingStill", GyroKind::RATE, {1.0, 0.03, 0.0}, {}},
        FusionCase{"ScaleAndBias", GyroKind::HEADING, {1.03, -0.02, 0.0}, {1.03, 0.0, 0.0}},
        FusionCase{"KnownDrift", GyroKind::RATE, {0.98, 0.01, 0.004}, {0.98, 0.0, 0.004}}),
    [](const auto& info) { return std::string(info.param.name); });

// A fault is injected on one reading (or several in a row) of a straight drive with a turn; the
// readings around it must follow the given outcomes.
struct FaultCase {
  const char* name;
  GyroKind kind;
  // Changes the gyro's answer for reading i of the fault (0, 1, ...); false: no more faults.
  std::function<bool(Rig&, int)> inject;
  std::vector<GyroOutcome> expected;  // from the first faulty reading on
};

using O = GyroOutcome;

std::vector<FaultCase> faultCases() {
  const auto once = [](auto change) {
    return [change](Rig& rig, int i) {
      if (i > 0) return false;
      change(rig);
      return true;
    };
  };
  const auto times = [](int n, auto change) {
    return [n, change](Rig& rig, int i) {
      if (i >= n) return false;
      change(rig);
      return true;
    };
  };
  return {
      {"SaturationFlagged",
       GyroKind::HEADING,
       once([](Rig& r) { r.gyro->sample->saturated = true; }),
       {O::SATURATED, O::FUSED, O::FUSED}},
      {"RateAtItsRange",
       GyroKind::RATE,
       once([](Rig& r) { r.gyro->sample->value = 4.0; }),
       {O::SATURATED, O::FUSED, O::FUSED}},
      {"NoAnswer",
       GyroKind::HEADING,
       times(8, [](Rig& r) { r.gyro->sample.reset(); }),
       {O::PENDING, O::PENDING, O::PENDING, O::SILENT, O::SILENT, O::SILENT, O::SILENT, O::SILENT,
        O::ANCHORED, O::FUSED}},
      {"FrozenTimestamp",
       GyroKind::RATE,
       [](Rig& r, int i) {
         if (i == 0) r.frozen = r.gyro->sample;
         if (i >= 6) return false;
         r.gyro->sample = r.frozen;
         return true;
       },
       {O::FUSED, O::PENDING, O::PENDING, O::PENDING, O::SILENT, O::SILENT, O::ANCHORED, O::FUSED}},
      {"ReadThrows",
       GyroKind::HEADING,
       times(2, [](Rig& r) { r.gyro->fail = true; }),
       {O::SILENT, O::SILENT, O::ANCHORED, O::FUSED}},
      {"NaNValue",
       GyroKind::RATE,
       once([](Rig& r) { r.gyro->sample->value = kNan; }),
       {O::NOT_FINITE, O::ANCHORED, O::FUSED}},
      {"InfiniteTime",
       GyroKind::HEADING,
       once([](Rig& r) { r.gyro->sample->time_s = kInf; }),
       {O::NOT_FINITE, O::ANCHORED, O::FUSED}},
      {"IntegratorReZeroed",
       GyroKind::HEADING,
       once([](Rig& r) {
         r.yaw = wrap(r.yaw + 2.0);
         r.gyro->sample->value = r.yaw;
       }),
       {O::JUMP, O::FUSED, O::FUSED}},
      {"RateSpike",
       GyroKind::RATE,
       once([](Rig& r) { r.gyro->sample->value = 250.0; }),
       {O::JUMP, O::FUSED, O::FUSED}},
      {"ClockBackwards",
       GyroKind::RATE,
       once([](Rig& r) {
         r.time -= 3.0;
         r.gyro->sample->time_s = r.time;
       }),
       {O::JUMP, O::FUSED, O::FUSED}},
      {"LongGap",
       GyroKind::HEADING,
       once([](Rig& r) {
         r.time += 0.5;
         r.gyro->sample->time_s = r.time;
       }),
       {O::SILENT, O::FUSED, O::FUSED}},
  };
}

class GyroFaults : public testing::TestWithParam<FaultCase> {};

// Every fault is counted under its outcome, its readings turn by the wheels' turn alone, and
// the gyro is taken up again once it behaves: never a lost or frozen pose.
TEST_P(GyroFaults, FallBackToTheWheelsCountedAndRecover) {
  const FaultCase& c = GetParam();
  Rig rig(c.kind);
  rig.options.saturation_rad_s = 3.9;
  rig.options.max_pending_reads = 3;
  rig.start();
  std::vector<GyroOutcome> seen;
  GyroCounters expected = rig.odometry->counters();
  int i = 0;
  bool injecting = true;
  for (int n = 0; n < 60; ++n) {
    const Step s = n < 30 ? Step{0.005, 0.0} : Step{0.004, 0.02};
    const float before = rig.pose.heading;
    const float wheelsBefore = rig.wheels->getPose().heading;
    rig.advance(s);
    if (n >= 35 && seen.size() < c.expected.size()) {
      if (injecting) injecting = c.inject(rig, i++);
      rig.read();
      seen.push_back(rig.step.outcome);
      if (!rig.step.fused() && rig.step.outcome != O::PENDING) {
        // Turned by exactly what the wheels turned (to the float rounding of the readings).
        const double wheelTurn = wrap(double(rig.wheels->getPose().heading) - wheelsBefore);
        EXPECT_NEAR(wrap(double(rig.pose.heading) - before), wheelTurn, 2e-6) << n;
        EXPECT_EQ(rig.step.disagreement, 0.0);
      }
    } else {
      rig.read();
      ASSERT_EQ(rig.step.outcome, O::FUSED) << n;
    }
    ASSERT_TRUE(std::isfinite(rig.pose.position.x) && std::isfinite(rig.pose.heading));
  }
  EXPECT_EQ(seen, c.expected);
  for (const GyroOutcome o : seen) {
    switch (o) {
      case O::FUSED:
        ++expected.fused;
        break;
      case O::PENDING:
        ++expected.pending;
        break;
      case O::ANCHORED:
        ++expected.anchored;
        break;
      case O::SATURATED:
        ++expected.saturated;
        break;
      case O::SILENT:
        ++expected.silent;
        break;
      case O::NOT_FINITE:
        ++expected.not_finite;
        break;
      case O::JUMP:
        ++expected.jumps;
        break;
    }
  }
  expected.fused += 60 - static_cast<std::uint64_t>(seen.size());
  EXPECT_EQ(rig.odometry->counters(), expected);
  EXPECT_LT(std::fabs(rig.headingError()), 0.01);
}

INSTANTIATE_TEST_SUITE_P(Faults, GyroFaults, testing::ValuesIn(faultCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Readings that come faster than the gyro's samples turn by the wheels until the next sample,
// whose turn then replaces theirs: the heading is the gyro's again, not the wheels'.
TEST(GyroOdometry, ASlowerGyroIsWaitedForAndItsTurnReplacesTheWheels) {
  Rig rig(GyroKind::HEADING);
  rig.start();
  for (int n = 0; n < 40; ++n) {
    rig.advance({0.004, 0.02});
    if (n % 3 != 2) rig.gyro->sample = rig.frozen;  // a new sample every third reading
    rig.frozen = rig.gyro->sample;
    rig.read();
    EXPECT_EQ(rig.step.outcome, n % 3 == 2 ? GyroOutcome::FUSED : GyroOutcome::PENDING) << n;
    if (rig.step.fused()) {
      EXPECT_NEAR(rig.headingError(), 0.0, 2e-6) << n;
    }
  }
  EXPECT_GT(std::fabs(wrap(rig.wh - rig.th)), 0.01);
  EXPECT_EQ(rig.odometry->counters().fallbacks(), 0u);
}

// The odometry's reading rules: the first reading and the first after the wheels reset or
// jump are the wheels' own; a reading the wheels cannot give repeats the last pose.
TEST(GyroOdometry, FollowsTheWheelsThroughResetsAndJumpsAndIgnoresBrokenReadings) {
  Rig rig(GyroKind::RATE);
  rig.start();
  EXPECT_EQ(rig.pose, rig.wheels->getPose());
  EXPECT_EQ(rig.step.outcome, GyroOutcome::ANCHORED);
  for (int n = 0; n < 20; ++n) {
    rig.advance({0.005, 0.01}, 0.002);
    rig.read();
  }
  const Pose moved = rig.pose;
  EXPECT_NE(moved, rig.wheels->getPose());

  struct Case {
    const char* what;
    Pose wheels;
    bool reanchors;
  };
  const Case cases[] = {
      {"reset", Pose{{0.0002f, 0.0f, 0.0f}, 0.0005f}, true},
      {"jump", Pose{{1.7f, 0.9f, 0.0f}, -2.0f}, true},
      {"NaN", Pose{{kNan, 0.9f, 0.0f}, -2.0f}, false},
      {"infinite heading", Pose{{1.7f, 0.9f, 0.0f}, static_cast<float>(kInf)}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const GyroCounters before = rig.odometry->counters();
    const Pose last = rig.pose;
    rig.wheels->setPose(c.wheels);
    rig.time += kDt;
    rig.gyro->sample->time_s = rig.time;
    rig.read();
    const GyroCounters after = rig.odometry->counters();
    if (c.reanchors) {
      EXPECT_EQ(rig.pose, c.wheels);
      EXPECT_EQ(after.wheel_reanchors, before.wheel_reanchors + 1);
      EXPECT_EQ(rig.step.outcome, GyroOutcome::ANCHORED);
    } else {
      EXPECT_EQ(rig.pose, last);
      EXPECT_EQ(after.wheel_faults, before.wheel_faults + 1);
    }
  }
  // After the jump the gyro turns the heading again, from the wheels' new reading, over all
  // the time since its last sample (the two broken readings included).
  rig.wheels->setPose(Pose{{1.71f, 0.9f, 0.0f}, -2.0f});
  rig.time += kDt;
  rig.gyro->sample = GyroSample{rig.time, 1.0, false};
  rig.read();
  EXPECT_EQ(rig.step.outcome, GyroOutcome::FUSED);
  EXPECT_NEAR(rig.pose.heading, -2.0 + 3 * kDt, 1e-6);
}

struct DisagreementCase {
  const char* name;
  double wheelSlip;  // rad per step the wheels report and the robot does not turn
  double shove;      // rad per step the robot turns and the wheels do not report
  double atLeast;    // |disagreement| on those steps
  double atMost;
};

class GyroDisagreement : public testing::TestWithParam<DisagreementCase> {};

// Steps where the wheels slip or the robot is turned by a shove disagree by many standard
// deviations, with the sign of wheels minus gyro; plain driving stays within a few.
TEST_P(GyroDisagreement, MeasuresTheTwoTurnsInTheirNoise) {
  const DisagreementCase& c = GetParam();
  Rig rig(GyroKind::HEADING);
  rig.wheelTurnScale = 1.005;
  rig.wheelCurvature = 0.005;
  rig.start();
  for (int n = 0; n < 120; ++n) {
    const bool burst = n >= 60 && n < 80;
    const double shove = burst ? c.shove : 0.0;
    // The shove turns the robot; the wheels, dragged sideways, report none of it.
    rig.advance({0.005, 0.01 + shove}, burst ? c.wheelSlip - shove * rig.wheelTurnScale : 0.0);
    rig.read();
    ASSERT_TRUE(rig.step.fused());
    const double z = rig.step.disagreement;
    if (burst) {
      EXPECT_GE(std::fabs(z), c.atLeast) << n;
      EXPECT_LE(std::fabs(z), c.atMost) << n;
      EXPECT_EQ(std::signbit(z), std::signbit(c.wheelSlip - c.shove)) << n;
      EXPECT_NEAR(rig.step.wheel_turn - rig.step.gyro_turn, z * rig.step.sigma, 1e-12);
    } else {
      EXPECT_LT(std::fabs(z), 3.0) << n;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Bursts, GyroDisagreement,
                         testing::Values(DisagreementCase{"NominalIsQuiet", 0.0, 0.0, 0.0, 3.0},
                                         DisagreementCase{"WheelsSlip", 0.02, 0.0, 20.0, 1e3},
                                         DisagreementCase{"Shoved", 0.0, 0.015, 15.0, 1e3},
                                         DisagreementCase{"SmallSlip", -0.002, 0.0, 3.0, 1e3}),
                         [](const auto& info) { return std::string(info.param.name); });

// The bias is learnt standing still, a shove while standing is not taken for bias, and a known
// drift or tracking while driving keep it right as it wanders.
TEST(GyroOdometry, LearnsTheBiasStandingStillAndTracksItWhereAsked) {
  {
    Rig rig(GyroKind::RATE, {1.0, 0.02, 0.0});
    rig.start();
    for (int n = 0; n < 300; ++n) {
      const bool shoved = n >= 100 && n < 130;
      // Shoved round while the wheels are locked: the gyro sees a turn the wheels do not.
      rig.advance({0.0, shoved ? 0.01 : 0.0}, shoved ? -0.01 * rig.wheelTurnScale : 0.0);
      rig.read();
      EXPECT_EQ(rig.step.standing_still, true);
    }
    EXPECT_NEAR(rig.odometry->bias(), 0.02, 1e-9);
    EXPECT_NEAR(rig.headingError(), 0.0, 1e-3);
  }
  {
    // A robot that never stands still: the bias is tracked against the wheels' turn rate when
    // asked, not otherwise.
    for (const double timeConstant : {0.0, 5.0}) {
      Rig rig(GyroKind::RATE, {1.0, 0.03, 0.0});
      rig.wheelTurnScale = 1.0;
      rig.wheelCurvature = 0.0;
      rig.options.drive_time_constant_s = timeConstant;
      rig.start();
      for (int n = 0; n < 2000; ++n) {
        rig.advance({0.005, 0.0});
        rig.read();
      }
      if (timeConstant > 0.0) {
        EXPECT_NEAR(rig.odometry->bias(), 0.03, 1e-3);
      } else {
        EXPECT_EQ(rig.odometry->bias(), 0.0);
      }
    }
  }
}

TEST(GyroOdometry, RefusesNullSourcesAndImpossibleCalibrationsOrOptions) {
  const auto wheels = std::make_shared<ManualOdometry>();
  const auto gyro = std::make_shared<ManualGyro>(GyroKind::RATE);
  EXPECT_THROW(GyroOdometry(nullptr, gyro), std::invalid_argument);
  EXPECT_THROW(GyroOdometry(wheels, nullptr), std::invalid_argument);
  const GyroCalibration calibrations[] = {
      {0.4, 0.0, 0.0}, {kNan, 0.0, 0.0}, {1.0, 1.5, 0.0}, {1.0, 0.0, 0.02}, {1.0, kInf, 0.0}};
  for (const auto& c : calibrations) {
    EXPECT_THROW(GyroOdometry(wheels, gyro, c), std::invalid_argument);
  }
  const std::vector<std::function<void(GyroOptions&)>> options = {
      [](GyroOptions& o) { o.saturation_rad_s = kNan; },
      [](GyroOptions& o) { o.saturation_rad_s = 0.0; },
      [](GyroOptions& o) { o.max_rate_rad_s = kInf; },
      [](GyroOptions& o) { o.max_gap_s = -0.1; },
      [](GyroOptions& o) { o.still_time_constant_s = 0.0; },
      [](GyroOptions& o) { o.drive_time_constant_s = -1.0; },
      [](GyroOptions& o) { o.wheel_turn_noise = kNan; },
      [](GyroOptions& o) { o.turn_sigma_floor = 0.0; },
  };
  for (const auto& change : options) {
    GyroOptions o;
    change(o);
    EXPECT_THROW(GyroOdometry(wheels, gyro, {}, o), std::invalid_argument);
  }
  try {
    GyroOptions o;
    o.max_gap_s = 0.0;
    GyroOdometry(wheels, gyro, {}, o);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("GyroOptions.max_gap_s"), std::string::npos);
  }
}

TEST(PortableTrig, AgreesWithTheCLibraryToAFewUlps) {
  double worst = 0.0;
  for (int i = -200000; i <= 200000; ++i) {
    const double a = i * 4.0e-5 + 1e-9 * (i % 7);
    const auto v = libdrom::odometry::detail::sinCos(a);
    worst = std::max({worst, std::fabs(v.sin - std::sin(a)), std::fabs(v.cos - std::cos(a))});
  }
  EXPECT_LT(worst, 5e-16);
  const auto quarter = libdrom::odometry::detail::sinCos(std::numbers::pi / 2);
  EXPECT_NEAR(quarter.sin, 1.0, 1e-16);
  EXPECT_NEAR(quarter.cos, 6.123233995736766e-17, 1e-31);
}

// Two threads reading at once: every reading is counted once and the pose stays sane.
TEST(GyroOdometry, ReadsFromTwoThreadsAreIntegratedOneAtATime) {
  const auto wheels = std::make_shared<ManualOdometry>(Pose{{0.5f, 0.5f, 0.0f}, 0.0f});
  const auto gyro = std::make_shared<ManualGyro>(GyroKind::HEADING);
  GyroOdometry odometry(wheels, gyro);
  gyro->setSample({0.0, 0.0, false});
  std::jthread producer([&] {
    for (int i = 1; i <= 2000; ++i) {
      wheels->setPose(Pose{{0.5f + 1e-4f * static_cast<float>(i), 0.5f, 0.0f}, 0.0f});
      gyro->setSample({1e-3 * i, 0.0, false});
    }
  });
  std::jthread other([&] {
    for (int i = 0; i < 1000; ++i) odometry.getPose();
  });
  for (int i = 0; i < 1000; ++i) odometry.getPose();
  other.join();
  producer.join();
  const GyroCounters c = odometry.counters();
  EXPECT_EQ(c.fused + c.pending + c.anchored + c.silent + c.fallbacks() - c.silent, 2000u);
  const Pose p = odometry.getPose();
  EXPECT_NEAR(p.position.x, 0.7, 1e-4);
  EXPECT_NEAR(p.heading, 0.0, 1e-6);
}

std::uint64_t fnv(std::uint64_t hash, std::uint64_t word) {
  for (int i = 0; i < 8; ++i) {
    hash = (hash ^ ((word >> (8 * i)) & 0xffu)) * 0x100000001b3u;
  }
  return hash;
}

// The same readings give the same bits on every machine the project builds for: a drive with
// miscalibrated wheels and gyro, slips and every fault, fingerprinted over every pose and step.
TEST(GyroOdometry, GoldenFingerprint) {
  std::uint64_t hash = 0xcbf29ce484222325u;
  GyroCounters seen;
  for (const GyroKind kind : {GyroKind::HEADING, GyroKind::RATE}) {
    Rig rig(kind, {1.02, 0.015, 0.001}, {1.0, 0.0, 0.0});
    rig.options.saturation_rad_s = 3.5;
    rig.options.drive_time_constant_s = 30.0;
    rig.start();
    int n = 0;
    for (const Step& s : drive()) {
      rig.advance({s.distance, s.rotation * 1.3}, n % 97 == 50 ? 0.01 : 0.0);
      switch (n % 61) {
        case 10:
          rig.gyro->sample->value = kNan;
          break;
        case 20:
          rig.gyro->fail = true;
          break;
        case 30:
          rig.gyro->sample.reset();
          break;
        case 40:
          rig.gyro->sample->value += 3.0;
          break;
        case 50:
          rig.gyro->sample->saturated = true;
          break;
        default:
          break;
      }
      rig.read();
      hash = fnv(hash, std::bit_cast<std::uint32_t>(rig.pose.position.x));
      hash = fnv(hash, std::bit_cast<std::uint32_t>(rig.pose.position.y));
      hash = fnv(hash, std::bit_cast<std::uint32_t>(rig.pose.heading));
      hash = fnv(hash, static_cast<std::uint64_t>(rig.step.outcome));
      hash = fnv(hash, std::bit_cast<std::uint64_t>(rig.step.disagreement));
      hash = fnv(hash, std::bit_cast<std::uint64_t>(rig.step.sigma));
      hash = fnv(hash, std::bit_cast<std::uint64_t>(rig.step.bias_rad_s));
      ++n;
    }
    const GyroCounters c = rig.odometry->counters();
    EXPECT_GT(c.fused, 350u);
    seen.fused += c.fused;
    seen.pending += c.pending;
    seen.saturated += c.saturated;
    seen.silent += c.silent;
    seen.not_finite += c.not_finite;
    seen.jumps += c.jumps;
  }
  EXPECT_TRUE(seen.pending && seen.saturated && seen.silent && seen.not_finite && seen.jumps)
      << seen.pending << " " << seen.saturated << " " << seen.silent << " " << seen.not_finite
      << " " << seen.jumps;
  EXPECT_EQ(hash, 0x8a75db6af2c5a67du) << std::hex << hash;
}

}  // namespace
