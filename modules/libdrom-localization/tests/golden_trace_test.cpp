// A recorded trace of the service on the competition table: scripted odometry readings through
// every tick rule (seed, motion, zero steps, heading wrap, reset, jump) and observations with
// finite, infinite and mixed pose sigmas and line and wall readings, each followed by the
// estimate's bits and a hash of the cloud's bits. Replaying it must give the same bits on every
// machine; the first differing step is reported. data/golden_trace.txt says how to re-record it.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "libdrom/odometry/odometry.hpp"
#include "test_support.hpp"

namespace libdrom::localization {
namespace {

using testing_support::makePose;

const char* const kMapFile = "competition.ftmap.json";

std::uint64_t cloudHash(const std::vector<Localization::Particle>& cloud) {
  std::uint64_t hash = 0xcbf29ce484222325ull;  // FNV-1a over the raw bits, byte order fixed
  auto mix = [&](std::uint64_t bits, int bytes) {
    for (int i = 0; i < bytes; ++i) hash = (hash ^ ((bits >> (8 * i)) & 0xffu)) * 0x100000001b3ull;
  };
  for (const auto& p : cloud) {
    mix(std::bit_cast<std::uint32_t>(p.pose.position.x), 4);
    mix(std::bit_cast<std::uint32_t>(p.pose.position.y), 4);
    mix(std::bit_cast<std::uint32_t>(p.pose.position.z), 4);
    mix(std::bit_cast<std::uint32_t>(p.pose.heading), 4);
    mix(std::bit_cast<std::uint64_t>(p.weight), 8);
  }
  return hash;
}

// One input: an odometry reading followed by a tick, or an observation.
struct Step {
  Pose reading;
  std::optional<Observation> observation;
};

struct Outcome {
  Pose estimate;
  std::uint64_t cloud_hash = 0;
};

std::string hex(double v) {
  char text[64];
  std::snprintf(text, sizeof text, "%a", v);
  return text;
}

std::string hex(float v) {
  return hex(static_cast<double>(v));
}

std::string formatPose(const Pose& p) {
  return hex(p.position.x) + " " + hex(p.position.y) + " " + hex(p.position.z) + " " +
         hex(p.heading);
}

std::string formatStep(const Step& step) {
  if (!step.observation) return "tick " + formatPose(step.reading);
  const Observation& o = *step.observation;
  std::string text = "observe " + formatPose(o.pose) + " " + hex(o.sigma.x()) + " " +
                     hex(o.sigma.y()) + " " + hex(o.sigma.z()) + " " +
                     std::to_string(o.surface_measurements.size());
  for (const auto& m : o.surface_measurements) {
    text += m.kind == Observation::SurfaceKind::WALL ? " wall " : " line ";
    text += hex(m.sensor.forward_cm) + " " + hex(m.sensor.strafe_cm) + " " +
            (m.detected ? "1 " : "0 ") + hex(m.sigma_cm);
  }
  return text;
}

std::string formatOutcome(const Outcome& outcome) {
  char hash[24];
  std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(outcome.cloud_hash));
  return formatPose(outcome.estimate) + " " + hash;
}

std::string formatConfig(const LocalizationConfig& c) {
  return "config " + std::to_string(c.particle_count) + " " + hex(c.process_translation_noise_m) +
         " " + hex(c.process_translation_noise_per_m) + " " + hex(c.process_heading_noise_rad) +
         " " + hex(c.process_heading_noise_per_rad) + " " + hex(c.observation_injection_ratio) +
         " " + hex(c.resample_effective_sample_ratio) + " " + std::to_string(c.rng_seed);
}

// Reads whitespace-separated tokens, failing the test on a malformed one.
class Tokens {
 public:
  explicit Tokens(const std::string& text) : in_(text) {}
  std::string word() {
    std::string token;
    if (!(in_ >> token)) throw std::runtime_error("line ends early");
    return token;
  }
  double number() {
    const std::string token = word();
    char* end = nullptr;
    const double value = std::strtod(token.c_str(), &end);
    if (end == token.c_str() || *end != '\0') throw std::runtime_error("bad number " + token);
    return value;
  }
  // Single floats are written exactly, so the double reads back to the same float.
  float single() { return static_cast<float>(number()); }
  Pose pose() {
    Pose p;
    p.position.x = single();
    p.position.y = single();
    p.position.z = single();
    p.heading = single();
    return p;
  }
  bool done() {
    std::string rest;
    return !(in_ >> rest);
  }

 private:
  std::istringstream in_;
};

Step parseStep(const std::string& text) {
  Tokens t(text);
  const std::string kind = t.word();
  Step step;
  if (kind == "tick") {
    step.reading = t.pose();
  } else if (kind == "observe") {
    Observation o;
    o.pose = t.pose();
    o.sigma.x() = t.number();
    o.sigma.y() = t.number();
    o.sigma.z() = t.number();
    const auto count = static_cast<std::size_t>(t.number());
    for (std::size_t i = 0; i < count; ++i) {
      Observation::SurfaceMeasurement m;
      const std::string surface = t.word();
      if (surface != "line" && surface != "wall") throw std::runtime_error("bad surface");
      m.kind = surface == "wall" ? Observation::SurfaceKind::WALL : Observation::SurfaceKind::LINE;
      m.sensor.forward_cm = t.single();
      m.sensor.strafe_cm = t.single();
      m.detected = t.number() != 0.0;
      m.sigma_cm = t.number();
      o.surface_measurements.push_back(m);
    }
    step.observation = o;
  } else {
    throw std::runtime_error("unknown step " + kind);
  }
  if (!t.done()) throw std::runtime_error("trailing tokens");
  return step;
}

Outcome parseOutcome(const std::string& text) {
  Tokens t(text);
  Outcome outcome;
  outcome.estimate = t.pose();
  outcome.cloud_hash = std::stoull(t.word(), nullptr, 16);
  if (!t.done()) throw std::runtime_error("trailing tokens");
  return outcome;
}

LocalizationConfig parseConfig(const std::string& text) {
  Tokens t(text);
  if (t.word() != "config") throw std::runtime_error("expected config");
  LocalizationConfig c;
  c.particle_count = static_cast<std::int32_t>(t.number());
  c.process_translation_noise_m = t.number();
  c.process_translation_noise_per_m = t.number();
  c.process_heading_noise_rad = t.number();
  c.process_heading_noise_per_rad = t.number();
  c.observation_injection_ratio = t.number();
  c.resample_effective_sample_ratio = t.number();
  c.rng_seed = static_cast<std::uint32_t>(t.number());
  if (!t.done()) throw std::runtime_error("trailing tokens");
  return c;
}

map::WorldMap loadTable() {
  map::WorldMap table;
  table.loadFtmap(std::filesystem::path(LIBDROM_TABLES_DIR) / kMapFile);
  return table;
}

// Drives a manually started service through the public interface, one step at a time.
class Replay {
 public:
  explicit Replay(const LocalizationConfig& config)
      : odometry_(std::make_shared<odometry::ManualOdometry>()),
        service_(odometry_, config, loadTable(), Localization::manualStart) {}

  Outcome apply(const Step& step) {
    if (step.observation) {
      service_.observe(*step.observation);
    } else {
      odometry_->setPose(step.reading);
      service_.tick();
    }
    return {service_.getPose(), cloudHash(service_.getParticles())};
  }

 private:
  std::shared_ptr<odometry::ManualOdometry> odometry_;
  Localization service_;
};

// The scripted drive: a loop on the table with stops, a turn in place past pi, an odometry
// restart from zero and a jump. Odometry keeps its own frame, which starts at zero where the
// robot stands at (0.8, 0.5) on the table; the table pose is that frame shifted by `origin`.
std::vector<Step> scenario() {
  std::vector<Step> steps;
  const Observation::SurfaceKind line = Observation::SurfaceKind::LINE;
  const Observation::SurfaceKind wall = Observation::SurfaceKind::WALL;
  auto observe = [&](Pose pose, Eigen::Vector3d sigma,
                     std::vector<Observation::SurfaceMeasurement> readings) {
    Observation o;
    o.pose = pose;
    o.sigma = sigma;
    o.surface_measurements = std::move(readings);
    steps.push_back({{}, o});
  };
  constexpr double inf = INFINITY;

  float originX = 0.8f, originY = 0.5f;
  // Seeded by an observation while the odometry reads zero, which becomes the anchor.
  observe(makePose(originX, originY, 0.0f), {0.01, 0.01, 0.02}, {});
  float x = 0.0f, y = 0.0f, heading = 0.0f;
  for (int i = 0; i < 420; ++i) {
    if (i == 200) {
      // The odometry restarts from zero (a reset): same place, new frame.
      originX += x, originY += y;
      x = 0.0f, y = 0.0f;
    } else if (i == 320) {
      x += 0.8f, originX -= 0.8f;  // a glitch of 0.8 m: re-anchored, not moved
    } else if (i % 37 == 5 || i % 37 == 6) {
      // The same reading again: a zero step.
    } else if (i >= 120 && i < 160) {
      heading += 0.035f;  // turning in place past pi, unwrapped as odometry reports it
    } else {
      const float speed = 0.004f + 0.003f * static_cast<float>(i % 7);
      x += speed * std::cos(heading);
      y += speed * std::sin(heading);
      heading += 0.01f * static_cast<float>(i % 5) + 0.0f;
    }
    // One reading comes wrapped by the source.
    steps.push_back({makePose(x, y, i == 180 ? heading - 6.2831853f : heading), std::nullopt});
    if (i % 10 == 9) {
      const float wobble = 0.01f * static_cast<float>(i % 3) - 0.01f;
      const Pose seen = makePose(originX + x + wobble, originY + y - wobble, heading + wobble);
      switch ((i / 10) % 6) {
        case 0:
          observe(seen, {0.02, 0.02, 0.05}, {});
          break;
        case 1:  // readings only: the pose is not used
          observe(Pose{{NAN, NAN, NAN}, NAN}, {inf, inf, inf},
                  {{line, {6.0f, 0.0f}, (i / 10) % 4 == 1, 1.0},
                   {line, {6.0f, 3.0f}, false, 1.5},
                   {wall, {-10.0f, 0.0f}, (i / 10) % 3 == 0, 0.5}});
          break;
        case 2:
          observe(seen, {0.01, inf, 0.1}, {{line, {0.0f, -4.0f}, true, 0.0}});
          break;
        case 3:  // deviations below the clamp
          observe(seen, {1e-9, 1e-9, inf}, {{wall, {12.0f, 0.0f}, false, 2.0}});
          break;
        case 4:  // a loose snap far off
          observe(makePose(2.5f, 1.7f, -3.1f), {0.5, 0.5, 1.0},
                  {{line, {6.0f, 0.0f}, true, 1.0}, {line, {-6.0f, 0.0f}, false, 1.0}});
          break;
        default:
          observe(seen, {inf, 0.03, inf}, {{wall, {0.0f, 8.0f}, true, 1.0}});
          break;
      }
    }
  }
  return steps;
}

LocalizationConfig scenarioConfig() {
  LocalizationConfig config;
  config.particle_count = 96;
  config.rng_seed = 20261216;
  return config;
}

std::filesystem::path tracePath() {
  return std::filesystem::path(LIBDROM_TEST_DATA_DIR) / "golden_trace.txt";
}

void writeTrace(const std::filesystem::path& path) {
  const LocalizationConfig config = scenarioConfig();
  std::ofstream out(path);
  out << "# Golden trace of the localization service, recorded on x86-64 (golden_trace_test.cpp).\n"
         "# Re-record after an intended change to the filter's arithmetic with\n"
         "#   LIBDROM_WRITE_GOLDEN_TRACE=1 localization_tests --gtest_filter='GoldenTrace.*'\n"
         "# which rewrites this file from the scenario in the test. Lines: the map, the\n"
         "# configuration (particle count, noise terms, injection and resample ratios, seed), "
         "then\n"
         "# one input per line (a tick after an odometry reading x y z heading, or an "
         "observation:\n"
         "# pose, sigmas, surface readings as kind forward strafe detected sigma_cm), and after\n"
         "# '=>' the estimate (x y z heading) and an FNV-1a hash of the cloud's bits.\n";
  out << "map " << kMapFile << "\n" << formatConfig(config) << "\n";
  Replay replay(config);
  for (const Step& step : scenario()) {
    out << formatStep(step) << " => " << formatOutcome(replay.apply(step)) << "\n";
  }
  ASSERT_TRUE(out.good()) << "could not write " << path;
}

TEST(GoldenTrace, ReplayGivesTheRecordedEstimatesBitForBit) {
  if (std::getenv("LIBDROM_WRITE_GOLDEN_TRACE") != nullptr) writeTrace(tracePath());

  std::ifstream in(tracePath());
  ASSERT_TRUE(in) << "cannot read " << tracePath();
  std::string line;
  std::vector<std::string> lines;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] != '#') lines.push_back(line);
  }
  ASSERT_GE(lines.size(), 3u);
  ASSERT_EQ(lines[0], std::string("map ") + kMapFile);
  const LocalizationConfig config = parseConfig(lines[1]);

  Replay replay(config);
  std::size_t steps = 0, ticks = 0, observations = 0;
  for (std::size_t i = 2; i < lines.size(); ++i) {
    const auto arrow = lines[i].find(" => ");
    ASSERT_NE(arrow, std::string::npos) << "line " << i << ": " << lines[i];
    const Step step = parseStep(lines[i].substr(0, arrow));
    const Outcome expected = parseOutcome(lines[i].substr(arrow + 4));
    const Outcome actual = replay.apply(step);
    ++steps;
    (step.observation ? observations : ticks) += 1;
    // Compared as written, which tells every bit apart, signed zeros included.
    ASSERT_EQ(formatOutcome(actual), formatOutcome(expected))
        << "first differing step " << steps << ": " << lines[i].substr(0, arrow)
        << "\n  actual:   " << formatOutcome(actual) << "\n  expected: " << formatOutcome(expected);
  }
  EXPECT_GT(ticks, 400u);
  EXPECT_GT(observations, 40u);
}

}  // namespace
}  // namespace libdrom::localization
