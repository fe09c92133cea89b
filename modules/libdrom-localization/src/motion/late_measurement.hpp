#pragma once
// The arithmetic of a late measurement: its observation carried forward over the stretch of
// motion since its capture, and the particles carried back over it to where their sensors
// were. Private to the filter library.

#include <cstddef>
#include <span>
#include <vector>

#include "libdrom/localization/motion/odometry_history.hpp"
#include "libdrom/localization/records.hpp"

namespace libdrom::localization::detail {

// `observation` carried forward by `stretch` into `carried`: the motion composed in the
// observed pose's frame (without an observed heading, in `estimateHeading` carried back), its
// sigmas widened by `noise` along and across the chord and on the heading.
void carryForward(const Observation& observation, const Stretch& stretch, const StretchNoise& noise,
                  float estimateHeading, Observation& carried);

// The first `count` particles carried back by `stretch` into `sensed`, with their headings in
// `angles` and those headings' sines then cosines in `trig` (buffers that only grow).
void carryBack(std::span<const Particle> particles, std::size_t count, const Stretch& stretch,
               std::vector<Pose>& sensed, std::vector<float>& angles, std::vector<double>& trig);

}  // namespace libdrom::localization::detail
