// Draw order and roundings are part of the determinism contract (built with -ffp-contract=off).

#include "redraw_region.hpp"

#include <algorithm>
#include <cmath>

namespace libdrom::localization::detail {
namespace {

// Sizes the disc and heading range to search after a collision, then draws poses in it from the
// caller's generator. redrawRegion sets the bounds, RegionDraw turns them and an observation into
// single poses, and drawCandidates fills a whole span that way. The generator's state is shared
// with the caller, so a changed number or order of draws alters what follows in a seeded run.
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
  // The disc has one radius, so the wider axis sets it. With a 0.3 m shift, 2 sigmas and a
  // variance of 0.04, the radius is 0.3 + 2 * 0.2 = 0.7 m.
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

// Keeps references to the region and the observation's pose, so both must outlive this object. A
// non-finite sigma leaves its axis to the region; the 1.0 given to that axis's Gaussian is never
// drawn from.
RegionDraw::RegionDraw(const RedrawRegion& region, const Observation& observation)
    : region_(region),
      observed_(observation.pose),
      useX_(std::isfinite(observation.sigma.x())),
      useY_(std::isfinite(observation.sigma.y())),
      useHeading_(std::isfinite(observation.sigma.z())),
      drawX_(useX_ ? std::max(observation.sigma.x(), 1e-6) : 1.0),
      drawY_(useY_ ? std::max(observation.sigma.y(), 1e-6) : 1.0),
      drawHeading_(useHeading_ ? std::max(observation.sigma.z(), 1e-6) : 1.0) {}

Pose RegionDraw::operator()(Mt19937& rng) {
  // Uniform in the disc by rejection from its square: no trigonometry to round.
  double u = 0.0, v = 0.0;
  // A try lands in the disc with chance pi / 4, about 79%; the cap only bounds the loop.
  for (int draw = 0; draw < 64; ++draw) {
    u = 2.0 * rng.canonical() - 1.0;
    v = 2.0 * rng.canonical() - 1.0;
    if (u * u + v * v <= 1.0) break;
  }
  // Drawn even when the observation fixes the heading, as u and v are for x and y, so the uniform
  // draws come first whichever axes are observed.
  const double turn = 2.0 * rng.canonical() - 1.0;
  const Pose& c = region_.centre;
  Pose p = c;
  // The Gaussian offset is rounded to float before the observed position is added; adding in
  // double first could change the last bit.
  p.position.x = useX_ ? asFloat(drawX_(rng)) + observed_.position.x
                       : asFloat(static_cast<double>(c.position.x) + region_.radius_m * u);
  p.position.y = useY_ ? asFloat(drawY_(rng)) + observed_.position.y
                       : asFloat(static_cast<double>(c.position.y) + region_.radius_m * v);
  p.heading =
      useHeading_
          ? asFloat(wrapAngle(static_cast<double>(asFloat(drawHeading_(rng)) + observed_.heading)))
          : asFloat(wrapAngle(static_cast<double>(c.heading) + region_.half_turn_rad * turn));
  return p;
}

void drawCandidates(std::span<Particle> candidates, const RedrawRegion& region,
                    const Observation& observation, Mt19937& rng) {
  RegionDraw draw(region, observation);
  // These are linear weights, 0.005 each for 200 candidates; pickConsistent reads logs, so scoring
  // must replace them first.
  const double weight = candidates.empty() ? 0.0 : 1.0 / static_cast<double>(candidates.size());
  for (Particle& particle : candidates) {
    particle.pose = draw(rng);
    particle.weight = weight;
  }
}

}  // namespace libdrom::localization::detail
