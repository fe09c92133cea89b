// The adaptive cloud size: KLD sampling's bound and the bins a cloud occupies. Every rounding
// is deliberate, so seeded runs repeat bit for bit (built with -ffp-contract=off).

#include "libdrom/localization/recovery/adaptive_count.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace libdrom::localization {
namespace {

// Decides how many particles a cloud should have from how widely its poses are spread. target
// turns each pose into one integer key, sorts the keys and counts the distinct ones.
// kldParticleCount turns that count into a particle number, using inverseNormalCdf for the normal
// quantile, and target clamps the result to the configured limits. The key buffer belongs to the
// AdaptiveCount object and is overwritten by each call, so two threads must not call target on the
// same object at once.
constexpr double kPi = 3.141592653589793;

// Horner's rule on coefficients from the constant term up, written out so the rounding order
// is fixed.
template <std::size_t N>
double polynomial(const double (&c)[N], double r) {
  double value = c[N - 1];
  for (std::size_t k = N - 1; k-- > 0;) value = value * r + c[k];
  return value;
}

// A bin coordinate, kept within 21 bits so three pack into one key.
std::uint64_t binIndex(double value, double size) {
  // The clamp comes before the integer cast, so a far-off pose lands in an edge bin instead of
  // overflowing. Adding 2^20 makes the index positive, from 1 to 2097151: value -3 with size 10
  // floors to -1 and gives 1048575.
  constexpr double kLimit = 1048575.0;  // 2^20 - 1
  const double index = std::clamp(std::floor(value / size), -kLimit, kLimit);
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(index) + 1048576) & 0x1FFFFFu;
}

}  // namespace

double inverseNormalCdf(double p) {
  // Written as a negated test so that NaN is rejected too.
  if (!(p > 0.0 && p < 1.0)) {
    throw std::invalid_argument(
        fmt::format("inverseNormalCdf needs a probability in (0, 1), not {}", p));
  }
  // Numerator and denominator pairs, constant term first as polynomial expects: a/b for the
  // centre, c/d for the tails, e/f for the far tails.
  static constexpr double a[] = {
      3.387132872796366608,  133.14166789178437745, 1971.5909503065514427, 13731.693765509461125,
      45921.953931549871457, 67265.770927008700853, 33430.575583588128105, 2509.0809287301226727};
  static constexpr double b[] = {1.0,
                                 42.313330701600911252,
                                 687.1870074920579083,
                                 5394.1960214247511077,
                                 21213.794301586595867,
                                 39307.89580009271061,
                                 28729.085735721942674,
                                 5226.495278852545925};
  static constexpr double c[] = {1.42343711074968357734,   4.6303378461565452959,
                                 5.7694972214606914055,    3.64784832476320460504,
                                 1.27045825245236838258,   0.24178072517745061177,
                                 0.0227238449892691845833, 7.7454501427834140764e-4};
  static constexpr double d[] = {1.0,
                                 2.05319162663775882187,
                                 1.6763848301838038494,
                                 0.68976733498510000455,
                                 0.14810397642748007459,
                                 0.0151986665636164571966,
                                 5.475938084995344946e-4,
                                 1.05075007164441684324e-9};
  static constexpr double e[] = {6.6579046435011037772,     5.4637849111641143699,
                                 1.7848265399172913358,     0.29656057182850489123,
                                 0.026532189526576123093,   0.0012426609473880784386,
                                 2.71155556874348757815e-5, 2.01033439929228813265e-7};
  static constexpr double f[] = {1.0,
                                 0.59983220655588793769,
                                 0.13692988092273580531,
                                 0.0148753612908506148525,
                                 7.868691311456132591e-4,
                                 1.8463183175100546818e-5,
                                 1.4215117583164458887e-7,
                                 2.04426310338993978564e-15};
  const double q = p - 0.5;
  if (std::fabs(q) <= 0.425) {
    // 0.180625 is 0.425 squared, so r falls from that value at p = 0.5 to zero at the edge of the
    // central range.
    const double r = 0.180625 - q * q;
    return q * polynomial(a, r) / polynomial(b, r);
  }
  // Works on the smaller tail, below 0.075 here; the sign is put back at the return. For p = 0.99
  // the tail is 0.01 and r becomes about 2.146.
  double r = q < 0.0 ? p : 1.0 - p;
  r = std::sqrt(-std::log(r));
  double value;
  if (r <= 5.0) {
    r -= 1.6;
    value = polynomial(c, r) / polynomial(d, r);
  } else {
    r -= 5.0;
    value = polynomial(e, r) / polynomial(f, r);
  }
  return q < 0.0 ? -value : value;
}

std::size_t kldParticleCount(std::size_t bins, double error, double quantile) {
  // With one bin k would be zero and the divisions below would break down.
  if (bins <= 1) return 1;
  // Throws when the quantile is outside (0, 1), but only once two or more bins are occupied.
  const double z = inverseNormalCdf(quantile);
  const double k = static_cast<double>(bins - 1);
  const double a = 2.0 / (9.0 * k);
  const double b = (1.0 - a) + std::sqrt(a) * z;
  // For 2 bins, error 0.05 and quantile 0.99, b is about 1.874 and n about 65.9, which rounds up
  // to 66.
  const double n = (k / (2.0 * error)) * ((b * b) * b);
  // Also catches NaN and infinity, such as from a zero error, before the cast to an integer.
  if (!(n < 1e15)) return static_cast<std::size_t>(1e15);
  return std::max<std::size_t>(1, static_cast<std::size_t>(std::ceil(n)));
}

std::size_t AdaptiveCount::target(std::span<const Particle> resampled) {
  const AdaptiveCountOptions& o = options_;
  const std::size_t n = resampled.size();
  // The buffer only grows, so keys from a larger earlier cloud may remain past n; the sort and the
  // count must stop at n.
  if (bins_.size() < n) bins_.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Pose& p = resampled[i].pose;
    const std::uint64_t bx = binIndex(static_cast<double>(p.position.x) * 100.0, o.kld_bin_cm);
    const std::uint64_t by = binIndex(static_cast<double>(p.position.y) * 100.0, o.kld_bin_cm);
    const std::uint64_t bh =
        binIndex(static_cast<double>(p.heading) * (180.0 / kPi), o.kld_bin_deg);
    // x takes bits 42 to 62, y bits 21 to 41 and heading bits 0 to 20, so keys are equal only when
    // all three bins are.
    bins_[i] = (bx << 42) | (by << 21) | bh;
  }
  std::sort(bins_.begin(), bins_.begin() + static_cast<std::ptrdiff_t>(n));
  // std::unique drops only adjacent duplicates, hence the sort first. An empty cloud gives zero
  // bins, which kldParticleCount treats like one.
  const auto bins = static_cast<std::size_t>(
      std::unique(bins_.begin(), bins_.begin() + static_cast<std::ptrdiff_t>(n)) - bins_.begin());
  // std::clamp requires min_particles to be no greater than max_particles.
  return std::clamp(kldParticleCount(bins, o.kld_error, o.kld_quantile),
                    static_cast<std::size_t>(o.min_particles),
                    static_cast<std::size_t>(o.max_particles));
}

}  // namespace libdrom::localization
