#pragma once
// The generator's two ways of drawing polar pairs, for the checks that compare them: the blocked
// one with vector kernels that drawPolarPairs normally takes, and the one-pair-at-a-time loop it
// must equal (and takes instead when LIBDROM_SCALAR_DRAWS is set).

#include <cstddef>

#include "libdrom/localization/random.hpp"

namespace libdrom::localization::detail {

// Whether LIBDROM_SCALAR_DRAWS was set (to anything but 0) when first asked.
bool scalarDrawsForced();

// drawPolarPairs' blocked path, whatever the environment says.
void drawPolarPairsBlocked(Mt19937& rng, double* out, double* scratch, std::size_t count);

// The polar method one candidate at a time, through the generator's public calls and std::log.
void drawPolarPairsScalar(Mt19937& rng, double* out, std::size_t count);

}  // namespace libdrom::localization::detail
