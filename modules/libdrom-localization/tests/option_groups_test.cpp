// The estimator's options in groups: files, recordings and Python see them flat, by name and in
// one order, which a committed recording's bytes depend on.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "libdrom/localization/estimator_options.hpp"

namespace libdrom::localization {
namespace {

// The preset is every group's own defaults, the specified filter's steps; the defaults of the
// whole are each group's recommended values.
static_assert(EstimatorOptions::specified() ==
              EstimatorOptions{MotionOptions{}, WeightingOptions{}, SurfaceOptions{},
                               TimingOptions{}, RangeOptions{}, CollisionOptions{},
                               AdaptiveCountOptions{}, ProcessNoiseOptions{}, LidarOptions{},
                               LidarWallOptions{}});
// Both comparisons are worked out while compiling, so a default that drifts from its group's
// preset stops the build instead of failing a run. The presets, the constructors and the
// comparison therefore have to stay usable in constant expressions. The groups are given by
// position, so a new or moved group means editing both lists.
static_assert(EstimatorOptions{} ==
              EstimatorOptions{MotionOptions::recommended(), WeightingOptions::recommended(),
                               SurfaceOptions::recommended(), TimingOptions::recommended(),
                               RangeOptions::recommended(), CollisionOptions::recommended(),
                               AdaptiveCountOptions::recommended(),
                               ProcessNoiseOptions::recommended(), LidarOptions::recommended(),
                               LidarWallOptions::recommended()});

TEST(OptionGroups, BothPresetsValidateAndEveryGroupRecommendsAChange) {
  // validate() reports a bad setting by throwing std::invalid_argument, as the last test here
  // relies on, so simply returning is the pass.
  EXPECT_NO_THROW(EstimatorOptions{}.validate());
  EXPECT_NO_THROW(EstimatorOptions::specified().validate());
  // A group whose recommended values are its own defaults would leave nothing to choose.
  const EstimatorOptions specified = EstimatorOptions::specified();
  // Default construction gives the recommended values, which the second static_assert above pins
  // down.
  const EstimatorOptions recommended;
  std::vector<std::string_view> same;
  // The walk is nested because a callback sees one group of one object at a time: for each
  // recommended group the inner walk goes through the specified ones again to find its
  // counterpart. With ten groups that is a hundred pairs, of which the two checks below let ten
  // through.
  forEachOptionGroup(recommended, [&](std::string_view name, const auto& group) {
    forEachOptionGroup(specified, [&](std::string_view other, const auto& off) {
      // The lambdas are instantiated for every pair of group types, and groups of different types
      // need not be comparable. The constexpr branch drops the comparison for those pairs; an
      // ordinary if would still have to compile it.
      if constexpr (std::is_same_v<decltype(group), decltype(off)>) {
        // Equal types alone would also pair two groups that share one struct, so the names must
        // match too. The views are kept past the walk, which relies on the names outliving the
        // callback.
        if (name == other && group == off) same.push_back(name);
      }
    });
  });
  // The streamed part is evaluated only when the expectation fails, so front() is never called on
  // an empty vector. The message names the first such group only.
  EXPECT_TRUE(same.empty()) << same.front();
}

TEST(OptionGroups, TheFlatFieldsKeepTheirNamesAndOrder) {
  // The comparison below is by position and length: a field renamed, moved, added or dropped fails
  // it. The names run group after group, so a field added to an early group shifts all that
  // follow, as a new surface option would push history_ms back by one.
  const std::vector<std::string> expected{"motion_model",
                                          "along_noise_per_m",
                                          "across_noise_per_m",
                                          "heading_noise_per_m",
                                          "heading_noise_per_rad",
                                          "step_translation_noise_m",
                                          "step_heading_noise_rad",
                                          "turn_disagreement_free",
                                          "turn_disagreement_gain",
                                          "turn_disagreement_max_scale",
                                          "gyro_turn_noise_scale",
                                          "gyro_saturation_disagreement",
                                          "gyro_turn_noise_density",
                                          "gyro_turn_bias_sigma",
                                          "gyro_turn_bias_time_s",
                                          "gyro_turn_noise_per_rad",
                                          "slip_turn_min_rad",
                                          "accumulate_weights",
                                          "injection",
                                          "injection_gate_sigmas",
                                          "line_edge_likelihood",
                                          "edge_sigma_cm",
                                          "history_ms",
                                          "seed_with_observation_sigma",
                                          "fold_pending_motion",
                                          "range_short_weight",
                                          "range_random_weight",
                                          "range_miss_weight",
                                          "range_sigma_scale",
                                          "range_to_wall_face",
                                          "detect_collisions",
                                          "fit_short_s",
                                          "fit_long_s",
                                          "fit_drop_ratio",
                                          "unexplained_reading_cm",
                                          "recovery_share",
                                          "recovery_radius_m",
                                          "recovery_radius_per_s",
                                          "recovery_heading_rad",
                                          "recovery_heading_per_s",
                                          "recovery_max_shift_m",
                                          "recovery_max_turn_rad",
                                          "recovery_spread_sigmas",
                                          "recovery_moved_prior",
                                          "recovery_candidates",
                                          "detect_holdoff_s",
                                          "turn_disagreement_collision",
                                          "unexplained_range_sigmas",
                                          "detect_turn_share",
                                          "anchor_disagreement_sigmas",
                                          "adaptive_count",
                                          "kld_bin_cm",
                                          "kld_bin_deg",
                                          "kld_error",
                                          "kld_quantile",
                                          "min_particles",
                                          "max_particles",
                                          "adaptive_process_noise",
                                          "noise_fit_short_s",
                                          "noise_fit_long_s",
                                          "noise_fit_ratio",
                                          "max_noise_scale",
                                          "max_wheel_accel_mps2",
                                          "slip_noise_scale",
                                          "slip_hold_s",
                                          "doubt_deviation_m",
                                          "doubt_deviation_rad",
                                          "covariance_floor_m",
                                          "covariance_floor_rad",
                                          "doubt_hold_s",
                                          "moved_doubt_m",
                                          "moved_doubt_rad",
                                          "slip_doubt_share",
                                          "slip_doubt_rad_per_m",
                                          "slip_window_s",

                                          "lidar_model",
                                          "lidar_sigma_cm",
                                          "lidar_sigma_share",
                                          "lidar_clutter_weight",
                                          "lidar_relocate_share",
                                          "lidar_relocate_gain",
                                          "lidar_opponent_gate_cm",
                                          "lidar_turn_learning_rate",
                                          "lidar_beam_returns",
                                          "lidar_beam_sigma_rad",
                                          "lidar_missed_post_cost",
                                          "lidar_wall_stride",
                                          "lidar_wall_sigma_cm",
                                          "lidar_wall_clutter_share",
                                          "lidar_wall_max_distance_cm"};
  std::vector<std::string> names;
  const EstimatorOptions defaults;
  // Only the names matter here, so the value is left unnamed. Each name is copied into a string of
  // its own, which lets the vectors be compared directly.
  forEachOptionField(
      defaults, [&](const ConfigFieldInfo& info, const auto&) { names.emplace_back(info.name); });
  EXPECT_EQ(names, expected);
}

TEST(OptionGroups, EachGroupHoldsItsOwnFields) {
  std::vector<std::string> seen;
  // Not const, because the same object gets a bad value at the end of the test.
  EstimatorOptions options;
  forEachOptionGroup(options, [&](std::string_view group, auto& fields) {
    // Each group becomes one line, its name and then its fields in order, each after a space.
    std::string line(group);
    // fields is a reference, and a static member cannot be named through a reference type, so the
    // reference and any const are stripped first.
    std::remove_cvref_t<decltype(fields)>::forEachField(
        fields, [&](const ConfigFieldInfo& info, auto&) { line += " " + std::string(info.name); });
    seen.push_back(line);
  });
  // An assertion that ends the test, since the checks below index up to seen[9] and would read
  // past the end of a shorter vector.
  ASSERT_EQ(seen.size(), 10u);
  // Compared whole, so a field added to this group fails here as well as in the flat list.
  EXPECT_EQ(seen[2], "surface line_edge_likelihood edge_sigma_cm");
  // For the longer groups only the name and first field are compared: 8 characters, a space and 14
  // more make 23. The length has to change along with the text, but fields added at a group's end
  // leave these checks alone.
  EXPECT_EQ(seen[6].substr(0, 23), "adaptive adaptive_count");
  EXPECT_EQ(seen[7].substr(0, 36), "process_noise adaptive_process_noise");
  EXPECT_EQ(seen[8].substr(0, 17), "lidar lidar_model");
  EXPECT_EQ(seen[9].substr(0, 29), "lidar_walls lidar_wall_stride");

  // A field set through its group is validated under its flat name.
  options.recovery.fit_short_s = -1.0;
  // Caught by hand because the message matters as well as the type. The rest of the options are
  // defaults, which validate as the first test shows, so the refusal can only come from
  // fit_short_s.
  try {
    options.validate();
    // Reached only when validate() returns without throwing.
    ADD_FAILURE() << "accepted";
  } catch (const std::invalid_argument& e) {
    // The message must give the field as a member of EstimatorOptions, without the recovery group
    // it was set through. It is searched for, not matched whole, so the remaining wording is free
    // to change.
    EXPECT_NE(std::string(e.what()).find("EstimatorOptions.fit_short_s"), std::string::npos);
  }
}

}  // namespace
}  // namespace libdrom::localization
