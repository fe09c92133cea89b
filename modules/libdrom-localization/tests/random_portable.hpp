#pragma once
// The generator's loops compiled a second time without run-time instruction set selection
// (random_portable.cpp), in a namespace of their own, to compare with the dispatched ones.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace libdrom::localization_portable {

// Words of a generator seeded with `seed`, taken in fill() calls of the given sizes, one after
// another into `out`.
std::vector<std::uint32_t> fillWords(std::uint32_t seed, const std::vector<std::size_t>& sizes);

// Unscaled polar pairs of a generator seeded with `seed`, drawn in batches of the given pair
// counts, one after another; a canonical uniform between batches, as resampling takes one.
std::vector<double> drawPairBatches(std::uint32_t seed, const std::vector<std::size_t>& batches);

}  // namespace libdrom::localization_portable
