// The collision detector and its re-draw. Every draw comes from the filter's generator in a
// fixed order and every rounding is deliberate, so seeded runs repeat bit for bit (built with
// -ffp-contract=off).

#include "libdrom/localization/recovery/collision_detector.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "redraw_region.hpp"

namespace libdrom::localization {
namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kMaxRecoveryRadiusM = 1.0;
// Candidates drawn for one re-drawn particle before the last one is kept as it is: enough that
// a line reading which only a thin band of the disc explains is usually matched.
constexpr int kCandidateTries = 32;
// Headings within a turn's slack are tried this far apart: the line sensors, 8 cm ahead of the
// centre, move 1.4 mm for a degree, and a distance cone's 12.5 degrees cover a degree's shift.
constexpr double kSlackStepRad = kPi / 180.0;
// A fit drop waits while the slack is above this: below it no reading can tell a turn's lag.
constexpr double kSlackResolvedRad = kPi / 180.0;
// However long a spin, the headings tried stay this many steps either side.
constexpr int kMaxSlackSteps = 16;

float asFloat(double value) {
  return static_cast<float>(value);
}

double seconds(std::int64_t from, std::int64_t to) {
  if (to <= from) return 0.0;
  return static_cast<double>(static_cast<std::uint64_t>(to) - static_cast<std::uint64_t>(from)) *
         1e-9;
}

bool hasPoseAxis(const Observation& observation) {
  const Eigen::Vector3d& s = observation.sigma;
  return std::isfinite(s.x()) || std::isfinite(s.y()) || std::isfinite(s.z());
}

// The heading offsets tried within a turn's slack, nearest first (0 is the particle's own).
std::vector<double> slackOffsets(double slack) {
  std::vector<double> offsets{0.0};
  if (!(slack > 0.0)) return offsets;
  const int steps =
      std::clamp(static_cast<int>(std::ceil(slack / kSlackStepRad)), 1, kMaxSlackSteps);
  for (int j = 1; j <= steps; ++j) {
    const double offset = slack * static_cast<double>(j) / static_cast<double>(steps);
    offsets.push_back(offset);
    offsets.push_back(-offset);
  }
  return offsets;
}

// Whether no particle explains a reading that is on, at its own heading or any offset of
// `offsets`: for every one the sensor lies off its band and farther than `limit` from the
// nearest segment.
bool explainedByNone(std::span<const Particle> cloud, const map::FrozenWorldMap& worldMap,
                     const Observation::SurfaceMeasurement& m, double limit,
                     std::span<const double> offsets) {
  const auto kind =
      m.kind == Observation::SurfaceKind::WALL ? map::SegmentKind::WALL : map::SegmentKind::LINE;
  // The particles' own headings first: with no slack that is the whole test.
  for (const double offset : offsets) {
    for (const Particle& particle : cloud) {
      const Pose& p = particle.pose;
      const float heading =
          offset == 0.0 ? p.heading : asFloat(wrapAngle(static_cast<double>(p.heading) + offset));
      const auto probe = worldMap.probeSensor(kind, p.position.x * 100.0f, p.position.y * 100.0f,
                                              heading, m.sensor);
      if (probe.on || static_cast<double>(probe.distance) <= limit) return false;
    }
  }
  return true;
}

}  // namespace

void CollisionDetector::rememberPriorWeights(std::span<const Particle> cloud) {
  const std::size_t n = cloud.size();
  if (prior_.size() < n) prior_.resize(n);
  for (std::size_t i = 0; i < n; ++i) prior_[i] = cloud[i].weight;
}

bool CollisionDetector::rangesUnexplained(std::span<const Particle> cloud,
                                          const RangeLikelihood& ranges, const double* sines,
                                          const double* cosines, double slack) const {
  const double limit = options_.unexplained_range_sigmas;
  if (!(limit > 0.0) || !ranges.active() || cloud.empty()) return false;
  const std::vector<double> offsets = slackOffsets(slack);
  for (std::size_t k = 0; k < ranges.count(); ++k) {
    bool explained = false;
    for (const double offset : offsets) {
      // Each particle's heading turned by the offset, from its own sine and cosine.
      const double so = offset == 0.0 ? 0.0 : std::sin(offset);
      const double co = offset == 0.0 ? 1.0 : std::cos(offset);
      for (std::size_t i = 0; i < cloud.size() && !explained; ++i) {
        const Pose& p = cloud[i].pose;
        const double sine = offset == 0.0 ? sines[i] : sines[i] * co + cosines[i] * so;
        const double cosine = offset == 0.0 ? cosines[i] : cosines[i] * co - sines[i] * so;
        explained = !(ranges.beyondWallSigmas(k, p.position.x * 100.0f, p.position.y * 100.0f, sine,
                                              cosine) > limit);
      }
      if (explained) break;
    }
    if (!explained) return true;
  }
  return false;
}

bool CollisionDetector::assess(std::span<const Particle> scored, const map::FrozenWorldMap& map,
                               const Observation& observation, double bestScore, std::int64_t now,
                               bool late, bool rangeEvidence, bool anchorEvidence) {
  const auto& measurements = observation.surface_measurements;
  const std::int64_t t = now;
  const CollisionOptions& o = options_;
  RecoveryStatus& status = status_;
  FitClocks& c = clocks_;

  // Right after a turn the cloud's heading may lag the robot's; evidence is judged with its
  // headings widened by that much.
  const double slack = turnSlack(t);
  // Direct evidence; a late observation's sensors were elsewhere, so only readings of now.
  bool unexplained = (rangeEvidence || anchorEvidence) && !late;
  if (o.unexplained_reading_cm > 0.0 && !late && !unexplained) {
    const std::vector<double> offsets = slackOffsets(slack);
    for (const auto& m : measurements) {
      if (m.detected && explainedByNone(scored, map, m, o.unexplained_reading_cm, offsets)) {
        unexplained = true;
        break;
      }
    }
  }

  // The fit follows the surface readings alone: an observed pose's sharp terms would make a
  // wall snap look like a collision. Pose observations re-draw by injection instead.
  if (measurements.empty()) {
    // Distance readings alone: the hold-off is timed from the first of them too.
    if (!c.fit_started) {
      c.fit_start_ns = c.fit_update_ns = c.good_fit_ns = t;
      c.fit_started = true;
    }
  } else if (!hasPoseAxis(observation)) {
    const double best = bestScore;  // the score of a pose that explains every reading exactly
    const std::size_t n = scored.size();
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
        fit = std::exp(std::min((maxLog - best) + std::log(sum / total), 0.0));
      }
    }
    if (!c.fit_started || t < c.fit_update_ns) {
      // The first fit, or a clock that restarted: the averages start from here.
      status.short_fit = fit;
      status.long_fit = fit;
      c.fit_start_ns = c.fit_update_ns = c.good_fit_ns = t;
      c.fit_started = true;
    } else {
      const double dt = seconds(c.fit_update_ns, t);
      status.short_fit += (1.0 - std::exp(-dt / o.fit_short_s)) * (fit - status.short_fit);
      // The baseline learns from normal fits only, so a long spell of bad ones does not
      // become the norm.
      if (!(status.short_fit < o.fit_drop_ratio * status.long_fit)) {
        status.long_fit += (1.0 - std::exp(-dt / o.fit_long_s)) * (fit - status.long_fit);
      }
      c.fit_update_ns = t;
    }
  }

  const bool fitDropped = c.fit_started && status.short_fit < o.fit_drop_ratio * status.long_fit;
  if (c.fit_started && !fitDropped) c.good_fit_ns = std::max(c.good_fit_ns, t);
  // The baseline needs its own time constant to settle before the short average is judged
  // against it; with the hold-off, the hold-off instead, which a re-anchor restarts.
  const bool holdoff = o.detect_holdoff_s > 0.0;
  const bool warm =
      c.fit_started && seconds(c.fit_start_ns, t) >= (holdoff ? o.detect_holdoff_s : o.fit_long_s);
  const bool resting = status.has_last && status.last.time_ns <= t &&
                       seconds(status.last.time_ns, t) < o.fit_short_s;
  // Evidence from the odometry's own gyro is taken once, whether or not it counts now.
  const bool turned = std::exchange(turnEvidence_, false);
  turnDifference_ = turnVariance_ = 0.0;
  // Neither the gyro nor an anchor that contradicts the cloud waits for the fit to settle.
  if (holdoff && !warm && !turned && !(anchorEvidence && !late)) return false;
  // A fit drop while the heading may still lag a turn is what the lag alone gives: it waits
  // for the readings to have corrected the heading.
  const bool lagging = slack > kSlackResolvedRad;
  if (resting || !(unexplained || turned || (warm && fitDropped && !lagging))) return false;

  CollisionEvent event;
  event.time_ns = t;
  event.cause = unexplained ? CollisionEvent::Cause::UnexplainedReading
                : turned    ? CollisionEvent::Cause::TurnDisagreement
                            : CollisionEvent::Cause::FitDrop;
  event.short_fit = status.short_fit;
  event.long_fit = status.long_fit;
  event.since_good_fit_s = c.fit_started ? seconds(c.good_fit_ns, t) : 0.0;
  status.last = event;
  status.has_last = true;
  ++status.detections;
  // Another collision needs fresh evidence: a new drop, or another unexplained reading.
  status.short_fit = status.long_fit;
  return true;
}

bool CollisionDetector::anchorDisagrees(const Observation& observation, const Pose& estimate,
                                        const Eigen::Matrix3d& covariance, std::int64_t now) const {
  const double limit = options_.anchor_disagreement_sigmas;
  if (!judgesAnchors() || !(limit > 0.0)) return false;
  const Eigen::Vector3d& sigma = observation.sigma;
  const Pose& observed = observation.pose;
  const double off[3] = {
      static_cast<double>(estimate.position.x) - static_cast<double>(observed.position.x),
      static_cast<double>(estimate.position.y) - static_cast<double>(observed.position.y),
      // A turn's lag is no shove.
      std::max(std::fabs(wrapAngle(static_cast<double>(estimate.heading) -
                                   static_cast<double>(observed.heading))) -
                   turnSlack(now),
               0.0)};
  for (int k = 0; k < 3; ++k) {
    if (!std::isfinite(sigma[k])) continue;
    const double variance = sigma[k] * sigma[k] + std::max(covariance(k, k), 0.0);
    if (!std::isfinite(off[k]) || !(variance > 0.0)) continue;
    if (std::fabs(off[k]) > limit * std::sqrt(variance)) return true;
  }
  return false;
}

void CollisionDetector::noteAnchor(const Observation& observation, std::int64_t now) {
  if (hasPoseAxis(observation)) noteRelocated(now);
}

void CollisionDetector::noteRelocated(std::int64_t now) {
  if (!(options_.detect_holdoff_s > 0.0) || !clocks_.fit_started) return;
  // The fit's clock starts again from the anchor (the hold-off is timed from it); what the
  // cloud explained before the snap says nothing about the cloud after it.
  clocks_.fit_start_ns = std::max(clocks_.fit_start_ns, now);
  status_.short_fit = status_.long_fit;
}

void CollisionDetector::noteTurnDisagreement(double disagreement, double difference,
                                             double variance) {
  const double limit = options_.turn_disagreement_collision;
  if (limit <= 0.0) return;
  if (std::fabs(disagreement) > limit) turnEvidence_ = true;
  turnDifference_ += difference;
  turnVariance_ += variance;
  if (turnVariance_ > 0.0 && std::fabs(turnDifference_) > limit * std::sqrt(turnVariance_)) {
    turnEvidence_ = true;
  }
}

void CollisionDetector::noteTurn(double turn, std::int64_t now) {
  const double share = options_.detect_turn_share;
  if (!(share > 0.0) || turn == 0.0) return;
  clocks_.turn_slack = turnSlack(now) + share * std::fabs(turn);
  clocks_.turn_slack_ns = std::max(clocks_.turn_slack_ns, now);
}

double CollisionDetector::turnSlack(std::int64_t now) const {
  const double slack = clocks_.turn_slack;
  if (!(slack > 0.0)) return 0.0;
  return slack * std::exp(-seconds(clocks_.turn_slack_ns, now) / options_.fit_short_s);
}

double CollisionDetector::redrawRadius() const {
  const CollisionOptions& o = options_;
  return std::min(o.recovery_radius_m + o.recovery_radius_per_s * status_.last.since_good_fit_s,
                  kMaxRecoveryRadiusM);
}

double CollisionDetector::redrawHalfTurn() const {
  const CollisionOptions& o = options_;
  return std::min(o.recovery_heading_rad + o.recovery_heading_per_s * status_.last.since_good_fit_s,
                  kPi);
}

void CollisionDetector::redraw(std::span<Particle> particles, std::size_t cloudSize,
                               const Pose& centre, const Observation& observation, Mt19937& rng,
                               const std::function<bool(const Pose&)>& explains) {
  const double radius = redrawRadius();
  const double halfTurn = redrawHalfTurn();
  const detail::RedrawRegion region{centre, radius, halfTurn};
  detail::RegionDraw draw(region, observation);
  for (Particle& particle : particles) {
    Pose candidate = centre;
    for (int attempt = 0; attempt < kCandidateTries; ++attempt) {
      candidate = draw(rng);
      if (explains(candidate)) break;
    }
    particle.pose = candidate;
  }
  noteRedraw(centre, radius, halfTurn, particles.size(), cloudSize);
}

void CollisionDetector::noteRedraw(const Pose& centre, double radius, double halfTurn,
                                   std::size_t redrawn, std::size_t cloudSize) {
  CollisionEvent& event = status_.last;
  event.estimate = centre;
  event.radius_m = radius;
  event.heading_rad = halfTurn;
  event.redrawn = static_cast<std::uint32_t>(redrawn);
  event.particle_count = static_cast<std::uint32_t>(cloudSize);
}

}  // namespace libdrom::localization
