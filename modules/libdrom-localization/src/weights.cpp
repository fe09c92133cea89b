// Sums in a fixed order (built with -ffp-contract=off).

#include "weights.hpp"

#include <cmath>
#include <limits>

namespace libdrom::localization::detail {

void normalizeLogWeights(std::span<Particle> cloud) {
  if (cloud.empty()) return;
  double maxLog = -std::numeric_limits<double>::infinity();
  for (const Particle& particle : cloud) {
    if (particle.weight > maxLog) maxLog = particle.weight;
  }
  double sum = 0.0;
  for (Particle& particle : cloud) {
    // Subtracting the maximum makes the largest weight exp(0) = 1, so very low logs do not all
    // underflow: -1000 and -1001 become 1 and 0.368, then 0.731 and 0.269. If all are -inf, the
    // difference is NaN and the sum fails the test below.
    particle.weight = std::exp(particle.weight - maxLog);
    sum += particle.weight;
  }
  if (sum > 0.0 && std::isfinite(sum)) {
    for (Particle& particle : cloud) particle.weight /= sum;
    return;
  }
  const double uniform = 1.0 / static_cast<double>(cloud.size());
  for (Particle& particle : cloud) particle.weight = uniform;
}

double effectiveSampleSize(std::span<const Particle> cloud) {
  double sumSquares = 0.0;
  for (const Particle& particle : cloud) sumSquares += particle.weight * particle.weight;
  return sumSquares > 0.0 ? 1.0 / sumSquares : 0.0;
}

void systematicResample(std::vector<Particle>& cloud, std::vector<Particle>& buffer, double u,
                        std::size_t count) {
  const std::size_t n = cloud.size();
  const double step = 1.0 / static_cast<double>(count);
  const double offset = u * step + 0.0;
  buffer.clear();
  buffer.reserve(count);
  double cumulative = cloud[0].weight;
  std::size_t j = 0;
  for (std::size_t i = 0; i < count; ++i) {
    // With weights 0.7 and 0.3, count 2 and u = 0.5, the targets 0.25 and 0.75 pick each particle
    // once.
    const double target = static_cast<double>(i) * step + offset;
    // The bound on j keeps the last particle when rounding leaves the running sum just below the
    // target.
    while (target > cumulative && j + 1 < n) {
      ++j;
      cumulative += cloud[j].weight;
    }
    buffer.push_back(Particle{cloud[j].pose, step});
  }
  cloud.swap(buffer);
}

}  // namespace libdrom::localization::detail
