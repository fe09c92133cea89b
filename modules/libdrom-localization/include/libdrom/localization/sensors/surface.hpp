#pragma once
// The surface likelihood: how a particle's pose explains the line and wall readings of an
// observation (Observation::surface_measurements), and its line-edge variant, which scores a
// reading that has just changed against the distance to the nearest band edge, where the
// sensor crossed. Its options group and the sensors' latest readings the variant compares with
// live here too.

#include <cstdint>
#include <utility>
#include <vector>

#include "libdrom/localization/config_fields.hpp"
#include "libdrom/localization/records.hpp"
#include "libdrom/localization/sensors/sensed_pose.hpp"
#include "libdrom/map/frozen_map.hpp"

namespace libdrom::localization {

/// How line and wall readings are scored.
struct SurfaceOptions {
  /// 1: a reading that changed since its sensor's previous one is scored against the nearest
  /// band edge; 0: every reading against the band.
  bool line_edge_likelihood = false;
  /// Deviation of a changed reading from the band edge, cm.
  double edge_sigma_cm = 0.3;

  bool operator==(const SurfaceOptions&) const = default;

  /// Changed readings scored at the band edge they just crossed.
  static constexpr SurfaceOptions recommended() {
    SurfaceOptions o;
    o.line_edge_likelihood = true;
    o.edge_sigma_cm = 0.24749580942239074;
    return o;
  }

  /// Calls visit(info, field) for each field in order, with how files and tools describe it.
  template <class Self, class Visit>
  static constexpr void forEachField(Self& self, Visit&& visit) {
    visit(ConfigFieldInfo{"line_edge_likelihood", "", true, 0, 1,
                          "1: a line or wall reading that changed since that sensor's previous "
                          "reading is scored against the distance to the nearest band edge, "
                          "where the sensor just crossed; send observations as soon as a "
                          "reading changes. 0: every reading against the band."},
          self.line_edge_likelihood);
    visit(ConfigFieldInfo{"edge_sigma_cm", "cm", false, 0.001, 100.0,
                          "Deviation of a changed reading from the band edge; about how far the "
                          "robot drives between two readings. Increase when readings arrive late "
                          "or the sensor's switching point wanders."},
          self.edge_sigma_cm);
  }
};

/// A surface sensor's latest reading, which the line-edge variant compares the next one with.
struct SurfaceReading {
  Observation::SurfaceKind kind = Observation::SurfaceKind::LINE;
  map::SensorOffset sensor;
  bool detected = false;
  std::int64_t time_ns = 0;
  bool operator==(const SurfaceReading&) const = default;
};

/// The surface likelihood of a filter, with the line-edge variant's memory of each sensor.
class SurfaceLikelihood {
 public:
  explicit SurfaceLikelihood(const SurfaceOptions& options) : options_(options) {}

  /// One observation's readings, scored particle by particle.
  class Scorer {
   public:
    static constexpr bool kNeedsHeadingTrig = false;
    /// `changed` flags the readings scored against the band edge (null: none).
    Scorer(const map::FrozenWorldMap* map, const Observation& observation, const char* changed,
           double edgeSigmaCm)
        : map_(map), observation_(observation), changed_(changed), edgeSigmaCm_(edgeSigmaCm) {}
    /// Whether there is anything to score: a map and at least one reading.
    bool active() const { return map_ != nullptr && !observation_.surface_measurements.empty(); }
    /// `score` plus each reading's log likelihood at `at`, reading by reading.
    double addTo(double score, const SensedPose& at) const;

   private:
    const map::FrozenWorldMap* map_;
    const Observation& observation_;
    const char* changed_;
    double edgeSigmaCm_;
  };

  /// The scorer of `observation`'s readings against `map` (null: no map, nothing to score).
  Scorer scorer(const map::FrozenWorldMap* map, const Observation& observation,
                const char* changed) const {
    return Scorer(map, observation, changed, options_.edge_sigma_cm);
  }

  /// With the line-edge variant, flags the readings of `observation` (taken at `timeNs`) that
  /// differ from their sensor's latest reading; a reading older than that one cannot tell when
  /// the sensor crossed. Null when none changed or the variant is off. Valid until the next call.
  const char* markChanged(const Observation& observation, std::int64_t timeNs);
  /// With the line-edge variant, remembers each sensor's reading unless it knows a later one.
  void remember(const Observation& observation, std::int64_t timeNs);

  /// The score of a pose that explains every reading exactly: the best any particle can get.
  double bestScore(const Observation& observation, const char* changed) const;
  /// Whether every reading that did not just change agrees with `map` at `pose` (a changed one
  /// sits on an edge, where either answer is right).
  static bool explains(const map::FrozenWorldMap& map, const Pose& pose,
                       const Observation& observation, const char* changed);

  /// Each sensor's latest reading, in the order the sensors were first seen.
  const std::vector<SurfaceReading>& latest() const { return latest_; }
  void restore(std::vector<SurfaceReading> latest) { latest_ = std::move(latest); }

 private:
  SurfaceOptions options_;
  std::vector<SurfaceReading> latest_;
  std::vector<char> changed_;
};

/// The map's segment kind a surface reading is about.
inline map::SegmentKind segmentKindOf(Observation::SurfaceKind kind) {
  return kind == Observation::SurfaceKind::WALL ? map::SegmentKind::WALL : map::SegmentKind::LINE;
}

}  // namespace libdrom::localization
