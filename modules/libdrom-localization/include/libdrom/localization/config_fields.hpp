#pragma once
// The one description of LocalizationConfig's fields: name, unit, the range that loaders and
// tools accept, and what turning the field does. The record's comparison, the recorder's
// encoder, decoder and schema, and the Python field list are all derived from it, so a field
// added to the record is caught at compile time here and nowhere else needs a hand edit.

#include <array>
#include <cstddef>
#include <limits>
#include <string_view>
#include <type_traits>
#include <utility>

#include "libdrom/localization/records.hpp"

namespace libdrom::localization {

/// How one configuration field is described to files, tools and people. `low` and `high` are the
/// range the configuration loaders accept (the record itself holds any value; see `meaning` for
/// what the service does outside the range).
struct ConfigFieldInfo {
  std::string_view name;
  std::string_view unit;  // "" for counts, ratios and seeds
  bool integer;           // an integer field (int32 or uint32), a double otherwise
  double low;
  double high;
  std::string_view meaning;  // one sentence: what it does and which way to turn it
  // What a record written before the field existed means by leaving it out; NaN: the field
  // must be present.
  double when_absent = std::numeric_limits<double>::quiet_NaN();
};

namespace detail {
/// Counts an aggregate's fields: the largest N for which T{any, ..., any} (N times) compiles.
struct AnyField {
  template <class T>
  operator T() const;  // NOLINT(google-explicit-constructor): only used in unevaluated contexts
};
template <class T, std::size_t... I>
constexpr bool bracesTake(std::index_sequence<I...>) {
  return requires {
    T{(static_cast<void>(I), AnyField{})...};
  };
}
template <class T, std::size_t N = 0>
constexpr std::size_t aggregateFieldCount() {
  if constexpr (bracesTake<T>(std::make_index_sequence<N + 1>{})) {
    return aggregateFieldCount<T, N + 1>();
  } else {
    return N;
  }
}
}  // namespace detail

/// Calls visit(info, field) for every field of `config`, in the record's order. `Config` is
/// LocalizationConfig or const LocalizationConfig.
template <class Config, class Visit>
requires std::is_same_v<std::remove_const_t<Config>, LocalizationConfig>
constexpr void forEachConfigField(Config& config, Visit&& visit) {
  // A field added to the record must be described below (and then it reaches every file,
  // schema, comparison and tool).
  static_assert(detail::aggregateFieldCount<LocalizationConfig>() == 9,
                "LocalizationConfig changed: describe the new field in forEachConfigField");
  visit(ConfigFieldInfo{"tick_period_ms", "ms", true, 0, 60'000,
                        "Background tick period (10 = 100 Hz); match how often the odometry "
                        "really changes. 0 or less runs ticks back to back."},
        config.tick_period_ms);
  visit(ConfigFieldInfo{"particle_count", "", true, 1, 1'000'000,
                        "Particles in the cloud; increase for robustness on look-alike tables, "
                        "at a linear cost: a tick costs about 40 ns a particle and an observation "
                        "with line readings about 0.6 us (one x86-64 core), so a 10 ms tick fits "
                        "about 15,000 with observations between ticks. A larger cloud runs its "
                        "ticks late and still answers. 0 or less gives one particle."},
        config.particle_count);
  visit(ConfigFieldInfo{"process_translation_noise_m", "m", false, 0.0, 10.0,
                        "Position noise per tick even standing still; increase if the estimate "
                        "lags real slips, decrease if the cloud spreads faster than the "
                        "odometry drifts. A negative total noise acts as none."},
        config.process_translation_noise_m);
  visit(ConfigFieldInfo{"process_translation_noise_per_m", "m/m", false, 0.0, 10.0,
                        "Extra position noise per metre driven in a tick; increase to trust the "
                        "wheels less over distance. A negative total noise acts as none."},
        config.process_translation_noise_per_m);
  visit(ConfigFieldInfo{"process_heading_noise_rad", "rad", false, 0.0, 3.141592653589793,
                        "Heading noise per tick even standing still; increase if the heading "
                        "sticks to a wrong value, decrease if it wanders at rest. A negative "
                        "total noise acts as none."},
        config.process_heading_noise_rad);
  visit(ConfigFieldInfo{"process_heading_noise_per_rad", "rad/rad", false, 0.0, 10.0,
                        "Extra heading noise per radian turned in a tick; increase to trust the "
                        "odometry's turns less. A negative total noise acts as none."},
        config.process_heading_noise_per_rad);
  visit(ConfigFieldInfo{"observation_injection_ratio", "", false, 0.0, 1.0,
                        "Share of the cloud re-drawn around each observed pose; increase to "
                        "snap to fixes faster. 0 or less re-draws none, 1 or more all."},
        config.observation_injection_ratio);
  visit(ConfigFieldInfo{"resample_effective_sample_ratio", "", false, 0.0, 1.0,
                        "Resample when the effective sample size falls below this share of the "
                        "cloud; increase to drop unlikely particles sooner. Above 1 resamples "
                        "after every observation, 0 or less never."},
        config.resample_effective_sample_ratio);
  visit(ConfigFieldInfo{"rng_seed", "", true, 0, 4'294'967'295.0,
                        "Seed of the filter's generator: the same seed and inputs repeat a run "
                        "bit for bit."},
        config.rng_seed);
}

/// The description alone, in the record's order.
std::array<ConfigFieldInfo, 9> configFieldInfos();

/// Sets the field named `name` to `value` (an integer value for an integer field). Throws
/// std::invalid_argument naming the field, and changes nothing, for an unknown name, a value
/// that is not finite, not an integer where one is needed, or outside the field's range.
void setConfigField(LocalizationConfig& config, std::string_view name, double value);

}  // namespace libdrom::localization
