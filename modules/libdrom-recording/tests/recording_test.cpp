// The flight recorder and replay: recorded services replay bit for bit, numbers survive the
// JSON exactly, and the recorder never holds up the service (drops with a gap instead).

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <random>
#include <thread>

#include "libdrom/foundation/logging.hpp"
#include "libdrom/localization/estimator.hpp"
#include "libdrom/localization/localization.hpp"
#include "libdrom/odometry/odometry.hpp"
#include "libdrom/recording/flight_recorder.hpp"
#include "libdrom/recording/log_records.hpp"
#include "libdrom/recording/replay.hpp"
#include "scratch_files.hpp"
#include "test_support.hpp"

namespace libdrom::recording {
namespace {

using namespace std::chrono_literals;
using localization::Localization;
using localization::testing_support::makePose;
using localization::testing_support::manualService;
using localization::testing_support::samePose;
using mcap::parseMcap;
using mcap::readMcap;
using mcap::testing_support::readBytes;
using mcap::testing_support::ScratchDir;
using odometry::ManualOdometry;
namespace logging = foundation::logging;

constexpr float kInfF = std::numeric_limits<float>::infinity();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Reads the table from disk on each call and returns it by value, so a service gets a copy of its
// own.
map::WorldMap competitionTable() {
  map::WorldMap table;
  table.loadFtmap(std::filesystem::path(LIBDROM_TABLES_DIR) / "competition.ftmap.json");
  return table;
}

// Readings along a loop with one odometry restart (reset) and one teleport (jump).
Pose scriptedReading(int step) {
  // Five ticks at the exact origin. The reading leaps there at step 120 and back onto the loop at
  // step 125, so the filter meets two breaks in the odometry.
  if (step >= 120 && step < 125) return makePose(0, 0, 0);  // the source restarted
  // A tick advances t by 0.01, which moves the reading about 5 mm at most. The jump below is
  // therefore far outside ordinary motion.
  const float t = static_cast<float>(step) * 0.01f;
  Pose p = makePose(0.6f + 0.3f * std::cos(t), 0.5f + 0.2f * std::sin(2 * t), 0.4f * t);
  // The offset stays on for the remaining steps, so this is one jump at step 160: x goes from
  // about 0.59 to 1.39 and does not return.
  if (step >= 160) p.position.x += 0.8f;  // a jump of more than 0.5 m
  return p;
}

// An observation near the reading, with more surface readings than one ring slot holds and an
// axis left free (infinite sigma).
Observation scriptedObservation(int step) {
  Observation o;
  o.pose = scriptedReading(step);
  // 1 cm off the reading, so the observation has something to correct.
  o.pose.position.x += 0.01f;
  // The heading is left free when the step divides by 3. Among the steps recordScript observes, 5,
  // 15, 25 and so on, that is one in three: 15, 45, 75.
  o.sigma = {0.02, 0.03, step % 3 == 0 ? kInf : 0.05};
  for (int i = 0; i < 8; ++i) {
    Observation::SurfaceMeasurement m;
    m.kind = i % 2 == 0 ? Observation::SurfaceKind::LINE : Observation::SurfaceKind::WALL;
    m.sensor = {static_cast<float>(i) * 1.5f - 4.0f, static_cast<float>(i % 3) - 1.0f};
    // Exactly two of the eight readings are detections, and which two moves with the step. At step
    // 5 they are i = 3 and i = 7, both WALL; at step 6 they are i = 2 and i = 6, both LINE.
    m.detected = (step + i) % 4 == 0;
    m.sigma_cm = 1.0 + 0.25 * i;
    o.surface_measurements.push_back(m);
  }
  return o;
}

// Two distance sensors, one with an echo and one without.
std::vector<localization::RangeReading> scriptedRanges(int step) {
  localization::RangeReading ahead;
  ahead.sensor = {6.0f, 0.0f};
  ahead.distance_cm = 40.0f + static_cast<float>(step % 7);
  localization::RangeReading left;
  left.sensor = {0.0f, 5.0f};
  left.direction_rad = 1.5707964f;
  // Without an echo there is no distance to give, so distance_cm keeps its default.
  left.echo = false;
  return {ahead, left};
}

// What a test needs to judge a replay by: poses taken from the running service, not from the file,
// so a mistake made while writing the file cannot hide itself.
struct RecordedRun {
  std::vector<Pose> estimates;  // the live estimate after every recorded input
  FlightRecorder::Stats stats;
};

// Drives a manual service through `steps` ticks, observing every tenth one; `attachAt` is the
// step at which the recorder is attached.
RecordedRun recordScript(const std::filesystem::path& path, FlightRecorderOptions options,
                         int steps, int attachAt = 0, std::uint64_t* simTime = nullptr) {
  auto odometry = std::make_shared<ManualOdometry>();
  // A manual service steps only when tick() or observe() is called, so the order of the inputs is
  // fixed and estimates can be collected in step with them.
  auto service = manualService({}, odometry, competitionTable());
  auto recorder = std::make_shared<FlightRecorder>(path, std::move(options));
  RecordedRun run;
  for (int step = 0; step < steps; ++step) {
    // Attached before the tick of its step, so that tick is the first recorded input and the first
    // entry of run.estimates. The two lists must start together, or the comparison by index is off
    // by one.
    if (step == attachAt) service->setRecorder(recorder);
    odometry->setPose(scriptedReading(step));
    service->tick();
    if (step >= attachAt) run.estimates.push_back(service->getPose());
    // Observes at steps 5, 15, 25 and so on, after the tick of that step. 200 steps therefore give
    // 200 + 20 = 220 estimates.
    if (step % 10 == 5) {
      service->observe(scriptedObservation(step));
      if (step >= attachAt) run.estimates.push_back(service->getPose());
    }
    // 10 ms of simulated time per step, added after the step's inputs so that they are recorded
    // with the time at which the step began.
    if (simTime != nullptr) *simTime += 10'000'000;
  }
  // Detaching ends the recording, and the stats are read after it so that they cover the whole
  // run. The callers open the file as soon as this function returns.
  service->setRecorder(nullptr);
  run.stats = recorder->stats();
  return run;
}

::testing::AssertionResult replaysExactly(const ReplayResult& result, const RecordedRun& run) {
  // The lengths are compared first because the loop below indexes both lists with the same i.
  if (result.estimates.size() != run.estimates.size()) {
    return ::testing::AssertionFailure() << result.estimates.size() << " estimates replayed, "
                                         << run.estimates.size() << " recorded live";
  }
  for (std::size_t i = 0; i < run.estimates.size(); ++i) {
    const auto& e = result.estimates[i];
    // Sequences count from 1 without holes, also when the recorder was attached in the middle of a
    // run.
    if (e.sequence != i + 1) return ::testing::AssertionFailure() << "sequence " << e.sequence;
    // Two separate checks against the live pose. The recorded estimate shows that the file kept
    // the number; the replayed one, below, shows that the filter computed it again.
    if (auto same = samePose(e.recorded, run.estimates[i]); !same) return same << " (recorded)";
    if (auto same = samePose(e.replayed, run.estimates[i]); !same) {
      return same << " (replayed, sequence " << e.sequence << ")";
    }
  }
  // The replay's own verdict must agree with the comparison made here; otherwise its matching
  // would be at fault even though the poses are right.
  if (!result.all_matched || result.first_difference) {
    return ::testing::AssertionFailure() << "a difference was reported";
  }
  return ::testing::AssertionSuccess();
}

class Recording : public ScratchDir {};

// Recordings move between machines: one made on the robot replays on a laptop. The committed
// file was recorded on x86-64 by CrossMachine.WritesARecordingWhenAsked (regenerate it with
// LIBDROM_WRITE_CROSS_RECORDING=tests/data/x86_64_recording.mcap); the test command also
// records on arm64 and replays that file on x86-64 with LIBDROM_REPLAY_RECORDING.
constexpr int kCrossSteps = 200;

// More a tool than a test: it is skipped unless the environment names an output file, so an
// ordinary run writes nothing.
TEST(CrossMachine, WritesARecordingWhenAsked) {
  const char* out = std::getenv("LIBDROM_WRITE_CROSS_RECORDING");
  if (out == nullptr) GTEST_SKIP() << "set LIBDROM_WRITE_CROSS_RECORDING=FILE to write one";
  // Declared before the options because the clock lambda keeps a reference to it, and it must
  // outlive the recorder that calls the clock.
  std::uint64_t simTime = 0;
  FlightRecorderOptions options;
  options.clock = [&simTime] { return simTime; };
  const RecordedRun run = recordScript(out, std::move(options), kCrossSteps, 0, &simTime);
  // Replays the new file at once against the live run, so a bad recording shows up before it is
  // used as a reference.
  EXPECT_TRUE(replaysExactly(replayRecording(out), run));
}

TEST(CrossMachine, ARecordingFromAnotherMachineReplaysBitForBit) {
  const char* given = std::getenv("LIBDROM_REPLAY_RECORDING");
  const std::filesystem::path path =
      given != nullptr ? std::filesystem::path(given)
                       : std::filesystem::path(LIBDROM_TEST_DATA_DIR) / "x86_64_recording.mcap";
  const ReplayResult result = replayRecording(path);
  EXPECT_TRUE(result.all_matched) << path;
  EXPECT_FALSE(result.first_difference) << path;
  // 200 + 200 / 10 = 220. Without the count, a file with few or no estimates would pass the checks
  // above. A file named in the environment must therefore come from the same script and length.
  EXPECT_EQ(result.estimates_compared, static_cast<std::size_t>(kCrossSteps + kCrossSteps / 10));
}

// The file format is a promise to every recording already on a laptop: the same scripted run
// still writes the committed file's schemas, channels and input messages byte for byte.
TEST_F(Recording, TheCommittedRecordingsInputsAreWrittenByteForByte) {
  std::uint64_t simTime = 0;
  FlightRecorderOptions options;
  options.clock = [&simTime] { return simTime; };
  recordScript(file("again.mcap"), std::move(options), kCrossSteps, 0, &simTime);
  const McapFile again = readMcap(file("again.mcap"));
  const McapFile committed =
      readMcap(std::filesystem::path(LIBDROM_TEST_DATA_DIR) / "x86_64_recording.mcap");
  auto inputs = [](const McapFile& f) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& message : f.messages) {
      const auto& channel = f.channels.at(message.channel_id);
      const auto& schema = f.schemas.at(channel.schema_id);
      // A prefix test: rfind from position 0 can match only at the start. Whatever the lambda is
      // called, it keeps each message whose schema name starts with "libdrom.", and leaves the
      // rest free to change.
      if (schema.name.rfind("libdrom.", 0) != 0) continue;  // the viewer's channels
      // Topic, schema name and schema text are joined with the message, so a changed schema fails
      // even when the data is the same. Channel ids are left out, so other numbering does not
      // matter.
      out.emplace_back(channel.topic + " " + schema.name + " " + schema.data, message.data);
    }
    return out;
  };
  // Compared inside EXPECT_TRUE, since EXPECT_EQ would print both recordings on a mismatch. The
  // size check below then tells whether messages are missing or merely different.
  EXPECT_TRUE(inputs(again) == inputs(committed));
  EXPECT_EQ(inputs(again).size(), inputs(committed).size());
}

TEST_F(Recording, AManualServiceReplaysBitForBit) {
  const auto path = file("run.mcap");
  const RecordedRun run = recordScript(path, {}, 200);
  const ReplayResult result = replayRecording(path);
  EXPECT_TRUE(replaysExactly(result, run));
  EXPECT_EQ(result.odometry_inputs, 200u);
  EXPECT_EQ(result.observation_inputs, 20u);
  EXPECT_EQ(result.estimates_compared, 220u);
  EXPECT_FALSE(result.gap);
  EXPECT_FALSE(result.truncated_at);
  EXPECT_FALSE(result.config_replaced);
  // With the default options a full ring drops events instead of waiting, so the absence of drops
  // has to be checked. One dropped input would end the replay early.
  EXPECT_EQ(run.stats.events_dropped, 0u);
}

TEST_F(Recording, AttachingMidRunStartsFromTheFullState) {
  // The cloud, generator and anchor at attach time must all be in the file for this to match.
  const auto path = file("mid.mcap");
  // Attached at step 77, the file holds 123 ticks, steps 77 to 199, and 12 observations, steps 85
  // to 195, numbered 1 to 135. The 77 steps before are known to the replay only through the saved
  // state.
  const RecordedRun run = recordScript(path, {}, 200, 77);
  EXPECT_TRUE(replaysExactly(replayRecording(path), run));
}

TEST_F(Recording, ObservationsFromSeveralThreadsOnALiveServiceReplay) {
  // With the tick loop running, the order in which inputs reach the filter is only known to the
  // service; the recorder sees it under the service lock, so the replay must still match.
  const auto path = file("live.mcap");
  auto odometry = std::make_shared<ManualOdometry>(makePose(0.5f, 0.5f, 0.0f));
  LocalizationConfig config;
  // The service ticks by itself every millisecond while four threads observe, so observations can
  // fall anywhere between ticks.
  config.tick_period_ms = 1;
  Localization service(odometry, config, competitionTable());
  auto recorder = std::make_shared<FlightRecorder>(path);
  service.setRecorder(recorder);
  std::vector<std::thread> observers;
  for (int t = 0; t < 4; ++t) {
    observers.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // Each thread takes its own block of 25 steps, so the 100 observations are all different
        // and one recorded twice or out of place would change the estimate.
        service.observe(scriptedObservation(t * 25 + i));
        std::this_thread::sleep_for(200us);
      }
    });
  }
  for (int step = 0; step < 100; ++step) {
    odometry->setPose(scriptedReading(step));
    // Poses change faster than the service ticks, so some are never read. That is why the odometry
    // inputs are only checked to be more than 0 below.
    std::this_thread::sleep_for(300us);
  }
  // The observers are joined before the recorder is detached, or late observations would miss the
  // file and the count of 100 would fail.
  for (auto& thread : observers) thread.join();
  service.setRecorder(nullptr);
  service.stop();

  const ReplayResult result = replayRecording(path);
  EXPECT_EQ(result.observation_inputs, 100u);
  EXPECT_GT(result.odometry_inputs, 0u);
  // The streamed text is evaluated only when the expectation fails. On a match first_difference is
  // empty and must not be dereferenced.
  EXPECT_TRUE(result.all_matched) << "first difference at sequence "
                                  << result.first_difference->sequence;
  // Each input needs an estimate to compare with. An all_matched over fewer of them would say less
  // than it seems to.
  EXPECT_EQ(result.estimates_compared, result.odometry_inputs + result.observation_inputs);
  EXPECT_EQ(recorder->stats().events_dropped, 0u);
}

TEST_F(Recording, ASimulatedClockMakesTheFileByteIdentical) {
  std::uint64_t simTime = 0;
  FlightRecorderOptions options;
  options.clock = [&simTime] { return simTime; };
  options.wait_when_full = true;  // a loaded machine must not make the runs differ
  recordScript(file("a.mcap"), options, 150, 0, &simTime);
  // The clock starts from zero again, so the second run stamps its messages with the same times.
  // The options are copied into both calls, not moved, because they are used twice.
  simTime = 0;
  recordScript(file("b.mcap"), options, 150, 0, &simTime);
  const auto a = readBytes(file("a.mcap"));
  // Keeps two empty or nearly empty files from passing as identical.
  EXPECT_GT(a.size(), 1000u);
  EXPECT_TRUE(a == readBytes(file("b.mcap")));
}

TEST_F(Recording, AFileCutShortByACrashReplaysUpToItsLastChunk) {
  // Chunks are flushed as they close, so the bytes on disk while the recorder is still open
  // are what a crash would leave behind.
  const auto path = file("crash.mcap");
  std::uint64_t simTime = 0;
  FlightRecorderOptions options;
  options.clock = [&simTime] { return simTime; };
  // Half a second of simulated time is 50 ticks of 10 ms. The 300 ticks thus fill about six
  // chunks, the last of them still open when the bytes are copied.
  options.writer.chunk_duration_ns = 500'000'000;
  auto odometry = std::make_shared<ManualOdometry>();
  auto service = manualService({}, odometry, competitionTable());
  auto recorder = std::make_shared<FlightRecorder>(path, options);
  service->setRecorder(recorder);
  for (int step = 0; step < 300; ++step) {
    odometry->setPose(scriptedReading(step));
    service->tick();
    simTime += 10'000'000;
  }
  // Waits up to 10 s, 2000 times 5 ms, for the writer thread to empty the ring. Copying earlier
  // would make the number of chunks on disk depend on how loaded the machine is.
  for (int i = 0; i < 2000 && recorder->stats().events_pending > 0; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(recorder->stats().events_pending, 0u);
  // Copied while the recorder is still attached. Detaching would finish the file, and there would
  // be no crash left to test.
  const auto crashed = readBytes(path);
  service->setRecorder(nullptr);

  const McapFile file = parseMcap(crashed);
  ASSERT_TRUE(file.truncated_at.has_value());
  // The cut lies at the very end of the bytes, so no half-written chunk follows the last whole
  // one.
  EXPECT_EQ(*file.truncated_at, crashed.size()) << "the file ends with a complete chunk";
  EXPECT_GE(file.chunk_count, 5u);
  const ReplayResult result = replayRecording(file);
  EXPECT_EQ(result.truncated_at, crashed.size());
  EXPECT_GE(result.estimates_compared, 200u);
  // Fewer than 300, since the inputs of the chunk still open never reached the disk. The lower
  // bound of 200 shows that the closed chunks did.
  EXPECT_LT(result.estimates_compared, 300u);
  EXPECT_TRUE(result.all_matched);
}

TEST_F(Recording, NormalProcessExitFinishesTheFile) {
  const auto path = file("exit.mcap");
  // In the fast style the child is forked here and runs the block directly, so `path` names the
  // same file in both processes. The threadsafe style would start the test binary again and build
  // the fixture anew.
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        auto odometry = std::make_shared<ManualOdometry>();
        auto service = manualService({}, odometry, competitionTable());
        auto recorder = std::make_shared<FlightRecorder>(path);
        service->setRecorder(recorder);
        for (int step = 0; step < 50; ++step) {
          odometry->setPose(scriptedReading(step));
          service->tick();
        }
        std::exit(0);  // neither detached nor destroyed
      },
      ::testing::ExitedWithCode(0), "");
  // std::exit does not destroy local objects, so neither the recorder nor the service was torn
  // down in the child. The file must have been finished by work done at process exit.
  const McapFile file = readMcap(path);
  EXPECT_TRUE(file.complete);
  EXPECT_EQ(replayRecording(file).estimates_compared, 50u);
}

TEST_F(Recording, AnUnwritablePathIsAClearErrorAndTheServiceRunsOn) {
  auto odometry = std::make_shared<ManualOdometry>();
  // Started without manualService, so its own loop is running while the recorder fails to open.
  Localization service(odometry);
  const auto path = file("missing-folder/run.mcap");
  try {
    service.setRecorder(std::make_shared<FlightRecorder>(path));
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& error) {
    // The message must carry both the path and the system's reason, checked below, so that a user
    // can tell which file failed and why.
    EXPECT_NE(std::string(error.what()).find(path.string()), std::string::npos) << error.what();
    EXPECT_NE(std::string(error.what()).find("No such file or directory"), std::string::npos)
        << error.what();
  }
  // Counted after the failure: five more polls within 20 s show that the loop still ticks, which
  // running() alone would not prove.
  const auto polls = odometry->pollCount();
  EXPECT_TRUE(odometry->waitForPolls(polls + 5, 20s));
  EXPECT_TRUE(service.running());
}

TEST_F(Recording, AStalledWriterDropsWithAGapAndNeverBlocks) {
  const auto path = file("stall.mcap");
  FlightRecorderOptions options;
  options.event_capacity = 16;
  // No periodic particle clouds, so the small ring is left to the inputs.
  options.particle_snapshot_hz = 0;
  auto odometry = std::make_shared<ManualOdometry>();
  auto service = manualService({}, odometry, competitionTable());
  auto recorder = std::make_shared<FlightRecorder>(path, options);
  // Stalled before the recorder is attached, so nothing is taken out of the ring from the first
  // input on.
  recorder->stallWriterForTesting(true);
  service->setRecorder(recorder);
  // If a full ring blocked the caller, this loop would never end.
  for (int step = 0; step < 100; ++step) {
    odometry->setPose(scriptedReading(step));
    service->tick();
    if (step % 10 == 5) service->observe(scriptedObservation(step));
  }
  recorder->stallWriterForTesting(false);
  // The ring must be empty before more inputs are sent, with up to 20 s allowed. If it were still
  // full, the ten ticks below could be dropped as well instead of closing the gap.
  for (int i = 0; i < 4000 && recorder->stats().events_pending > 0; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  for (int step = 100; step < 110; ++step) {
    odometry->setPose(scriptedReading(step));
    service->tick();
  }
  service->setRecorder(nullptr);

  const auto stats = recorder->stats();
  // 100 ticks and 10 observations during the stall plus 10 ticks after it. Dropped inputs are
  // counted too.
  EXPECT_EQ(stats.inputs, 120u);
  EXPECT_GT(stats.events_dropped, 0u);
  // The drops form one unbroken run, ended by the first input that finds room again, so a single
  // gap record describes them all.
  EXPECT_EQ(stats.gaps, 1u);
  const ReplayResult result = replayRecording(path);
  ASSERT_TRUE(result.gap.has_value());
  EXPECT_EQ(result.gap->dropped, stats.events_dropped);
  // The ring has 16 slots and nothing empties it, so at most 15 inputs are expected to get in
  // before the first drop.
  EXPECT_LE(result.gap->after_sequence, 15u);
  // The replay stops at the gap: the filter's state after it depends on inputs the file does not
  // hold.
  EXPECT_EQ(result.estimates_compared, result.gap->after_sequence);
  EXPECT_TRUE(result.all_matched);

  // Inputs after the gap are still in the file for viewing, though not replayable.
  const McapFile read = readMcap(path);
  std::uint64_t lastSequence = 0;
  for (const auto& message : read.messages) {
    if (read.channels.at(message.channel_id).topic == topics::kEstimate) {
      // Overwritten for each estimate, so it ends as the sequence of the last one in the file.
      lastSequence = decodeEstimate(message.data).sequence;
    }
  }
  // Dropped inputs use up sequence numbers. The last estimate is therefore 120, the total number
  // of inputs, and not the number of inputs written.
  EXPECT_EQ(lastSequence, 120u);
}

TEST_F(Recording, AnOfflineRecorderWaitsForRoomInsteadOfDropping) {
  const auto path = file("offline.mcap");
  FlightRecorderOptions options;
  // 150 ticks and 15 observations make 165 inputs for 8 slots, so the recorder has to wait again
  // and again if it is not to lose any.
  options.event_capacity = 8;
  options.particle_snapshot_hz = 0;
  options.wait_when_full = true;
  const RecordedRun run = recordScript(path, options, 150);
  EXPECT_EQ(run.stats.events_dropped, 0u);
  EXPECT_TRUE(replaysExactly(replayRecording(path), run));
}

TEST_F(Recording, AGapStillPendingAtCloseIsWrittenLast) {
  const auto path = file("stall-close.mcap");
  FlightRecorderOptions options;
  options.event_capacity = 8;
  auto odometry = std::make_shared<ManualOdometry>();
  auto service = manualService({}, odometry, competitionTable());
  auto recorder = std::make_shared<FlightRecorder>(path, options);
  recorder->stallWriterForTesting(true);
  service->setRecorder(recorder);
  for (int step = 0; step < 30; ++step) {
    odometry->setPose(scriptedReading(step));
    service->tick();
  }
  // The writer is still stalled, and no later input comes to end the gap. Detaching alone has to
  // write out the ring and then the gap record.
  service->setRecorder(nullptr);
  const ReplayResult result = replayRecording(path);
  ASSERT_TRUE(result.gap.has_value());
  // Nothing may vanish without a trace: each of the 30 ticks is either in front of the gap or
  // counted in it.
  EXPECT_EQ(result.gap->after_sequence + result.gap->dropped, 30u);
  EXPECT_EQ(result.estimates_compared, result.gap->after_sequence);
  EXPECT_TRUE(result.all_matched);
}

TEST_F(Recording, AReplacedConfigurationReRunsTheInputsOpenLoop) {
  const auto path = file("tune.mcap");
  recordScript(path, {}, 200);
  const ReplayResult exact = replayRecording(path);

  ReplayOptions same;
  // Handing back the recorded configuration is not a replacement. The replay looks at the values,
  // not at whether a configuration was given.
  same.config = exact.recorded_config;
  const ReplayResult unchanged = replayRecording(path, same);
  EXPECT_FALSE(unchanged.config_replaced);
  EXPECT_TRUE(unchanged.all_matched);
  // Exactly zero, not just small: the unchanged run has to repeat the recorded numbers bit for
  // bit.
  EXPECT_EQ(unchanged.max_position_difference_m, 0.0);

  // A lambda called on the spot, so the list can be const although its entries are built step by
  // step. Each variant changes one field of the recorded configuration: four times the noise, 32
  // particles, or the next seed.
  const std::vector<std::pair<const char*, LocalizationConfig>> variants = [&] {
    LocalizationConfig noisier = exact.recorded_config;
    noisier.process_translation_noise_m *= 4;
    LocalizationConfig fewer = exact.recorded_config;
    fewer.particle_count = 32;
    LocalizationConfig reseeded = exact.recorded_config;
    reseeded.rng_seed += 1;
    return std::vector<std::pair<const char*, LocalizationConfig>>{
        {"noisier", noisier}, {"fewer particles", fewer}, {"other seed", reseeded}};
  }();
  for (const auto& [name, config] : variants) {
    SCOPED_TRACE(name);
    ReplayOptions options;
    options.config = config;
    const ReplayResult result = replayRecording(path, options);
    EXPECT_TRUE(result.config_replaced);
    EXPECT_EQ(result.config.particle_count, config.particle_count);
    // A changed filter still takes all the same inputs, so its estimates pair up with the recorded
    // ones by number. Only the values may differ.
    EXPECT_EQ(result.estimates_compared, exact.estimates_compared);
    EXPECT_FALSE(result.all_matched);
    ASSERT_TRUE(result.first_difference.has_value());
    EXPECT_GT(result.max_position_difference_m, 0.0);
    // The inputs are fixed, so a variant cannot drift away freely. Half a metre leaves room for
    // other noise and other random draws while catching a filter that got lost.
    EXPECT_LT(result.max_position_difference_m, 0.5) << "the same inputs still localise";
    // The root mean square of a set of distances cannot exceed the largest of them, so this checks
    // that the two figures come from the same differences.
    EXPECT_GE(result.max_position_difference_m, result.rms_position_difference_m);
  }
}

// The estimator's steps depend on its options, its odometry history and the times of its
// inputs: a recording must carry all three, from any attachment point, to replay exactly.
struct EstimatorCase {
  const char* name;
  bool robust;  // options other than the defaults
  // The step whose tick is the first input in the file. 0 records the whole run, a later step
  // needs the saved state.
  int attachAt;
  bool between = false;  // the odometry moves on before each observation, whose motion it folds
};

// GoogleTest finds this by its name and argument type. Without it a failing case would be printed
// as raw bytes.
void PrintTo(const EstimatorCase& c, std::ostream* os) {
  *os << c.name;
}

// ScratchDir supplies file(), and the second base supplies GetParam() for the case being run.
class EstimatorRecording : public ScratchDir,
                           public ::testing::WithParamInterface<EstimatorCase> {};

TEST_P(EstimatorRecording, ReplaysBitForBitWithItsTimes) {
  const EstimatorCase& c = GetParam();
  localization::EstimatorOptions options = localization::EstimatorOptions::specified();
  if (c.robust) {
    options.motion.motion_model = localization::MotionModel::ParticleFrame;
    options.weighting.accumulate_weights = true;
    options.weighting.injection = localization::Injection::OnDisagreement;
    options.surface.line_edge_likelihood = true;
    options.ranges.range_to_wall_face = true;
    // The collision detector's averages and clocks must cross a mid-run attachment too.
    options.recovery.detect_collisions = true;
    options.adaptive.adaptive_count = true;
  }
  // Set in both directions, so that the cases without a move in between do not rely on the
  // default.
  options.timing.fold_pending_motion = c.between;
  auto odometry = std::make_shared<ManualOdometry>();
  localization::Estimator service(odometry, {}, options, competitionTable(),
                                  localization::Estimator::manualStart);
  const auto path = file("estimator.mcap");
  auto recorder = std::make_shared<FlightRecorder>(path);
  // nullopt: the step a pending motion was applied in, seen only by the recording.
  std::vector<std::optional<Pose>> live;
  // Starts at 1 s so that capture times up to 60 ms earlier stay positive.
  std::int64_t now = 1'000'000'000;
  // Counts the late fixes sent. It is asserted to be above 0 after the run, so a change to the
  // step pattern cannot quietly drop that branch.
  int late = 0;
  for (int step = 0; step < 200; ++step) {
    if (step == c.attachAt) service.setRecorder(recorder);
    odometry->setPose(scriptedReading(step));
    service.tick(now);
    if (step >= c.attachAt) live.push_back(service.getPose());
    // The robust runs add ranges when step % 30 is below 15. Of steps 5, 15, 25 and 35 that is 5
    // and 35, so one observation in three has them.
    if (step % 10 == 5) {
      // Alternately a fix of now and one captured 30 or 60 ms earlier; the robust runs add
      // distance readings to some.
      const std::vector<localization::RangeReading> ranges =
          c.robust && step % 30 < 15 ? scriptedRanges(step)
                                     : std::vector<localization::RangeReading>{};
      // Moves the odometry 2 mm and 0.01 rad after the tick. No tick has read that motion yet, so
      // the observation has to apply it first, which adds a step of its own to the recording.
      if (c.between) {
        Pose moved = scriptedReading(step);
        moved.position.x += 0.002f;
        moved.heading += 0.01f;
        odometry->setPose(moved);
      }
      if (step % 20 == 5) {
        service.observe({scriptedObservation(step), ranges});
      } else {
        // The captured pose is that of three steps ago, 30 ms. The stated age is 30 ms, or 60 ms
        // when step % 3 is 1: at step 15 the remainder is 0 and gives 30, at step 55 it is 1 and
        // gives 60.
        service.observe(
            {scriptedObservation(step - 3), ranges, now - 30'000'000 * (1 + step % 3 % 2)});
        ++late;
      }
      // Keeps `live` aligned with the recorded steps: the pending motion comes first, then the
      // observation. Without the placeholder, later poses would be compared with the wrong
      // estimate.
      if (step >= c.attachAt && c.between) live.push_back(std::nullopt);
      if (step >= c.attachAt) live.push_back(service.getPose());
    }
    now += 10'000'000;
  }
  service.setRecorder(nullptr);
  ASSERT_GT(late, 0);

  const ReplayResult result = replayRecording(path);
  // Version 2, because this file carries options and times that the first version has no place
  // for.
  EXPECT_EQ(result.format_version, 2);
  ASSERT_TRUE(result.options.has_value());
  EXPECT_TRUE(*result.options == options);
  // Fatal on a mismatch, since the loop indexes both lists. With a move before each observation
  // and the recorder attached at step 0, the length is 200 + 20 + 20 = 240.
  ASSERT_EQ(result.estimates.size(), live.size());
  for (std::size_t i = 0; i < live.size(); ++i) {
    // There is no live pose for this step. The replay still compares it with the recorded
    // estimate, which all_matched covers below.
    if (!live[i]) continue;
    ASSERT_TRUE(samePose(result.estimates[i].replayed, *live[i])) << "input " << i + 1;
  }
  EXPECT_TRUE(result.all_matched);
}

// The case name becomes the end of the test name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Options, EstimatorRecording,
                         ::testing::Values(EstimatorCase{"Defaults", false, 0},
                                           EstimatorCase{"Robust", true, 0},
                                           EstimatorCase{"RobustAttachedMidRun", true, 77},
                                           EstimatorCase{"PendingMotion", true, 0, true},
                                           EstimatorCase{"PendingMotionMidRun", true, 77, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The recommended estimator's process noise keeps averages of the fit and watches the wheels'
// speed: attached while it is widening, or right in a slip, a recording must carry both.
class RecommendedEstimatorRecording : public ScratchDir {
 protected:
  // 0.3 m/s along x, with the wheels spinning at three times that for 0.2 s from step 100.
  static Pose slippingReading(int step) {
    // Counts the slipping steps so far, 0 to 20. Each adds two more units of 3 mm to the usual
    // one, so the reading moves 9 mm per tick instead of 3. After step 120 the extra 12 cm stay.
    const int slipped = std::clamp(step - 100, 0, 20);
    return makePose(0.3f + 0.003f * static_cast<float>(step + 2 * slipped), 0.4f, 0.0f);
  }
  // Line and wall readings alone (no pose), on and off in a pattern the table does not follow.
  static Observation readingsAt(int step) {
    Observation o;
    o.pose = slippingReading(step);
    // Infinite sigmas on all three axes take away the pose's say, so the surface readings alone
    // can affect the filter.
    o.sigma = {kInf, kInf, kInf};
    for (int i = 0; i < 4; ++i) {
      Observation::SurfaceMeasurement m;
      m.kind = i < 3 ? Observation::SurfaceKind::LINE : Observation::SurfaceKind::WALL;
      m.sensor = {static_cast<float>(i) * 3.0f - 4.5f, 0.0f};
      // Nothing is detected before step 60. After that the pattern shifts with each observation: i
      // = 0 and 3 at step 60, i = 2 at step 65, i = 1 at step 70.
      m.detected = step >= 60 && (step / 5 + i) % 3 == 0;
      m.sigma_cm = 1.0;
      o.surface_measurements.push_back(m);
    }
    return o;
  }
};

TEST_F(RecommendedEstimatorRecording, AttachedMidRunReplaysBitForBit) {
  localization::EstimatorOptions options;  // the recommended estimator
  options.process_noise = localization::ProcessNoiseOptions::recommended();
  const struct {
    const char* when;
    int attachAt;
    bool summing;  // steps not yet judged: the watch reads the speed over 30 ms
  } cases[] = {{"while the fit is down", 95, false},
               {"in a slip", 105, true},
               {"after the slip", 150, true}};
  // Each pass builds its own odometry, service and recorder, so nothing carries over from one
  // attachment point to the next but the file name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.when);
    auto odometry = std::make_shared<ManualOdometry>();
    localization::Estimator service(odometry, {}, options, competitionTable(),
                                    localization::Estimator::manualStart);
    const auto path = file("recommended.mcap");
    auto recorder = std::make_shared<FlightRecorder>(path);
    std::vector<Pose> live;
    std::int64_t now = 1'000'000'000;
    for (int step = 0; step < 200; ++step) {
      if (step == c.attachAt) service.setRecorder(recorder);
      odometry->setPose(slippingReading(step));
      service.tick(now);
      if (step >= c.attachAt) live.push_back(service.getPose());
      // Only the first observation has finite sigmas. It places the filter; from then on the
      // surface readings, which do not fit the table, are all it gets.
      if (step == 0) {
        Observation fix = readingsAt(step);
        fix.sigma = {0.01, 0.01, 0.02};
        service.observe({fix});
      } else if (step % 5 == 0) {
        service.observe({readingsAt(step)});
      }
      // Added after the tick's pose, in the order in which the two inputs were recorded.
      if (step % 5 == 0 && step >= c.attachAt) live.push_back(service.getPose());
      now += 10'000'000;
    }
    service.setRecorder(nullptr);

    // The part was busy when the recording started: its state is in the file.
    const McapFile f = readMcap(path);
    // Stays empty if the file has no estimator state, which the assertion after the loop then
    // reports.
    std::optional<EstimatorStateRecord> attached;
    for (const McapMessage& message : f.messages) {
      if (f.channels.at(message.channel_id).topic == topics::kEstimatorState) {
        attached = decodeEstimatorState(message.data);
      }
    }
    ASSERT_TRUE(attached.has_value());
    // Guards the purpose of the test: if the process noise were still idle at the attachment, a
    // recording that forgot it would replay just as well.
    EXPECT_TRUE(attached->state.process_noise.started && attached->state.process_noise.have_speed);
    // Nonzero means the distance of a partly filled window has to be carried over. The cases cover
    // that as well as an attachment with an empty sum.
    EXPECT_EQ(attached->state.process_noise.window_distance != 0.0, c.summing);

    const ReplayResult result = replayRecording(path);
    ASSERT_EQ(result.estimates.size(), live.size());
    for (std::size_t i = 0; i < live.size(); ++i) {
      ASSERT_TRUE(samePose(result.estimates[i].replayed, live[i])) << "input " << i + 1;
    }
    EXPECT_TRUE(result.all_matched);
  }
}

TEST(EstimatorState, AFieldLaterThanTheRecordDecodesToWhatItMeantThen) {
  // Recordings made before the wall-face choice measured to centre lines and must replay so;
  // a field the record always had is still required.
  EstimatorStateRecord record;
  // Switched on in the record, so that false after the field is removed can only come from its
  // absence.
  record.options.ranges.range_to_wall_face = true;
  std::string json;
  encodeEstimatorState(json, record);
  ASSERT_TRUE(decodeEstimatorState(json).options.ranges.range_to_wall_face);
  // Cuts one `"name":value,` entry out of a copy, up to and including the next comma, so the rest
  // stays valid JSON. It works for plain values that have another field after them, not for lists
  // or for the last entry.
  const auto without = [&](const std::string& field) {
    std::string text = json;
    const std::string entry = "\"" + field + "\":";
    const auto at = text.find(entry);
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a lambda that returns a
    // value.
    EXPECT_NE(at, std::string::npos) << field;
    const auto end = text.find(',', at);
    text.erase(at, end - at + 1);
    return text;
  };
  const EstimatorStateRecord old = decodeEstimatorState(without("range_to_wall_face"));
  EXPECT_FALSE(old.options.ranges.range_to_wall_face);
  localization::EstimatorOptions expected = record.options;
  expected.ranges.range_to_wall_face = false;
  // The whole options are compared, so a missing field may not disturb any of its neighbours.
  EXPECT_TRUE(old.options == expected);
  EXPECT_THROW(decodeEstimatorState(without("range_sigma_scale")), std::invalid_argument);
}

TEST(EstimatorState, TheProcessNoiseIsWrittenOnlyOnceItMovedAndReadBackExactly) {
  // A fresh part writes nothing, so files of runs without it keep their bytes, and files
  // written before it was saved decode it fresh.
  EstimatorStateRecord record;
  std::string json;
  encodeEstimatorState(json, record);
  const std::string key = "\"process_noise\":";
  EXPECT_EQ(json.find(key), std::string::npos);
  // With the key absent the state must equal a freshly built one in all its fields.
  EXPECT_TRUE(decodeEstimatorState(json).state.process_noise ==
              localization::ProcessNoise::State{});

  auto& p = record.state.process_noise;
  // 0.1 + 0.2 and 1.0 / 3.0 need all their digits to be read back, and the times are whole
  // nanoseconds, so any rounding in the text breaks the equality below.
  p = {0.1 + 0.2, 0.7,           1'230'000'001, true,          1.0 / 3.0,
       0.3,       1'240'000'000, true,          1'700'000'000, true};
  encodeEstimatorState(json, record);
  EXPECT_TRUE(decodeEstimatorState(json).state.process_noise == p);
  EXPECT_EQ(json.find("held_m"), std::string::npos) << "nothing held, yet written";
  // Once the held amounts are nonzero they have to be written. The table below depends on it,
  // since it changes held_m and held_rad in this text.
  p.held_m = 0.05;
  p.held_rad = 0.1 + 0.2;
  encodeEstimatorState(json, record);
  EXPECT_TRUE(decodeEstimatorState(json).state.process_noise == p);

  // Each value breaks one rule for its field: a fit above 1 or below 0, a number that is not
  // finite, a flag other than 0 or 1, a fraction where whole nanoseconds belong, a negative held
  // amount.
  const struct {
    const char* field;
    const char* value;
  } bad[] = {{"short_fit", "1.5"}, {"long_fit", "-0.1"},   {"doubt", "\"nan\""},
             {"speed", "\"inf\""}, {"started", "2"},       {"step_ns", "0.5"},
             {"held_m", "-0.1"},   {"held_rad", "\"nan\""}};
  for (const auto& c : bad) {
    std::string text = json;
    const std::string entry = "\"" + std::string(c.field) + "\":";
    // The search starts at the process_noise key, because a field of the same name could stand
    // earlier in the record and would be changed instead.
    const auto at = text.find(entry, text.find(key));
    ASSERT_NE(at, std::string::npos) << c.field;
    // A value ends at a comma or, for the last field of the object, at the closing brace. Just the
    // part between the colon and that mark is replaced.
    const auto end = text.find_first_of(",}", at);
    text.replace(at + entry.size(), end - at - entry.size(), c.value);
    try {
      decodeEstimatorState(text);
      ADD_FAILURE() << c.field << " = " << c.value << " was accepted";
    } catch (const std::invalid_argument& error) {
      // The error must give the section together with the field, as in "process_noise.short_fit",
      // so that a reader of the message can find it in the file.
      EXPECT_NE(std::string(error.what()).find(std::string("process_noise.") + c.field),
                std::string::npos)
          << error.what();
    }
  }
}

TEST(EstimatorState, TheDetectorsTurnSlackIsWrittenOnlyOnceSetAndReadBackExactly) {
  EstimatorStateRecord record;
  std::string json;
  encodeEstimatorState(json, record);
  // At zero the field is left out, and a file without it reads back as zero on the next line.
  // Files from runs that never set the slack thus keep their bytes.
  EXPECT_EQ(json.find("turn_slack"), std::string::npos);
  EXPECT_EQ(decodeEstimatorState(json).state.turn_slack, 0.0);

  record.state.turn_slack = 0.1 + 0.2;
  record.state.turn_slack_ns = 1'230'000'001;
  encodeEstimatorState(json, record);
  const EstimatorStateRecord back = decodeEstimatorState(json);
  // Exact equality of doubles is meant here: 0.1 + 0.2 has to come back with its last bit.
  EXPECT_EQ(back.state.turn_slack, record.state.turn_slack);
  EXPECT_EQ(back.state.turn_slack_ns, record.state.turn_slack_ns);

  // A slack below zero and one that is not finite are both refused.
  for (const char* bad : {"-0.1", "\"inf\""}) {
    std::string text = json;
    const std::string entry = "\"turn_slack\":";
    const auto at = text.find(entry);
    text.replace(at + entry.size(), text.find_first_of(",}", at) - at - entry.size(), bad);
    try {
      decodeEstimatorState(text);
      ADD_FAILURE() << bad << " was accepted";
    } catch (const std::invalid_argument& error) {
      EXPECT_NE(std::string(error.what()).find("detector.turn_slack"), std::string::npos)
          << error.what();
    }
  }
}

TEST_F(Recording, ALocalizationRecordingStaysAtTheFirstVersion) {
  // Readers of the first version must keep replaying what the specified service records.
  const auto path = file("v1.mcap");
  recordScript(path, {}, 20);
  const McapFile f = readMcap(path);
  // Looks at the channels and not at the messages, so even an unused channel of the newer kind
  // counts as a change of format.
  for (const auto& [id, channel] : f.channels) {
    EXPECT_NE(channel.topic, topics::kTiming);
    EXPECT_NE(channel.topic, topics::kEstimatorState);
  }
  EXPECT_EQ(replayRecording(path).format_version, 1);
}

TEST_F(Recording, AnotherFormatVersionIsRefusedClearly) {
  const auto path = file("future.mcap");
  {
    McapWriter writer(path, {});
    const auto schema = writer.addSchema("libdrom.LocalizationConfig", "jsonschema", "{}");
    const auto channel = writer.addChannel(schema, topics::kConfig, "json");
    // The configuration is left empty on purpose: the version has to be checked before the fields,
    // or the error would be about a missing setting instead of the version.
    writer.write(channel, 1, 0, 0,
                 R"({"format":"libdrom.localization.flight","format_version":3,"config":{}})");
    writer.close();
  }
  try {
    replayRecording(path);
    ADD_FAILURE() << "no error";
  } catch (const ReplayError& error) {
    EXPECT_NE(std::string(error.what()).find("format version 3"), std::string::npos)
        << error.what();
  }
}

TEST_F(Recording, ViewerChannelsCarryTheWellKnownSchemas) {
  const auto path = file("view.mcap");
  // Starts at 1 s, so the first message has "sec":1 and a time of zero cannot be taken for it.
  std::uint64_t simTime = 1'000'000'000;
  FlightRecorderOptions options;
  options.clock = [&simTime] { return simTime; };
  options.record_log = true;
  {
    auto odometry = std::make_shared<ManualOdometry>();
    auto service = manualService({}, odometry, competitionTable());
    auto recorder = std::make_shared<FlightRecorder>(path, options);
    service->setRecorder(recorder);
    for (int step = 0; step < 200; ++step) {
      odometry->setPose(scriptedReading(step));
      service->tick();
      // Step 50 falls at 1 s + 50 times 10 ms = 1.5 s, the log time expected of the truth record
      // at the end.
      if (step == 50) {
        // The quotes in the text must be escaped, or the log message would not be valid JSON.
        logging::log(logging::Level::warning, "test.recorder", "a \"quoted\" warning");
        // A negative zero and an infinite heading, two values that plain JSON numbers or careless
        // printing would lose.
        recorder->recordTruth(makePose(1.5f, -0.0f, kInfF));
      }
      simTime += 10'000'000;
    }
    service->setRecorder(nullptr);
  }

  const McapFile read = readMcap(path);
  // The pointers refer into read.messages, which is const and outlives the map.
  std::map<std::string, std::vector<const McapMessage*>> byTopic;
  for (const auto& message : read.messages) {
    byTopic[read.channels.at(message.channel_id).topic].push_back(&message);
  }
  std::map<std::string, std::string> schemaOf;
  for (const auto& [id, channel] : read.channels) {
    const mcap::McapSchema& schema = read.schemas.at(channel.schema_id);
    EXPECT_EQ(schema.encoding, "jsonschema");
    EXPECT_EQ(channel.message_encoding, "json");
    // The schema text has to contain the name under which it is registered, so the two cannot
    // drift apart.
    EXPECT_NE(schema.data.find("\"" + schema.name + "\""), std::string::npos) << schema.name;
    schemaOf[channel.topic] = schema.name;
  }
  // For a topic that is missing, operator[] gives an empty name, so the comparison fails with a
  // readable message instead of throwing.
  EXPECT_EQ(schemaOf["/localization/pose"], "foxglove.PoseInFrame");
  EXPECT_EQ(schemaOf["/localization/particles"], "foxglove.PosesInFrame");
  EXPECT_EQ(schemaOf["/table"], "foxglove.SceneUpdate");
  EXPECT_EQ(schemaOf["/tf"], "foxglove.FrameTransform");
  EXPECT_EQ(schemaOf["/log"], "foxglove.Log");

  // Per input; none at attach, when the service was not seeded yet and its estimate is a
  // placeholder.
  EXPECT_EQ(byTopic["/localization/pose"].size(), 200u);
  EXPECT_EQ(byTopic["/tf"].size(), 200u);
  // 2 s of simulated time at 10 Hz, the first at attach.
  EXPECT_EQ(byTopic["/localization/particles"].size(), 20u);
  const std::string& cloud = byTopic["/localization/particles"].back()->data;
  EXPECT_NE(cloud.find(R"("frame_id":"table")"), std::string::npos);
  std::size_t poses = 0;
  for (std::size_t at = cloud.find("\"position\""); at != std::string::npos;
       at = cloud.find("\"position\"", at + 1)) {
    // Counts the "position" keys in the last cloud, one per pose. The number must be that of all
    // 128 particles, not of a sample.
    ++poses;
  }
  EXPECT_EQ(poses, 128u);
  ASSERT_EQ(byTopic["/table"].size(), 1u);
  EXPECT_NE(byTopic["/table"][0]->data.find(R"("lines":[{"type":1)"), std::string::npos);
  // The 45 characters run up to the first letter of the frame id. They fix the time, 1 s and 0 ns
  // for step 0, and the order of the fields, but not the estimate that follows.
  EXPECT_EQ(byTopic["/localization/pose"][0]->data.substr(0, 45),
            R"({"timestamp":{"sec":1,"nsec":0},"frame_id":"t)");

  ASSERT_EQ(byTopic["/log"].size(), 1u);
  // In foxglove.Log level 3 is a warning, so the service's own level has to be translated.
  EXPECT_NE(byTopic["/log"][0]->data.find(R"("level":3,"message":"a \"quoted\" warning")"),
            std::string::npos)
      << byTopic["/log"][0]->data;
  ASSERT_EQ(byTopic["/localization/truth"].size(), 1u);
  EXPECT_TRUE(samePose(decodeTruth(byTopic["/localization/truth"][0]->data).pose,
                       makePose(1.5f, -0.0f, kInfF)));
  const ReplayResult result = replayRecording(read);
  ASSERT_EQ(result.truth.size(), 1u);
  EXPECT_EQ(result.truth[0].log_time, 1'500'000'000u);
}

// --- numbers --------------------------------------------------------------------------------

bool sameBitsD(double a, double b) {
  // Text can keep that a value is NaN and its sign, but not its payload, so two NaNs count as the
  // same when their signs agree. Other values are compared by their bits, which tells -0.0 from
  // 0.0 where == would not.
  if (std::isnan(a) && std::isnan(b)) return std::signbit(a) == std::signbit(b);
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

bool sameBitsF(float a, float b) {
  if (std::isnan(a) && std::isnan(b)) return std::signbit(a) == std::signbit(b);
  return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

TEST(RecordedNumbers, EveryFloatAndDoubleSurvivesTheJson) {
  using FL = std::numeric_limits<float>;
  using DL = std::numeric_limits<double>;
  // The edges of the type: signed zeros, the smallest denormals, the largest values, infinities
  // and NaNs. 16777217 is 2^24 + 1, which a float cannot hold, so it is stored as 16777216.
  std::vector<float> floats{0.0f,
                            -0.0f,
                            0.1f,
                            -1.0f / 3.0f,
                            FL::min(),
                            FL::denorm_min(),
                            -FL::denorm_min(),
                            FL::max(),
                            FL::lowest(),
                            FL::epsilon(),
                            FL::infinity(),
                            -FL::infinity(),
                            FL::quiet_NaN(),
                            -FL::quiet_NaN(),
                            16777217.0f,
                            123456792.0f,
                            1e-10f,
                            3.4028235e38f};
  // The same edges for doubles. 9007199254740993 is 2^53 + 1, the first whole number that a double
  // has to round.
  std::vector<double> doubles{0.0,
                              -0.0,
                              0.1,
                              1.0 / 3.0,
                              DL::min(),
                              DL::denorm_min(),
                              DL::max(),
                              DL::lowest(),
                              DL::epsilon(),
                              DL::infinity(),
                              -DL::infinity(),
                              DL::quiet_NaN(),
                              -DL::quiet_NaN(),
                              9007199254740993.0,
                              1e300,
                              5e-324,
                              99999999999999990000.0};
  std::mt19937_64 bits(20240601);  // fixed seed: the same patterns every run
  for (int i = 0; i < 3000; ++i) {
    // Random bits rather than random numbers, so that all exponents turn up, denormals and NaNs
    // included. The float takes the low 32 bits of one draw and the double a whole second draw.
    floats.push_back(std::bit_cast<float>(static_cast<std::uint32_t>(bits())));
    doubles.push_back(std::bit_cast<double>(bits()));
  }

  // Floats travel as poses and sensor offsets, doubles as sigmas and weights.
  ObservationRecord observation;
  // The largest sequence number has more digits than a double can hold, so it fails if the decoder
  // reads it as one.
  observation.sequence = UINT64_MAX;
  FilterState state;
  for (std::size_t i = 0; i < floats.size(); ++i) {
    const float f = floats[i];
    Observation::SurfaceMeasurement m;
    m.sensor = {f, -f};
    // There are 3018 floats and 3017 doubles, so the index wraps and the last float is paired with
    // doubles[0].
    m.sigma_cm = doubles[i % doubles.size()];
    observation.observation.surface_measurements.push_back(m);
    state.particles.push_back({makePose(f, f, -f, f), doubles[i % doubles.size()]});
  }
  observation.observation.sigma = {doubles[0], doubles[1], kInf};
  // Negative zero, the smallest denormal, minus infinity and 16777216, so the optional reading
  // meets the awkward values as well.
  observation.reading = makePose(floats[1], floats[5], floats[11], floats[14]);

  std::string json;
  encodeObservation(json, observation);
  const ObservationRecord o = decodeObservation(json);
  EXPECT_EQ(o.sequence, UINT64_MAX);
  // Fatal, because the optional is dereferenced on the next line.
  ASSERT_TRUE(o.reading);
  EXPECT_TRUE(samePose(*o.reading, *observation.reading));
  ASSERT_EQ(o.observation.surface_measurements.size(), floats.size());
  for (std::size_t i = 0; i < floats.size(); ++i) {
    const auto& m = o.observation.surface_measurements[i];
    EXPECT_TRUE(sameBitsF(m.sensor.forward_cm, floats[i])) << i << ": " << floats[i];
    EXPECT_TRUE(sameBitsF(m.sensor.strafe_cm, -floats[i])) << i;
    EXPECT_TRUE(sameBitsD(m.sigma_cm, doubles[i % doubles.size()])) << i;
  }
  EXPECT_TRUE(sameBitsD(o.observation.sigma.z(), kInf));

  encodeState(json, state);
  const FilterState s = decodeState(json);
  ASSERT_EQ(s.particles.size(), state.particles.size());
  for (std::size_t i = 0; i < state.particles.size(); ++i) {
    EXPECT_TRUE(sameBitsF(s.particles[i].pose.position.x, state.particles[i].pose.position.x));
    EXPECT_TRUE(sameBitsF(s.particles[i].pose.heading, state.particles[i].pose.heading));
    EXPECT_TRUE(sameBitsD(s.particles[i].weight, state.particles[i].weight)) << i;
  }

  // Shortest forms, and the documented non-finite names.
  encodeTruth(json, TruthRecord{makePose(0.1f, -0.0f, kInfF, -kInfF)});
  // A float prints as 0.1, not with the digits of its double value, and the zero keeps its sign.
  // JSON has no number for infinity, hence the strings. makePose takes the heading before z, so
  // the +inf given third ends up under "heading".
  EXPECT_EQ(json, R"({"pose":{"x":0.1,"y":-0.0,"z":"-inf","heading":"inf"}})");
}

TEST(RecordedNumbers, MalformedMessagesNameTheField) {
  // Four ways to break a message: a field left out, a string that is not one of the non-finite
  // names, a number too large for the type, and text that stops in the middle.
  const std::vector<std::pair<std::string, std::string>> cases{
      {R"({"pose":{"x":1,"y":2,"z":3}})", "heading"},
      {R"({"pose":{"x":"fast","y":2,"z":3,"heading":0}})", "'fast' is not a number"},
      {R"({"pose":{"x":1e999,"y":2,"z":3,"heading":0}})", "overflow"},
      {R"({"pose":)", "bad JSON"},
  };
  for (const auto& [text, expected] : cases) {
    try {
      decodeTruth(text);
      ADD_FAILURE() << "no error for " << text;
    } catch (const std::invalid_argument& error) {
      // Checks a part of the message only, so the wording may change as long as it still says what
      // was wrong.
      EXPECT_NE(std::string(error.what()).find(expected), std::string::npos) << error.what();
    }
  }
}

}  // namespace
}  // namespace libdrom::recording
