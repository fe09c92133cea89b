#include "libdrom/map/world_map.hpp"

#include <array>
#include <cmath>
#include <limits>

namespace libdrom::map {
namespace {

constexpr float kLineToleranceFloorCm = 0.75f;
constexpr float kWallToleranceFloorCm = 0.5f;

// Single precision throughout; the segment is never extended past its end points, and a
// zero-length segment stops at the first branch (t == 0), so there is no division by zero.
float pointToSegmentDistance(float px, float py, const MapSegment& s) {
  const float dx = s.end_x - s.start_x;
  const float dy = s.end_y - s.start_y;
  const float vx = px - s.start_x;
  const float vy = py - s.start_y;
  const float t = dx * vx + dy * vy;
  if (t <= 0.0f) {
    return std::hypot(vx, vy);
  }
  const float length_sq = dx * dx + dy * dy;
  if (t >= length_sq) {
    return std::hypot(px - s.end_x, py - s.end_y);
  }
  const float u = t / length_sq;
  return std::hypot(px - (s.start_x + dx * u), py - (s.start_y + dy * u));
}

// Written as "floor < half ? half : floor" so that a NaN width falls back to the floor.
float tolerance(float width_cm, float floor_cm) {
  const float half = 0.5f * width_cm;
  return floor_cm < half ? half : floor_cm;
}

float lineTolerance(const MapSegment& s) {
  return tolerance(s.width_cm, kLineToleranceFloorCm);
}
float wallTolerance(const MapSegment& s) {
  return tolerance(s.width_cm, kWallToleranceFloorCm);
}

// A NaN on either side fails, so NaN-sized maps have no border.
bool hasBorderWalls(float width, float height) {
  return width > 0.0f && height > 0.0f;
}

// Built per call on the stack: the per-particle queries must not allocate.
std::array<MapSegment, 4> borderWalls(float w, float h) {
  constexpr SegmentKind kWall = SegmentKind::WALL;
  return {{{kWall, 0.0f, 0.0f, w, 0.0f, 0.0f},
           {kWall, w, 0.0f, w, h, 0.0f},
           {kWall, w, h, 0.0f, h, 0.0f},
           {kWall, 0.0f, h, 0.0f, 0.0f, 0.0f}}};
}

float toleranceOf(SegmentKind kind, const MapSegment& s) {
  return kind == SegmentKind::WALL ? wallTolerance(s) : lineTolerance(s);
}

// Visits, in order, the segments a query of `kind` looks at: the stored ones of that kind and,
// for walls, the border walls. Stops early when `visit` returns true, and says whether it did.
template <typename Visit>
bool scanSegmentsOf(const WorldMap& map, SegmentKind kind, Visit&& visit) {
  for (const MapSegment& s : map.segments) {
    if (s.kind == kind && visit(s)) return true;
  }
  if (kind == SegmentKind::WALL && hasBorderWalls(map.width_cm, map.height_cm)) {
    for (const MapSegment& s : borderWalls(map.width_cm, map.height_cm)) {
      if (visit(s)) return true;
    }
  }
  return false;
}

bool isOnSegmentOf(const WorldMap& map, SegmentKind kind, float x, float y) {
  return scanSegmentsOf(map, kind, [&](const MapSegment& s) {
    return pointToSegmentDistance(x, y, s) <= toleranceOf(kind, s);
  });
}

float nearestSegmentOf(const WorldMap& map, SegmentKind kind, float x, float y) {
  float nearest = std::numeric_limits<float>::infinity();
  scanSegmentsOf(map, kind, [&](const MapSegment& s) {
    // A NaN distance compares false and never replaces the minimum.
    if (const float d = pointToSegmentDistance(x, y, s); d < nearest) nearest = d;
    return false;
  });
  return nearest;
}

}  // namespace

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
  if (hasBorderWalls(width_cm, height_cm)) {
    const auto border = borderWalls(width_cm, height_cm);
    out.insert(out.end(), border.begin(), border.end());
  }
  return out;
}

bool WorldMap::isOnLine(float x, float y) const {
  return isOnSegmentOf(*this, SegmentKind::LINE, x, y);
}

// Every line on the table is a black line.
bool WorldMap::isOnBlackLine(float x, float y) const {
  return isOnLine(x, y);
}

bool WorldMap::isOnWall(float x, float y) const {
  return isOnSegmentOf(*this, SegmentKind::WALL, x, y);
}

float WorldMap::distanceToNearestLine(float x, float y) const {
  return nearestSegmentOf(*this, SegmentKind::LINE, x, y);
}

float WorldMap::distanceToNearestWall(float x, float y) const {
  return nearestSegmentOf(*this, SegmentKind::WALL, x, y);
}

std::pair<float, float> WorldMap::sensorFieldPosition(float x, float y, float theta,
                                                      const SensorOffset& offset) const {
  float s = 0.0f;
  float c = 0.0f;
  ::sincosf(theta, &s, &c);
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
  const auto field = sensorFieldPosition(x, y, theta, offset);
  const float fx = field.first;
  const float fy = field.second;
  SensorProbe probe{fx, fy, false, std::numeric_limits<float>::infinity()};
  scanSegmentsOf(*this, kind, [&](const MapSegment& s) {
    const float d = pointToSegmentDistance(fx, fy, s);
    if (d <= toleranceOf(kind, s)) probe.on = true;
    if (d < probe.distance) probe.distance = d;
    return false;
  });
  return probe;
}

}  // namespace libdrom::map
