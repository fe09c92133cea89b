#pragma once
// The adaptive process noise: how much wider than its options the motion model draws each
// step, from how well the surface readings have lately fitted the cloud. When the short-term
// fit falls below a share of the long-term one (the wheels slipped, the robot was nudged) the
// noise widens, so that the cloud spreads over where the robot may have gone before the
// collision detector concludes it was moved, and the cloud's spread owns up to the doubt; as
// the fit comes back the scale returns to 1. Off by default.
//
// The fit is measured as the collision detector measures it (collision_detector.hpp): the
// prior-weighted mean likelihood of the readings relative to the best any pose could get, with
// averages that decay by the time elapsed on the odometry's clock. The noise keeps averages of
// its own, so that it can be tuned, and turned on, apart from the detector.
//
// The wheels themselves can tell of a slip before any reading does: their speed jumps from one
// span of odometry to the next by more than the robot can accelerate. The spans are long
// enough that a step stamped a little early or late does not pass for a jump. The steps after
// such a jump draw their noise wider too (watchStep()).
//
// The reported covariance. A cloud right after a resample holds few distinct particles, and
// after a slip it is sure of where the odometry took it: its spread then understates the
// error. What the filter reports may be widened while the fit is down and floored
// (reported()). A cloud that settled on a wrong pose fits its readings again, so the widening
// may outlast the fit: it is held, and fades with the time the readings fit once more; a
// re-draw of the collision detector and the travel the wheels report while slipping join it.

#include <Eigen/Core>
#include <cstdint>
#include <span>
#include <vector>

#include "libdrom/localization/config_fields.hpp"
#include "libdrom/localization/motion/step_draws.hpp"
#include "libdrom/localization/records.hpp"

namespace libdrom::localization {

/// When and how far the motion noise widens.
struct ProcessNoiseOptions {
  /// 1: widen the motion noise while the readings fit the cloud worse than they used to.
  bool adaptive_process_noise = false;
  /// Time constant of the fit's short-term average, s.
  double noise_fit_short_s = 0.3;
  /// Time constant of the long-term average, s.
  double noise_fit_long_s = 5.0;
  /// The noise widens once the short-term fit falls below this share of the long-term one.
  double noise_fit_ratio = 0.7;
  /// The factor on every deviation of a step when the short-term fit is zero.
  double max_noise_scale = 4.0;
  /// The largest change of the wheels' speed the robot can make, m/s^2: a larger jump from one
  /// span of slip_window_s to the next is taken for a slip (0: never).
  double max_wheel_accel_mps2 = 0.0;
  /// The factor on the travel's deviations of a step while the wheels are taken to slip.
  double slip_noise_scale = 1.0;
  /// How long after such a jump the wheels are taken to slip, s.
  double slip_hold_s = 0.5;
  /// Deviation added to the reported position at a fit of zero, m.
  double doubt_deviation_m = 0.0;
  /// Deviation added to the reported heading at a fit of zero, rad.
  double doubt_deviation_rad = 0.0;
  /// Deviation added to the reported covariance on x and on y, m.
  double covariance_floor_m = 0.0;
  /// Deviation added to the reported heading variance, rad.
  double covariance_floor_rad = 0.0;
  /// Time constant with which the reported doubt fades once the readings fit again, s (0: it
  /// follows the fit at once).
  double doubt_hold_s = 0.0;
  /// Deviation the reported position keeps after a counted collision, m.
  double moved_doubt_m = 0.0;
  /// Deviation the reported heading keeps after a counted collision, rad.
  double moved_doubt_rad = 0.0;
  /// Share of the distance the wheels report while taken to slip that joins the reported
  /// position's deviation.
  double slip_doubt_share = 0.0;
  /// Heading deviation the reported heading gains per metre the wheels report while taken to
  /// slip, rad/m.
  double slip_doubt_rad_per_m = 0.0;
  /// The shortest span of odometry the wheels' speed is judged over, s (0: every step).
  double slip_window_s = 0.0;

  bool operator==(const ProcessNoiseOptions&) const = default;

  /// The recommended estimator's: found on the simulator's tuned world families.
  static constexpr ProcessNoiseOptions recommended() {
    ProcessNoiseOptions o;
    o.adaptive_process_noise = true;
    o.noise_fit_short_s = 0.3;
    o.noise_fit_long_s = 5.0;
    o.noise_fit_ratio = 0.5;
    o.max_noise_scale = 4.0;
    o.max_wheel_accel_mps2 = 5.0;
    o.slip_noise_scale = 20.0;
    o.slip_hold_s = 0.5;
    o.doubt_deviation_m = 0.3;
    o.doubt_deviation_rad = 0.1;
    o.covariance_floor_m = 0.002;
    o.covariance_floor_rad = 0.01;
    o.doubt_hold_s = 2.0;
    o.moved_doubt_m = 0.05;
    o.moved_doubt_rad = 0.05;
    o.slip_doubt_share = 0.5;
    o.slip_doubt_rad_per_m = 0.3;
    o.slip_window_s = 0.03;
    return o;
  }

  /// Calls visit(info, field) for each field in order, with how files and tools describe it.
  template <class Self, class Visit>
  static constexpr void forEachField(Self& self, Visit&& visit) {
    visit(ConfigFieldInfo{"adaptive_process_noise", "", true, 0, 1,
                          "1: while the surface readings fit the cloud worse than they lately "
                          "did, every motion step draws its noise wider (up to max_noise_scale), "
                          "so that a slip or a nudge spreads the cloud instead of leaving it sure "
                          "of a wrong pose. Needs timed odometry steps. 0: off.",
                          0.0},
          self.adaptive_process_noise);
    visit(ConfigFieldInfo{"noise_fit_short_s", "s", false, 0.001, 3600.0,
                          "Time constant of the short-term average of the fit (odometry clock); "
                          "decrease to widen sooner after a bad reading, increase to ride out "
                          "single ones.",
                          0.3},
          self.noise_fit_short_s);
    visit(ConfigFieldInfo{"noise_fit_long_s", "s", false, 0.001, 3600.0,
                          "Time constant of the long-term average the short one is compared "
                          "with; at least noise_fit_short_s. Increase for a steadier baseline.",
                          5.0},
          self.noise_fit_long_s);
    visit(ConfigFieldInfo{"noise_fit_ratio", "", false, 0.0, 1.0,
                          "The noise starts to widen once the short-term fit falls below this "
                          "share of the long-term one, and reaches max_noise_scale at a fit of "
                          "zero; increase to widen on smaller doubts, decrease to keep the cloud "
                          "tight through rough readings.",
                          0.7},
          self.noise_fit_ratio);
    visit(ConfigFieldInfo{"max_noise_scale", "", false, 1.0, 1000.0,
                          "The factor on every deviation of a motion step (along, across, turn) "
                          "at a fit of zero; increase when slips leave the estimate off for long, "
                          "decrease when the cloud spreads too far after a bad reading.",
                          4.0},
          self.max_noise_scale);
    visit(
        ConfigFieldInfo{
            "max_wheel_accel_mps2", "m/s^2", false, 0.0, 1000.0,
            "The largest change of speed the robot's wheels can make; a jump of the "
            "odometry's speed from one span (slip_window_s) to the next beyond it is taken "
            "for the wheels spinning or skidding, and the steps that follow draw "
            "their travel's noise slip_noise_scale times wider. Set it a little above the "
            "robot's real acceleration; decrease to catch milder slips, increase "
            "against false alarms from jerky odometry. 0: off.",
            0.0},
        self.max_wheel_accel_mps2);
    visit(ConfigFieldInfo{"slip_noise_scale", "", false, 1.0, 1000.0,
                          "The factor on the deviations along and across the travel of a motion "
                          "step while the wheels are taken to slip (see max_wheel_accel_mps2; the "
                          "turn's stays as the fit has it); about the slip's excess "
                          "speed over the noise's own share of the speed. Increase when slips "
                          "leave the estimate off, decrease when the heading suffers after one.",
                          1.0},
          self.slip_noise_scale);
    visit(ConfigFieldInfo{"slip_hold_s", "s", false, 0.0, 60.0,
                          "How long after a jump of the wheels' speed the steps count as "
                          "slipping; about the longest slip expected (its end, a jump back, "
                          "starts another spell).",
                          0.5},
          self.slip_hold_s);
    visit(ConfigFieldInfo{"doubt_deviation_m", "m", false, 0.0, 10.0,
                          "Deviation added (in quadrature) to the reported covariance on x and on "
                          "y while the fit is down, in proportion as the noise's scale, reaching "
                          "this at a fit of zero: about how far the robot can have gone unseen "
                          "(a shove, a slip), so the doubt shows at once, before the cloud has "
                          "spread. Increase when the normalised error after a push or slip lies "
                          "far above its bound; 0: off.",
                          0.0},
          self.doubt_deviation_m);
    visit(ConfigFieldInfo{"doubt_deviation_rad", "rad", false, 0.0, 3.141592653589793,
                          "As doubt_deviation_m, for the heading: about how far a shove or a "
                          "skid can turn the robot unseen; 0: off.",
                          0.0},
          self.doubt_deviation_rad);
    visit(ConfigFieldInfo{"covariance_floor_m", "m", false, 0.0, 10.0,
                          "Deviation added (in quadrature) to the reported covariance on x and on "
                          "y: the cloud's spread right after a resample is drawn from few distinct "
                          "particles and says nothing below about this. Increase when the "
                          "normalised error (NEES) of a quiet run lies above 2, decrease when it "
                          "lies below.",
                          0.0},
          self.covariance_floor_m);
    visit(ConfigFieldInfo{"covariance_floor_rad", "rad", false, 0.0, 3.141592653589793,
                          "Deviation added (in quadrature) to the reported heading variance; as "
                          "covariance_floor_m, for the heading.",
                          0.0},
          self.covariance_floor_rad);
    visit(ConfigFieldInfo{"doubt_hold_s", "s", false, 0.0, 3600.0,
                          "Time constant with which the reported doubt (doubt_deviation_m, "
                          "moved_doubt_m, slip_doubt_share) fades once the readings fit again, "
                          "counting only the time they fit: a cloud that settled on a wrong pose "
                          "fits the readings too, until one of them (a line crossed) could have "
                          "told. Increase when the normalised error stays above its bound long "
                          "after a push or slip, decrease when it lies far below it then; 0: the "
                          "doubt follows the fit at once.",
                          0.0},
          self.doubt_hold_s);
    visit(ConfigFieldInfo{"moved_doubt_m", "m", false, 0.0, 10.0,
                          "Deviation the reported position keeps (in quadrature, fading with "
                          "doubt_hold_s) after the collision detector re-drew the cloud: the "
                          "robot was moved, and the pose the re-draw settles on is one of the "
                          "few the readings allow; about the error left after a re-draw. "
                          "Increase when the normalised error lies above its bound after a "
                          "detected push; 0: off.",
                          0.0},
          self.moved_doubt_m);
    visit(ConfigFieldInfo{"moved_doubt_rad", "rad", false, 0.0, 3.141592653589793,
                          "As moved_doubt_m, for the heading; 0: off.", 0.0},
          self.moved_doubt_rad);
    visit(ConfigFieldInfo{"slip_doubt_share", "", false, 0.0, 10.0,
                          "Share of the distance the wheels report while taken to slip (see "
                          "max_wheel_accel_mps2) that joins the reported position's deviation "
                          "(fading with doubt_hold_s): a spinning wheel reports travel the robot "
                          "never made, about 1 - 1/spin of it. Increase when the normalised "
                          "error lies above its bound after a slip; 0: off.",
                          0.0},
          self.slip_doubt_share);
    visit(ConfigFieldInfo{"slip_doubt_rad_per_m", "rad/m", false, 0.0, 100.0,
                          "Heading deviation gained per metre the wheels report while taken to "
                          "slip (fading with doubt_hold_s): wheels that skid unevenly report a "
                          "turn the robot never made. Increase when the heading error lies "
                          "above its bound after a slip; 0: off.",
                          0.0},
          self.slip_doubt_rad_per_m);
    visit(ConfigFieldInfo{"slip_window_s", "s", false, 0.0, 1.0,
                          "The shortest span of odometry the slip watch reads the wheels' speed "
                          "over: steps are summed until it has passed. A timestamp off by e "
                          "makes a span T read a speed v off by about v e / T, while the speed "
                          "may really change by max_wheel_accel_mps2 * T: a span of at least "
                          "sqrt(2 v e / max_wheel_accel_mps2) keeps timing errors (motion folded "
                          "in between ticks, a late poll) from passing for a slip, and averages "
                          "the wheels' own noise down. Increase when the odometry arrives "
                          "unevenly and steady driving reads as slips; decrease to catch a slip "
                          "sooner (it shows up to two spans late). 0: every step.",
                          0.0},
          self.slip_window_s);
  }
};

/// The adaptive process noise of a filter: the fit's averages and the scale they give.
class ProcessNoise {
 public:
  explicit ProcessNoise(const ProcessNoiseOptions& options) : options_(options) {}

  bool enabled() const { return options_.adaptive_process_noise; }

  /// Keeps the cloud's weights before an observation scores it.
  void rememberPriorWeights(std::span<const Particle> cloud);
  /// Takes the fit of an observation's surface readings right after they scored the cloud:
  /// each particle's weight holds its log score, `bestScore` what a pose explaining every
  /// reading would get, `now` the odometry's clock. An observation with a pose is passed
  /// over: its sharp terms would make a wall snap look like a bad fit.
  void assess(std::span<const Particle> scored, const Observation& observation, double bestScore,
              std::int64_t now);

  /// Watches a timed odometry step (its distance, m, and the time it ends at) before it moves
  /// the cloud: a jump of the wheels' speed beyond max_wheel_accel_mps2 starts a slip spell.
  /// Steps are summed until slip_window_s has passed since the speed was last judged.
  void watchStep(double distance, std::int64_t timeNs);
  /// Whether the wheels are taken to slip now.
  bool slipping() const { return slipping_; }

  /// The factor on the deviations of the next motion step: 1, or more while the fit is down or
  /// the wheels slip.
  StepNoiseScale scale() const {
    const double fit = 1.0 + (options_.max_noise_scale - 1.0) * doubt_;
    // A slip misreports the distance driven: the travel's noise widens, the turn's as the fit.
    return {slipping_ ? fit * options_.slip_noise_scale : fit, fit};
  }
  /// How far the fit has fallen: 0 at or above noise_fit_ratio of the long-term fit, 1 at a fit
  /// of zero, in proportion between.
  double doubt() const { return doubt_; }
  /// Takes a timed odometry step's distance (m) right after watchStep(): while the wheels are
  /// taken to slip, a share of it joins the held doubt.
  void holdSlip(double distance);
  /// The collision detector has re-drawn the cloud: the held doubt is at least the moved ones.
  void noteRedraw();
  /// The deviations (position m, heading rad) the report keeps from past evidence: the doubt
  /// of a fit that fell, a re-draw, a slip; fading with doubt_hold_s while the readings fit.
  double heldDoubtM() const { return heldM_; }
  double heldDoubtRad() const { return heldRad_; }
  /// The covariance to report for a cloud whose own covariance is `cloud` (x, y m, heading
  /// rad): plus the doubt deviations in proportion to doubt() or the held ones when larger,
  /// plus the floors; `cloud` itself when none is set.
  Eigen::Matrix3d reported(const Eigen::Matrix3d& cloud) const;

  /// The averages and clock, as a filter saves and restores them.
  struct State {
    double short_fit = 1.0;
    double long_fit = 1.0;
    std::int64_t update_ns = 0;
    bool started = false;
    double doubt = 0.0;
    double speed = 0.0;        // over the latest judged span, m/s
    std::int64_t step_ns = 0;  // when the speed was last judged
    bool have_speed = false;
    std::int64_t slip_until_ns = 0;
    bool slipping = false;
    double held_m = 0.0;  // the held doubt's deviations
    double held_rad = 0.0;
    double window_distance = 0.0;  // driven since step_ns, not yet judged, m
    bool operator==(const State&) const = default;
  };
  State state() const {
    return {shortFit_, longFit_,   updateNs_,    started_,  doubt_,  speed_,
            stepNs_,   haveSpeed_, slipUntilNs_, slipping_, heldM_, heldRad_,
            windowDistance_};
  }
  void restore(const State& state);

 private:
  ProcessNoiseOptions options_;
  double shortFit_ = 1.0;
  double longFit_ = 1.0;
  std::int64_t updateNs_ = 0;
  bool started_ = false;
  double doubt_ = 0.0;
  double speed_ = 0.0;
  std::int64_t stepNs_ = 0;
  bool haveSpeed_ = false;
  std::int64_t slipUntilNs_ = 0;
  bool slipping_ = false;
  double heldM_ = 0.0;
  double heldRad_ = 0.0;
  double windowDistance_ = 0.0;
  std::vector<double> prior_;
};

}  // namespace libdrom::localization
