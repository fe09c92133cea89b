#pragma once
// A read-only view of a map for owners that never change it after building it, such as the
// particle filter: nothing can edit it, so its grid cannot go stale and its queries skip the
// comparison with the fields that every WorldMap query makes.

#include <memory>
#include <optional>
#include <utility>

#include "libdrom/map/sensor_offset.hpp"
#include "libdrom/map/view_cone.hpp"
#include "libdrom/map/world_map.hpp"

namespace libdrom::map {

// Owns an immutable copy of the map and that copy's grid, shared by copies of the view. Every
// query answers exactly as the same query of the map it was built from, and any number of
// threads may query one view at once. There is no move: a moved view is copied, so no view is
// ever left empty.
class FrozenWorldMap {
 public:
  // Reuses the map's grid when it matches the fields, and builds one otherwise.
  explicit FrozenWorldMap(WorldMap map);
  FrozenWorldMap(const FrozenWorldMap&) = default;
  FrozenWorldMap& operator=(const FrozenWorldMap&) = default;

  // The frozen fields, for reading them (their own queries compare them with the grid again).
  const WorldMap& map() const { return *map_; }

  bool isOnLine(float x, float y) const;
  bool isOnBlackLine(float x, float y) const;
  bool isOnWall(float x, float y) const;
  float distanceToNearestLine(float x, float y) const;
  float distanceToNearestWall(float x, float y) const;

  std::pair<float, float> sensorFieldPosition(float x, float y, float theta,
                                              const SensorOffset& offset) const;
  bool sensorIsOnLine(float x, float y, float theta, const SensorOffset& offset) const;
  bool sensorIsOnWall(float x, float y, float theta, const SensorOffset& offset) const;
  WorldMap::SensorProbe probeSensor(SegmentKind kind, float x, float y, float theta,
                                    const SensorOffset& offset) const;
  float distanceToNearestEdge(SegmentKind kind, float x, float y) const;
  float sensorEdgeDistance(SegmentKind kind, float x, float y, float theta,
                           const SensorOffset& offset) const;
  std::optional<WallHit> nearestWallInCone(const ViewCone& cone,
                                           WallSurface surface = WallSurface::CENTRE_LINE) const;
  std::optional<WallHit> nearestWallAlongRay(float x, float y, float dir_x, float dir_y,
                                             float max_range_cm,
                                             WallSurface surface = WallSurface::CENTRE_LINE) const;

 private:
  std::shared_ptr<const WorldMap> map_;
  const detail::SegmentIndex* index_;  // map_'s own grid, never null
};

}  // namespace libdrom::map
