#pragma once
// Particle-filter localization: the configuration and observation records, and the thread-safe
// service that polls an odometry source on a background tick loop and fuses observations.
//
// Threads and locks. `Localization` has one non-recursive lock that guards all filter state
// (cloud, estimate, generator, odometry anchor, initialised flag). getPose(), observe(), tick()
// and getParticles() take it and may be called from any thread. start(), stop() and the
// destructor are owner operations: call them from one thread at a time, never while holding the
// service lock, and never from the tick thread (for instance from inside the odometry source).
// stop() and the destructor block until the tick thread has ended: at most about one tick
// period plus one pass.
//
// The odometry source is called from the tick thread without the lock and from observe() with
// it held, so it must tolerate concurrent calls and must not call back into the service.
//
// Determinism. A service seeded with the same rng_seed and fed the same sequence of odometry
// readings and observations produces bit-identical clouds. A service built with `manualStart`
// runs no thread until start() is called, so tick() can drive it step by step.

#include <Eigen/Core>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "libdrom/foundation/pose.hpp"
#include "libdrom/localization/random.hpp"
#include "libdrom/map/sensor_offset.hpp"
#include "libdrom/map/world_map.hpp"
#include "libdrom/odometry/odometry.hpp"
#include "libdrom/threading/thread_manager.hpp"

namespace libdrom::localization {

using foundation::Pose;

// Wraps an angle into [-pi, pi) in double precision.
double wrapAngle(double angle);

struct LocalizationConfig {
  std::int32_t tick_period_ms = 10;
  std::int32_t particle_count = 128;
  double process_translation_noise_m = 0.002;
  double process_translation_noise_per_m = 0.02;
  double process_heading_noise_rad = 0.01;
  double process_heading_noise_per_rad = 0.05;
  double observation_injection_ratio = 0.35;
  double resample_effective_sample_ratio = 0.5;
  std::uint32_t rng_seed = 0x5EED1234;
};

// An absolute pose observation (a soft snap) with optional boolean surface readings.
// An axis whose sigma is not finite is left untouched.
struct Observation {
  enum class SurfaceKind : std::uint8_t { LINE = 0, WALL = 1 };

  struct SurfaceMeasurement {
    SurfaceKind kind = SurfaceKind::LINE;
    map::SensorOffset sensor;
    bool detected = true;
    double sigma_cm = 1.0;
  };

  Pose pose;
  Eigen::Vector3d sigma{0.001, 0.001, 0.001};  // x [m], y [m], heading [rad]
  std::vector<SurfaceMeasurement> surface_measurements;
};

class Localization {
 public:
  struct Particle {
    Pose pose;
    double weight = 0.0;
  };

  // Tag for the constructor that leaves the service Stopped.
  struct ManualStart {};
  static constexpr ManualStart manualStart{};

  // Takes a share of the odometry source (null allowed), copies the configuration, moves the
  // map in and starts the tick loop.
  Localization(std::shared_ptr<odometry::IOdometry> odometry, LocalizationConfig config = {},
               std::optional<map::WorldMap> tableMap = std::nullopt);
  // The same, without starting the tick loop: for stepping with tick() and offline replays.
  Localization(std::shared_ptr<odometry::IOdometry> odometry, LocalizationConfig config,
               std::optional<map::WorldMap> tableMap, ManualStart);
  ~Localization();

  Localization(const Localization&) = delete;
  Localization& operator=(const Localization&) = delete;

  // Idempotent. Registers the tick loop with the process-wide thread manager.
  void start();
  // Idempotent. Blocks until the tick thread has ended.
  void stop();
  // True while this service holds a tick daemon (owner operation, like start and stop).
  bool running() const { return daemon.live(); }

  Pose getPose() const;
  // Throws std::invalid_argument, before changing anything, for an observation whose values
  // would poison the cloud (a non-finite value on an axis it uses).
  void observe(const Observation& observation);

  // One pass of the tick loop: reads the odometry, then seeds, re-anchors or moves the cloud.
  void tick();
  // A copy of the particle cloud, for inspection and plotting.
  std::vector<Particle> getParticles() const;

 private:
  friend struct LocalizationTestAccess;

  void tickLoop(std::stop_token stopToken);
  void applyOdometryReadingLocked(const Pose& reading);

  void initializeParticlesLocked(const Pose& pose, const Eigen::Vector3d& spread);
  void initializeLocked(const Pose& pose);
  void predictLocked(const Pose& delta);
  void updateEstimateLocked();

  void integrateObservationLocked(const Observation& observation);
  double computeParticleLogWeight(const Particle& particle, const Observation& observation) const;
  void scoreParticlesLocked(const Observation& observation);
  void normalizeWeightsLocked();
  double effectiveSampleSizeLocked() const;
  void resampleLocked();

  std::shared_ptr<odometry::IOdometry> odometry;
  const LocalizationConfig config;
  mutable std::mutex mutex;
  Pose estimate;
  Pose odometryAnchor;
  std::vector<Particle> particles;
  bool initialized = false;
  Mt19937 rng;
  std::vector<Particle> resampleBuffer;  // reused so that resampling does not allocate
  std::vector<double> drawBuffer;        // a motion step's Gaussian pairs, reused likewise
  const std::optional<map::WorldMap> tableMap;
  threading::DaemonHandle daemon;
};

}  // namespace libdrom::localization
