// Feeds arbitrary text to the recorded configuration's decoder, then reads it again as lines of
// "name=value" for setConfigField. A bad configuration may raise std::invalid_argument naming
// the field, and a refused assignment must change nothing; anything else is a bug.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

#include "libdrom/localization/config_fields.hpp"
#include "libdrom/recording/log_records.hpp"

namespace {

namespace loc = libdrom::localization;

// Byte for byte, so that a NaN field compares equal to itself.
bool sameConfig(const loc::LocalizationConfig& a, const loc::LocalizationConfig& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  loc::LocalizationConfig config;
  try {
    config = libdrom::recording::decodeConfig(text).config;
  } catch (const std::invalid_argument&) {
  }

  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string number(line.substr(eq + 1));
    const double value = std::strtod(number.c_str(), nullptr);
    loc::LocalizationConfig before;
    std::memcpy(&before, &config, sizeof config);
    try {
      loc::setConfigField(config, line.substr(0, eq), value);
    } catch (const std::invalid_argument&) {
      if (!sameConfig(before, config)) std::abort();
    }
  }
  return 0;
}
