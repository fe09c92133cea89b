#pragma once
// The estimator's own options for the filter unit: its motion model, how observations weigh the
// cloud, and how late observations are folded in. They sit beside LocalizationConfig rather
// than in it, so the configuration record, its files and the service built on it stay as they
// are. The defaults give exactly the filter that LocalizationConfig alone describes, bit for
// bit; each option changes one step.
//
// The fields are described once, in forEachOptionField below (name, unit, accepted range, what
// turning them does); validation, comparison and the Python class are derived from it.

#include <cstdint>
#include <type_traits>

#include "libdrom/localization/config_fields.hpp"

namespace libdrom::localization {

// How an odometry step moves the particles.
enum class MotionModel : std::uint8_t {
  // Every particle by the same step in the odometry's frame, with the configuration's noise:
  // a heading spread in the cloud never turns into a position spread.
  TableFrame = 0,
  // Every particle by the step as the robot drove it (forward, sideways, turn), turned into
  // that particle's own heading, with noise along and across the travel and on the turn, each
  // proportional to the step's distance and rotation.
  ParticleFrame = 1,
};

// When an observation with a pose re-draws a share of the cloud around that pose.
enum class Injection : std::uint8_t {
  EveryObservation = 0,  // every observation (a share set by observation_injection_ratio)
  Never = 1,
  // Only when the observed pose disagrees with the cloud: on some axis it uses, the cloud's mean
  // lies more than injection_gate_sigmas combined deviations (the observation's and the
  // cloud's) away. A recovery step after the robot was pushed or the odometry slipped.
  OnDisagreement = 2,
};

struct EstimatorOptions {
  MotionModel motion_model = MotionModel::TableFrame;
  // The particle-frame model's noise, drawn at each step in proportion to that step's distance
  // and turn, plus a floor; a late observation's sigma is widened by the same noise over the
  // steps since its capture.
  double along_noise_per_m = 0.03;
  double across_noise_per_m = 0.01;
  double heading_noise_per_m = 0.02;
  double heading_noise_per_rad = 0.03;
  double step_translation_noise_m = 0.0002;
  double step_heading_noise_rad = 0.0005;
  bool accumulate_weights = false;
  Injection injection = Injection::EveryObservation;
  double injection_gate_sigmas = 3.0;
  bool line_edge_likelihood = false;
  double edge_sigma_cm = 0.3;
  std::int32_t history_ms = 1500;
  bool seed_with_observation_sigma = false;
  // Distance sensors (range_reading.hpp): the mixture a reading is scored with.
  double range_short_weight = 0.1;
  double range_random_weight = 0.02;
  double range_miss_weight = 0.05;
  double range_sigma_scale = 1.0;

  // Lost and found (recovery.hpp): noticing that the robot was moved unseen, re-drawing part of
  // the cloud where it may be, and a cloud whose size follows its spread. All off by default.
  bool detect_collisions = false;
  double fit_short_s = 0.3;
  double fit_long_s = 5.0;
  double fit_drop_ratio = 0.1;
  double unexplained_reading_cm = 0.0;
  double recovery_share = 0.5;
  double recovery_radius_m = 0.15;
  double recovery_radius_per_s = 0.1;
  double recovery_heading_rad = 0.2;
  double recovery_heading_per_s = 0.2;
  bool adaptive_count = false;
  double kld_bin_cm = 2.0;
  double kld_bin_deg = 5.0;
  double kld_error = 0.05;
  double kld_quantile = 0.99;
  std::int32_t min_particles = 64;
  std::int32_t max_particles = 1024;

  bool operator==(const EstimatorOptions&) const = default;

  // Throws std::invalid_argument naming the first field outside its accepted range, or a pair
  // of fields that contradict each other (a short fit average slower than the long one, a
  // particle floor above the ceiling).
  void validate() const;
};

// Calls visit(info, field) for every field of `options`, in the record's order. `Options` is
// EstimatorOptions or const EstimatorOptions. Enumerations and flags are integer fields whose
// range is their values.
template <class Options, class Visit>
requires std::is_same_v<std::remove_const_t<Options>, EstimatorOptions>
constexpr void forEachOptionField(Options& options, Visit&& visit) {
  static_assert(detail::aggregateFieldCount<EstimatorOptions>() == 35,
                "EstimatorOptions changed: describe the new field in forEachOptionField");
  visit(ConfigFieldInfo{"motion_model", "", true, 0, 1,
                        "0: every particle moves by the same step in the odometry's frame (the "
                        "configuration's noise); 1: by the step turned into its own heading, with "
                        "the noise below. Use 1 when the odometry's heading drifts."},
        options.motion_model);
  visit(ConfigFieldInfo{"along_noise_per_m", "m/m", false, 0.0, 10.0,
                        "Deviation along the travel drawn at each step, per metre the step "
                        "drives (particle-frame model; a late observation is widened by the same "
                        "noise over the motion since its capture); increase when the wheels slip "
                        "or their diameter is uncertain, decrease when the estimate is noisy "
                        "along straight runs."},
        options.along_noise_per_m);
  visit(ConfigFieldInfo{"across_noise_per_m", "m/m", false, 0.0, 10.0,
                        "Deviation across the travel per metre driven; increase when the robot "
                        "is knocked sideways, decrease when the cloud grows wide while driving "
                        "straight."},
        options.across_noise_per_m);
  visit(ConfigFieldInfo{"heading_noise_per_m", "rad/m", false, 0.0, 10.0,
                        "Heading deviation per metre driven (unequal wheels curve the path); "
                        "increase when the heading drifts on straight runs."},
        options.heading_noise_per_m);
  visit(ConfigFieldInfo{"heading_noise_per_rad", "rad/rad", false, 0.0, 10.0,
                        "Heading deviation per radian turned (wheel-base error, skidding in "
                        "turns); increase when the heading is off after turns."},
        options.heading_noise_per_rad);
  visit(ConfigFieldInfo{"step_translation_noise_m", "m", false, 0.0, 10.0,
                        "Deviation along and across added every step even standing still "
                        "(particle-frame model); increase when the robot gets pushed while "
                        "standing, decrease when the cloud spreads at rest."},
        options.step_translation_noise_m);
  visit(ConfigFieldInfo{"step_heading_noise_rad", "rad", false, 0.0, 3.141592653589793,
                        "Heading deviation added every step even standing still (particle-frame "
                        "model); increase when the robot gets turned while standing, decrease "
                        "when the heading wanders at rest."},
        options.step_heading_noise_rad);
  visit(ConfigFieldInfo{"accumulate_weights", "", true, 0, 1,
                        "0: each observation's weights replace the previous ones; 1: they "
                        "multiply them until the cloud is resampled, so the evidence of one "
                        "line crossing still counts at the next."},
        options.accumulate_weights);
  visit(ConfigFieldInfo{"injection", "", true, 0, 2,
                        "When an observed pose re-draws a share of the cloud around it: 0 at "
                        "every observation, 1 never, 2 only when it disagrees with the cloud "
                        "(a recovery step)."},
        options.injection);
  visit(ConfigFieldInfo{"injection_gate_sigmas", "", false, 0.0, 1000.0,
                        "With injection 2: how many combined deviations (the observation's and "
                        "the cloud's) apart the observed pose and the cloud's mean must lie on "
                        "an axis to re-draw; decrease to recover sooner, increase to keep the "
                        "cloud's history through rough fixes."},
        options.injection_gate_sigmas);
  visit(ConfigFieldInfo{"line_edge_likelihood", "", true, 0, 1,
                        "1: a line or wall reading that changed since that sensor's previous "
                        "reading is scored against the distance to the nearest band edge, where "
                        "the sensor just crossed; send observations as soon as a reading "
                        "changes. 0: every reading against the band."},
        options.line_edge_likelihood);
  visit(ConfigFieldInfo{"edge_sigma_cm", "cm", false, 0.001, 100.0,
                        "Deviation of a changed reading from the band edge; about how far the "
                        "robot drives between two readings. Increase when readings arrive late "
                        "or the sensor's switching point wanders."},
        options.edge_sigma_cm);
  visit(ConfigFieldInfo{"history_ms", "ms", true, 0, 60'000,
                        "How far back late observations may have been captured; the filter "
                        "keeps that much odometry. Increase for slower pose sources, up to the "
                        "time over which the odometry stays trustworthy."},
        options.history_ms);
  visit(ConfigFieldInfo{"seed_with_observation_sigma", "", true, 0, 1,
                        "1: an observation that seeds the cloud (before the first odometry "
                        "reading) spreads it by its own sigmas, so the cloud starts as unsure as "
                        "the observation is; 0: tightly around its pose."},
        options.seed_with_observation_sigma);
  visit(ConfigFieldInfo{"range_short_weight", "", false, 0.0, 0.45,
                        "Share of distance readings that measure something nearer than the "
                        "nearest wall (an opponent robot, a hand), spread evenly over the "
                        "distances up to that wall; increase when another robot often stands "
                        "in the sensors' view, decrease to trust short readings more."},
        options.range_short_weight);
  visit(ConfigFieldInfo{"range_random_weight", "", false, 0.0, 0.45,
                        "Share of distance readings that are noise anywhere up to the sensor's "
                        "maximum range; it also bounds how much one wrong reading can cost a "
                        "particle. Increase when readings glitch, decrease to let every reading "
                        "weigh more."},
        options.range_random_weight);
  visit(ConfigFieldInfo{"range_miss_weight", "", false, 0.0, 1.0,
                        "Probability that a sensor hears no echo although a wall lies in its "
                        "cone within range (a soft or slanted surface); increase when no-echo "
                        "readings come while facing walls, decrease to let them rule out "
                        "poses facing a near wall."},
        options.range_miss_weight);
  visit(ConfigFieldInfo{"range_sigma_scale", "", false, 0.01, 100.0,
                        "Factor on every reading's own deviation (sigma_cm + sigma_share * "
                        "distance); increase when the sensors are noisier than they say or the "
                        "map's walls are off, decrease to trust them more."},
        options.range_sigma_scale);
  visit(ConfigFieldInfo{"detect_collisions", "", true, 0, 1,
                        "1: watch how well the surface readings fit the cloud and count a "
                        "collision when the fit collapses (or a reading no particle explains, "
                        "see unexplained_reading_cm), then re-draw part of the cloud around the "
                        "estimate. Needs timed odometry steps. 0: off."},
        options.detect_collisions);
  visit(ConfigFieldInfo{"fit_short_s", "s", false, 0.001, 3600.0,
                        "Time constant of the short-term average of the fit (odometry clock); "
                        "decrease to notice a collision sooner, increase to ride out single "
                        "bad readings."},
        options.fit_short_s);
  visit(ConfigFieldInfo{"fit_long_s", "s", false, 0.001, 3600.0,
                        "Time constant of the long-term average the short one is compared "
                        "with, and the time it settles before a drop counts; at least "
                        "fit_short_s. Increase for a steadier baseline."},
        options.fit_long_s);
  visit(ConfigFieldInfo{"fit_drop_ratio", "", false, 0.0, 1.0,
                        "A collision is counted when the short-term fit falls below this share "
                        "of the long-term one; increase to detect more eagerly (more false "
                        "alarms), decrease for fewer. 0 leaves only direct evidence."},
        options.fit_drop_ratio);
  visit(ConfigFieldInfo{"unexplained_reading_cm", "cm", false, 0.0, 1000.0,
                        "Direct evidence: a line or wall reading that is on, while for every "
                        "particle that sensor lies off its band and farther than this from the "
                        "nearest segment, counts a collision at once. Decrease to react "
                        "sooner, increase against false alarms; 0: off."},
        options.unexplained_reading_cm);
  visit(ConfigFieldInfo{"recovery_share", "", false, 0.0, 1.0,
                        "Share of the cloud re-drawn at a collision; increase to recover "
                        "faster, decrease to keep more of the old hypothesis."},
        options.recovery_share);
  visit(ConfigFieldInfo{"recovery_radius_m", "m", false, 0.0, 10.0,
                        "Radius around the estimate in which re-drawn particles are placed "
                        "right after a good fit; about the largest push expected."},
        options.recovery_radius_m);
  visit(ConfigFieldInfo{"recovery_radius_per_s", "m/s", false, 0.0, 10.0,
                        "Growth of that radius per second since the last good fit (capped at "
                        "1 m); increase when the robot can wander far while lost."},
        options.recovery_radius_per_s);
  visit(ConfigFieldInfo{"recovery_heading_rad", "rad", false, 0.0, 3.141592653589793,
                        "Half-width of the headings re-drawn particles take around the "
                        "estimate's, right after a good fit; about the largest turn a push "
                        "gives."},
        options.recovery_heading_rad);
  visit(ConfigFieldInfo{"recovery_heading_per_s", "rad/s", false, 0.0, 100.0,
                        "Growth of that half-width per second since the last good fit (capped "
                        "at pi)."},
        options.recovery_heading_per_s);
  visit(ConfigFieldInfo{"adaptive_count", "", true, 0, 1,
                        "1: each resampling sizes the cloud by KLD sampling (enough particles "
                        "for the bins the cloud occupies), between min_particles and "
                        "max_particles, and a collision grows it to max_particles. 0: the "
                        "configuration's particle_count throughout."},
        options.adaptive_count);
  visit(ConfigFieldInfo{"kld_bin_cm", "cm", false, 0.01, 1000.0,
                        "Bin size on x and y for counting the cloud's occupied bins; decrease "
                        "for more particles in a spread cloud."},
        options.kld_bin_cm);
  visit(ConfigFieldInfo{"kld_bin_deg", "deg", false, 0.01, 360.0,
                        "Bin size on the heading; decrease for more particles when the heading "
                        "is uncertain."},
        options.kld_bin_deg);
  visit(ConfigFieldInfo{"kld_error", "", false, 0.001, 1.0,
                        "The KL divergence allowed between the sampled and the true "
                        "distribution; decrease for more particles."},
        options.kld_error);
  visit(ConfigFieldInfo{"kld_quantile", "", false, 0.5, 0.999999,
                        "Probability that the divergence stays within kld_error (the normal "
                        "quantile is derived from it); increase for more particles."},
        options.kld_quantile);
  visit(ConfigFieldInfo{"min_particles", "", true, 1, 1'000'000,
                        "Floor of the adaptive cloud; increase when a converged cloud loses "
                        "track."},
        options.min_particles);
  visit(ConfigFieldInfo{"max_particles", "", true, 1, 1'000'000,
                        "Ceiling of the adaptive cloud, and its size after a collision; at "
                        "least min_particles. Bounds the worst tick cost."},
        options.max_particles);
}

}  // namespace libdrom::localization
