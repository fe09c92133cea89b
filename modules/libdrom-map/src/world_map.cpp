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
  for (const MapSegment& s : segments) {
    if (s.kind == SegmentKind::LINE && pointToSegmentDistance(x, y, s) <= lineTolerance(s)) {
      return true;
    }
  }
  return false;
}

// Every line on the table is a black line.
bool WorldMap::isOnBlackLine(float x, float y) const {
  return isOnLine(x, y);
}

bool WorldMap::isOnWall(float x, float y) const {
  for (const MapSegment& s : segments) {
    if (s.kind == SegmentKind::WALL && pointToSegmentDistance(x, y, s) <= wallTolerance(s)) {
      return true;
    }
  }
  if (hasBorderWalls(width_cm, height_cm)) {
    for (const MapSegment& s : borderWalls(width_cm, height_cm)) {
      if (pointToSegmentDistance(x, y, s) <= wallTolerance(s)) {
        return true;
      }
    }
  }
  return false;
}

float WorldMap::distanceToNearestLine(float x, float y) const {
  float nearest = std::numeric_limits<float>::infinity();
  for (const MapSegment& s : segments) {
    if (s.kind != SegmentKind::LINE) {
      continue;
    }
    // A NaN distance compares false and never replaces the minimum.
    if (const float d = pointToSegmentDistance(x, y, s); d < nearest) {
      nearest = d;
    }
  }
  return nearest;
}

float WorldMap::distanceToNearestWall(float x, float y) const {
  float nearest = std::numeric_limits<float>::infinity();
  for (const MapSegment& s : segments) {
    if (s.kind != SegmentKind::WALL) {
      continue;
    }
    if (const float d = pointToSegmentDistance(x, y, s); d < nearest) {
      nearest = d;
    }
  }
  if (hasBorderWalls(width_cm, height_cm)) {
    for (const MapSegment& s : borderWalls(width_cm, height_cm)) {
      if (const float d = pointToSegmentDistance(x, y, s); d < nearest) {
        nearest = d;
      }
    }
  }
  return nearest;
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
  const bool wall = kind == SegmentKind::WALL;
  auto visit = [&](const MapSegment& s) {
    const float d = pointToSegmentDistance(fx, fy, s);
    if (d <= (wall ? wallTolerance(s) : lineTolerance(s))) probe.on = true;
    if (d < probe.distance) probe.distance = d;
  };
  for (const MapSegment& s : segments) {
    if (s.kind == kind) visit(s);
  }
  if (wall && hasBorderWalls(width_cm, height_cm)) {
    for (const MapSegment& s : borderWalls(width_cm, height_cm)) visit(s);
  }
  return probe;
}

}  // namespace libdrom::map
