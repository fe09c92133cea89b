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

#include <Eigen/Core>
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
#include "libdrom/localization/sensors/ranges.hpp"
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
  /// The largest shift a collision gives, m; with it the re-draw disc is this plus the cloud's
  /// spread, whatever the time since the last good fit (0: the disc grows with that time).
  double recovery_max_shift_m = 0.0;
  /// The largest turn a collision gives, rad; likewise for the headings (0: they grow).
  double recovery_max_turn_rad = 0.0;
  /// Deviations of the cloud added to those two bounds.
  double recovery_spread_sigmas = 3.0;
  /// Prior mass of the re-drawn particles, which are drawn where this observation's readings
  /// fit; the others keep the old hypothesis (0: the re-draw of a bare share).
  double recovery_moved_prior = 0.0;
  /// Candidates drawn per re-drawn particle, of which those the readings favour are kept.
  std::int32_t recovery_candidates = 8;
  /// No collision is counted for this long after a pose observation re-anchored the cloud
  /// (a wall snap, a fix), nor after the fit starts, s (0: off).
  double detect_holdoff_s = 0.0;
  /// A step whose wheels' and gyro's turns disagree by more than this many deviations counts
  /// at the next surface observation (0: off).
  double turn_disagreement_collision = 0.0;
  /// A distance reading farther than this many of its own deviations beyond the wall every
  /// particle's cone sees counts at once (0: off).
  double unexplained_range_sigmas = 0.0;
  /// Share of each odometry turn by which the cloud's heading may lag the robot's until the
  /// readings have had fit_short_s to correct it (0: off).
  double detect_turn_share = 0.0;
  /// A pose observation whose fixed axes lie farther than this many deviations from the
  /// estimate counts at once (0: off).
  double anchor_disagreement_sigmas = 0.0;

  bool operator==(const CollisionOptions&) const = default;

  /// Collisions watched for, with most of the cloud re-drawn when one is noticed.
  static constexpr CollisionOptions recommended() {
    CollisionOptions o;
    o.detect_collisions = true;
    o.fit_short_s = 0.3;
    o.fit_long_s = 5.0;
    o.fit_drop_ratio = 0.3;
    o.unexplained_reading_cm = 3.0;
    o.recovery_share = 0.9;
    o.recovery_radius_m = 0.15;
    o.recovery_radius_per_s = 0.1;
    o.recovery_heading_rad = 0.2;
    o.recovery_heading_per_s = 0.2;
    o.recovery_max_shift_m = 0.25;
    o.recovery_max_turn_rad = 0.5;
    o.recovery_spread_sigmas = 3.0;
    o.recovery_moved_prior = 0.5;
    o.recovery_candidates = 8;
    o.detect_holdoff_s = 1.0;
    o.turn_disagreement_collision = 8.0;
    o.unexplained_range_sigmas = 9.0;
    o.detect_turn_share = 0.05;
    o.anchor_disagreement_sigmas = 5.0;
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
    visit(ConfigFieldInfo{"recovery_max_shift_m", "m", false, 0.0, 10.0,
                          "The largest shift a collision can give (a shove is decimetres): the "
                          "re-draw disc's radius is this plus recovery_spread_sigmas of the "
                          "cloud's own position deviation, however long the fit was bad. "
                          "Increase when the robot can be moved farther; 0: the radius grows "
                          "with the time since the last good fit instead.",
                          0.0},
          self.recovery_max_shift_m);
    visit(ConfigFieldInfo{"recovery_max_turn_rad", "rad", false, 0.0, 3.141592653589793,
                          "The largest turn a collision can give: the re-drawn headings' "
                          "half-width is this plus recovery_spread_sigmas of the cloud's heading "
                          "deviation (capped at pi). Increase for harder hits; 0: the half-width "
                          "grows with the time since the last good fit instead.",
                          0.0},
          self.recovery_max_turn_rad);
    visit(ConfigFieldInfo{"recovery_spread_sigmas", "", false, 0.0, 100.0,
                          "How many of the cloud's own deviations the two bounds above add, so "
                          "that a cloud that was already unsure is searched wider; increase when "
                          "the cloud is overconfident. Unused while both bounds are 0.",
                          3.0},
          self.recovery_spread_sigmas);
    visit(ConfigFieldInfo{"recovery_moved_prior", "", false, 0.0, 1.0,
                          "Sensor-consistent re-draw: the re-drawn particles are picked among "
                          "candidates in the region by how well they explain this observation's "
                          "line, wall and distance readings, and hold this prior mass against "
                          "the kept cloud's rest, each side then weighed by how well it explains "
                          "the observation, so a right cloud keeps its weight. Increase to trust "
                          "a detection more, decrease to keep the old hypothesis; 0: the share "
                          "is re-drawn and the whole cloud weighed afresh.",
                          0.0},
          self.recovery_moved_prior);
    visit(ConfigFieldInfo{"recovery_candidates", "", true, 1, 256,
                          "Candidates drawn per re-drawn particle in the sensor-consistent "
                          "re-draw; increase when the readings leave only thin bands of the "
                          "region (more work at a collision). Unused while recovery_moved_prior "
                          "is 0.",
                          8.0},
          self.recovery_candidates);
    visit(ConfigFieldInfo{"detect_holdoff_s", "s", false, 0.0, 60.0,
                          "Hold-off after a pose observation (a wall snap, a fix) re-anchors the "
                          "cloud, and after the fit starts: no collision is counted for this "
                          "long, and it replaces fit_long_s as the settling time. Increase "
                          "against false alarms after wall squarings, decrease to notice a push "
                          "right after one; 0: off.",
                          0.0},
          self.detect_holdoff_s);
    visit(ConfigFieldInfo{"turn_disagreement_collision", "", false, 0.0, 1e6,
                          "Direct evidence from a gyro beside the wheels: a step whose wheels' and "
                          "gyro's turns disagree by more than this many deviations (a slip or a "
                          "shove), or the steps since the last surface observation added up, "
                          "counts a collision at the next one. Decrease to catch gentler shoves, "
                          "increase against false alarms; 0: off.",
                          0.0},
          self.turn_disagreement_collision);
    visit(ConfigFieldInfo{"unexplained_range_sigmas", "", false, 0.0, 1000.0,
                          "Direct evidence from the distance sensors: an echo that lies farther "
                          "than this many of the reading's own deviations beyond the wall the "
                          "cone sees, for every particle, counts a collision at once (a nearer "
                          "echo may be an opponent, so it never does). Decrease to react "
                          "sooner, increase against false alarms; 0: off.",
                          0.0},
          self.unexplained_range_sigmas);
    visit(ConfigFieldInfo{"detect_turn_share", "", false, 0.0, 1.0,
                          "Turn slack: a spin's wheels slip and its turn comes out a few percent "
                          "off, more than the cloud's headings spread, so a far wall or a line "
                          "seen right after a turn can disagree with every particle while the "
                          "position is right. This share of each odometry turn (fading with "
                          "fit_short_s) widens the headings direct evidence is judged at: a "
                          "reading counts only when no particle explains it at any heading "
                          "within the slack, and a fit drop waits until the slack is under a "
                          "degree. Increase against false alarms after turns, decrease to "
                          "notice a shove during a turn sooner; 0: off.",
                          0.0},
          self.detect_turn_share);
    visit(ConfigFieldInfo{"anchor_disagreement_sigmas", "", false, 0.0, 1000.0,
                          "Direct evidence from a pose observation (a wall squaring, a fix): when "
                          "an axis it fixes lies farther than this many deviations from the "
                          "estimate (its own deviation and the cloud's together, the heading "
                          "less the turn slack), the robot was moved unseen, and a collision "
                          "counts at once, hold-off or not; the re-draw takes that axis from the "
                          "observation and the others from the shove's disc. Decrease to notice "
                          "a shove at the next wall sooner, increase against false alarms; 0: "
                          "off.",
                          0.0},
          self.anchor_disagreement_sigmas);
  }
};

/// One noticed collision and what the filter did about it.
struct CollisionEvent {
  enum class Cause : std::uint8_t {
    FitDrop = 0,             ///< the short-term fit fell below fit_drop_ratio of the long-term one
    UnexplainedReading = 1,  ///< a reading that is on, which no particle can explain
    TurnDisagreement = 2,    ///< the wheels' and the gyro's turns disagreed (a slip or a shove)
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
  /// A step's turn disagreement waits to be counted at the next assess().
  bool turn_evidence = false;
  /// The turn differences (rad) and their variance (rad^2) added up since the last assess().
  double turn_difference = 0.0;
  double turn_variance = 0.0;
  /// How far the cloud's heading may lag the odometry's turns (rad), as of turn_slack_ns.
  double turn_slack = 0.0;
  std::int64_t turn_slack_ns = 0;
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
  /// `rangeEvidence`: a distance reading no particle explains (rangesUnexplained), which counts
  /// like a surface reading none explains. The fit follows the surface readings only, so an
  /// observation without them leaves it as it was.
  /// `anchorEvidence`: a pose observation that disagrees with the cloud (anchorDisagrees),
  /// which counts like an unexplained reading and is not held off by its own re-anchoring.
  bool assess(std::span<const Particle> scored, const map::FrozenWorldMap& map,
              const Observation& observation, double bestScore, std::int64_t now, bool late,
              bool rangeEvidence = false, bool anchorEvidence = false);
  /// Whether anchor_disagreement_sigmas is on.
  bool judgesAnchors() const {
    return options_.detect_collisions && options_.anchor_disagreement_sigmas > 0.0;
  }
  /// Whether an axis `observation` fixes lies beyond anchor_disagreement_sigmas of `estimate`,
  /// counting the observation's deviation, the cloud's `covariance` (x, y m, heading rad) and,
  /// for the heading, the turn slack at `now`; false while that is off.
  bool anchorDisagrees(const Observation& observation, const Pose& estimate,
                       const Eigen::Matrix3d& covariance, std::int64_t now) const;
  /// Whether some echo of `ranges` lies beyond unexplained_range_sigmas for every particle of
  /// `cloud`, whose headings have the sines and cosines given, nor at any heading within
  /// `slack` (rad) of theirs; false while that is off.
  bool rangesUnexplained(std::span<const Particle> cloud, const RangeLikelihood& ranges,
                         const double* sines, const double* cosines, double slack = 0.0) const;
  /// With the hold-off on, an observation with a pose axis at `now` re-anchors the cloud:
  /// nothing is judged for detect_holdoff_s, and the short-term fit starts from the baseline.
  void noteAnchor(const Observation& observation, std::int64_t now);
  /// The cloud was placed anew where an absolute fix says (recovery/beacon_seeding.hpp): a
  /// re-anchor as noteAnchor's.
  void noteRelocated(std::int64_t now);
  /// An odometry step's turn disagreement (motion/step_evidence.hpp), with its difference (rad)
  /// and that difference's variance: beyond turn_disagreement_collision, for the step alone or
  /// for the steps since the last assess() added up, it is direct evidence for the next one. A
  /// shove spread over many steps, each within its noise, adds up.
  void noteTurnDisagreement(double disagreement, double difference = 0.0, double variance = 0.0);
  /// An odometry step's turn (rad) at `now`: with detect_turn_share on, it widens the headings
  /// the evidence is judged at for a while.
  void noteTurn(double turn, std::int64_t now);
  /// How far the cloud's heading may lag the odometry's turns at `now` (rad; 0 while off).
  double turnSlack(std::int64_t now) const;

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
  /// Fills in the latest event with where `redrawn` particles were placed.
  void noteRedraw(const Pose& centre, double radius, double halfTurn, std::size_t redrawn,
                  std::size_t cloudSize);

  const RecoveryStatus& status() const { return status_; }
  FitClocks clocks() const {
    FitClocks clocks = clocks_;
    clocks.turn_evidence = turnEvidence_;
    clocks.turn_difference = turnDifference_;
    clocks.turn_variance = turnVariance_;
    return clocks;
  }
  void restore(const RecoveryStatus& status, const FitClocks& clocks) {
    status_ = status;
    clocks_ = clocks;
    turnEvidence_ = clocks.turn_evidence;
    turnDifference_ = clocks.turn_difference;
    turnVariance_ = clocks.turn_variance;
  }

 private:
  CollisionOptions options_;
  RecoveryStatus status_;
  FitClocks clocks_;
  std::vector<double> prior_;
  bool turnEvidence_ = false;  // a step, or the steps together, disagreed since the last assess()
  double turnDifference_ = 0.0, turnVariance_ = 0.0;  // added up since the last assess()
};

}  // namespace libdrom::localization
