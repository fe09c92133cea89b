#pragma once
// How a cloud is scored against one measurement: the observed pose's terms, then each sensor
// model present, particle by particle, each adding its terms to the score in turn. The models
// are composed at compile time (no virtual call per particle) and their order is the order the
// terms are summed in, which the determinism contract fixes. Private to the filter library.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <span>
#include <utility>

#include "libdrom/localization/records.hpp"
#include "libdrom/localization/sensors/sensed_pose.hpp"

namespace libdrom::localization::detail {

// The observed pose's log likelihood: a Gaussian on each axis whose sigma is finite.
class PoseTerm {
 public:
  explicit PoseTerm(const Observation& observation)
      : observed_(observation.pose),
        useX_(std::isfinite(observation.sigma.x())),
        useY_(std::isfinite(observation.sigma.y())),
        useHeading_(std::isfinite(observation.sigma.z())),
        sx_(clamp(observation.sigma.x())),
        sy_(clamp(observation.sigma.y())),
        sh_(clamp(observation.sigma.z())),
        logX_(std::log(sx_)),
        logY_(std::log(sy_)),
        logHeading_(std::log(sh_)) {}

  double logLikelihood(const Pose& p) const {
    const Pose& o = observed_;
    double xTerm = 0.0, yTerm = 0.0, headingTerm = 0.0;
    if (useX_) xTerm = term(static_cast<double>(p.position.x - o.position.x), sx_, logX_);
    if (useY_) yTerm = term(static_cast<double>(p.position.y - o.position.y), sy_, logY_);
    if (useHeading_) {
      headingTerm = term(wrapAngle(static_cast<double>(p.heading - o.heading)), sh_, logHeading_);
    }
    return (xTerm + yTerm) + headingTerm;
  }

 private:
  static double clamp(double sigma) { return std::max(sigma, 1e-6); }
  static double term(double d, double s, double logS) { return (-0.5 * (d / s)) * (d / s) - logS; }

  Pose observed_;
  bool useX_, useY_, useHeading_;
  double sx_, sy_, sh_, logX_, logY_, logHeading_;
};

// Whether any of the models present needs each particle's heading sine and cosine.
template <class... Models>
bool needsHeadingTrig(const Models&... models) {
  return ((Models::kNeedsHeadingTrig && models.active()) || ...);
}

// Whether any model has readings to score.
template <class... Models>
bool anyActive(const Models&... models) {
  return (models.active() || ...);
}

// Adds `model`'s term to each of the `count` scores: the model's own block when it has one
// (the same bits as one particle after another), else particle by particle.
template <class Model>
void addBlock(const Model& model, double* scores, const SensedPose* at, std::size_t count) {
  if constexpr (requires { model.addToBlock(scores, at, count); }) {
    model.addToBlock(scores, at, count);
  } else {
    for (std::size_t j = 0; j < count; ++j) scores[j] = model.addTo(scores[j], at[j]);
  }
}

// How many particles the scoring loop hands a model at once.
inline constexpr std::size_t kScoreBlock = 8;

// Sets the first `count` particles' weights to their log scores: the pose term at the
// particle's pose, then each active model in order at `sensed[i]` (null: the particle's own
// pose), with the sines and cosines of those headings when a model needs them. Particles go
// kScoreBlock at a time, so that a model may score them side by side.
template <class... Models>
void scoreCloud(std::span<Particle> particles, std::size_t count, const PoseTerm& pose,
                const Pose* sensed, const double* sines, const double* cosines,
                const Models&... models) {
  const bool active[] = {models.active()...};
  const auto sensedAt = [&](std::size_t i) {
    i = std::min(i, count - 1);  // a short last block repeats its last particle, unscored
    return SensedPose{sensed != nullptr ? sensed[i] : particles[i].pose,
                      sines != nullptr ? sines[i] : 0.0, cosines != nullptr ? cosines[i] : 0.0};
  };
  const auto blockAt = [&]<std::size_t... J>(std::size_t i, std::index_sequence<J...>) {
    return std::array<SensedPose, sizeof...(J)>{sensedAt(i + J)...};
  };
  for (std::size_t i = 0; i < count; i += kScoreBlock) {
    const std::size_t n = std::min(kScoreBlock, count - i);
    const auto at = blockAt(i, std::make_index_sequence<kScoreBlock>());
    double scores[kScoreBlock];
    for (std::size_t j = 0; j < n; ++j) scores[j] = pose.logLikelihood(particles[i + j].pose);
    std::size_t k = 0;
    ((active[k++] ? addBlock(models, scores, at.data(), n) : void()), ...);
    for (std::size_t j = 0; j < n; ++j) particles[i + j].weight = scores[j];
  }
}

}  // namespace libdrom::localization::detail
