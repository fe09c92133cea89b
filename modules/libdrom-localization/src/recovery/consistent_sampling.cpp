// Every sum runs in storage order, so seeded runs repeat bit for bit (built with
// -ffp-contract=off).

#include "consistent_sampling.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "../weights.hpp"

namespace libdrom::localization::detail {
namespace {

// Log likelihoods come in through the particles' weight field, and evidence stays in logs from
// picking to mixing. What pickConsistent returns can serve as the region's evidence in
// weighMixture, and logMeanLikelihood gives the same measure for a kept cloud, so the two sides
// compare on one scale. Minus infinity stands for no evidence.
constexpr double kNever = -std::numeric_limits<double>::infinity();

}  // namespace

double logMeanLikelihood(std::span<const Particle> scored) {
  double maxLog = kNever;
  for (const Particle& c : scored) maxLog = std::max(maxLog, c.weight);
  // Also catches an empty span, before the division by its size.
  if (!std::isfinite(maxLog)) return kNever;
  double sum = 0.0;
  for (const Particle& c : scored) sum += std::exp(c.weight - maxLog);
  return maxLog + std::log(sum / static_cast<double>(scored.size()));
}

double pickConsistent(std::vector<Particle>& candidates, std::vector<Particle>& buffer, double u,
                      std::size_t count) {
  double maxLog = kNever;
  for (const Particle& c : candidates) maxLog = std::max(maxLog, c.weight);
  if (!std::isfinite(maxLog) || count == 0) {
    candidates.clear();
    return kNever;
  }
  // Taken before the loop below overwrites the log likelihoods with linear weights.
  const double logMean = logMeanLikelihood(candidates);
  double sum = 0.0;
  for (Particle& c : candidates) {
    // Relative to the best, so the largest becomes 1 and the sum cannot be 0, even where
    // exp(-2000) alone would underflow.
    c.weight = std::exp(c.weight - maxLog);
    sum += c.weight;
  }
  for (Particle& c : candidates) c.weight /= sum;
  systematicResample(candidates, buffer, u, count);
  return logMean;
}

void weighMixture(std::span<Particle> cloud, std::size_t redrawn, double movedPrior,
                  double logKeptEvidence, double logRegionEvidence) {
  // Unsigned: redrawn must not exceed the cloud's size. With 100 particles, 20 redrawn, movedPrior
  // 0.5 and equal evidences, a redrawn one ends at 0.5 / 20 = 0.025 and a kept one at 0.5 / 80 =
  // 0.00625.
  const std::size_t kept = cloud.size() - redrawn;
  // An empty side holds no mass: the other one gets it all.
  const double moved = kept == 0 ? 1.0 : redrawn == 0 ? 0.0 : movedPrior;
  const double logMoved = redrawn > 0 && moved > 0.0
                              ? std::log(moved / static_cast<double>(redrawn)) + logRegionEvidence
                              : kNever;
  const double logKept = kept > 0 && moved < 1.0
                             ? std::log((1.0 - moved) / static_cast<double>(kept)) + logKeptEvidence
                             : kNever;
  for (std::size_t i = 0; i < cloud.size(); ++i) cloud[i].weight = i < redrawn ? logMoved : logKept;
  normalizeLogWeights(cloud);
}

}  // namespace libdrom::localization::detail
