// The particle filter's arithmetic. Draw order and the single/double precision steps are part
// of the determinism contract: a seeded service must repeat itself bit for bit, so every
// rounding below is deliberate. Built with -ffp-contract=off for the same reason.

#include "libdrom/localization/particle_filter.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "exact_math.hpp"
#include "exact_sincos.hpp"

namespace libdrom::localization {
namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;
constexpr double kMinSigma = 1e-6;
constexpr double kMinSigmaCm = 0.001;

void requireFinite(float value, const char* axis, const char* why) {
  if (!std::isfinite(value)) {
    throw std::invalid_argument(
        fmt::format("Observation pose {} is not finite ({}), {}", axis, value, why));
  }
}

// A polar-method draw stays within 13 deviations, so below this a seeded or re-drawn particle
// stays inside the single-float range.
constexpr double kMaxSigma = 1e37;

void requireDrawable(double sigma, const char* what, const char* axis) {
  if (std::isfinite(sigma) && sigma > kMaxSigma) {
    throw std::invalid_argument(
        fmt::format("{} {} is too large ({}): particles drawn with it would leave the float "
                    "range (at most {})",
                    what, axis, sigma, kMaxSigma));
  }
}

void requireFinitePose(const Pose& pose, const char* what) {
  if (!std::isfinite(pose.position.x) || !std::isfinite(pose.position.y) ||
      !std::isfinite(pose.position.z) || !std::isfinite(pose.heading)) {
    throw std::invalid_argument(fmt::format("{} is not finite ({}, {}, {}, heading {})", what,
                                            pose.position.x, pose.position.y, pose.position.z,
                                            pose.heading));
  }
}

float asFloat(double value) {
  return static_cast<float>(value);
}

double clampSigma(double sigma) {
  return std::max(sigma, kMinSigma);
}

}  // namespace

void validateObservation(const Observation& observation, bool seedsFromPose) {
  // A non-finite value that the call would use turns the whole cloud into NaN for good.
  const Pose& pose = observation.pose;
  const Eigen::Vector3d& sigma = observation.sigma;
  if (seedsFromPose) {
    constexpr const char* why = "and the cloud would be seeded from it";
    requireFinite(pose.position.x, "x", why);
    requireFinite(pose.position.y, "y", why);
    requireFinite(pose.position.z, "z", why);
    requireFinite(pose.heading, "heading", why);
  }
  constexpr const char* why = "but its sigma is finite";
  if (std::isfinite(sigma.x())) requireFinite(pose.position.x, "x", why);
  if (std::isfinite(sigma.y())) requireFinite(pose.position.y, "y", why);
  if (std::isfinite(sigma.z())) requireFinite(pose.heading, "heading", why);
  requireDrawable(sigma.x(), "Observation sigma", "x");
  requireDrawable(sigma.y(), "Observation sigma", "y");
  requireDrawable(sigma.z(), "Observation sigma", "heading");
}

ParticleFilter::ParticleFilter(LocalizationConfig config, std::optional<map::WorldMap> tableMap)
    : config_(config),
      tableMap_(std::move(tableMap)),
      tableView_(tableMap_ ? std::optional<map::FrozenWorldMap>(*tableMap_) : std::nullopt),
      rng_(config_.rng_seed) {}

void ParticleFilter::seed(const Pose& pose, const Eigen::Vector3d& spread) {
  requireFinitePose(pose, "Seed pose");
  requireDrawable(spread.x(), "Seed spread", "x");
  requireDrawable(spread.y(), "Seed spread", "y");
  requireDrawable(spread.z(), "Seed spread", "heading");
  const std::size_t n =
      config_.particle_count > 0 ? static_cast<std::size_t>(config_.particle_count) : 1u;
  particles_.clear();
  particles_.reserve(n);

  auto deviation = [](double value) { return std::isfinite(value) ? clampSigma(value) : 1e-4; };
  Gaussian drawX(deviation(spread.x()));
  Gaussian drawY(deviation(spread.y()));
  Gaussian drawHeading(deviation(spread.z()));

  const double weight = 1.0 / static_cast<double>(n);
  for (std::size_t i = 0; i < n; ++i) {
    Particle particle;
    particle.pose.position.x = asFloat(drawX(rng_)) + pose.position.x;
    particle.pose.position.y = asFloat(drawY(rng_)) + pose.position.y;
    particle.pose.heading =
        asFloat(wrapAngle(static_cast<double>(asFloat(drawHeading(rng_)) + pose.heading)));
    particle.pose.position.z = pose.position.z;
    particle.weight = weight;
    particles_.push_back(particle);
  }
  estimate_ = pose;
}

void ParticleFilter::seed(const Pose& pose) {
  seed(pose, Eigen::Vector3d(1e-4, 1e-4, 1e-4));
}

void ParticleFilter::move(const Pose& delta) {
  requireFinitePose(delta, "Odometry step");
  if (particles_.empty()) seed(estimate_);

  const float dx = delta.position.x;
  const float dy = delta.position.y;
  const float dHeading = delta.heading;
  const double distance = correctlyRoundedHypot(dx, dy);  // std::hypot differs between machines
  const double translationSigma = std::max(
      distance * config_.process_translation_noise_per_m + config_.process_translation_noise_m,
      kMinSigma);
  const double headingSigma =
      std::max(std::fabs(static_cast<double>(dHeading)) * config_.process_heading_noise_per_rad +
                   config_.process_heading_noise_rad,
               kMinSigma);

  // The x, y and heading generators draw pairs in turn and every other particle takes their
  // spares, so the whole step's pairs can be drawn up front in the same order.
  const std::size_t n = particles_.size();
  const std::size_t pairCount = 3 * ((n + 1) / 2);
  if (drawBuffer_.size() < 4 * pairCount) drawBuffer_.resize(4 * pairCount);
  double* pairs = drawBuffer_.data();
  drawPolarPairs(rng_, pairs, pairs + 2 * pairCount, pairCount);
  for (std::size_t i = 0; i < n; ++i) {
    const double* group = pairs + 6 * (i / 2) + (i % 2);  // y*m for even i, x*m for odd i
    const double drawX = group[0] * translationSigma + 0.0;
    const double drawY = group[2] * translationSigma + 0.0;
    const double drawHeading = group[4] * headingSigma + 0.0;
    Pose& p = particles_[i].pose;
    p.position.x = (asFloat(drawX) + dx) + p.position.x;
    p.position.y = (asFloat(drawY) + dy) + p.position.y;
    p.heading =
        asFloat(wrapAngle(static_cast<double>(asFloat(drawHeading) + (p.heading + dHeading))));
  }
  updateEstimate();
}

void ParticleFilter::updateEstimate() {
  if (particles_.empty()) return;
  // The headings' sines and cosines in one batch, equal bit for bit to std::sin and std::cos of
  // each heading, into buffers that only grow with the cloud.
  const std::size_t n = particles_.size();
  if (headingBuffer_.size() < n) {
    headingBuffer_.resize(n);
    sinCosBuffer_.resize(2 * n);
  }
  for (std::size_t i = 0; i < n; ++i) headingBuffer_[i] = particles_[i].pose.heading;
  double* sines = sinCosBuffer_.data();
  double* cosines = sines + n;
  detail::sinCosExact(headingBuffer_.data(), n, sines, cosines);

  double sumW = 0.0, sumX = 0.0, sumY = 0.0, sumSin = 0.0, sumCos = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const Particle& particle = particles_[i];
    const double w = particle.weight;
    sumW += w;
    sumX += w * static_cast<double>(particle.pose.position.x);
    sumY += w * static_cast<double>(particle.pose.position.y);
    sumSin += w * sines[i];
    sumCos += w * cosines[i];
  }
  if (!(sumW > 0.0)) return;
  estimate_.position.x = asFloat(sumX / sumW);
  estimate_.position.y = asFloat(sumY / sumW);
  // Circular mean, rounded to single before wrapping.
  estimate_.heading = asFloat(wrapAngle(static_cast<double>(asFloat(std::atan2(sumSin, sumCos)))));
}

double ParticleFilter::logWeight(const Particle& particle, const Observation& observation) const {
  const Pose& p = particle.pose;
  const Pose& o = observation.pose;
  double score = 0.0;
  auto poseTerm = [](double d, double sigma) {
    const double s = clampSigma(sigma);
    return (-0.5 * (d / s)) * (d / s) - std::log(s);
  };
  double xTerm = 0.0, yTerm = 0.0, headingTerm = 0.0;
  if (std::isfinite(observation.sigma.x())) {
    xTerm = poseTerm(static_cast<double>(p.position.x - o.position.x), observation.sigma.x());
  }
  if (std::isfinite(observation.sigma.y())) {
    yTerm = poseTerm(static_cast<double>(p.position.y - o.position.y), observation.sigma.y());
  }
  if (std::isfinite(observation.sigma.z())) {
    headingTerm =
        poseTerm(wrapAngle(static_cast<double>(p.heading - o.heading)), observation.sigma.z());
  }
  score = (xTerm + yTerm) + headingTerm;

  if (!tableView_ || observation.surface_measurements.empty()) return score;

  const map::FrozenWorldMap& worldMap = *tableView_;
  const float xCm = p.position.x * 100.0f;
  const float yCm = p.position.y * 100.0f;
  const float heading = p.heading;
  for (const auto& m : observation.surface_measurements) {
    // One scan answers the on-surface test and the nearest distance at the sensor's point.
    const auto kind =
        m.kind == Observation::SurfaceKind::WALL ? map::SegmentKind::WALL : map::SegmentKind::LINE;
    const auto probe = worldMap.probeSensor(kind, xCm, yCm, heading, m.sensor);
    const bool on = probe.on;
    const double dist = static_cast<double>(probe.distance);
    const double s = std::max(m.sigma_cm, kMinSigmaCm);
    const double q = (0.5 * (dist / s)) * (dist / s);
    if (m.detected) {
      score = (-q - std::log(s)) + score;
      if (!on) score = score - 0.5;
    } else if (on) {
      score = score - (q + 1.0);
    } else {
      score = score - std::exp(-q);
    }
  }
  return score;
}

void ParticleFilter::scoreParticles(const Observation& observation) {
  for (Particle& particle : particles_) {
    particle.weight = logWeight(particle, observation);
  }
}

void ParticleFilter::normalizeWeights() {
  if (particles_.empty()) return;
  double maxLog = -std::numeric_limits<double>::infinity();
  for (const Particle& particle : particles_) {
    if (particle.weight > maxLog) maxLog = particle.weight;
  }
  double sum = 0.0;
  for (Particle& particle : particles_) {
    particle.weight = std::exp(particle.weight - maxLog);
    sum += particle.weight;
  }
  if (sum > 0.0 && std::isfinite(sum)) {
    for (Particle& particle : particles_) particle.weight /= sum;
    return;
  }
  // All -inf, a +inf or a NaN: nothing to prefer, so fall back to uniform.
  const double uniform = 1.0 / static_cast<double>(particles_.size());
  for (Particle& particle : particles_) particle.weight = uniform;
}

double ParticleFilter::effectiveSampleSize() const {
  double sumSquares = 0.0;
  for (const Particle& particle : particles_) sumSquares += particle.weight * particle.weight;
  return sumSquares > 0.0 ? 1.0 / sumSquares : 0.0;
}

void ParticleFilter::resample() {
  if (particles_.empty()) return;
  const std::size_t n = particles_.size();
  const double u = rng_.canonical();
  const double step = 1.0 / static_cast<double>(n);
  const double offset = u * step + 0.0;

  resampleBuffer_.clear();
  resampleBuffer_.reserve(n);
  double cumulative = particles_[0].weight;
  std::size_t j = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double target = static_cast<double>(i) * step + offset;
    // Strict: a target equal to the running sum stays on the current particle.
    while (target > cumulative && j + 1 < n) {
      ++j;
      cumulative += particles_[j].weight;
    }
    resampleBuffer_.push_back(Particle{particles_[j].pose, step});
  }
  particles_.swap(resampleBuffer_);
}

void ParticleFilter::observe(const Observation& observation) {
  validateObservation(observation, particles_.empty());
  integrate(observation);
}

void ParticleFilter::setParticles(std::vector<Particle> particles) {
  particles_ = std::move(particles);
}

void ParticleFilter::integrate(const Observation& observation) {
  if (particles_.empty()) seed(observation.pose, observation.sigma);

  scoreParticles(observation);
  normalizeWeights();

  const std::size_t n = particles_.size();
  const double count = static_cast<double>(n);
  if (count * config_.resample_effective_sample_ratio > effectiveSampleSize()) {
    resample();
  }

  // Clamped in floating point first: a 32-bit lround would turn an infinite ratio into 0.
  const double wanted = count * config_.observation_injection_ratio;
  std::size_t k = 0;
  if (wanted >= count) {
    k = n;
  } else if (wanted > 0.0) {
    k = static_cast<std::size_t>(std::clamp<long>(std::lround(wanted), 0, static_cast<long>(n)));
  }

  if (k > 0) {
    const Eigen::Vector3d& sigma = observation.sigma;
    const bool useX = std::isfinite(sigma.x());
    const bool useY = std::isfinite(sigma.y());
    const bool useHeading = std::isfinite(sigma.z());
    Gaussian drawX(useX ? clampSigma(sigma.x()) : 1.0);
    Gaussian drawY(useY ? clampSigma(sigma.y()) : 1.0);
    Gaussian drawHeading(useHeading ? clampSigma(sigma.z()) : 1.0);
    const Pose& observed = observation.pose;
    for (std::size_t i = 0; i < k; ++i) {
      Pose& p = particles_[i].pose;
      if (useX) p.position.x = asFloat(drawX(rng_)) + observed.position.x;
      if (useY) p.position.y = asFloat(drawY(rng_)) + observed.position.y;
      if (useHeading) {
        p.heading =
            asFloat(wrapAngle(static_cast<double>(asFloat(drawHeading(rng_)) + observed.heading)));
      }
    }
    scoreParticles(observation);
    normalizeWeights();
  }
  updateEstimate();
}

}  // namespace libdrom::localization
