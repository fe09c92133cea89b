// Bad input on purpose and many threads at once: the service must keep a valid, finite state.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include "libdrom/odometry/odometry.hpp"
#include "test_support.hpp"

namespace libdrom::localization {
namespace {

using Access = LocalizationTestAccess;
using testing_support::makePose;
using testing_support::manualService;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr float kInfF = std::numeric_limits<float>::infinity();
constexpr float kNaNF = std::numeric_limits<float>::quiet_NaN();

// An empty cloud fails as well: with no particles the loop would find nothing wrong, so the size
// is part of the check.
bool finiteCloud(const std::vector<Localization::Particle>& cloud) {
  for (const auto& p : cloud) {
    if (!std::isfinite(p.pose.position.x) || !std::isfinite(p.pose.position.y) ||
        !std::isfinite(p.pose.heading) || !std::isfinite(p.weight)) {
      return false;
    }
  }
  return !cloud.empty();
}

TEST(BadInput, NonFiniteSigmasOffsetsAndMapsLeaveAFiniteCloud) {
  // Each case spoils one kind of input and leaves the others usable, so the trace name points at
  // the cause. Where the pose sigmas are all infinite, the observed pose carries no information
  // and the surface readings are what is left to weigh.
  struct Case {
    const char* name;
    float width, height;
    map::MapSegment segment;
    Eigen::Vector3d sigma;
    map::SensorOffset sensor;
    double sigmaCm;
  } cases[] = {
      {"NaN sigmas",
       300,
       200,
       {map::SegmentKind::LINE, 0, 100, 300, 100, 2},
       {kNaN, kNaN, kNaN},
       {0, 0},
       1.0},
      {"NaN sensor offset",
       300,
       200,
       {map::SegmentKind::LINE, 0, 100, 300, 100, 2},
       {0.01, 0.01, kInf},
       {kNaNF, 0},
       1.0},
      {"infinite sensor offset",
       300,
       200,
       {map::SegmentKind::WALL, 0, 100, 300, 100, 2},
       {kInf, kInf, kInf},
       {kInfF, -kInfF},
       1.0},
      {"NaN sigma_cm",
       300,
       200,
       {map::SegmentKind::LINE, 0, 100, 300, 100, 2},
       {kInf, kInf, kInf},
       {5, 0},
       kNaN},
      {"infinite sigma_cm",
       300,
       200,
       {map::SegmentKind::LINE, 0, 100, 300, 100, 2},
       {kInf, kInf, kInf},
       {5, 0},
       kInf},
      {"NaN map size",
       kNaNF,
       kNaNF,
       {map::SegmentKind::WALL, 0, 100, 300, 100, 2},
       {kInf, kInf, kInf},
       {5, 0},
       1.0},
      {"NaN segment",
       300,
       200,
       {map::SegmentKind::LINE, kNaNF, 100, kInfF, kNaNF, kNaNF},
       {kInf, kInf, kInf},
       {5, 0},
       1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    map::WorldMap table;
    table.width_cm = c.width;
    table.height_cm = c.height;
    table.segments = {c.segment};
    auto service =
        manualService({}, std::make_shared<odometry::ManualOdometry>(makePose(1, 1, 0)), table);
    service->tick();
    Observation observation;
    observation.pose = makePose(1.0f, 1.0f, 0.0f);
    observation.sigma = c.sigma;
    // Both kinds are reported as seen and as not seen at the same offset. The four readings
    // contradict each other, so whatever the case's map holds, both outcomes are scored for a line
    // and for a wall.
    for (const auto kind : {Observation::SurfaceKind::LINE, Observation::SurfaceKind::WALL}) {
      observation.surface_measurements.push_back({kind, c.sensor, true, c.sigmaCm});
      observation.surface_measurements.push_back({kind, c.sensor, false, c.sigmaCm});
    }
    // Repeated so that a NaN stored by one round would be carried into the next tick and
    // observation instead of passing unnoticed.
    for (int i = 0; i < 3; ++i) {
      service->observe(observation);
      service->tick();
    }
    EXPECT_TRUE(finiteCloud(service->getParticles()));
    EXPECT_TRUE(std::isfinite(service->getPose().position.x));
  }
}

TEST(BadInput, ExtremeParticleCountsAndRatios) {
  // Zero and -7 cannot be cloud sizes, yet finiteCloud() demands at least one particle, so the
  // service has to hold a usable cloud for them too.
  for (const int count : {0, -7, 1, 3, 200'000}) {
    LocalizationConfig config;
    config.particle_count = count;
    config.observation_injection_ratio = kInf;
    // Every ordered comparison with NaN is false, so a plain threshold test against this ratio
    // takes the same branch whatever the weights are.
    config.resample_effective_sample_ratio = kNaN;
    auto service = manualService(config);
    Observation observation;
    // The heading lies close to pi: one sigma of 0.05 above 3.1 is 3.15, past the wrap at about
    // 3.1416.
    observation.pose = makePose(0.5f, 0.5f, 3.1f);
    observation.sigma = {0.0, -1.0, 0.05};
    service->observe(observation);
    EXPECT_TRUE(finiteCloud(service->getParticles())) << count;
    EXPECT_NEAR(service->getPose().position.x, 0.5f, 0.001f) << count;
  }
}

TEST(Stress, CallersKeepCallingWhileTheOwnerRestartsAndFinallyDestroys) {
  // Bounded in count; the checks do not depend on timing.
  LocalizationConfig config;
  config.tick_period_ms = 1;
  config.particle_count = 64;
  auto odometry = std::make_shared<odometry::ManualOdometry>(makePose(0.5f, 0.5f, 0.0f));
  auto service = std::make_unique<Localization>(odometry, config);
  std::atomic<bool> stop{false};
  std::atomic<int> calls{0};
  std::atomic<bool> allFinite{true};
  std::vector<std::jthread> callers;
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value because the loop variable changes while earlier
    // threads are still running.
    callers.emplace_back([&, t] {
      Observation observation;
      observation.pose = makePose(0.5f, 0.5f, 0.0f);
      // Odd threads leave the heading unobserved and even ones give it a sigma of 0.1, so both
      // forms of observation arrive interleaved.
      observation.sigma = {0.02, 0.02, t % 2 ? kInf : 0.1};
      while (!stop) {
        // The counter is shared, so one in three calls over all threads observes, not one in three
        // per thread.
        if (calls++ % 3 == 0) service->observe(observation);
        if (!std::isfinite(service->getPose().position.x)) allFinite = false;
      }
    });
  }
  for (int i = 0; i < 300; ++i) {
    // x climbs from 0.5 to 0.549 m and then jumps back to 0.5 every 50 restarts.
    odometry->setPose(makePose(0.5f + 0.001f * static_cast<float>(i % 50), 0.5f, 0.0f));
    service->stop();
    service->start();
  }
  // The order matters. The callers watch this flag, not the jthread stop token, so clear() would
  // join forever if it were still false; and they use the service through a reference, so they
  // must be joined before reset() destroys it.
  stop = true;
  callers.clear();
  service.reset();
  EXPECT_TRUE(allFinite);
  // Without a single call, allFinite would still hold its initial true and prove nothing.
  EXPECT_GT(calls.load(), 0);
}

}  // namespace
}  // namespace libdrom::localization
