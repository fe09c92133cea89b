#pragma once
// Sensor-consistent re-draw: of the candidates drawn in the region a collision can have put the
// robot, those the observation's readings favour are kept, and the re-drawn particles join the
// kept cloud as one mixture, so that neither side's evidence is thrown away. Private to the
// filter library.

#include <cstddef>
#include <span>
#include <vector>

#include "libdrom/localization/records.hpp"

namespace libdrom::localization::detail {

// `candidates` hold each candidate's log likelihood of the observation as its weight; picks
// `count` of them in proportion to it by systematic resampling from one uniform draw `u`
// (through `buffer`), so that a candidate the readings contradict is as good as never kept.
// Returns the log of the candidates' mean likelihood, how well the region as a whole explains
// the observation: -inf, and nothing picked, when no candidate explains it at all.
double pickConsistent(std::vector<Particle>& candidates, std::vector<Particle>& buffer, double u,
                      std::size_t count);

// The log of the mean likelihood over `scored`, whose weights hold log likelihoods.
double logMeanLikelihood(std::span<const Particle> scored);

// Weighs `cloud` as a mixture: its first `redrawn` particles, drawn in the region by their
// likelihood, hold `movedPrior` of the prior mass times the region's evidence; the rest, drawn
// from the cloud as it stood after the observation, hold the remaining prior mass times the
// kept cloud's evidence. Both evidences are logs; the weights come out normalised.
void weighMixture(std::span<Particle> cloud, std::size_t redrawn, double movedPrior,
                  double logKeptEvidence, double logRegionEvidence);

}  // namespace libdrom::localization::detail
