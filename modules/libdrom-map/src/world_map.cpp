/*
 * Answers geometry questions about a table: whether a point, or a sensor offset from a pose, lies
 * on a line or wall, how far the nearest one or its edge is, and which wall is nearest inside a
 * cone. Point, sensor and cone queries first ask currentIndex() for the index, and a null answer
 * is a normal case that they pass on or handle with a full scan. Once the index no longer matches
 * the map, they do without it until rebuildIndex() runs.
 */
#include "libdrom/map/world_map.hpp"

#include <cmath>
#include <memory>

#include "segment_index.hpp"

namespace libdrom::map {

using detail::borderWalls;
using detail::hasBorderWalls;

std::vector<MapSegment> WorldMap::lines() const {
  std::vector<MapSegment> out;
  out.reserve(segments.size());
  for (const MapSegment& s : segments) {
    if (s.kind == SegmentKind::LINE) {
      out.push_back(s);
    }
  }
  return out;
}

std::vector<MapSegment> WorldMap::walls() const {
  std::vector<MapSegment> out;
  for (const MapSegment& s : segments) {
    if (s.kind == SegmentKind::WALL) {
      out.push_back(s);
    }
  }
  // The border walls go after the stored ones, in keeping with scan order, where a border side
  // ranks behind the last stored segment.
  if (hasBorderWalls(width_cm, height_cm)) {
    const auto border = borderWalls(width_cm, height_cm);
    out.insert(out.end(), border.begin(), border.end());
  }
  return out;
}

bool WorldMap::isOnLine(float x, float y) const {
  return detail::isOn(currentIndex(), *this, SegmentKind::LINE, x, y);
}

// Every line on the table is a black line.
bool WorldMap::isOnBlackLine(float x, float y) const {
  return isOnLine(x, y);
}

bool WorldMap::isOnWall(float x, float y) const {
  return detail::isOn(currentIndex(), *this, SegmentKind::WALL, x, y);
}

float WorldMap::distanceToNearestLine(float x, float y) const {
  return detail::nearest(currentIndex(), *this, SegmentKind::LINE, x, y);
}

float WorldMap::distanceToNearestWall(float x, float y) const {
  return detail::nearest(currentIndex(), *this, SegmentKind::WALL, x, y);
}

std::pair<float, float> WorldMap::sensorFieldPosition(float x, float y, float theta,
                                                      const SensorOffset& offset) const {
  float s = 0.0f;
  float c = 0.0f;
  ::sincosf(theta, &s, &c);
  // Turns the offset by theta (radians) and adds it to the pose, strafe pointing a quarter turn
  // anticlockwise from forward. From (10, 10) with forward 5 and strafe 2, theta 0 gives (15, 12)
  // and a quarter turn gives (8, 15).
  return {x + offset.forward_cm * c - offset.strafe_cm * s,
          y + offset.forward_cm * s + offset.strafe_cm * c};
}

bool WorldMap::sensorIsOnLine(float x, float y, float theta, const SensorOffset& offset) const {
  const auto [fx, fy] = sensorFieldPosition(x, y, theta, offset);
  return isOnLine(fx, fy);
}

bool WorldMap::sensorIsOnWall(float x, float y, float theta, const SensorOffset& offset) const {
  const auto [fx, fy] = sensorFieldPosition(x, y, theta, offset);
  return isOnWall(fx, fy);
}

WorldMap::SensorProbe WorldMap::probeSensor(SegmentKind kind, float x, float y, float theta,
                                            const SensorOffset& offset) const {
  return probeSensorWith(currentIndex(), kind, x, y, theta, offset);
}

// Uses the index it is given without checking it, so a caller can look it up once for several
// probes. It must be null or match the map as it is now.
WorldMap::SensorProbe WorldMap::probeSensorWith(const detail::SegmentIndex* index, SegmentKind kind,
                                                float x, float y, float theta,
                                                const SensorOffset& offset) const {
  const auto field = sensorFieldPosition(x, y, theta, offset);
  const float fx = field.first;
  const float fy = field.second;
  const detail::ScanResult scan = detail::probe(index, *this, kind, fx, fy);
  return {fx, fy, scan.on, scan.distance};
}

float WorldMap::distanceToNearestEdge(SegmentKind kind, float x, float y) const {
  return detail::edge(currentIndex(), *this, kind, x, y);
}

float WorldMap::sensorEdgeDistance(SegmentKind kind, float x, float y, float theta,
                                   const SensorOffset& offset) const {
  const auto [fx, fy] = sensorFieldPosition(x, y, theta, offset);
  return distanceToNearestEdge(kind, fx, fy);
}

std::optional<WallHit> WorldMap::nearestWallInCone(const ViewCone& cone,
                                                   WallSurface surface) const {
  // Checked before the branch, so a bad cone throws the same error with or without an index.
  detail::validateCone(cone, surface);
  if (const detail::SegmentIndex* index = currentIndex())
    return detail::gridCone(index->sight, cone, surface);
  return detail::fullScanCone(*this, cone, surface);
}

std::optional<WallHit> WorldMap::nearestWallAlongRay(float x, float y, float dir_x, float dir_y,
                                                     float max_range_cm,
                                                     WallSurface surface) const {
  // The ray runs as a degenerate cone and so shares the cone query's validation and its choice
  // between index and scan.
  return nearestWallInCone({x, y, dir_x, dir_y, 1.0f, 0.0f, max_range_cm}, surface);
}

void WorldMap::rebuildIndex() {
  // Dropped first, so that a failed build leaves the map scanning rather than a stale grid.
  index_.reset();
  index_ = std::make_shared<const detail::SegmentIndex>(detail::buildSegmentIndex(*this));
}

bool WorldMap::indexIsCurrent() const {
  return currentIndex() != nullptr;
}

// The pointer owns nothing: rebuildIndex() drops the index behind it, so fetch it anew for each
// query.
const detail::SegmentIndex* WorldMap::currentIndex() const {
  const detail::SegmentIndex* index = index_.get();
  return index != nullptr && detail::indexMatches(*index, *this) ? index : nullptr;
}

}  // namespace libdrom::map
