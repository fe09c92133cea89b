#pragma once
// Tables whose layout pushes the grids off their usual shape: segments packed into one corner
// of an empty table, a small table crowded with them, and segments crossing the whole table.
// Each stays small enough for the tests to scan it in full at every probed point.

#include <cmath>
#include <cstdint>
#include <random>
#include <utility>

#include "libdrom/map/world_map.hpp"

namespace libdrom::map::testing {

enum class Crowding { Corner, Crowded, Crossing };

inline const char* crowdingName(Crowding c) {
  switch (c) {
    case Crowding::Corner:
      return "corner";
    case Crowding::Crowded:
      return "crowded";
    case Crowding::Crossing:
      break;
  }
  return "crossing";
}

// `count` segments, three lines to two walls, the grid built.
inline WorldMap crowdedTable(Crowding layout, int count, std::uint32_t seed) {
  WorldMap m;
  m.width_cm = layout == Crowding::Crowded ? 30.0f : 300.0f;
  m.height_cm = layout == Crowding::Crowded ? 20.0f : 200.0f;
  const float field_w = layout == Crowding::Corner ? 12.0f : m.width_cm;
  const float field_h = layout == Crowding::Corner ? 12.0f : m.height_cm;
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  for (int k = 0; k < count; ++k) {
    const SegmentKind kind = unit(rng) < 0.6f ? SegmentKind::LINE : SegmentKind::WALL;
    const float width = 4.0f * unit(rng);
    if (layout == Crowding::Crossing) {
      m.segments.push_back({kind, field_w * unit(rng), field_h * unit(rng), field_w * unit(rng),
                            field_h * unit(rng), width});
      continue;
    }
    const float length = 1.0f + 8.0f * unit(rng);
    const float angle =
        unit(rng) < 0.5f ? 1.5707964f * static_cast<float>(rng() % 4) : 6.2831855f * unit(rng);
    const float dx = length * std::cos(angle);
    const float dy = length * std::sin(angle);
    const float x = field_w * unit(rng);
    const float y = field_h * unit(rng);
    m.segments.push_back({kind, x, y, x + dx, y + dy, width});
  }
  m.rebuildIndex();
  return m;
}

}  // namespace libdrom::map::testing
