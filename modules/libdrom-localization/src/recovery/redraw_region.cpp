// Draw order and roundings are part of the determinism contract (built with -ffp-contract=off).

#include "redraw_region.hpp"

#include <algorithm>
#include <cmath>

namespace libdrom::localization::detail {
namespace {

constexpr double kPi = 3.141592653589793;
// A bound with the spread never reaches past the detector's own ceiling for the disc.
constexpr double kMaxRadiusM = 1.0;

float asFloat(double value) {
  return static_cast<float>(value);
}

double deviation(double variance) {
  return variance > 0.0 ? std::sqrt(variance) : 0.0;
}

}  // namespace

RedrawRegion redrawRegion(const CollisionDetector& detector, const Pose& centre,
                          const CloudMoments& spread) {
  const CollisionOptions& o = detector.options();
  RedrawRegion region;
  region.centre = centre;
  const double position = deviation(std::max(spread.covariance(0, 0), spread.covariance(1, 1)));
  region.radius_m =
      o.recovery_max_shift_m > 0.0
          ? std::min(o.recovery_max_shift_m + o.recovery_spread_sigmas * position, kMaxRadiusM)
          : detector.redrawRadius();
  region.half_turn_rad =
      o.recovery_max_turn_rad > 0.0
          ? std::min(o.recovery_max_turn_rad +
                         o.recovery_spread_sigmas * deviation(spread.covariance(2, 2)),
                     kPi)
          : detector.redrawHalfTurn();
  return region;
}

void drawCandidates(std::span<Particle> candidates, const RedrawRegion& region,
                    const Observation& observation, Mt19937& rng) {
  const Eigen::Vector3d& sigma = observation.sigma;
  const bool useX = std::isfinite(sigma.x());
  const bool useY = std::isfinite(sigma.y());
  const bool useHeading = std::isfinite(sigma.z());
  Gaussian drawX(useX ? std::max(sigma.x(), 1e-6) : 1.0);
  Gaussian drawY(useY ? std::max(sigma.y(), 1e-6) : 1.0);
  Gaussian drawHeading(useHeading ? std::max(sigma.z(), 1e-6) : 1.0);
  const Pose& observed = observation.pose;
  const Pose& c = region.centre;
  const double weight = candidates.empty() ? 0.0 : 1.0 / static_cast<double>(candidates.size());
  for (Particle& particle : candidates) {
    // Uniform in the disc by rejection from its square: no trigonometry to round.
    double u = 0.0, v = 0.0;
    for (int draw = 0; draw < 64; ++draw) {
      u = 2.0 * rng.canonical() - 1.0;
      v = 2.0 * rng.canonical() - 1.0;
      if (u * u + v * v <= 1.0) break;
    }
    const double turn = 2.0 * rng.canonical() - 1.0;
    Pose& p = particle.pose;
    p = c;
    p.position.x = useX ? asFloat(drawX(rng)) + observed.position.x
                        : asFloat(static_cast<double>(c.position.x) + region.radius_m * u);
    p.position.y = useY ? asFloat(drawY(rng)) + observed.position.y
                        : asFloat(static_cast<double>(c.position.y) + region.radius_m * v);
    p.heading =
        useHeading
            ? asFloat(wrapAngle(static_cast<double>(asFloat(drawHeading(rng)) + observed.heading)))
            : asFloat(wrapAngle(static_cast<double>(c.heading) + region.half_turn_rad * turn));
    particle.weight = weight;
  }
}

}  // namespace libdrom::localization::detail
