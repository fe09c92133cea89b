#pragma once
// Found from nothing: where the beacons alone say the robot is, for seeding a cloud whose start
// is unknown and re-drawing one that lost the robot (a push, a robot carried away). The scan's
// detections are matched to the side's posts in every way their mutual distances allow, each
// match of two or more posts gives its closed-form poses (beaconFixes), and the poses that agree
// with their sightings and stand on the table are scored with the scan's own likelihood. A pose
// that puts a good share of the scan's other returns on the table is none: a lidar that sees
// the posts sees over the border walls, and one that returns the table's walls is mounted low
// (its circles are wall ends, not posts).
//
// A share of the cloud is re-drawn around them only when the best of them explains the scan far
// better (lidar_relocate_gain) than the best particle does: a cloud that tracks the robot never
// notices this part, and an opponent standing where a post would be gives a pose that explains
// the scan no better than the truth, so it takes nothing over.
//
// Two posts alone are ambiguous: the same pair seen with its posts swapped, or another pair as
// far apart, gives poses that explain the detections as well as the truth. What tells them
// apart is the post such a pose says the lidar should have seen clearly and did not
// (MissedPosts, lidar_missed_post_cost): its rays passed where the post would stand and came
// back empty or from beyond it. The candidates' scores and the re-draw's weights count it.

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

/// The posts of the side a pose says the current scan should have shown clearly and did not:
/// no detection where the post would be, and the rays through it came back empty or from
/// beyond it (a post behind an opponent, or one too far for two rays to cover, costs nothing).
/// A view of `lidar`'s scan, valid while it holds the scan; inactive without a scan, posts or a
/// lidar_missed_post_cost.
class MissedPosts {
 public:
  explicit MissedPosts(const LidarBeacons& lidar);
  bool active() const { return cost_ > 0.0; }
  /// -lidar_missed_post_cost times the posts missed by a lidar carried by a robot at (x_cm,
  /// y_cm) whose heading has the sine and cosine given at the scan's start (a post half covered
  /// by the rays counts in part); 0 when inactive.
  double logLikelihood(double x_cm, double y_cm, double sine, double cosine) const;
  /// Adds that to each particle's (log) weight, the particles carried back by `carried` (null:
  /// at the scan) to the scan's start.
  void addTo(std::span<Particle> particles, const Stretch* carried) const;

 private:
  const LidarBeacons& lidar_;
  double cost_ = 0.0;
  double increment_ = 0.0;
  std::vector<ScanPoint> returns_;  // the scan's returns, from the lidar's centre
  std::vector<ScanPoint> seen_;     // the detections' centres, from the lidar's centre
};

/// The candidates of the scan `lidar` holds, best first (at most a few; none with fewer than
/// two detections or without posts), each scored with the scan's likelihood and its missed
/// posts.
std::vector<BeaconCandidate> beaconCandidates(const LidarBeacons& lidar);

/// How many particles of a cloud of `count` to re-draw: lidar_relocate_share of them when the
/// best candidate beats the best of `particles` (carried back by `carried`, null: at the scan;
/// scored as the candidates are) by lidar_relocate_gain, else zero. `candidates` is
/// beaconCandidates' answer.
std::size_t beaconRelocationCount(const LidarBeacons& lidar,
                                  std::span<const BeaconCandidate> candidates,
                                  std::span<const Particle> particles, const Stretch* carried);

/// Re-draws `particles` around the candidates that explain the scan nearly as well as the best
/// (in turn), carried forward by `carried` to now, with a spread the fixes' agreement sets.
void placeAroundCandidates(std::span<Particle> particles,
                           std::span<const BeaconCandidate> candidates, const Stretch* carried,
                           Mt19937& rng);

}  // namespace libdrom::localization
