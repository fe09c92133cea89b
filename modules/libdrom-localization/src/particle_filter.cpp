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
#include "range_likelihood.hpp"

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

EstimatorOptions validated(const EstimatorOptions& options) {
  options.validate();
  return options;
}

// b - a for a <= b, exactly, whatever the two times are.
std::uint64_t elapsedNs(std::int64_t a, std::int64_t b) {
  return static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a);
}

std::uint64_t historyNs(const EstimatorOptions& options) {
  return static_cast<std::uint64_t>(std::max(options.history_ms, 0)) * 1'000'000u;
}

// The sine and cosine of one angle, bit for bit as the batch gives them for a cloud.
std::pair<double, double> sinCosOf(float angle) {
  double sine = 0.0, cosine = 0.0;
  detail::sinCosExact(&angle, 1, &sine, &cosine);
  return {sine, cosine};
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

ParticleFilter::ParticleFilter(LocalizationConfig config, std::optional<map::WorldMap> tableMap,
                               EstimatorOptions options)
    : config_(config),
      options_(validated(options)),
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
  trigCurrent_ = false;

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
  historyCount_ = 0;
  if (options_.motion_model == MotionModel::ParticleFrame) {
    moveInParticleFrame(delta, static_cast<double>(delta.position.x),
                        static_cast<double>(delta.position.y));
    return;
  }
  moveInTableFrame(delta);
}

void ParticleFilter::move(const Pose& delta, float startHeading, std::int64_t timeNs) {
  requireFinitePose(delta, "Odometry step");
  if (!std::isfinite(startHeading)) {
    throw std::invalid_argument(
        fmt::format("Odometry step's start heading is not finite ({})", startHeading));
  }
  requireClockAtMost(timeNs);
  // The step in the robot's frame at its start, for the history and the particle-frame model.
  const auto [sine, cosine] = sinCosOf(startHeading);
  const double dx = delta.position.x;
  const double dy = delta.position.y;
  const double forward = cosine * dx + sine * dy;
  const double left = cosine * dy - sine * dx;
  if (options_.motion_model == MotionModel::ParticleFrame) {
    moveInParticleFrame(delta, forward, left);
  } else {
    moveInTableFrame(delta);
  }
  pushHistory({timeNs, forward, left, static_cast<double>(delta.heading),
               correctlyRoundedHypot(delta.position.x, delta.position.y)});
}

void ParticleFilter::advanceClock(std::int64_t timeNs) {
  requireClockAtMost(timeNs);
  pushHistory({timeNs, 0.0, 0.0, 0.0, 0.0});
}

void ParticleFilter::requireClockAtMost(std::int64_t timeNs) const {
  if (const auto now = clock(); now && timeNs < *now) {
    throw std::invalid_argument(fmt::format(
        "Odometry time {} ns runs backwards: the latest step is at {} ns", timeNs, *now));
  }
}

void ParticleFilter::moveInTableFrame(const Pose& delta) {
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
  trigCurrent_ = false;
  updateEstimate();
}

void ParticleFilter::moveInParticleFrame(const Pose& delta, double forward, double left) {
  if (particles_.empty()) seed(estimate_);

  const double distance = correctlyRoundedHypot(delta.position.x, delta.position.y);
  const double turn = delta.heading;
  const EstimatorOptions& o = options_;
  const double alongSigma =
      std::max(distance * o.along_noise_per_m + o.step_translation_noise_m, kMinSigma);
  const double acrossSigma =
      std::max(distance * o.across_noise_per_m + o.step_translation_noise_m, kMinSigma);
  const double turnSigma = std::max(std::fabs(turn) * o.heading_noise_per_rad +
                                        distance * o.heading_noise_per_m + o.step_heading_noise_rad,
                                    kMinSigma);

  // Each particle turns the step by its own heading at the start: the sines and cosines the
  // last estimate computed, when the cloud has not changed since.
  const std::size_t n = particles_.size();
  if (!trigCurrent_) computeHeadingTrig();
  const double* sines = sinCosBuffer_.data();
  const double* cosines = sines + n;

  // Drawn as the table-frame step draws them: along, across, turn in place of x, y, heading.
  const std::size_t pairCount = 3 * ((n + 1) / 2);
  if (drawBuffer_.size() < 4 * pairCount) drawBuffer_.resize(4 * pairCount);
  double* pairs = drawBuffer_.data();
  drawPolarPairs(rng_, pairs, pairs + 2 * pairCount, pairCount);
  for (std::size_t i = 0; i < n; ++i) {
    const double* group = pairs + 6 * (i / 2) + (i % 2);
    const double along = forward + group[0] * alongSigma;
    const double across = left + group[2] * acrossSigma;
    const double turned = turn + group[4] * turnSigma;
    const double c = cosines[i];
    const double s = sines[i];
    Pose& p = particles_[i].pose;
    p.position.x = asFloat(static_cast<double>(p.position.x) + (c * along - s * across));
    p.position.y = asFloat(static_cast<double>(p.position.y) + (s * along + c * across));
    p.heading = asFloat(wrapAngle(static_cast<double>(p.heading) + turned));
  }
  trigCurrent_ = false;
  updateEstimate();
}

void ParticleFilter::computeHeadingTrig() {
  // The headings' sines and cosines in one batch, equal bit for bit to std::sin and std::cos of
  // each heading, into buffers that only grow with the cloud.
  const std::size_t n = particles_.size();
  if (headingBuffer_.size() < n) {
    headingBuffer_.resize(n);
    sinCosBuffer_.resize(2 * n);
  }
  for (std::size_t i = 0; i < n; ++i) headingBuffer_[i] = particles_[i].pose.heading;
  double* sines = sinCosBuffer_.data();
  detail::sinCosExact(headingBuffer_.data(), n, sines, sines + n);
  trigCurrent_ = true;
}

void ParticleFilter::updateEstimate() {
  if (particles_.empty()) return;
  const std::size_t n = particles_.size();
  computeHeadingTrig();
  const double* sines = sinCosBuffer_.data();
  const double* cosines = sines + n;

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
  return logWeightAt(particle.pose, particle.pose, observation, nullptr);
}

double ParticleFilter::logWeightAt(const Pose& p, const Pose& sensed,
                                   const Observation& observation, const char* changed) const {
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
  const float xCm = sensed.position.x * 100.0f;
  const float yCm = sensed.position.y * 100.0f;
  const float heading = sensed.heading;
  const auto& measurements = observation.surface_measurements;
  for (std::size_t j = 0; j < measurements.size(); ++j) {
    const auto& m = measurements[j];
    const auto kind =
        m.kind == Observation::SurfaceKind::WALL ? map::SegmentKind::WALL : map::SegmentKind::LINE;
    if (changed != nullptr && changed[j] != 0) {
      // The sensor has just crossed a band's edge: how far its point lies from the nearest one.
      const double edge =
          static_cast<double>(worldMap.sensorEdgeDistance(kind, xCm, yCm, heading, m.sensor));
      const double s = options_.edge_sigma_cm;
      score = (-((0.5 * (edge / s)) * (edge / s)) - std::log(s)) + score;
      continue;
    }
    // One scan answers the on-surface test and the nearest distance at the sensor's point.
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

void ParticleFilter::scoreWith(const Observation& observation, std::span<const RangeReading> ranges,
                               const Motion* carried, const char* changed, std::size_t count) {
  const bool ranged = tableView_ && !ranges.empty();
  if (carried == nullptr && changed == nullptr && !ranged) {
    for (std::size_t i = 0; i < count; ++i) {
      particles_[i].weight = logWeight(particles_[i], observation);
    }
    return;
  }
  const Pose* sensed = nullptr;
  if (carried != nullptr && tableView_ && (!observation.surface_measurements.empty() || ranged)) {
    // Each particle carried back by the motion since the capture: where its sensors were then.
    if (sensedBuffer_.size() < count) sensedBuffer_.resize(count);
    if (angleScratch_.size() < count) {
      angleScratch_.resize(count);
      trigScratch_.resize(2 * count);
    }
    for (std::size_t i = 0; i < count; ++i) {
      angleScratch_[i] =
          asFloat(wrapAngle(static_cast<double>(particles_[i].pose.heading) - carried->turn));
    }
    double* sines = trigScratch_.data();
    double* cosines = sines + count;
    detail::sinCosExact(angleScratch_.data(), count, sines, cosines);
    for (std::size_t i = 0; i < count; ++i) {
      const Pose& p = particles_[i].pose;
      Pose& back = sensedBuffer_[i];
      back.position.x = asFloat(static_cast<double>(p.position.x) -
                                (cosines[i] * carried->forward - sines[i] * carried->left));
      back.position.y = asFloat(static_cast<double>(p.position.y) -
                                (sines[i] * carried->forward + cosines[i] * carried->left));
      back.position.z = p.position.z;
      back.heading = angleScratch_[i];
    }
    sensed = sensedBuffer_.data();
  }
  for (std::size_t i = 0; i < count; ++i) {
    const Pose& pose = particles_[i].pose;
    particles_[i].weight =
        logWeightAt(pose, sensed != nullptr ? sensed[i] : pose, observation, changed);
  }
  if (ranged) addRangeScores(ranges, sensed, count);
}

// Each particle's (or its carried-back pose's) heading sines and cosines: those scoreWith just
// computed for the carried-back headings, else the cloud's own.
void ParticleFilter::addRangeScores(std::span<const RangeReading> ranges, const Pose* sensed,
                                    std::size_t count) {
  const detail::RangeScorer scorer(ranges, options_);
  const double* sines;
  const double* cosines;
  if (sensed != nullptr) {
    sines = trigScratch_.data();
    cosines = sines + count;
  } else {
    if (!trigCurrent_) computeHeadingTrig();
    sines = sinCosBuffer_.data();
    cosines = sines + particles_.size();
  }
  for (std::size_t i = 0; i < count; ++i) {
    const Pose& p = sensed != nullptr ? sensed[i] : particles_[i].pose;
    particles_[i].weight += scorer.logLikelihood(*tableView_, p.position.x * 100.0f,
                                                 p.position.y * 100.0f, sines[i], cosines[i]);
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
  if (options_.adaptive_count) {
    resampleAdaptive();
    return;
  }
  systematicResample(rng_.canonical(), particles_.size());
}

void ParticleFilter::observe(const Measurement& measurement) {
  const Observation& observation = measurement.observation;
  validateRangeReadings(measurement.ranges);
  validateObservation(observation, particles_.empty());
  if (!measurement.capture_time_ns) {
    integrate(observation, measurement.ranges, nullptr,
              clock().value_or(std::numeric_limits<std::int64_t>::min()));
    return;
  }
  const std::int64_t captureTimeNs = *measurement.capture_time_ns;
  checkCaptureTime(captureTimeNs);
  const Motion motion = motionSince(captureTimeNs);
  if (motion.none()) {
    integrate(observation, measurement.ranges, nullptr, captureTimeNs);
    return;
  }
  carryForward(observation, motion);
  integrate(carried_, measurement.ranges, &motion, captureTimeNs);
}

void ParticleFilter::setParticles(std::vector<Particle> particles) {
  particles_ = std::move(particles);
  trigCurrent_ = false;
}

std::size_t ParticleFilter::injectionCount(const Observation& observation) const {
  if (options_.injection == Injection::Never) return 0;
  const std::size_t n = particles_.size();
  const double count = static_cast<double>(n);
  // Clamped in floating point first: a 32-bit lround would turn an infinite ratio into 0.
  const double wanted = count * config_.observation_injection_ratio;
  std::size_t k = 0;
  if (wanted >= count) {
    k = n;
  } else if (wanted > 0.0) {
    k = static_cast<std::size_t>(std::clamp<long>(std::lround(wanted), 0, static_cast<long>(n)));
  }
  if (k == 0) return 0;

  const Eigen::Vector3d& sigma = observation.sigma;
  const bool useX = std::isfinite(sigma.x());
  const bool useY = std::isfinite(sigma.y());
  const bool useHeading = std::isfinite(sigma.z());
  if (options_.injection == Injection::EveryObservation) {
    // Weights that accumulate must not be reset where no axis is re-drawn.
    return options_.accumulate_weights && !(useX || useY || useHeading) ? 0 : k;
  }

  // On disagreement: the cloud as it stands, before this observation weighs it.
  const Moments m = moments();
  const Pose& o = observation.pose;
  const double gate = options_.injection_gate_sigmas;
  auto apart = [&](double difference, double observed, double spread) {
    const double s = clampSigma(observed);
    return std::fabs(difference) > gate * std::sqrt(s * s + spread);
  };
  const bool disagrees =
      (useX &&
       apart(m.mean.x() - static_cast<double>(o.position.x), sigma.x(), m.covariance(0, 0))) ||
      (useY &&
       apart(m.mean.y() - static_cast<double>(o.position.y), sigma.y(), m.covariance(1, 1))) ||
      (useHeading && apart(wrapAngle(m.mean.z() - static_cast<double>(o.heading)), sigma.z(),
                           m.covariance(2, 2)));
  return disagrees ? k : 0;
}

const char* ParticleFilter::markChangedReadings(const Observation& observation,
                                                std::int64_t timeNs) {
  const auto& measurements = observation.surface_measurements;
  changedBuffer_.assign(measurements.size(), 0);
  bool any = false;
  for (std::size_t j = 0; j < measurements.size(); ++j) {
    const auto& m = measurements[j];
    for (const SensorReading& previous : sensors_) {
      if (previous.kind != m.kind || previous.sensor.forward_cm != m.sensor.forward_cm ||
          previous.sensor.strafe_cm != m.sensor.strafe_cm) {
        continue;
      }
      // A reading older than the sensor's latest cannot tell when the sensor crossed.
      if (previous.time_ns <= timeNs && previous.detected != m.detected) {
        changedBuffer_[j] = 1;
        any = true;
      }
      break;
    }
  }
  return any ? changedBuffer_.data() : nullptr;
}

void ParticleFilter::rememberReadings(const Observation& observation, std::int64_t timeNs) {
  for (const auto& m : observation.surface_measurements) {
    auto known = std::find_if(sensors_.begin(), sensors_.end(), [&](const SensorReading& r) {
      return r.kind == m.kind && r.sensor.forward_cm == m.sensor.forward_cm &&
             r.sensor.strafe_cm == m.sensor.strafe_cm;
    });
    if (known == sensors_.end()) {
      sensors_.push_back({m.kind, m.sensor, m.detected, timeNs});
    } else if (known->time_ns <= timeNs) {
      known->detected = m.detected;
      known->time_ns = timeNs;
    }
  }
}

void ParticleFilter::integrate(const Observation& observation, std::span<const RangeReading> ranges,
                               const Motion* carried, std::int64_t timeNs) {
  if (particles_.empty()) seed(observation.pose, observation.sigma);

  const char* changed =
      options_.line_edge_likelihood ? markChangedReadings(observation, timeNs) : nullptr;
  const bool accumulate = options_.accumulate_weights;
  const std::size_t k = injectionCount(observation);
  const std::size_t n = particles_.size();
  if (options_.detect_collisions) rememberPriorWeights();

  // Accumulating, each particle's new log weight is its old one plus this observation's; the
  // cloud's evidence for the observation (the log of the prior-weighted mean likelihood) is
  // kept for the particles re-drawn below.
  if (accumulate) {
    if (logBuffer_.size() < n) logBuffer_.resize(n);
    for (std::size_t i = 0; i < n; ++i) logBuffer_[i] = std::log(particles_[i].weight);
  }
  scoreWith(observation, ranges, carried, changed, n);
  const bool collided = options_.detect_collisions && assessFit(observation, carried, changed);
  double logEvidence = 0.0;
  if (accumulate) {
    double maxLog = -std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < n; ++i) {
      Particle& particle = particles_[i];
      particle.weight = logBuffer_[i] + particle.weight;
      if (particle.weight > maxLog) maxLog = particle.weight;
    }
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) sum += std::exp(particles_[i].weight - maxLog);
    logEvidence = maxLog + std::log(sum);
  }
  normalizeWeights();

  const double count = static_cast<double>(n);
  if (count * config_.resample_effective_sample_ratio > effectiveSampleSize()) {
    resample();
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
    trigCurrent_ = false;
    if (!accumulate) {
      scoreWith(observation, ranges, carried, changed, n);
    } else {
      // The others keep their weights; a re-drawn particle joins with the prior mass of one
      // particle times its likelihood over the cloud's evidence, so a fix the cloud cannot
      // explain hands the weight to the particles drawn around it. When the cloud explains it
      // not at all, they share the weight alone.
      for (std::size_t i = k; i < n; ++i) {
        particles_[i].weight = std::isfinite(logEvidence)
                                   ? std::log(particles_[i].weight)
                                   : -std::numeric_limits<double>::infinity();
      }
      scoreWith(observation, ranges, carried, changed, k);
      if (std::isfinite(logEvidence)) {
        const double logShare = logEvidence + std::log(count);
        for (std::size_t i = 0; i < k; ++i) particles_[i].weight -= logShare;
      }
    }
    normalizeWeights();
  }
  if (collided) recover(observation, ranges, carried, changed);
  updateEstimate();
  if (options_.line_edge_likelihood) rememberReadings(observation, timeNs);
}

// --- Time: the odometry history and late observations -----------------------------------

const ParticleFilter::HistoryStep& ParticleFilter::historyAt(std::size_t k) const {
  return history_[(historyHead_ + k) % history_.size()];
}

std::optional<std::int64_t> ParticleFilter::clock() const {
  if (historyCount_ == 0) return std::nullopt;
  return historyAt(historyCount_ - 1).time_ns;
}

ParticleFilter::TimedState ParticleFilter::timedState() const {
  TimedState state;
  state.history.reserve(historyCount_);
  for (std::size_t k = 0; k < historyCount_; ++k) state.history.push_back(historyAt(k));
  state.sensors = sensors_;
  state.recovery = recovery_;
  state.fit_start_ns = fitStartNs_;
  state.fit_update_ns = fitUpdateNs_;
  state.good_fit_ns = goodFitNs_;
  state.fit_started = fitStarted_;
  return state;
}

void ParticleFilter::restoreTimedState(const TimedState& state) {
  for (std::size_t k = 1; k < state.history.size(); ++k) {
    if (state.history[k].time_ns < state.history[k - 1].time_ns) {
      throw std::invalid_argument("odometry history times must not decrease");
    }
  }
  history_ = state.history;
  historyHead_ = 0;
  historyCount_ = state.history.size();
  sensors_ = state.sensors;
  recovery_ = state.recovery;
  fitStartNs_ = state.fit_start_ns;
  fitUpdateNs_ = state.fit_update_ns;
  goodFitNs_ = state.good_fit_ns;
  fitStarted_ = state.fit_started;
}

void ParticleFilter::pushHistory(const HistoryStep& step) {
  if (historyCount_ == history_.size()) {
    // Full: grow and unroll the ring, oldest first.
    std::vector<HistoryStep> grown(std::max<std::size_t>(16, 2 * history_.size()));
    for (std::size_t k = 0; k < historyCount_; ++k) grown[k] = historyAt(k);
    history_.swap(grown);
    historyHead_ = 0;
  }
  // The first entry only marks where the history starts; its motion is never used.
  HistoryStep entry = step;
  if (historyCount_ == 0) entry = {step.time_ns, 0.0, 0.0, 0.0, 0.0};
  history_[(historyHead_ + historyCount_) % history_.size()] = entry;
  ++historyCount_;
  // Drop what lies wholly before the window, keeping the entry where it begins.
  const std::uint64_t window = historyNs(options_);
  while (historyCount_ >= 2 && elapsedNs(historyAt(1).time_ns, step.time_ns) >= window) {
    historyHead_ = (historyHead_ + 1) % history_.size();
    --historyCount_;
  }
}

void ParticleFilter::checkCaptureTime(std::int64_t captureTimeNs) const {
  const auto now = clock();
  if (!now) {
    throw std::invalid_argument(
        fmt::format("Observation captured at {} ns, but the filter has no timed odometry step "
                    "to place it against",
                    captureTimeNs));
  }
  if (captureTimeNs > *now) {
    throw std::invalid_argument(
        fmt::format("Observation captured at {} ns is in the future: the latest odometry step "
                    "is at {} ns",
                    captureTimeNs, *now));
  }
  const std::int64_t start = historyAt(0).time_ns;
  if (elapsedNs(captureTimeNs, *now) > historyNs(options_) || captureTimeNs < start) {
    throw std::invalid_argument(
        fmt::format("Observation captured at {} ns is older than the odometry history, which "
                    "reaches back {} ms to {} ns (latest step at {} ns)",
                    captureTimeNs, options_.history_ms, start, *now));
  }
}

ParticleFilter::Motion ParticleFilter::motionSince(std::int64_t captureTimeNs) {
  // The steps after the capture, the first one only in the share of its interval that follows
  // the capture.
  std::size_t first = historyCount_;
  while (first > 1 && historyAt(first - 1).time_ns > captureTimeNs) --first;
  const std::size_t count = historyCount_ - first;
  Motion motion;
  if (count == 0) return motion;

  if (angleScratch_.size() < count) {
    angleScratch_.resize(count);
    trigScratch_.resize(2 * count);
  }
  if (stepScratch_.size() < count) stepScratch_.resize(count);
  double heading = 0.0;
  double firstShare = 1.0;
  for (std::size_t k = 0; k < count; ++k) {
    HistoryStep step = historyAt(first + k);
    if (k == 0) {
      const std::int64_t before = historyAt(first - 1).time_ns;
      const double share = static_cast<double>(elapsedNs(captureTimeNs, step.time_ns)) /
                           static_cast<double>(elapsedNs(before, step.time_ns));
      firstShare = share;
      step.forward *= share;
      step.left *= share;
      step.turn *= share;
      step.distance *= share;
    }
    stepScratch_[k] = step;
    angleScratch_[k] = asFloat(wrapAngle(heading));
    heading += step.turn;
  }
  double* sines = trigScratch_.data();
  double* cosines = sines + count;
  detail::sinCosExact(angleScratch_.data(), count, sines, cosines);
  // The motion model's noise over those steps, step by step as it would have been drawn; the
  // per-step floors count in the share of the first step that follows the capture.
  const EstimatorOptions& o = options_;
  for (std::size_t k = 0; k < count; ++k) {
    const HistoryStep& step = stepScratch_[k];
    motion.forward += cosines[k] * step.forward - sines[k] * step.left;
    motion.left += sines[k] * step.forward + cosines[k] * step.left;
    const double floorShare = k == 0 ? firstShare : 1.0;
    const double along =
        step.distance * o.along_noise_per_m + floorShare * o.step_translation_noise_m;
    const double across =
        step.distance * o.across_noise_per_m + floorShare * o.step_translation_noise_m;
    const double turn = std::fabs(step.turn) * o.heading_noise_per_rad +
                        step.distance * o.heading_noise_per_m +
                        floorShare * o.step_heading_noise_rad;
    motion.alongVariance += along * along;
    motion.acrossVariance += across * across;
    motion.turnVariance += turn * turn;
  }
  motion.turn = heading;
  return motion;
}

void ParticleFilter::carryForward(const Observation& observation, const Motion& motion) {
  carried_.pose = observation.pose;
  carried_.sigma = observation.sigma;
  carried_.surface_measurements = observation.surface_measurements;
  const Eigen::Vector3d& sigma = observation.sigma;
  const Pose& o = observation.pose;
  // The motion is composed in the observed pose's frame; without an observed heading, in the
  // estimate's heading as it was at the capture.
  const bool headingKnown = std::isfinite(sigma.z());
  const float frame =
      headingKnown ? o.heading
                   : asFloat(wrapAngle(static_cast<double>(estimate_.heading) - motion.turn));
  const auto [s, c] = sinCosOf(frame);
  const double dx = c * motion.forward - s * motion.left;
  const double dy = s * motion.forward + c * motion.left;
  carried_.pose.position.x = asFloat(static_cast<double>(o.position.x) + dx);
  carried_.pose.position.y = asFloat(static_cast<double>(o.position.y) + dy);
  if (headingKnown) {
    carried_.pose.heading = asFloat(wrapAngle(static_cast<double>(o.heading) + motion.turn));
  }

  // Widened by the motion noise over that motion: along and across the chord, and on the
  // heading; an uncertain observed heading also turns the carried displacement.
  const double chord = std::sqrt(dx * dx + dy * dy);
  const double turned = headingKnown ? clampSigma(sigma.z()) * chord : 0.0;
  const double alongVariance = motion.alongVariance;
  const double acrossVariance = motion.acrossVariance + turned * turned;
  const double ux = chord > 0.0 ? dx / chord : c;
  const double uy = chord > 0.0 ? dy / chord : s;
  const double varX = (ux * ux) * alongVariance + (uy * uy) * acrossVariance;
  const double varY = (uy * uy) * alongVariance + (ux * ux) * acrossVariance;
  if (std::isfinite(sigma.x())) carried_.sigma.x() = std::sqrt(sigma.x() * sigma.x() + varX);
  if (std::isfinite(sigma.y())) carried_.sigma.y() = std::sqrt(sigma.y() * sigma.y() + varY);
  if (headingKnown) {
    carried_.sigma.z() = std::sqrt(sigma.z() * sigma.z() + motion.turnVariance);
  }
}

// --- Uncertainty -----------------------------------------------------------------------------

ParticleFilter::Moments ParticleFilter::moments() const {
  Moments m;
  const std::size_t n = particles_.size();
  m.count = n;
  if (n == 0) return m;

  // Weights that do not sum to a positive number count equally.
  double total = 0.0;
  for (const Particle& particle : particles_) total += particle.weight;
  const bool uniform = !(total > 0.0) || !std::isfinite(total);
  auto weight = [&](std::size_t i) { return uniform ? 1.0 : particles_[i].weight; };
  if (uniform) total = static_cast<double>(n);

  std::vector<double> local;
  const double* sines;
  const double* cosines;
  if (trigCurrent_) {
    sines = sinCosBuffer_.data();
    cosines = sines + n;
  } else {
    local.resize(2 * n);
    std::vector<float> headings(n);
    for (std::size_t i = 0; i < n; ++i) headings[i] = particles_[i].pose.heading;
    detail::sinCosExact(headings.data(), n, local.data(), local.data() + n);
    sines = local.data();
    cosines = sines + n;
  }
  double sumX = 0.0, sumY = 0.0, sumSin = 0.0, sumCos = 0.0, sumSquares = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double w = weight(i);
    sumX += w * static_cast<double>(particles_[i].pose.position.x);
    sumY += w * static_cast<double>(particles_[i].pose.position.y);
    sumSin += w * sines[i];
    sumCos += w * cosines[i];
    sumSquares += w * w;
  }
  const double meanX = sumX / total;
  const double meanY = sumY / total;
  const double meanHeading = std::atan2(sumSin, sumCos);
  // Plain scalar sums: vectorised matrix code could fuse multiply-adds on some machines.
  double xx = 0.0, xy = 0.0, xh = 0.0, yy = 0.0, yh = 0.0, hh = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const Pose& p = particles_[i].pose;
    const double w = weight(i);
    const double dx = static_cast<double>(p.position.x) - meanX;
    const double dy = static_cast<double>(p.position.y) - meanY;
    const double dh = wrapAngle(static_cast<double>(p.heading) - meanHeading);
    xx += w * (dx * dx);
    xy += w * (dx * dy);
    xh += w * (dx * dh);
    yy += w * (dy * dy);
    yh += w * (dy * dh);
    hh += w * (dh * dh);
  }
  m.mean = Eigen::Vector3d(meanX, meanY, meanHeading);
  m.covariance << xx / total, xy / total, xh / total,  //
      xy / total, yy / total, yh / total,              //
      xh / total, yh / total, hh / total;
  m.effective_sample_size = sumSquares > 0.0 ? (total * total) / sumSquares : 0.0;
  return m;
}

Uncertainty ParticleFilter::uncertainty() const {
  const Moments m = moments();
  return {m.covariance, m.effective_sample_size, m.count};
}

}  // namespace libdrom::localization
