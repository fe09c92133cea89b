#pragma once
// A tiny ray caster for the lidar tests: round posts and straight walls on the table, seen by a
// lidar on a robot that moves at a constant speed and turn rate during the revolution.

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "libdrom/localization/sensors/beacon_detections.hpp"
#include "libdrom/localization/sensors/lidar_scan.hpp"
#include "libdrom/map/world_map.hpp"

namespace libdrom::localization::testing_lidar {

constexpr double kPi = 3.141592653589793;

struct Post {
  double x, y, radius;
};
struct Wall {
  double x0, y0, x1, y1;
};
struct RobotPose {
  double x, y, heading;  // cm, rad
};

struct Scene {
  std::vector<Post> posts;
  std::vector<Wall> walls;
};

// A small deterministic generator, so the scans are the same everywhere.
class SplitMix {
 public:
  explicit SplitMix(std::uint64_t seed) : state_(seed) {}
  double uniform() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;
    return static_cast<double>(z >> 11) * 0x1.0p-53;
  }
  // Irwin-Hall: twelve uniforms, no libm, close enough to normal for noise.
  double normal() {
    double sum = -6.0;
    for (int k = 0; k < 12; ++k) sum += uniform();
    return sum;
  }

 private:
  std::uint64_t state_;
};

inline double rayToPost(double ox, double oy, double dx, double dy, const Post& p) {
  const double fx = ox - p.x;
  const double fy = oy - p.y;
  const double b = fx * dx + fy * dy;
  const double c = fx * fx + fy * fy - p.radius * p.radius;
  const double disc = b * b - c;
  if (disc < 0.0) return std::numeric_limits<double>::infinity();
  const double t = -b - std::sqrt(disc);
  return t > 0.0 ? t : std::numeric_limits<double>::infinity();
}

inline double rayToWall(double ox, double oy, double dx, double dy, const Wall& w) {
  const double ex = w.x1 - w.x0;
  const double ey = w.y1 - w.y0;
  const double denom = dx * ey - dy * ex;
  if (std::abs(denom) < 1e-12) return std::numeric_limits<double>::infinity();
  const double t = ((w.x0 - ox) * ey - (w.y0 - oy) * ex) / denom;
  const double u = ((w.x0 - ox) * dy - (w.y0 - oy) * dx) / denom;
  return (t > 0.0 && u >= 0.0 && u <= 1.0) ? t : std::numeric_limits<double>::infinity();
}

// The robot's pose a fraction f into the revolution, for a motion taken at a constant speed and
// turn rate whose twist over the whole revolution is (vx, vy, turn) in the start frame.
inline RobotPose poseAt(const RobotPose& start, double vx, double vy, double turn, double f) {
  double px = f * vx;
  double py = f * vy;
  if (std::abs(turn) > 1e-12) {
    const double a = f * turn;
    px = (std::sin(a) * vx - (1.0 - std::cos(a)) * vy) / turn;
    py = ((1.0 - std::cos(a)) * vx + std::sin(a) * vy) / turn;
  }
  const double c = std::cos(start.heading);
  const double s = std::sin(start.heading);
  return {start.x + c * px - s * py, start.y + s * px + c * py, start.heading + f * turn};
}

// Where a constant twist ends the revolution: the motion detectCircles is told.
inline RevolutionMotion motionOf(double vx, double vy, double turn) {
  const RobotPose end = poseAt({0.0, 0.0, 0.0}, vx, vy, turn, 1.0);
  return {end.x, end.y, turn};
}

struct CastOptions {
  std::size_t points = 360;
  LidarMount mount{};
  double vx = 0.0, vy = 0.0, turn = 0.0;  // the twist over one revolution
  double range_sigma_cm = 0.0;
  double missing_share = 0.0;
  std::uint64_t seed = 1;
  float start_angle_rad = static_cast<float>(-kPi);
};

inline LidarScan cast(const Scene& scene, const RobotPose& robot, const CastOptions& o) {
  LidarScan scan;
  scan.mount = o.mount;
  scan.start_time_ns = 1'000'000'000;
  scan.start_angle_rad = o.start_angle_rad;
  scan.angle_increment_rad = static_cast<float>(2.0 * kPi / static_cast<double>(o.points));
  SplitMix rng(o.seed);
  for (std::size_t k = 0; k < o.points; ++k) {
    const double angle = scan.angle(k);
    const RobotPose at = poseAt(robot, o.vx, o.vy, o.turn, scan.sweepFraction(k));
    const double c = std::cos(at.heading);
    const double s = std::sin(at.heading);
    const double ox = at.x + c * o.mount.offset.forward_cm - s * o.mount.offset.strafe_cm;
    const double oy = at.y + s * o.mount.offset.forward_cm + c * o.mount.offset.strafe_cm;
    const double dir = at.heading + o.mount.yaw_rad + angle;
    const double dx = std::cos(dir);
    const double dy = std::sin(dir);
    double range = std::numeric_limits<double>::infinity();
    for (const Post& p : scene.posts) range = std::min(range, rayToPost(ox, oy, dx, dy, p));
    for (const Wall& w : scene.walls) range = std::min(range, rayToWall(ox, oy, dx, dy, w));
    if (std::isfinite(range)) range += o.range_sigma_cm * rng.normal();
    if (rng.uniform() < o.missing_share) range = std::numeric_limits<double>::infinity();
    scan.ranges_cm.push_back(static_cast<float>(range));
  }
  return scan;
}

// A map's wall surfaces as a low lidar sees them: each band's four sides, other walls' lines.
inline void addWallsOf(const map::WorldMap& table, Scene& scene) {
  for (const map::MapSegment& w : table.walls()) {
    const double half = 0.5 * w.width_cm;
    if (!(half > 0.0)) {
      scene.walls.push_back({w.start_x, w.start_y, w.end_x, w.end_y});
      continue;
    }
    const double ex = w.end_x - w.start_x;
    const double ey = w.end_y - w.start_y;
    const double length = std::hypot(ex, ey);
    const double nx = -ey / length * half;
    const double ny = ex / length * half;
    const double ax = w.start_x, ay = w.start_y, bx = w.end_x, by = w.end_y;
    scene.walls.push_back({ax + nx, ay + ny, bx + nx, by + ny});
    scene.walls.push_back({ax - nx, ay - ny, bx - nx, by - ny});
    scene.walls.push_back({ax - nx, ay - ny, ax + nx, ay + ny});
    scene.walls.push_back({bx - nx, by - ny, bx + nx, by + ny});
  }
}

// The post's centre in the robot frame at `robot`.
inline std::pair<double, double> inRobotFrame(const Post& p, const RobotPose& robot) {
  const double dx = p.x - robot.x;
  const double dy = p.y - robot.y;
  const double c = std::cos(robot.heading);
  const double s = std::sin(robot.heading);
  return {c * dx + s * dy, c * dy - s * dx};
}

}  // namespace libdrom::localization::testing_lidar
