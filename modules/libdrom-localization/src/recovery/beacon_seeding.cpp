#include "libdrom/localization/recovery/beacon_seeding.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>

#include "../exact_sincos.hpp"
#include "../motion/late_measurement.hpp"
#include "libdrom/localization/sensors/beacon_fix.hpp"

namespace libdrom::localization {
namespace {

// Detections matched to posts only when their distance apart is the posts' within this, cm, and
// this many range deviations (lidar_sigma_share) of each: the detections' centres are a
// centimetre or two off near, more far away (two returns on a post 3 m off), a wrong pairing
// tens of centimetres.
constexpr double kPairSlackCm = 6.0;
constexpr double kPairSlackDeviations = 2.0;
// A fix whose sightings miss it by more than these is a wrong match. The bearings are wider by
// a share of the turn over the revolution: the de-skew takes the turn at an even rate, and a
// robot that speeds up its turn puts the posts seen late a few degrees off.
constexpr double kMaxRangeRmsCm = 3.0;
constexpr double kMaxBearingRmsRad = 0.05;
constexpr double kBearingRmsPerTurn = 0.1;
// At most this many detections are matched (the rest are clutter for this purpose).
constexpr std::size_t kMaxMatched = 8;
// Candidates nearly as good as the best share the re-drawn particles.
constexpr double kShareWithinLog = 3.0;
constexpr std::size_t kMaxCandidates = 4;
// Two candidates this close are one.
constexpr double kSameCm = 2.0;
constexpr double kSameRad = 0.02;

// A post the lidar's rays cover with this many increments or more is seen unless something
// stands in front of it (two returns make a detection, and rays rarely drop out); from
// kFaintReturns up it is seen more often than not.
constexpr double kClearReturns = 2.5;
constexpr double kFaintReturns = 1.5;
// A detection this close to where a post should be is taken for it (a fix is a few cm and a
// degree off; a wrong match puts the posts a metre or more away).
constexpr double kSeenGateCm = 25.0;
// A return this far behind a post's face still stands where the post should be (a post seen
// as something else, a post a little off).
constexpr double kBehindPostCm = 10.0;
// A lidar that sees posts sees over the border walls, so what it returns from above the table
// stands there at the posts' height, and round (a robot's beacon): a detection. A fix that puts
// more than this share of the scan's other returns on the table, a post's radius in from its
// border or more, takes a lidar that sees the walls and what stands low for one that sees posts.
constexpr double kMaxLooseOnTableShare = 0.25;

double distance(double dx, double dy) {
  return std::sqrt(dx * dx + dy * dy);
}

float asFloat(double value) {
  return static_cast<float>(value);
}

double scoreAt(const BeaconLikelihood& scorer, const MissedPosts& missed, double x_cm, double y_cm,
               double heading) {
  const float h = asFloat(heading);
  double sine = 0.0, cosine = 0.0;
  detail::sinCosExact(&h, 1, &sine, &cosine);
  const double score = scorer.logLikelihood(x_cm, y_cm, sine, cosine);
  return missed.active() ? score + missed.logLikelihood(x_cm, y_cm, sine, cosine) : score;
}

// Where `particles` had the lidar at the scan's start (carried back by `carried`, null: at the
// scan), with their headings' sines then cosines in `trig`.
void sensedPoses(std::span<const Particle> particles, const Stretch* carried,
                 std::vector<Pose>& sensed, std::vector<float>& angles, std::vector<double>& trig) {
  const std::size_t n = particles.size();
  if (carried != nullptr) {
    detail::carryBack(particles, n, *carried, sensed, angles, trig);
    return;
  }
  sensed.resize(n);
  angles.resize(n);
  trig.resize(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    sensed[i] = particles[i].pose;
    angles[i] = particles[i].pose.heading;
  }
  detail::sinCosExact(angles.data(), n, trig.data(), trig.data() + n);
}

// The scan's returns that are part of no detection, robot frame at the scan's start.
std::vector<ScanPoint> looseReturns(const LidarBeacons& lidar) {
  const std::vector<ScanPoint>& points = lidar.scanPoints();
  std::vector<bool> used(points.size(), false);
  for (const CircleDetection& d : lidar.detections()) {
    // Its cluster's span, missing returns and all (a cluster may wrap past the scan's end).
    for (std::uint32_t k = 0, seen = 0; seen < d.point_count && k < points.size(); ++k) {
      const std::size_t index = (d.first_point + k) % points.size();
      used[index] = true;
      if (std::isfinite(points[index].x_cm)) ++seen;
    }
  }
  std::vector<ScanPoint> loose;
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (!used[i] && std::isfinite(points[i].x_cm) && std::isfinite(points[i].y_cm)) {
      loose.push_back(points[i]);
    }
  }
  return loose;
}

struct Matcher {
  const LidarBeacons& lidar;
  std::size_t detections;
  std::vector<int> match;  // post of each detection, -1: none
  std::vector<BeaconCandidate>& out;
  const std::vector<ScanPoint>& loose;
  std::size_t returns;  // of the whole scan

  bool seesOverTheWalls(const BeaconFix& fix) const {
    const float heading = asFloat(fix.heading_rad);
    double sine = 0.0, cosine = 0.0;
    detail::sinCosExact(&heading, 1, &sine, &cosine);
    const double in = lidar.posts().front().radius_cm;
    const double width = lidar.tableWidthCm();
    const double height = lidar.tableHeightCm();
    std::size_t onTable = 0;
    for (const ScanPoint& p : loose) {
      const double x = fix.x_cm + cosine * p.x_cm - sine * p.y_cm;
      const double y = fix.y_cm + sine * p.x_cm + cosine * p.y_cm;
      if (x > in && x < width - in && y > in && y < height - in) ++onTable;
    }
    return static_cast<double>(onTable) <= kMaxLooseOnTableShare * static_cast<double>(returns);
  }

  bool consistent(std::size_t i, std::size_t post) const {
    const auto& d = lidar.detections();
    const auto& posts = lidar.posts();
    for (std::size_t j = 0; j < i; ++j) {
      if (match[j] < 0) continue;
      if (match[j] == static_cast<int>(post)) return false;
      const auto& other = posts[static_cast<std::size_t>(match[j])];
      const double seen = distance(d[i].x_cm - d[j].x_cm, d[i].y_cm - d[j].y_cm);
      const double known = distance(posts[post].x_cm - other.x_cm, posts[post].y_cm - other.y_cm);
      const double slack = kPairSlackCm + kPairSlackDeviations * lidar.options().lidar_sigma_share *
                                              (d[i].range_cm + d[j].range_cm);
      if (std::abs(seen - known) > slack) return false;
    }
    return true;
  }

  void walk(std::size_t i, std::size_t matched) {
    if (i == detections) {
      if (matched >= 2) solve();
      return;
    }
    match[i] = -1;
    walk(i + 1, matched);
    for (std::size_t post = 0; post < lidar.posts().size(); ++post) {
      if (!consistent(i, post)) continue;
      match[i] = static_cast<int>(post);
      walk(i + 1, matched + 1);
      match[i] = -1;
    }
  }

  void solve() {
    std::vector<BeaconSighting> sightings;
    for (std::size_t i = 0; i < detections; ++i) {
      if (match[i] < 0) continue;
      const auto& post = lidar.posts()[static_cast<std::size_t>(match[i])];
      const auto& d = lidar.detections()[i];
      sightings.push_back({post.x_cm, post.y_cm, d.range_cm, d.bearing_rad});
    }
    for (const BeaconFix& fix : beaconFixes(sightings, lidar.mount())) {
      const double bearingLimit =
          kMaxBearingRmsRad + kBearingRmsPerTurn * std::abs(lidar.motion().turn_rad);
      if (!(fix.range_rms_cm <= kMaxRangeRmsCm && fix.bearing_rms_rad <= bearingLimit)) {
        continue;
      }
      if (!(fix.x_cm >= 0.0 && fix.x_cm <= lidar.tableWidthCm() && fix.y_cm >= 0.0 &&
            fix.y_cm <= lidar.tableHeightCm())) {
        continue;
      }
      if (!seesOverTheWalls(fix)) continue;
      out.push_back({fix.x_cm, fix.y_cm, fix.heading_rad, 0.0, sightings.size(), fix.range_rms_cm,
                     fix.bearing_rms_rad});
    }
  }
};

}  // namespace

MissedPosts::MissedPosts(const LidarBeacons& lidar)
    : lidar_(lidar), cost_(lidar.options().lidar_missed_post_cost) {
  const std::vector<ScanPoint>& points = lidar.scanPoints();
  if (!(cost_ > 0.0) || points.empty() || !lidar.scorer().active()) {
    cost_ = 0.0;
    return;
  }
  // A lidar that turns all the way round, its rays evenly spread.
  increment_ = 2.0 * std::numbers::pi / static_cast<double>(points.size());
  const double fx = lidar.mount().offset.forward_cm;
  const double fy = lidar.mount().offset.strafe_cm;
  returns_.reserve(points.size());
  for (const ScanPoint& p : points) {
    if (std::isfinite(p.x_cm) && std::isfinite(p.y_cm))
      returns_.push_back({p.x_cm - fx, p.y_cm - fy});
  }
  for (const CircleDetection& d : lidar.detections()) seen_.push_back({d.x_cm - fx, d.y_cm - fy});
}

double MissedPosts::logLikelihood(double x_cm, double y_cm, double sine, double cosine) const {
  if (!active()) return 0.0;
  const double fx = lidar_.mount().offset.forward_cm;
  const double fy = lidar_.mount().offset.strafe_cm;
  double missed = 0.0;
  for (const BeaconLikelihood::Post& post : lidar_.posts()) {
    // The post in the lidar's frame (robot-frame axes, origin at the lidar).
    const double dx = post.x_cm - x_cm;
    const double dy = post.y_cm - y_cm;
    const double qx = cosine * dx + sine * dy - fx;
    const double qy = cosine * dy - sine * dx - fy;
    const double range = distance(qx, qy);
    if (!(range > post.radius_cm)) continue;
    const double covered = 2.0 * post.radius_cm / (range * increment_);
    const double weight =
        std::clamp((covered - kFaintReturns) / (kClearReturns - kFaintReturns), 0.0, 1.0);
    if (!(weight > 0.0)) continue;
    const bool detected = std::any_of(seen_.begin(), seen_.end(), [&](const ScanPoint& d) {
      return distance(d.x_cm - qx, d.y_cm - qy) <= kSeenGateCm;
    });
    if (detected) continue;
    // Any return on a ray through (twice) the post's width, up to just behind it: something
    // stands in front of the post, or where it is. Only rays that passed it clear, or came
    // back empty, say it is not there.
    const double reach = range + post.radius_cm + kBehindPostCm;
    const double window = 2.0 * post.radius_cm;
    const bool blocked = std::any_of(returns_.begin(), returns_.end(), [&](const ScanPoint& p) {
      const double along = p.x_cm * qx + p.y_cm * qy;
      if (!(along > 0.0)) return false;
      const double length = distance(p.x_cm, p.y_cm);
      return length <= reach && std::abs(p.x_cm * qy - p.y_cm * qx) <= window * length;
    });
    if (!blocked) missed += weight;
  }
  return -cost_ * missed;
}

void MissedPosts::addTo(std::span<Particle> particles, const Stretch* carried) const {
  if (!active() || particles.empty()) return;
  const std::size_t n = particles.size();
  std::vector<Pose> sensed;
  std::vector<float> angles;
  std::vector<double> trig;
  sensedPoses(particles, carried, sensed, angles, trig);
  for (std::size_t i = 0; i < n; ++i) {
    particles[i].weight +=
        logLikelihood(static_cast<double>(sensed[i].position.x * 100.0f),
                      static_cast<double>(sensed[i].position.y * 100.0f), trig[i], trig[n + i]);
  }
}

std::vector<BeaconCandidate> beaconCandidates(const LidarBeacons& lidar) {
  std::vector<BeaconCandidate> found;
  const BeaconLikelihood scorer = lidar.scorer();
  const std::size_t n = std::min(lidar.detections().size(), kMaxMatched);
  if (!scorer.active() || n < 2) return found;
  const std::vector<ScanPoint> loose = looseReturns(lidar);
  const std::size_t returns = static_cast<std::size_t>(
      std::count_if(lidar.scanPoints().begin(), lidar.scanPoints().end(),
                    [](const ScanPoint& p) { return std::isfinite(p.x_cm); }));
  Matcher matcher{lidar, n, std::vector<int>(n, -1), found, loose, returns};
  matcher.walk(0, 0);
  const MissedPosts missed(lidar);
  for (BeaconCandidate& c : found) {
    c.log_likelihood = scoreAt(scorer, missed, c.x_cm, c.y_cm, c.heading_rad);
  }
  // Best first; ties in a fixed order (more posts, then position) so the result is the same
  // everywhere.
  std::sort(found.begin(), found.end(), [](const BeaconCandidate& a, const BeaconCandidate& b) {
    if (a.log_likelihood != b.log_likelihood) return a.log_likelihood > b.log_likelihood;
    if (a.posts != b.posts) return a.posts > b.posts;
    if (a.x_cm != b.x_cm) return a.x_cm < b.x_cm;
    return a.y_cm < b.y_cm;
  });
  std::vector<BeaconCandidate> kept;
  for (const BeaconCandidate& c : found) {
    if (kept.size() == kMaxCandidates) break;
    const bool same = std::any_of(kept.begin(), kept.end(), [&](const BeaconCandidate& k) {
      return distance(c.x_cm - k.x_cm, c.y_cm - k.y_cm) < kSameCm &&
             std::abs(wrapAngle(c.heading_rad - k.heading_rad)) < kSameRad;
    });
    if (!same) kept.push_back(c);
  }
  return kept;
}

std::size_t beaconRelocationCount(const LidarBeacons& lidar,
                                  std::span<const BeaconCandidate> candidates,
                                  std::span<const Particle> particles, const Stretch* carried) {
  const double share = lidar.options().lidar_relocate_share;
  if (candidates.empty() || !(share > 0.0) || particles.empty()) return 0;
  const BeaconLikelihood scorer = lidar.scorer();
  const MissedPosts missed(lidar);
  const double bar = candidates.front().log_likelihood - lidar.options().lidar_relocate_gain;
  std::vector<Pose> sensed;
  std::vector<float> angles;
  std::vector<double> trig;
  const std::size_t n = particles.size();
  sensedPoses(particles, carried, sensed, angles, trig);
  for (std::size_t i = 0; i < n; ++i) {
    const double x = static_cast<double>(sensed[i].position.x * 100.0f);
    const double y = static_cast<double>(sensed[i].position.y * 100.0f);
    const double score = scorer.logLikelihood(x, y, trig[i], trig[n + i]);
    // The missed posts only ever lower a score: asked only of the particles that pass without.
    if (score >= bar &&
        (!missed.active() || score + missed.logLikelihood(x, y, trig[i], trig[n + i]) >= bar)) {
      return 0;
    }
  }
  const double wanted = static_cast<double>(n) * share;
  return std::min(n, static_cast<std::size_t>(std::llround(wanted)));
}

void placeAroundCandidates(std::span<Particle> particles,
                           std::span<const BeaconCandidate> candidates, const Stretch* carried,
                           Mt19937& rng) {
  if (candidates.empty()) return;
  std::size_t used = 1;
  while (used < candidates.size() &&
         candidates[used].log_likelihood >= candidates.front().log_likelihood - kShareWithinLog) {
    ++used;
  }
  for (std::size_t i = 0; i < particles.size(); ++i) {
    const BeaconCandidate& c = candidates[i % used];
    // A fix is as good as its sightings agree: a centimetre or two, half a degree or so.
    Gaussian position(std::max(0.01, 0.02 * c.range_rms_cm));
    Gaussian heading(std::max(0.006, 2.0 * c.bearing_rms_rad));
    double x = c.x_cm * 0.01 + position(rng);
    double y = c.y_cm * 0.01 + position(rng);
    double h = c.heading_rad + heading(rng);
    if (carried != nullptr) {
      // From the scan's start to now, in the drawn pose's own frame.
      const float start = asFloat(h);
      double sine = 0.0, cosine = 0.0;
      detail::sinCosExact(&start, 1, &sine, &cosine);
      x += cosine * carried->forward - sine * carried->left;
      y += sine * carried->forward + cosine * carried->left;
      h += carried->turn;
    }
    Particle& p = particles[i];
    p.pose.position.x = asFloat(x);
    p.pose.position.y = asFloat(y);
    p.pose.heading = asFloat(wrapAngle(static_cast<double>(asFloat(h))));
  }
}

}  // namespace libdrom::localization
