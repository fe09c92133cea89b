#pragma once
// Where the robot stands, from nothing but beacons: the closed-form pose from the range and
// bearing of two or more beacon posts whose positions are known, for seeding a cloud whose
// start is unknown or placing recovery particles after a collision.
//
// The ranges fix the lidar's position (they are the precise part: a centimetre or two, where
// a one-degree bearing is 1.7 cm per metre), the bearings its heading. Two posts, or posts in
// a line, leave the position mirrored across the posts' line: both candidates come back, the
// one whose bearings agree best first, and a caller that trusts its bearings keeps that one.
// Three or more posts off one line give one pose.
//
// Pure arithmetic: basic operations, square roots, and the C library's atan2, sine and cosine
// (fingerprinted by the test suite), in a fixed order, so the same sightings give the same bits
// everywhere.

#include <span>
#include <vector>

#include "libdrom/localization/sensors/lidar_scan.hpp"

namespace libdrom::localization {

// One post seen by the lidar and known to be that post.
struct BeaconSighting {
  // The post's centre on the table, cm (map frame).
  double post_x_cm = 0.0;
  double post_y_cm = 0.0;
  // From the lidar's centre to the post's centre, cm (> 0), and radians counterclockwise from
  // the lidar's angle zero (CircleDetection's range_cm and bearing_rad).
  double range_cm = 0.0;
  double bearing_rad = 0.0;
};

struct BeaconFix {
  // The robot's pose on the table: cm, and radians in [-pi, pi).
  double x_cm = 0.0;
  double y_cm = 0.0;
  double heading_rad = 0.0;
  // How well the sightings agree with it: the root-mean-square range error (cm) and bearing
  // error (radians) of the posts as seen from this pose.
  double range_rms_cm = 0.0;
  double bearing_rms_rad = 0.0;
};

// Ranges that miss each other by more than this (two circles a gap apart, cm) give no fix:
// noise does not part them so far.
inline constexpr double kMaxRangeMissCm = 10.0;

// The robot poses that explain `sightings` for a lidar mounted at `mount`, best first: none
// when there are fewer than two posts, posts that coincide, or ranges that cannot meet; one or
// two as the header says. Throws std::invalid_argument for a sighting that is not finite or
// has a range not above zero, or a mount validateLidarScan would refuse.
std::vector<BeaconFix> beaconFixes(std::span<const BeaconSighting> sightings,
                                   const LidarMount& mount);

}  // namespace libdrom::localization
