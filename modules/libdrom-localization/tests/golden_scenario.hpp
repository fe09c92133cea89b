#pragma once
// The fixed scenario whose cloud the golden tests fingerprint: 200 odometry readings along a
// curve on the competition table, an observation every 20th.

#include <Eigen/Core>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "libdrom/odometry/odometry.hpp"
#include "test_support.hpp"

namespace libdrom::localization::testing_support {

inline std::uint64_t fingerprint(const std::vector<Localization::Particle>& cloud) {
  std::uint64_t hash = 1469598103934665603ull;  // FNV-1a over the raw bits
  auto mix = [&](const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) hash = (hash ^ bytes[i]) * 1099511628211ull;
  };
  for (const auto& p : cloud) {
    mix(&p.pose.position.x, sizeof(float));
    mix(&p.pose.position.y, sizeof(float));
    mix(&p.pose.position.z, sizeof(float));
    mix(&p.pose.heading, sizeof(float));
    mix(&p.weight, sizeof(double));
  }
  return hash;
}

constexpr std::uint64_t kGoldenCloud = 0x35444d6ebd3002baull;

// The pose of the scenario's step, read by the odometry and observed.
inline Pose scenarioPose(int step) {
  const float t = 0.01f * static_cast<float>(step);
  return makePose(0.3f + 0.5f * t, 0.3f + 0.1f * t, 0.2f + 0.3f * t);
}

// The scenario's observation after step `step` (one every 20th step), if any.
inline bool scenarioObservation(int step, Observation& observation) {
  if (step % 20 != 19) return false;
  observation = Observation{};
  observation.pose = scenarioPose(step);
  observation.sigma = step % 40 == 39 ? Eigen::Vector3d(0.02, 0.02, 0.05)
                                      : Eigen::Vector3d(INFINITY, INFINITY, INFINITY);
  observation.surface_measurements = {
      {Observation::SurfaceKind::LINE, {6.0f, 0.0f}, step % 60 == 59, 1.0},
      {Observation::SurfaceKind::LINE, {6.0f, 3.0f}, false, 1.5},
      {Observation::SurfaceKind::WALL, {-10.0f, 0.0f}, false, 0.5}};
  return true;
}

template <typename Tick, typename Observe>
void driveScenario(odometry::ManualOdometry& odometry, Tick tick, Observe observe) {
  for (int step = 0; step < 200; ++step) {
    odometry.setPose(scenarioPose(step));
    tick();
    if (Observation observation; scenarioObservation(step, observation)) observe(observation);
  }
}

inline map::WorldMap competitionTable() {
  map::WorldMap table;
  table.loadFtmap(std::filesystem::path(LIBDROM_TABLES_DIR) / "competition.ftmap.json");
  return table;
}

inline LocalizationConfig goldenConfig() {
  LocalizationConfig config;
  config.rng_seed = 20261215;
  return config;
}

}  // namespace libdrom::localization::testing_support
