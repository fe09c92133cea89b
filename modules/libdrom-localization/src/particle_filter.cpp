// The particle filter's step, sequenced from its parts (motion/, sensors/, recovery/). Draw
// order and the single/double precision steps are part of the determinism contract: a seeded
// service must repeat itself bit for bit, so every rounding below is deliberate. Built with
// -ffp-contract=off for the same reason.

#include "libdrom/localization/particle_filter.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>

#include "cloud_moments.hpp"
#include "exact_math.hpp"
#include "exact_sincos.hpp"
#include "injection.hpp"
#include "input_checks.hpp"
#include "libdrom/localization/recovery/beacon_seeding.hpp"
#include "libdrom/localization/sensors/ranges.hpp"
#include "motion/late_measurement.hpp"
#include "recovery/consistent_sampling.hpp"
#include "recovery/redraw_region.hpp"
#include "sensors/scoring.hpp"
#include "weights.hpp"

namespace libdrom::localization {
namespace {

constexpr double kMinSigma = 1e-6;

float asFloat(double value) {
  return static_cast<float>(value);
}

// Raises zero and negative deviations to the floor. A NaN would come back unchanged, so the
// callers test for finite values before they get here.
double clampSigma(double sigma) {
  return std::max(sigma, kMinSigma);
}

// Returns its argument so that the check can run inside the constructor's initialiser list; when
// validate throws, no filter comes into being.
EstimatorOptions validated(const EstimatorOptions& options) {
  options.validate();
  return options;
}

}  // namespace

ParticleFilter::ParticleFilter(LocalizationConfig config, std::optional<map::WorldMap> tableMap,
                               EstimatorOptions options)
    : config_(config),
      options_(validated(options)),
      tableMap_(std::move(tableMap)),
      tableView_(tableMap_ ? std::optional<map::FrozenWorldMap>(*tableMap_) : std::nullopt),
      rng_(config_.rng_seed),
      tableFrame_(config_),
      particleFrame_(options_.motion),
      history_(options_.timing.history_ms),
      evidenceScale_(options_.motion),
      surface_(options_.surface),
      detector_(options_.recovery),
      adaptive_(options_.adaptive),
      processNoise_(options_.process_noise),
      lidar_(options_.lidar, options_.lidar_walls),
      turnCalibration_(options_.lidar.lidar_turn_learning_rate) {
  if (tableMap_) lidar_.setWalls(*tableMap_);
}

void ParticleFilter::seed(const Pose& pose, const Eigen::Vector3d& spread) {
  detail::requireFinitePose(pose, "Seed pose");
  detail::requireDrawable(spread.x(), "Seed spread", "x");
  detail::requireDrawable(spread.y(), "Seed spread", "y");
  detail::requireDrawable(spread.z(), "Seed spread", "heading");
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

// A tight cloud for a pose taken as known: deviations of 1e-4 on each axis.
void ParticleFilter::seed(const Pose& pose) {
  seed(pose, Eigen::Vector3d(1e-4, 1e-4, 1e-4));
}

void ParticleFilter::move(const Pose& raw) {
  detail::requireFinitePose(raw, "Odometry step");
  const Pose delta =
      turnCalibration_.enabled()
          ? turnCalibration_.correct(raw, correctlyRoundedHypot(raw.position.x, raw.position.y))
          : raw;
  history_.clear();
  moveBy(delta, static_cast<double>(delta.position.x), static_cast<double>(delta.position.y));
}

void ParticleFilter::move(const Pose& delta, float startHeading, std::int64_t timeNs) {
  move(delta, startHeading, timeNs, StepEvidence{});
}

void ParticleFilter::move(const Pose& raw, float startHeading, std::int64_t timeNs,
                          const StepEvidence& evidence) {
  detail::requireFinitePose(raw, "Odometry step");
  if (!std::isfinite(startHeading)) {
    throw std::invalid_argument(
        fmt::format("Odometry step's start heading is not finite ({})", startHeading));
  }
  history_.requireAtMost(timeNs);
  Pose delta =
      turnCalibration_.enabled()
          ? turnCalibration_.correct(raw, correctlyRoundedHypot(raw.position.x, raw.position.y))
          : raw;
  const StepEvidence judged = evidenceScale_.judged(evidence);
  if (const double share = evidenceScale_.travelShare(judged); share != 1.0) {
    delta.position.x = toFloat(share * delta.position.x);
    delta.position.y = toFloat(share * delta.position.y);
  }
  // The step in the robot's frame at its start, for the history and the particle-frame model.
  double sine = 0.0, cosine = 0.0;
  detail::sinCosExact(&startHeading, 1, &sine, &cosine);
  const double dx = delta.position.x;
  const double dy = delta.position.y;
  const double forward = cosine * dx + sine * dy;
  const double left = cosine * dy - sine * dx;
  const double distance = correctlyRoundedHypot(delta.position.x, delta.position.y);
  processNoise_.watchStep(distance, timeNs);
  processNoise_.holdSlip(distance);
  moveBy(delta, forward, left, evidenceScale_.factor(judged));
  if (detector_.enabled()) {
    detector_.noteTurnDisagreement(judged.turn_disagreement, judged.turn_difference,
                                   judged.turn_variance);
    detector_.noteTurn(static_cast<double>(delta.heading), timeNs);
  }
  history_.push({timeNs, forward, left, static_cast<double>(delta.heading), distance});
}

void ParticleFilter::advanceClock(std::int64_t timeNs) {
  history_.requireAtMost(timeNs);
  history_.push({timeNs, 0.0, 0.0, 0.0, 0.0});
}

void ParticleFilter::moveBy(const Pose& delta, double forward, double left,
                            const StepNoiseScale& noiseScale) {
  if (particles_.empty()) seed(estimate_);
  StepNoiseScale scale = stepNoiseScale();
  scale *= noiseScale;
  if (options_.motion.motion_model == MotionModel::ParticleFrame) {
    // Each particle turns the step by its own heading at the start: the sines and cosines the
    // last estimate computed, when the cloud has not changed since.
    if (!trigCurrent_) computeHeadingTrig();
    const double* sines = sinCosBuffer_.data();
    particleFrame_.move(particles_, delta, forward, left, sines, sines + particles_.size(), rng_,
                        scale);
  } else {
    tableFrame_.move(particles_, delta, rng_, scale);
  }
  trigCurrent_ = false;
  updateEstimate();
}

StepNoiseScale ParticleFilter::stepNoiseScale() const {
  // The one scale every widening of a step's noise multiplies its factors into (exactly 1 when
  // off, so the step's bits stay as its options give them); a step's own evidence (a gyro)
  // joins it in moveBy.
  StepNoiseScale scale;
  scale *= processNoise_.scale();
  return scale;
}

void ParticleFilter::computeHeadingTrig() {
  // The headings' sines and cosines in one batch, equal bit for bit to std::sin and std::cos of
  // each heading, into buffers that only grow with the cloud.
  const std::size_t n = particles_.size();
  // One test serves both buffers, so they must be resized together. After the cloud shrinks they
  // stay larger than needed, and the cosines still start at the current n, not at the middle of
  // the buffer.
  if (headingBuffer_.size() < n) {
    headingBuffer_.resize(n);
    sinCosBuffer_.resize(2 * n);
  }
  for (std::size_t i = 0; i < n; ++i) headingBuffer_[i] = particles_[i].pose.heading;
  double* sines = sinCosBuffer_.data();
  detail::sinCosExact(headingBuffer_.data(), n, sines, sines + n);
  trigCurrent_ = true;
}

// Weighted mean of the positions and circular mean of the headings. Weights need not sum to one,
// but they must be plain shares and not logarithms. The estimate's height is left alone.
void ParticleFilter::updateEstimate() {
  if (particles_.empty()) return;
  const std::size_t n = particles_.size();
  // Computed afresh each time and left valid, so that the next particle-frame step and moments()
  // can reuse it.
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
  // The negated test also catches a NaN sum; the last estimate is then kept.
  if (!(sumW > 0.0)) return;
  estimate_.position.x = asFloat(sumX / sumW);
  estimate_.position.y = asFloat(sumY / sumW);
  // Circular mean, rounded to single before wrapping.
  estimate_.heading = asFloat(wrapAngle(static_cast<double>(asFloat(std::atan2(sumSin, sumCos)))));
}

double ParticleFilter::logWeight(const Particle& particle, const Observation& observation) const {
  const SurfaceLikelihood::Scorer surface = surface_.scorer(map(), observation, nullptr);
  const double score = detail::PoseTerm(observation).logLikelihood(particle.pose);
  return surface.active() ? surface.addTo(score, {particle.pose}) : score;
}

void ParticleFilter::scoreWith(const Observation& observation, std::span<const RangeReading> ranges,
                               const Stretch* carried, const char* changed, std::size_t count) {
  // The sensor models, in the order their terms join the score: a new sensor is one more entry
  // here and in the scoreCloud call below.
  const SurfaceLikelihood::Scorer surface = surface_.scorer(map(), observation, changed);
  const RangeLikelihood distances(map(), ranges, options_.ranges);
  const BeaconLikelihood beacons = lidar_.cloudScorer();
  const LidarWallScorer walls = lidar_.wallScorer();
  const BeaconReturnsScorer returns = lidar_.returnsScorer();

  const Pose* sensed = nullptr;
  const double* sines = nullptr;
  const double* cosines = nullptr;
  if (carried != nullptr && detail::anyActive(surface, distances, beacons, walls, returns)) {
    // Each particle carried back by the motion since the capture: where its sensors were then.
    detail::carryBack(particles_, count, *carried, sensedBuffer_, angleScratch_, trigScratch_);
    sensed = sensedBuffer_.data();
    sines = trigScratch_.data();
    cosines = sines + count;
  } else if (detail::needsHeadingTrig(surface, distances, beacons, walls, returns)) {
    if (!trigCurrent_) computeHeadingTrig();
    sines = sinCosBuffer_.data();
    cosines = sines + particles_.size();
  }
  detail::scoreCloud(particles_, count, detail::PoseTerm(observation), sensed, sines, cosines,
                     surface, distances, beacons, walls, returns);
}

void ParticleFilter::normalizeWeights() {
  detail::normalizeLogWeights(particles_);
}

double ParticleFilter::effectiveSampleSize() const {
  return detail::effectiveSampleSize(particles_);
}

void ParticleFilter::resample() {
  if (particles_.empty()) return;
  if (adaptive_.enabled()) {
    resampleAdaptive();
    return;
  }
  systematicResample(rng_.canonical(), particles_.size());
}

void ParticleFilter::systematicResample(double u, std::size_t count) {
  trigCurrent_ = false;
  detail::systematicResample(particles_, resampleBuffer_, u, count);
}

void ParticleFilter::resampleAdaptive() {
  const std::size_t n = particles_.size();
  const double u = rng_.canonical();
  systematicResample(u, n);
  const std::size_t target = adaptive_.target(particles_);
  if (target == n) return;
  // Drawn again from the weighted cloud with the same offset: the walk only changes its step.
  particles_.swap(resampleBuffer_);
  systematicResample(u, target);
}

void ParticleFilter::observe(const Measurement& measurement) {
  const Observation& observation = measurement.observation;
  validateRangeReadings(measurement.ranges);
  validateObservation(observation, particles_.empty());
  std::optional<std::int64_t> capture = measurement.capture_time_ns;
  if (measurement.scan) {
    checkScan(measurement);
    capture = lidar_.begin(*measurement.scan, history_);
  }
  // However the step ends, the scan is not scored again.
  const std::unique_ptr<LidarBeacons, void (*)(LidarBeacons*)> scanScope(
      &lidar_, [](LidarBeacons* lidar) { lidar->end(); });
  if (!capture) {
    integrate(observation, measurement.ranges, nullptr,
              clock().value_or(std::numeric_limits<std::int64_t>::min()));
    return;
  }
  const std::int64_t captureTimeNs = *capture;
  history_.checkCapture(captureTimeNs);
  const Stretch stretch = history_.since(captureTimeNs);
  if (stretch.none()) {
    integrate(observation, measurement.ranges, nullptr, captureTimeNs);
    return;
  }
  // Widened by the noise of the model that moved the cloud over that stretch.
  const StretchNoise noise = options_.motion.motion_model == MotionModel::ParticleFrame
                                 ? particleFrame_.noiseOver(stretch)
                                 : tableFrame_.noiseOver(stretch);
  detail::carryForward(observation, stretch, noise, estimate_.heading, carried_);
  integrate(carried_, measurement.ranges, &stretch, captureTimeNs);
}

void ParticleFilter::integrate(const Observation& observation, std::span<const RangeReading> ranges,
                               const Stretch* carried, std::int64_t timeNs) {
  if (particles_.empty()) seed(observation.pose, observation.sigma);
  const float headingBefore = estimate_.heading;

  const char* changed = surface_.markChanged(observation, timeNs);
  const bool accumulate = options_.weighting.accumulate_weights;
  const std::size_t n = particles_.size();
  const std::size_t k = detail::injectionCount(n, observation, config_, options_.weighting, [&] {
    const double* sines = trigCurrent_ ? sinCosBuffer_.data() : nullptr;
    return detail::cloudMoments(particles_, sines, sines ? sines + n : nullptr);
  });
  if (detector_.enabled()) detector_.rememberPriorWeights(particles_);
  // A pose observation is judged against the cloud as it stood before it.
  const bool anchorEvidence =
      detector_.judgesAnchors() && clock() && carried == nullptr && n > 0 &&
      observation.sigma.array().isFinite().any() &&
      detector_.anchorDisagrees(observation, estimate_,
                                detail::cloudMoments(particles_, nullptr, nullptr).covariance,
                                *clock());
  const bool judgeFit = processNoise_.enabled() && clock() && tableView_ &&
                        !observation.surface_measurements.empty() && n > 0;
  if (judgeFit) processNoise_.rememberPriorWeights(particles_);

  // Accumulating, each particle's new log weight is its old one plus this observation's; the
  // cloud's evidence for the observation (the log of the prior-weighted mean likelihood) is
  // kept for the particles re-drawn below.
  if (accumulate) {
    if (logBuffer_.size() < n) logBuffer_.resize(n);
    for (std::size_t i = 0; i < n; ++i) logBuffer_[i] = std::log(particles_[i].weight);
  }
  scoreWith(observation, ranges, carried, changed, n);
  if (judgeFit) {
    processNoise_.assess(particles_, observation, surface_.bestScore(observation, changed),
                         *clock());
  }
  bool collided = false;
  if (const auto now = clock(); detector_.enabled() && now) {
    detector_.noteAnchor(observation, *now);
    // Distance readings only give direct evidence, judged where the sensors are now.
    const bool judgeRanges = !ranges.empty() && options_.recovery.unexplained_range_sigmas > 0.0;
    bool rangeEvidence = false;
    if (tableView_ && n > 0 && carried == nullptr && judgeRanges) {
      if (!trigCurrent_) computeHeadingTrig();
      rangeEvidence = detector_.rangesUnexplained(
          particles_, RangeLikelihood(map(), ranges, options_.ranges), sinCosBuffer_.data(),
          sinCosBuffer_.data() + n, detector_.turnSlack(*now));
    }
    if (tableView_ &&
        (!observation.surface_measurements.empty() || judgeRanges || anchorEvidence) && n > 0) {
      collided = detector_.assess(particles_, *tableView_, observation,
                                  surface_.bestScore(observation, changed), *now,
                                  carried != nullptr, rangeEvidence, anchorEvidence);
    }
  }
  // How well the cloud as it stood explains the observation, for a consistent re-draw.
  const bool consistent = collided && options_.recovery.recovery_moved_prior > 0.0;
  const double logKept = consistent && !accumulate ? detail::logMeanLikelihood(particles_) : 0.0;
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
  if (count * config_.resample_effective_sample_ratio > effectiveSampleSize()) resample();

  if (k > 0) {
    detail::injectAround(std::span(particles_).first(k), observation, rng_);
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
  if (consistent) {
    recoverConsistently(observation, ranges, carried, changed, accumulate ? logEvidence : logKept);
  } else if (collided) {
    recover(observation, ranges, carried, changed);
  }
  if (collided) processNoise_.noteRedraw();
  if (lidar_.scanning()) relocateByBeacons(observation, ranges, carried, changed);
  updateEstimate();
  if (lidar_.scanning() && turnCalibration_.enabled()) {
    if (collided) {
      turnCalibration_.restart();
    } else {
      turnCalibration_.learn(headingBefore, estimate_.heading);
    }
  }
  if (lidar_.scanning()) lidar_.finish(estimate_, carried);
  surface_.remember(observation, timeNs);
}

void ParticleFilter::relocateByBeacons(const Observation& observation,
                                       std::span<const RangeReading> ranges, const Stretch* carried,
                                       const char* changed) {
  const std::vector<BeaconCandidate> candidates = beaconCandidates(lidar_);
  const std::size_t k = beaconRelocationCount(lidar_, candidates, particles_, carried);
  if (k == 0) return;
  // As a collision's re-draw: equal weights, a share placed where the beacons say, and every
  // particle weighed by this scan alone.
  const std::size_t count = particles_.size();
  systematicResample(rng_.canonical(), count);
  placeAroundCandidates(std::span(particles_).first(k), candidates, carried, rng_);
  trigCurrent_ = false;
  scoreWith(observation, ranges, carried, changed, count);
  MissedPosts(lidar_).addTo(particles_, carried);
  normalizeWeights();
  if (const auto now = clock(); detector_.enabled() && now) detector_.noteRelocated(*now);
}

void ParticleFilter::setBeacons(const map::BeaconMap& beacons, std::string_view side) {
  if (tableMap_) beacons.checkTable(*tableMap_);
  lidar_.setPosts(beacons, side);
}

void ParticleFilter::checkScan(const Measurement& measurement) const {
  if (measurement.scan) lidar_.check(*measurement.scan, measurement.capture_time_ns);
}

void ParticleFilter::recover(const Observation& observation, std::span<const RangeReading> ranges,
                             const Stretch* carried, const char* changed) {
  const Pose centre = estimate_;  // the estimate before this observation
  // The cloud as it stands, resampled to equal weights (grown to the ceiling when adaptive).
  const std::size_t count =
      adaptive_.enabled() ? adaptive_.ceiling() : std::max<std::size_t>(particles_.size(), 1);
  systematicResample(rng_.canonical(), count);
  const double wanted = static_cast<double>(count) * options_.recovery.recovery_share;
  const std::size_t k = std::min(count, static_cast<std::size_t>(std::llround(wanted)));
  const bool checkReadings = tableView_ && !observation.surface_measurements.empty();
  detector_.redraw(std::span(particles_).first(k), count, centre, observation, rng_,
                   [&](const Pose& pose) {
                     return !checkReadings ||
                            SurfaceLikelihood::explains(*tableView_, pose, observation, changed);
                   });
  trigCurrent_ = false;
  // The old weights' history is what failed: every particle is weighed by this observation
  // alone.
  scoreWith(observation, ranges, carried, changed, count);
  normalizeWeights();
}

void ParticleFilter::recoverConsistently(const Observation& observation,
                                         std::span<const RangeReading> ranges,
                                         const Stretch* carried, const char* changed,
                                         double logKeptEvidence) {
  const Pose centre = estimate_;  // the estimate before this observation
  const std::size_t count =
      adaptive_.enabled() ? adaptive_.ceiling() : std::max<std::size_t>(particles_.size(), 1);
  const double wanted = static_cast<double>(count) * options_.recovery.recovery_share;
  const std::size_t k = std::min(count, static_cast<std::size_t>(std::llround(wanted)));
  const double* sines = trigCurrent_ ? sinCosBuffer_.data() : nullptr;
  const detail::RedrawRegion region = detail::redrawRegion(
      detector_, centre,
      detail::cloudMoments(particles_, sines, sines ? sines + particles_.size() : nullptr));
  // The old hypothesis, drawn from the cloud as this observation left it.
  systematicResample(rng_.canonical(), count - k);
  // Candidates are scored in the cloud's place, so that every sensor model sees them.
  candidates_.resize(k * static_cast<std::size_t>(options_.recovery.recovery_candidates));
  detail::drawCandidates(candidates_, region, observation, rng_);
  particles_.swap(candidates_);
  trigCurrent_ = false;
  scoreWith(observation, ranges, carried, changed, particles_.size());
  particles_.swap(candidates_);
  const double logRegion =
      detail::pickConsistent(candidates_, resampleBuffer_, rng_.canonical(), k);
  particles_.insert(particles_.begin(), candidates_.begin(), candidates_.end());
  detail::weighMixture(particles_, candidates_.size(), options_.recovery.recovery_moved_prior,
                       logKeptEvidence, logRegion);
  detector_.noteRedraw(centre, region.radius_m, region.half_turn_rad, candidates_.size(),
                       particles_.size());
}

// Takes the weights as they are. The estimate still describes the former cloud until a move or an
// observation updates it.
void ParticleFilter::setParticles(std::vector<Particle> particles) {
  particles_ = std::move(particles);
  trigCurrent_ = false;
}

ParticleFilter::TimedState ParticleFilter::timedState() const {
  TimedState state;
  state.history = history_.steps();
  state.sensors = surface_.latest();
  state.recovery = detector_.status();
  const FitClocks clocks = detector_.clocks();
  state.fit_start_ns = clocks.fit_start_ns;
  state.fit_update_ns = clocks.fit_update_ns;
  state.good_fit_ns = clocks.good_fit_ns;
  state.fit_started = clocks.fit_started;
  state.turn_evidence = clocks.turn_evidence;
  state.turn_difference = clocks.turn_difference;
  state.turn_variance = clocks.turn_variance;
  state.turn_slack = clocks.turn_slack;
  state.turn_slack_ns = clocks.turn_slack_ns;
  state.process_noise = processNoise_.state();
  state.turn_calibration = turnCalibration_.state();
  return state;
}

void ParticleFilter::restoreTimedState(const TimedState& state) {
  TurnCalibration turns = turnCalibration_;
  turns.restore(state.turn_calibration);  // the ones that may refuse: first
  history_.restore(state.history);
  turnCalibration_ = turns;
  surface_.restore(state.sensors);
  detector_.restore(state.recovery, {state.fit_start_ns, state.fit_update_ns, state.good_fit_ns,
                                     state.fit_started, state.turn_evidence, state.turn_difference,
                                     state.turn_variance, state.turn_slack, state.turn_slack_ns});
  processNoise_.restore(state.process_noise);
}

Uncertainty ParticleFilter::uncertainty() const {
  const double* sines = trigCurrent_ ? sinCosBuffer_.data() : nullptr;
  const detail::CloudMoments m =
      detail::cloudMoments(particles_, sines, sines ? sines + particles_.size() : nullptr);
  return {processNoise_.reported(m.covariance), m.effective_sample_size, m.count};
}

}  // namespace libdrom::localization
