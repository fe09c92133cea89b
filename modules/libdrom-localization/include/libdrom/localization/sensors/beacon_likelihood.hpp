#pragma once
// The beacon likelihood of a lidar mounted at post height: how a particle's pose explains one
// revolution of the lidar. The scan's round objects (detectCircles, de-skewed by the odometry's
// motion over the revolution) are each scored as a mixture: one of the side's beacon posts, whose
// circle the object's points should lie on, or clutter (an opponent's beacon, a person beside the
// table, a reflection) anywhere within the lidar's range. The association falls out of the
// weights: no detection is gated away, and one that no post explains costs a particle at most the
// clutter share.
//
// Scoring the points against the posts' circles rather than the circles' centres against the
// posts keeps the position information of every return: a 1-degree bearing is 1.7 cm a metre,
// the ranges a centimetre.
//
// For a detection of m returns q_1..q_m (robot frame at the scan's start, cm), a particle at
// (x, y, heading) and posts b = 1..B of centre c_b and radius r_b:
//
//   p(detection) = clutter / R^m + (1 - clutter) / B * sum_b prod_i N(|T q_i - c_b| - r_b; s)
//
// where T places the robot-frame point on the table, R is the scan's max_range_cm and
// s = lidar_sigma_cm + lidar_sigma_share * (the detection's range). A post farther than a gate
// from the detection's centre adds nothing (its product would underflow anyway).
//
// Also here: the part the filter owns (LidarBeacons), which holds the side's posts, prepares a
// scan's detections once for the whole cloud and, after the scan, names the detections no post
// explains as opponents. A lidar mounted low sees the walls instead, or as well: the same part
// then scores the scan's de-skewed returns against the table's distance field
// (sensors/lidar_walls.hpp) beside, or instead of, the posts.
//
// Exactness. Basic arithmetic, square roots, exp and log (fingerprinted with the C library's
// other functions) in a fixed order: the same scan gives the same weights on every machine.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "libdrom/localization/config_fields.hpp"
#include "libdrom/localization/motion/odometry_history.hpp"
#include "libdrom/localization/records.hpp"
#include "libdrom/localization/sensors/beacon_detections.hpp"
#include "libdrom/localization/sensors/beacon_returns.hpp"
#include "libdrom/localization/sensors/lidar_scan.hpp"
#include "libdrom/localization/sensors/lidar_walls.hpp"
#include "libdrom/localization/sensors/sensed_pose.hpp"
#include "libdrom/map/beacon_map.hpp"
#include "libdrom/map/distance_field.hpp"
#include "libdrom/map/world_map.hpp"

namespace libdrom::localization {

/// What a lidar scan is scored with.
enum class LidarModel : std::uint8_t {
  /// Scans are checked and not scored.
  Off = 0,
  /// Against the beacon posts of the robot's side (ParticleFilter::setBeacons).
  Beacons = 1,
  /// Every lidar_wall_stride-th return against the table map's walls (a lidar mounted low).
  Walls = 2,
  /// Both: the posts' round objects and the walls' returns, each with its own clutter share.
  Both = 3,
};

constexpr bool scoresBeacons(LidarModel model) {
  return model == LidarModel::Beacons || model == LidarModel::Both;
}
constexpr bool scoresWalls(LidarModel model) {
  return model == LidarModel::Walls || model == LidarModel::Both;
}

/// The lidar's likelihood, the re-draw around beacon fixes and the opponents' gate.
struct LidarOptions {
  /// What a scan is scored with.
  LidarModel lidar_model = LidarModel::Off;
  /// A return's deviation from its post's circle: lidar_sigma_cm + lidar_sigma_share * range.
  double lidar_sigma_cm = 1.0;
  double lidar_sigma_share = 0.005;
  /// Share of round objects that are no post.
  double lidar_clutter_weight = 0.1;
  /// Share of the cloud re-drawn around the beacon fixes when they explain a scan far better
  /// than any particle (0: never).
  double lidar_relocate_share = 0.5;
  /// How much better (log likelihood) the best fix must explain the scan than the best
  /// particle to re-draw.
  double lidar_relocate_gain = 12.0;
  /// A detection farther than this from every post, at the estimate, is an opponent, cm.
  double lidar_opponent_gate_cm = 15.0;
  /// Share of the past the odometry's turn error learner forgets at each scan
  /// (motion/turn_calibration.hpp); 0: the error is not learnt.
  double lidar_turn_learning_rate = 0.0;
  /// Score each return along its own beam against the posts' circles, with the beams beside
  /// each object that saw past it (sensors/beacon_returns.hpp); false: the returns' distance
  /// from the circles.
  bool lidar_beam_returns = false;
  /// How far beside a post's circle a beam may still meet it, radians of its range.
  double lidar_beam_sigma_rad = 0.003;
  /// Log likelihood a beacon fix or a re-drawn particle loses for each post it says the lidar
  /// should have seen clearly and did not (0: not counted).
  double lidar_missed_post_cost = 0.0;

  bool operator==(const LidarOptions&) const = default;

  /// Scans scored against the side's posts, beam by beam.
  static constexpr LidarOptions recommended() {
    LidarOptions o;
    o.lidar_model = LidarModel::Beacons;
    o.lidar_turn_learning_rate = 0.005;
    o.lidar_beam_returns = true;
    o.lidar_missed_post_cost = 4.0;
    return o;
  }

  /// Calls visit(info, field) for each field in order, with how files and tools describe it.
  template <class Self, class Visit>
  static constexpr void forEachField(Self& self, Visit&& visit) {
    visit(ConfigFieldInfo{"lidar_model", "", true, 0, 3,
                          "What a lidar scan is scored with: 0 nothing (scans are checked and "
                          "dropped), 1 the beacon posts of the robot's side (set_beacons), 2 the "
                          "table map's walls (a lidar mounted low; lidar_wall_stride), 3 both. "
                          "Records written before the field had no scans and read 0.",
                          0.0},
          self.lidar_model);
    visit(ConfigFieldInfo{"lidar_sigma_cm", "cm", false, 0.01, 100.0,
                          "Deviation of a lidar return from its post's circle, at zero range "
                          "(the lidar's noise, the post's roundness); increase when the posts "
                          "stand loose or the lidar is noisier than its sheet, decrease to trust "
                          "the scan more.",
                          1.0},
          self.lidar_sigma_cm);
    visit(ConfigFieldInfo{"lidar_sigma_share", "", false, 0.0, 0.5,
                          "Deviation of a lidar return added per cm of range; increase when far "
                          "posts fit worse than near ones.",
                          0.005},
          self.lidar_sigma_share);
    visit(ConfigFieldInfo{"lidar_clutter_weight", "", false, 1e-6, 0.99,
                          "Share of round objects in a scan that are no post (an opponent's "
                          "beacon, a person, a reflection); it bounds what one such object costs "
                          "a particle. Increase when opponents often stand near posts, decrease "
                          "to let every post sighting weigh more.",
                          0.1},
          self.lidar_clutter_weight);
    visit(ConfigFieldInfo{"lidar_relocate_share", "", false, 0.0, 1.0,
                          "Share of the cloud re-drawn around the poses the beacons give in "
                          "closed form when they explain a scan far better than any particle (a "
                          "start that is not known, a push, a robot carried away); 0 never.",
                          0.5},
          self.lidar_relocate_share);
    visit(ConfigFieldInfo{"lidar_relocate_gain", "", false, 0.0, 1e6,
                          "How much better (in log likelihood) the best beacon fix must explain "
                          "a scan than the best particle before the cloud is re-drawn around "
                          "it; increase when opponents fake posts, decrease to recover sooner.",
                          12.0},
          self.lidar_relocate_gain);
    visit(ConfigFieldInfo{"lidar_opponent_gate_cm", "cm", false, 0.0, 1000.0,
                          "A round object farther than this from every post, seen from the "
                          "estimate, is reported as an opponent; increase when posts are "
                          "reported as opponents, decrease to report opponents near posts.",
                          15.0},
          self.lidar_opponent_gate_cm);
    visit(ConfigFieldInfo{"lidar_turn_learning_rate", "", false, 0.0, 0.5,
                          "Share of the past forgotten at each scan by the learner of the "
                          "odometry's turn error (a share of every turn, a drift per metre), "
                          "learnt from the heading the scans give and taken out of later "
                          "odometry steps; 0: not learnt. Increase when the odometry's error "
                          "changes during a match, decrease when the learnt error wanders.",
                          0.0},
          self.lidar_turn_learning_rate);
    visit(ConfigFieldInfo{"lidar_beam_returns", "", true, 0, 1,
                          "1: each return of a round object is scored by its range against where "
                          "its own beam meets the post's circle, and the beams beside the object "
                          "must pass the post by (the post's edges bound its bearing below the "
                          "beam spacing); 0: by its distance from the circle. Records written "
                          "before the field read 0.",
                          0.0},
          self.lidar_beam_returns);
    visit(ConfigFieldInfo{"lidar_beam_sigma_rad", "rad", false, 1e-5, 0.1,
                          "With lidar_beam_returns, how far beside a post's circle a beam may "
                          "still meet it, as an angle (the beam's width, the angles' jitter); "
                          "increase for a wide beam or a head whose angles wander, decrease to "
                          "let the posts' edges weigh more.",
                          0.003},
          self.lidar_beam_sigma_rad);
    visit(ConfigFieldInfo{"lidar_missed_post_cost", "", false, 0.0, 100.0,
                          "Log likelihood a pose the beacons give in closed form, or a particle "
                          "re-drawn around them, loses for each post it says the lidar should "
                          "have seen clearly (no opponent in front, near enough for two rays) "
                          "and did not: it tells a two-post fix from its mirror images. "
                          "Increase when such mirror images win, decrease when posts often go "
                          "unseen (dark posts, a mast in the way); 0: not counted.",
                          0.0},
          self.lidar_missed_post_cost);
  }
};

/// A round object in a scan that no post explains, in table coordinates.
struct LidarOpponent {
  double x_cm = 0.0;
  double y_cm = 0.0;
  /// When its middle return was measured, ns on the odometry's clock.
  std::int64_t time_ns = 0;
  /// How many returns support it.
  std::uint32_t point_count = 0;

  friend bool operator==(const LidarOpponent&, const LidarOpponent&) = default;
};

/// The detections of one scan with their returns, and the posts, as a scorer handed to the
/// filter's scoring loop. A view: valid while the LidarBeacons that made it holds the scan.
class BeaconLikelihood {
 public:
  static constexpr bool kNeedsHeadingTrig = true;

  struct Detection {
    double x_cm, y_cm;           // centre, robot frame at the scan's start
    std::uint32_t first, count;  // its returns in the points array
    double inverse_variance;     // 1 / s^2
    double log_hit;              // log((1 - clutter) / B) - count * log(s sqrt(2 pi))
    double log_clutter;          // log(clutter) - count * log(R)
  };
  using Post = BeaconReturnsScorer::Post;  // one post type for both models

  BeaconLikelihood() = default;
  BeaconLikelihood(std::span<const Detection> detections, std::span<const ScanPoint> points,
                   std::span<const Post> posts)
      : detections_(detections), points_(points), posts_(posts) {}

  bool active() const { return !detections_.empty() && !posts_.empty(); }
  double addTo(double score, const SensedPose& at) const {
    return score + logLikelihood(static_cast<double>(at.pose.position.x * 100.0f),
                                 static_cast<double>(at.pose.position.y * 100.0f), at.sine,
                                 at.cosine);
  }
  /// The scan's log likelihood for a lidar carried by a robot at (x_cm, y_cm) whose heading has
  /// the sine and cosine given, summed over the detections.
  double logLikelihood(double x_cm, double y_cm, double sine, double cosine) const;
  /// addTo for `count` particles at once, scores[i] = addTo(scores[i], at[i]) bit for bit: the
  /// particles' arithmetic runs side by side.
  void addToBlock(double* scores, const SensedPose* at, std::size_t count) const;

 private:
  std::span<const Detection> detections_;
  std::span<const ScanPoint> points_;
  std::span<const Post> posts_;
};

/// The wall likelihood of the scan being folded in, as the scoring loop takes it; inactive
/// without one.
class LidarWallScorer {
 public:
  static constexpr bool kNeedsHeadingTrig = true;

  LidarWallScorer() = default;
  explicit LidarWallScorer(const LidarWallLikelihood* walls) : walls_(walls) {}
  bool active() const { return walls_ != nullptr && walls_->active(); }
  double addTo(double score, const SensedPose& at) const { return walls_->addTo(score, at); }

 private:
  const LidarWallLikelihood* walls_ = nullptr;
};

/// The lidar's part of the filter: the side's posts, the table's walls, the scan being folded
/// in, and the opponents the latest scan showed. Copies are independent (they share the walls'
/// field, which never changes).
class LidarBeacons {
 public:
  explicit LidarBeacons(const LidarOptions& options = {}, const LidarWallOptions& walls = {})
      : options_(options), wallOptions_(walls) {}

  /// The walls of `table` for every later scan, when the model scores walls (the distance
  /// field is built here, once).
  void setWalls(const map::WorldMap& table);
  bool hasWalls() const { return field_ != nullptr; }

  /// The posts of `side` of `beacons`; the table's size bounds where a fix may lie. Throws
  /// std::invalid_argument for a side the map does not have.
  void setPosts(const map::BeaconMap& beacons, std::string_view side);
  bool hasPosts() const { return !posts_.empty(); }
  /// The map and side setPosts was given (null before), so a recording can hand them on.
  const map::BeaconMap* beaconMap() const { return beaconMap_.get(); }
  const std::string& side() const { return side_; }

  /// The checks of begin() alone: a scan validateLidarScan refuses, a capture time given
  /// besides the scan that is not its start time, a beacon model without posts or a wall model
  /// without a table map.
  void check(const LidarScan& scan, std::optional<std::int64_t> captureTimeNs) const;
  /// Prepares `scan` for the cloud: its detections, de-skewed by the odometry's motion over the
  /// revolution from `history` (none known: standing still). Returns the time the measurement
  /// is captured at: the scan's start, or nullopt (now) when that is not before the clock.
  std::optional<std::int64_t> begin(const LidarScan& scan, OdometryHistory& history);
  /// The scan is folded in: with `estimate` (now) carried back by `carried` (null: none) to the
  /// scan's start, the detections no post explains become the opponents.
  void finish(const Pose& estimate, const Stretch* carried);
  /// Forgets the scan (begin() without finish(), an error in between).
  void end() { scanning_ = false; }

  /// The current scan's scorer; inactive without a scan, a model or posts.
  BeaconLikelihood scorer() const;
  /// The current scan's beam scorer (lidar_beam_returns), which the cloud is then weighed with
  /// instead of scorer()'s; inactive without a scan, the beam model or posts.
  BeaconReturnsScorer returnsScorer() const {
    return scanning_ && options_.lidar_beam_returns ? returns_.scorer() : BeaconReturnsScorer{};
  }
  /// The scorer the cloud is weighed with: scorer(), unless the beam model replaces it.
  BeaconLikelihood cloudScorer() const {
    return options_.lidar_beam_returns ? BeaconLikelihood{} : scorer();
  }
  /// The current scan's wall scorer; inactive without a scan or a wall model.
  LidarWallScorer wallScorer() const {
    return LidarWallScorer(scanning_ && walls_ ? &*walls_ : nullptr);
  }
  bool scanning() const { return scanning_; }
  const std::vector<CircleDetection>& detections() const { return detections_; }
  /// The current scan's points de-skewed into the robot's frame at its start (NaN: no return).
  const std::vector<ScanPoint>& scanPoints() const { return scanPoints_; }
  const std::vector<BeaconLikelihood::Post>& posts() const { return posts_; }
  const LidarMount& mount() const { return mount_; }
  double tableWidthCm() const { return width_cm_; }
  double tableHeightCm() const { return height_cm_; }
  const LidarOptions& options() const { return options_; }
  /// The opponents of the latest scan folded in (empty before one).
  const std::vector<LidarOpponent>& opponents() const { return opponents_; }
  /// The motion over the revolution the current scan was de-skewed with.
  const RevolutionMotion& motion() const { return motion_; }

 private:
  LidarOptions options_;
  LidarWallOptions wallOptions_;
  std::shared_ptr<const map::DistanceField> field_;
  std::optional<LidarWallLikelihood> walls_;
  std::vector<BeaconLikelihood::Post> posts_;
  std::shared_ptr<const map::BeaconMap> beaconMap_;
  std::string side_;
  double width_cm_ = 0.0;
  double height_cm_ = 0.0;
  bool scanning_ = false;
  LidarMount mount_;
  RevolutionMotion motion_;
  std::vector<CircleDetection> detections_;
  std::vector<ScanPoint> scanPoints_;  // the scan's, by point index
  std::vector<ScanPoint> points_;      // the detections' returns, detection after detection
  std::vector<BeaconLikelihood::Detection> scored_;
  std::vector<LidarOpponent> opponents_;
  BeaconReturns returns_;
};

/// The robot's motion over one revolution starting at `startNs` from the odometry history, cm
/// and rad in the robot's frame at the start; a revolution that runs past the clock is taken at
/// the speed it had until then. Zero without a history covering the start.
RevolutionMotion revolutionMotion(OdometryHistory& history, std::int64_t startNs,
                                  std::int64_t revolutionNs);

}  // namespace libdrom::localization
