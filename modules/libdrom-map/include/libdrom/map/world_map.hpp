#pragma once
// The competition table map: size, line and wall segments, the geometric queries the
// localization asks for every particle, and the ftmap loaders.
//
// Queries are const, keep no mutable state and allocate nothing (except lines() and walls()),
// so any number of threads may query one map at once. Loaders and rebuildIndex() rewrite the
// map in place and need exclusive access.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "libdrom/map/sensor_offset.hpp"
#include "libdrom/map/view_cone.hpp"

namespace libdrom::map {

enum class SegmentKind : std::uint8_t { LINE = 0, WALL = 1 };

// One straight line or wall, in map centimetres; width_cm only widens membership tests.
struct MapSegment {
  SegmentKind kind = SegmentKind::LINE;
  float start_x = 0.0f;
  float start_y = 0.0f;
  float end_x = 0.0f;
  float end_y = 0.0f;
  float width_cm = 0.0f;

  friend bool operator==(const MapSegment&, const MapSegment&) = default;
};

// A malformed ftmap document or entry list; what() is the message unchanged.
class FtmapParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace detail {
struct SegmentIndex;
}

class FrozenWorldMap;

// The table occupies 0 <= x <= width_cm and 0 <= y <= height_cm. When both sizes are > 0 the
// map has four implicit border walls, built on demand and never stored in `segments`.
class WorldMap {
 public:
  // One decoded ftmap entry, in document orientation (y runs the other way).
  struct FtmapDictEntry {
    std::string kind;
    float start_x = 0.0f;
    float start_y = 0.0f;
    float end_x = 0.0f;
    float end_y = 0.0f;
    float width_cm = 0.0f;
  };

  float width_cm = 0.0f;
  float height_cm = 0.0f;
  std::vector<MapSegment> segments;

  std::vector<MapSegment> lines() const;
  std::vector<MapSegment> walls() const;

  bool isOnLine(float x, float y) const;
  bool isOnBlackLine(float x, float y) const;
  bool isOnWall(float x, float y) const;
  float distanceToNearestLine(float x, float y) const;
  float distanceToNearestWall(float x, float y) const;

  std::pair<float, float> sensorFieldPosition(float x, float y, float theta,
                                              const SensorOffset& offset) const;
  bool sensorIsOnLine(float x, float y, float theta, const SensorOffset& offset) const;
  bool sensorIsOnWall(float x, float y, float theta, const SensorOffset& offset) const;

  // What sensorFieldPosition, sensorIsOnLine/sensorIsOnWall and distanceToNearestLine/Wall at
  // the field position answer, bit for bit, from a single scan of the segments of `kind`.
  struct SensorProbe {
    float x = 0.0f;
    float y = 0.0f;
    bool on = false;
    float distance = 0.0f;
  };
  SensorProbe probeSensor(SegmentKind kind, float x, float y, float theta,
                          const SensorOffset& offset) const;

  // How far (x, y) lies from the nearest edge of a band of `kind`, inside a band or outside all
  // of them: a band is a segment widened by the on-surface tolerance, so its edge is where
  // isOnLine / isOnWall change their answer. |min over the segments of (distance - tolerance)|,
  // in single precision; +inf when the map has no segment of that kind.
  float distanceToNearestEdge(SegmentKind kind, float x, float y) const;
  // distanceToNearestEdge at the sensor's field position.
  float sensorEdgeDistance(SegmentKind kind, float x, float y, float theta,
                           const SensorOffset& offset) const;

  // The nearest wall point within the cone, or along the ray, as view_cone.hpp defines it;
  // nullopt when no wall is seen (or the apex is not finite). Throws std::invalid_argument for a
  // zero or non-finite direction, a half-angle outside [0, 90] degrees, or a negative or NaN
  // range.
  std::optional<WallHit> nearestWallInCone(const ViewCone& cone,
                                           WallSurface surface = WallSurface::CENTRE_LINE) const;
  std::optional<WallHit> nearestWallAlongRay(float x, float y, float dir_x, float dir_y,
                                             float max_range_cm,
                                             WallSurface surface = WallSurface::CENTRE_LINE) const;

  // Replace size and segments. Malformed input throws FtmapParseError; parseFtmap and
  // loadFtmap also let yaml-cpp's own InvalidNode and BadConversion errors through.
  // Failures are not rolled back: an unreadable file or a bad document header leaves the map
  // as it was, anything later leaves the size read so far and the segments before the bad entry.
  // Documents count y downwards; entries are stored as (x, height - y).
  // For messages that name the file and locate broken JSON, see loadFtmapFile (ftmap_file.hpp).
  void parseFtmap(const std::string& text);
  void loadFtmap(const std::filesystem::path& path);
  void loadFromDict(float width, float height, const std::vector<FtmapDictEntry>& entries);

  // The queries answer from a grid over the segments when it matches the fields bit for bit,
  // and scan every segment otherwise; the answers are the same either way, only faster with
  // the grid. The loaders build it; after assigning or editing the fields directly, call
  // rebuildIndex(), or the queries scan until then. Each query compares the fields with the
  // grid's own copy of them, a byte compare far cheaper than the scan; owners that never
  // change the map skip it with a FrozenWorldMap. Copies share the grid.
  void rebuildIndex();
  bool indexIsCurrent() const;

 private:
  friend class FrozenWorldMap;

  const detail::SegmentIndex* currentIndex() const;
  SensorProbe probeSensorWith(const detail::SegmentIndex* index, SegmentKind kind, float x, float y,
                              float theta, const SensorOffset& offset) const;

  std::shared_ptr<const detail::SegmentIndex> index_;
};

}  // namespace libdrom::map
