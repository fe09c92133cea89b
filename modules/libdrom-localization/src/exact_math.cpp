#include "exact_math.hpp"

#include <array>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <limits>

// The error-free transformations below assume every double operation rounds once to double:
// no wider evaluation and no contraction into fused multiply-adds (-ffp-contract=off).
static_assert(FLT_EVAL_METHOD == 0, "double arithmetic must round to double");
static_assert(std::numeric_limits<double>::is_iec559);

namespace libdrom::localization {
namespace {

// a + b == s + e exactly, for any order of magnitudes.
inline void twoSum(double a, double b, double& s, double& e) {
  s = a + b;
  const double bVirtual = s - a;
  e = (a - (s - bVirtual)) + (b - bVirtual);
}

// Dekker's splitting into two halves of at most 26 bits, so that their products are exact.
inline void split(double a, double& hi, double& lo) {
  const double c = 134217729.0 * a;  // 2^27 + 1
  hi = c - (c - a);
  lo = a - hi;
}

// a * a == p + e exactly, without relying on a fused multiply-add.
inline void twoSquare(double a, double& p, double& e) {
  p = a * a;
  double hi, lo;
  split(a, hi, lo);
  e = ((hi * hi - p) + 2.0 * hi * lo) + lo * lo;
}

// The sign of the exact sum of the terms. The running sum is kept as an expansion of
// non-overlapping components of increasing magnitude (grow-expansion), whose sign is that of
// its largest nonzero component.
template <std::size_t N>
int exactSign(const std::array<double, N>& terms) {
  std::array<double, N> components{};
  std::size_t length = 0;
  for (const double term : terms) {
    double carry = term;
    for (std::size_t i = 0; i < length; ++i) {
      double sum, error;
      twoSum(carry, components[i], sum, error);
      components[i] = error;
      carry = sum;
    }
    components[length++] = carry;
  }
  for (std::size_t i = length; i-- > 0;) {
    if (components[i] != 0.0) return components[i] > 0.0 ? 1 : -1;
  }
  return 0;
}

}  // namespace

double correctlyRoundedHypot(float x, float y) {
  if (std::isinf(x) || std::isinf(y)) return std::numeric_limits<double>::infinity();
  if (std::isnan(x) || std::isnan(y)) return std::numeric_limits<double>::quiet_NaN();

  // Squares of 24-bit significands fit in 53 bits, and single-float exponents doubled stay far
  // inside double's normal range (2^-298 to 2^256), so both squares are exact.
  const double a = static_cast<double>(x);
  const double b = static_cast<double>(y);
  const double aa = a * a;
  const double bb = b * b;
  const double r = std::sqrt(aa + bb);
  if (r == 0.0) return 0.0;

  // The sum rounds once and its square root once, so r is within an ulp of the true hypotenuse:
  // the answer is r or a neighbour. Comparing aa + bb exactly with the squares of the midpoints
  // picks it. A midpoint has 54 significant bits and is never the hypotenuse of two floats, so
  // no comparison ties. Every term is exact: r * r by splitting, the rest are scalings of r by
  // powers of two, all far from underflow since r >= 2^-149.
  double rr, rrError;
  twoSquare(r, rr, rrError);
  const double up = std::nextafter(r, std::numeric_limits<double>::infinity()) - r;
  // aa + bb - (r + up / 2)^2
  if (exactSign(std::array{aa, bb, -rr, -rrError, -(r * up), -(0.25 * up * up)}) > 0) {
    return r + up;
  }
  const double down = r - std::nextafter(r, 0.0);
  // aa + bb - (r - down / 2)^2
  if (exactSign(std::array{aa, bb, -rr, -rrError, r * down, -(0.25 * down * down)}) < 0) {
    return r - down;
  }
  return r;
}

}  // namespace libdrom::localization
