#pragma once
// Round objects in a lidar scan: the scan's returns grouped into clusters of neighbouring
// points, and each cluster that is small, stands out in front of the returns beside it (or has
// none beside it) and is round enough fitted with a circle. Beacon posts come out this way, and
// so do opponents' beacons, wall ends and people's arms: telling them apart is the
// likelihood's job, not this one's. An object half hidden behind a nearer one is left out, as
// its circle would be pulled aside.
//
// De-skew. The robot moves while the head turns (a 10 Hz lidar on a robot turning at 3 rad/s
// sweeps 17 degrees during one revolution), so each point is first moved to where the lidar
// was when the scan started, by the robot's motion over the revolution taken at a constant
// speed and turn rate (RevolutionMotion). Every detection is then in the frame of the lidar,
// and of the robot, at the scan's start_time_ns.
//
// Exactness. Only basic arithmetic, square roots, the exact batch sine and cosine and atan2
// (fingerprinted with the C library's other functions) enter, in a fixed order: the same scan
// gives the same bits on every machine.

#include <cstdint>
#include <span>
#include <vector>

#include "libdrom/localization/sensors/lidar_scan.hpp"

namespace libdrom::localization {

// Where the robot is one revolution after the scan started, in the robot's frame at the start:
// cm forward and to the left, and radians turned counterclockwise (at most pi either way).
// All zero for a robot that stands still.
struct RevolutionMotion {
  double forward_cm = 0.0;
  double strafe_cm = 0.0;
  double turn_rad = 0.0;
};

struct CircleDetectionOptions {
  // Neighbouring returns closer than gap_cm + gap_share * range (cm) lie on one object.
  float gap_cm = 2.0f;
  float gap_share = 0.03f;
  // The fewest returns a circle needs (at least 3 when the radius is fitted).
  std::uint32_t min_points = 2;
  // > 0: every circle has this radius, cm (the posts'), and only its centre is fitted, which
  // a post far away, seen by two or three points, needs. 0: the radius is fitted too.
  float known_radius_cm = 0.0f;
  // A fitted radius outside these bounds (cm) is no candidate; a cluster wider than the largest
  // circle's diameter is a wall or a robot's side.
  float min_radius_cm = 1.0f;
  float max_radius_cm = 8.0f;
  // The largest root-mean-square distance (cm) of a cluster's returns from its circle.
  float max_residual_cm = 1.5f;
  // > 0: the range noise, range_sigma_cm + range_sigma_share * range (cm), against which a
  // cluster of a known radius must also look like that circle and nothing plainer. Refused:
  // a cluster a straight line, or two straight pieces meeting (a wall, a wall's end, a
  // corner), fits better than the circle by more than the noise explains; one whose own
  // fitted radius is the known one's by more than three of its deviations; and one whose
  // neighbours stand within the noise of its edge depth (one surface, cut by the noise).
  // A cluster too small to tell (a post far away) passes. 0: none of this.
  float range_sigma_cm = 0.0f;
  float range_sigma_share = 0.0f;

  friend bool operator==(const CircleDetectionOptions&, const CircleDetectionOptions&) = default;
};

struct CircleDetection {
  // The centre in the robot frame at the scan's start, cm.
  double x_cm = 0.0;
  double y_cm = 0.0;
  double radius_cm = 0.0;
  // From the lidar's centre to the circle's centre, in the lidar frame at the scan's start:
  // cm, and radians counterclockwise from the lidar's angle zero, in [-pi, pi).
  double range_cm = 0.0;
  double bearing_rad = 0.0;
  // The root-mean-square distance of the returns from the circle, cm.
  double residual_cm = 0.0;
  // The returns that support it: the first one's index in the scan and how many (a cluster may
  // wrap past the scan's last point to its first).
  std::uint32_t first_point = 0;
  std::uint32_t point_count = 0;
  // When its middle return was measured, ns on the scan's clock.
  std::int64_t time_ns = 0;

  friend bool operator==(const CircleDetection&, const CircleDetection&) = default;
};

// One point of a scan de-skewed into the robot's frame at the scan's start, cm.
struct ScanPoint {
  double x_cm = 0.0;
  double y_cm = 0.0;
};

// The circles in `scan`, in scan order (one wrapping past the scan's last point comes first).
// With `robotPoints`, it also receives every point of the scan de-skewed into the robot's frame
// at the start (indexed like the scan; NaN for a point without a return), which is what a
// likelihood scoring the points themselves needs. Throws std::invalid_argument for a scan
// validateLidarScan refuses, a motion that is not finite or turns more than pi, and options out
// of range (naming the field).
std::vector<CircleDetection> detectCircles(const LidarScan& scan, const RevolutionMotion& motion,
                                           const CircleDetectionOptions& options = {},
                                           std::vector<ScanPoint>* robotPoints = nullptr);

// The same for points the caller de-skewed itself (by a motion that is not constant over the
// revolution: the odometry's own steps), one per point of `scan` in the robot's frame at the
// start, NaN for none. Throws as above, and for a point count other than the scan's.
std::vector<CircleDetection> detectDeskewedCircles(const LidarScan& scan,
                                                   std::span<const ScanPoint> robotPoints,
                                                   const CircleDetectionOptions& options = {});

}  // namespace libdrom::localization
