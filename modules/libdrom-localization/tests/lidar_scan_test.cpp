// The lidar scan record: where and when each point was measured, and the scans it refuses,
// each with the field at fault named.

#include "libdrom/localization/sensors/lidar_scan.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>

namespace libdrom::localization {
namespace {

// Checks how a lidar scan times its points, tells returns from missing ones and rejects malformed
// input. The tests start from the valid 360-point scan that degreeScan builds and change only what
// they are about, so a failure points at that change. The refusals are table-driven: each row
// spoils a fresh scan, and one parameterised body runs the validator and compares the start of the
// exception's text with the row's.
constexpr double kTwoPi = 6.283185307179586;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// 360 points at one degree, all at 100 cm.
LidarScan degreeScan() {
  // Fields not set here, such as the revolution time, range limits and mount, keep their defaults,
  // and several expected numbers below rest on those.
  LidarScan scan;
  scan.start_time_ns = 5'000'000'000;
  scan.start_angle_rad = -3.14159265f;
  // 360 points have 359 gaps, so the sweep spans 359 degrees and stays one step short of a full
  // turn.
  scan.angle_increment_rad = static_cast<float>(kTwoPi / 360.0);
  scan.ranges_cm.assign(360, 100.0f);
  return scan;
}

TEST(LidarScan, PointsAreTimedByTheirAngleInTheSweep) {
  LidarScan scan = degreeScan();
  ASSERT_NO_THROW(validateLidarScan(scan));
  EXPECT_EQ(scan.pointTimeNs(0), scan.start_time_ns);
  // Half a turn after the first point is half a revolution later.
  EXPECT_NEAR(scan.sweepFraction(180), 0.5, 1e-7);
  // Half of the default 100 ms revolution is 50,000,000 ns. The slack of 10 ns absorbs the
  // rounding of the single-precision increment, and subtracting as integers first keeps the large
  // start time out of the floating-point value.
  EXPECT_NEAR(static_cast<double>(scan.pointTimeNs(180) - scan.start_time_ns), 50'000'000.0, 10.0);
  EXPECT_LT(scan.pointTimeNs(359), scan.start_time_ns + scan.revolution_ns);

  // A list of angles with a gap (a blocked sector) keeps the head's constant rate.
  scan.angles_rad = {0.0f, 0.5f, 3.0f};
  // One range per angle, or validation would refuse the scan for unequal lengths.
  scan.ranges_cm = {100.0f, 100.0f, 100.0f};
  ASSERT_NO_THROW(validateLidarScan(scan));
  // Timing follows the angle, not the index: 3 / (2 pi) is about 0.477 of a turn, where the last
  // of three evenly timed points would sit at 2/3.
  EXPECT_NEAR(scan.sweepFraction(2), 3.0 / kTwoPi, 1e-9);
}

TEST(LidarScan, RangesOutsideTheLimitsAreMissingReturns) {
  LidarScan scan = degreeScan();
  // Zero and infinity pass validation and merely count as no return, unlike NaN and negative
  // ranges, which the table below expects to be refused.
  scan.ranges_cm[0] = 0.0f;  // what many lidars report for nothing seen
  scan.ranges_cm[1] = kInf;
  scan.ranges_cm[2] = 2000.0f;
  // The lower limit is inclusive: a range exactly at it is still a return.
  scan.ranges_cm[3] = scan.min_range_cm;
  ASSERT_NO_THROW(validateLidarScan(scan));
  EXPECT_FALSE(scan.hasReturn(0));
  EXPECT_FALSE(scan.hasReturn(1));
  EXPECT_FALSE(scan.hasReturn(2));
  EXPECT_TRUE(scan.hasReturn(3));
}

struct BadScan {
  const char* name;
  std::function<void(LidarScan&)> spoil;
  std::string message;  // the start of what() after "LidarScan "

  // GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the
  // struct's raw bytes.
  friend void PrintTo(const BadScan& c, std::ostream* os) { *os << c.name; }
};

class BadLidarScan : public testing::TestWithParam<BadScan> {};

TEST_P(BadLidarScan, IsRefusedNamingTheField) {
  LidarScan scan = degreeScan();
  GetParam().spoil(scan);
  try {
    validateLidarScan(scan);
    // FAIL records the failure and returns from the test, so a scan that is wrongly accepted never
    // reaches the message check.
    FAIL() << "accepted";
  } catch (const std::invalid_argument& e) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test: 0
    // on a match, npos otherwise. Rows may therefore give just the field's name.
    EXPECT_EQ(std::string(e.what()).rfind("LidarScan " + GetParam().message, 0), 0u) << e.what();
  }
}

// The last argument turns each row's name into part of the test's name, so names must be unique
// and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Faults, BadLidarScan,
    testing::Values(
        BadScan{"ZeroRevolution", [](LidarScan& s) { s.revolution_ns = 0; },
                "revolution_ns: must lie in [1000000, 10000000000] ns (0.1 to 1000 revolutions "
                "a second), not 0"},
        BadScan{"RevolutionInMicroseconds", [](LidarScan& s) { s.revolution_ns = 100'000; },
                "revolution_ns: must lie in"},
        BadScan{"StartAtTheEndOfTime",
                [](LidarScan& s) { s.start_time_ns = std::numeric_limits<std::int64_t>::max(); },
                "start_time_ns: "},
        BadScan{"MountNotFinite", [](LidarScan& s) { s.mount.offset.strafe_cm = kNaN; },
                "mount.offset: is not finite (0, nan) cm"},
        BadScan{"MountOffTheRobot",
                [](LidarScan& s) {
                  // Each axis is 40 cm, but the distance is sqrt(40^2 + 40^2), about 56.6 cm.
                  s.mount.offset = {40.0f, -40.0f};
                },
                "mount.offset: (40, -40) cm lies 56.6 cm from the robot's centre, off the robot"},
        BadScan{"MountYawInDegrees", [](LidarScan& s) { s.mount.yaw_rad = 90.0f; },
                "mount.yaw_rad: must be a finite angle in [-2 pi, 2 pi] radians, not 90"},
        BadScan{"NegativeMinRange", [](LidarScan& s) { s.min_range_cm = -1.0f; },
                "min_range_cm: must be finite and >= 0 cm, not -1"},
        BadScan{"MaxRangeBelowMin", [](LidarScan& s) { s.max_range_cm = 3.0f; },
                "max_range_cm: must be finite and above min_range_cm (5), not 3"},
        BadScan{"InfiniteMaxRange", [](LidarScan& s) { s.max_range_cm = kInf; }, "max_range_cm: "},
        BadScan{"NoPoints", [](LidarScan& s) { s.ranges_cm.clear(); },
                "ranges_cm: must hold 1 to 8192 points, not 0"},
        BadScan{"TooManyPoints",
                [](LidarScan& s) {
                  s.ranges_cm.assign(kMaxLidarPoints + 1, 1.0f);
                  // At one degree, 8193 points would also span many turns. This step keeps them
                  // within about 0.82 rad, leaving the count as the only fault.
                  s.angle_increment_rad = 1e-4f;
                },
                "ranges_cm: must hold 1 to 8192 points, not 8193"},
        BadScan{"NaNRange", [](LidarScan& s) { s.ranges_cm[17] = kNaN; },
                "ranges_cm[17]: is nan: a range is >= 0 cm"},
        BadScan{"NegativeRange", [](LidarScan& s) { s.ranges_cm[3] = -2.0f; },
                "ranges_cm[3]: is -2"},
        BadScan{"ZeroIncrement", [](LidarScan& s) { s.angle_increment_rad = 0.0f; },
                "angle_increment_rad: must be finite and > 0 radians (or give angles_rad), not 0"},
        BadScan{"StartAngleInDegrees", [](LidarScan& s) { s.start_angle_rad = -180.0f; },
                "start_angle_rad: must be a finite angle in [-2 pi, 2 pi] radians, not -180"},
        BadScan{"IncrementSpansMoreThanATurn",
                [](LidarScan& s) { s.angle_increment_rad = static_cast<float>(kTwoPi / 359.0); },
                "angle_increment_rad: the 360 points span"},
        BadScan{"AnglesOfAnotherLength",
                [](LidarScan& s) {
                  s.angles_rad = {0.0f, 1.0f};
                },
                "angles_rad: holds 2 angles for 360 ranges"},
        BadScan{"AnglesOutOfOrder",
                [](LidarScan& s) {
                  // Four ranges match the four angles, so the length check passes and the order is
                  // what fails.
                  s.ranges_cm.assign(4, 100.0f);
                  s.angles_rad = {0.0f, 0.2f, 0.1f, 0.3f};
                },
                "angles_rad[2]: 0.1 does not follow 0.2 at [1]"},
        BadScan{"RepeatedAngle",
                [](LidarScan& s) {
                  s.ranges_cm.assign(3, 100.0f);
                  // Equal neighbours are refused too: angles must strictly increase.
                  s.angles_rad = {0.0f, 0.2f, 0.2f};
                },
                "angles_rad[2]: "},
        BadScan{"NaNAngle",
                [](LidarScan& s) {
                  s.ranges_cm.assign(3, 100.0f);
                  s.angles_rad = {0.0f, kNaN, 0.3f};
                },
                "angles_rad[1]: is nan"},
        BadScan{"AnglesSpanATurn",
                [](LidarScan& s) {
                  s.ranges_cm.assign(3, 100.0f);
                  // Each angle is within 2 pi by itself, but from first to last they cover 6.4
                  // rad, more than the 6.283 of a turn.
                  s.angles_rad = {-3.2f, 0.0f, 3.2f};
                },
                "angles_rad: the 3 points span"},
        BadScan{"IntensitiesOfAnotherLength", [](LidarScan& s) { s.intensities = {1.0f}; },
                "intensities: holds 1 values for 360 points"},
        BadScan{"NegativeIntensity",
                [](LidarScan& s) {
                  // Filled to the full 360 first, so that the negative value is at fault and not
                  // the length.
                  s.intensities.assign(360, 10.0f);
                  s.intensities[9] = -1.0f;
                },
                "intensities[9]: must be finite and >= 0, not -1"}),
    [](const testing::TestParamInfo<BadScan>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace libdrom::localization
