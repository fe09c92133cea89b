// Lost and found: the collision detector, the recovery draw and the adaptive cloud size of the
// filter unit. Like the rest of the filter, every draw comes from the filter's generator in a
// fixed order and every rounding is deliberate, so seeded runs repeat bit for bit. Built with
// -ffp-contract=off.

#include "libdrom/localization/recovery.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "libdrom/localization/particle_filter.hpp"

namespace libdrom::localization {
namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kMaxRecoveryRadiusM = 1.0;
constexpr double kMinSigmaCm = 0.001;
// Candidates drawn for one re-drawn particle before the last one is kept as it is: enough that
// a line reading which only a thin band of the disc explains is usually matched.
constexpr int kCandidateTries = 32;

float asFloat(double value) {
  return static_cast<float>(value);
}

double seconds(std::int64_t from, std::int64_t to) {
  if (to <= from) return 0.0;
  return static_cast<double>(static_cast<std::uint64_t>(to) - static_cast<std::uint64_t>(from)) *
         1e-9;
}

map::SegmentKind segmentKind(Observation::SurfaceKind kind) {
  return kind == Observation::SurfaceKind::WALL ? map::SegmentKind::WALL : map::SegmentKind::LINE;
}

bool hasPoseAxis(const Observation& observation) {
  const Eigen::Vector3d& s = observation.sigma;
  return std::isfinite(s.x()) || std::isfinite(s.y()) || std::isfinite(s.z());
}

// Horner's rule on coefficients from the constant term up, written out so the rounding order
// is fixed.
template <std::size_t N>
double polynomial(const double (&c)[N], double r) {
  double value = c[N - 1];
  for (std::size_t k = N - 1; k-- > 0;) value = value * r + c[k];
  return value;
}

// A bin coordinate, kept within 21 bits so three pack into one key.
std::uint64_t binIndex(double value, double size) {
  constexpr double kLimit = 1048575.0;  // 2^20 - 1
  const double index = std::clamp(std::floor(value / size), -kLimit, kLimit);
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(index) + 1048576) & 0x1FFFFFu;
}

}  // namespace

double inverseNormalCdf(double p) {
  if (!(p > 0.0 && p < 1.0)) {
    throw std::invalid_argument(
        fmt::format("inverseNormalCdf needs a probability in (0, 1), not {}", p));
  }
  static constexpr double a[] = {
      3.387132872796366608,  133.14166789178437745, 1971.5909503065514427, 13731.693765509461125,
      45921.953931549871457, 67265.770927008700853, 33430.575583588128105, 2509.0809287301226727};
  static constexpr double b[] = {1.0,
                                 42.313330701600911252,
                                 687.1870074920579083,
                                 5394.1960214247511077,
                                 21213.794301586595867,
                                 39307.89580009271061,
                                 28729.085735721942674,
                                 5226.495278852545925};
  static constexpr double c[] = {1.42343711074968357734,   4.6303378461565452959,
                                 5.7694972214606914055,    3.64784832476320460504,
                                 1.27045825245236838258,   0.24178072517745061177,
                                 0.0227238449892691845833, 7.7454501427834140764e-4};
  static constexpr double d[] = {1.0,
                                 2.05319162663775882187,
                                 1.6763848301838038494,
                                 0.68976733498510000455,
                                 0.14810397642748007459,
                                 0.0151986665636164571966,
                                 5.475938084995344946e-4,
                                 1.05075007164441684324e-9};
  static constexpr double e[] = {6.6579046435011037772,     5.4637849111641143699,
                                 1.7848265399172913358,     0.29656057182850489123,
                                 0.026532189526576123093,   0.0012426609473880784386,
                                 2.71155556874348757815e-5, 2.01033439929228813265e-7};
  static constexpr double f[] = {1.0,
                                 0.59983220655588793769,
                                 0.13692988092273580531,
                                 0.0148753612908506148525,
                                 7.868691311456132591e-4,
                                 1.8463183175100546818e-5,
                                 1.4215117583164458887e-7,
                                 2.04426310338993978564e-15};
  const double q = p - 0.5;
  if (std::fabs(q) <= 0.425) {
    const double r = 0.180625 - q * q;
    return q * polynomial(a, r) / polynomial(b, r);
  }
  double r = q < 0.0 ? p : 1.0 - p;
  r = std::sqrt(-std::log(r));
  double value;
  if (r <= 5.0) {
    r -= 1.6;
    value = polynomial(c, r) / polynomial(d, r);
  } else {
    r -= 5.0;
    value = polynomial(e, r) / polynomial(f, r);
  }
  return q < 0.0 ? -value : value;
}

std::size_t kldParticleCount(std::size_t bins, double error, double quantile) {
  if (bins <= 1) return 1;
  const double z = inverseNormalCdf(quantile);
  const double k = static_cast<double>(bins - 1);
  const double a = 2.0 / (9.0 * k);
  const double b = (1.0 - a) + std::sqrt(a) * z;
  const double n = (k / (2.0 * error)) * ((b * b) * b);
  if (!(n < 1e15)) return static_cast<std::size_t>(1e15);
  return std::max<std::size_t>(1, static_cast<std::size_t>(std::ceil(n)));
}

// --- Detection -----------------------------------------------------------------------------

void ParticleFilter::rememberPriorWeights() {
  const std::size_t n = particles_.size();
  if (priorBuffer_.size() < n) priorBuffer_.resize(n);
  for (std::size_t i = 0; i < n; ++i) priorBuffer_[i] = particles_[i].weight;
}

bool ParticleFilter::explainedByNone(const Observation::SurfaceMeasurement& m) const {
  const map::FrozenWorldMap& worldMap = *tableView_;
  const auto kind = segmentKind(m.kind);
  const double limit = options_.unexplained_reading_cm;
  for (const Particle& particle : particles_) {
    const Pose& p = particle.pose;
    const auto probe = worldMap.probeSensor(kind, p.position.x * 100.0f, p.position.y * 100.0f,
                                            p.heading, m.sensor);
    if (probe.on || static_cast<double>(probe.distance) <= limit) return false;
  }
  return true;
}

bool ParticleFilter::assessFit(const Observation& observation, const Motion* carried,
                               const char* changed) {
  // Called right after scoreWith(): each particle's weight holds its log score, and
  // priorBuffer_ the weights it had before.
  const auto now = clock();
  const auto& measurements = observation.surface_measurements;
  if (!now || !tableView_ || measurements.empty() || particles_.empty()) return false;
  const std::int64_t t = *now;
  const EstimatorOptions& o = options_;

  // Direct evidence; a late observation's sensors were elsewhere, so only readings of now.
  bool unexplained = false;
  if (o.unexplained_reading_cm > 0.0 && carried == nullptr) {
    for (const auto& m : measurements) {
      if (m.detected && explainedByNone(m)) {
        unexplained = true;
        break;
      }
    }
  }

  // The fit follows the surface readings alone: an observed pose's sharp terms would make a
  // wall snap look like a collision. Pose observations re-draw by injection instead.
  if (!hasPoseAxis(observation)) {
    double best = 0.0;  // the score of a pose that explains every reading exactly
    for (std::size_t j = 0; j < measurements.size(); ++j) {
      if (changed != nullptr && changed[j] != 0) {
        best -= std::log(o.edge_sigma_cm);
      } else if (measurements[j].detected) {
        best -= std::log(std::max(measurements[j].sigma_cm, kMinSigmaCm));
      }
    }
    const std::size_t n = particles_.size();
    double maxLog = -std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < n; ++i) maxLog = std::max(maxLog, particles_[i].weight);
    double fit = 0.0;
    if (std::isfinite(maxLog)) {
      double sum = 0.0, total = 0.0;
      for (std::size_t i = 0; i < n; ++i) {
        sum += priorBuffer_[i] * std::exp(particles_[i].weight - maxLog);
        total += priorBuffer_[i];
      }
      if (total > 0.0 && sum > 0.0) {
        fit = std::exp(std::min((maxLog - best) + std::log(sum / total), 0.0));
      }
    }
    if (!fitStarted_ || t < fitUpdateNs_) {
      // The first fit, or a clock that restarted: the averages start from here.
      recovery_.short_fit = fit;
      recovery_.long_fit = fit;
      fitStartNs_ = fitUpdateNs_ = goodFitNs_ = t;
      fitStarted_ = true;
    } else {
      const double dt = seconds(fitUpdateNs_, t);
      recovery_.short_fit += (1.0 - std::exp(-dt / o.fit_short_s)) * (fit - recovery_.short_fit);
      // The baseline learns from normal fits only, so a long spell of bad ones does not
      // become the norm.
      if (!(recovery_.short_fit < o.fit_drop_ratio * recovery_.long_fit)) {
        recovery_.long_fit += (1.0 - std::exp(-dt / o.fit_long_s)) * (fit - recovery_.long_fit);
      }
      fitUpdateNs_ = t;
    }
  }

  const bool fitDropped =
      fitStarted_ && recovery_.short_fit < o.fit_drop_ratio * recovery_.long_fit;
  if (fitStarted_ && !fitDropped) goodFitNs_ = std::max(goodFitNs_, t);
  // The baseline needs its own time constant to settle before the short average is judged
  // against it.
  const bool warm = fitStarted_ && seconds(fitStartNs_, t) >= o.fit_long_s;
  const bool resting = recovery_.has_last && recovery_.last.time_ns <= t &&
                       seconds(recovery_.last.time_ns, t) < o.fit_short_s;
  if (resting || !(unexplained || (warm && fitDropped))) return false;

  CollisionEvent event;
  event.time_ns = t;
  event.cause =
      unexplained ? CollisionEvent::Cause::UnexplainedReading : CollisionEvent::Cause::FitDrop;
  event.short_fit = recovery_.short_fit;
  event.long_fit = recovery_.long_fit;
  event.since_good_fit_s = fitStarted_ ? seconds(goodFitNs_, t) : 0.0;
  recovery_.last = event;
  recovery_.has_last = true;
  ++recovery_.detections;
  // Another collision needs fresh evidence: a new drop, or another unexplained reading.
  recovery_.short_fit = recovery_.long_fit;
  return true;
}

// --- Recovery ------------------------------------------------------------------------------

bool ParticleFilter::explains(const Pose& pose, const Observation& observation,
                              const char* changed) const {
  const map::FrozenWorldMap& worldMap = *tableView_;
  const auto& measurements = observation.surface_measurements;
  for (std::size_t j = 0; j < measurements.size(); ++j) {
    // A reading that just changed sits on an edge, where either answer is right.
    if (changed != nullptr && changed[j] != 0) continue;
    const auto& m = measurements[j];
    const auto probe = worldMap.probeSensor(segmentKind(m.kind), pose.position.x * 100.0f,
                                            pose.position.y * 100.0f, pose.heading, m.sensor);
    if (probe.on != m.detected) return false;
  }
  return true;
}

void ParticleFilter::recover(const Observation& observation, std::span<const RangeReading> ranges,
                             const Motion* carried, const char* changed) {
  const EstimatorOptions& o = options_;
  CollisionEvent& event = recovery_.last;
  const double since = event.since_good_fit_s;
  const double radius =
      std::min(o.recovery_radius_m + o.recovery_radius_per_s * since, kMaxRecoveryRadiusM);
  const double halfTurn = std::min(o.recovery_heading_rad + o.recovery_heading_per_s * since, kPi);
  const Pose centre = estimate_;  // the estimate before this observation

  // The cloud as it stands, resampled to equal weights (grown to the ceiling when adaptive).
  const std::size_t count = o.adaptive_count ? static_cast<std::size_t>(o.max_particles)
                                             : std::max<std::size_t>(particles_.size(), 1);
  systematicResample(rng_.canonical(), count);
  const double wanted = static_cast<double>(count) * o.recovery_share;
  const std::size_t k = std::min(count, static_cast<std::size_t>(std::llround(wanted)));

  // Axes the observation fixes (a wall snap: across the wall and the heading) come from it, the
  // others from the disc around the estimate: along the wall, for a wall contact.
  const Eigen::Vector3d& sigma = observation.sigma;
  const bool useX = std::isfinite(sigma.x());
  const bool useY = std::isfinite(sigma.y());
  const bool useHeading = std::isfinite(sigma.z());
  Gaussian drawX(useX ? std::max(sigma.x(), 1e-6) : 1.0);
  Gaussian drawY(useY ? std::max(sigma.y(), 1e-6) : 1.0);
  Gaussian drawHeading(useHeading ? std::max(sigma.z(), 1e-6) : 1.0);
  const Pose& observed = observation.pose;
  const bool checkReadings = tableView_ && !observation.surface_measurements.empty();
  for (std::size_t i = 0; i < k; ++i) {
    Pose candidate = centre;
    for (int attempt = 0; attempt < kCandidateTries; ++attempt) {
      // Uniform in the disc by rejection from its square: no trigonometry to round.
      double u = 0.0, v = 0.0;
      for (int draw = 0; draw < 64; ++draw) {
        u = 2.0 * rng_.canonical() - 1.0;
        v = 2.0 * rng_.canonical() - 1.0;
        if (u * u + v * v <= 1.0) break;
      }
      const double turn = 2.0 * rng_.canonical() - 1.0;
      candidate.position.x = useX ? asFloat(drawX(rng_)) + observed.position.x
                                  : asFloat(static_cast<double>(centre.position.x) + radius * u);
      candidate.position.y = useY ? asFloat(drawY(rng_)) + observed.position.y
                                  : asFloat(static_cast<double>(centre.position.y) + radius * v);
      candidate.heading =
          useHeading ? asFloat(wrapAngle(
                           static_cast<double>(asFloat(drawHeading(rng_)) + observed.heading)))
                     : asFloat(wrapAngle(static_cast<double>(centre.heading) + halfTurn * turn));
      if (!checkReadings || explains(candidate, observation, changed)) break;
    }
    particles_[i].pose = candidate;
  }
  trigCurrent_ = false;
  // The old weights' history is what failed: every particle is weighed by this observation
  // alone.
  scoreWith(observation, ranges, carried, changed, count);
  normalizeWeights();

  event.estimate = centre;
  event.radius_m = radius;
  event.heading_rad = halfTurn;
  event.redrawn = static_cast<std::uint32_t>(k);
  event.particle_count = static_cast<std::uint32_t>(count);
}

// --- Adaptive cloud size -------------------------------------------------------------------

void ParticleFilter::systematicResample(double u, std::size_t count) {
  // Systematic resampling to `count` particles from one uniform draw u; the weights must be
  // normalised. A target equal to the running sum stays on the current particle.
  const std::size_t n = particles_.size();
  const double step = 1.0 / static_cast<double>(count);
  const double offset = u * step + 0.0;
  resampleBuffer_.clear();
  resampleBuffer_.reserve(count);
  trigCurrent_ = false;
  double cumulative = particles_[0].weight;
  std::size_t j = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const double target = static_cast<double>(i) * step + offset;
    while (target > cumulative && j + 1 < n) {
      ++j;
      cumulative += particles_[j].weight;
    }
    resampleBuffer_.push_back(Particle{particles_[j].pose, step});
  }
  particles_.swap(resampleBuffer_);
}

void ParticleFilter::resampleAdaptive() {
  const EstimatorOptions& o = options_;
  const std::size_t n = particles_.size();
  const double u = rng_.canonical();
  systematicResample(u, n);

  // The bins the resampled cloud occupies.
  if (binBuffer_.size() < n) binBuffer_.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Pose& p = particles_[i].pose;
    const std::uint64_t bx = binIndex(static_cast<double>(p.position.x) * 100.0, o.kld_bin_cm);
    const std::uint64_t by = binIndex(static_cast<double>(p.position.y) * 100.0, o.kld_bin_cm);
    const std::uint64_t bh =
        binIndex(static_cast<double>(p.heading) * (180.0 / kPi), o.kld_bin_deg);
    binBuffer_[i] = (bx << 42) | (by << 21) | bh;
  }
  std::sort(binBuffer_.begin(), binBuffer_.begin() + static_cast<std::ptrdiff_t>(n));
  const auto bins = static_cast<std::size_t>(
      std::unique(binBuffer_.begin(), binBuffer_.begin() + static_cast<std::ptrdiff_t>(n)) -
      binBuffer_.begin());
  const std::size_t target = std::clamp(kldParticleCount(bins, o.kld_error, o.kld_quantile),
                                        static_cast<std::size_t>(o.min_particles),
                                        static_cast<std::size_t>(o.max_particles));
  if (target == n) return;
  // Drawn again from the weighted cloud with the same offset: the walk only changes its step.
  particles_.swap(resampleBuffer_);
  systematicResample(u, target);
}

}  // namespace libdrom::localization
