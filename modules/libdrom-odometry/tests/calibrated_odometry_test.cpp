/*
 * Checks the calibration by simulating wheels with known errors and asking the corrected path to
 * match an error-free twin. Both simulations advance through the same list of true steps; only the
 * erroneous one feeds the odometry under test. Further tests cover the identity, anchoring before
 * and after a reset, and rejected constructor arguments.
 */
#include "libdrom/odometry/calibrated_odometry.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using libdrom::foundation::Pose;
using libdrom::odometry::CalibratedOdometry;
using libdrom::odometry::CalibratedPath;
using libdrom::odometry::ManualOdometry;
using libdrom::odometry::OdometryCalibration;

struct Step {
  double distance;  // true, m (negative: reversing)
  double rotation;  // true, rad
};

// Arcs both ways, turns in place, a reverse leg and a stop: 100 Hz steps of a short drive.
std::vector<Step> drive() {
  std::vector<Step> steps;
  // Totals 1.8 m forward while turning left by 1.2 rad.
  for (int i = 0; i < 300; ++i) steps.push_back({0.006, 0.004});
  for (int i = 0; i < 40; ++i) steps.push_back({0.0, -0.04});
  for (int i = 0; i < 200; ++i) steps.push_back({-0.004, 0.0});
  for (int i = 0; i < 10; ++i) steps.push_back({0.0, 0.0});
  for (int i = 0; i < 300; ++i) steps.push_back({0.005, -0.006});
  return steps;
}

// What a wheel odometry with these errors reports: the model the calibration inverts.
struct Wheels {
  OdometryCalibration errors;
  // A start away from the origin and from heading zero exposes corrections that ignore the anchor.
  double x = 0.3, y = 0.2, heading = 1.0;

  Pose advance(const Step& s) {
    const double measured = s.distance * errors.distance_scale;
    // Curvature multiplies the true distance, not the measured one, matching the order in which
    // CalibratedPath::next divides the errors out.
    const double turned = s.rotation * errors.turn_scale + errors.curvature * s.distance;
    const double mid = heading + 0.5 * turned;
    x += measured * std::cos(mid);
    y += measured * std::sin(mid);
    heading = std::remainder(heading + turned, 2.0 * std::numbers::pi);
    return Pose{{static_cast<float>(x), static_cast<float>(y), 0.0f}, static_cast<float>(heading)};
  }
};

class CalibratedOdometryModel : public testing::TestWithParam<OdometryCalibration> {};

// The wrapper fed the raw readings of miscalibrated wheels reproduces the true path, to the
// float rounding of the readings it is given.
TEST_P(CalibratedOdometryModel, RecoversTheTruePathFromMiscalibratedReadings) {
  Wheels raw{GetParam()};
  // With the default calibration the scales and curvature change nothing, so this instance
  // integrates the true steps.
  Wheels truth{OdometryCalibration{}};
  auto source = std::make_shared<ManualOdometry>(raw.advance({0.0, 0.0}));
  CalibratedOdometry odometry(source, GetParam());
  // This poll anchors the corrected path at the shared start pose. Without it the first step of
  // the drive would become the anchor and its error would stay in every later pose.
  odometry.getPose();
  for (const Step& s : drive()) {
    source->setPose(raw.advance(s));
    const Pose expected = truth.advance(s);
    const Pose corrected = odometry.getPose();
    ASSERT_NEAR(corrected.position.x, expected.position.x, 2e-5);
    ASSERT_NEAR(corrected.position.y, expected.position.y, 2e-5);
    // The remainder makes headings just either side of pi compare as close.
    ASSERT_NEAR(std::remainder(corrected.heading - expected.heading, 2.0 * std::numbers::pi), 0.0,
                2e-5);
  }
}

std::string calibrationName(const testing::TestParamInfo<OdometryCalibration>& info) {
  // Indexed by position, so names must stay in the order of the values below, with one for each
  // value.
  const char* names[] = {"WheelsThreePercentApart", "ShortAndOverturning", "NoCurvature",
                         "CurvatureOnly"};
  return names[info.index];
}

INSTANTIATE_TEST_SUITE_P(Calibrations, CalibratedOdometryModel,
                         testing::Values(OdometryCalibration{1.005, 1.005, 0.15},
                                         OdometryCalibration{0.98, 1.012, -0.01},
                                         OdometryCalibration{1.02, 0.99, 0.0},
                                         OdometryCalibration{1.0, 1.0, 0.3}),
                         calibrationName);

TEST(CalibratedOdometry, TheIdentityPassesEveryReadingThroughBitForBit) {
  // The wheel errors are irrelevant here; they just supply varied readings.
  Wheels raw{OdometryCalibration{1.01, 0.99, 0.02}};
  CalibratedPath path{OdometryCalibration{}};
  for (const Step& s : drive()) {
    const Pose reading = raw.advance(s);
    ASSERT_EQ(path.next(reading), reading);
  }
}

// The first reading, and the first after a reset, anchor the corrected path on the raw one.
TEST(CalibratedOdometry, StartsWhereTheRawPathStartsAndAgainAfterAReset) {
  CalibratedPath path{OdometryCalibration{1.1, 1.0, 0.0}};
  const Pose start{{1.0f, 2.0f, 0.5f}, 0.25f};
  EXPECT_EQ(path.next(start), start);
  // The raw move is 1.1 m along the heading, and a distance_scale of 1.1 must reduce it to 1.0 m.
  const Pose moved =
      path.next(Pose{{1.0f + 1.1f * std::cos(0.25f), 2.0f + 1.1f * std::sin(0.25f), 0.5f}, 0.25f});
  EXPECT_NEAR(std::hypot(moved.position.x - 1.0f, moved.position.y - 2.0f), 1.0, 1e-6);
  EXPECT_EQ(moved.position.z, 0.5f);
  path.reset();
  // A different z and heading show that the whole pose is taken afresh, not just x and y.
  const Pose elsewhere{{-3.0f, 4.0f, 0.0f}, -2.0f};
  EXPECT_EQ(path.next(elsewhere), elsewhere);
}

TEST(CalibratedOdometry, RefusesCalibrationsNoRobotHasAndANullSource) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Each row breaks one field only, for example 0.4 lies below the turn_scale minimum of 0.5 and
  // 2.5 above the curvature maximum of 2.0.
  const OdometryCalibration bad[] = {
      {0.0, 1.0, 0.0}, {3.0, 1.0, 0.0}, {nan, 1.0, 0.0},
      {1.0, 0.4, 0.0}, {1.0, 1.0, 2.5}, {1.0, 1.0, -std::numeric_limits<double>::infinity()}};
  for (const auto& calibration : bad) {
    EXPECT_THROW(CalibratedPath{calibration}, std::invalid_argument);
    // The source is valid here, so the exception can come only from the calibration.
    EXPECT_THROW(CalibratedOdometry(std::make_shared<ManualOdometry>(), calibration),
                 std::invalid_argument);
  }
  // Here the calibration is valid, leaving the null source as the cause.
  EXPECT_THROW(CalibratedOdometry(nullptr, OdometryCalibration{}), std::invalid_argument);
}

}  // namespace
