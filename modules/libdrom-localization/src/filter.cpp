// The particle filter's arithmetic. Draw order and the single/double precision steps are part
// of the determinism contract: a seeded service must repeat itself bit for bit, so every
// rounding below is deliberate. Built with -ffp-contract=off for the same reason.

#include <algorithm>
#include <cmath>
#include <limits>

#include "libdrom/localization/localization.hpp"

namespace libdrom::localization {
namespace {

// kTwoPi is exactly twice kPi as a double, so the shift by one and the wrap by the other in
// wrapAngle agree to the last bit.
constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;
// Floors that keep a zero or negative deviation from causing a division by zero or a logarithm of
// zero in the scores; the second is in centimetres, for the surface sensors.
constexpr double kMinSigma = 1e-6;
constexpr double kMinSigmaCm = 0.001;

float asFloat(double value) {
  return static_cast<float>(value);
}

// A sigma of 0 or -2 becomes 1e-6. std::max hands back its first argument when the comparison
// fails, so a NaN stays NaN; the callers here test std::isfinite first.
double clampSigma(double sigma) {
  return std::max(sigma, kMinSigma);
}

}  // namespace

// Shifts by half a period, takes the remainder and shifts back. For 4.0 the shifted value is about
// 7.1416, the remainder 0.8584 and the result -2.2832; exactly kPi maps to -kPi. An infinite or
// NaN angle reaches fmod and gives NaN.
double wrapAngle(double angle) {
  const double shifted = angle + kPi;
  double r;
  // fmod is exact, and so are these shortcuts for the common ranges: within one period it
  // returns its argument, and one period above, the subtraction is exact (Sterbenz).
  if (shifted > -kTwoPi && shifted < kTwoPi) {
    r = shifted;
  } else if (shifted >= kTwoPi && shifted < 2.0 * kTwoPi) {
    r = shifted - kTwoPi;
  } else {
    r = std::fmod(shifted, kTwoPi);
  }
  // The remainder keeps the sign of shifted, so a negative one needs one more period: for -4.0 it
  // goes from -0.8584 to 5.4248, and the result is 2.2832.
  if (r < 0.0) r += kTwoPi;
  return r - kPi;
}

// Replaces the cloud with equally weighted draws around the pose. The three generators share rng,
// so drawing x, then y, then heading for each particle is part of the seeded sequence.
void Localization::initializeParticlesLocked(const Pose& pose, const Eigen::Vector3d& spread) {
  const std::size_t n =
      config.particle_count > 0 ? static_cast<std::size_t>(config.particle_count) : 1u;
  particles.clear();
  particles.reserve(n);

  auto deviation = [](double value) { return std::isfinite(value) ? clampSigma(value) : 1e-4; };
  Gaussian drawX(deviation(spread.x()));
  Gaussian drawY(deviation(spread.y()));
  Gaussian drawHeading(deviation(spread.z()));

  const double weight = 1.0 / static_cast<double>(n);
  for (std::size_t i = 0; i < n; ++i) {
    Particle particle;
    // The draw is rounded to single before the single-precision sum; adding in double and rounding
    // once could give other bits.
    particle.pose.position.x = asFloat(drawX(rng)) + pose.position.x;
    particle.pose.position.y = asFloat(drawY(rng)) + pose.position.y;
    particle.pose.heading =
        asFloat(wrapAngle(static_cast<double>(asFloat(drawHeading(rng)) + pose.heading)));
    particle.pose.position.z = pose.position.z;
    particle.weight = weight;
    particles.push_back(particle);
  }
  // The estimate is the given pose itself, not the mean of the noisy draws.
  estimate = pose;
}

void Localization::initializeLocked(const Pose& pose) {
  initializeParticlesLocked(pose, Eigen::Vector3d(1e-4, 1e-4, 1e-4));
  estimate = pose;
}

// Adds the same table-frame step to each particle plus its own noise. The deviation grows with the
// distance or turn on top of a fixed part, so even a zero step spreads the cloud a little.
void Localization::predictLocked(const Pose& delta) {
  if (particles.empty()) initializeLocked(estimate);

  const float dx = delta.position.x;
  const float dy = delta.position.y;
  const float dHeading = delta.heading;
  const double distance = std::hypot(static_cast<double>(dx), static_cast<double>(dy));
  const double translationSigma = std::max(
      distance * config.process_translation_noise_per_m + config.process_translation_noise_m,
      kMinSigma);
  const double headingSigma =
      std::max(std::fabs(static_cast<double>(dHeading)) * config.process_heading_noise_per_rad +
                   config.process_heading_noise_rad,
               kMinSigma);

  // The x, y and heading generators draw pairs in turn and every other particle takes their
  // spares, so the whole step's pairs can be drawn up front in the same order.
  const std::size_t n = particles.size();
  // Three pairs serve two particles, rounded up for an odd count: 5 particles need 9 pairs, which
  // is 18 values. The buffer holds twice that, because drawPolarPairs is also given the second
  // half.
  const std::size_t pairCount = 3 * ((n + 1) / 2);
  if (drawBuffer.size() < 4 * pairCount) drawBuffer.resize(4 * pairCount);
  double* pairs = drawBuffer.data();
  drawPolarPairs(rng, pairs, pairs + 2 * pairCount, pairCount);
  for (std::size_t i = 0; i < n; ++i) {
    const double* group = pairs + 6 * (i / 2) + (i % 2);  // y*m for even i, x*m for odd i
    // Adding 0.0 turns a negative zero into a positive one and changes no other value.
    const double drawX = group[0] * translationSigma + 0.0;
    const double drawY = group[2] * translationSigma + 0.0;
    const double drawHeading = group[4] * headingSigma + 0.0;
    Pose& p = particles[i].pose;
    p.position.x = (asFloat(drawX) + dx) + p.position.x;
    p.position.y = (asFloat(drawY) + dy) + p.position.y;
    p.heading =
        asFloat(wrapAngle(static_cast<double>(asFloat(drawHeading) + (p.heading + dHeading))));
  }
  updateEstimateLocked();
}

// Headings are averaged as unit vectors, so 3.1 and -3.1 meet at the pi seam and not at 0. The
// height is not averaged and keeps its last value.
void Localization::updateEstimateLocked() {
  if (particles.empty()) return;
  double sumW = 0.0, sumX = 0.0, sumY = 0.0, sumSin = 0.0, sumCos = 0.0;
  for (const Particle& particle : particles) {
    const double w = particle.weight;
    const double heading = static_cast<double>(particle.pose.heading);
    sumW += w;
    sumX += w * static_cast<double>(particle.pose.position.x);
    sumY += w * static_cast<double>(particle.pose.position.y);
    sumSin += w * std::sin(heading);
    sumCos += w * std::cos(heading);
  }
  // Written as a negation so that a NaN sum is caught as well; the previous estimate then stands.
  if (!(sumW > 0.0)) return;
  estimate.position.x = asFloat(sumX / sumW);
  estimate.position.y = asFloat(sumY / sumW);
  // Circular mean, rounded to single before wrapping.
  estimate.heading = asFloat(wrapAngle(static_cast<double>(asFloat(std::atan2(sumSin, sumCos)))));
}

double Localization::computeParticleLogWeight(const Particle& particle,
                                              const Observation& observation) const {
  const Pose& p = particle.pose;
  const Pose& o = observation.pose;
  double logWeight = 0.0;
  // Log of a normal density without its constant: a difference of 0.2 with sigma 0.1 gives -2 +
  // 2.303 = 0.303, so a log weight may be positive.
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
  logWeight = (xTerm + yTerm) + headingTerm;

  if (!tableMap || observation.surface_measurements.empty()) return logWeight;

  const map::WorldMap& worldMap = *tableMap;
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
    // Half the squared distance in sigmas: 2 cm at a sigma of 1 cm gives q = 2. A detection off
    // the surface then costs 2.5, a missed surface 3, and a correct non-detection exp(-2), about
    // 0.135.
    const double q = (0.5 * (dist / s)) * (dist / s);
    if (m.detected) {
      logWeight = (-q - std::log(s)) + logWeight;
      if (!on) logWeight = logWeight - 0.5;
    } else if (on) {
      logWeight = logWeight - (q + 1.0);
    } else {
      logWeight = logWeight - std::exp(-q);
    }
  }
  return logWeight;
}

// Leaves logarithms in the weight fields; normalizeWeightsLocked must follow before anything reads
// them as shares.
void Localization::scoreParticlesLocked(const Observation& observation) {
  for (Particle& particle : particles) {
    particle.weight = computeParticleLogWeight(particle, observation);
  }
}

// Subtracting the largest log first keeps exp from underflowing: -1000 and -1001 become 1 and
// 0.368, then 0.731 and 0.269.
void Localization::normalizeWeightsLocked() {
  if (particles.empty()) return;
  double maxLog = -std::numeric_limits<double>::infinity();
  for (const Particle& particle : particles) {
    if (particle.weight > maxLog) maxLog = particle.weight;
  }
  double sum = 0.0;
  for (Particle& particle : particles) {
    particle.weight = std::exp(particle.weight - maxLog);
    sum += particle.weight;
  }
  if (sum > 0.0 && std::isfinite(sum)) {
    for (Particle& particle : particles) particle.weight /= sum;
    return;
  }
  // All -inf, a +inf or a NaN: nothing to prefer, so fall back to uniform.
  const double uniform = 1.0 / static_cast<double>(particles.size());
  for (Particle& particle : particles) particle.weight = uniform;
}

// Expects normalized weights: four equal ones give 4, one particle holding everything gives 1.
double Localization::effectiveSampleSizeLocked() const {
  double sumSquares = 0.0;
  for (const Particle& particle : particles) sumSquares += particle.weight * particle.weight;
  return sumSquares > 0.0 ? 1.0 / sumSquares : 0.0;
}

void Localization::resampleLocked() {
  if (particles.empty()) return;
  const std::size_t n = particles.size();
  const double u = rng.canonical();
  const double step = 1.0 / static_cast<double>(n);
  const double offset = u * step + 0.0;

  resampleBuffer.clear();
  resampleBuffer.reserve(n);
  double cumulative = particles[0].weight;
  std::size_t j = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double target = static_cast<double>(i) * step + offset;
    // Strict: a target equal to the running sum stays on the current particle.
    while (target > cumulative && j + 1 < n) {
      // The bound on j makes the last particle take any target that rounding leaves above the
      // final sum.
      ++j;
      cumulative += particles[j].weight;
    }
    resampleBuffer.push_back(Particle{particles[j].pose, step});
  }
  particles.swap(resampleBuffer);
}

void Localization::integrateObservationLocked(const Observation& observation) {
  if (particles.empty()) initializeParticlesLocked(observation.pose, observation.sigma);

  scoreParticlesLocked(observation);
  normalizeWeightsLocked();

  const std::size_t n = particles.size();
  const double count = static_cast<double>(n);
  // With 200 particles and a ratio of 0.5, the cloud is resampled once its effective size falls
  // below 100.
  if (count * config.resample_effective_sample_ratio > effectiveSampleSizeLocked()) {
    resampleLocked();
  }

  // Clamped in floating point first: a 32-bit lround would turn an infinite ratio into 0.
  const double wanted = count * config.observation_injection_ratio;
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
    // The 1.0 is a placeholder: an unused axis is not drawn, so it consumes no random numbers.
    Gaussian drawX(useX ? clampSigma(sigma.x()) : 1.0);
    Gaussian drawY(useY ? clampSigma(sigma.y()) : 1.0);
    Gaussian drawHeading(useHeading ? clampSigma(sigma.z()) : 1.0);
    const Pose& observed = observation.pose;
    for (std::size_t i = 0; i < k; ++i) {
      Pose& p = particles[i].pose;
      if (useX) p.position.x = asFloat(drawX(rng)) + observed.position.x;
      if (useY) p.position.y = asFloat(drawY(rng)) + observed.position.y;
      if (useHeading) {
        p.heading =
            asFloat(wrapAngle(static_cast<double>(asFloat(drawHeading(rng)) + observed.heading)));
      }
    }
    // The moved particles carry weights of their old poses, so the whole cloud is scored again
    // from this observation.
    scoreParticlesLocked(observation);
    normalizeWeightsLocked();
  }
  updateEstimateLocked();
}

}  // namespace libdrom::localization
