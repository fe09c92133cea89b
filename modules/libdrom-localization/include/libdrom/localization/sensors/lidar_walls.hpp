#pragma once
// The wall likelihood of a lidar mounted low: how well a particle's pose lays a scan's returns
// onto the table's walls. Every k-th return is moved to where the lidar was when the revolution
// started (de-skewed by the revolution's motion, as detectCircles does), placed on the table
// from the particle and scored against the walls' distance field (map/distance_field.hpp):
//
//   p(d) = (1 - c) N(d; 0, sigma) + c / D,    d = min(distance to the nearest wall surface, D)
//
// with c the clutter share (returns from an opponent, a person beside the table, a reflection),
// spread evenly over the distances up to D, the largest distance counted. The clutter keeps a
// return that no wall explains from ruling a particle out.
//
// Frames. The particles are the robot's poses at the scan's start_time_ns (table metres and
// radians, like every Particle); the returns are placed from there.
//
// Exactness. The log likelihood of a distance comes from a table built per scan with exp and
// log (the C library's, fingerprinted), interpolated linearly between its entries; headings'
// sines and cosines come from the exact batch routine; every sum runs in a fixed order. The
// same scan, particles and field give the same bits on every machine.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "libdrom/localization/config_fields.hpp"
#include "libdrom/localization/records.hpp"
#include "libdrom/localization/sensors/beacon_detections.hpp"
#include "libdrom/localization/sensors/lidar_scan.hpp"
#include "libdrom/localization/sensors/sensed_pose.hpp"
#include "libdrom/map/distance_field.hpp"

namespace libdrom::localization {

/// How a low lidar's returns are scored against the walls.
struct LidarWallOptions {
  /// 0: the wall model is off; k: every k-th return of a scan is scored.
  std::uint32_t lidar_wall_stride = 0;
  /// Deviation of a return from the wall surface it hit, cm.
  double lidar_wall_sigma_cm = 2.0;
  /// Share of returns that hit something other than a wall.
  double lidar_wall_clutter_share = 0.1;
  /// Returns farther than this from every wall count as this far, cm.
  double lidar_wall_max_distance_cm = 20.0;

  bool operator==(const LidarWallOptions&) const = default;

  /// Every fourth return: a tenth of the cost of all of them for most of their accuracy.
  static constexpr LidarWallOptions recommended() {
    LidarWallOptions o;
    o.lidar_wall_stride = 4;
    return o;
  }

  /// Calls visit(info, field) for each field in order, with how files and tools describe it.
  template <class Self, class Visit>
  static constexpr void forEachField(Self& self, Visit&& visit) {
    visit(ConfigFieldInfo{"lidar_wall_stride", "", true, 0, 64,
                          "0: a lidar scan's returns are not scored against the walls; k: every "
                          "k-th return is. Increase to spend less time per scan and to weigh "
                          "neighbouring returns, whose errors go together, less; decrease for "
                          "more evidence per scan. With lidar_model 2 or 3 it must be at least 1; "
                          "records written before the field had no scans and read 0.",
                          0.0},
          self.lidar_wall_stride);
    visit(ConfigFieldInfo{"lidar_wall_sigma_cm", "cm", false, 0.1, 50.0,
                          "Deviation of a lidar return from the wall surface it hit (the "
                          "lidar's range noise, the map's error and the grid's); increase when "
                          "the cloud collapses onto wrong poses or the walls are off, decrease "
                          "to trust the walls more.",
                          2.0},
          self.lidar_wall_sigma_cm);
    visit(ConfigFieldInfo{"lidar_wall_clutter_share", "", false, 0.0, 0.99,
                          "Share of lidar returns that hit something other than a wall (an "
                          "opponent, a hand, a reflection), spread evenly up to "
                          "lidar_wall_max_distance_cm; increase when other robots often stand "
                          "in view, decrease to let every return weigh more.",
                          0.1},
          self.lidar_wall_clutter_share);
    visit(ConfigFieldInfo{"lidar_wall_max_distance_cm", "cm", false, 1.0, 500.0,
                          "A lidar return farther than this from every wall counts as this "
                          "far, so one stray return costs a particle at most a bounded amount; "
                          "decrease to forgive stray returns sooner.",
                          20.0},
          self.lidar_wall_max_distance_cm);
  }
};

/// Throws std::invalid_argument "LidarWallOptions <field> must be <rule>, not <value>" for the
/// first field outside the range forEachField gives (NaN included).
void validateLidarWallOptions(const LidarWallOptions& options);

/// One scan's wall likelihood with everything that does not depend on the particle worked out
/// once: the scored returns in the robot's frame at the scan's start and the table of the
/// mixture's log. A model for the filter's scoring loop (kNeedsHeadingTrig, active, addTo);
/// scoring allocates nothing.
class LidarWallLikelihood {
 public:
  static constexpr bool kNeedsHeadingTrig = true;

  /// `field` may be null, and a stride of 0 scores nothing. Throws std::invalid_argument for a
  /// scan validateLidarScan refuses, a motion that is not finite or turns more than pi, and
  /// options validateLidarWallOptions refuses.
  LidarWallLikelihood(const LidarScan& scan, const RevolutionMotion& motion,
                      const map::DistanceField* field, const LidarWallOptions& options);
  /// The same for returns the caller de-skewed itself (detectCircles' robotPoints, or by the
  /// odometry's own steps): one per point of `scan` in the robot's frame at the start, NaN for
  /// none; every stride-th of those with a return is scored. Throws as above, and for a point
  /// count other than the scan's.
  LidarWallLikelihood(const LidarScan& scan, std::span<const ScanPoint> robotPoints,
                      const map::DistanceField* field, const LidarWallOptions& options);

  /// Whether there is anything to score: a field, a stride and at least one return.
  bool active() const { return field_ != nullptr && count_ > 0; }
  /// How many returns are scored.
  std::size_t pointCount() const { return count_; }
  /// The scored returns in the robot's frame at the scan's start, cm forward and to the left.
  std::span<const double> forwardCm() const { return {x_.data(), count_}; }
  std::span<const double> leftCm() const { return {y_.data(), count_}; }

  /// `score` plus the log likelihood of the scored returns for a robot at `at`.
  double addTo(double score, const SensedPose& at) const {
    return score + logLikelihood(static_cast<double>(at.pose.position.x) * 100.0,
                                 static_cast<double>(at.pose.position.y) * 100.0, at.sine,
                                 at.cosine);
  }
  /// The log likelihood of the scored returns for a robot at (x_cm, y_cm) on the table whose
  /// heading has the sine and cosine given.
  double logLikelihood(double x_cm, double y_cm, double sine, double cosine) const;
  /// The log likelihood of one return at distance d (cm) from the nearest wall.
  double logLikelihoodAt(double distance_cm) const;

 private:
  void reservePoints(std::size_t count);
  void buildTable(const LidarWallOptions& options);

  const map::DistanceField* field_;
  std::size_t count_ = 0;
  // The returns, then zeros up to a multiple of 4 for the vector passes.
  std::vector<double> x_;
  std::vector<double> y_;
  double inv_step_ = 0.0;
  std::vector<double> log_table_;  // log p at d = k * step up to D, then D's once more
};

/// Adds each particle's wall log likelihood for `scan` to logWeightsOut[i] (nothing when the
/// stride is 0). Throws std::invalid_argument as LidarWallLikelihood does, and when the spans'
/// sizes differ.
void scoreLidarWalls(const LidarScan& scan, const RevolutionMotion& motion,
                     const map::DistanceField& field, std::span<const Particle> particles,
                     std::span<double> logWeightsOut, const LidarWallOptions& options);

}  // namespace libdrom::localization
