// The library's generator and log sources, built again without run-time instruction set
// selection and with every name moved into libdrom::localization_portable, so a test can run
// both paths in one process.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#define LIBDROM_NO_VECTOR_CLONES
#define localization localization_portable
#include "exact_log.cpp"
#include "random.cpp"
#undef localization

#include "random_portable.hpp"

namespace libdrom::localization_portable {

std::vector<std::uint32_t> fillWords(std::uint32_t seed, const std::vector<std::size_t>& sizes) {
  Mt19937 rng(seed);
  std::vector<std::uint32_t> out;
  for (const std::size_t size : sizes) {
    const std::size_t at = out.size();
    out.resize(at + size);
    rng.fill(out.data() + at, size);
  }
  return out;
}

std::vector<double> drawPairBatches(std::uint32_t seed, const std::vector<std::size_t>& batches) {
  Mt19937 rng(seed);
  std::vector<double> out, scratch;
  for (const std::size_t count : batches) {
    const std::size_t at = out.size();
    out.resize(at + 2 * count);
    scratch.resize(2 * count);
    drawPolarPairs(rng, out.data() + at, scratch.data(), count);
    out.push_back(rng.canonical());
  }
  return out;
}

}  // namespace libdrom::localization_portable
