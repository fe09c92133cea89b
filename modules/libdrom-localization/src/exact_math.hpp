#pragma once
// Correctly rounded arithmetic for the filter steps whose C library versions are only faithful
// (within an ulp) and so differ between machines; one answer per input keeps seeded runs equal.

namespace libdrom::localization {

// sqrt(x * x + y * y) in double, rounded to nearest, from two single floats. Never overflows or
// underflows. Infinite when either argument is infinite (even if the other is NaN), else NaN when
// either is NaN, as the C hypot does.
double correctlyRoundedHypot(float x, float y);

}  // namespace libdrom::localization
