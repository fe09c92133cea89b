// The surface likelihood. Every rounding is deliberate and the terms join the score in a fixed
// order, so a seeded run repeats its bits on every machine (built with -ffp-contract=off).
//
// For a reading of a sensor whose point lies a distance d from the nearest segment of its kind
// (zero on it), with the reading's deviation s (at least 0.001 cm) and q = (d / s)^2 / 2:
//
//   on, and the point on the band:     -q - log s
//   on, the point off the band:        -q - log s - 0.5
//   off, the point on the band:        -(q + 1)
//   off, the point off the band:       -exp(-q)
//
// In the line-edge variant a reading that changed since its sensor's previous one scores
// -(e / s_e)^2 / 2 - log s_e instead, e being the distance from the sensor's point to the
// nearest band edge and s_e edge_sigma_cm.

#include "libdrom/localization/sensors/surface.hpp"

#include <algorithm>
#include <cmath>

namespace libdrom::localization {
namespace {

constexpr double kMinSigmaCm = 0.001;

bool sameSensor(const SurfaceReading& r, const Observation::SurfaceMeasurement& m) {
  return r.kind == m.kind && r.sensor.forward_cm == m.sensor.forward_cm &&
         r.sensor.strafe_cm == m.sensor.strafe_cm;
}

}  // namespace

double SurfaceLikelihood::Scorer::addTo(double score, const SensedPose& at) const {
  const map::FrozenWorldMap& worldMap = *map_;
  const float xCm = at.pose.position.x * 100.0f;
  const float yCm = at.pose.position.y * 100.0f;
  const float heading = at.pose.heading;
  const auto& measurements = observation_.surface_measurements;
  for (std::size_t j = 0; j < measurements.size(); ++j) {
    const auto& m = measurements[j];
    const auto kind = segmentKindOf(m.kind);
    if (changed_ != nullptr && changed_[j] != 0) {
      // The sensor has just crossed a band's edge: how far its point lies from the nearest one.
      const double edge =
          static_cast<double>(worldMap.sensorEdgeDistance(kind, xCm, yCm, heading, m.sensor));
      const double s = edgeSigmaCm_;
      score = (-((0.5 * (edge / s)) * (edge / s)) - std::log(s)) + score;
      continue;
    }
    // One scan answers the on-surface test and the nearest distance at the sensor's point.
    const auto probe = worldMap.probeSensor(kind, xCm, yCm, heading, m.sensor);
    const bool on = probe.on;
    const double dist = static_cast<double>(probe.distance);
    const double s = std::max(m.sigma_cm, kMinSigmaCm);
    const double q = (0.5 * (dist / s)) * (dist / s);
    if (m.detected) {
      score = (-q - std::log(s)) + score;
      if (!on) score = score - 0.5;
    } else if (on) {
      score = score - (q + 1.0);
    } else {
      score = score - std::exp(-q);
    }
  }
  return score;
}

const char* SurfaceLikelihood::markChanged(const Observation& observation, std::int64_t timeNs) {
  if (!options_.line_edge_likelihood) return nullptr;
  const auto& measurements = observation.surface_measurements;
  changed_.assign(measurements.size(), 0);
  bool any = false;
  for (std::size_t j = 0; j < measurements.size(); ++j) {
    const auto& m = measurements[j];
    for (const SurfaceReading& previous : latest_) {
      if (!sameSensor(previous, m)) continue;
      if (previous.time_ns <= timeNs && previous.detected != m.detected) {
        changed_[j] = 1;
        any = true;
      }
      break;
    }
  }
  return any ? changed_.data() : nullptr;
}

void SurfaceLikelihood::remember(const Observation& observation, std::int64_t timeNs) {
  if (!options_.line_edge_likelihood) return;
  for (const auto& m : observation.surface_measurements) {
    auto known = std::find_if(latest_.begin(), latest_.end(),
                              [&](const SurfaceReading& r) { return sameSensor(r, m); });
    if (known == latest_.end()) {
      latest_.push_back({m.kind, m.sensor, m.detected, timeNs});
    } else if (known->time_ns <= timeNs) {
      known->detected = m.detected;
      known->time_ns = timeNs;
    }
  }
}

double SurfaceLikelihood::bestScore(const Observation& observation, const char* changed) const {
  const auto& measurements = observation.surface_measurements;
  double best = 0.0;
  for (std::size_t j = 0; j < measurements.size(); ++j) {
    if (changed != nullptr && changed[j] != 0) {
      best -= std::log(options_.edge_sigma_cm);
    } else if (measurements[j].detected) {
      best -= std::log(std::max(measurements[j].sigma_cm, kMinSigmaCm));
    }
  }
  return best;
}

bool SurfaceLikelihood::explains(const map::FrozenWorldMap& map, const Pose& pose,
                                 const Observation& observation, const char* changed) {
  const auto& measurements = observation.surface_measurements;
  for (std::size_t j = 0; j < measurements.size(); ++j) {
    if (changed != nullptr && changed[j] != 0) continue;
    const auto& m = measurements[j];
    const auto probe = map.probeSensor(segmentKindOf(m.kind), pose.position.x * 100.0f,
                                       pose.position.y * 100.0f, pose.heading, m.sensor);
    if (probe.on != m.detected) return false;
  }
  return true;
}

}  // namespace libdrom::localization
