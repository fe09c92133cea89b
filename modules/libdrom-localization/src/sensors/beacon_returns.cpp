// The beam model of the beacon posts. Built with -ffp-contract=off like the rest of the
// filter: every rounding below is part of the determinism contract.

#include "libdrom/localization/sensors/beacon_returns.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <limits>
#include <type_traits>

#include "../exact_sincos.hpp"
#include "lanes.hpp"
#include "libdrom/localization/records.hpp"
#include "scoring.hpp"

namespace libdrom::localization {
namespace {

using namespace detail::lanes;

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
  // The headings first, so that their sines and cosines are one batch.
  const std::size_t n = stretch.steps.size();
  std::vector<double> headings(n + 1, 0.0);
  std::vector<float> angles(n);
  for (std::size_t k = 0; k < n; ++k) {
    headings[k + 1] = headings[k] + stretch.steps[k].turn;
    angles[k] = static_cast<float>(headings[k + 1]);
  }
  std::vector<double> sines(n + 1, 0.0), cosines(n + 1, 1.0);
  detail::sinCosExact(angles.data(), n, sines.data() + 1, cosines.data() + 1);
  for (std::size_t k = 0; k < n; ++k) {
    const HistoryStep& step = stretch.steps[k];
    const StepPose& last = poses.back();
    const double sine = sines[k], cosine = cosines[k];
    poses.push_back({step.time_ns, last.x + 100.0 * (cosine * step.forward - sine * step.left),
                     last.y + 100.0 * (sine * step.forward + cosine * step.left), headings[k + 1]});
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

// One post's term of detection `d` at N poses (x, y in cm, the heading's sine and cosine; V a
// lane or a pair of them), by the same operations in the same order as the plain sum's. A hit
// and a miss are both computed and one kept, so pairs need not branch: the miss's square root
// of a negative number is never used.
template <class V, std::size_t N>
void postTerms(const BeaconReturnsScorer::Detection& d, std::span<const LidarBeam> beams,
               const BeaconReturnsScorer::Post& post, const V* x, const V* y, const V* sine,
               const V* cosine, V* out) {
  const double radius = post.radius_cm;
  const double r2 = radius * radius;
  V px[N], py[N], along[N], beside[N], passes[N];
  for (std::size_t h = 0; h < N; ++h) {
    // The post in the particle's robot frame, where the beams are.
    const V dx = post.x_cm - x[h];
    const V dy = post.y_cm - y[h];
    px[h] = cosine[h] * dx + sine[h] * dy;
    py[h] = cosine[h] * dy - sine[h] * dx;
    along[h] = beside[h] = passes[h] = V{};
  }
  for (std::uint32_t k = 0; k < d.count; ++k) {
    const LidarBeam& b = beams[d.first + k];
    for (std::size_t h = 0; h < N; ++h) {
      const V wx = px[h] - b.ox;
      const V wy = py[h] - b.oy;
      const V t = wx * b.ux + wy * b.uy;
      const V a = absOf(wx * b.uy - wy * b.ux);
      const auto hit = a <= radius;
      // t - +0 is t, and beside, a sum of squares from +0, is never -0: a miss's root and a
      // hit's offset may be dropped as zeros.
      const V e = b.range - (t - keep(hit, sqrtOf(r2 - a * a)));
      const V off = a - radius;
      along[h] += e * e;
      beside[h] += drop(hit, off * off);
    }
  }
  const V cap = splat<V>(d.pass_cap);
  for (std::uint32_t k = 0; k < d.passing; ++k) {
    const LidarBeam& b = beams[d.pass + k];
    for (std::size_t h = 0; h < N; ++h) {
      const V wx = px[h] - b.ox;
      const V wy = py[h] - b.oy;
      const V a = absOf(wx * b.uy - wy * b.ux);
      // A post behind the lidar is not passed by.
      const V inside = keep(wx * b.ux + wy * b.uy > 0.0, maxOfZero(radius - a));
      passes[h] += minOf(inside * inside * d.lateral_inverse_variance, cap);
    }
  }
  for (std::size_t h = 0; h < N; ++h) {
    out[h] = d.log_hit -
             0.5 * ((along[h] * d.range_inverse_variance + beside[h] * d.lateral_inverse_variance) +
                    passes[h]);
  }
}

// Particles scored side by side: a block of the scoring loop, as pairs of lanes.
constexpr std::size_t kLanes = detail::kScoreBlock;
constexpr std::size_t kPairs = kLanes / 2;
static_assert(kLanes % 2 == 0);
// Detections scored together: their terms first, then their exps, so that the library calls
// need not wait on the square roots, nor each other.
constexpr std::size_t kBatch = 8;
constexpr std::size_t kTerms = 16;  // the clutter and at most fifteen posts

// The posts within the gate of each pair's two lanes, as bits of a word each.
void gates(const BeaconReturnsScorer::Detection& d,
           std::span<const BeaconReturnsScorer::Post> posts, const Pair* x, const Pair* y,
           const Pair* sine, const Pair* cosine, std::uint64_t* gated) {
  for (std::size_t h = 0; h < kPairs; ++h) {
    const Pair cx = x[h] + (cosine[h] * d.x_cm - sine[h] * d.y_cm);
    const Pair cy = y[h] + (sine[h] * d.x_cm + cosine[h] * d.y_cm);
    std::uint64_t even = 0, odd = 0;
    for (std::size_t j = 0; j < posts.size(); ++j) {
      const Pair gx = cx - posts[j].x_cm;
      const Pair gy = cy - posts[j].y_cm;
      const auto outside = gx * gx + gy * gy > kGateCm * kGateCm;
#if defined(__SSE2__)
      const auto bits =
          static_cast<std::uint64_t>(_mm_movemask_pd(reinterpret_cast<__m128d>(outside)));
      even |= (~bits & 1) << j;
      odd |= ((~bits >> 1) & 1) << j;
#else
      even |= std::uint64_t{outside[0] == 0} << j;
      odd |= std::uint64_t{outside[1] == 0} << j;
#endif
    }
    gated[2 * h] = even;
    gated[2 * h + 1] = odd;
  }
}

// The scan's log likelihood at kLanes poses, each lane bit for bit logLikelihood's. Where every
// lane's gate holds the same one post (a cloud that knows where it is), the lanes' mixtures of
// it and the clutter run side by side; else the posts in any lane's gate are scored for every
// pair of lanes holding one, and each lane keeps its own gate's terms in the posts' order.
void scoreLanes(std::span<const BeaconReturnsScorer::Detection> detections,
                std::span<const LidarBeam> beams, std::span<const BeaconReturnsScorer::Post> posts,
                const double* x, const double* y, const double* sine, const double* cosine,
                double* out) {
  Pair xs[kPairs], ys[kPairs], ss[kPairs], cs[kPairs];
  for (std::size_t h = 0; h < kPairs; ++h) {
    xs[h] = Pair{x[2 * h], x[2 * h + 1]};
    ys[h] = Pair{y[2 * h], y[2 * h + 1]};
    ss[h] = Pair{sine[2 * h], sine[2 * h + 1]};
    cs[h] = Pair{cosine[2 * h], cosine[2 * h + 1]};
  }
  double score[kLanes] = {};
  double product[kLanes];
  std::fill_n(product, kLanes, 1.0);
  for (std::size_t start = 0; start < detections.size(); start += kBatch) {
    const std::size_t n = std::min(kBatch, detections.size() - start);
    // Lane l's detection i at l * kBatch + i: its largest term, and the shares (each term less
    // the largest) worth adding to the sum, from[at] to to[at] in `shares`.
    double largest[kLanes * kBatch];
    std::size_t from[kLanes * kBatch], to[kLanes * kBatch];
    double shares[kLanes * kBatch * (kTerms - 1)];
    std::size_t pending = 0;
    const auto keepShare = [&](double share) {
      if (share > -kNegligible) shares[pending++] = share;
    };
    for (std::size_t i = 0; i < n; ++i) {
      const BeaconReturnsScorer::Detection& d = detections[start + i];
      std::uint64_t gated[kLanes];
      gates(d, posts, xs, ys, ss, cs, gated);
      bool same = true;
      for (std::size_t l = 1; l < kLanes; ++l) same = same && gated[l] == gated[0];
      if (same && std::popcount(gated[0]) == 1) {
        // The clutter's term and the post's, the post's first when it is strictly larger.
        Pair values[kPairs];
        postTerms<Pair, kPairs>(d, beams,
                                posts[static_cast<std::size_t>(std::countr_zero(gated[0]))], xs, ys,
                                ss, cs, values);
        const Pair clutter = splat<Pair>(d.log_clutter);
        for (std::size_t h = 0; h < kPairs; ++h) {
          const auto above = values[h] > clutter;
          const Pair top = pick(above, values[h], clutter);
          const Pair share = pick(above, clutter - values[h], values[h] - clutter);
          for (std::size_t lane = 0; lane < 2; ++lane) {
            const std::size_t at = (2 * h + lane) * kBatch + i;
            largest[at] = top[lane];
            from[at] = pending;
            keepShare(share[lane]);
            to[at] = pending;
          }
        }
        continue;
      }
      double terms[kLanes][kTerms];
      std::size_t count[kLanes], top[kLanes];
      std::uint64_t any = 0;
      for (std::size_t l = 0; l < kLanes; ++l) {
        terms[l][0] = d.log_clutter;
        count[l] = 1;
        top[l] = 0;
        any |= gated[l];
      }
      for (std::uint64_t m = any; m != 0; m &= m - 1) {
        const int j = std::countr_zero(m);
        const std::uint64_t bit = std::uint64_t{1} << j;
        bool open[kLanes];
        for (std::size_t l = 0; l < kLanes; ++l) {
          open[l] = (gated[l] & bit) != 0 && count[l] < kTerms;
        }
        const BeaconReturnsScorer::Post& post = posts[static_cast<std::size_t>(j)];
        Pair values[kPairs];
        for (std::size_t h = 0; h < kPairs; ++h) {
          if (open[2 * h] || open[2 * h + 1]) {
            postTerms<Pair, 1>(d, beams, post, &xs[h], &ys[h], &ss[h], &cs[h], &values[h]);
          }
        }
        for (std::size_t l = 0; l < kLanes; ++l) {
          if (!open[l]) continue;
          const double term = values[l / 2][l % 2];
          if (term > terms[l][top[l]]) top[l] = count[l];
          terms[l][count[l]++] = term;
        }
      }
      for (std::size_t l = 0; l < kLanes; ++l) {
        const std::size_t at = l * kBatch + i;
        largest[at] = terms[l][top[l]];
        from[at] = pending;
        for (std::size_t k = 0; k < count[l]; ++k) {
          if (k != top[l]) keepShare(terms[l][k] - largest[at]);
        }
        to[at] = pending;
      }
    }
    for (std::size_t p = 0; p < pending; ++p) shares[p] = std::exp(shares[p]);
    for (std::size_t l = 0; l < kLanes; ++l) {
      for (std::size_t i = 0; i < n; ++i) {
        const std::size_t at = l * kBatch + i;
        double sum = 1.0;
        for (std::size_t p = from[at]; p < to[at]; ++p) sum += shares[p];
        score[l] += largest[at];
        product[l] *= sum;
        if (product[l] > 1e280) {
          score[l] += std::log(product[l]);
          product[l] = 1.0;
        }
      }
    }
  }
  double logs[kLanes];
  for (std::size_t l = 0; l < kLanes; ++l) logs[l] = product[l] == 1.0 ? 0.0 : std::log(product[l]);
  for (std::size_t l = 0; l < kLanes; ++l)
    out[l] = product[l] == 1.0 ? score[l] : score[l] + logs[l];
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
      double term = 0.0;
      postTerms<double, 1>(d, beams_, post, &x_cm, &y_cm, &sine, &cosine, &term);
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

void BeaconReturnsScorer::addToBlock(double* scores, const SensedPose* at,
                                     std::size_t count) const {
  std::size_t i = 0;
  // A gate's posts are kept as bits of a word.
  if (posts_.size() <= 64) {
    for (; i + kLanes <= count; i += kLanes) {
      double x[kLanes], y[kLanes], sines[kLanes], cosines[kLanes], terms[kLanes];
      for (std::size_t l = 0; l < kLanes; ++l) {
        const SensedPose& p = at[i + l];
        x[l] = static_cast<double>(p.pose.position.x * 100.0f);
        y[l] = static_cast<double>(p.pose.position.y * 100.0f);
        sines[l] = p.sine;
        cosines[l] = p.cosine;
      }
      scoreLanes(detections_, beams_, posts_, x, y, sines, cosines, terms);
      for (std::size_t l = 0; l < kLanes; ++l) scores[i + l] = scores[i + l] + terms[l];
    }
  }
  for (; i < count; ++i) scores[i] = addTo(scores[i], at[i]);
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
