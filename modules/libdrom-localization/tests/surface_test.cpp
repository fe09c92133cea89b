// The surface likelihood on its own: each reading's term as its header states it, the line-edge
// variant's memory of each sensor, and what the collision detector asks of it.

#include "libdrom/localization/sensors/surface.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace libdrom::localization {
namespace {

using testing_support::makePose;
using Kind = Observation::SurfaceKind;

// A 3 m by 2 m table with one 2 cm line along y = 1 m.
map::FrozenWorldMap lineTable() {
  map::WorldMap table;
  table.width_cm = 300.0f;
  table.height_cm = 200.0f;
  table.segments.push_back({map::SegmentKind::LINE, 0.0f, 100.0f, 300.0f, 100.0f, 2.0f});
  return map::FrozenWorldMap(table);
}

Observation readings(std::vector<Observation::SurfaceMeasurement> measurements) {
  Observation o;
  o.sigma = Eigen::Vector3d::Constant(std::numeric_limits<double>::infinity());
  o.surface_measurements = std::move(measurements);
  return o;
}

TEST(SurfaceLikelihood, EachReadingScoresAsTheModelStates) {
  const map::FrozenWorldMap table = lineTable();
  struct Case {
    const char* name;
    float y;        // the robot (and its centred sensor) at x = 1.5 m
    bool detected;  // what the sensor reports
    double sigma;
  };
  const Case cases[] = {
      {"on, and on the band", 1.0f, true, 1.0},
      {"on, but off the band", 1.05f, true, 2.0},
      {"off, but on the band", 1.0f, false, 1.0},
      {"off, and off the band", 1.05f, false, 2.0},
      {"a sigma below the floor counts as the floor", 1.05f, true, 0.0},
  };
  for (const Case& c : cases) {
    const Pose pose = makePose(1.5f, c.y, 0.0f);
    const Observation o = readings({{Kind::LINE, {0.0f, 0.0f}, c.detected, c.sigma}});
    const auto probe = table.probeSensor(map::SegmentKind::LINE, 150.0f, c.y * 100.0f, 0.0f,
                                         map::SensorOffset{0.0f, 0.0f});
    const double s = std::max(c.sigma, 0.001);
    const double q = 0.5 * (probe.distance / s) * (probe.distance / s);
    double expected;
    if (c.detected) {
      expected = -q - std::log(s) - (probe.on ? 0.0 : 0.5);
    } else {
      expected = probe.on ? -(q + 1.0) : -std::exp(-q);
    }
    const SurfaceLikelihood model(SurfaceOptions{});
    const double score = model.scorer(&table, o, nullptr).addTo(10.0, {pose});
    EXPECT_NEAR(score, 10.0 + expected, 1e-12) << c.name;
  }
}

TEST(SurfaceLikelihood, WithoutAMapOrReadingsThereIsNothingToScore) {
  const map::FrozenWorldMap table = lineTable();
  const SurfaceLikelihood model(SurfaceOptions{});
  const Observation none = readings({});
  const Observation one = readings({{Kind::LINE, {0.0f, 0.0f}, true, 1.0}});
  EXPECT_FALSE(model.scorer(&table, none, nullptr).active());
  EXPECT_FALSE(model.scorer(nullptr, one, nullptr).active());
  EXPECT_TRUE(model.scorer(&table, one, nullptr).active());
}

TEST(SurfaceLikelihood, TheEdgeVariantFlagsOnlyReadingsThatChangedSinceTheirSensorsLatest) {
  SurfaceOptions options;
  options.line_edge_likelihood = true;
  SurfaceLikelihood model(options);
  const map::SensorOffset left{5.0f, 2.0f}, right{5.0f, -2.0f};
  model.remember(readings({{Kind::LINE, left, false, 1.0}, {Kind::LINE, right, true, 1.0}}), 100);

  // The left sensor changed, the right one did not, and a wall sensor at the left's offset is
  // another sensor.
  const Observation next = readings({{Kind::LINE, left, true, 1.0},
                                     {Kind::LINE, right, true, 1.0},
                                     {Kind::WALL, left, true, 1.0}});
  const char* changed = model.markChanged(next, 200);
  ASSERT_NE(changed, nullptr);
  EXPECT_EQ(std::string(changed, 3), std::string("\1\0\0", 3));
  // A reading older than the sensor's latest cannot tell when it crossed.
  EXPECT_EQ(model.markChanged(next, 50), nullptr);

  // An older reading does not replace the latest; a newer one does.
  model.remember(readings({{Kind::LINE, left, true, 1.0}}), 50);
  EXPECT_FALSE(model.latest()[0].detected);
  model.remember(next, 200);
  EXPECT_TRUE(model.latest()[0].detected);
  EXPECT_EQ(model.latest().size(), 3u);

  // With the variant off nothing is flagged or remembered.
  SurfaceLikelihood plain(SurfaceOptions{});
  plain.remember(next, 100);
  EXPECT_TRUE(plain.latest().empty());
  EXPECT_EQ(plain.markChanged(next, 200), nullptr);
}

TEST(SurfaceLikelihood, AChangedReadingIsScoredAtTheBandEdgeAndExplainedEitherWay) {
  const map::FrozenWorldMap table = lineTable();
  SurfaceOptions options;
  options.line_edge_likelihood = true;
  options.edge_sigma_cm = 0.5;
  const SurfaceLikelihood model(options);
  const Observation o = readings({{Kind::LINE, {0.0f, 0.0f}, true, 2.0}});
  const char changed[] = {1};
  const Pose pose = makePose(1.5f, 1.05f, 0.0f);  // 4 cm beyond the band's edge
  const double edge = table.sensorEdgeDistance(map::SegmentKind::LINE, 150.0f, 1.05f * 100.0f, 0.0f,
                                               map::SensorOffset{0.0f, 0.0f});
  EXPECT_NEAR(model.scorer(&table, o, changed).addTo(0.0, {pose}),
              -0.5 * (edge / 0.5) * (edge / 0.5) - std::log(0.5), 1e-12);
  EXPECT_DOUBLE_EQ(model.bestScore(o, changed), -std::log(0.5));
  EXPECT_DOUBLE_EQ(model.bestScore(o, nullptr), -std::log(2.0));
  EXPECT_TRUE(SurfaceLikelihood::explains(table, pose, o, changed));
  EXPECT_FALSE(SurfaceLikelihood::explains(table, pose, o, nullptr));
  EXPECT_TRUE(SurfaceLikelihood::explains(table, makePose(1.5f, 1.0f, 0.0f), o, nullptr));
}

}  // namespace
}  // namespace libdrom::localization
