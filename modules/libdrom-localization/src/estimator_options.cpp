/*
 * Rejects option sets whose values are out of range or contradict each other, by throwing
 * std::invalid_argument at the first failure. Each listed field is first compared with the limits
 * in its own field info, then come the rules that tie two fields together. Nothing is clamped or
 * changed.
 */
#include "libdrom/localization/estimator_options.hpp"

#include <fmt/format.h>

#include <cmath>
#include <stdexcept>
#include <type_traits>

namespace libdrom::localization {

void EstimatorOptions::validate() const {
  forEachOptionField(*this, [](const ConfigFieldInfo& info, const auto& field) {
    using Field = std::remove_cvref_t<decltype(field)>;
    double value;
    // Enums do not convert to double implicitly, so they go through their underlying integer; the
    // range check and the message then use that number.
    if constexpr (std::is_enum_v<Field>) {
      value = static_cast<double>(static_cast<std::underlying_type_t<Field>>(field));
    } else {
      value = static_cast<double>(field);
    }
    // Written so that NaN fails too.
    if (!(value >= info.low && value <= info.high)) {
      throw std::invalid_argument(
          fmt::format("EstimatorOptions.{} must lie in [{}, {}]{}{}, not {}", info.name, info.low,
                      info.high, info.unit.empty() ? "" : " ", info.unit, value));
    }
  });
  // Equal windows pass here and in the noise check below; only a short window longer than the long
  // one is refused.
  if (recovery.fit_short_s > recovery.fit_long_s) {
    throw std::invalid_argument(
        fmt::format("EstimatorOptions.fit_short_s ({} s) must not exceed fit_long_s ({} s)",
                    recovery.fit_short_s, recovery.fit_long_s));
  }
  if (process_noise.noise_fit_short_s > process_noise.noise_fit_long_s) {
    throw std::invalid_argument(fmt::format(
        "EstimatorOptions.noise_fit_short_s ({} s) must not exceed noise_fit_long_s ({} s)",
        process_noise.noise_fit_short_s, process_noise.noise_fit_long_s));
  }
  if (adaptive.min_particles > adaptive.max_particles) {
    throw std::invalid_argument(
        fmt::format("EstimatorOptions.min_particles ({}) must not exceed max_particles ({})",
                    adaptive.min_particles, adaptive.max_particles));
  }
  // A stride of 0 is refused here only for a model that scores the walls; with other models this
  // rule lets it through.
  if (scoresWalls(lidar.lidar_model) && lidar_walls.lidar_wall_stride == 0) {
    throw std::invalid_argument(
        fmt::format("EstimatorOptions.lidar_wall_stride must be at least 1 when lidar_model ({}) "
                    "scores the walls",
                    static_cast<int>(lidar.lidar_model)));
  }
}

}  // namespace libdrom::localization
