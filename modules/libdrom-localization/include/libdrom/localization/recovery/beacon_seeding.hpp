#pragma once
// Found from nothing: where the beacons alone say the robot is, for seeding a cloud whose start
// is unknown and re-drawing one that lost the robot (a push, a robot carried away). The scan's
// detections are matched to the side's posts in every way their mutual distances allow, each
// match of two or more posts gives its closed-form poses (beaconFixes), and the poses that agree
// with their sightings and stand on the table are scored with the scan's own likelihood.
//
// A share of the cloud is re-drawn around them only when the best of them explains the scan far
// better (lidar_relocate_gain) than the best particle does: a cloud that tracks the robot never
// notices this part, and an opponent standing where a post would be gives a pose that explains
// the scan no better than the truth, so it takes nothing over.

#include <cstddef>
#include <span>
#include <vector>

#include "libdrom/localization/motion/odometry_history.hpp"
#include "libdrom/localization/random.hpp"
#include "libdrom/localization/records.hpp"
#include "libdrom/localization/sensors/beacon_likelihood.hpp"

namespace libdrom::localization {

/// A pose the beacons give for the robot at the scan's start, with how well it explains the scan.
struct BeaconCandidate {
  double x_cm = 0.0;
  double y_cm = 0.0;
  double heading_rad = 0.0;
  double log_likelihood = 0.0;
  /// How many posts the fix was made from, and how well they agree with it.
  std::size_t posts = 0;
  double range_rms_cm = 0.0;
  double bearing_rms_rad = 0.0;
};

/// The candidates of the scan `lidar` holds, best first (at most a few; none with fewer than
/// two detections or without posts).
std::vector<BeaconCandidate> beaconCandidates(const LidarBeacons& lidar);

/// How many particles of a cloud of `count` to re-draw: lidar_relocate_share of them when the
/// best candidate beats the best of `particles` (carried back by `carried`, null: at the scan)
/// by lidar_relocate_gain, else zero. `candidates` is beaconCandidates' answer.
std::size_t beaconRelocationCount(const LidarBeacons& lidar,
                                  std::span<const BeaconCandidate> candidates,
                                  std::span<const Particle> particles, const Stretch* carried);

/// Re-draws `particles` around the candidates that explain the scan nearly as well as the best
/// (in turn), carried forward by `carried` to now, with a spread the fixes' agreement sets.
void placeAroundCandidates(std::span<Particle> particles,
                           std::span<const BeaconCandidate> candidates, const Stretch* carried,
                           Mt19937& rng);

}  // namespace libdrom::localization
