#pragma once
// The viewer's channels, encoded in one place for every destination: the flight recorder's MCAP
// file and the live server. A channel has a topic, a well-known viewer schema (JSON Schema
// text) and JSON messages.
//
// Channels marked `recorded` go into flight recordings, in the order of viewerChannels(), so
// that files stay byte for byte as they were; the others (uncertainty, odometry, sensor hits,
// distance readings, collisions) are derived from the recorded inputs when shown. New kinds
// join the end of the list.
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

#include "libdrom/foundation/logging.hpp"
#include "libdrom/foundation/pose.hpp"
#include "libdrom/localization/range_reading.hpp"
#include "libdrom/localization/records.hpp"
#include "libdrom/localization/recovery/collision_detector.hpp"
#include "libdrom/map/world_map.hpp"

namespace libdrom::recording::viewer {

using foundation::Pose;
using localization::Observation;
using localization::Particle;

enum class ViewerChannel : std::uint8_t {
  Pose,         // /localization/pose: the estimate (foxglove.PoseInFrame)
  Particles,    // /localization/particles: the cloud (foxglove.PosesInFrame)
  Table,        // /table: lines, walls and border (foxglove.SceneUpdate)
  Transform,    // /tf: table to robot (foxglove.FrameTransform)
  Log,          // /log: the process's log lines (foxglove.Log)
  Uncertainty,  // /localization/uncertainty: the position's 2-sigma ellipse (foxglove.SceneUpdate)
  Odometry,     // /odometry/pose: the odometry reading (foxglove.PoseInFrame)
  SensorHits,   // /sensors/hits: surface sensors at the estimate (foxglove.SceneUpdate)
  Ranges,       // /sensors/ranges: distance readings as rays and cones (foxglove.SceneUpdate)
  Collisions,   // /localization/collisions: where a noticed collision re-drew the cloud
};
inline constexpr std::size_t kViewerChannelCount = 10;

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
  // The disc the cloud was re-drawn in, shown for a few seconds.
  void collision(ViewerSink& sink, std::uint64_t time, const localization::CollisionEvent& event);

  const ViewerFrames& frames() const { return frames_; }

 private:
  ViewerFrames frames_;
  std::string buffer_;
};

// The weighted covariance of the cloud's positions (m^2), for the ellipse. Weights that do not
// sum to a positive number count equally.
Eigen::Matrix2d positionCovariance(std::span<const Particle> cloud);

}  // namespace libdrom::recording::viewer
