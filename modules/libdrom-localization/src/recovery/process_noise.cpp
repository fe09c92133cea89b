// The adaptive process noise. Its sums run in a fixed order, so seeded runs repeat bit for bit
// (built with -ffp-contract=off).

#include "libdrom/localization/recovery/process_noise.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace libdrom::localization {
namespace {

double seconds(std::int64_t from, std::int64_t to) {
  if (to <= from) return 0.0;
  return static_cast<double>(static_cast<std::uint64_t>(to) - static_cast<std::uint64_t>(from)) *
         1e-9;
}

}  // namespace

void ProcessNoise::rememberPriorWeights(std::span<const Particle> cloud) {
  const std::size_t n = cloud.size();
  if (prior_.size() < n) prior_.resize(n);
  for (std::size_t i = 0; i < n; ++i) prior_[i] = cloud[i].weight;
}

void ProcessNoise::assess(std::span<const Particle> scored, const Observation& observation,
                          double bestScore, std::int64_t now) {
  const Eigen::Vector3d& sigma = observation.sigma;
  if (std::isfinite(sigma.x()) || std::isfinite(sigma.y()) || std::isfinite(sigma.z())) return;
  const std::size_t n = std::min(scored.size(), prior_.size());
  double maxLog = -std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < n; ++i) maxLog = std::max(maxLog, scored[i].weight);
  double fit = 0.0;
  if (std::isfinite(maxLog)) {
    double sum = 0.0, total = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      sum += prior_[i] * std::exp(scored[i].weight - maxLog);
      total += prior_[i];
    }
    if (total > 0.0 && sum > 0.0) {
      fit = std::exp(std::min((maxLog - bestScore) + std::log(sum / total), 0.0));
    }
  }
  const ProcessNoiseOptions& o = options_;
  if (!started_ || now < updateNs_) {
    // The first fit, or a clock that restarted: the averages start from here.
    shortFit_ = longFit_ = fit;
    updateNs_ = now;
    started_ = true;
  }
  const double dt = seconds(updateNs_, now);
  shortFit_ += (1.0 - std::exp(-dt / o.noise_fit_short_s)) * (fit - shortFit_);
  // Only normal fits teach the baseline, so a long spell of bad ones does not become the norm.
  const double ratio = longFit_ > 0.0 ? shortFit_ / longFit_ : 1.0;
  if (!(ratio < o.noise_fit_ratio)) {
    longFit_ += (1.0 - std::exp(-dt / o.noise_fit_long_s)) * (fit - longFit_);
  }
  updateNs_ = now;
  doubt_ = ratio < o.noise_fit_ratio && o.noise_fit_ratio > 0.0
               ? 1.0 - std::max(ratio, 0.0) / o.noise_fit_ratio
               : 0.0;
  if (o.doubt_hold_s > 0.0) {
    // A cloud that settled on a wrong pose fits the readings too, until one of them could have
    // told: the doubt fades with the time they fit, and the better they fit the faster.
    const double fade = std::exp(-dt * (1.0 - doubt_) / o.doubt_hold_s);
    heldM_ = std::max(heldM_ * fade, o.doubt_deviation_m * doubt_);
    heldRad_ = std::max(heldRad_ * fade, o.doubt_deviation_rad * doubt_);
  } else {
    heldM_ = heldRad_ = 0.0;
  }
}

void ProcessNoise::holdSlip(double distance) {
  // A spinning wheel's travel is partly travel the robot never made, in one direction: the
  // error grows with the distance, not with its square root.
  if (!slipping_) return;
  heldM_ += options_.slip_doubt_share * distance;
  heldRad_ += options_.slip_doubt_rad_per_m * distance;
}

void ProcessNoise::noteRedraw() {
  if (!enabled()) return;
  heldM_ = std::max(heldM_, options_.moved_doubt_m);
  heldRad_ = std::max(heldRad_, options_.moved_doubt_rad);
}

void ProcessNoise::watchStep(double distance, std::int64_t timeNs) {
  const ProcessNoiseOptions& o = options_;
  if (!enabled() || !(o.max_wheel_accel_mps2 > 0.0)) return;
  if (haveSpeed_ && timeNs > stepNs_) {
    // Nothing summed yet: the step's own distance, so that judging every step keeps its bits.
    const double travelled = windowDistance_ != 0.0 ? windowDistance_ + distance : distance;
    // Counted in the clock's own ticks, so that steps of exactly the window close it.
    const auto spanNs = static_cast<std::uint64_t>(timeNs) - static_cast<std::uint64_t>(stepNs_);
    if (spanNs < static_cast<std::uint64_t>(std::llround(o.slip_window_s * 1e9))) {
      windowDistance_ = travelled;
      slipping_ = timeNs < slipUntilNs_;
      return;
    }
    const double dt = seconds(stepNs_, timeNs);
    const double speed = travelled / dt;
    // Onset and end alike: the end of a slip is a jump back.
    if (std::fabs(speed - speed_) > o.max_wheel_accel_mps2 * dt) {
      slipUntilNs_ = timeNs + static_cast<std::int64_t>(std::llround(o.slip_hold_s * 1e9));
    }
    speed_ = speed;
  } else if (!haveSpeed_ || timeNs < stepNs_) {
    speed_ = 0.0;  // the first step, or a clock that restarted: a standing start
    slipUntilNs_ = timeNs;
  } else if (o.slip_window_s > 0.0) {
    // A step stamped with no time passed (motion folded in at the filter's clock) was still
    // driven: it belongs to the span being summed, or the next tick's speed would read low.
    windowDistance_ += distance;
    slipping_ = timeNs < slipUntilNs_;
    return;
  }
  windowDistance_ = 0.0;
  stepNs_ = timeNs;
  haveSpeed_ = true;
  slipping_ = timeNs < slipUntilNs_;
}

Eigen::Matrix3d ProcessNoise::reported(const Eigen::Matrix3d& cloud) const {
  const ProcessNoiseOptions& o = options_;
  const double doubtM = enabled() ? std::max(o.doubt_deviation_m * doubt_, heldM_) : 0.0;
  const double doubtRad = enabled() ? std::max(o.doubt_deviation_rad * doubt_, heldRad_) : 0.0;
  const double position = o.covariance_floor_m * o.covariance_floor_m + doubtM * doubtM;
  const double heading = o.covariance_floor_rad * o.covariance_floor_rad + doubtRad * doubtRad;
  if (position == 0.0 && heading == 0.0) return cloud;
  Eigen::Matrix3d covariance = cloud;
  covariance(0, 0) += position;
  covariance(1, 1) += position;
  covariance(2, 2) += heading;
  return covariance;
}

void ProcessNoise::restore(const State& state) {
  shortFit_ = state.short_fit;
  longFit_ = state.long_fit;
  updateNs_ = state.update_ns;
  started_ = state.started;
  doubt_ = state.doubt;
  speed_ = state.speed;
  stepNs_ = state.step_ns;
  haveSpeed_ = state.have_speed;
  slipUntilNs_ = state.slip_until_ns;
  slipping_ = state.slipping;
  heldM_ = state.held_m;
  heldRad_ = state.held_rad;
  windowDistance_ = state.window_distance;
}

}  // namespace libdrom::localization
