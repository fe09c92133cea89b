#pragma once
// The distance-sensor likelihood: how a particle's pose explains the time-of-flight readings of
// a measurement (range_reading.hpp), each scored against the nearest wall its cone would see
// from the particle (map::FrozenWorldMap::nearestWallInCone), with a mixture that forgives
// readings of something nearer than the wall and the odd glitch. Its options group lives here.

#include <array>
#include <cstddef>
#include <span>

#include "libdrom/localization/config_fields.hpp"
#include "libdrom/localization/range_reading.hpp"
#include "libdrom/localization/sensors/sensed_pose.hpp"
#include "libdrom/map/frozen_map.hpp"

namespace libdrom::localization {

/// The mixture a distance reading is scored with.
struct RangeOptions {
  /// Share of readings that measure something nearer than the nearest wall.
  double range_short_weight = 0.1;
  /// Share of readings that are noise anywhere up to the sensor's maximum range.
  double range_random_weight = 0.02;
  /// Probability of no echo although a wall lies in the cone within range.
  double range_miss_weight = 0.05;
  /// Factor on every reading's own deviation.
  double range_sigma_scale = 1.0;
  /// 1: a reading is expected at the wall's face (centre line less half its width), as a real
  /// sensor sees it; 0: at the wall's centre line, as recordings made before the choice.
  bool range_to_wall_face = false;

  bool operator==(const RangeOptions&) const = default;

  /// Readings at the wall's face, with a mixture that forgives glitches.
  static constexpr RangeOptions recommended() {
    RangeOptions o;
    o.range_short_weight = 0.1;
    o.range_random_weight = 0.1;
    o.range_miss_weight = 0.05;
    o.range_sigma_scale = 1.5;
    o.range_to_wall_face = true;
    return o;
  }

  /// Calls visit(info, field) for each field in order, with how files and tools describe it.
  template <class Self, class Visit>
  static constexpr void forEachField(Self& self, Visit&& visit) {
    visit(ConfigFieldInfo{"range_short_weight", "", false, 0.0, 0.45,
                          "Share of distance readings that measure something nearer than the "
                          "nearest wall (an opponent robot, a hand), spread evenly over the "
                          "distances up to that wall; increase when another robot often stands "
                          "in the sensors' view, decrease to trust short readings more."},
          self.range_short_weight);
    visit(ConfigFieldInfo{"range_random_weight", "", false, 0.0, 0.45,
                          "Share of distance readings that are noise anywhere up to the "
                          "sensor's maximum range; it also bounds how much one wrong reading can "
                          "cost a particle. Increase when readings glitch, decrease to let every "
                          "reading weigh more."},
          self.range_random_weight);
    visit(ConfigFieldInfo{"range_miss_weight", "", false, 0.0, 1.0,
                          "Probability that a sensor hears no echo although a wall lies in its "
                          "cone within range (a soft or slanted surface); increase when no-echo "
                          "readings come while facing walls, decrease to let them rule out "
                          "poses facing a near wall."},
          self.range_miss_weight);
    visit(ConfigFieldInfo{"range_sigma_scale", "", false, 0.01, 100.0,
                          "Factor on every reading's own deviation (sigma_cm + sigma_share * "
                          "distance); increase when the sensors are noisier than they say or the "
                          "map's walls are off, decrease to trust them more."},
          self.range_sigma_scale);
    visit(ConfigFieldInfo{"range_to_wall_face", "", true, 0, 1,
                          "1: a distance reading is expected at the face of the wall its cone "
                          "sees (the centre line less half the wall's width, in cm as the map "
                          "gives it), where a real sensor measures; 0: at the wall's centre "
                          "line, which reads every wall up to half its width too far. Turn on "
                          "for real sensors and the simulator; recordings without the field "
                          "replay with 0.",
                          0.0},
          self.range_to_wall_face);
  }
};

/// One measurement's distance readings with everything that does not depend on the particle
/// worked out once: the mount direction's and the cone's sines and cosines (the exact routine),
/// the deviation and the mixture's constants. Lives on the stack; allocates nothing.
class RangeLikelihood {
 public:
  static constexpr bool kNeedsHeadingTrig = true;

  /// `readings` must have passed validateRangeReadings; `map` may be null (nothing is scored).
  RangeLikelihood(const map::FrozenWorldMap* map, std::span<const RangeReading> readings,
                  const RangeOptions& options);

  /// Whether there is anything to score: a map and at least one reading.
  bool active() const { return map_ != nullptr && count_ > 0; }
  /// `score` plus the log likelihood of every reading for a robot at `at`, summed over the
  /// readings first.
  double addTo(double score, const SensedPose& at) const {
    return score + logLikelihood(at.pose.position.x * 100.0f, at.pose.position.y * 100.0f, at.sine,
                                 at.cosine);
  }
  /// The log likelihood of every reading for a robot at (x_cm, y_cm) whose heading has the sine
  /// and cosine given, summed over the readings.
  double logLikelihood(float x_cm, float y_cm, double sine, double cosine) const;

  /// How many readings there are.
  std::size_t count() const { return count_; }
  /// How far reading `k` lies beyond the wall its cone sees from that pose, in the reading's
  /// own deviations; -inf without an echo or without a wall in the cone, where nothing nearer
  /// than the wall (an opponent) can be told from the robot having moved.
  double beyondWallSigmas(std::size_t k, float x_cm, float y_cm, double sine, double cosine) const;

 private:
  struct Model {
    double forward, strafe;       // mount, cm
    double mount_sin, mount_cos;  // mount direction
    float half_cos, half_sin;     // cone half-angle
    float max_range;              // cm
    map::WallSurface surface;
    bool echo;
    double measured;     // cm
    double sigma;        // cm
    double hit_density;  // hit weight / (sigma sqrt(2 pi))
    double short_weight;
    double floor_density;  // random weight / max range
    double log_miss;       // log of the miss weight
  };
  map::ViewCone cone(const Model& m, float x_cm, float y_cm, double sine, double cosine) const;

  const map::FrozenWorldMap* map_;
  std::array<Model, kMaxRangeReadings> models_;  // the first count_ are set
  std::size_t count_ = 0;
};

}  // namespace libdrom::localization
