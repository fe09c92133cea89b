#pragma once
// Lost and found: what the filter unit reports about collisions it noticed (EstimatorOptions
// detect_collisions) and the arithmetic of its adaptive cloud size (adaptive_count). Plain
// records, copied out under the owner's lock; the events are meant for logs and recordings.
//
// The fit of an observation is the prior-weighted mean over the cloud of its surface readings'
// likelihood, relative to the best any pose could get (1: every particle explains every
// reading). A short-term and a long-term average of it decay by the time elapsed on the
// odometry's clock, so the rate of observations does not change what they mean.

#include <cstddef>
#include <cstdint>

#include "libdrom/foundation/pose.hpp"

namespace libdrom::localization {

// One noticed collision and what the filter did about it.
struct CollisionEvent {
  enum class Cause : std::uint8_t {
    FitDrop = 0,             // the short-term fit fell below fit_drop_ratio of the long-term one
    UnexplainedReading = 1,  // a reading that is on, which no particle can explain
  };
  std::int64_t time_ns = 0;  // the odometry clock when it was noticed
  Cause cause = Cause::FitDrop;
  double short_fit = 0.0;  // the two averages when it was noticed
  double long_fit = 0.0;
  double since_good_fit_s = 0.0;     // time since the short-term fit was last good
  foundation::Pose estimate;         // the estimate the particles were re-drawn around
  double radius_m = 0.0;             // where they were placed: within this radius
  double heading_rad = 0.0;          // and this half-width of heading
  std::uint32_t redrawn = 0;         // how many
  std::uint32_t particle_count = 0;  // the cloud's size afterwards
};

// The detector's state: how many collisions, the averages now, and the latest event.
struct RecoveryStatus {
  std::uint64_t detections = 0;
  double short_fit = 1.0;
  double long_fit = 1.0;
  bool has_last = false;
  CollisionEvent last;
};

// The standard normal distribution's quantile: x with Phi(x) = p, for p in (0, 1) (Wichura's
// AS 241, relative error about 1e-16). Built from + - * / sqrt and log only, so it gives the
// same bits wherever those do. Throws std::invalid_argument outside (0, 1).
double inverseNormalCdf(double p);

// KLD sampling's particle count for a cloud occupying `bins` bins: enough that, with
// probability `quantile`, the divergence between the sample and the true distribution stays
// below `error` (Fox's bound, the Wilson-Hilferty form; no cube root is taken). One bin needs
// one particle.
std::size_t kldParticleCount(std::size_t bins, double error, double quantile);

}  // namespace libdrom::localization
