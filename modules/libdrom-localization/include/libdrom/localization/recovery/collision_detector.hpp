#pragma once
// Lost and found: noticing that the robot was moved unseen (a collision, a push) and where to
// re-draw part of the cloud then. What the detector reports (CollisionEvent, RecoveryStatus)
// are plain records, copied out under the owner's lock; the events are meant for logs and
// recordings.
//
// The fit of an observation is the prior-weighted mean over the cloud of its surface readings'
// likelihood, relative to the best any pose could get (1: every particle explains every
// reading). A short-term and a long-term average of it decay by the time elapsed on the
// odometry's clock, so the rate of observations does not change what they mean.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "libdrom/foundation/pose.hpp"
#include "libdrom/localization/config_fields.hpp"
#include "libdrom/localization/random.hpp"
#include "libdrom/localization/records.hpp"
#include "libdrom/map/frozen_map.hpp"

namespace libdrom::localization {

/// When a collision is counted and how the cloud is re-drawn then. `CollisionOptions{}` is off.
struct CollisionOptions {
  /// 1: watch the fit and count collisions (needs timed odometry steps).
  bool detect_collisions = false;
  /// Time constant of the fit's short-term average, s.
  double fit_short_s = 0.3;
  /// Time constant of the long-term average, and its settling time, s.
  double fit_long_s = 5.0;
  /// A collision when the short-term fit falls below this share of the long-term one.
  double fit_drop_ratio = 0.1;
  /// A reading that is on, farther than this from every particle's segment, counts at once, cm
  /// (0: off).
  double unexplained_reading_cm = 0.0;
  /// Share of the cloud re-drawn at a collision.
  double recovery_share = 0.5;
  /// Radius of the re-drawn disc around the estimate right after a good fit, m.
  double recovery_radius_m = 0.15;
  /// Growth of that radius per second since the last good fit, m/s.
  double recovery_radius_per_s = 0.1;
  /// Half-width of the re-drawn headings right after a good fit, rad.
  double recovery_heading_rad = 0.2;
  /// Growth of that half-width per second since the last good fit, rad/s.
  double recovery_heading_per_s = 0.2;

  bool operator==(const CollisionOptions&) const = default;

  /// Collisions watched for, with most of the cloud re-drawn when one is noticed.
  static constexpr CollisionOptions recommended() {
    CollisionOptions o;
    o.detect_collisions = true;
    o.fit_short_s = 0.3;
    o.fit_long_s = 5.0;
    o.fit_drop_ratio = 0.4;
    o.unexplained_reading_cm = 3.0;
    o.recovery_share = 0.9;
    o.recovery_radius_m = 0.15;
    o.recovery_radius_per_s = 0.1;
    o.recovery_heading_rad = 0.2;
    o.recovery_heading_per_s = 0.2;
    return o;
  }

  /// Calls visit(info, field) for each field in order, with how files and tools describe it.
  template <class Self, class Visit>
  static constexpr void forEachField(Self& self, Visit&& visit) {
    visit(ConfigFieldInfo{"detect_collisions", "", true, 0, 1,
                          "1: watch how well the surface readings fit the cloud and count a "
                          "collision when the fit collapses (or a reading no particle explains, "
                          "see unexplained_reading_cm), then re-draw part of the cloud around "
                          "the estimate. Needs timed odometry steps. 0: off."},
          self.detect_collisions);
    visit(ConfigFieldInfo{"fit_short_s", "s", false, 0.001, 3600.0,
                          "Time constant of the short-term average of the fit (odometry clock); "
                          "decrease to notice a collision sooner, increase to ride out single "
                          "bad readings."},
          self.fit_short_s);
    visit(ConfigFieldInfo{"fit_long_s", "s", false, 0.001, 3600.0,
                          "Time constant of the long-term average the short one is compared "
                          "with, and the time it settles before a drop counts; at least "
                          "fit_short_s. Increase for a steadier baseline."},
          self.fit_long_s);
    visit(ConfigFieldInfo{"fit_drop_ratio", "", false, 0.0, 1.0,
                          "A collision is counted when the short-term fit falls below this share "
                          "of the long-term one; increase to detect more eagerly (more false "
                          "alarms), decrease for fewer. 0 leaves only direct evidence."},
          self.fit_drop_ratio);
    visit(ConfigFieldInfo{"unexplained_reading_cm", "cm", false, 0.0, 1000.0,
                          "Direct evidence: a line or wall reading that is on, while for every "
                          "particle that sensor lies off its band and farther than this from the "
                          "nearest segment, counts a collision at once. Decrease to react "
                          "sooner, increase against false alarms; 0: off."},
          self.unexplained_reading_cm);
    visit(ConfigFieldInfo{"recovery_share", "", false, 0.0, 1.0,
                          "Share of the cloud re-drawn at a collision; increase to recover "
                          "faster, decrease to keep more of the old hypothesis."},
          self.recovery_share);
    visit(ConfigFieldInfo{"recovery_radius_m", "m", false, 0.0, 10.0,
                          "Radius around the estimate in which re-drawn particles are placed "
                          "right after a good fit; about the largest push expected."},
          self.recovery_radius_m);
    visit(ConfigFieldInfo{"recovery_radius_per_s", "m/s", false, 0.0, 10.0,
                          "Growth of that radius per second since the last good fit (capped at "
                          "1 m); increase when the robot can wander far while lost."},
          self.recovery_radius_per_s);
    visit(ConfigFieldInfo{"recovery_heading_rad", "rad", false, 0.0, 3.141592653589793,
                          "Half-width of the headings re-drawn particles take around the "
                          "estimate's, right after a good fit; about the largest turn a push "
                          "gives."},
          self.recovery_heading_rad);
    visit(ConfigFieldInfo{"recovery_heading_per_s", "rad/s", false, 0.0, 100.0,
                          "Growth of that half-width per second since the last good fit (capped "
                          "at pi)."},
          self.recovery_heading_per_s);
  }
};

/// One noticed collision and what the filter did about it.
struct CollisionEvent {
  enum class Cause : std::uint8_t {
    FitDrop = 0,             ///< the short-term fit fell below fit_drop_ratio of the long-term one
    UnexplainedReading = 1,  ///< a reading that is on, which no particle can explain
  };
  std::int64_t time_ns = 0;  ///< the odometry clock when it was noticed
  Cause cause = Cause::FitDrop;
  double short_fit = 0.0;  ///< the two averages when it was noticed
  double long_fit = 0.0;
  double since_good_fit_s = 0.0;     ///< time since the short-term fit was last good
  foundation::Pose estimate;         ///< the estimate the particles were re-drawn around
  double radius_m = 0.0;             ///< where they were placed: within this radius
  double heading_rad = 0.0;          ///< and this half-width of heading
  std::uint32_t redrawn = 0;         ///< how many
  std::uint32_t particle_count = 0;  ///< the cloud's size afterwards
};

/// The detector's state: how many collisions, the averages now, and the latest event.
struct RecoveryStatus {
  std::uint64_t detections = 0;
  double short_fit = 1.0;
  double long_fit = 1.0;
  bool has_last = false;
  CollisionEvent last;
};

/// The detector's clocks besides its status, as a filter saves and restores them.
struct FitClocks {
  std::int64_t fit_start_ns = 0;
  std::int64_t fit_update_ns = 0;
  std::int64_t good_fit_ns = 0;
  bool fit_started = false;
};

/// The collision detector of a filter and its re-draw.
class CollisionDetector {
 public:
  explicit CollisionDetector(const CollisionOptions& options) : options_(options) {}

  bool enabled() const { return options_.detect_collisions; }
  const CollisionOptions& options() const { return options_; }

  /// Keeps the cloud's weights before an observation scores it.
  void rememberPriorWeights(std::span<const Particle> cloud);
  /// Judges an observation right after it scored the cloud: each particle's weight holds its
  /// log score, `bestScore` what a pose explaining every reading would get, `now` the
  /// odometry's clock. `late`: its sensors were elsewhere, so there is no direct evidence.
  /// Returns true, with the event in status().last, when a collision is counted.
  bool assess(std::span<const Particle> scored, const map::FrozenWorldMap& map,
              const Observation& observation, double bestScore, std::int64_t now, bool late);

  /// The re-draw's disc radius and heading half-width for the latest event.
  double redrawRadius() const;
  double redrawHalfTurn() const;
  /// Re-draws `particles` about `centre`: the axes the observation fixes come from it, the
  /// others from the disc and the heading range of the latest event; each candidate is kept
  /// once `explains(pose)` holds, or after a fixed number of tries. Fills in the latest event,
  /// `cloudSize` being the cloud's size afterwards.
  void redraw(std::span<Particle> particles, std::size_t cloudSize, const Pose& centre,
              const Observation& observation, Mt19937& rng,
              const std::function<bool(const Pose&)>& explains);

  const RecoveryStatus& status() const { return status_; }
  FitClocks clocks() const { return clocks_; }
  void restore(const RecoveryStatus& status, const FitClocks& clocks) {
    status_ = status;
    clocks_ = clocks;
  }

 private:
  CollisionOptions options_;
  RecoveryStatus status_;
  FitClocks clocks_;
  std::vector<double> prior_;
};

}  // namespace libdrom::localization
