#pragma once
// The estimator's own options for the filter unit, in groups: the motion model, how
// observations weigh the cloud, the timing of late and first observations, each sensor
// model's (sensors/), the collision detector's, the adaptive count's and the adaptive process
// noise's (recovery/). They sit
// beside LocalizationConfig rather than in it, so the configuration record, its files and the
// service built on it stay as they are. Each group's own defaults (`Group{}`) give exactly the
// step of the filter that LocalizationConfig alone describes, bit for bit, and each option
// changes one step; `Group::recommended()` is the estimator's tuned choice, and
// EstimatorOptions defaults to it (see EstimatorOptions for which to use).
//
// Each group describes its fields next to them (forEachField: name, unit, accepted range, what
// turning them does). Files, recordings and the Python class see the fields flat, by name, in
// the order forEachOptionField visits them; validation and comparison are derived from it.

#include <cstdint>
#include <string_view>
#include <type_traits>

#include "libdrom/localization/config_fields.hpp"
#include "libdrom/localization/recovery/adaptive_count.hpp"
#include "libdrom/localization/recovery/collision_detector.hpp"
#include "libdrom/localization/recovery/process_noise.hpp"
#include "libdrom/localization/sensors/beacon_likelihood.hpp"
#include "libdrom/localization/sensors/lidar_walls.hpp"
#include "libdrom/localization/sensors/ranges.hpp"
#include "libdrom/localization/sensors/surface.hpp"

namespace libdrom::localization {

/// How an odometry step moves the particles (motion/table_frame.hpp, motion/particle_frame.hpp).
enum class MotionModel : std::uint8_t {
  /// Every particle by the same step in the odometry's frame, with the configuration's noise:
  /// a heading spread in the cloud never turns into a position spread.
  TableFrame = 0,
  /// Every particle by the step as the robot drove it (forward, sideways, turn), turned into
  /// that particle's own heading, with noise along and across the travel and on the turn, each
  /// proportional to the step's distance and rotation.
  ParticleFrame = 1,
};

/// When an observation with a pose re-draws a share of the cloud around that pose.
enum class Injection : std::uint8_t {
  EveryObservation = 0,  // every observation (a share set by observation_injection_ratio)
  Never = 1,
  /// Only when the observed pose disagrees with the cloud: on some axis it uses, the cloud's mean
  /// lies more than injection_gate_sigmas combined deviations (the observation's and the
  /// cloud's) away. A recovery step after the robot was pushed or the odometry slipped.
  OnDisagreement = 2,
};

/// The motion model and the particle-frame model's noise.
struct MotionOptions {
  /// Which model moves the cloud; the widening of late observations follows it.
  MotionModel motion_model = MotionModel::TableFrame;
  /// Deviation along the travel per metre driven, m/m.
  double along_noise_per_m = 0.03;
  /// Deviation across the travel per metre driven, m/m.
  double across_noise_per_m = 0.01;
  /// Heading deviation per metre driven, rad/m.
  double heading_noise_per_m = 0.02;
  /// Heading deviation per radian turned, rad/rad.
  double heading_noise_per_rad = 0.03;
  /// Deviation along and across added every step, m.
  double step_translation_noise_m = 0.0002;
  /// Heading deviation added every step, rad.
  double step_heading_noise_rad = 0.0005;
  /// A step whose wheels' and gyro's turns disagree by more than this many deviations has its
  /// noise widened (motion/step_evidence.hpp).
  double turn_disagreement_free = 3.0;
  /// Widening per deviation beyond turn_disagreement_free; 0: off.
  double turn_disagreement_gain = 0.0;
  /// The widening's ceiling, a factor on the step's deviations.
  double turn_disagreement_max_scale = 10.0;
  /// Factor on the turn noise of a step whose heading the gyro gave.
  double gyro_turn_noise_scale = 1.0;
  /// Deviations of disagreement a step counts with while the gyro is at its range; 0: none.
  double gyro_saturation_disagreement = 0.0;
  /// rad/sqrt(s): above 0, a step whose heading the gyro gave draws its turn with the gyro's own
  /// noise over the step's time (this angle random walk, the bias below, the scale share) in
  /// place of the wheels' turn noise and gyro_turn_noise_scale; 0: off.
  double gyro_turn_noise_density = 0.0;
  /// rad/s: what the gyro's bias may still be off by.
  double gyro_turn_bias_sigma = 0.0;
  /// s: how long a bias error lasts (until a standstill or the lines correct it): the bias
  /// counts as an angle random walk of gyro_turn_bias_sigma * sqrt(this).
  double gyro_turn_bias_time_s = 0.0;
  /// rad/rad: the gyro's scale uncertainty, a share of the step's turn.
  double gyro_turn_noise_per_rad = 0.0;
  /// rad: above 0, a step whose wheels turned at least this much over the gyro's interval, and
  /// more than the gyro by beyond turn_disagreement_free deviations, has its travel shortened
  /// by the gyro's turn over the wheels' (both wheels spinning alike overstate the distance
  /// and the turn by the same factor); 0: off.
  double slip_turn_min_rad = 0.0;

  bool operator==(const MotionOptions&) const = default;

  /// The particle-frame model with the noise the estimator was tuned to.
  static constexpr MotionOptions recommended() {
    MotionOptions o;
    o.motion_model = MotionModel::ParticleFrame;
    o.along_noise_per_m = 0.024444247742743716;
    o.across_noise_per_m = 0.01899606473792416;
    o.heading_noise_per_m = 1.6830190095831574;
    o.heading_noise_per_rad = 0.006449567153739474;
    o.step_translation_noise_m = 0.00041203746716441075;
    o.step_heading_noise_rad = 6.712463869800085e-05;
    o.turn_disagreement_gain = 0.3;
    o.gyro_turn_noise_scale = 0.1;
    o.gyro_saturation_disagreement = 20.0;
    return o;
  }

  /// Calls visit(info, field) for each field in order, with how files and tools describe it.
  template <class Self, class Visit>
  static constexpr void forEachField(Self& self, Visit&& visit) {
    visit(
        ConfigFieldInfo{"motion_model", "", true, 0, 1,
                        "0: every particle moves by the same step in the odometry's frame (the "
                        "configuration's noise); 1: by the step turned into its own heading, with "
                        "the noise below. Use 1 when the odometry's heading drifts."},
        self.motion_model);
    visit(ConfigFieldInfo{"along_noise_per_m", "m/m", false, 0.0, 10.0,
                          "Deviation along the travel drawn at each step, per metre the step "
                          "drives (particle-frame model; a late observation is widened by the same "
                          "noise over the motion since its capture); increase when the wheels slip "
                          "or their diameter is uncertain, decrease when the estimate is noisy "
                          "along straight runs."},
          self.along_noise_per_m);
    visit(ConfigFieldInfo{"across_noise_per_m", "m/m", false, 0.0, 10.0,
                          "Deviation across the travel per metre driven; increase when the robot "
                          "is knocked sideways, decrease when the cloud grows wide while driving "
                          "straight."},
          self.across_noise_per_m);
    visit(ConfigFieldInfo{"heading_noise_per_m", "rad/m", false, 0.0, 10.0,
                          "Heading deviation per metre driven (unequal wheels curve the path); "
                          "increase when the heading drifts on straight runs."},
          self.heading_noise_per_m);
    visit(ConfigFieldInfo{"heading_noise_per_rad", "rad/rad", false, 0.0, 10.0,
                          "Heading deviation per radian turned (wheel-base error, skidding in "
                          "turns); increase when the heading is off after turns."},
          self.heading_noise_per_rad);
    visit(ConfigFieldInfo{"step_translation_noise_m", "m", false, 0.0, 10.0,
                          "Deviation along and across added every step even standing still "
                          "(particle-frame model); increase when the robot gets pushed while "
                          "standing, decrease when the cloud spreads at rest."},
          self.step_translation_noise_m);
    visit(ConfigFieldInfo{"step_heading_noise_rad", "rad", false, 0.0, 3.141592653589793,
                          "Heading deviation added every step even standing still (particle-frame "
                          "model); increase when the robot gets turned while standing, decrease "
                          "when the heading wanders at rest."},
          self.step_heading_noise_rad);
    visit(ConfigFieldInfo{"turn_disagreement_free", "", false, 0.0, 1000.0,
                          "With a gyro beside the wheels: how many deviations the wheels' turn "
                          "and the gyro's may disagree by over a step before its motion noise "
                          "is widened; decrease to react to smaller slips, increase when plain "
                          "driving widens the cloud.",
                          3.0},
          self.turn_disagreement_free);
    visit(
        ConfigFieldInfo{
            "turn_disagreement_gain", "", false, 0.0, 100.0,
            "With a gyro: how much a step's travel noise (along and across, or x "
            "and y in the table-frame model) grows per deviation of disagreement beyond "
            "turn_disagreement_free; increase so that a slip or a shove widens the "
            "cloud at once, 0: the disagreement is not used.",
            0.0},
        self.turn_disagreement_gain);
    visit(ConfigFieldInfo{"turn_disagreement_max_scale", "", false, 1.0, 1000.0,
                          "The largest factor a disagreement multiplies a step's motion noise "
                          "by; increase for shoves larger than the widened noise covers.",
                          10.0},
          self.turn_disagreement_max_scale);
    visit(ConfigFieldInfo{"gyro_turn_noise_scale", "", false, 0.0, 100.0,
                          "With a gyro: the factor on the turn noise (heading_noise_per_m, "
                          "_per_rad and the step's own, or the configuration's in the "
                          "table-frame model) of a step whose heading the gyro gave; decrease "
                          "to trust the gyro's heading more than the wheels', 1: as the wheels'.",
                          1.0},
          self.gyro_turn_noise_scale);
    visit(ConfigFieldInfo{"gyro_saturation_disagreement", "", false, 0.0, 1000.0,
                          "With a gyro: how many deviations of disagreement a step counts with "
                          "while the gyro is at its range (its turn is then the wheels'): the "
                          "robot turned faster than the gyro reads, as a shove on top of a turn "
                          "does. Set it above turn_disagreement_collision so that such a step is "
                          "a collision; keep 0 when the robot's own turns reach the gyro's range.",
                          0.0},
          self.gyro_saturation_disagreement);
    visit(ConfigFieldInfo{"gyro_turn_noise_density", "rad/sqrt(s)", false, 0.0, 1.0,
                          "With a gyro: above 0, a step whose heading the gyro gave draws its "
                          "turn noise from the gyro's own terms over the step's time (this "
                          "angle random walk, gyro_turn_bias_sigma, gyro_turn_noise_per_rad) in "
                          "place of the wheels' and gyro_turn_noise_scale; increase to trust "
                          "the gyro's heading less, 0: off.",
                          0.0},
          self.gyro_turn_noise_density);
    visit(ConfigFieldInfo{"gyro_turn_bias_sigma", "rad/s", false, 0.0, 1.0,
                          "With gyro_turn_noise_density: what the gyro's bias may still be off "
                          "by; increase for a gyro whose bias is known worse.",
                          0.0},
          self.gyro_turn_bias_sigma);
    visit(ConfigFieldInfo{"gyro_turn_bias_time_s", "s", false, 0.0, 1000.0,
                          "With gyro_turn_noise_density: how long a bias error lasts before a "
                          "standstill or the lines correct it; the bias draws as a random walk "
                          "that reaches gyro_turn_bias_sigma times this after this long. "
                          "Increase for rarer corrections.",
                          0.0},
          self.gyro_turn_bias_time_s);
    visit(ConfigFieldInfo{"gyro_turn_noise_per_rad", "rad/rad", false, 0.0, 1.0,
                          "With gyro_turn_noise_density: the gyro's scale uncertainty, as a "
                          "share of the step's turn; increase for a gyro calibrated worse.",
                          0.0},
          self.gyro_turn_noise_per_rad);
    visit(ConfigFieldInfo{"slip_turn_min_rad", "rad", false, 0.0, 10.0,
                          "With a gyro: above 0, a step whose wheels turned at least this much, "
                          "and more than the gyro beyond turn_disagreement_free deviations, is "
                          "a slip of both wheels: its travel is shortened by the gyro's turn "
                          "over the wheels' (at most to a quarter). Increase to trust only "
                          "larger turns' ratio, 0: off.",
                          0.0},
          self.slip_turn_min_rad);
  }
};

/// How an observation's score joins the weights, and when an observed pose re-draws particles.
struct WeightingOptions {
  /// 0: each observation's weights replace the previous ones; 1: they multiply them.
  bool accumulate_weights = false;
  /// When an observed pose re-draws a share of the cloud around it.
  Injection injection = Injection::EveryObservation;
  /// With Injection::OnDisagreement: how many combined deviations apart re-draw.
  double injection_gate_sigmas = 3.0;

  bool operator==(const WeightingOptions&) const = default;

  /// Evidence kept across observations; an observed pose re-draws only when it disagrees.
  static constexpr WeightingOptions recommended() {
    WeightingOptions o;
    o.accumulate_weights = true;
    o.injection = Injection::OnDisagreement;
    o.injection_gate_sigmas = 5.883976709214751;
    return o;
  }

  /// Calls visit(info, field) for each field in order, with how files and tools describe it.
  template <class Self, class Visit>
  static constexpr void forEachField(Self& self, Visit&& visit) {
    visit(ConfigFieldInfo{"accumulate_weights", "", true, 0, 1,
                          "0: each observation's weights replace the previous ones; 1: they "
                          "multiply them until the cloud is resampled, so the evidence of one "
                          "line crossing still counts at the next."},
          self.accumulate_weights);
    visit(ConfigFieldInfo{"injection", "", true, 0, 2,
                          "When an observed pose re-draws a share of the cloud around it: 0 at "
                          "every observation, 1 never, 2 only when it disagrees with the cloud "
                          "(a recovery step)."},
          self.injection);
    visit(ConfigFieldInfo{"injection_gate_sigmas", "", false, 0.0, 1000.0,
                          "With injection 2: how many combined deviations (the observation's and "
                          "the cloud's) apart the observed pose and the cloud's mean must lie on "
                          "an axis to re-draw; decrease to recover sooner, increase to keep the "
                          "cloud's history through rough fixes."},
          self.injection_gate_sigmas);
  }
};

/// Where observations are placed in time: how far back a late one may have been captured, and
/// how one that arrives before the first odometry reading seeds the cloud.
struct TimingOptions {
  /// The odometry history kept for late observations, ms.
  std::int32_t history_ms = 1500;
  /// 1: a seeding observation spreads the cloud by its own sigmas; 0: tightly around its pose.
  bool seed_with_observation_sigma = false;
  /// 1: an observation first applies the odometry motion since the last tick, as a tick would;
  /// 0: the motion is dropped when the observation re-anchors.
  bool fold_pending_motion = false;

  bool operator==(const TimingOptions&) const = default;

  /// Seeds as unsure as the observation, and no motion lost between ticks.
  static constexpr TimingOptions recommended() {
    TimingOptions o;
    o.history_ms = 1500;
    o.seed_with_observation_sigma = true;
    o.fold_pending_motion = true;
    return o;
  }

  /// Calls visit(info, field) for each field in order, with how files and tools describe it.
  template <class Self, class Visit>
  static constexpr void forEachField(Self& self, Visit&& visit) {
    visit(ConfigFieldInfo{"history_ms", "ms", true, 0, 60'000,
                          "How far back late observations may have been captured; the filter "
                          "keeps that much odometry. Increase for slower pose sources, up to the "
                          "time over which the odometry stays trustworthy."},
          self.history_ms);
    visit(ConfigFieldInfo{"seed_with_observation_sigma", "", true, 0, 1,
                          "1: an observation that seeds the cloud (before the first odometry "
                          "reading) spreads it by its own sigmas, so the cloud starts as unsure as "
                          "the observation is; 0: tightly around its pose."},
          self.seed_with_observation_sigma);
    visit(ConfigFieldInfo{"fold_pending_motion", "", true, 0, 1,
                          "1: an observation first applies the odometry motion since the last "
                          "tick, as a tick would, then folds the observation in; 0: that motion "
                          "is dropped when the observation re-anchors on the odometry. Turn it on "
                          "when readings arrive between ticks.",
                          0.0},
          self.fold_pending_motion);
  }
};

/// Every option of the filter unit, group by group.
///
/// Which to use: `EstimatorOptions{}` is the recommended estimator, each group at its
/// `recommended()` values (the particle-frame motion model, accumulated weights, line edges,
/// distance readings at the wall's face, collision recovery and an adaptive cloud). Build a
/// filter or an Estimator without options and this is what runs; change only the fields a robot
/// needs. `EstimatorOptions::specified()` is every group's `Group{}`: the filter that
/// LocalizationConfig alone describes, bit for bit the one Localization runs. Use it to compare
/// with the service, to replay what it did, or as the base when turning options on one at a time.
struct EstimatorOptions {
  MotionOptions motion = MotionOptions::recommended();
  WeightingOptions weighting = WeightingOptions::recommended();
  SurfaceOptions surface = SurfaceOptions::recommended();
  TimingOptions timing = TimingOptions::recommended();
  RangeOptions ranges = RangeOptions::recommended();
  CollisionOptions recovery = CollisionOptions::recommended();
  AdaptiveCountOptions adaptive = AdaptiveCountOptions::recommended();
  ProcessNoiseOptions process_noise = ProcessNoiseOptions::recommended();
  LidarOptions lidar = LidarOptions::recommended();
  LidarWallOptions lidar_walls = LidarWallOptions::recommended();

  bool operator==(const EstimatorOptions&) const = default;

  /// Every option off: the filter LocalizationConfig alone describes, as Localization runs it.
  static constexpr EstimatorOptions specified();

  /// Throws std::invalid_argument naming the first field outside its accepted range, or a pair
  /// of fields that contradict each other (a short fit average slower than the long one, a
  /// particle floor above the ceiling).
  void validate() const;
};

namespace detail {
/// How many fields a group's forEachField visits, to hold it to the group's own count.
template <class Group>
constexpr std::size_t describedFieldCount() {
  Group group{};
  std::size_t count = 0;
  Group::forEachField(group, [&](const ConfigFieldInfo&, auto&) { ++count; });
  return count;
}
template <class Group>
constexpr bool describesEveryField() {
  return describedFieldCount<Group>() == aggregateFieldCount<Group>();
}
}  // namespace detail

/// Calls visit(name, group) for every group of `options`, in the record's order. `Options` is
/// EstimatorOptions or const EstimatorOptions.
template <class Options, class Visit>
requires std::is_same_v<std::remove_const_t<Options>, EstimatorOptions>
constexpr void forEachOptionGroup(Options& options, Visit&& visit) {
  static_assert(detail::aggregateFieldCount<EstimatorOptions>() == 10,
                "EstimatorOptions changed: visit the new group in forEachOptionGroup");
  visit(std::string_view("motion"), options.motion);
  visit(std::string_view("weighting"), options.weighting);
  visit(std::string_view("surface"), options.surface);
  visit(std::string_view("timing"), options.timing);
  visit(std::string_view("ranges"), options.ranges);
  visit(std::string_view("recovery"), options.recovery);
  visit(std::string_view("adaptive"), options.adaptive);
  visit(std::string_view("process_noise"), options.process_noise);
  visit(std::string_view("lidar"), options.lidar);
  visit(std::string_view("lidar_walls"), options.lidar_walls);
}

// Every group, the ones added later included, at its own defaults.
constexpr EstimatorOptions EstimatorOptions::specified() {
  EstimatorOptions options;
  forEachOptionGroup(options, [](std::string_view, auto& group) {
    group = std::remove_cvref_t<decltype(group)>{};
  });
  return options;
}

/// Calls visit(info, field) for every field of `options`, group by group: the flat list that
/// files, recordings and the Python keyword arguments use. Enumerations and flags are integer
/// fields whose range is their values.
template <class Options, class Visit>
requires std::is_same_v<std::remove_const_t<Options>, EstimatorOptions>
constexpr void forEachOptionField(Options& options, Visit&& visit) {
  forEachOptionGroup(options, [&](std::string_view, auto& group) {
    using Group = std::remove_cvref_t<decltype(group)>;
    static_assert(detail::describesEveryField<Group>(),
                  "an option group changed: describe the new field in its forEachField");
    Group::forEachField(group, visit);
  });
}

}  // namespace libdrom::localization
