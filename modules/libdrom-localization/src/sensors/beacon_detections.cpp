#include "libdrom/localization/sensors/beacon_detections.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include "../exact_sincos.hpp"
#include "deskew.hpp"
#include "libdrom/localization/records.hpp"
#include "radial_least_squares.hpp"

namespace libdrom::localization {
namespace {

// Gauss-Newton steps of a circle fit: from the starting guesses below it settles in three or
// four; a fixed cap keeps the cost bounded on a cluster that does not fit.
constexpr int kFitSteps = 12;
// How many missing returns beside a cluster are looked past for what stands beside it.
constexpr std::size_t kLookPastMissing = 3;
// Shape against the range noise (range_sigma_cm). A straight line has as many free values as a
// circle of known radius, so it only has to fit better by a margin a post's noise rarely gives
// (in variances of the noise, summed over the points); two straight pieces have two more and a
// break to choose, so they need a wider one. Pieces need three points to say anything.
constexpr double kLineMargin = 6.0;
constexpr double kCornerMargin = 10.0;
constexpr std::size_t kPiecePoints = 3;
// Neighbouring returns of one surface differ by the noise of two ranges: this many deviations of
// one range's noise are added to the gap between objects.
constexpr double kGapDeviations = 2.0;
// The rays beside a cluster that went past it bound how wide it is; a post's width may come out
// this share narrower (its centre's range is fitted).
constexpr double kWidthSlackShare = 0.1;

using Point = detail::FramePoint;
using detail::Deskewer;

void checkInputs(const LidarScan& scan, const RevolutionMotion& motion,
                 const CircleDetectionOptions& o) {
  validateLidarScan(scan);
  const auto fail = [](const char* field, double value, const char* rule) {
    throw std::invalid_argument(fmt::format("{} must be {}, not {}", field, rule, value));
  };
  detail::validateRevolutionMotion(motion);
  if (!(std::isfinite(o.gap_cm) && o.gap_cm > 0.0f)) {
    fail("CircleDetectionOptions gap_cm", o.gap_cm, "finite and > 0");
  }
  if (!(std::isfinite(o.gap_share) && o.gap_share >= 0.0f)) {
    fail("CircleDetectionOptions gap_share", o.gap_share, "finite and >= 0");
  }
  if (o.min_points == 0) fail("CircleDetectionOptions min_points", 0, "at least 1");
  if (!(std::isfinite(o.known_radius_cm) && o.known_radius_cm >= 0.0f)) {
    fail("CircleDetectionOptions known_radius_cm", o.known_radius_cm, "finite and >= 0");
  }
  if (!(std::isfinite(o.min_radius_cm) && o.min_radius_cm > 0.0f)) {
    fail("CircleDetectionOptions min_radius_cm", o.min_radius_cm, "finite and > 0");
  }
  if (!(std::isfinite(o.max_radius_cm) && o.max_radius_cm >= o.min_radius_cm)) {
    fail("CircleDetectionOptions max_radius_cm", o.max_radius_cm, "finite and >= min_radius_cm");
  }
  if (!(std::isfinite(o.max_residual_cm) && o.max_residual_cm > 0.0f)) {
    fail("CircleDetectionOptions max_residual_cm", o.max_residual_cm, "finite and > 0");
  }
  if (!(std::isfinite(o.range_sigma_cm) && o.range_sigma_cm >= 0.0f)) {
    fail("CircleDetectionOptions range_sigma_cm", o.range_sigma_cm, "finite and >= 0");
  }
  if (!(std::isfinite(o.range_sigma_share) && o.range_sigma_share >= 0.0f)) {
    fail("CircleDetectionOptions range_sigma_share", o.range_sigma_share, "finite and >= 0");
  }
}

double distance(Point a, Point b) {
  const double dx = a.x - b.x;
  const double dy = a.y - b.y;
  return std::sqrt(dx * dx + dy * dy);
}

double norm(Point p) {
  return std::sqrt(p.x * p.x + p.y * p.y);
}

struct Circle {
  Point centre;
  double radius;
  double residual;  // root mean square, cm
};

double rmsResidual(const std::vector<Point>& points, Point centre, double radius) {
  double sum = 0.0;
  for (const Point& p : points) {
    const double e = distance(p, centre) - radius;
    sum += e * e;
  }
  return std::sqrt(sum / static_cast<double>(points.size()));
}

Point centroid(const std::vector<Point>& points) {
  Point mean{0.0, 0.0};
  for (const Point& p : points) {
    mean.x += p.x;
    mean.y += p.y;
  }
  const double n = static_cast<double>(points.size());
  return {mean.x / n, mean.y / n};
}

// The centre of a circle of the given radius through the points: Gauss-Newton on the radial
// residuals, started behind the points' centroid as the lidar sees it.
Circle fitKnownRadius(const std::vector<Point>& points, double radius) {
  const Point mean = centroid(points);
  const double away = norm(mean);
  Point c{mean.x + mean.x / away * radius, mean.y + mean.y / away * radius};
  for (int step = 0; step < kFitSteps && points.size() > 1; ++step) {
    detail::RadialLeastSquares normal;
    for (const Point& p : points) {
      const double d = distance(p, c);
      if (d == 0.0) continue;
      // The residual d - radius falls by (p - c) / d per unit the centre moves.
      normal.add((c.x - p.x) / d, (c.y - p.y) / d, d - radius);
    }
    const auto s = normal.step(1e-12);
    if (!s) break;
    c.x -= s->x;
    c.y -= s->y;
    if (detail::converged(*s)) break;
  }
  return {c, radius, rmsResidual(points, c, radius)};
}

// An algebraic fit (the circle x^2 + y^2 + D x + E y + F = 0 nearest in least squares, about
// the centroid for conditioning) refined by Gauss-Newton on the radial residuals.
bool fitFreeRadius(const std::vector<Point>& points, Circle& out) {
  const Point mean = centroid(points);
  double sxx = 0.0, sxy = 0.0, syy = 0.0, sxz = 0.0, syz = 0.0, sz = 0.0;
  for (const Point& p : points) {
    const double x = p.x - mean.x;
    const double y = p.y - mean.y;
    const double z = x * x + y * y;
    sxx += x * x;
    sxy += x * y;
    syy += y * y;
    sxz += x * z;
    syz += y * z;
    sz += z;
  }
  const double det = sxx * syy - sxy * sxy;
  if (!(det > 1e-12 * (sxx + syy) * (sxx + syy))) return false;  // collinear: a wall
  const double d = -(syy * sxz - sxy * syz) / det;
  const double e = -(sxx * syz - sxy * sxz) / det;
  const double f = -sz / static_cast<double>(points.size());
  Point c{mean.x - 0.5 * d, mean.y - 0.5 * e};
  double r = std::sqrt(0.25 * (d * d + e * e) - f);
  for (int step = 0; step < kFitSteps; ++step) {
    // Normal equations of the residuals |p - c| - r in (cx, cy, r).
    double a[3][3] = {};
    double g[3] = {};
    for (const Point& p : points) {
      const double dist = distance(p, c);
      if (dist == 0.0) continue;
      const double j[3] = {(c.x - p.x) / dist, (c.y - p.y) / dist, -1.0};
      const double res = dist - r;
      for (int row = 0; row < 3; ++row) {
        g[row] += j[row] * res;
        for (int col = 0; col < 3; ++col) a[row][col] += j[row] * j[col];
      }
    }
    const double m = a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) -
                     a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
                     a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
    if (!(std::abs(m) > 1e-15)) break;
    double s[3];
    for (int k = 0; k < 3; ++k) {
      // Cramer's rule: the k-th column replaced by g.
      double b[3][3];
      for (int row = 0; row < 3; ++row) {
        for (int col = 0; col < 3; ++col) b[row][col] = col == k ? g[row] : a[row][col];
      }
      s[k] = (b[0][0] * (b[1][1] * b[2][2] - b[1][2] * b[2][1]) -
              b[0][1] * (b[1][0] * b[2][2] - b[1][2] * b[2][0]) +
              b[0][2] * (b[1][0] * b[2][1] - b[1][1] * b[2][0])) /
             m;
    }
    c.x -= s[0];
    c.y -= s[1];
    r -= s[2];
    if (std::abs(s[0]) + std::abs(s[1]) + std::abs(s[2]) < 1e-9) break;
  }
  if (!std::isfinite(r) || !std::isfinite(c.x) || !std::isfinite(c.y)) return false;
  out = {c, r, rmsResidual(points, c, r)};
  return true;
}

struct Cluster {
  std::vector<std::size_t> members;  // indexes of returns in scan order
};

// The sum of squared distances of points[begin, end) from their best straight line.
double lineSquares(const std::vector<Point>& points, std::size_t begin, std::size_t end) {
  double mx = 0.0, my = 0.0;
  for (std::size_t i = begin; i < end; ++i) {
    mx += points[i].x;
    my += points[i].y;
  }
  const double n = static_cast<double>(end - begin);
  mx /= n;
  my /= n;
  double sxx = 0.0, sxy = 0.0, syy = 0.0;
  for (std::size_t i = begin; i < end; ++i) {
    const double x = points[i].x - mx;
    const double y = points[i].y - my;
    sxx += x * x;
    sxy += x * y;
    syy += y * y;
  }
  // The smaller eigenvalue of the scatter: the spread across the line.
  const double half = 0.5 * (sxx - syy);
  return std::max(0.0, 0.5 * (sxx + syy) - std::sqrt(half * half + sxy * sxy));
}

// The same for the best two straight pieces, one after the other (infinite when too few).
double cornerSquares(const std::vector<Point>& points) {
  double best = std::numeric_limits<double>::infinity();
  for (std::size_t k = kPiecePoints; k + kPiecePoints <= points.size(); ++k) {
    best = std::min(best, lineSquares(points, 0, k) + lineSquares(points, k, points.size()));
  }
  return best;
}

// Whether a cluster fitted with a post's circle looks like nothing plainer than that circle,
// given the range noise `sigma` (cm).
bool roundAsAPost(const std::vector<Point>& points, const Circle& circle, double sigma) {
  const double variance = sigma * sigma;
  const double circleSquares =
      circle.residual * circle.residual * static_cast<double>(points.size());
  if (points.size() >= 3 &&
      circleSquares > lineSquares(points, 0, points.size()) + kLineMargin * variance) {
    return false;
  }
  if (circleSquares > cornerSquares(points) + kCornerMargin * variance) return false;
  return true;
}

}  // namespace

namespace {

// The circles among `points`, the returns `returns` of `scan` in the lidar's frame at its start.
std::vector<CircleDetection> findCircles(const LidarScan& scan, const Deskewer& deskew,
                                         const std::vector<std::size_t>& returns,
                                         const std::vector<Point>& points,
                                         const CircleDetectionOptions& options) {
  const std::size_t n = returns.size();
  std::vector<std::int64_t> returnIndex(scan.size(), -1);
  for (std::size_t i = 0; i < n; ++i) returnIndex[returns[i]] = static_cast<std::int64_t>(i);

  const bool strict = options.range_sigma_cm > 0.0f;
  const auto sigmaAt = [&](double range) {
    return static_cast<double>(options.range_sigma_cm) +
           static_cast<double>(options.range_sigma_share) * range;
  };
  // With the noise known, two returns of one surface are as far apart as the noise puts them.
  const auto gapAt = [&](double range) {
    return static_cast<double>(options.gap_cm) + static_cast<double>(options.gap_share) * range +
           (strict ? kGapDeviations * sigmaAt(range) : 0.0);
  };
  const auto neighbours = [&](std::size_t a, std::size_t b) {
    return distance(points[a], points[b]) <= gapAt(scan.ranges_cm[returns[a]]);
  };

  std::vector<Cluster> clusters;
  for (std::size_t i = 0; i < n; ++i) {
    if (clusters.empty() || !neighbours(i - 1, i)) clusters.emplace_back();
    clusters.back().members.push_back(i);
  }
  // A revolution's last returns may continue its first object.
  if (clusters.size() > 1 && neighbours(n - 1, 0)) {
    Cluster& last = clusters.back();
    last.members.insert(last.members.end(), clusters.front().members.begin(),
                        clusters.front().members.end());
    clusters.front() = std::move(last);
    clusters.pop_back();
  }

  const bool known = options.known_radius_cm > 0.0f;
  const double largest = known ? options.known_radius_cm : options.max_radius_cm;
  const std::size_t fewest =
      known ? options.min_points : std::max<std::uint32_t>(options.min_points, 3);
  std::vector<CircleDetection> found;
  std::vector<Point> members;
  for (const Cluster& cluster : clusters) {
    const std::size_t count = cluster.members.size();
    if (count < fewest) continue;
    // Wider than the largest circle (with a gap's slack for the noise): a wall or a robot.
    if (distance(points[cluster.members.front()], points[cluster.members.back()]) >
        2.0 * largest + options.gap_cm) {
      continue;
    }
    members.clear();
    double meanRange = 0.0;
    double nearest = std::numeric_limits<double>::infinity();
    for (const std::size_t i : cluster.members) {
      members.push_back(points[i]);
      meanRange += norm(points[i]);
      nearest = std::min(nearest, norm(points[i]));
    }
    meanRange /= static_cast<double>(count);
    // A post stands out in front of what lies beside it; a piece of a wall that noise cut off
    // has its neighbours at its own depth, and an object half hidden has one in front of it.
    const auto behind = [&](std::size_t edge, bool before) {
      const std::size_t size = scan.size();
      std::size_t beside = returns[edge];
      // A lone missing return beside a piece of wall hides nothing: look past a few.
      for (std::size_t step = 0; step < kLookPastMissing; ++step) {
        beside = before ? (beside + size - 1) % size : (beside + 1) % size;
        const std::int64_t other = returnIndex[beside];
        if (other >= 0) {
          return norm(points[static_cast<std::size_t>(other)]) >= nearest + gapAt(nearest);
        }
      }
      return true;  // nothing seen there
    };
    if (!behind(cluster.members.front(), true) || !behind(cluster.members.back(), false)) {
      continue;
    }
    Circle circle;
    if (known) {
      circle = fitKnownRadius(members, options.known_radius_cm);
    } else if (!fitFreeRadius(members, circle) || circle.radius < options.min_radius_cm ||
               circle.radius > options.max_radius_cm) {
      continue;
    }
    // A circle is seen from outside: its centre lies beyond its returns (a concave corner
    // fits a circle in front of them).
    const double range = norm(circle.centre);
    if (!(range > meanRange) || !(circle.residual <= options.max_residual_cm)) continue;
    if (known && strict) {
      // The nearest rays beside it that came back from beyond its centre passed it by: a post
      // as wide as the known one must fit between them (a wall's end, a few cm across, does
      // not).
      const auto passing = [&](std::size_t edge, bool before) -> std::optional<std::size_t> {
        const std::size_t size = scan.size();
        std::size_t beside = returns[edge];
        for (std::size_t step = 0; step < kLookPastMissing; ++step) {
          beside = before ? (beside + size - 1) % size : (beside + 1) % size;
          const std::int64_t other = returnIndex[beside];
          if (other < 0) continue;
          // Nearer than the centre it may be a piece of the post the noise cut off.
          if (norm(points[static_cast<std::size_t>(other)]) > range) return beside;
          return std::nullopt;
        }
        return std::nullopt;
      };
      const auto first = passing(cluster.members.front(), true);
      const auto last = passing(cluster.members.back(), false);
      const double radius = options.known_radius_cm;
      if (first && last && range > radius) {
        const double between = std::abs(wrapAngle(scan.angle(*last) - scan.angle(*first)));
        const double width = 2.0 * std::asin(radius / range);
        if (between < (1.0 - kWidthSlackShare) * width) continue;
      }
      if (!roundAsAPost(members, circle, sigmaAt(meanRange))) continue;
    }

    CircleDetection d;
    const Point robot = deskew.toRobot(circle.centre);
    d.x_cm = robot.x;
    d.y_cm = robot.y;
    d.radius_cm = circle.radius;
    d.range_cm = range;
    d.bearing_rad = wrapAngle(std::atan2(circle.centre.y, circle.centre.x));
    d.residual_cm = circle.residual;
    d.first_point = static_cast<std::uint32_t>(returns[cluster.members.front()]);
    d.point_count = static_cast<std::uint32_t>(count);
    d.time_ns = scan.pointTimeNs(returns[cluster.members[count / 2]]);
    found.push_back(d);
  }
  return found;
}

}  // namespace

std::vector<CircleDetection> detectCircles(const LidarScan& scan, const RevolutionMotion& motion,
                                           const CircleDetectionOptions& options,
                                           std::vector<ScanPoint>* robotPoints) {
  checkInputs(scan, motion, options);
  const Deskewer deskew(scan, motion);

  // The returns and the angles whose sines the de-skew needs, in one batch.
  std::vector<std::size_t> returns;
  returns.reserve(scan.size());
  for (std::size_t k = 0; k < scan.size(); ++k) {
    if (scan.hasReturn(k)) returns.push_back(k);
  }
  const std::size_t n = returns.size();
  std::vector<float> angles(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t k = returns[i];
    angles[2 * i] = static_cast<float>(wrapAngle(scan.angle(k)));
    angles[2 * i + 1] = static_cast<float>(scan.sweepFraction(k) * deskew.turn());
  }
  std::vector<double> sines(2 * n);
  std::vector<double> cosines(2 * n);
  detail::sinCosExact(angles.data(), angles.size(), sines.data(), cosines.data());
  std::vector<Point> points(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t k = returns[i];
    points[i] = deskew.place(scan.ranges_cm[k], scan.sweepFraction(k), sines[2 * i], cosines[2 * i],
                             sines[2 * i + 1], cosines[2 * i + 1]);
  }

  if (robotPoints != nullptr) {
    constexpr double kNone = std::numeric_limits<double>::quiet_NaN();
    robotPoints->assign(scan.size(), ScanPoint{kNone, kNone});
    for (std::size_t i = 0; i < n; ++i) {
      const Point robot = deskew.toRobot(points[i]);
      (*robotPoints)[returns[i]] = {robot.x, robot.y};
    }
  }

  return findCircles(scan, deskew, returns, points, options);
}

std::vector<CircleDetection> detectDeskewedCircles(const LidarScan& scan,
                                                   std::span<const ScanPoint> robotPoints,
                                                   const CircleDetectionOptions& options) {
  checkInputs(scan, RevolutionMotion{}, options);
  if (robotPoints.size() != scan.size()) {
    throw std::invalid_argument(
        fmt::format("detectDeskewedCircles: {} de-skewed points for a scan of {}",
                    robotPoints.size(), scan.size()));
  }
  const Deskewer still(scan, RevolutionMotion{});
  std::vector<std::size_t> returns;
  std::vector<Point> points;
  for (std::size_t k = 0; k < scan.size(); ++k) {
    const ScanPoint& p = robotPoints[k];
    if (!scan.hasReturn(k) || !std::isfinite(p.x_cm) || !std::isfinite(p.y_cm)) continue;
    returns.push_back(k);
    points.push_back(still.fromRobot({p.x_cm, p.y_cm}));
  }
  return findCircles(scan, still, returns, points, options);
}

}  // namespace libdrom::localization
