/*
 * Turns estimates, sensor readings and detected objects into viewer messages, and holds the table
 * that gives each viewer channel its topic, schema and recorded flag. A ViewerEncoder method
 * converts its input to metres in the viewer's frame where needed, lets an encode function fill
 * buffer_, and hands that buffer to the sink with the channel and time. The methods share buffer_,
 * so the sink must have used or copied the text before the next call, and one encoder must not
 * serve two threads at once.
 */
#include "libdrom/recording/viewer_output.hpp"

#include <Eigen/Eigenvalues>
#include <algorithm>
#include <cmath>
#include <vector>

#include "libdrom/recording/log_records.hpp"
#include "viewer_messages.hpp"

namespace libdrom::recording::viewer {
namespace {

// In the order of ViewerChannel; the recorded ones first, in the order recordings hold them.
const std::array<ViewerChannelInfo, kViewerChannelCount>& table() {
  // Built once, on the first call, and kept for the rest of the program, so references and spans
  // into it stay valid.
  static const std::array<ViewerChannelInfo, kViewerChannelCount> channels = [] {
    auto info = [](ViewerChannel channel, std::string_view topic, Schema schema, bool recorded) {
      return ViewerChannelInfo{channel, topic, schema.name, schema.data, recorded};
    };
    // viewerChannel() finds an entry by its position, so each must stand at the index of its
    // enumerator; a new channel needs the same place in both. Whether a channel is recorded is
    // told by the flag, not by the position.
    return std::array<ViewerChannelInfo, kViewerChannelCount>{
        info(ViewerChannel::Pose, topics::kPose, poseInFrameSchema(), true),
        info(ViewerChannel::Particles, topics::kParticles, posesInFrameSchema(), true),
        info(ViewerChannel::Table, topics::kTable, sceneUpdateSchema(), true),
        info(ViewerChannel::Transform, topics::kTransform, frameTransformSchema(), true),
        info(ViewerChannel::Log, topics::kLog, logSchema(), true),
        info(ViewerChannel::Uncertainty, "/localization/uncertainty", sceneUpdateSchema(), false),
        info(ViewerChannel::Odometry, "/odometry/pose", poseInFrameSchema(), false),
        info(ViewerChannel::SensorHits, "/sensors/hits", sceneUpdateSchema(), false),
        info(ViewerChannel::Ranges, "/sensors/ranges", sceneUpdateSchema(), false),
        info(ViewerChannel::Collisions, "/localization/collisions", sceneUpdateSchema(), false),
        info(ViewerChannel::Lidar, topics::kLidar, laserScanSchema(), true),
        info(ViewerChannel::LidarObjects, topics::kLidarObjects, sceneUpdateSchema(), true),
    };
  }();
  return channels;
}

}  // namespace

std::span<const ViewerChannelInfo> viewerChannels() {
  return table();
}

const ViewerChannelInfo& viewerChannel(ViewerChannel channel) {
  // The index is not range-checked, so the argument must be one of the real channels.
  return table()[index(channel)];
}

void ViewerEncoder::pose(ViewerSink& sink, std::uint64_t time, const Pose& estimate) {
  encodePoseInFrame(buffer_, time, frames_.frame_id, estimate);
  sink.write(ViewerChannel::Pose, time, buffer_);
}

void ViewerEncoder::particles(ViewerSink& sink, std::uint64_t time,
                              std::span<const Particle> cloud) {
  encodePosesInFrame(buffer_, time, frames_.frame_id, cloud);
  sink.write(ViewerChannel::Particles, time, buffer_);
}

void ViewerEncoder::table(ViewerSink& sink, std::uint64_t time, const map::WorldMap& tableMap) {
  encodeTableScene(buffer_, time, frames_.frame_id, tableMap);
  sink.write(ViewerChannel::Table, time, buffer_);
}

void ViewerEncoder::transform(ViewerSink& sink, std::uint64_t time, const Pose& estimate) {
  // The same estimate as in pose(), sent as the link from the fixed frame to the robot's frame, so
  // that the viewer can place things given relative to the robot.
  encodeFrameTransform(buffer_, time, frames_.frame_id, frames_.robot_frame_id, estimate);
  sink.write(ViewerChannel::Transform, time, buffer_);
}

void ViewerEncoder::log(ViewerSink& sink, std::uint64_t time, foundation::logging::Level level,
                        std::string_view name, std::string_view message) {
  encodeLog(buffer_, time, level, name, message);
  sink.write(ViewerChannel::Log, time, buffer_);
}

void ViewerEncoder::uncertainty(ViewerSink& sink, std::uint64_t time, const Pose& estimate,
                                const Eigen::Matrix2d& covariance) {
  Sphere ellipse;
  ellipse.x = estimate.position.x;
  ellipse.y = estimate.position.y;
  // With a covariance that is not finite the sizes stay 0, but the message is still sent, so an
  // older ellipse does not linger on screen.
  if (covariance.allFinite()) {
    const Eigen::SelfAdjointEigenSolver<Eigen::Matrix2d> solver(covariance);
    // Eigenvalues ascending: the major axis is the second eigenvector.
    const Eigen::Vector2d major = solver.eigenvectors().col(1);
    // An eigenvector's sign is arbitrary, so the heading may come out half a turn round; the
    // ellipse looks the same either way.
    ellipse.heading = std::atan2(major.y(), major.x());
    // Four standard deviations across, two on each side of the centre: a variance of 0.0004 m²
    // gives 0.08 m. Rounding can leave an eigenvalue just below zero, and the clamp keeps the
    // square root from giving NaN.
    ellipse.size_x = 4.0 * std::sqrt(std::max(0.0, solver.eigenvalues()(1)));
    ellipse.size_y = 4.0 * std::sqrt(std::max(0.0, solver.eigenvalues()(0)));
  }
  ellipse.size_z = 0.002;
  ellipse.r = 0.1, ellipse.g = 0.4, ellipse.b = 0.9, ellipse.a = 0.35;
  encodeSphereScene(buffer_, time, frames_.frame_id, "uncertainty", std::span(&ellipse, 1));
  sink.write(ViewerChannel::Uncertainty, time, buffer_);
}

void ViewerEncoder::odometry(ViewerSink& sink, std::uint64_t time, const Pose& reading) {
  encodePoseInFrame(buffer_, time, frames_.frame_id, reading);
  sink.write(ViewerChannel::Odometry, time, buffer_);
}

void ViewerEncoder::sensorHits(ViewerSink& sink, std::uint64_t time, const Pose& estimate,
                               std::span<const Observation::SurfaceMeasurement> measurements) {
  const double c = std::cos(static_cast<double>(estimate.heading));
  const double s = std::sin(static_cast<double>(estimate.heading));
  // A fixed array avoids an allocation per message; measurements beyond the sixteenth are not
  // drawn.
  std::array<Sphere, 16> spheres;
  std::size_t count = 0;
  for (const auto& m : measurements) {
    if (count == spheres.size()) break;
    const double forward = m.sensor.forward_cm / 100.0;
    const double left = m.sensor.strafe_cm / 100.0;
    Sphere& hit = spheres[count++];
    // Turns the sensor's mounting offset by the robot's heading and adds the robot's position. At
    // heading pi/2, 10 cm forward moves the dot by +0.1 in y, and 5 cm left by -0.05 in x.
    hit.x = estimate.position.x + c * forward - s * left;
    hit.y = estimate.position.y + s * forward + c * left;
    hit.size_x = hit.size_y = 0.025;
    hit.size_z = 0.005;
    // Tested first, so a sensor that sees nothing is grey and translucent whatever its kind. The
    // other two cases keep the default alpha of 1.
    if (!m.detected) {
      hit.r = hit.g = hit.b = 0.6, hit.a = 0.6;
    } else if (m.kind == Observation::SurfaceKind::WALL) {
      hit.r = 0.9, hit.g = 0.45, hit.b = 0.1;
    } else {
      hit.r = 0.1, hit.g = 0.75, hit.b = 0.2;
    }
  }
  // Just the filled part of the array is passed. With no measurements this sends an empty list,
  // which removes the earlier dots.
  encodeSphereScene(buffer_, time, frames_.frame_id, "sensor_hits",
                    std::span<const Sphere>(spheres.data(), count));
  sink.write(ViewerChannel::SensorHits, time, buffer_);
}

void ViewerEncoder::ranges(ViewerSink& sink, std::uint64_t time, const Pose& estimate,
                           std::span<const localization::RangeReading> readings) {
  const double heading = static_cast<double>(estimate.heading);
  const double c = std::cos(heading);
  const double s = std::sin(heading);
  // Each reading adds three segments and at most one hit, and the loop below stops at the size of
  // hits, so neither array can overflow.
  std::array<ColouredSegment, 3 * localization::kMaxRangeReadings> segments;
  std::array<Sphere, localization::kMaxRangeReadings> hits;
  std::size_t segmentCount = 0;
  std::size_t hitCount = 0;
  // The minimum is needed because first() must not be asked for more elements than the span has.
  for (const auto& r : readings.first(std::min(readings.size(), hits.size()))) {
    const double forward = r.sensor.forward_cm / 100.0;
    const double left = r.sensor.strafe_cm / 100.0;
    const double x = estimate.position.x + c * forward - s * left;
    const double y = estimate.position.y + s * forward + c * left;
    // Without an echo the beam is drawn to its full range, showing the space in which nothing was
    // found.
    const double length = (r.echo ? r.distance_cm : r.max_range_cm) / 100.0;
    const double look = heading + static_cast<double>(r.direction_rad);
    // Draws the two edges of the cone and its centre line: a half angle of 0.2 gives look - 0.2,
    // look and look + 0.2. The edges are fainter than the centre.
    for (const double side : {-1.0, 0.0, 1.0}) {
      const double angle = look + side * static_cast<double>(r.half_angle_rad);
      ColouredSegment& line = segments[segmentCount++];
      line.x0 = x, line.y0 = y;
      line.x1 = x + length * std::cos(angle), line.y1 = y + length * std::sin(angle);
      if (r.echo) {
        line.r = 0.95, line.g = 0.55, line.b = 0.05;
      } else {
        line.r = line.g = line.b = 0.6;
      }
      line.a = side == 0.0 ? 0.9 : 0.35;
    }
    // The echo gives a distance but no bearing within the cone, so its dot goes on the centre
    // line. hitCount can therefore be smaller than the number of readings.
    if (r.echo) {
      Sphere& hit = hits[hitCount++];
      hit.x = x + length * std::cos(look), hit.y = y + length * std::sin(look);
      hit.size_x = hit.size_y = 0.03, hit.size_z = 0.005;
      hit.r = 0.95, hit.g = 0.3, hit.b = 0.05;
    }
  }
  encodeLineScene(buffer_, time, frames_.frame_id, "ranges",
                  std::span<const ColouredSegment>(segments.data(), segmentCount), 0.004,
                  std::span<const Sphere>(hits.data(), hitCount));
  sink.write(ViewerChannel::Ranges, time, buffer_);
}

void ViewerEncoder::collision(ViewerSink& sink, std::uint64_t time,
                              const localization::CollisionEvent& event) {
  // Nothing is sent to remove a collision mark, so its lifetime of 3 s does that. A new collision
  // within that time replaces the mark, since the id is the same.
  constexpr std::uint64_t kShownNs = 3'000'000'000;
  Sphere disc;
  disc.x = event.estimate.position.x;
  disc.y = event.estimate.position.y;
  // Sphere sizes are diameters, hence twice the radius.
  disc.size_x = disc.size_y = 2.0 * event.radius_m;
  disc.size_z = 0.002;
  disc.r = 0.9, disc.g = 0.1, disc.b = 0.1, disc.a = 0.3;
  encodeSphereScene(buffer_, time, frames_.frame_id, "collision", std::span(&disc, 1), kShownNs);
  sink.write(ViewerChannel::Collisions, time, buffer_);
}

void ViewerEncoder::lidar(ViewerSink& sink, std::uint64_t time, const Pose& estimate,
                          const localization::LidarScan& scan) {
  // An empty scan has no first or last ray, and size() - 1 below would wrap round. Nothing is sent
  // in this case.
  if (scan.size() == 0) return;
  const double heading = static_cast<double>(estimate.heading);
  const double forward = scan.mount.offset.forward_cm / 100.0;
  const double left = scan.mount.offset.strafe_cm / 100.0;
  Pose origin;
  // The sensor's place in the viewer's frame, by the same turn and shift as in sensorHits().
  origin.position.x = static_cast<float>(estimate.position.x + std::cos(heading) * forward -
                                         std::sin(heading) * left);
  origin.position.y = static_cast<float>(estimate.position.y + std::sin(heading) * forward +
                                         std::cos(heading) * left);
  // The sum is not wrapped to one turn; it is only used through sine and cosine, where whole turns
  // make no difference.
  origin.heading = static_cast<float>(heading + static_cast<double>(scan.mount.yaw_rad));
  // ranges_ is a member so that its storage is reused from scan to scan.
  ranges_.resize(scan.size());
  for (std::size_t k = 0; k < scan.size(); ++k) {
    // A ray without a return is written as 0 and not left out: the viewer derives each bearing
    // from the index, so a missing entry would shift all the later ones.
    ranges_[k] = scan.hasReturn(k) ? scan.ranges_cm[k] / 100.0f : 0.0f;
  }
  encodeLaserScan(buffer_, time, frames_.frame_id, origin, scan.angle(0),
                  scan.angle(scan.size() - 1), ranges_, scan.intensities);
  sink.write(ViewerChannel::Lidar, time, buffer_);
}

void ViewerEncoder::lidarObjects(ViewerSink& sink, std::uint64_t time, const Pose& estimate,
                                 const LidarObjects& objects) {
  const double c = std::cos(static_cast<double>(estimate.heading));
  const double s = std::sin(static_cast<double>(estimate.heading));
  const auto disc = [](double x, double y, double diameter, double r, double g, double b) {
    Sphere d;
    d.x = x, d.y = y;
    d.size_x = d.size_y = diameter, d.size_z = 0.005;
    d.r = r, d.g = g, d.b = b, d.a = 0.8;
    return d;
  };
  std::vector<Sphere> detections, posts, opponents;
  // Detections are relative to the robot, so they are turned by its heading and moved to its
  // position. A radius in cm becomes a diameter in m by dividing by 50: 3 cm gives 0.06. Below 1
  // cm the disc is held at 0.02 so that it can still be seen.
  for (const auto& d : objects.detections) {
    const double x = d.x_cm / 100.0;
    const double y = d.y_cm / 100.0;
    detections.push_back(disc(estimate.position.x + c * x - s * y,
                              estimate.position.y + s * x + c * y,
                              std::max(0.02, d.radius_cm / 50.0), 0.95, 0.55, 0.05));
  }
  // Posts are already in the viewer's frame and only need scaling from centimetres.
  for (const auto& p : objects.posts) {
    posts.push_back(disc(p.x_cm / 100.0, p.y_cm / 100.0, p.radius_cm / 50.0, 0.2, 0.35, 0.8));
  }
  // Opponents are used as they come, in metres, and get a fixed diameter of 0.08.
  for (const auto& o : objects.opponents) {
    opponents.push_back(disc(o.x(), o.y(), 0.08, 0.85, 0.1, 0.1));
  }
  // The entities hold spans into the three vectors, so they are made after the last push_back,
  // which could move the elements. An empty group is still sent, which clears its old discs.
  const SphereEntity entities[] = {
      {"lidar_detections", detections}, {"beacon_posts", posts}, {"opponents", opponents}};
  encodeSphereEntities(buffer_, time, frames_.frame_id, entities);
  sink.write(ViewerChannel::LidarObjects, time, buffer_);
}

Eigen::Matrix2d positionCovariance(std::span<const Particle> cloud) {
  Eigen::Matrix2d covariance = Eigen::Matrix2d::Zero();
  // No particles give a zero matrix, and the division by the total is never reached.
  if (cloud.empty()) return covariance;
  double total = 0.0;
  for (const Particle& p : cloud) total += p.weight;
  // Written as a negation so that a NaN total is caught as well as zero or less. Such weights are
  // useless, so every particle then counts as 1 and the total becomes the number of particles.
  const bool uniform = !(total > 0.0) || !std::isfinite(total);
  if (uniform) total = static_cast<double>(cloud.size());
  auto weight = [&](const Particle& p) { return uniform ? 1.0 : p.weight; };
  Eigen::Vector2d mean = Eigen::Vector2d::Zero();
  for (const Particle& p : cloud) {
    mean += weight(p) * Eigen::Vector2d(p.pose.position.x, p.pose.position.y);
  }
  // The mean must be complete before the second pass, which measures each particle's distance from
  // it.
  mean /= total;
  for (const Particle& p : cloud) {
    const Eigen::Vector2d d = Eigen::Vector2d(p.pose.position.x, p.pose.position.y) - mean;
    covariance += weight(p) * (d * d.transpose());
  }
  // Divides by the total weight, not by one less than the count: two equal particles at x = 0 and
  // x = 2 have mean 1 and variance 1.
  return covariance / total;
}

}  // namespace libdrom::recording::viewer
