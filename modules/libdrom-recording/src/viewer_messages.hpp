#pragma once
// The viewer channels: messages in the well-known foxglove JSON schemas (embedded verbatim),
// so that a log opened in the viewer shows the estimate, the cloud, the table and the log.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "libdrom/foundation/logging.hpp"
#include "libdrom/localization/records.hpp"
#include "libdrom/map/world_map.hpp"

namespace libdrom::recording::viewer {

using foundation::Pose;
using localization::Particle;

// The schema texts, by their well-known names.
struct Schema {
  std::string_view name;
  std::string_view data;
};
Schema poseInFrameSchema();
Schema posesInFrameSchema();
Schema sceneUpdateSchema();
Schema frameTransformSchema();
Schema logSchema();
Schema laserScanSchema();

// Each encoder replaces the contents of `out`; times are log times in ns.
void encodePoseInFrame(std::string& out, std::uint64_t time, std::string_view frame,
                       const Pose& pose);
void encodePosesInFrame(std::string& out, std::uint64_t time, std::string_view frame,
                        std::span<const Particle> particles);
void encodeFrameTransform(std::string& out, std::uint64_t time, std::string_view parent,
                          std::string_view child, const Pose& pose);
// The map's lines, walls and border as line primitives in metres.
void encodeTableScene(std::string& out, std::uint64_t time, std::string_view frame,
                      const map::WorldMap& tableMap);
void encodeLog(std::string& out, std::uint64_t time, foundation::logging::Level level,
               std::string_view name, std::string_view message);

// One ellipsoid of a sphere scene: centre (m), heading of its x axis, diameters (m), colour.
struct Sphere {
  double x = 0, y = 0, heading = 0;
  double size_x = 0, size_y = 0, size_z = 0;
  double r = 0, g = 0, b = 0, a = 1;
};
// A scene of one entity `id` holding only spheres, shown for `lifetimeNs` (0: until replaced).
void encodeSphereScene(std::string& out, std::uint64_t time, std::string_view frame,
                       std::string_view id, std::span<const Sphere> spheres,
                       std::uint64_t lifetimeNs = 0);

// One segment of a line list (m) and its colour.
struct ColouredSegment {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  double r = 0, g = 0, b = 0, a = 1;
};
// A scene of one entity `id`: the segments as one line list `thickness` m wide, and spheres.
void encodeLineScene(std::string& out, std::uint64_t time, std::string_view frame,
                     std::string_view id, std::span<const ColouredSegment> segments,
                     double thickness, std::span<const Sphere> spheres);

// A revolution as foxglove.LaserScan: its origin's pose in `frame` (m), the first and last
// bearings (radians) and the ranges (m), which the viewer spreads evenly between them.
void encodeLaserScan(std::string& out, std::uint64_t time, std::string_view frame,
                     const Pose& origin, double startAngle, double endAngle,
                     std::span<const float> ranges, std::span<const float> intensities);

// A scene of several sphere-only entities, each named by its id.
struct SphereEntity {
  std::string_view id;
  std::span<const Sphere> spheres;
};
void encodeSphereEntities(std::string& out, std::uint64_t time, std::string_view frame,
                          std::span<const SphereEntity> entities);

}  // namespace libdrom::recording::viewer
