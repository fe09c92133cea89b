// The beacon likelihood and the lidar part's bookkeeping. Built with -ffp-contract=off like the
// rest of the filter: every rounding below is part of the determinism contract.

#include "libdrom/localization/sensors/beacon_likelihood.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "../exact_sincos.hpp"
#include "../motion/late_measurement.hpp"
#include "lanes.hpp"
#include "scoring.hpp"

namespace libdrom::localization {
namespace {

using namespace detail::lanes;

constexpr double kLogSqrtTwoPi = 0.91893853320467274;
// A post farther than this from a detection's centre explains none of its returns: at the
// lidar's noise the product of its points' densities is far below the clutter's.
constexpr double kGateCm = 30.0;
// At most this many returns of one object are scored (evenly spaced): a near post seen by many
// points tells no more than a few dozen of them, and the cost stays bounded.
constexpr std::uint32_t kMaxScoredPoints = 24;
// The beacon posts' circles are detected with their own radius; a cluster may be a little wider
// than a post (its edges' noise).
constexpr std::uint32_t kMinPoints = 2;

// exp of a term this far below the largest is under 2^-57: fifteen of them beside a 1 are lost
// in the sum's rounding.
constexpr double kNegligibleGap = -40.0;

// log(sum over k of exp(terms[k] - largest)), bit for bit as that sum taken in order gives it
// (exp(0) is exactly 1, and a sum of 1 and terms lost in its rounding is exactly 1).
double logShare(const double* terms, std::size_t count, double largest) {
  std::size_t ties = 0;
  bool decided = true;
  for (std::size_t k = 0; k < count && decided; ++k) {
    const double gap = terms[k] - largest;
    if (gap == 0.0) {
      ++ties;
    } else if (!(gap < kNegligibleGap)) {
      decided = false;  // also a NaN
    }
  }
  if (decided && ties == 1) return 0.0;
  if (decided && ties > 1) return std::log(static_cast<double>(ties));
  double sum = 0.0;
  for (std::size_t k = 0; k < count; ++k) {
    const double gap = terms[k] - largest;
    sum += gap == 0.0 ? 1.0 : std::exp(gap);
  }
  return std::log(sum);
}

// Detections scored together: their terms first, then the exps, then the logs, so that the
// library calls of one detection need not wait for the square roots of the next.
constexpr std::size_t kBatch = 8;
// At most this many terms per detection: the clutter and fifteen posts.
constexpr std::size_t kTerms = 16;

struct StepPose {
  std::int64_t time_ns;
  double x, y, heading;  // robot frame at the scan's start, cm and rad
  double sine, cosine;
};

// Every point of `scan` moved into the robot's frame at its start by the odometry's own steps,
// each taken at a constant speed and turn rate over its interval: a robot that starts turning
// halfway through a revolution is de-skewed as it moved, not at the revolution's mean rate.
// Points measured after the clock are placed as where the robot was last known.
void deskewByHistory(const LidarScan& scan, OdometryHistory& history, std::vector<ScanPoint>& out) {
  const Stretch stretch = history.since(scan.start_time_ns);
  std::vector<StepPose> poses;
  poses.push_back({scan.start_time_ns, 0.0, 0.0, 0.0, 0.0, 1.0});
  std::int64_t from = scan.start_time_ns;
  for (std::size_t j = 0; j < stretch.steps.size(); ++j) {
    const HistoryStep& step = stretch.steps[j];
    const StepPose& last = poses.back();
    // The first step's motion is already its share after the capture.
    StepPose next{step.time_ns,
                  last.x + 100.0 * (last.cosine * step.forward - last.sine * step.left),
                  last.y + 100.0 * (last.sine * step.forward + last.cosine * step.left),
                  last.heading + step.turn,
                  0.0,
                  1.0};
    const float heading = static_cast<float>(next.heading);
    detail::sinCosExact(&heading, 1, &next.sine, &next.cosine);
    poses.push_back(next);
    from = step.time_ns;
  }
  (void)from;
  const std::size_t size = scan.size();
  out.assign(size, ScanPoint{std::numeric_limits<double>::quiet_NaN(),
                             std::numeric_limits<double>::quiet_NaN()});
  std::vector<float> angles;
  std::vector<std::size_t> index;
  std::vector<std::size_t> stepOf;
  std::vector<double> shareOf;
  float yaw = scan.mount.yaw_rad;
  double yawSin = 0.0, yawCos = 1.0;
  detail::sinCosExact(&yaw, 1, &yawSin, &yawCos);
  std::size_t j = 1;
  for (std::size_t k = 0; k < size; ++k) {
    if (!scan.hasReturn(k)) continue;
    const std::int64_t t = scan.pointTimeNs(k);
    while (j < poses.size() && poses[j].time_ns < t) ++j;
    double share = 1.0;
    std::size_t step = poses.size() - 1;
    if (j < poses.size()) {
      step = j;
      const std::int64_t span = poses[j].time_ns - poses[j - 1].time_ns;
      share = span > 0 ? static_cast<double>(t - poses[j - 1].time_ns) / static_cast<double>(span)
                       : 1.0;
    }
    index.push_back(k);
    stepOf.push_back(step);
    shareOf.push_back(share);
    angles.push_back(static_cast<float>(wrapAngle(scan.angle(k))));
  }
  const std::size_t n = index.size();
  // The heading at each point's time, then the points' own angles: one batch.
  std::vector<float> all(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t step = stepOf[i];
    const StepPose& a = step > 0 ? poses[step - 1] : poses[0];
    const StepPose& b = poses[step];
    const double heading =
        step > 0 && shareOf[i] < 1.0 ? a.heading + shareOf[i] * (b.heading - a.heading) : b.heading;
    all[i] = static_cast<float>(heading);
    all[n + i] = angles[i];
  }
  std::vector<double> sines(2 * n), cosines(2 * n);
  detail::sinCosExact(all.data(), 2 * n, sines.data(), cosines.data());
  const double forward = scan.mount.offset.forward_cm;
  const double strafe = scan.mount.offset.strafe_cm;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t step = stepOf[i];
    const StepPose& a = step > 0 ? poses[step - 1] : poses[0];
    const StepPose& b = poses[step];
    const double s = step > 0 ? shareOf[i] : 1.0;
    const double x = a.x + s * (b.x - a.x);
    const double y = a.y + s * (b.y - a.y);
    const double range = scan.ranges_cm[index[i]];
    const double lx = range * cosines[n + i];
    const double ly = range * sines[n + i];
    const double rx = forward + (yawCos * lx - yawSin * ly);
    const double ry = strafe + (yawSin * lx + yawCos * ly);
    out[index[i]] = {x + (cosines[i] * rx - sines[i] * ry), y + (sines[i] * rx + cosines[i] * ry)};
  }
}

// For each of L poses, the sum over `returns` (in order) of the squared distance of each from
// the post's circle.
template <std::size_t L>
void squareSums(std::span<const ScanPoint> returns, const BeaconLikelihood::Post& post,
                const double* x, const double* y, const double* sine, const double* cosine,
                double* out) {
  if constexpr (L % 2 == 0) {
    constexpr std::size_t kPairs = L / 2;
    Pair xs[kPairs], ys[kPairs], ss[kPairs], cs[kPairs], sums[kPairs];
    for (std::size_t h = 0; h < kPairs; ++h) {
      xs[h] = Pair{x[2 * h], x[2 * h + 1]};
      ys[h] = Pair{y[2 * h], y[2 * h + 1]};
      ss[h] = Pair{sine[2 * h], sine[2 * h + 1]};
      cs[h] = Pair{cosine[2 * h], cosine[2 * h + 1]};
      sums[h] = Pair{0.0, 0.0};
    }
    for (const ScanPoint& q : returns) {
      const Pair qx = Pair{q.x_cm, q.x_cm};
      const Pair qy = Pair{q.y_cm, q.y_cm};
      for (std::size_t h = 0; h < kPairs; ++h) {
        const Pair px = xs[h] + (cs[h] * qx - ss[h] * qy) - post.x_cm;
        const Pair py = ys[h] + (ss[h] * qx + cs[h] * qy) - post.y_cm;
        const Pair e = sqrtOf(px * px + py * py) - post.radius_cm;
        sums[h] += e * e;
      }
    }
    for (std::size_t h = 0; h < kPairs; ++h) {
      out[2 * h] = sums[h][0];
      out[2 * h + 1] = sums[h][1];
    }
  } else {
    for (std::size_t l = 0; l < L; ++l) {
      double squares = 0.0;
      for (const ScanPoint& q : returns) {
        const double px = x[l] + (cosine[l] * q.x_cm - sine[l] * q.y_cm) - post.x_cm;
        const double py = y[l] + (sine[l] * q.x_cm + cosine[l] * q.y_cm) - post.y_cm;
        const double e = std::sqrt(px * px + py * py) - post.radius_cm;
        squares += e * e;
      }
      out[l] = squares;
    }
  }
}

// The scan's log likelihood at L poses (x, y in cm, the heading's sine and cosine), each lane
// by the same operations in the same order as a pose alone. Where the lanes' gates hold the
// same posts the lanes run in lockstep, their chains side by side (and vectorised); else one
// after the other.
template <std::size_t L>
void scorePoses(std::span<const BeaconLikelihood::Detection> detections,
                std::span<const ScanPoint> points, std::span<const BeaconLikelihood::Post> posts,
                const double* x, const double* y, const double* sine, const double* cosine,
                double* out) {
  using Detection = BeaconLikelihood::Detection;
  using Post = BeaconLikelihood::Post;
  const bool masks = posts.size() <= 64;
  double score[L] = {};
  for (std::size_t start = 0; start < detections.size(); start += kBatch) {
    const std::size_t n = std::min(kBatch, detections.size() - start);
    // Lane l's detection i at l * kBatch + i.
    double largest[L * kBatch];
    double shares[L * kBatch];
    // The clutter and one post, either first: the sum is 1 + exp(smaller - larger).
    double gaps[L * kBatch];
    std::size_t pending[L * kBatch];
    std::size_t pendingCount = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const Detection& d = detections[start + i];
      // log-sum-exp over the clutter and the posts within the gate, the largest term first.
      double terms[L][kTerms];
      std::size_t count[L];
      double cx[L], cy[L];
      for (std::size_t l = 0; l < L; ++l) {
        cx[l] = x[l] + (cosine[l] * d.x_cm - sine[l] * d.y_cm);
        cy[l] = y[l] + (sine[l] * d.x_cm + cosine[l] * d.y_cm);
        terms[l][0] = d.log_clutter;
        count[l] = 1;
      }
      const auto inGate = [&](std::size_t l, const Post& post) {
        const double gx = cx[l] - post.x_cm;
        const double gy = cy[l] - post.y_cm;
        return !(gx * gx + gy * gy > kGateCm * kGateCm);
      };
      std::uint64_t gated[L] = {};
      bool lockstep = masks;
      if constexpr (L % 2 == 0) {
        // The same gate tests, two lanes at a time.
        if (lockstep) {
          Pair cxs[L / 2], cys[L / 2];
          for (std::size_t h = 0; h < L / 2; ++h) {
            cxs[h] = Pair{cx[2 * h], cx[2 * h + 1]};
            cys[h] = Pair{cy[2 * h], cy[2 * h + 1]};
          }
          for (std::size_t j = 0; j < posts.size(); ++j) {
            for (std::size_t h = 0; h < L / 2; ++h) {
              const Pair gx = cxs[h] - posts[j].x_cm;
              const Pair gy = cys[h] - posts[j].y_cm;
              const auto outside = gx * gx + gy * gy > kGateCm * kGateCm;
              gated[2 * h] |= std::uint64_t{outside[0] == 0} << j;
              gated[2 * h + 1] |= std::uint64_t{outside[1] == 0} << j;
            }
          }
          for (std::size_t l = 1; l < L; ++l) lockstep = lockstep && gated[l] == gated[0];
        }
      } else {
        for (std::size_t l = 0; l < L && lockstep; ++l) {
          for (std::size_t j = 0; j < posts.size(); ++j) {
            if (inGate(l, posts[j])) gated[l] |= std::uint64_t{1} << j;
          }
          lockstep = gated[l] == gated[0];
        }
      }
      if (lockstep) {
        std::size_t c = 1;
        for (std::uint64_t m = gated[0]; m != 0 && c < kTerms; m &= m - 1, ++c) {
          const Post& post = posts[static_cast<std::size_t>(std::countr_zero(m))];
          double squares[L];
          squareSums<L>(points.subspan(d.first, d.count), post, x, y, sine, cosine, squares);
          for (std::size_t l = 0; l < L; ++l) {
            terms[l][c] = d.log_hit - 0.5 * (squares[l] * d.inverse_variance);
          }
        }
        for (std::size_t l = 0; l < L; ++l) count[l] = c;
      } else {
        for (std::size_t l = 0; l < L; ++l) {
          for (const Post& post : posts) {
            if (count[l] == kTerms) break;
            if (!inGate(l, post)) continue;
            double squares = 0.0;
            for (std::uint32_t k = 0; k < d.count; ++k) {
              const ScanPoint& q = points[d.first + k];
              const double px = x[l] + (cosine[l] * q.x_cm - sine[l] * q.y_cm) - post.x_cm;
              const double py = y[l] + (sine[l] * q.x_cm + cosine[l] * q.y_cm) - post.y_cm;
              const double e = std::sqrt(px * px + py * py) - post.radius_cm;
              squares += e * e;
            }
            terms[l][count[l]++] = d.log_hit - 0.5 * (squares * d.inverse_variance);
          }
        }
      }
      for (std::size_t l = 0; l < L; ++l) {
        const double* t = terms[l];
        double top = t[0];
        for (std::size_t c = 1; c < count[l]; ++c) top = std::max(top, t[c]);
        const std::size_t at = l * kBatch + i;
        largest[at] = top;
        shares[at] = 0.0;  // log(exp(0)), and a sum that is exactly 1
        if (count[l] == 2 && std::isfinite(top)) {
          const double gap = -std::abs(t[1] - t[0]);
          if (!(gap < kNegligibleGap)) {
            gaps[pendingCount] = gap;
            pending[pendingCount++] = at;
          }
        } else if (count[l] > 1) {
          shares[at] = logShare(t, count[l], top);
        }
      }
    }
    double sums[L * kBatch];
    for (std::size_t p = 0; p < pendingCount; ++p) sums[p] = 1.0 + std::exp(gaps[p]);
    for (std::size_t p = 0; p < pendingCount; ++p) shares[pending[p]] = std::log(sums[p]);
    for (std::size_t l = 0; l < L; ++l) {
      for (std::size_t i = 0; i < n; ++i)
        score[l] += largest[l * kBatch + i] + shares[l * kBatch + i];
    }
  }
  for (std::size_t l = 0; l < L; ++l) out[l] = score[l];
}

// Particles scored side by side: a block of the scoring loop.
constexpr std::size_t kLanes = detail::kScoreBlock;

}  // namespace

double BeaconLikelihood::logLikelihood(double x_cm, double y_cm, double sine, double cosine) const {
  double score = 0.0;
  scorePoses<1>(detections_, points_, posts_, &x_cm, &y_cm, &sine, &cosine, &score);
  return score;
}

void BeaconLikelihood::addToBlock(double* scores, const SensedPose* at, std::size_t count) const {
  std::size_t i = 0;
  for (; i + kLanes <= count; i += kLanes) {
    double x[kLanes], y[kLanes], sines[kLanes], cosines[kLanes], terms[kLanes];
    for (std::size_t l = 0; l < kLanes; ++l) {
      const SensedPose& p = at[i + l];
      x[l] = static_cast<double>(p.pose.position.x * 100.0f);
      y[l] = static_cast<double>(p.pose.position.y * 100.0f);
      sines[l] = p.sine;
      cosines[l] = p.cosine;
    }
    scorePoses<kLanes>(detections_, points_, posts_, x, y, sines, cosines, terms);
    for (std::size_t l = 0; l < kLanes; ++l) scores[i + l] = scores[i + l] + terms[l];
  }
  for (; i < count; ++i) scores[i] = addTo(scores[i], at[i]);
}

void LidarBeacons::setPosts(const map::BeaconMap& beacons, std::string_view side) {
  const map::BeaconSide* found = beacons.side(side);
  if (found == nullptr) {
    throw std::invalid_argument(
        fmt::format("beacon map '{}' has no side named '{}'", beacons.name, std::string(side)));
  }
  std::vector<BeaconLikelihood::Post> posts;
  for (const map::BeaconPost& p : found->posts) {
    posts.push_back({static_cast<double>(p.x_cm), static_cast<double>(p.y_cm),
                     static_cast<double>(p.radius_cm)});
  }
  posts_ = std::move(posts);
  beaconMap_ = std::make_shared<const map::BeaconMap>(beacons);
  side_ = std::string(side);
  width_cm_ = beacons.width_cm;
  height_cm_ = beacons.height_cm;
}

void LidarBeacons::check(const LidarScan& scan, std::optional<std::int64_t> captureTimeNs) const {
  validateLidarScan(scan);
  if (captureTimeNs && *captureTimeNs != scan.start_time_ns) {
    throw std::invalid_argument(fmt::format(
        "a measurement with a lidar scan is captured when the scan starts ({} ns), not at {} ns",
        scan.start_time_ns, *captureTimeNs));
  }
  if (scoresBeacons(options_.lidar_model) && posts_.empty()) {
    throw std::invalid_argument(
        "a lidar scan scored against beacons needs the beacon posts: set the beacon map first");
  }
  if (scoresWalls(options_.lidar_model) && field_ == nullptr) {
    throw std::invalid_argument(
        "a lidar scan scored against the walls needs the table map: build the filter with one");
  }
}

void LidarBeacons::setWalls(const map::WorldMap& table) {
  if (scoresWalls(options_.lidar_model)) field_ = std::make_shared<const map::DistanceField>(table);
}

std::optional<std::int64_t> LidarBeacons::begin(const LidarScan& scan, OdometryHistory& history) {
  const auto clock = history.clock();
  const bool late = clock && scan.start_time_ns < *clock;
  detections_.clear();
  scored_.clear();
  points_.clear();
  walls_.reset();
  returns_.clear();
  mount_ = scan.mount;
  motion_ =
      late ? revolutionMotion(history, scan.start_time_ns, scan.revolution_ns) : RevolutionMotion{};
  scanning_ = true;
  if (options_.lidar_model == LidarModel::Off) return late ? clock : std::nullopt;
  const std::optional<std::int64_t> capture =
      late ? std::optional<std::int64_t>(scan.start_time_ns) : std::nullopt;
  if (!scoresBeacons(options_.lidar_model)) {
    // The walls alone: the returns de-skewed as the circles' would be, without the circles.
    if (late) {
      deskewByHistory(scan, history, scanPoints_);
      walls_.emplace(scan, scanPoints_, field_.get(), wallOptions_);
    } else {
      walls_.emplace(scan, motion_, field_.get(), wallOptions_);
    }
    return capture;
  }

  CircleDetectionOptions circles;
  circles.min_points = kMinPoints;
  circles.known_radius_cm = static_cast<float>(posts_.front().radius_cm);
  circles.max_radius_cm = std::max(circles.max_radius_cm, circles.known_radius_cm);
  circles.min_radius_cm = std::min(circles.min_radius_cm, circles.known_radius_cm);
  // Wall pieces the noise cut off, wall ends and corners are no posts (a lidar mounted low).
  circles.range_sigma_cm = static_cast<float>(options_.lidar_sigma_cm);
  circles.range_sigma_share = static_cast<float>(options_.lidar_sigma_share);
  if (late) {
    deskewByHistory(scan, history, scanPoints_);
    detections_ = detectDeskewedCircles(scan, scanPoints_, circles);
  } else {
    detections_ = detectCircles(scan, motion_, circles, &scanPoints_);
  }

  const double clutter = options_.lidar_clutter_weight;
  const double logClutter = std::log(clutter);
  const double logPostShare = std::log((1.0 - clutter) / static_cast<double>(posts_.size()));
  const double logRange = std::log(static_cast<double>(scan.max_range_cm));
  const std::size_t size = scan.size();
  for (const CircleDetection& d : detections_) {
    BeaconLikelihood::Detection s{};
    s.x_cm = d.x_cm;
    s.y_cm = d.y_cm;
    s.first = static_cast<std::uint32_t>(points_.size());
    // The cluster's returns, wrapping past the scan's end, every stride-th of them.
    std::vector<std::size_t> members;
    for (std::uint32_t k = 0, seen = 0; seen < d.point_count && k < size; ++k) {
      const std::size_t index = (d.first_point + k) % size;
      if (!scan.hasReturn(index)) continue;
      members.push_back(index);
      ++seen;
    }
    const std::size_t stride = (members.size() + kMaxScoredPoints - 1) / kMaxScoredPoints;
    for (std::size_t k = 0; k < members.size(); k += std::max<std::size_t>(stride, 1)) {
      points_.push_back(scanPoints_[members[k]]);
    }
    s.count = static_cast<std::uint32_t>(points_.size()) - s.first;
    const double sigma = options_.lidar_sigma_cm + options_.lidar_sigma_share * d.range_cm;
    const double m = static_cast<double>(s.count);
    s.inverse_variance = 1.0 / (sigma * sigma);
    s.log_hit = logPostShare - m * (std::log(sigma) + kLogSqrtTwoPi);
    s.log_clutter = logClutter - m * logRange;
    scored_.push_back(s);
  }
  if (options_.lidar_beam_returns) {
    returns_.prepare(scan, late ? &history : nullptr, detections_, posts_,
                     {options_.lidar_sigma_cm, options_.lidar_sigma_share,
                      options_.lidar_beam_sigma_rad, options_.lidar_clutter_weight});
  }
  if (scoresWalls(options_.lidar_model))
    walls_.emplace(scan, scanPoints_, field_.get(), wallOptions_);
  return capture;
}

BeaconLikelihood LidarBeacons::scorer() const {
  if (!scanning_ || !scoresBeacons(options_.lidar_model)) return {};
  return BeaconLikelihood(scored_, points_, posts_);
}

void LidarBeacons::finish(const Pose& now, const Stretch* carried) {
  opponents_.clear();
  if (scanning_ && scoresBeacons(options_.lidar_model)) {
    Pose estimate = now;
    if (carried != nullptr) {
      std::vector<Pose> back;
      std::vector<float> angles;
      std::vector<double> trig;
      const Particle particle{now, 1.0};
      detail::carryBack(std::span(&particle, 1), 1, *carried, back, angles, trig);
      estimate = back.front();
    }
    const float heading = estimate.heading;
    double sine = 0.0, cosine = 0.0;
    detail::sinCosExact(&heading, 1, &sine, &cosine);
    const double x = static_cast<double>(estimate.position.x * 100.0f);
    const double y = static_cast<double>(estimate.position.y * 100.0f);
    const double gate = options_.lidar_opponent_gate_cm;
    for (const CircleDetection& d : detections_) {
      const double cx = x + (cosine * d.x_cm - sine * d.y_cm);
      const double cy = y + (sine * d.x_cm + cosine * d.y_cm);
      const bool post = std::any_of(posts_.begin(), posts_.end(), [&](const auto& p) {
        const double dx = cx - p.x_cm;
        const double dy = cy - p.y_cm;
        return dx * dx + dy * dy <= gate * gate;
      });
      if (!post) opponents_.push_back({cx, cy, d.time_ns, d.point_count});
    }
  }
  scanning_ = false;
}

RevolutionMotion revolutionMotion(OdometryHistory& history, std::int64_t startNs,
                                  std::int64_t revolutionNs) {
  const auto clock = history.clock();
  if (!clock || startNs >= *clock) return {};
  try {
    history.checkCapture(startNs);
  } catch (const std::invalid_argument&) {
    return {};
  }
  const std::int64_t endNs = std::min(*clock, startNs + revolutionNs);
  // Start to now, less end to now (composed in the frame at the start).
  const Stretch all = history.since(startNs);
  const double forward = all.forward, left = all.left, turn = all.turn;
  double endForward = 0.0, endLeft = 0.0, endTurn = 0.0;
  if (endNs < *clock) {
    const Stretch rest = history.since(endNs);
    endForward = rest.forward;
    endLeft = rest.left;
    endTurn = rest.turn;
  }
  const float between = static_cast<float>(turn - endTurn);
  double sine = 0.0, cosine = 0.0;
  detail::sinCosExact(&between, 1, &sine, &cosine);
  const double f = forward - (cosine * endForward - sine * endLeft);
  const double l = left - (sine * endForward + cosine * endLeft);
  // A revolution the odometry has not seen the end of goes on at the speed it had.
  const double share = static_cast<double>(endNs - startNs) / static_cast<double>(revolutionNs);
  const double scale = share > 0.0 ? 1.0 / share : 0.0;
  RevolutionMotion motion{f * 100.0 * scale, l * 100.0 * scale,
                          static_cast<double>(between) * scale};
  constexpr double kPi = 3.141592653589793;
  motion.turn_rad = std::clamp(motion.turn_rad, -kPi, kPi);
  return motion;
}

}  // namespace libdrom::localization
