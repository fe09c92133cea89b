#pragma once
// The walls as the cone queries see them (view_cone.hpp): a list in scan order and a grid of
// the cells each wall passes through, and the plain full scan the grid must agree with bit for
// bit. Private to the map library; the tests include it to compare the two.

#include <cstdint>
#include <optional>
#include <vector>

#include "libdrom/map/view_cone.hpp"

namespace libdrom::map {
class WorldMap;
}

namespace libdrom::map::detail {

// One wall and its place in scan order: the stored segment's index, or the number of stored
// segments plus the border wall's side. half_width is 0 for a wall measured to its centre line
// either way (view_cone.hpp).
struct SightEntry {
  float ax, ay, bx, by;
  std::uint32_t order;
  float half_width;
};

struct SightGrid {
  std::uint32_t segment_count = 0;  // the map's stored segments, walls or not
  std::vector<SightEntry> walls;    // every wall, in scan order
  // Walls too large or not finite for the grid's bounds; looked at by every grid query.
  std::vector<SightEntry> unindexed;
  std::vector<SightEntry> entries;        // grouped by cell
  std::vector<std::uint32_t> cell_start;  // nx * ny + 1 offsets into entries, row-major
  std::int64_t nx = 0;                    // 0 when no wall is indexed
  std::int64_t ny = 0;
  double x0 = 0.0;
  double y0 = 0.0;
  double cell = 1.0;
  double inv_cell = 1.0;
  double max_abs = 0.0;  // largest coordinate magnitude of an indexed wall
};

SightGrid buildSightGrid(const WorldMap& map);

// Throws std::invalid_argument for a cone outside the documented ranges or an unknown surface.
void validateCone(const ViewCone& cone, WallSurface surface = WallSurface::CENTRE_LINE);

// The reference answer: every wall in scan order.
std::optional<WallHit> fullScanCone(const WorldMap& map, const ViewCone& cone,
                                    WallSurface surface = WallSurface::CENTRE_LINE);

// Up to this many walls a query scans the list rather than walking the grid, which costs more
// per cell than a handful of walls do.
inline constexpr std::size_t kSightScanLimit = 24;

// The indexed answer. `walk` chooses between the list and the grid: by the number of walls
// when unset, the tests force each. Walls are listed in the cells their bands meet, so one grid
// serves both surfaces.
std::optional<WallHit> gridCone(const SightGrid& grid, const ViewCone& cone,
                                WallSurface surface = WallSurface::CENTRE_LINE,
                                std::optional<bool> walk = std::nullopt);

}  // namespace libdrom::map::detail
