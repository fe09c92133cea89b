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

}  // namespace libdrom::recording::viewer
