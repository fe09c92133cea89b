// Cost of the localization service per particle, next to floors: tight loops doing only the
// draws and libm calls the filter's arithmetic cannot avoid, built on libstdc++ and glibc.
//
// Every benchmark's label names its floor ("floor:<benchmark>") and, for tick passes, the N of
// its numpy peer ("numpy:<N>"); bench/report.py pairs rows from these labels.
//
// Extra flag: --tick_n=N also registers a tick pass and its floor at N (bench/run uses it to
// check the largest cloud that fits in one 10 ms tick).

#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

// The batch sin/cos and log are private to the library; the benchmark reaches their headers
// directly.
#include "../modules/libdrom-localization/src/exact_log.hpp"
#include "../modules/libdrom-localization/src/exact_sincos.hpp"
#include "libdrom/localization/localization.hpp"
#include "libdrom/localization/motion/odometry_history.hpp"
#include "libdrom/localization/particle_filter.hpp"
#include "libdrom/localization/random.hpp"
#include "libdrom/localization/sensors/beacon_detections.hpp"
#include "libdrom/localization/sensors/beacon_likelihood.hpp"
#include "libdrom/localization/sensors/lidar_walls.hpp"
#include "libdrom/localization/tick_rules.hpp"
#include "libdrom/map/beacon_map.hpp"
#include "libdrom/map/distance_field.hpp"
#include "libdrom/map/world_map.hpp"
#include "libdrom/odometry/odometry.hpp"
// The tests' small ray caster makes the scans.
#include "../modules/libdrom-localization/tests/lidar_scene.hpp"

namespace {

using libdrom::foundation::Pose;
using libdrom::localization::EstimatorOptions;
using libdrom::localization::Injection;
using libdrom::localization::Localization;
using libdrom::localization::LocalizationConfig;
using libdrom::localization::Measurement;
using libdrom::localization::MotionModel;
using libdrom::localization::Observation;
using libdrom::localization::OdometryTracker;
using libdrom::localization::ParticleFilter;
using libdrom::localization::RangeReading;
using libdrom::map::MapSegment;
using libdrom::map::SegmentKind;
using libdrom::map::SensorOffset;
using libdrom::map::WorldMap;
using libdrom::odometry::ManualOdometry;

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;
constexpr std::uint32_t kSeed = 0x5EED1234;

enum class Table { Full, Dense, Dense2000 };

// A 300 x 200 cm table crowded with `count` short segments, mostly axis-aligned like real
// tables, three lines to two walls; the same table on every run.
WorldMap generatedTable(int count) {
  WorldMap m;
  m.width_cm = 300.0f;
  m.height_cm = 200.0f;
  std::mt19937 rng(kSeed);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  for (int k = 0; k < count; ++k) {
    const bool line = unit(rng) < 0.6f;
    const float length = 3.0f + 12.0f * unit(rng);
    float dx = length;
    float dy = 0.0f;
    if (const float shape = unit(rng); shape < 0.35f) {
      std::swap(dx, dy);
    } else if (shape < 0.5f) {
      const float angle = static_cast<float>(kTwoPi) * unit(rng);
      dx = length * std::cos(angle);
      dy = length * std::sin(angle);
    }
    const float x = std::abs(dx) + (300.0f - 2.0f * std::abs(dx)) * unit(rng);
    const float y = std::abs(dy) + (200.0f - 2.0f * std::abs(dy)) * unit(rng);
    const float width = line ? 1.5f + unit(rng) : 1.0f + 3.0f * unit(rng);
    m.segments.push_back(
        {line ? SegmentKind::LINE : SegmentKind::WALL, x, y, x + dx, y + dy, width});
  }
  m.rebuildIndex();
  return m;
}

const WorldMap& table(Table which) {
  static const WorldMap full = [] {
    WorldMap m;
    m.loadFtmap(LIBDROM_BENCH_TABLES_DIR "/competition.ftmap.json");
    return m;
  }();
  static const WorldMap dense = [] {
    WorldMap m;
    m.loadFtmap(LIBDROM_BENCH_TABLES_DIR "/dense200.ftmap.json");
    return m;
  }();
  static const WorldMap dense2000 = generatedTable(2000);
  switch (which) {
    case Table::Full:
      return full;
    case Table::Dense:
      return dense;
    case Table::Dense2000:
      break;
  }
  return dense2000;
}

const char* tableName(Table which) {
  switch (which) {
    case Table::Full:
      return "full";
    case Table::Dense:
      return "dense200";
    case Table::Dense2000:
      break;
  }
  return "dense2000";
}

// Reported per particle: the JSON keeps N for the report, the console shows seconds per particle.
void countParticles(benchmark::State& state, std::int64_t n) {
  state.counters["particles"] = static_cast<double>(n);
  state.counters["per_particle"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate |
                                                     benchmark::Counter::kInvert);
}

double wrap(double angle) {
  double r = std::fmod(angle + kPi, kTwoPi);
  if (r < 0.0) r += kTwoPi;
  return r - kPi;
}

// A 0.5 m circle in 1 mm steps, precomputed so that the timed loop pays no libm for the path.
const std::vector<Pose>& circlePath() {
  static const std::vector<Pose> path = [] {
    std::vector<Pose> poses;
    constexpr double kStep = 0.002;
    const auto steps = static_cast<std::size_t>(kTwoPi / kStep);
    for (std::size_t k = 0; k < steps; ++k) {
      const double a = static_cast<double>(k) * kStep;
      poses.push_back(Pose{{static_cast<float>(1.5 + 0.5 * std::cos(a)),
                            static_cast<float>(1.0 + 0.5 * std::sin(a)), 0.0f},
                           static_cast<float>(wrap(a + kPi / 2))});
    }
    return poses;
  }();
  return path;
}

// ---------------------------------------------------------------------------------------------
// Tick pass: odometry read + predict + estimate, through the public API.

void BM_Tick(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  const auto& path = circlePath();
  auto odometry = std::make_shared<ManualOdometry>(path[0]);
  LocalizationConfig config;
  config.particle_count = static_cast<std::int32_t>(n);
  Localization service(odometry, config, std::nullopt, Localization::manualStart);
  service.tick();  // seeds the cloud; every later tick is a motion update
  std::size_t k = 1;
  for (auto _ : state) {
    odometry->setPose(path[k]);
    service.tick();
    if (++k == path.size()) k = 0;
  }
  benchmark::DoNotOptimize(service.getPose());
  countParticles(state, n);
  state.SetLabel("floor:BM_TickFloor/" + std::to_string(n) + " numpy:" + std::to_string(n));
}

// Floor: per particle three Gaussian draws from one mt19937, the fmod wrap, one sin and one cos
// for the circular mean; one atan2 per tick. Predict and estimate fused into one pass.
void BM_TickFloor(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  // The tick benchmark's path and seed: libm's cost depends on the arguments it sees.
  const auto& path = circlePath();
  std::mt19937 rng(kSeed);
  std::vector<Localization::Particle> cloud(n);
  for (auto& p : cloud) {
    p.pose = path[0];
    p.weight = 1.0 / static_cast<double>(n);
  }
  double heading = 0.0;
  std::size_t k = 1;
  for (auto _ : state) {
    const Pose& from = path[k == 0 ? path.size() - 1 : k - 1];
    const Pose& to = path[k];
    if (++k == path.size()) k = 0;
    const float dx = to.position.x - from.position.x;
    const float dy = to.position.y - from.position.y;
    const auto dHeading = static_cast<float>(wrap(static_cast<double>(to.heading - from.heading)));
    const double distance = std::hypot(static_cast<double>(dx), static_cast<double>(dy));
    const double translationSigma = distance * 0.02 + 0.002;
    const double headingSigma = std::fabs(static_cast<double>(dHeading)) * 0.05 + 0.01;
    std::normal_distribution<double> drawX(0.0, translationSigma);
    std::normal_distribution<double> drawY(0.0, translationSigma);
    std::normal_distribution<double> drawHeading(0.0, headingSigma);
    for (auto& particle : cloud) {
      Pose& p = particle.pose;
      p.position.x = (static_cast<float>(drawX(rng)) + dx) + p.position.x;
      p.position.y = (static_cast<float>(drawY(rng)) + dy) + p.position.y;
      p.heading = static_cast<float>(
          wrap(static_cast<double>(static_cast<float>(drawHeading(rng)) + (p.heading + dHeading))));
    }
    double sumW = 0.0, sumX = 0.0, sumY = 0.0, sumSin = 0.0, sumCos = 0.0;
    for (const auto& particle : cloud) {
      const Pose& p = particle.pose;
      const double w = particle.weight;
      const double h = static_cast<double>(p.heading);
      sumW += w;
      sumX += w * static_cast<double>(p.position.x);
      sumY += w * static_cast<double>(p.position.y);
      sumSin += w * std::sin(h);
      sumCos += w * std::cos(h);
    }
    heading = std::atan2(sumSin, sumCos);
    benchmark::DoNotOptimize(heading);
    benchmark::DoNotOptimize(sumX);
    benchmark::DoNotOptimize(sumY);
    benchmark::DoNotOptimize(sumW);
    benchmark::ClobberMemory();
  }
  countParticles(state, static_cast<std::int64_t>(n));
  state.SetLabel("floor:BM_TickFloor/" + std::to_string(n));
}

// ---------------------------------------------------------------------------------------------
// The motion step of the filter unit (no lock, no odometry source), on the tick rules: the
// table-frame step the service takes, and the particle-frame step with the odometry's clock
// (history included), whose floor is the table-frame step.

void runMotionStep(benchmark::State& state, const EstimatorOptions& options, bool timed) {
  const std::int64_t n = state.range(0);
  const auto& path = circlePath();
  LocalizationConfig config;
  config.particle_count = static_cast<std::int32_t>(n);
  ParticleFilter unit(config, std::nullopt, options);
  OdometryTracker tracker;
  std::int64_t now = 0;
  tracker.apply(unit, path[0], now);
  std::size_t k = 1;
  for (auto _ : state) {
    now += 10'000'000;
    if (timed) {
      tracker.apply(unit, path[k], now);
    } else {
      tracker.apply(unit, path[k]);
    }
    if (++k == path.size()) k = 0;
  }
  benchmark::DoNotOptimize(unit.estimate());
  countParticles(state, n);
}

void BM_MotionStep(benchmark::State& state) {
  runMotionStep(state, EstimatorOptions::specified(), false);
  state.SetLabel("floor:BM_TickFloor/" + std::to_string(state.range(0)));
}

void BM_MotionStepParticleFrame(benchmark::State& state) {
  EstimatorOptions options = EstimatorOptions::specified();
  options.motion.motion_model = MotionModel::ParticleFrame;
  runMotionStep(state, options, true);
  state.SetLabel("floor:BM_MotionStep/" + std::to_string(state.range(0)));
}

// ---------------------------------------------------------------------------------------------
// The circular mean's sin/cos per angle: the bit-exact batch function over the plain std::sin
// and std::cos loop it replaces (which the compiler turns into one sincos call per angle).

std::vector<float> uniformHeadings(std::size_t n) {
  std::mt19937 rng(kSeed);
  std::uniform_real_distribution<float> heading(static_cast<float>(-kPi), static_cast<float>(kPi));
  std::vector<float> angles(n);
  for (float& a : angles) a = heading(rng);
  return angles;
}

void BM_SinCosExact(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::vector<float> angles = uniformHeadings(n);
  std::vector<double> sines(n), cosines(n);
  for (auto _ : state) {
    libdrom::localization::detail::sinCosExact(angles.data(), n, sines.data(), cosines.data());
    benchmark::DoNotOptimize(sines.data());
    benchmark::DoNotOptimize(cosines.data());
    benchmark::ClobberMemory();
  }
  countParticles(state, static_cast<std::int64_t>(n));
  state.SetLabel("floor:BM_SinCosLibm/" + std::to_string(n));
}

void BM_SinCosLibm(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::vector<float> angles = uniformHeadings(n);
  std::vector<double> sines(n), cosines(n);
  for (auto _ : state) {
    for (std::size_t i = 0; i < n; ++i) {
      sines[i] = std::sin(static_cast<double>(angles[i]));
      cosines[i] = std::cos(static_cast<double>(angles[i]));
    }
    benchmark::DoNotOptimize(sines.data());
    benchmark::DoNotOptimize(cosines.data());
    benchmark::ClobberMemory();
  }
  countParticles(state, static_cast<std::int64_t>(n));
}

// ---------------------------------------------------------------------------------------------
// A motion step's draws alone (three Gaussians per particle, as batched polar pairs), over
// three std::normal_distribution<double> on one std::mt19937; and the polar method's log, the
// bit-exact batch function over the std::log loop.

void BM_Draws(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::size_t pairCount = 3 * ((n + 1) / 2);
  libdrom::localization::Mt19937 rng(kSeed);
  std::vector<double> pairs(2 * pairCount), scratch(2 * pairCount);
  for (auto _ : state) {
    libdrom::localization::drawPolarPairs(rng, pairs.data(), scratch.data(), pairCount);
    benchmark::DoNotOptimize(pairs.data());
    benchmark::ClobberMemory();
  }
  countParticles(state, static_cast<std::int64_t>(n));
  state.SetLabel("floor:BM_DrawsFloor/" + std::to_string(n));
}

void BM_DrawsFloor(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::mt19937 rng(kSeed);
  std::vector<double> draws(3 * n);
  for (auto _ : state) {
    std::normal_distribution<double> drawX(0.0, 1.0), drawY(0.0, 1.0), drawHeading(0.0, 1.0);
    for (std::size_t i = 0; i < n; ++i) {
      draws[3 * i] = drawX(rng);
      draws[3 * i + 1] = drawY(rng);
      draws[3 * i + 2] = drawHeading(rng);
    }
    benchmark::DoNotOptimize(draws.data());
    benchmark::ClobberMemory();
  }
  countParticles(state, static_cast<std::int64_t>(n));
}

// The polar method's accepted r^2 values.
std::vector<double> polarSquares(std::size_t n) {
  std::mt19937 rng(kSeed);
  std::vector<double> squares(n);
  for (double& r2 : squares) {
    do {
      const double x = 2.0 * std::generate_canonical<double, 53>(rng) - 1.0;
      const double y = 2.0 * std::generate_canonical<double, 53>(rng) - 1.0;
      r2 = x * x + y * y;
    } while (r2 > 1.0 || r2 == 0.0);
  }
  return squares;
}

void BM_LogExact(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::vector<double> squares = polarSquares(n);
  std::vector<double> logs(n);
  for (auto _ : state) {
    libdrom::localization::detail::logExact(squares.data(), n, logs.data());
    benchmark::DoNotOptimize(logs.data());
    benchmark::ClobberMemory();
  }
  countParticles(state, static_cast<std::int64_t>(n));
  state.SetLabel("floor:BM_LogLibm/" + std::to_string(n));
}

void BM_LogLibm(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::vector<double> squares = polarSquares(n);
  std::vector<double> logs(n);
  for (auto _ : state) {
    for (std::size_t i = 0; i < n; ++i) logs[i] = std::log(squares[i]);
    benchmark::DoNotOptimize(logs.data());
    benchmark::ClobberMemory();
  }
  countParticles(state, static_cast<std::int64_t>(n));
}

// ---------------------------------------------------------------------------------------------
// Observation: M = 4 surface readings, pose sigmas infinite so that only the map scores.

Observation makeObservation(const Pose& pose) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  Observation o;
  o.pose = pose;
  o.sigma = {kInf, kInf, kInf};
  using Kind = Observation::SurfaceKind;
  o.surface_measurements = {
      {Kind::LINE, SensorOffset{5.0f, 2.0f}, true, 1.0},
      {Kind::LINE, SensorOffset{5.0f, -2.0f}, false, 1.0},
      {Kind::WALL, SensorOffset{10.0f, 8.0f}, true, 2.0},
      {Kind::WALL, SensorOffset{10.0f, -8.0f}, false, 2.0},
  };
  return o;
}

// On the competition table's long centre line, facing along it.
const Pose kObservePose{{1.5f, 1.0f, 0.0f}, 0.3f};

void BM_Observe(benchmark::State& state, Table which) {
  const std::int64_t n = state.range(0);
  auto odometry = std::make_shared<ManualOdometry>(kObservePose);
  LocalizationConfig config;
  config.particle_count = static_cast<std::int32_t>(n);
  Localization service(odometry, config, table(which), Localization::manualStart);
  service.tick();
  const Observation observation = makeObservation(kObservePose);
  for (auto _ : state) {
    service.observe(observation);
  }
  benchmark::DoNotOptimize(service.getPose());
  countParticles(state, n);
  state.SetLabel(std::string("floor:BM_ObserveFloor/") + tableName(which) + "/" +
                 std::to_string(n));
}

// The filter unit's observation at N particles: the four surface readings above, or four
// distance-sensor readings (front, back, left, right; 12.5-degree cones, 3 m range) with the
// same blind pose. The cloud is spread over 5 cm and 0.05 rad about the observed pose, so the
// sensors' cones fall on different walls for different particles.
void runObserveUnit(benchmark::State& state, Table which, bool ranges) {
  const std::int64_t n = state.range(0);
  LocalizationConfig config;
  config.particle_count = static_cast<std::int32_t>(n);
  ParticleFilter filter(config, table(which));
  filter.seed(kObservePose, Eigen::Vector3d(0.05, 0.05, 0.05));
  Observation observation = makeObservation(kObservePose);
  std::vector<RangeReading> readings;
  if (ranges) {
    observation.surface_measurements.clear();
    const float directions[] = {0.0f, 3.1415927f, 1.5707964f, -1.5707964f};
    const SensorOffset mounts[] = {{11.0f, 0.0f}, {-11.0f, 0.0f}, {0.0f, 9.0f}, {0.0f, -9.0f}};
    const float distances[] = {140.0f, 120.0f, 90.0f, 95.0f};
    for (int k = 0; k < 4; ++k) {
      RangeReading r;
      r.sensor = mounts[k];
      r.direction_rad = directions[k];
      r.distance_cm = distances[k];
      r.max_range_cm = 300.0f;
      readings.push_back(r);
    }
  }
  const ParticleFilter start = filter;
  const Measurement measurement{observation, readings};
  for (auto _ : state) {
    state.PauseTiming();
    filter = start;  // every pass scores the same spread cloud
    state.ResumeTiming();
    filter.observe(measurement);
  }
  benchmark::DoNotOptimize(filter.estimate());
  countParticles(state, n);
}

void BM_ObserveLines(benchmark::State& state, Table which) {
  runObserveUnit(state, which, false);
}

void BM_ObserveRanges(benchmark::State& state, Table which) {
  runObserveUnit(state, which, true);
  state.SetLabel(std::string("floor:BM_ObserveLines/") + tableName(which) + "/" +
                 std::to_string(state.range(0)));
}

// Segments of one kind as flat arrays, with the membership tolerance of each.
struct SegmentSet {
  std::vector<float> ax, ay, bx, by, tol;

  void add(const MapSegment& s, float floorCm) {
    ax.push_back(s.start_x);
    ay.push_back(s.start_y);
    bx.push_back(s.end_x);
    by.push_back(s.end_y);
    const float half = 0.5f * s.width_cm;
    tol.push_back(floorCm < half ? half : floorCm);
  }
  std::size_t size() const { return ax.size(); }
};

SegmentSet lineSet(const WorldMap& m) {
  SegmentSet set;
  for (const MapSegment& s : m.lines()) set.add(s, 0.75f);
  return set;
}

SegmentSet wallSet(const WorldMap& m) {
  SegmentSet set;
  for (const MapSegment& s : m.walls()) set.add(s, 0.5f);  // border walls included
  return set;
}

// The distance arithmetic the map needs: one hypotf per segment.
inline float segmentDistance(float px, float py, const SegmentSet& s, std::size_t j) {
  const float dx = s.bx[j] - s.ax[j];
  const float dy = s.by[j] - s.ay[j];
  const float vx = px - s.ax[j];
  const float vy = py - s.ay[j];
  const float t = dx * vx + dy * vy;
  if (t <= 0.0f) return ::hypotf(vx, vy);
  const float lengthSq = dx * dx + dy * dy;
  if (t >= lengthSq) return ::hypotf(px - s.bx[j], py - s.by[j]);
  const float u = t / lengthSq;
  return ::hypotf(px - (s.ax[j] + dx * u), py - (s.ay[j] + dy * u));
}

struct Nearest {
  float distance;
  bool on;
};

// Nearest distance and membership from one pass.
inline Nearest scan(float px, float py, const SegmentSet& s) {
  Nearest r{std::numeric_limits<float>::infinity(), false};
  for (std::size_t j = 0; j < s.size(); ++j) {
    const float d = segmentDistance(px, py, s, j);
    r.on = r.on || d <= s.tol[j];
    if (d < r.distance) r.distance = d;
  }
  return r;
}

// Floor: per scoring, particle and reading one sincosf and one distance pass over the segments
// of the reading's kind, plus its log or exp; the cloud is scored twice (before and after the
// re-draw), as when the injection ratio is not zero.
void BM_ObserveFloor(benchmark::State& state, Table which) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const WorldMap& m = table(which);
  const SegmentSet lines = lineSet(m);
  const SegmentSet walls = wallSet(m);
  const Observation observation = makeObservation(kObservePose);

  std::mt19937 rng(kSeed);
  std::normal_distribution<double> spread(0.0, 1e-4);
  std::vector<Localization::Particle> cloud(n);
  for (auto& p : cloud) {
    p.pose = kObservePose;
    p.pose.position.x += static_cast<float>(spread(rng));
    p.pose.position.y += static_cast<float>(spread(rng));
    p.pose.heading += static_cast<float>(spread(rng));
  }

  for (auto _ : state) {
    for (int scoring = 0; scoring < 2; ++scoring) {
      for (auto& particle : cloud) {
        const float xCm = particle.pose.position.x * 100.0f;
        const float yCm = particle.pose.position.y * 100.0f;
        double logWeight = 0.0;
        for (const auto& r : observation.surface_measurements) {
          float s = 0.0f, c = 0.0f;
          ::sincosf(particle.pose.heading, &s, &c);
          const float fx = xCm + r.sensor.forward_cm * c - r.sensor.strafe_cm * s;
          const float fy = yCm + r.sensor.forward_cm * s + r.sensor.strafe_cm * c;
          const Nearest hit =
              scan(fx, fy, r.kind == Observation::SurfaceKind::WALL ? walls : lines);
          const double z = static_cast<double>(hit.distance) / r.sigma_cm;
          const double q = 0.5 * z * z;
          if (r.detected) {
            logWeight += -q - std::log(r.sigma_cm) - (hit.on ? 0.0 : 0.5);
          } else {
            logWeight -= hit.on ? q + 1.0 : std::exp(-q);
          }
        }
        particle.weight = logWeight;
      }
      benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(cloud.data());
  }
  countParticles(state, static_cast<std::int64_t>(n));
  state.SetLabel(std::string("floor:BM_ObserveFloor/") + tableName(which) + "/" +
                 std::to_string(n));
}

// ---------------------------------------------------------------------------------------------
// Map queries on the full table, one per iteration, cycling over fixed points on the table.

struct QueryPoint {
  float x, y, theta;
};

constexpr std::size_t kQueryPoints = 1024;  // a power of two: the index wraps with a mask

const std::array<QueryPoint, kQueryPoints>& queryPoints() {
  static const auto points = [] {
    std::array<QueryPoint, kQueryPoints> out{};
    std::mt19937 rng(kSeed);
    std::uniform_real_distribution<float> x(0.0f, 300.0f), y(0.0f, 200.0f);
    std::uniform_real_distribution<float> theta(-3.14159f, 3.14159f);
    for (auto& p : out) p = {x(rng), y(rng), theta(rng)};
    return out;
  }();
  return points;
}

const SensorOffset kSensor{10.0f, 8.0f};

template <typename Query>
void runQuery(benchmark::State& state, const char* floor, Query query) {
  const WorldMap& m = table(Table::Full);
  const auto& points = queryPoints();
  std::size_t i = 0;
  for (auto _ : state) {
    const QueryPoint& p = points[i];
    benchmark::DoNotOptimize(query(m, p));
    i = (i + 1) & (kQueryPoints - 1);
  }
  countParticles(state, 1);
  state.SetLabel(std::string("floor:") + floor);
}

void BM_Map_isOnLine(benchmark::State& state) {
  runQuery(state, "BM_MapFloor_lineScan",
           [](const WorldMap& m, const QueryPoint& p) { return m.isOnLine(p.x, p.y); });
}
void BM_Map_isOnWall(benchmark::State& state) {
  runQuery(state, "BM_MapFloor_wallScan",
           [](const WorldMap& m, const QueryPoint& p) { return m.isOnWall(p.x, p.y); });
}
void BM_Map_distanceToNearestLine(benchmark::State& state) {
  runQuery(state, "BM_MapFloor_lineScan", [](const WorldMap& m, const QueryPoint& p) {
    return m.distanceToNearestLine(p.x, p.y);
  });
}
void BM_Map_distanceToNearestWall(benchmark::State& state) {
  runQuery(state, "BM_MapFloor_wallScan", [](const WorldMap& m, const QueryPoint& p) {
    return m.distanceToNearestWall(p.x, p.y);
  });
}
void BM_Map_sensorFieldPosition(benchmark::State& state) {
  runQuery(state, "BM_MapFloor_sincos", [](const WorldMap& m, const QueryPoint& p) {
    return m.sensorFieldPosition(p.x, p.y, p.theta, kSensor);
  });
}
void BM_Map_sensorIsOnLine(benchmark::State& state) {
  runQuery(state, "BM_MapFloor_sensorLineScan", [](const WorldMap& m, const QueryPoint& p) {
    return m.sensorIsOnLine(p.x, p.y, p.theta, kSensor);
  });
}
void BM_Map_sensorIsOnWall(benchmark::State& state) {
  runQuery(state, "BM_MapFloor_sensorWallScan", [](const WorldMap& m, const QueryPoint& p) {
    return m.sensorIsOnWall(p.x, p.y, p.theta, kSensor);
  });
}

// One sensor probe per query through the map's grid, alternating line and wall sensors; its
// floor is the same probe on a copy without the grid, which scans every segment.
WorldMap withoutGrid(const WorldMap& m) {
  WorldMap copy;
  copy.width_cm = m.width_cm;
  copy.height_cm = m.height_cm;
  copy.segments = m.segments;
  return copy;
}

void runProbe(benchmark::State& state, const WorldMap& m, const std::string& floor) {
  const auto& points = queryPoints();
  std::size_t i = 0;
  for (auto _ : state) {
    const QueryPoint& p = points[i];
    const SegmentKind kind = (i & 1) != 0 ? SegmentKind::WALL : SegmentKind::LINE;
    benchmark::DoNotOptimize(m.probeSensor(kind, p.x, p.y, p.theta, kSensor));
    i = (i + 1) & (kQueryPoints - 1);
  }
  countParticles(state, 1);
  state.SetLabel("floor:" + floor);
}

void BM_MapGrid_probe(benchmark::State& state, Table which) {
  runProbe(state, table(which), std::string("BM_MapScan_probe/") + tableName(which));
}
void BM_MapScan_probe(benchmark::State& state, Table which) {
  const WorldMap scanning = withoutGrid(table(which));
  if (scanning.indexIsCurrent()) state.SkipWithError("the copy kept a grid");
  runProbe(state, scanning, std::string("BM_MapScan_probe/") + tableName(which));
}

// Floors for the map queries: a full distance pass over the segments of one kind (membership
// queries may stop earlier, so their ratio can fall below 1), and one sincosf per sensor query.
template <typename Floor>
void runFloor(benchmark::State& state, const char* name, Floor floor) {
  const WorldMap& m = table(Table::Full);
  const SegmentSet lines = lineSet(m);
  const SegmentSet walls = wallSet(m);
  const auto& points = queryPoints();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(floor(lines, walls, points[i]));
    i = (i + 1) & (kQueryPoints - 1);
  }
  countParticles(state, 1);
  state.SetLabel(std::string("floor:") + name);
}

inline std::pair<float, float> fieldPosition(const QueryPoint& p) {
  float s = 0.0f, c = 0.0f;
  ::sincosf(p.theta, &s, &c);
  return {p.x + kSensor.forward_cm * c - kSensor.strafe_cm * s,
          p.y + kSensor.forward_cm * s + kSensor.strafe_cm * c};
}

void BM_MapFloor_lineScan(benchmark::State& state) {
  runFloor(state, "BM_MapFloor_lineScan",
           [](const SegmentSet& lines, const SegmentSet&, const QueryPoint& p) {
             return scan(p.x, p.y, lines).distance;
           });
}
void BM_MapFloor_wallScan(benchmark::State& state) {
  runFloor(state, "BM_MapFloor_wallScan",
           [](const SegmentSet&, const SegmentSet& walls, const QueryPoint& p) {
             return scan(p.x, p.y, walls).distance;
           });
}
void BM_MapFloor_sincos(benchmark::State& state) {
  runFloor(
      state, "BM_MapFloor_sincos",
      [](const SegmentSet&, const SegmentSet&, const QueryPoint& p) { return fieldPosition(p); });
}
void BM_MapFloor_sensorLineScan(benchmark::State& state) {
  runFloor(state, "BM_MapFloor_sensorLineScan",
           [](const SegmentSet& lines, const SegmentSet&, const QueryPoint& p) {
             const auto [fx, fy] = fieldPosition(p);
             return scan(fx, fy, lines).on;
           });
}
void BM_MapFloor_sensorWallScan(benchmark::State& state) {
  runFloor(state, "BM_MapFloor_sensorWallScan",
           [](const SegmentSet&, const SegmentSet& walls, const QueryPoint& p) {
             const auto [fx, fy] = fieldPosition(p);
             return scan(fx, fy, walls).on;
           });
}

// ---------------------------------------------------------------------------------------------
// Lidar: one 360-point revolution of a robot driving and turning on the competition table,
// scored against N particles spread around the truth. bench/lidar_peer.py times the same
// models in numpy on the same scene.

namespace lidar = libdrom::localization::testing_lidar;

constexpr lidar::RobotPose kLidarTruth{120.0, 70.0, 0.6};

const WorldMap& competitionTable() {
  static const WorldMap table = [] {
    WorldMap m;
    m.loadFtmap(std::string(LIBDROM_BENCH_TABLES_DIR) + "/competition.ftmap.json");
    return m;
  }();
  return table;
}

// The walls' surfaces as the lidar sees them (each band's four sides, the borders' lines), and
// the posts of the left side for a lidar at post height.
lidar::Scene lidarScene(bool posts) {
  lidar::Scene scene;
  if (posts) {
    const auto beacons = libdrom::map::loadBeaconMap(std::string(LIBDROM_BENCH_TABLES_DIR) +
                                                     "/competition.beacons.json");
    for (const auto& p : beacons.side("left")->posts)
      scene.posts.push_back({p.x_cm, p.y_cm, p.radius_cm});
    return scene;
  }
  for (const MapSegment& w : competitionTable().walls()) {
    const double half = 0.5 * w.width_cm;
    const double ax = w.start_x, ay = w.start_y, bx = w.end_x, by = w.end_y;
    if (!(half > 0.0)) {
      scene.walls.push_back({ax, ay, bx, by});
      continue;
    }
    const double length = std::hypot(bx - ax, by - ay);
    const double nx = -(by - ay) / length * half;
    const double ny = (bx - ax) / length * half;
    scene.walls.push_back({ax + nx, ay + ny, bx + nx, by + ny});
    scene.walls.push_back({ax - nx, ay - ny, bx - nx, by - ny});
    scene.walls.push_back({ax - nx, ay - ny, ax + nx, ay + ny});
    scene.walls.push_back({bx - nx, by - ny, bx + nx, by + ny});
  }
  return scene;
}

lidar::CastOptions lidarCast() {
  lidar::CastOptions cast;
  cast.vx = 20.0;  // 2 m/s... over 0.1 s: 20 cm forward, turning 3 rad/s
  cast.turn = 0.3;
  cast.range_sigma_cm = 1.0;
  cast.missing_share = 0.02;
  return cast;
}

std::vector<libdrom::localization::Particle> lidarParticles(std::size_t n) {
  std::mt19937 rng(kSeed);
  std::normal_distribution<double> spread(0.0, 1.0);
  std::vector<libdrom::localization::Particle> particles(n);
  for (auto& p : particles) {
    p.pose.position.x = static_cast<float>((kLidarTruth.x + 3.0 * spread(rng)) / 100.0);
    p.pose.position.y = static_cast<float>((kLidarTruth.y + 3.0 * spread(rng)) / 100.0);
    p.pose.heading = static_cast<float>(kLidarTruth.heading + 0.03 * spread(rng));
  }
  return particles;
}

void BM_LidarWalls(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const lidar::CastOptions cast = lidarCast();
  const auto scan = lidar::cast(lidarScene(false), kLidarTruth, cast);
  const auto motion = lidar::motionOf(cast.vx, cast.vy, cast.turn);
  const libdrom::map::DistanceField field(competitionTable(), 1.0f, 10.0f);
  const auto particles = lidarParticles(n);
  libdrom::localization::LidarWallOptions options;
  options.lidar_wall_stride = static_cast<std::uint32_t>(state.range(1));
  std::vector<double> weights(n, 0.0);
  for (auto _ : state) {
    libdrom::localization::scoreLidarWalls(scan, motion, field, particles, weights, options);
    benchmark::DoNotOptimize(weights.data());
    benchmark::ClobberMemory();
  }
  countParticles(state, static_cast<std::int64_t>(n));
}

// The beacon model as the filter runs it (sensors/beacon_likelihood.hpp): the scan's circles,
// de-skewed by the odometry history's steps over the revolution, then per particle a mixture
// per circle over the three posts and clutter.
void lidarBeacons(benchmark::State& state, bool beams) {
  namespace loc = libdrom::localization;
  const auto n = static_cast<std::size_t>(state.range(0));
  const lidar::CastOptions cast = lidarCast();
  const auto scan = lidar::cast(lidarScene(true), kLidarTruth, cast);
  const auto particles = lidarParticles(n);
  loc::LidarOptions options = loc::LidarOptions::recommended();
  options.lidar_beam_returns = beams;
  loc::LidarBeacons beacons(options);
  beacons.setPosts(libdrom::map::loadBeaconMap(std::string(LIBDROM_BENCH_TABLES_DIR) +
                                               "/competition.beacons.json"),
                   "left");
  // The revolution's twist in 10 ms odometry steps, and one more so the scan lies in the past.
  loc::OdometryHistory history(1000);
  const std::int64_t step = 10'000'000;
  history.push({scan.start_time_ns - step, 0.0, 0.0, 0.0, 0.0});
  const double steps = static_cast<double>(scan.revolution_ns / step);
  for (std::int64_t t = scan.start_time_ns; t <= scan.start_time_ns + scan.revolution_ns + step;
       t += step) {
    const double forward = cast.vx / 100.0 / steps;
    history.push({t, forward, 0.0, cast.turn / steps, forward});
  }
  std::vector<double> weights(n, 0.0);
  std::vector<float> headings(n);
  std::vector<double> sines(n), cosines(n);
  std::size_t circles = 0;
  for (auto _ : state) {
    beacons.begin(scan, history);
    for (std::size_t i = 0; i < n; ++i) headings[i] = particles[i].pose.heading;
    loc::detail::sinCosExact(headings.data(), n, sines.data(), cosines.data());
    // Eight particles at a time, as the filter's scoring loop hands them over.
    const auto scoreBlocks = [&](const auto& scorer) {
      for (std::size_t i = 0; i < n; i += 8) {
        const auto at = [&](std::size_t j) {
          j = std::min(j, n - 1);
          return loc::SensedPose{particles[j].pose, sines[j], cosines[j]};
        };
        const loc::SensedPose block[8] = {at(i),     at(i + 1), at(i + 2), at(i + 3),
                                          at(i + 4), at(i + 5), at(i + 6), at(i + 7)};
        std::fill_n(weights.begin() + static_cast<std::ptrdiff_t>(i),
                    std::min<std::size_t>(8, n - i), 0.0);
        scorer.addToBlock(weights.data() + i, block, std::min<std::size_t>(8, n - i));
      }
    };
    if (beams) {
      scoreBlocks(beacons.returnsScorer());
    } else {
      scoreBlocks(beacons.scorer());
    }
    circles = beacons.detections().size();
    beacons.end();
    benchmark::DoNotOptimize(weights.data());
    benchmark::ClobberMemory();
  }
  countParticles(state, static_cast<std::int64_t>(n));
  state.counters["circles"] = static_cast<double>(circles);
}

void BM_LidarBeacons(benchmark::State& state) {
  lidarBeacons(state, false);
}

// The same scan scored beam by beam (sensors/beacon_returns.hpp).
void BM_LidarBeaconReturns(benchmark::State& state) {
  lidarBeacons(state, true);
}

void BM_LidarWallField(benchmark::State& state) {
  for (auto _ : state) {
    libdrom::map::DistanceField field(competitionTable(), 1.0f, 10.0f);
    benchmark::DoNotOptimize(field.values().data());
  }
}

// ---------------------------------------------------------------------------------------------
// The estimator's tick with lost and found on, driving the circle on the competition table with
// exact odometry and its four line sensors observed every 10th tick: the mean cost of a tick
// (observations included) with the adaptive cloud, over a fixed cloud at the adaptive ceiling.
// "particles" is 1 here, so ns/particle reads ns per tick; "cloud" is the final cloud size.

void runEstimatorTick(benchmark::State& state, bool adaptive) {
  constexpr int kCeiling = 2048;  // the recommended options' ceiling and error
  const auto& path = circlePath();
  const WorldMap& tableMap = table(Table::Full);
  LocalizationConfig config;
  config.particle_count = kCeiling;
  EstimatorOptions options = EstimatorOptions::specified();
  options.motion.motion_model = MotionModel::ParticleFrame;
  options.weighting.accumulate_weights = true;
  options.weighting.injection = Injection::OnDisagreement;
  options.surface.line_edge_likelihood = true;
  options.recovery.detect_collisions = true;
  options.recovery.unexplained_reading_cm = 3.0;
  options.adaptive.adaptive_count = adaptive;
  options.adaptive.max_particles = kCeiling;
  options.adaptive.kld_error = 0.025;
  ParticleFilter unit(config, tableMap, options);
  OdometryTracker tracker;
  const SensorOffset sensors[] = {{8.0f, -6.0f}, {8.0f, -2.0f}, {8.0f, 2.0f}, {8.0f, 6.0f}};
  std::int64_t now = 0;
  tracker.apply(unit, path[0], now);
  std::size_t k = 1;
  auto step = [&] {
    now += 10'000'000;
    tracker.apply(unit, path[k], now);
    if (k % 10 == 0) {
      Observation o;
      o.sigma = Eigen::Vector3d::Constant(std::numeric_limits<double>::infinity());
      const Pose& truth = path[k];
      for (const SensorOffset& sensor : sensors) {
        const bool on = tableMap
                            .probeSensor(SegmentKind::LINE, truth.position.x * 100.0f,
                                         truth.position.y * 100.0f, truth.heading, sensor)
                            .on;
        o.surface_measurements.push_back({Observation::SurfaceKind::LINE, sensor, on, 0.7});
      }
      tracker.observe(
          unit, o, [&] { return std::optional<Pose>(path[k]); }, nullptr);
    }
    if (++k == path.size()) k = 0;
  };
  for (int i = 0; i < 1000; ++i) step();  // settled: the adaptive cloud has found its size
  for (auto _ : state) step();
  benchmark::DoNotOptimize(unit.estimate());
  countParticles(state, 1);
  state.counters["cloud"] = static_cast<double>(unit.particles().size());
}

void BM_EstimatorTick_fixed(benchmark::State& state) {
  runEstimatorTick(state, false);
}

void BM_EstimatorTick_adaptive(benchmark::State& state) {
  runEstimatorTick(state, true);
  state.SetLabel("floor:BM_EstimatorTick_fixed");
}

}  // namespace

BENCHMARK(BM_Tick)->Arg(128)->Arg(1024)->Arg(16384);
BENCHMARK(BM_TickFloor)->Arg(128)->Arg(1024)->Arg(16384);
BENCHMARK(BM_MotionStep)->Arg(128)->Arg(1024);
BENCHMARK(BM_MotionStepParticleFrame)->Arg(128)->Arg(1024);
BENCHMARK(BM_SinCosExact)->Arg(1024)->Arg(16384);
BENCHMARK(BM_SinCosLibm)->Arg(1024)->Arg(16384);
BENCHMARK(BM_Draws)->Arg(128)->Arg(1024)->Arg(16384);
BENCHMARK(BM_DrawsFloor)->Arg(128)->Arg(1024)->Arg(16384);
BENCHMARK(BM_LogExact)->Arg(1024)->Arg(16384);
BENCHMARK(BM_LogLibm)->Arg(1024)->Arg(16384);
BENCHMARK_CAPTURE(BM_Observe, full, Table::Full)->Arg(128)->Arg(1024);
BENCHMARK_CAPTURE(BM_Observe, dense200, Table::Dense)->Arg(128)->Arg(1024);
BENCHMARK_CAPTURE(BM_ObserveFloor, full, Table::Full)->Arg(128)->Arg(1024);
BENCHMARK_CAPTURE(BM_ObserveFloor, dense200, Table::Dense)->Arg(128)->Arg(1024);
BENCHMARK_CAPTURE(BM_Observe, dense2000, Table::Dense2000)->Arg(128)->Arg(1024);
BENCHMARK_CAPTURE(BM_ObserveFloor, dense2000, Table::Dense2000)->Arg(128)->Arg(1024);
BENCHMARK_CAPTURE(BM_ObserveLines, full, Table::Full)->Arg(1024);
BENCHMARK_CAPTURE(BM_ObserveRanges, full, Table::Full)->Arg(1024);
BENCHMARK_CAPTURE(BM_ObserveLines, dense200, Table::Dense)->Arg(1024);
BENCHMARK_CAPTURE(BM_ObserveRanges, dense200, Table::Dense)->Arg(1024);
BENCHMARK(BM_Map_isOnLine);
BENCHMARK(BM_Map_isOnWall);
BENCHMARK(BM_Map_distanceToNearestLine);
BENCHMARK(BM_Map_distanceToNearestWall);
BENCHMARK(BM_Map_sensorFieldPosition);
BENCHMARK(BM_Map_sensorIsOnLine);
BENCHMARK(BM_Map_sensorIsOnWall);
BENCHMARK(BM_MapFloor_lineScan);
BENCHMARK(BM_MapFloor_wallScan);
BENCHMARK(BM_MapFloor_sincos);
BENCHMARK(BM_MapFloor_sensorLineScan);
BENCHMARK(BM_MapFloor_sensorWallScan);
BENCHMARK_CAPTURE(BM_MapGrid_probe, full, Table::Full);
BENCHMARK_CAPTURE(BM_MapGrid_probe, dense200, Table::Dense);
BENCHMARK_CAPTURE(BM_MapGrid_probe, dense2000, Table::Dense2000);
BENCHMARK_CAPTURE(BM_MapScan_probe, full, Table::Full);
BENCHMARK_CAPTURE(BM_MapScan_probe, dense200, Table::Dense);
BENCHMARK_CAPTURE(BM_MapScan_probe, dense2000, Table::Dense2000);
BENCHMARK(BM_EstimatorTick_fixed);
BENCHMARK(BM_EstimatorTick_adaptive);
BENCHMARK(BM_LidarWalls)->Args({1024, 1})->Args({1024, 4});
// One particle: what preparing the scan costs.
BENCHMARK(BM_LidarBeacons)->Arg(1)->Arg(1024);
BENCHMARK(BM_LidarBeaconReturns)->Arg(1)->Arg(1024);
BENCHMARK(BM_LidarWallField)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  // Take --tick_n=N out before the library sees the flags.
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    constexpr const char* kFlag = "--tick_n=";
    if (std::strncmp(argv[i], kFlag, std::strlen(kFlag)) == 0) {
      const long n = std::strtol(argv[i] + std::strlen(kFlag), nullptr, 10);
      if (n > 0) {
        benchmark::RegisterBenchmark("BM_Tick", BM_Tick)->Arg(n);
        benchmark::RegisterBenchmark("BM_TickFloor", BM_TickFloor)->Arg(n);
      }
      continue;
    }
    args.push_back(argv[i]);
  }
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
