#pragma once
// The viewer's channels, encoded in one place for every destination: the flight recorder's MCAP
// file and the live server. A channel has a topic, a well-known viewer schema (JSON Schema
// text) and JSON messages.
//
// Channels marked `recorded` go into flight recordings, in the order of viewerChannels(), so
// that files stay byte for byte as they were; the others (uncertainty, odometry, sensor hits,
// distance readings, collisions) are derived from the recorded inputs when shown. New kinds
// join the end of the list. The lidar's channels are recorded, but a recording registers them
// with its first scan only, so that a run without a lidar writes the file it always wrote.
//
// A ViewerEncoder keeps one scratch buffer: one encoder per thread. Encoders never block and
// write each message to the sink before they return.

#include <Eigen/Core>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libdrom/foundation/logging.hpp"
#include "libdrom/foundation/pose.hpp"
#include "libdrom/localization/range_reading.hpp"
#include "libdrom/localization/records.hpp"
#include "libdrom/localization/recovery/collision_detector.hpp"
#include "libdrom/localization/sensors/beacon_detections.hpp"
#include "libdrom/localization/sensors/lidar_scan.hpp"
#include "libdrom/map/beacon_map.hpp"
#include "libdrom/map/world_map.hpp"

namespace libdrom::recording::viewer {

using foundation::Pose;
using localization::Observation;
using localization::Particle;

enum class ViewerChannel : std::uint8_t {
  Pose,          // /localization/pose: the estimate (foxglove.PoseInFrame)
  Particles,     // /localization/particles: the cloud (foxglove.PosesInFrame)
  Table,         // /table: lines, walls and border (foxglove.SceneUpdate)
  Transform,     // /tf: table to robot (foxglove.FrameTransform)
  Log,           // /log: the process's log lines (foxglove.Log)
  Uncertainty,   // /localization/uncertainty: the position's 2-sigma ellipse (foxglove.SceneUpdate)
  Odometry,      // /odometry/pose: the odometry reading (foxglove.PoseInFrame)
  SensorHits,    // /sensors/hits: surface sensors at the estimate (foxglove.SceneUpdate)
  Ranges,        // /sensors/ranges: distance readings as rays and cones (foxglove.SceneUpdate)
  Collisions,    // /localization/collisions: where a noticed collision re-drew the cloud
  Lidar,         // /sensors/lidar: the lidar's revolution at the estimate (foxglove.LaserScan)
  LidarObjects,  // /sensors/lidar/objects: circles found in it, beacon posts, opponents
                 // (foxglove.SceneUpdate)
};
inline constexpr std::size_t kViewerChannelCount = 12;

constexpr std::size_t index(ViewerChannel channel) {
  return static_cast<std::size_t>(channel);
}

struct ViewerChannelInfo {
  ViewerChannel channel;
  std::string_view topic;
  std::string_view schema_name;  // foxglove.<Type>
  std::string_view schema;       // the JSON Schema text
  bool recorded;                 // written to flight recordings
};

// Every channel, indexed by ViewerChannel.
std::span<const ViewerChannelInfo> viewerChannels();
const ViewerChannelInfo& viewerChannel(ViewerChannel channel);

// A destination of viewer messages. `message` is valid only during the call.
class ViewerSink {
 public:
  virtual ~ViewerSink() = default;
  virtual void write(ViewerChannel channel, std::uint64_t time, std::string_view message) = 0;
};

// A sink that hands each message to a callable (channel, time, message).
template <class Write>
class CallbackSink final : public ViewerSink {
 public:
  explicit CallbackSink(Write write) : write_(std::move(write)) {}
  void write(ViewerChannel channel, std::uint64_t time, std::string_view message) override {
    write_(channel, time, message);
  }

 private:
  Write write_;
};

// What the lidar's scene shows besides the scan: the circles found in it (robot frame at the
// scan's start, as detectCircles gives them), the beacon posts (table frame, cm) and opponents
// (table frame, m).
struct LidarObjects {
  std::span<const localization::CircleDetection> detections;
  std::span<const map::BeaconPost> posts;
  std::span<const Eigen::Vector2d> opponents;
};

struct ViewerFrames {
  std::string frame_id = "table";        // the table's frame: poses, cloud, scenes
  std::string robot_frame_id = "robot";  // child of the table frame in /tf
};

// Turns the filter's values into viewer messages, one call per message (times in ns).
class ViewerEncoder {
 public:
  explicit ViewerEncoder(ViewerFrames frames = {}) : frames_(std::move(frames)) {}

  void pose(ViewerSink& sink, std::uint64_t time, const Pose& estimate);
  void particles(ViewerSink& sink, std::uint64_t time, std::span<const Particle> cloud);
  void table(ViewerSink& sink, std::uint64_t time, const map::WorldMap& tableMap);
  void transform(ViewerSink& sink, std::uint64_t time, const Pose& estimate);
  void log(ViewerSink& sink, std::uint64_t time, foundation::logging::Level level,
           std::string_view name, std::string_view message);
  // The 2-sigma ellipse of the position covariance (m^2), centred on the estimate.
  void uncertainty(ViewerSink& sink, std::uint64_t time, const Pose& estimate,
                   const Eigen::Matrix2d& covariance);
  // The odometry's reading, in its own frame drawn over the table (a simulator's odometry starts
  // at the robot's true start, so its drift shows).
  void odometry(ViewerSink& sink, std::uint64_t time, const Pose& reading);
  // Each surface sensor where the estimate puts it; detected ones coloured by kind.
  void sensorHits(ViewerSink& sink, std::uint64_t time, const Pose& estimate,
                  std::span<const Observation::SurfaceMeasurement> measurements);
  // Each distance sensor where the estimate puts it: its cone's edges and its ray out to the
  // measured distance with a dot at the echo, or out to its maximum range, greyed, without one.
  void ranges(ViewerSink& sink, std::uint64_t time, const Pose& estimate,
              std::span<const localization::RangeReading> readings);
  // The revolution as the viewer's laser scan, in the table frame from the lidar's pose at the
  // estimate. Its points are drawn evenly spread between the first and last angle (an angle
  // list is taken as that), and a point without a return has range 0.
  void lidar(ViewerSink& sink, std::uint64_t time, const Pose& estimate,
             const localization::LidarScan& scan);
  // The scan's circles where the estimate puts them, the posts and the opponents, as discs
  // (entities "lidar_detections", "beacon_posts" and "opponents").
  void lidarObjects(ViewerSink& sink, std::uint64_t time, const Pose& estimate,
                    const LidarObjects& objects);
  // The disc the cloud was re-drawn in, shown for a few seconds.
  void collision(ViewerSink& sink, std::uint64_t time, const localization::CollisionEvent& event);

  const ViewerFrames& frames() const { return frames_; }

 private:
  ViewerFrames frames_;
  std::string buffer_;
  std::vector<float> ranges_;  // scratch of lidar()
};

// The weighted covariance of the cloud's positions (m^2), for the ellipse. Weights that do not
// sum to a positive number count equally.
Eigen::Matrix2d positionCovariance(std::span<const Particle> cloud);

}  // namespace libdrom::recording::viewer
