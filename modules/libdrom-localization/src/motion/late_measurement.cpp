// A late measurement carried over the motion since its capture. The sines and cosines come from
// the exact routine and every rounding is deliberate (built with -ffp-contract=off).

#include "late_measurement.hpp"

#include <algorithm>
#include <cmath>

#include "../exact_sincos.hpp"

namespace libdrom::localization::detail {
namespace {

float asFloat(double value) {
  return static_cast<float>(value);
}

}  // namespace

void carryForward(const Observation& observation, const Stretch& stretch, const StretchNoise& noise,
                  float estimateHeading, Observation& carried) {
  carried.pose = observation.pose;
  carried.sigma = observation.sigma;
  carried.surface_measurements = observation.surface_measurements;
  const Eigen::Vector3d& sigma = observation.sigma;
  const Pose& o = observation.pose;
  // The motion is composed in the observed pose's frame; without an observed heading, in the
  // estimate's heading as it was at the capture.
  const bool headingKnown = std::isfinite(sigma.z());
  const float frame = headingKnown
                          ? o.heading
                          : asFloat(wrapAngle(static_cast<double>(estimateHeading) - stretch.turn));
  double s = 0.0, c = 0.0;
  sinCosExact(&frame, 1, &s, &c);
  const double dx = c * stretch.forward - s * stretch.left;
  const double dy = s * stretch.forward + c * stretch.left;
  carried.pose.position.x = asFloat(static_cast<double>(o.position.x) + dx);
  carried.pose.position.y = asFloat(static_cast<double>(o.position.y) + dy);
  if (headingKnown) {
    carried.pose.heading = asFloat(wrapAngle(static_cast<double>(o.heading) + stretch.turn));
  }

  // Widened by the motion noise over that motion: along and across the chord, and on the
  // heading; an uncertain observed heading also turns the carried displacement.
  const double chord = std::sqrt(dx * dx + dy * dy);
  const double turned = headingKnown ? std::max(sigma.z(), 1e-6) * chord : 0.0;
  const double alongVariance = noise.along_variance;
  const double acrossVariance = noise.across_variance + turned * turned;
  const double ux = chord > 0.0 ? dx / chord : c;
  const double uy = chord > 0.0 ? dy / chord : s;
  const double varX = (ux * ux) * alongVariance + (uy * uy) * acrossVariance;
  const double varY = (uy * uy) * alongVariance + (ux * ux) * acrossVariance;
  if (std::isfinite(sigma.x())) carried.sigma.x() = std::sqrt(sigma.x() * sigma.x() + varX);
  if (std::isfinite(sigma.y())) carried.sigma.y() = std::sqrt(sigma.y() * sigma.y() + varY);
  if (headingKnown) {
    carried.sigma.z() = std::sqrt(sigma.z() * sigma.z() + noise.turn_variance);
  }
}

void carryBack(std::span<const Particle> particles, std::size_t count, const Stretch& stretch,
               std::vector<Pose>& sensed, std::vector<float>& angles, std::vector<double>& trig) {
  if (sensed.size() < count) sensed.resize(count);
  if (angles.size() < count) {
    angles.resize(count);
    trig.resize(2 * count);
  }
  for (std::size_t i = 0; i < count; ++i) {
    angles[i] = asFloat(wrapAngle(static_cast<double>(particles[i].pose.heading) - stretch.turn));
  }
  double* sines = trig.data();
  double* cosines = sines + count;
  sinCosExact(angles.data(), count, sines, cosines);
  for (std::size_t i = 0; i < count; ++i) {
    const Pose& p = particles[i].pose;
    Pose& back = sensed[i];
    back.position.x = asFloat(static_cast<double>(p.position.x) -
                              (cosines[i] * stretch.forward - sines[i] * stretch.left));
    back.position.y = asFloat(static_cast<double>(p.position.y) -
                              (sines[i] * stretch.forward + cosines[i] * stretch.left));
    back.position.z = p.position.z;
    back.heading = angles[i];
  }
}

}  // namespace libdrom::localization::detail
