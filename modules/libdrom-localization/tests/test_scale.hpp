#pragma once
// Scales the long randomised test loops: LIBDROM_TEST_SCALE=0.1 runs a tenth of the cases, for
// slow runners such as an emulated foreign architecture.

#include <algorithm>
#include <cstdlib>

namespace libdrom::localization::testing_support {

inline long scaledCount(long count) {
  const char* text = std::getenv("LIBDROM_TEST_SCALE");
  const double scale = text != nullptr ? std::atof(text) : 1.0;
  if (!(scale > 0.0)) return count;
  return std::max(1L, static_cast<long>(static_cast<double>(count) * scale));
}

}  // namespace libdrom::localization::testing_support
