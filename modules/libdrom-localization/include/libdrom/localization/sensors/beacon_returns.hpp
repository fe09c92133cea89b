#pragma once
// The beacon likelihood scored beam by beam: each return of a round object is compared with
// the range at which its own beam, cast from where the lidar was when the head passed it,
// would meet the post's circle, and the beams just beside the object, which saw past it, must
// pass the post by. A spinning lidar measures a range along a known direction: its noise lies
// along the beam, so a return near the post's edge, where the beam grazes the circle, moves
// along the surface and tells little about the range, while whether the beam meets the circle
// at all bounds the post's bearing to within the beam spacing. Over scans taken at changing
// phases of the beams that bound tightens below the spacing; a circle's centre cannot.
//
// For a detection of m returns (origin o_i, unit direction u_i, range r_i in the robot frame at
// the scan's start), its pass-by beams j, a particle at (x, y, heading) and a post b of centre
// c_b and radius R, with c the post in the particle's robot frame, a_i = |(c - o_i) x u_i|
// the beam's closest approach to the centre and t_i = (c - o_i) . u_i:
//
//   hit (a_i <= R):  e_i = r_i - (t_i - sqrt(R^2 - a_i^2)),           q_i = e_i^2 / s^2
//   miss (a_i > R):  e_i = r_i - t_i, beside by a_i - R,      q_i = e_i^2 / s^2 + (a_i - R)^2 / w^2
//   pass-by beam:    q_j = min((R - a_j)^2 / w^2, -2 log clutter) when a_j < R, else 0
//
//   p(detection) = clutter / Rmax^m + (1 - clutter) / B * sum_b N_m(s) exp(-sum q / 2)
//
// with s = lidar_sigma_cm + lidar_sigma_share * range, w = lidar_beam_sigma_rad * range (the
// beam's width and the angle's jitter: how far beside the circle a beam may still meet it)
// and Rmax the scan's max_range_cm. The miss and hit terms meet where the beam is tangent. A
// pass-by beam that should have met the post costs at most what a dropped return would. As in
// the circle model, a post farther than a gate from the detection's centre adds nothing, and a
// detection no post explains costs a particle at most the clutter share (an opponent's beacon).
//
// Exactness. Basic arithmetic, square roots, exp and log, and the exact batch sine and cosine,
// in a fixed order: the same scan gives the same weights on every machine, and a particle scored
// in a block beside seven others gets the bits it gets alone.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "libdrom/localization/motion/odometry_history.hpp"
#include "libdrom/localization/sensors/beacon_detections.hpp"
#include "libdrom/localization/sensors/lidar_scan.hpp"
#include "libdrom/localization/sensors/sensed_pose.hpp"

namespace libdrom::localization {

/// A lidar beam in the robot's frame at the scan's start: where the lidar was when the head
/// passed it (cm), its unit direction, and the range it measured (cm; 0 for a pass-by beam).
struct LidarBeam {
  double ox, oy;
  double ux, uy;
  double range;
};

/// The posts' beams of one scan as the filter's scoring loop takes them. A view: valid while
/// the BeaconReturns that made it holds the scan.
class BeaconReturnsScorer {
 public:
  static constexpr bool kNeedsHeadingTrig = true;

  struct Detection {
    double x_cm, y_cm;                // centre, robot frame at the scan's start
    std::uint32_t first, count;       // its returns' beams
    std::uint32_t pass, passing;      // its pass-by beams (after the returns)
    double range_inverse_variance;    // 1 / s^2
    double lateral_inverse_variance;  // 1 / w^2
    double pass_cap;                  // the most a pass-by beam costs, in q
    double log_hit;                   // log((1 - clutter) / B) - m log(s sqrt(2 pi))
    double log_clutter;               // log(clutter) - m log(Rmax)
  };
  struct Post {
    double x_cm, y_cm, radius_cm;
  };

  BeaconReturnsScorer() = default;
  BeaconReturnsScorer(std::span<const Detection> detections, std::span<const LidarBeam> beams,
                      std::span<const Post> posts)
      : detections_(detections), beams_(beams), posts_(posts) {}

  bool active() const { return !detections_.empty() && !posts_.empty(); }
  double addTo(double score, const SensedPose& at) const {
    return score + logLikelihood(static_cast<double>(at.pose.position.x * 100.0f),
                                 static_cast<double>(at.pose.position.y * 100.0f), at.sine,
                                 at.cosine);
  }
  /// The scan's log likelihood for a robot at (x_cm, y_cm) whose heading has the sine and
  /// cosine given, summed over the detections.
  double logLikelihood(double x_cm, double y_cm, double sine, double cosine) const;
  /// addTo for `count` particles at once, scores[i] = addTo(scores[i], at[i]) bit for bit: the
  /// particles' arithmetic runs side by side.
  void addToBlock(double* scores, const SensedPose* at, std::size_t count) const;

 private:
  std::span<const Detection> detections_;
  std::span<const LidarBeam> beams_;
  std::span<const Post> posts_;
};

/// What the beam model takes from the lidar's options.
struct BeaconReturnsOptions {
  double sigma_cm = 1.0;
  double sigma_share = 0.005;
  double beam_sigma_rad = 0.003;
  double clutter_weight = 0.1;
};

/// The beam model's share of the lidar part: a scan's detections turned into beams once for the
/// whole cloud.
class BeaconReturns {
 public:
  /// The beams of `detections` in `scan`, each cast from where the robot was when the head
  /// passed it by the odometry's own steps in `history` (null: standing still, as the circles
  /// are then). The posts are copied.
  void prepare(const LidarScan& scan, OdometryHistory* history,
               std::span<const CircleDetection> detections,
               std::span<const BeaconReturnsScorer::Post> posts,
               const BeaconReturnsOptions& options);
  void clear();

  BeaconReturnsScorer scorer() const { return {detections_, beams_, posts_}; }
  const std::vector<LidarBeam>& beams() const { return beams_; }

 private:
  std::vector<BeaconReturnsScorer::Detection> detections_;
  std::vector<LidarBeam> beams_;
  std::vector<BeaconReturnsScorer::Post> posts_;
};

}  // namespace libdrom::localization
