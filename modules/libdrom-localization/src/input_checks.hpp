#pragma once
// The checks a filter step makes before it changes anything: a non-finite value or a deviation
// too large to draw with would turn the whole cloud into NaN for good. Private to the filter
// library.

#include "libdrom/localization/records.hpp"

namespace libdrom::localization::detail {

// A polar-method draw stays within 13 deviations, so below this a seeded or re-drawn particle
// stays inside the single-float range.
inline constexpr double kMaxSigma = 1e37;

// Throws std::invalid_argument naming `what` when a coordinate of `pose` is not finite.
void requireFinitePose(const Pose& pose, const char* what);
// Throws std::invalid_argument naming `what` and `axis` for a finite sigma above kMaxSigma.
void requireDrawable(double sigma, const char* what, const char* axis);

}  // namespace libdrom::localization::detail
