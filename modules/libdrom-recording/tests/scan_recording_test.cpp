// Lidar scans in the flight recording: every float of a scan is kept, the replay hands it back
// to the filter with its observation, the viewer gets the scan and what was found in it, and a
// bad scan changes neither the estimator nor its recording.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "libdrom/localization/estimator.hpp"
#include "libdrom/map/beacon_map.hpp"
#include "libdrom/odometry/odometry.hpp"
#include "libdrom/recording/flight_recorder.hpp"
#include "libdrom/recording/log_records.hpp"
#include "libdrom/recording/replay.hpp"
#include "lidar_scene.hpp"
#include "scratch_files.hpp"
#include "test_support.hpp"

namespace libdrom::recording {
namespace {

namespace lidar = localization::testing_lidar;
using localization::Estimator;
using localization::LidarScan;
using localization::Measurement;
using localization::testing_support::makePose;
using localization::testing_support::samePose;
using mcap::readMcap;
using mcap::testing_support::ScratchDir;
using odometry::ManualOdometry;

constexpr float kInfF = std::numeric_limits<float>::infinity();

map::WorldMap competitionTable() {
  map::WorldMap table;
  table.loadFtmap(std::filesystem::path(LIBDROM_TABLES_DIR) / "competition.ftmap.json");
  return table;
}

map::BeaconMap competitionBeacons() {
  return map::loadBeaconMap(std::filesystem::path(LIBDROM_TABLES_DIR) / "competition.beacons.json");
}

lidar::Scene competitionScene() {
  lidar::Scene scene;
  const auto beacons = competitionBeacons();
  for (const auto& post : beacons.side("left")->posts) {
    scene.posts.push_back({post.x_cm, post.y_cm, post.radius_cm});
  }
  // A lidar at post height sees over the border to the room's walls.
  scene.walls = {{-150, -150, 450, -150},
                 {450, -150, 450, 350},
                 {450, 350, -150, 350},
                 {-150, 350, -150, -150}};
  return scene;
}

Pose readingAt(int step) {
  const float t = static_cast<float>(step) * 0.01f;
  return makePose(1.2f + 0.3f * std::cos(t), 1.0f + 0.2f * std::sin(2 * t), 0.4f * t);
}

// A revolution seen from the reading at `step`, started at `startNs`. Every other ten steps
// hand over their angles as a list with intensities; every scan has a few missing returns (+inf)
// and values the JSON must keep exactly (-0, a subnormal intensity).
LidarScan scanAt(int step, std::int64_t startNs) {
  const Pose at = readingAt(step);
  lidar::CastOptions cast;
  cast.mount.offset = {4.0f, -1.5f};
  cast.mount.yaw_rad = 0.25f;
  cast.range_sigma_cm = 1.0;
  cast.missing_share = 0.02;
  cast.seed = static_cast<std::uint64_t>(step) + 1;
  LidarScan scan = lidar::cast(competitionScene(),
                               {at.position.x * 100.0, at.position.y * 100.0, at.heading}, cast);
  scan.start_time_ns = startNs;
  scan.ranges_cm[7] = kInfF;
  if (step / 10 % 2 == 1) {
    std::vector<float> angles;
    for (std::size_t k = 0; k < scan.size(); ++k) {
      angles.push_back(static_cast<float>(scan.angle(k)));
      scan.intensities.push_back(
          static_cast<float>((k * 37 + static_cast<std::size_t>(step)) % 200));
    }
    scan.angles_rad = angles;
    scan.intensities[0] = -0.0f;
    scan.intensities[1] = std::numeric_limits<float>::denorm_min();
  }
  return scan;
}

localization::Observation fixAt(int step) {
  localization::Observation o;
  o.pose = readingAt(step);
  o.pose.position.x += 0.01f;
  o.sigma = {0.02, 0.03, 0.05};
  return o;
}

struct ScanRun {
  std::vector<Pose> live;          // the estimate after every input
  std::vector<LidarScan> scans;    // the scans observed, in order
  std::vector<std::uint64_t> seq;  // their observations' sequence numbers
};

// What a run does besides ticking and observing: when the recorder is attached, what the
// odometry reads, and what the program does to the estimator before each step's tick.
struct RunShape {
  int attachAt = 0;
  bool beaconsAtStart = true;
  std::function<Pose(int step)> reading = readingAt;
  std::function<void(Estimator&, int step)> before;
};

// An estimator ticking at 100 Hz with a lidar at 10 Hz, each scan captured with a fix 30 ms
// before it is observed.
ScanRun recordRun(const std::filesystem::path& path, bool withScans, FlightRecorderOptions options,
                  const RunShape& shape = {}) {
  auto odometry = std::make_shared<ManualOdometry>();
  // Scans scored against the posts, as the recommended estimator does: the recording keeps the
  // beacon map, so replay scores them the same.
  localization::EstimatorOptions estimatorOptions;
  estimatorOptions.lidar.lidar_model = localization::LidarModel::Beacons;
  Estimator service(odometry, {}, estimatorOptions, competitionTable(), Estimator::manualStart);
  if (shape.beaconsAtStart) service.setBeacons(competitionBeacons(), "left");
  auto recorder = std::make_shared<FlightRecorder>(path, std::move(options));
  ScanRun run;
  std::int64_t now = 1'000'000'000;
  std::uint64_t inputs = 0;
  for (int step = 0; step < 120; ++step) {
    const bool recording = step >= shape.attachAt;
    if (step == shape.attachAt) service.setRecorder(recorder);
    if (shape.before) shape.before(service, step);
    odometry->setPose(shape.reading(step));
    service.tick(now);
    if (recording) {
      ++inputs;
      run.live.push_back(service.getPose());
    }
    if (step % 10 == 9) {
      Measurement m{fixAt(step - 3), {}, now - 30'000'000};
      if (withScans) {
        m.scan = scanAt(step, now - 30'000'000);
        if (recording) run.scans.push_back(*m.scan);
      }
      service.observe(m);
      if (recording) {
        run.seq.push_back(++inputs);
        run.live.push_back(service.getPose());
      }
    }
    now += 10'000'000;
  }
  service.setRecorder(nullptr);
  return run;
}

// Every estimate of the run, replayed bit for bit.
void expectReplayedBitForBit(const std::filesystem::path& path, const ScanRun& run) {
  const ReplayResult result = replayRecording(path);
  EXPECT_EQ(result.verdict, ReplayVerdict::Identical);
  ASSERT_EQ(result.estimates.size(), run.live.size());
  for (std::size_t i = 0; i < run.live.size(); ++i) {
    ASSERT_TRUE(samePose(result.estimates[i].replayed, run.live[i])) << "input " << i + 1;
  }
}

// The beacon map with the left side's far post moved by `dx_cm`, and its mirror with it.
map::BeaconMap movedBeacons(float dx_cm) {
  map::BeaconMap beacons = competitionBeacons();
  for (auto& side : beacons.sides) {
    for (auto& post : side.posts) {
      if (post.id == "far") post.x_cm += side.mirror_of.empty() ? dx_cm : -dx_cm;
    }
  }
  return beacons;
}

std::map<std::string, std::vector<const mcap::McapMessage*>> byTopic(const mcap::McapFile& file) {
  std::map<std::string, std::vector<const mcap::McapMessage*>> topics;
  for (const auto& message : file.messages) {
    topics[file.channels.at(message.channel_id).topic].push_back(&message);
  }
  return topics;
}

class ScanRecording : public ScratchDir {};

TEST_F(ScanRecording, ARunWithScansReplaysBitForBitAndKeepsEveryFloat) {
  const auto path = file("scans.mcap");
  const ScanRun run = recordRun(path, true, {});
  ASSERT_EQ(run.scans.size(), 12u);

  const ReplayResult result = replayRecording(path);
  EXPECT_EQ(result.verdict, ReplayVerdict::Identical);
  EXPECT_EQ(result.format_version, 2);
  ASSERT_EQ(result.estimates.size(), run.live.size());
  for (std::size_t i = 0; i < run.live.size(); ++i) {
    ASSERT_TRUE(samePose(result.estimates[i].replayed, run.live[i])) << "input " << i + 1;
  }

  // The scan record is the scan, bit for bit: its own encoding, which writes every float in
  // its shortest exact form, matches the file's.
  const mcap::McapFile read = readMcap(path);
  auto topics = byTopic(read);
  const auto& scans = topics[std::string(topics::kScan)];
  ASSERT_EQ(scans.size(), run.scans.size());
  for (std::size_t i = 0; i < scans.size(); ++i) {
    const ScanRecord decoded = decodeScan(scans[i]->data);
    EXPECT_EQ(decoded.sequence, run.seq[i]);
    EXPECT_TRUE(decoded.scan == run.scans[i]) << "scan " << i;
    std::string expected;
    encodeScan(expected, ScanRecord{run.seq[i], run.scans[i]});
    EXPECT_EQ(scans[i]->data, expected) << "scan " << i;
  }
  const LidarScan listed = decodeScan(scans[1]->data).scan;
  ASSERT_EQ(listed.intensities.size(), listed.size());
  EXPECT_EQ(listed.ranges_cm[7], kInfF);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(listed.intensities[0]), 0x80000000u);
  EXPECT_EQ(listed.intensities[1], std::numeric_limits<float>::denorm_min());

  // The viewer's channels: the scan from the lidar's pose, and the circles found in it (the
  // posts in view among them).
  std::map<std::string, std::string> schemaOf;
  for (const auto& [id, channel] : read.channels) {
    schemaOf[channel.topic] = read.schemas.at(channel.schema_id).name;
  }
  EXPECT_EQ(schemaOf[std::string(topics::kScan)], "libdrom.LidarScan");
  EXPECT_EQ(schemaOf[std::string(topics::kLidar)], "foxglove.LaserScan");
  EXPECT_EQ(schemaOf[std::string(topics::kLidarObjects)], "foxglove.SceneUpdate");
  const auto& laser = topics[std::string(topics::kLidar)];
  ASSERT_EQ(laser.size(), run.scans.size());
  EXPECT_NE(laser[0]->data.find(R"("frame_id":"table","pose":{"position":)"), std::string::npos);
  EXPECT_NE(laser[0]->data.find(R"("start_angle":-3.14159)"), std::string::npos) << laser[0]->data;
  const auto& objects = topics[std::string(topics::kLidarObjects)];
  ASSERT_EQ(objects.size(), run.scans.size());
  EXPECT_NE(objects[0]->data.find(R"("id":"lidar_detections")"), std::string::npos);
  EXPECT_NE(objects[0]->data.find(R"("spheres":[{"pose")"), std::string::npos) << objects[0]->data;
}

TEST_F(ScanRecording, ARunWithoutScansWritesNoLidarChannels) {
  const auto path = file("plain.mcap");
  recordRun(path, false, {});
  for (const auto& [id, channel] : readMcap(path).channels) {
    EXPECT_NE(channel.topic, topics::kScan);
    EXPECT_NE(channel.topic, topics::kLidar);
    EXPECT_NE(channel.topic, topics::kLidarObjects);
  }
  EXPECT_EQ(replayRecording(path).verdict, ReplayVerdict::Identical);
}

TEST_F(ScanRecording, AScanTooLargeForTheRingIsAGapNotAHalfScan) {
  // 360 points with angles and intensities take 17 slots, more than a ring of 16 has; without
  // them 6, which fit.
  const auto path = file("small-ring.mcap");
  FlightRecorderOptions options;
  options.event_capacity = 16;
  options.wait_when_full = true;
  options.particle_snapshot_hz = 0;
  recordRun(path, true, options);
  const ReplayResult result = replayRecording(path);
  EXPECT_EQ(result.verdict, ReplayVerdict::Incomplete);
  ASSERT_TRUE(result.gap.has_value());
  EXPECT_TRUE(result.gap_marked);
  EXPECT_EQ(result.all_matched, true);
  const auto read = readMcap(path);
  const auto scans = byTopic(read)[std::string(topics::kScan)];
  EXPECT_EQ(scans.size(), 6u);
  for (const auto* scan : scans) EXPECT_TRUE(decodeScan(scan->data).scan.angles_rad.empty());
}

TEST_F(ScanRecording, BeaconsSetAfterAttachingAreRecordedWhereTheyFallAndReplayed) {
  // A program may give the estimator its beacons only once the match starts, change sides, or
  // correct a post: each change holds from the next input on, in the run and in its replay.
  const struct {
    const char* name;
    bool beaconsAtStart;
    int setAt;
    map::BeaconMap beacons;
    const char* side;
  } cases[] = {
      {"FirstSetAfterAttaching", false, 5, competitionBeacons(), "left"},
      {"OtherSide", true, 60, competitionBeacons(), "right"},
      {"PostMoved", true, 60, movedBeacons(3.0f), "left"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = file(std::string(c.name) + ".mcap");
    RunShape shape;
    shape.beaconsAtStart = c.beaconsAtStart;
    shape.before = [&](Estimator& service, int step) {
      if (step == c.setAt) service.setBeacons(c.beacons, c.side);
    };
    const ScanRun run = recordRun(path, true, {}, shape);
    expectReplayedBitForBit(path, run);

    // Written after the inputs before it: ticks 0 to setAt - 1 and an observation every ten.
    const mcap::McapFile read = readMcap(path);
    const auto records = byTopic(read)[std::string(topics::kBeacons)];
    ASSERT_EQ(records.size(), c.beaconsAtStart ? 2u : 1u);
    const BeaconsRecord set = decodeBeacons(records.back()->data);
    EXPECT_EQ(set.after_sequence, static_cast<std::uint64_t>(c.setAt + c.setAt / 10));
    EXPECT_TRUE(set.beacons == c.beacons);
    EXPECT_EQ(set.side, c.side);
    if (c.beaconsAtStart) {
      EXPECT_FALSE(decodeBeacons(records[0]->data).after_sequence);
    }
  }
}

TEST_F(ScanRecording, BadBeaconsMidRunAreRefusedAndChangeNeitherTheEstimatorNorItsRecording) {
  map::BeaconMap smallTable = competitionBeacons();
  smallTable.width_cm = 200.0f;
  const struct {
    const char* name;
    map::BeaconMap beacons;
    const char* side;
  } cases[] = {{"NoSuchSide", competitionBeacons(), "top"}, {"AnotherTable", smallTable, "left"}};
  const auto path = file("bad-beacons.mcap");
  RunShape shape;
  shape.before = [&](Estimator& service, int step) {
    if (step != 40) return;
    for (const auto& c : cases) {
      const Pose before = service.getPose();
      EXPECT_THROW(service.setBeacons(c.beacons, c.side), std::invalid_argument) << c.name;
      EXPECT_TRUE(samePose(service.getPose(), before)) << c.name;
    }
  };
  const ScanRun run = recordRun(path, true, {}, shape);
  // The left posts still score the scans: the run replays from the one record of them.
  expectReplayedBitForBit(path, run);
  EXPECT_EQ(byTopic(readMcap(path))[std::string(topics::kBeacons)].size(), 1u);
}

TEST_F(ScanRecording, AMidRunBeaconRecordOutOfPlaceOrWithoutItsPlaceIsRefusedByReplay) {
  const auto path = file("moved.mcap");
  RunShape shape;
  shape.before = [](Estimator& service, int step) {
    if (step == 60) service.setBeacons(competitionBeacons(), "right");
  };
  recordRun(path, true, {}, shape);
  const mcap::McapFile recorded = readMcap(path);
  const struct {
    const char* name;
    std::function<void(BeaconsRecord&)> spoil;
    const char* message;
  } cases[] = {
      {"ALaterPlace", [](BeaconsRecord& r) { *r.after_sequence += 1; },
       "the recording's beacon map set after input 67 comes after input 66"},
      {"NoPlace", [](BeaconsRecord& r) { r.after_sequence.reset(); },
       "the recording's beacon map comes after its state"},
  };
  for (const auto& c : cases) {
    mcap::McapFile spoilt = recorded;
    int changed = 0;
    for (auto& message : spoilt.messages) {
      if (spoilt.channels.at(message.channel_id).topic != topics::kBeacons) continue;
      BeaconsRecord record = decodeBeacons(message.data);
      if (!record.after_sequence) continue;
      c.spoil(record);
      encodeBeacons(message.data, record);
      ++changed;
    }
    ASSERT_EQ(changed, 1) << c.name;
    try {
      replayRecording(spoilt);
      ADD_FAILURE() << c.name << ": replayed";
    } catch (const ReplayError& error) {
      EXPECT_EQ(std::string(error.what()), c.message) << c.name;
    }
  }
}

TEST_F(ScanRecording, AttachedMidRunTheTurnLearnerCarriesOnAsItWas) {
  // The odometry turns 3 % too far; by the attachment the learner has an interval open and an
  // error learnt, which the estimator state must carry for the replay to learn on the same.
  const auto path = file("turns.mcap");
  RunShape shape;
  shape.attachAt = 65;
  shape.reading = [](int step) {
    Pose reading = readingAt(step);
    reading.heading *= 1.03f;
    return reading;
  };
  const ScanRun run = recordRun(path, true, {}, shape);
  std::optional<EstimatorStateRecord> attached;
  const mcap::McapFile read = readMcap(path);
  auto topics = byTopic(read);
  for (const auto* message : topics[std::string(topics::kEstimatorState)]) {
    attached = decodeEstimatorState(message->data);
  }
  ASSERT_TRUE(attached.has_value());
  const auto& turns = attached->state.turn_calibration;
  EXPECT_TRUE(turns.known);
  EXPECT_NE(turns.scale, 0.0);
  expectReplayedBitForBit(path, run);
}

TEST(TurnCalibrationState, WrittenOnlyOnceItLearntAndReadBackExactly) {
  // A fresh learner writes nothing, so files of runs without it keep their bytes.
  EstimatorStateRecord record;
  std::string json;
  encodeEstimatorState(json, record);
  const std::string key = "\"turn_calibration\":";
  EXPECT_EQ(json.find(key), std::string::npos);
  // The turn gathered before any scan is never read: the learner is still fresh.
  record.state.turn_calibration.raw = 0.25;
  encodeEstimatorState(json, record);
  EXPECT_EQ(json.find(key), std::string::npos);

  auto& t = record.state.turn_calibration;
  t = {-0.0125, 0.003, 0.1 + 0.2, -1.0 / 3.0, 2.5, -0.0, 1e-300, 0.7, 1.25, -3.1, true};
  encodeEstimatorState(json, record);
  const auto decoded = decodeEstimatorState(json).state.turn_calibration;
  EXPECT_TRUE(decoded == t);
  EXPECT_TRUE(std::signbit(decoded.u));

  const struct {
    const char* field;
    const char* value;
    const char* message;
  } bad[] = {{"scale", "0.5", "turn_calibration: a learnt error"},
             {"a", "-1", "turn_calibration: a sum of squares"},
             {"last", "\"nan\"", "turn_calibration.last: not finite"},
             {"known", "1", "turn_calibration.known"}};
  for (const auto& c : bad) {
    std::string text = json;
    const std::string entry = "\"" + std::string(c.field) + "\":";
    const auto at = text.find(entry, text.find(key));
    ASSERT_NE(at, std::string::npos) << c.field;
    const auto end = text.find_first_of(",}", at);
    text.replace(at + entry.size(), end - at - entry.size(), c.value);
    try {
      decodeEstimatorState(text);
      ADD_FAILURE() << c.field << " = " << c.value << " was accepted";
    } catch (const std::invalid_argument& error) {
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
    }
  }
}

struct BadScan {
  const char* name;
  std::function<void(LidarScan&)> spoil;
  const char* message;  // the start of what()
};

TEST_F(ScanRecording, ABadScanIsRefusedAndChangesNeitherTheEstimatorNorItsRecording) {
  const BadScan cases[] = {
      {"NaNRange", [](LidarScan& s) { s.ranges_cm[17] = std::nanf(""); },
       "LidarScan ranges_cm[17]: is nan"},
      {"AnglesOutOfOrder",
       [](LidarScan& s) {
         s.angles_rad.clear();
         for (std::size_t k = 0; k < s.size(); ++k)
           s.angles_rad.push_back(0.01f * static_cast<float>(k));
         std::swap(s.angles_rad[5], s.angles_rad[6]);
       },
       "LidarScan angles_rad[6]: "},
      {"ZeroRevolution", [](LidarScan& s) { s.revolution_ns = 0; }, "LidarScan revolution_ns: "},
      {"MountOffTheRobot",
       [](LidarScan& s) {
         s.mount.offset = {45.0f, 30.0f};
       },
       "LidarScan mount.offset: "},
  };
  const auto path = file("bad.mcap");
  auto odometry = std::make_shared<ManualOdometry>();
  Estimator service(odometry, {}, localization::EstimatorOptions{}, competitionTable(),
                    Estimator::manualStart);
  auto recorder = std::make_shared<FlightRecorder>(path);
  service.setRecorder(recorder);
  std::int64_t now = 1'000'000'000;
  for (int step = 0; step < 10; ++step, now += 10'000'000) {
    odometry->setPose(readingAt(step));
    service.tick(now);
  }
  const Pose before = service.getPose();
  const auto cloud = service.getParticles();
  const std::uint64_t inputs = recorder->stats().inputs;
  for (const BadScan& c : cases) {
    Measurement m{fixAt(9), {}, now - 10'000'000};
    m.scan = scanAt(8, now - 10'000'000);
    c.spoil(*m.scan);
    try {
      service.observe(m);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << c.name << ": " << e.what();
    }
    EXPECT_TRUE(samePose(service.getPose(), before)) << c.name;
    EXPECT_TRUE(localization::testing_support::sameCloud(service.getParticles(), cloud)) << c.name;
    EXPECT_EQ(recorder->stats().inputs, inputs) << c.name;
  }
  service.setRecorder(nullptr);
  EXPECT_EQ(replayRecording(path).verdict, ReplayVerdict::Identical);
}

TEST(ScanRecord, MalformedOrBadScansAreRefusedNamingTheField) {
  std::string good;
  encodeScan(good, ScanRecord{3, scanAt(10, 5)});
  ASSERT_EQ(decodeScan(good).scan, scanAt(10, 5));
  const auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  const auto firstRange = [&](const std::string& to) {
    std::string text = good;
    const auto at = text.find(R"("ranges_cm":[)") + 13;
    return text.replace(at, text.find(',', at) - at, to);
  };
  const std::pair<std::string, std::string> cases[] = {
      {"{", "scan message: "},
      {replaced(R"("revolution_ns":100000000)", R"("revolution_ns":0)"),
       "scan message: LidarScan revolution_ns: "},
      {firstRange(R"("nan")"), "scan message: LidarScan ranges_cm[0]: is nan"},
      {replaced(R"("yaw_rad":0.25)", R"("yaw_rad":"a")"), "scan message: mount.yaw_rad"},
      {replaced(R"(,"intensities":[)", R"(,"intensitie":[)"), "scan message: intensities"},
      {replaced(R"("ranges_cm":[)", R"("ranges_cm":[1,"x",)"), "scan message: ranges_cm[1]"},
  };
  for (const auto& [text, message] : cases) {
    try {
      decodeScan(text);
      ADD_FAILURE() << "accepted: " << message;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()).rfind(message, 0), 0u) << e.what();
    }
  }
  RecordLimits limits;
  limits.max_scan_points = 100;
  EXPECT_THROW(decodeScan(good, limits), RecordLimitError);
}

// The beacon record keeps the map bit for bit and is checked as a beacon document is.
TEST(BeaconsRecord, KeepsTheMapAndRefusesABadOneNamingTheField) {
  const map::BeaconMap beacons = competitionBeacons();
  std::string good;
  encodeBeacons(good, BeaconsRecord{beacons, "right", std::nullopt});
  const BeaconsRecord decoded = decodeBeacons(good);
  EXPECT_TRUE(decoded.beacons == beacons);
  EXPECT_EQ(decoded.side, "right");
  EXPECT_FALSE(decoded.after_sequence);
  std::string later;
  encodeBeacons(later, BeaconsRecord{beacons, "right", 42});
  EXPECT_EQ(decodeBeacons(later).after_sequence, 42u);
  const auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  const std::pair<std::string, std::string> cases[] = {
      {"{", "beacons message: "},
      {replaced(R"("side":"right")", R"("side":"top")"), "beacons message: side: "},
      {replaced(R"("radius_cm":)", R"("radius_cm":-)"), "beacons message: beacon map: sides[0]"},
      {replaced(R"("mirror_of":"left","posts":[{"id":"top","x_cm":)",
                R"("mirror_of":"left","posts":[{"id":"top","x_cm":1)"),
       "beacons message: beacon map: sides[1].posts: "},
      {replaced(R"("width_cm":300)", R"("width_cm":"a")"), "beacons message: width_cm"},
      {later.replace(later.find(R"("after_sequence":42)"), 19, R"("after_sequence":-1)"),
       "beacons message: after_sequence"},
  };
  for (const auto& [text, message] : cases) {
    try {
      decodeBeacons(text);
      ADD_FAILURE() << "accepted: " << message;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()).rfind(message, 0), 0u) << e.what();
    }
  }
}

}  // namespace
}  // namespace libdrom::recording
