// The beam model of the beacon posts. Built with -ffp-contract=off like the rest of the
// filter: every rounding below is part of the determinism contract.

#include "libdrom/localization/sensors/beacon_returns.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "../exact_sincos.hpp"
#include "libdrom/localization/records.hpp"

namespace libdrom::localization {
namespace {

constexpr double kLogSqrtTwoPi = 0.91893853320467274;
constexpr double kTwoPi = 6.283185307179586;
// As the circle model: a post this far from a detection's centre explains none of its returns,
// and at most this many returns of one object are scored.
constexpr double kGateCm = 30.0;
constexpr std::size_t kMaxScoredBeams = 24;
// exp(-40) < 2^-57: even 16 such shares added to 1 round away.
constexpr double kNegligible = 40.0;

struct StepPose {
  std::int64_t time_ns;
  double x, y, heading;  // robot frame at the scan's start, cm and rad
};

// The robot's poses at the odometry's steps since the scan's start, in its frame then: each
// step taken at a constant speed and turn rate over its interval, as the circles' de-skew takes
// them.
std::vector<StepPose> stepPoses(const LidarScan& scan, OdometryHistory* history) {
  std::vector<StepPose> poses{{scan.start_time_ns, 0.0, 0.0, 0.0}};
  if (history == nullptr) return poses;
  const Stretch stretch = history->since(scan.start_time_ns);
  double sine = 0.0, cosine = 1.0;
  for (const HistoryStep& step : stretch.steps) {
    const StepPose& last = poses.back();
    const StepPose next{step.time_ns, last.x + 100.0 * (cosine * step.forward - sine * step.left),
                        last.y + 100.0 * (sine * step.forward + cosine * step.left),
                        last.heading + step.turn};
    poses.push_back(next);
    const float heading = static_cast<float>(next.heading);
    detail::sinCosExact(&heading, 1, &sine, &cosine);
  }
  return poses;
}

// Where the robot was when the head passed point k: x, y and heading, interpolated.
StepPose poseAt(const std::vector<StepPose>& poses, std::int64_t t) {
  std::size_t j = 1;
  while (j < poses.size() && poses[j].time_ns < t) ++j;
  if (j >= poses.size()) return poses.back();
  const StepPose& a = poses[j - 1];
  const StepPose& b = poses[j];
  const std::int64_t span = b.time_ns - a.time_ns;
  if (span <= 0) return b;
  const double s = static_cast<double>(t - a.time_ns) / static_cast<double>(span);
  return {t, a.x + s * (b.x - a.x), a.y + s * (b.y - a.y), a.heading + s * (b.heading - a.heading)};
}

bool spansFullTurn(const LidarScan& scan) {
  const std::size_t n = scan.size();
  if (n < 2) return false;
  const double span = scan.angle(n - 1) - scan.angle(0);
  return span * static_cast<double>(n) / static_cast<double>(n - 1) >= kTwoPi * (1.0 - 1e-6);
}

}  // namespace

double BeaconReturnsScorer::logLikelihood(double x_cm, double y_cm, double sine,
                                          double cosine) const {
  // The detections' log-sum-exps share one log: their sums (each 1 to 16) are multiplied.
  double score = 0.0;
  double product = 1.0;
  for (const Detection& d : detections_) {
    const double cx = x_cm + (cosine * d.x_cm - sine * d.y_cm);
    const double cy = y_cm + (sine * d.x_cm + cosine * d.y_cm);
    double terms[16];
    std::size_t count = 0;
    std::size_t top = 0;
    terms[count++] = d.log_clutter;
    for (const Post& post : posts_) {
      if (count == std::size(terms)) break;
      const double gx = cx - post.x_cm;
      const double gy = cy - post.y_cm;
      if (gx * gx + gy * gy > kGateCm * kGateCm) continue;
      // The post in the particle's robot frame, where the beams are.
      const double dx = post.x_cm - x_cm;
      const double dy = post.y_cm - y_cm;
      const double px = cosine * dx + sine * dy;
      const double py = cosine * dy - sine * dx;
      const double radius = post.radius_cm;
      const double r2 = radius * radius;
      double along = 0.0;
      double beside = 0.0;
      for (std::uint32_t k = 0; k < d.count; ++k) {
        const LidarBeam& b = beams_[d.first + k];
        const double wx = px - b.ox;
        const double wy = py - b.oy;
        const double t = wx * b.ux + wy * b.uy;
        const double a = std::abs(wx * b.uy - wy * b.ux);
        if (a <= radius) {
          const double e = b.range - (t - std::sqrt(r2 - a * a));
          along += e * e;
        } else {
          const double e = b.range - t;
          const double off = a - radius;
          along += e * e;
          beside += off * off;
        }
      }
      double passes = 0.0;
      for (std::uint32_t k = 0; k < d.passing; ++k) {
        const LidarBeam& b = beams_[d.pass + k];
        const double wx = px - b.ox;
        const double wy = py - b.oy;
        const double a = std::abs(wx * b.uy - wy * b.ux);
        // A post behind the lidar is not passed by.
        const double inside = wx * b.ux + wy * b.uy > 0.0 ? std::max(radius - a, 0.0) : 0.0;
        passes += std::min(inside * inside * d.lateral_inverse_variance, d.pass_cap);
      }
      const double term =
          d.log_hit -
          0.5 * ((along * d.range_inverse_variance + beside * d.lateral_inverse_variance) + passes);
      if (term > terms[top]) top = count;
      terms[count++] = term;
    }
    // log-sum-exp about the largest term; a share below 2^-57 of it leaves the sum's bits as
    // they are, so it is not computed.
    const double largest = terms[top];
    double sum = 1.0;
    for (std::size_t k = 0; k < count; ++k) {
      const double share = terms[k] - largest;
      if (k != top && share > -kNegligible) sum += std::exp(share);
    }
    score += largest;
    product *= sum;
    if (product > 1e280) {
      score += std::log(product);
      product = 1.0;
    }
  }
  return product == 1.0 ? score : score + std::log(product);
}

void BeaconReturns::clear() {
  detections_.clear();
  beams_.clear();
}

void BeaconReturns::prepare(const LidarScan& scan, OdometryHistory* history,
                            std::span<const CircleDetection> detections,
                            std::span<const BeaconReturnsScorer::Post> posts,
                            const BeaconReturnsOptions& options) {
  clear();
  posts_.assign(posts.begin(), posts.end());
  if (detections.empty() || posts.empty()) return;
  const std::size_t size = scan.size();
  const bool wraps = spansFullTurn(scan);

  // Which points are scored, detection after detection: its returns (at most kMaxScoredBeams,
  // evenly spaced, the edges kept), then the beams just beside it that saw past it.
  struct Chosen {
    std::vector<std::size_t> hits, passes;
  };
  std::vector<Chosen> chosen(detections.size());
  for (std::size_t i = 0; i < detections.size(); ++i) {
    const CircleDetection& d = detections[i];
    std::vector<std::size_t> members;
    double nearest = scan.max_range_cm;
    for (std::uint32_t k = 0, seen = 0; seen < d.point_count && k < size; ++k) {
      const std::size_t index = (d.first_point + k) % size;
      if (!scan.hasReturn(index)) continue;
      members.push_back(index);
      nearest = std::min(nearest, static_cast<double>(scan.ranges_cm[index]));
      ++seen;
    }
    if (members.empty()) continue;
    const std::size_t m = members.size();
    if (m <= kMaxScoredBeams) {
      chosen[i].hits = members;
    } else {
      for (std::size_t k = 0; k < kMaxScoredBeams; ++k) {
        chosen[i].hits.push_back(members[k * (m - 1) / (kMaxScoredBeams - 1)]);
      }
    }
    // A neighbour nearer than the object was hidden by something in front: it tells nothing.
    const auto passBy = [&](std::size_t index) {
      if (!scan.hasReturn(index) || static_cast<double>(scan.ranges_cm[index]) > nearest) {
        chosen[i].passes.push_back(index);
      }
    };
    const std::size_t first = members.front();
    const std::size_t last = members.back();
    if (first > 0 || wraps) passBy((first + size - 1) % size);
    if (last + 1 < size || wraps) passBy((last + 1) % size);
  }

  // Each chosen beam's pose: the robot's heading when the head passed it, and its own angle.
  const std::vector<StepPose> poses = stepPoses(scan, history);
  std::vector<std::size_t> order;
  for (const Chosen& c : chosen) {
    order.insert(order.end(), c.hits.begin(), c.hits.end());
    order.insert(order.end(), c.passes.begin(), c.passes.end());
  }
  const std::size_t n = order.size();
  std::vector<StepPose> at(n);
  std::vector<float> angles(2 * n + 1);
  for (std::size_t k = 0; k < n; ++k) {
    at[k] = poseAt(poses, scan.pointTimeNs(order[k]));
    angles[k] = static_cast<float>(at[k].heading);
    angles[n + k] = static_cast<float>(wrapAngle(scan.angle(order[k])));
  }
  angles[2 * n] = scan.mount.yaw_rad;
  std::vector<double> sines(2 * n + 1), cosines(2 * n + 1);
  detail::sinCosExact(angles.data(), 2 * n + 1, sines.data(), cosines.data());
  const double yawSin = sines[2 * n], yawCos = cosines[2 * n];
  const double forward = scan.mount.offset.forward_cm;
  const double strafe = scan.mount.offset.strafe_cm;
  std::vector<LidarBeam> beams(n);
  for (std::size_t k = 0; k < n; ++k) {
    const double hs = sines[k], hc = cosines[k];
    // The beam's direction on the robot, then turned by the heading the robot had then.
    const double lx = yawCos * cosines[n + k] - yawSin * sines[n + k];
    const double ly = yawSin * cosines[n + k] + yawCos * sines[n + k];
    beams[k] = {at[k].x + (hc * forward - hs * strafe), at[k].y + (hs * forward + hc * strafe),
                hc * lx - hs * ly, hs * lx + hc * ly, 0.0};
  }

  const double clutter = options.clutter_weight;
  const double logClutter = std::log(clutter);
  const double logPostShare = std::log((1.0 - clutter) / static_cast<double>(posts.size()));
  const double logRange = std::log(static_cast<double>(scan.max_range_cm));
  std::size_t next = 0;
  for (std::size_t i = 0; i < detections.size(); ++i) {
    const Chosen& c = chosen[i];
    if (c.hits.empty()) continue;
    const CircleDetection& d = detections[i];
    BeaconReturnsScorer::Detection s{};
    s.x_cm = d.x_cm;
    s.y_cm = d.y_cm;
    s.first = static_cast<std::uint32_t>(beams_.size());
    for (std::size_t index : c.hits) {
      LidarBeam b = beams[next++];
      b.range = static_cast<double>(scan.ranges_cm[index]);
      beams_.push_back(b);
    }
    s.count = static_cast<std::uint32_t>(c.hits.size());
    s.pass = static_cast<std::uint32_t>(beams_.size());
    for (std::size_t k = 0; k < c.passes.size(); ++k) beams_.push_back(beams[next++]);
    s.passing = static_cast<std::uint32_t>(c.passes.size());
    const double sigma = options.sigma_cm + options.sigma_share * d.range_cm;
    const double width = std::max(options.beam_sigma_rad * d.range_cm, 1e-3);
    const double m = static_cast<double>(s.count);
    s.range_inverse_variance = 1.0 / (sigma * sigma);
    s.lateral_inverse_variance = 1.0 / (width * width);
    s.pass_cap = -2.0 * logClutter;
    s.log_hit = logPostShare - m * (std::log(sigma) + kLogSqrtTwoPi);
    s.log_clutter = logClutter - m * logRange;
    detections_.push_back(s);
  }
}

}  // namespace libdrom::localization
