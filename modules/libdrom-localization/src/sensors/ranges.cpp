// The distance-sensor likelihood and the readings' checks. Like the rest of the filter, every
// rounding is deliberate and the sines and cosines come from the exact routine, so a seeded run
// repeats its bits on every machine (built with -ffp-contract=off).
//
// For one reading with a measured distance z, a deviation s and a maximum range R, against the
// distance d to the nearest wall the sensor would see from the particle (none beyond R), at its
// face or its centre line (range_to_wall_face):
//
//   with an echo:   p(z) = w_hit * N(z - d; s)           when a wall is seen
//                        + w_short / d  for z < d         something nearer (an opponent robot)
//                          (w_short / R without a wall)
//                        + w_rand / R                     noise anywhere in range
//   without echo:   p = w_miss when a wall is seen within R, else 1
//
// where w_short = range_short_weight, w_rand = range_random_weight, w_hit = 1 - both, w_miss =
// range_miss_weight and s = range_sigma_scale * (sigma_cm + sigma_share * z) (z = R without an
// echo). The floor keeps one wrong reading from wiping a particle out.

#include "libdrom/localization/sensors/ranges.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "../exact_sincos.hpp"

namespace libdrom::localization {
namespace {

constexpr double kSqrtTwoPi = 2.5066282746310002;
constexpr double kHalfPi = 1.5707963267948966;

void fail(std::size_t index, const std::string& what) {
  throw std::invalid_argument(fmt::format("RangeReading {}: {}", index, what));
}

}  // namespace

void validateRangeReadings(std::span<const RangeReading> readings) {
  if (readings.size() > kMaxRangeReadings) {
    throw std::invalid_argument(fmt::format("at most {} range readings in one observation, not {}",
                                            kMaxRangeReadings, readings.size()));
  }
  for (std::size_t k = 0; k < readings.size(); ++k) {
    const RangeReading& r = readings[k];
    if (!std::isfinite(r.sensor.forward_cm) || !std::isfinite(r.sensor.strafe_cm)) {
      fail(k, fmt::format("sensor offset is not finite ({}, {})", r.sensor.forward_cm,
                          r.sensor.strafe_cm));
    }
    if (!std::isfinite(r.direction_rad)) {
      fail(k, fmt::format("direction_rad is not finite ({})", r.direction_rad));
    }
    if (!(r.half_angle_rad > 0.0f && static_cast<double>(r.half_angle_rad) <= kHalfPi)) {
      fail(k, fmt::format("half_angle_rad must lie in (0, pi/2], not {}", r.half_angle_rad));
    }
    if (r.echo && !(std::isfinite(r.distance_cm) && r.distance_cm >= 0.0f)) {
      fail(k, fmt::format("distance_cm must be finite and >= 0, not {}", r.distance_cm));
    }
    if (!(std::isfinite(r.sigma_cm) && r.sigma_cm > 0.0f)) {
      fail(k, fmt::format("sigma_cm must be finite and > 0, not {}", r.sigma_cm));
    }
    if (!(std::isfinite(r.sigma_share) && r.sigma_share >= 0.0f)) {
      fail(k, fmt::format("sigma_share must be finite and >= 0, not {}", r.sigma_share));
    }
    if (!(std::isfinite(r.max_range_cm) && r.max_range_cm > 0.0f)) {
      fail(k, fmt::format("max_range_cm must be finite and > 0, not {}", r.max_range_cm));
    }
  }
}

RangeLikelihood::RangeLikelihood(const map::FrozenWorldMap* map,
                                 std::span<const RangeReading> readings,
                                 const RangeOptions& options)
    : map_(map), count_(map == nullptr ? 0 : readings.size()) {
  if (count_ == 0) return;
  std::array<float, 2 * kMaxRangeReadings> angles{};
  std::array<double, 2 * kMaxRangeReadings> sines{};
  std::array<double, 2 * kMaxRangeReadings> cosines{};
  for (std::size_t k = 0; k < count_; ++k) {
    angles[2 * k] = readings[k].direction_rad;
    angles[2 * k + 1] = readings[k].half_angle_rad;
  }
  detail::sinCosExact(angles.data(), 2 * count_, sines.data(), cosines.data());
  const double shortWeight = options.range_short_weight;
  const double randomWeight = options.range_random_weight;
  const double hitWeight = (1.0 - shortWeight) - randomWeight;
  for (std::size_t k = 0; k < count_; ++k) {
    const RangeReading& r = readings[k];
    Model& m = models_[k];
    m.forward = r.sensor.forward_cm;
    m.strafe = r.sensor.strafe_cm;
    m.mount_sin = sines[2 * k];
    m.mount_cos = cosines[2 * k];
    // cos(pi/2 as a float) is a hair below zero; the cone takes the half-plane then.
    m.half_cos = std::max(0.0f, static_cast<float>(cosines[2 * k + 1]));
    m.half_sin = static_cast<float>(sines[2 * k + 1]);
    m.max_range = r.max_range_cm;
    m.surface = options.range_to_wall_face ? map::WallSurface::FACE : map::WallSurface::CENTRE_LINE;
    m.echo = r.echo;
    m.measured = r.echo ? static_cast<double>(r.distance_cm) : static_cast<double>(r.max_range_cm);
    m.sigma = options.range_sigma_scale *
              (static_cast<double>(r.sigma_cm) + static_cast<double>(r.sigma_share) * m.measured);
    m.hit_density = hitWeight / (m.sigma * kSqrtTwoPi);
    m.short_weight = shortWeight;
    m.floor_density = randomWeight / static_cast<double>(r.max_range_cm);
    m.log_miss = std::log(options.range_miss_weight);
  }
}

map::ViewCone RangeLikelihood::cone(const Model& m, float x_cm, float y_cm, double sine,
                                    double cosine) const {
  return map::ViewCone{
      static_cast<float>(static_cast<double>(x_cm) + (cosine * m.forward - sine * m.strafe)),
      static_cast<float>(static_cast<double>(y_cm) + (sine * m.forward + cosine * m.strafe)),
      static_cast<float>(cosine * m.mount_cos - sine * m.mount_sin),
      static_cast<float>(sine * m.mount_cos + cosine * m.mount_sin),
      m.half_cos,
      m.half_sin,
      m.max_range};
}

double RangeLikelihood::beyondWallSigmas(std::size_t k, float x_cm, float y_cm, double sine,
                                         double cosine) const {
  const Model& m = models_[k];
  if (!m.echo) return -std::numeric_limits<double>::infinity();
  const auto hit = map_->nearestWallInCone(cone(m, x_cm, y_cm, sine, cosine), m.surface);
  if (!hit) return -std::numeric_limits<double>::infinity();
  return (m.measured - static_cast<double>(hit->distance_cm)) / m.sigma;
}

double RangeLikelihood::logLikelihood(float x_cm, float y_cm, double sine, double cosine) const {
  const map::FrozenWorldMap& map = *map_;
  double score = 0.0;
  for (std::size_t k = 0; k < count_; ++k) {
    const Model& m = models_[k];
    // A direction that rounds to zero cannot happen for a unit vector; a particle off in the
    // float range sees nothing.
    const auto hit = map.nearestWallInCone(cone(m, x_cm, y_cm, sine, cosine), m.surface);
    if (!m.echo) {
      if (hit) score += m.log_miss;
      continue;
    }
    double p = m.floor_density;
    if (hit) {
      const double expected = hit->distance_cm;
      const double e = (m.measured - expected) / m.sigma;
      p += m.hit_density * std::exp(-0.5 * (e * e));
      if (m.measured < expected) p += m.short_weight / expected;
    } else {
      p += m.short_weight / static_cast<double>(m.max_range);
    }
    score += std::log(p);
  }
  return score;
}

}  // namespace libdrom::localization
