// Draw order and roundings as the determinism contract fixes them (built with
// -ffp-contract=off).

#include "injection.hpp"

#include <algorithm>
#include <cmath>

namespace libdrom::localization::detail {
namespace {

// A zero or negative sigma becomes 1e-6, so the deviation used is above zero. Callers test for a
// finite value first, because std::max would return a NaN given as its first argument.
double clampSigma(double sigma) {
  return std::max(sigma, 1e-6);
}

}  // namespace

void injectAround(std::span<Particle> particles, const Observation& observation, Mt19937& rng) {
  const Eigen::Vector3d& sigma = observation.sigma;
  const bool useX = std::isfinite(sigma.x());
  const bool useY = std::isfinite(sigma.y());
  const bool useHeading = std::isfinite(sigma.z());
  // An axis that is not used gets a placeholder deviation of 1.0, and its generator is never
  // called below.
  Gaussian drawX(useX ? clampSigma(sigma.x()) : 1.0);
  Gaussian drawY(useY ? clampSigma(sigma.y()) : 1.0);
  Gaussian drawHeading(useHeading ? clampSigma(sigma.z()) : 1.0);
  const Pose& observed = observation.pose;
  for (Particle& particle : particles) {
    Pose& p = particle.pose;
    // The draw is narrowed to float before the addition, so the sum rounds in single precision.
    // Each particle draws x, then y, then heading from the shared rng; reordering them would
    // change seeded results.
    if (useX) p.position.x = static_cast<float>(drawX(rng)) + observed.position.x;
    if (useY) p.position.y = static_cast<float>(drawY(rng)) + observed.position.y;
    if (useHeading) {
      p.heading = static_cast<float>(
          wrapAngle(static_cast<double>(static_cast<float>(drawHeading(rng)) + observed.heading)));
    }
  }
}

bool disagrees(const CloudMoments& m, const Observation& observation, double gateSigmas) {
  const Eigen::Vector3d& sigma = observation.sigma;
  const Pose& o = observation.pose;
  // Compares against the combined deviation. With a sigma of 3, a cloud variance of 16 and a gate
  // of 2, the limit is 2 * sqrt(9 + 16) = 10, and a difference of exactly 10 still agrees.
  auto apart = [&](double difference, double observed, double spread) {
    const double s = clampSigma(observed);
    return std::fabs(difference) > gateSigmas * std::sqrt(s * s + spread);
  };
  return (std::isfinite(sigma.x()) &&
          apart(m.mean.x() - static_cast<double>(o.position.x), sigma.x(), m.covariance(0, 0))) ||
         (std::isfinite(sigma.y()) &&
          apart(m.mean.y() - static_cast<double>(o.position.y), sigma.y(), m.covariance(1, 1))) ||
         (std::isfinite(sigma.z()) && apart(wrapAngle(m.mean.z() - static_cast<double>(o.heading)),
                                            sigma.z(), m.covariance(2, 2)));
}

}  // namespace libdrom::localization::detail
