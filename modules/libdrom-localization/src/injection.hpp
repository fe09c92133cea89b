#pragma once
// Injection: re-drawing a share of the cloud around an observed pose, at every observation or
// only when the observation disagrees with the cloud. Private to the filter library.

#include <cstddef>
#include <span>

#include "cloud_moments.hpp"
#include "libdrom/localization/estimator_options.hpp"
#include "libdrom/localization/random.hpp"
#include "libdrom/localization/records.hpp"

namespace libdrom::localization::detail {

// How many particles `observation` re-draws in a cloud of `n`; `moments` gives the cloud as it
// stands, asked for only when the gate needs it.
template <class Moments>
std::size_t injectionCount(std::size_t n, const Observation& observation,
                           const LocalizationConfig& config, const WeightingOptions& options,
                           Moments&& moments);

// Re-draws `particles` around the observed pose on the axes whose sigma is finite.
void injectAround(std::span<Particle> particles, const Observation& observation, Mt19937& rng);

// The gate of Injection::OnDisagreement: whether the cloud's mean lies more than the gate's
// combined deviations from the observed pose on an axis the observation uses.
bool disagrees(const CloudMoments& m, const Observation& observation, double gateSigmas);

template <class Moments>
std::size_t injectionCount(std::size_t n, const Observation& observation,
                           const LocalizationConfig& config, const WeightingOptions& options,
                           Moments&& moments) {
  if (options.injection == Injection::Never) return 0;
  const double count = static_cast<double>(n);
  // Clamped in floating point first: a 32-bit lround would turn an infinite ratio into 0.
  const double wanted = count * config.observation_injection_ratio;
  std::size_t k = 0;
  if (wanted >= count) {
    k = n;
  } else if (wanted > 0.0) {
    k = static_cast<std::size_t>(std::clamp<long>(std::lround(wanted), 0, static_cast<long>(n)));
  }
  if (k == 0) return 0;
  if (options.injection == Injection::EveryObservation) {
    const Eigen::Vector3d& sigma = observation.sigma;
    const bool anyAxis =
        std::isfinite(sigma.x()) || std::isfinite(sigma.y()) || std::isfinite(sigma.z());
    // Weights that accumulate must not be reset where no axis is re-drawn.
    return options.accumulate_weights && !anyAxis ? 0 : k;
  }
  return disagrees(moments(), observation, options.injection_gate_sigmas) ? k : 0;
}

}  // namespace libdrom::localization::detail
