/*
 * Lists the fields of a LocalizationConfig with their limits, and sets one field by its name. Both
 * functions go through forEachConfigField, so names, ranges and units come from the same
 * descriptions, and a rejected value is reported with the limits it was tested against.
 */
#include "libdrom/localization/config_fields.hpp"

#include <fmt/format.h>

#include <cmath>
#include <stdexcept>
#include <string>

namespace libdrom::localization {
namespace {

std::string describe(const ConfigFieldInfo& info) {
  return fmt::format("{} in [{}, {}]{}{}", info.integer ? "an integer" : "a number", info.low,
                     info.high, info.unit.empty() ? "" : " ", info.unit);
}

}  // namespace

std::array<ConfigFieldInfo, 9> configFieldInfos() {
  // The size must match the number of fields visited below, since i is not checked against it.
  std::array<ConfigFieldInfo, 9> infos{};
  std::size_t i = 0;
  const LocalizationConfig defaults;
  forEachConfigField(defaults,
                     [&](const ConfigFieldInfo& info, const auto&) { infos[i++] = info; });
  return infos;
}

void setConfigField(LocalizationConfig& config, std::string_view name, double value) {
  bool found = false;
  forEachConfigField(config, [&](const ConfigFieldInfo& info, auto& field) {
    if (info.name != name) return;
    found = true;
    // The finite test comes first because infinity equals its own rounding; 2.5 rounds to 2 and so
    // is not integral.
    const bool integral = std::isfinite(value) && std::nearbyint(value) == value;
    if (!std::isfinite(value) || (info.integer && !integral) || value < info.low ||
        value > info.high) {
      throw std::invalid_argument(
          fmt::format("{}: {} is out of range: must be {}", name, value, describe(info)));
    }
    // Reached only after the checks, so a rejected value leaves config unchanged and an integer
    // field loses no fraction in the cast.
    field = static_cast<std::remove_reference_t<decltype(field)>>(value);
  });
  if (!found) {
    throw std::invalid_argument(std::string(name) + ": not a LocalizationConfig field");
  }
}

}  // namespace libdrom::localization
