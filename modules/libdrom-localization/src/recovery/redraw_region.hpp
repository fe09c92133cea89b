#pragma once
// Where a collision can have put the robot: a disc and a heading range about the estimate,
// bounded by the largest shove and turn a collision gives plus the cloud's own spread, and
// candidates drawn in it. Private to the filter library.

#include <cstddef>
#include <span>

#include "../cloud_moments.hpp"
#include "libdrom/localization/random.hpp"
#include "libdrom/localization/records.hpp"
#include "libdrom/localization/recovery/collision_detector.hpp"

namespace libdrom::localization::detail {

struct RedrawRegion {
  Pose centre;
  double radius_m = 0.0;
  double half_turn_rad = 0.0;
};

// The region about `centre` for a cloud of `spread`; a bound the options leave at 0 takes the
// detector's time-grown disc or heading range instead.
RedrawRegion redrawRegion(const CollisionDetector& detector, const Pose& centre,
                          const CloudMoments& spread);

// Poses drawn uniformly in a region, one per call; the axes the observation fixes (a wall
// snap: across the wall and the heading) are drawn about its pose instead.
class RegionDraw {
 public:
  RegionDraw(const RedrawRegion& region, const Observation& observation);
  Pose operator()(Mt19937& rng);

 private:
  const RedrawRegion& region_;
  const Pose& observed_;
  bool useX_, useY_, useHeading_;
  Gaussian drawX_, drawY_, drawHeading_;
};

// Fills `candidates` with poses of a RegionDraw, equal weights.
void drawCandidates(std::span<Particle> candidates, const RedrawRegion& region,
                    const Observation& observation, Mt19937& rng);

}  // namespace libdrom::localization::detail
