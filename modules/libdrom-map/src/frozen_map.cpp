/*
 * Answers line, wall and sensor queries on a map that is held as const, with its search index
 * built once up front. The constructor makes sure the index is current and keeps a pointer to it;
 * the queries then pass that index and the map to the shared detail functions or to WorldMap
 * itself. Sensor queries first turn the robot pose and sensor offset into a field position, then
 * ask the plain point query.
 */
#include "libdrom/map/frozen_map.hpp"

#include "segment_index.hpp"

namespace libdrom::map {

FrozenWorldMap::FrozenWorldMap(WorldMap map) {
  // The index has to be rebuilt before the map becomes const. index_ is a bare pointer to an
  // object that map_ owns, so it is read from the stored map after the move and is valid only as
  // long as that map lives.
  if (!map.indexIsCurrent()) map.rebuildIndex();
  map_ = std::make_shared<const WorldMap>(std::move(map));
  index_ = map_->index_.get();
}

bool FrozenWorldMap::isOnLine(float x, float y) const {
  return detail::isOn(index_, *map_, SegmentKind::LINE, x, y);
}

bool FrozenWorldMap::isOnBlackLine(float x, float y) const {
  return isOnLine(x, y);
}

bool FrozenWorldMap::isOnWall(float x, float y) const {
  return detail::isOn(index_, *map_, SegmentKind::WALL, x, y);
}

float FrozenWorldMap::distanceToNearestLine(float x, float y) const {
  return detail::nearest(index_, *map_, SegmentKind::LINE, x, y);
}

float FrozenWorldMap::distanceToNearestWall(float x, float y) const {
  return detail::nearest(index_, *map_, SegmentKind::WALL, x, y);
}

std::pair<float, float> FrozenWorldMap::sensorFieldPosition(float x, float y, float theta,
                                                            const SensorOffset& offset) const {
  return map_->sensorFieldPosition(x, y, theta, offset);
}

bool FrozenWorldMap::sensorIsOnLine(float x, float y, float theta,
                                    const SensorOffset& offset) const {
  const auto [fx, fy] = sensorFieldPosition(x, y, theta, offset);
  return isOnLine(fx, fy);
}

bool FrozenWorldMap::sensorIsOnWall(float x, float y, float theta,
                                    const SensorOffset& offset) const {
  const auto [fx, fy] = sensorFieldPosition(x, y, theta, offset);
  return isOnWall(fx, fy);
}

WorldMap::SensorProbe FrozenWorldMap::probeSensor(SegmentKind kind, float x, float y, float theta,
                                                  const SensorOffset& offset) const {
  return map_->probeSensorWith(index_, kind, x, y, theta, offset);
}

float FrozenWorldMap::distanceToNearestEdge(SegmentKind kind, float x, float y) const {
  return detail::edge(index_, *map_, kind, x, y);
}

float FrozenWorldMap::sensorEdgeDistance(SegmentKind kind, float x, float y, float theta,
                                         const SensorOffset& offset) const {
  const auto [fx, fy] = sensorFieldPosition(x, y, theta, offset);
  return distanceToNearestEdge(kind, fx, fy);
}

std::optional<WallHit> FrozenWorldMap::nearestWallInCone(const ViewCone& cone,
                                                         WallSurface surface) const {
  // The cone is validated before the grid search runs on it.
  detail::validateCone(cone, surface);
  return detail::gridCone(index_->sight, cone, surface);
}

std::optional<WallHit> FrozenWorldMap::nearestWallAlongRay(float x, float y, float dir_x,
                                                           float dir_y, float max_range_cm,
                                                           WallSurface surface) const {
  // A ray is passed as a cone, so it gets the same validation and search. The values are matched
  // by position, so reordering ViewCone's fields would change their meaning here.
  return nearestWallInCone({x, y, dir_x, dir_y, 1.0f, 0.0f, max_range_cm}, surface);
}

}  // namespace libdrom::map
