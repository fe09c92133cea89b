/*
 * Works out where a robot stands and which way it faces from lidar sightings of posts at known
 * places, each with a range and a bearing. The ranges alone give candidate lidar positions: a
 * linear solution when the posts spread over the plane, or the crossing points of two circles when
 * they stand in a line. Gauss-Newton then refines each candidate over all ranges, and the bearings
 * give its heading and rank the results. The work up to the final pose is done relative to the
 * posts' centroid, so each helper must be handed the same centre.
 */
#include "libdrom/localization/sensors/beacon_fix.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>

#include "libdrom/localization/records.hpp"
#include "radial_least_squares.hpp"

namespace libdrom::localization {
namespace {

// Gauss-Newton steps on the ranges; from the closed-form start they settle in two or three.
constexpr int kRefineSteps = 10;
// Posts whose spread across their common line is below this share of the spread along it are
// taken to stand in a line: the linear solution across it would be noise.
constexpr double kCollinearShare = 1e-6;

// Centimetres. The centroid is held in the posts' own frame; the other positions kept in this type
// are relative to that centroid.
struct Point {
  double x;
  double y;
};

void check(std::span<const BeaconSighting> sightings, const LidarMount& mount) {
  validateLidarMount(mount);
  for (std::size_t k = 0; k < sightings.size(); ++k) {
    const BeaconSighting& s = sightings[k];
    if (!std::isfinite(s.post_x_cm) || !std::isfinite(s.post_y_cm) ||
        !std::isfinite(s.bearing_rad)) {
      throw std::invalid_argument(
          fmt::format("BeaconSighting {}: post ({}, {}) cm and bearing {} rad must be finite", k,
                      s.post_x_cm, s.post_y_cm, s.bearing_rad));
    }
    // Written as a negated condition so that NaN, infinity, zero and negative ranges are all
    // refused by one test.
    if (!(std::isfinite(s.range_cm) && s.range_cm > 0.0)) {
      throw std::invalid_argument(
          fmt::format("BeaconSighting {}: range_cm must be finite and > 0, not {}", k, s.range_cm));
    }
  }
}

// Least squares on the ranges from `start`; stops where the posts' directions no longer fix a
// step (the lidar on the posts' line).
Point refine(std::span<const BeaconSighting> sightings, Point centre, Point start) {
  Point at = start;
  for (int step = 0; step < kRefineSteps; ++step) {
    detail::RadialLeastSquares normal;
    for (const BeaconSighting& s : sightings) {
      const double dx = at.x - (s.post_x_cm - centre.x);
      const double dy = at.y - (s.post_y_cm - centre.y);
      const double d = std::sqrt(dx * dx + dy * dy);
      // On top of a post the direction to it is undefined, so that sighting sits out this step
      // instead of dividing by zero.
      if (d == 0.0) continue;
      // The unit vector from post to lidar is the gradient of the distance, and the last argument
      // is the residual; that is why the solved step is subtracted below.
      normal.add(dx / d, dy / d, d - s.range_cm);
    }
    const auto move = normal.step(1e-9);
    if (!move) break;
    at.x -= move->x;
    at.y -= move->y;
    if (detail::converged(*move)) break;
  }
  return at;
}

// Takes the lidar position relative to the centre and returns the robot's pose in the posts'
// frame, with the RMS misfit of ranges and bearings.
BeaconFix poseAt(std::span<const BeaconSighting> sightings, Point centre, Point lidar,
                 const LidarMount& mount) {
  // Each post's direction turned back by its bearing is a vote for the lidar's heading.
  double sumSin = 0.0;
  double sumCos = 0.0;
  double rangeErr = 0.0;
  for (const BeaconSighting& s : sightings) {
    const double dx = (s.post_x_cm - centre.x) - lidar.x;
    const double dy = (s.post_y_cm - centre.y) - lidar.y;
    const double d = std::sqrt(dx * dx + dy * dy);
    const double c = std::cos(s.bearing_rad);
    const double sn = std::sin(s.bearing_rad);
    if (d > 0.0) {
      // Adds the cosine and sine of direction minus bearing: a post seen at 30 degrees that lies
      // at 90 votes for 60. Summing unit vectors rather than angles keeps votes of 179 and -179
      // degrees from averaging to 0.
      sumCos += (dx * c + dy * sn) / d;
      sumSin += (dy * c - dx * sn) / d;
    }
    rangeErr += (d - s.range_cm) * (d - s.range_cm);
  }
  const double lidarHeading = std::atan2(sumSin, sumCos);
  double bearingErr = 0.0;
  for (const BeaconSighting& s : sightings) {
    const double dx = (s.post_x_cm - centre.x) - lidar.x;
    const double dy = (s.post_y_cm - centre.y) - lidar.y;
    // Wrapped so that a small error across the half-turn does not count as nearly a full turn.
    const double off = wrapAngle(std::atan2(dy, dx) - s.bearing_rad - lidarHeading);
    bearingErr += off * off;
  }
  const double n = static_cast<double>(sightings.size());
  BeaconFix fix;
  fix.heading_rad = wrapAngle(lidarHeading - static_cast<double>(mount.yaw_rad));
  const double c = std::cos(fix.heading_rad);
  const double sn = std::sin(fix.heading_rad);
  const double forward = mount.offset.forward_cm;
  const double strafe = mount.offset.strafe_cm;
  // The mount offset is in the robot's frame, so it is turned by the robot's heading, not the
  // lidar's, before it is taken off. At a heading of 90 degrees, 10 cm forward lowers y by 10.
  fix.x_cm = (lidar.x + centre.x) - (c * forward - sn * strafe);
  fix.y_cm = (lidar.y + centre.y) - (sn * forward + c * strafe);
  fix.range_rms_cm = std::sqrt(rangeErr / n);
  fix.bearing_rms_rad = std::sqrt(bearingErr / n);
  return fix;
}

}  // namespace

// Returns the candidate poses, best bearing match first. Empty means fewer than two sightings,
// posts all in one place, circles that miss by too much, or no finite solution; invalid input
// throws instead.
std::vector<BeaconFix> beaconFixes(std::span<const BeaconSighting> sightings,
                                   const LidarMount& mount) {
  check(sightings, mount);
  const std::size_t n = sightings.size();
  if (n < 2) return {};

  // About the posts' centroid, where the squares below lose least.
  Point centre{0.0, 0.0};
  for (const BeaconSighting& s : sightings) {
    centre.x += s.post_x_cm;
    centre.y += s.post_y_cm;
  }
  centre = {centre.x / static_cast<double>(n), centre.y / static_cast<double>(n)};
  std::vector<Point> posts(n);
  double cxx = 0.0, cxy = 0.0, cyy = 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    posts[k] = {sightings[k].post_x_cm - centre.x, sightings[k].post_y_cm - centre.y};
    cxx += posts[k].x * posts[k].x;
    cxy += posts[k].x * posts[k].y;
    cyy += posts[k].y * posts[k].y;
  }
  const double trace = cxx + cyy;
  if (!(trace > 1e-12)) return {};  // every post in one place
  const double det = cxx * cyy - cxy * cxy;
  // Half the trace plus or minus this root gives the eigenvalues of the posts' scatter matrix, the
  // spread along and across their main axis. The clamp keeps rounding from putting a negative
  // under the root. Two posts have no spread across, so they take the circle branch.
  const double spread = std::sqrt(std::max(0.0, 0.25 * trace * trace - det));
  const double across = 0.5 * trace - spread;
  const double along = 0.5 * trace + spread;

  std::vector<Point> starts;
  if (across > kCollinearShare * along) {
    // Each range equation minus the first is linear in the lidar's position.
    double axx = 0.0, axy = 0.0, ayy = 0.0, bx = 0.0, by = 0.0;
    const Point p0 = posts[0];
    const double r0 = sightings[0].range_cm;
    for (std::size_t k = 1; k < n; ++k) {
      const double rx = 2.0 * (posts[k].x - p0.x);
      const double ry = 2.0 * (posts[k].y - p0.y);
      const double rk = sightings[k].range_cm;
      // Subtracting the first circle's equation cancels the squared unknowns, leaving 2(pk - p0) .
      // lidar = |pk|^2 - |p0|^2 - rk^2 + r0^2.
      const double rhs = (posts[k].x * posts[k].x + posts[k].y * posts[k].y) -
                         (p0.x * p0.x + p0.y * p0.y) - rk * rk + r0 * r0;
      axx += rx * rx;
      axy += rx * ry;
      ayy += ry * ry;
      bx += rx * rhs;
      by += ry * rhs;
    }
    const double m = axx * ayy - axy * axy;
    starts.push_back({(ayy * bx - axy * by) / m, (axx * by - axy * bx) / m});
  } else {
    // In a line: the two circles of the posts farthest apart meet on both sides of it.
    std::size_t i = 0;
    std::size_t j = 1;
    double widest = -1.0;
    for (std::size_t a = 0; a < n; ++a) {
      for (std::size_t b = a + 1; b < n; ++b) {
        const double dx = posts[b].x - posts[a].x;
        const double dy = posts[b].y - posts[a].y;
        const double d2 = dx * dx + dy * dy;
        if (d2 > widest) {
          widest = d2;
          i = a;
          j = b;
        }
      }
    }
    const double d = std::sqrt(widest);
    const double ri = sightings[i].range_cm;
    const double rj = sightings[j].range_cm;
    // Positive when the circles do not meet, being too far apart or one inside the other. Posts
    // 100 cm apart with ranges 40 and 50 miss by 10. A miss within the limit goes on and yields a
    // single start on the line.
    const double miss = std::max(d - (ri + rj), std::abs(ri - rj) - d);
    if (miss > kMaxRangeMissCm) return {};
    const double ux = (posts[j].x - posts[i].x) / d;
    const double uy = (posts[j].y - posts[i].y) / d;
    // Distance from post i along the line to the foot of the crossing points: ranges 60 and 80
    // over 100 cm give 36, and h is then 48.
    const double a = (ri * ri - rj * rj + d * d) / (2.0 * d);
    const double h2 = ri * ri - a * a;
    const Point foot{posts[i].x + a * ux, posts[i].y + a * uy};
    if (h2 > 0.0) {
      const double h = std::sqrt(h2);
      starts.push_back({foot.x - h * uy, foot.y + h * ux});
      starts.push_back({foot.x + h * uy, foot.y - h * ux});
    } else {
      starts.push_back(foot);
    }
  }

  std::vector<BeaconFix> fixes;
  std::vector<Point> placed;
  for (const Point& start : starts) {
    const Point lidar = refine(sightings, centre, start);
    if (!std::isfinite(lidar.x) || !std::isfinite(lidar.y)) continue;
    // Both starts can refine to the same point when the lidar is near the posts' line; it is
    // reported once.
    const bool seen = std::ranges::any_of(placed, [&](const Point& p) {
      return std::abs(p.x - lidar.x) + std::abs(p.y - lidar.y) < 1e-6;
    });
    if (seen) continue;
    placed.push_back(lidar);
    fixes.push_back(poseAt(sightings, centre, lidar, mount));
  }
  // Mirrored positions fit the ranges of posts in a line equally well, so only the bearings can
  // tell them apart. Ties keep the order of the starts.
  std::ranges::stable_sort(fixes, [](const BeaconFix& a, const BeaconFix& b) {
    return a.bearing_rms_rad < b.bearing_rms_rad;
  });
  return fixes;
}

}  // namespace libdrom::localization
