// Recordings edited by hand, as a damaged disk, a buggy copy or a crafted file leaves them: the
// replay says which inputs it could not reproduce instead of calling the file identical, and a
// file that asks for more memory or work than the limits allow is refused before the work.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "libdrom/recording/log_records.hpp"
#include "libdrom/recording/replay.hpp"

namespace libdrom::recording {
namespace {

// The committed recording: 200 odometry inputs and 20 observations, each with its estimate.
const McapFile& committed() {
  // The static is parsed on the first call and then shared by the tests. It is const, and edited()
  // copies it, so damage done in one case cannot reach the next.
  static const McapFile file =
      mcap::readMcap(std::filesystem::path(LIBDROM_TEST_DATA_DIR) / "x86_64_recording.mcap");
  return file;
}

// The view points into the channel's own string, so it holds only as long as `file` does. A
// channel id without a channel throws std::out_of_range.
std::string_view topicOf(const McapFile& file, const McapMessage& message) {
  return file.channels.at(message.channel_id).topic;
}

bool isInput(const McapFile& file, const McapMessage& message) {
  const auto topic = topicOf(file, message);
  return topic == topics::kOdometry || topic == topics::kObservation;
}

// The index of the n-th message on `topic`.
std::size_t nth(const McapFile& file, std::string_view topic, std::size_t n) {
  for (std::size_t i = 0; i < file.messages.size(); ++i) {
    // The topic is tested first, so `n` counts down on matches alone and is zero-based: with n = 1
    // the first match compares 1 and leaves 0, and the second is returned.
    if (topicOf(file, file.messages[i]) == topic && n-- == 0) return i;
  }
  // A throw rather than an end index makes an edit that asks for too many messages fail at once
  // instead of erasing or writing past the end.
  throw std::out_of_range("no such message");
}

using Edit = std::function<void(McapFile&)>;

McapFile edited(const Edit& edit) {
  McapFile file = committed();
  edit(file);
  return file;
}

// Inputs and surface measurements: what the replay's work is counted in, per particle.
std::uint64_t workOf(const McapFile& file) {
  std::uint64_t work = 0;
  for (const auto& m : file.messages) {
    if (!isInput(file, m)) continue;
    // One unit for the input itself, plus one per surface measurement below. The script behind the
    // file gives its 20 observations 8 measurements each, so 220 + 160 = 380.
    ++work;
    if (topicOf(file, m) == topics::kObservation) {
      work += decodeObservation(m.data).observation.surface_measurements.size();
    }
  }
  return work;
}

// Patches the first match in the encoded text of the first config message, so `from` must be
// spelled exactly as the encoder writes it.
void replaceInConfig(McapFile& file, const std::string& from, const std::string& to) {
  std::string& data = file.messages[nth(file, topics::kConfig, 0)].data;
  const auto at = data.find(from);
  // A fatal assertion leaves this helper but not its caller: the test is marked as failed and then
  // goes on with an unpatched file.
  ASSERT_NE(at, std::string::npos) << data;
  data.replace(at, from.size(), to);
}

TEST(BrokenRecordings, AReplayCallsAFileIdenticalOnlyWhenItReproducedAllOfIt) {
  struct Case {
    const char* name;
    Edit edit;
    ReplayVerdict verdict;
    std::uint64_t duplicates, reordered, unverified;
    // 0 means the last sequence is not compared for this case.
    std::uint64_t lastSequence;
    std::optional<GapRecord> gap;  // dropped: the inputs found missing
  };
  const std::vector<Case> cases{
      {"intact", [](McapFile&) {}, ReplayVerdict::Identical, 0, 0, 0, 220, std::nullopt},
      {"every odometry input twice",
       [](McapFile& f) {
         std::vector<McapMessage> doubled;
         for (const auto& m : f.messages) {
           doubled.push_back(m);
           // Each copy follows its original directly and estimates are not copied, so the case
           // yields 200 duplicates and no input out of order.
           if (topicOf(f, m) == topics::kOdometry) doubled.push_back(m);
         }
         // Assigned after the loop because the loop still reads f.messages by reference.
         f.messages = std::move(doubled);
       },
       ReplayVerdict::Incomplete, 200, 0, 0, 220, std::nullopt},
      {"two inputs swapped",
       [](McapFile& f) {
         const std::size_t a = nth(f, topics::kOdometry, 49);  // sequence 50 or so
         // The estimate of input `a` lies between the two inputs, so the scan skips to the next
         // odometry or observation message. The swap moves whole messages, so their sequence
         // numbers arrive in the wrong order.
         std::size_t b = a + 1;
         while (!isInput(f, f.messages[b])) ++b;
         std::swap(f.messages[a], f.messages[b]);
       },
       ReplayVerdict::Incomplete, 0, 1, 0, 0, std::nullopt},
      {"one input missing",
       [](McapFile& f) {
         // Index 99 is the 100th odometry input. Its estimate stays in the file, so the loss has
         // to show in the sequence numbers of the inputs.
         f.messages.erase(f.messages.begin() +
                          static_cast<std::ptrdiff_t>(nth(f, topics::kOdometry, 99)));
       },
       ReplayVerdict::Incomplete, 0, 0, 0, 0, GapRecord{0, 1}},
      {"no estimates",
       [](McapFile& f) {
         std::erase_if(f.messages,
                       [&](const McapMessage& m) { return topicOf(f, m) == topics::kEstimate; });
       },
       ReplayVerdict::NothingCompared, 0, 0, 220, 220, std::nullopt},
      {"one estimate missing",
       [](McapFile& f) {
         // The input of the 31st estimate is still there and replayed, so last_sequence reaches
         // 220. One unverified input in a file that was not cut is enough for Incomplete.
         f.messages.erase(f.messages.begin() +
                          static_cast<std::ptrdiff_t>(nth(f, topics::kEstimate, 30)));
       },
       ReplayVerdict::Incomplete, 0, 0, 1, 220, std::nullopt},
      {"cut after the last input, before its estimate",
       [](McapFile& f) {
         f.messages.erase(f.messages.begin() +
                          static_cast<std::ptrdiff_t>(nth(f, topics::kEstimate, 219)));
         // Marks the file as cut. Of 220 estimates just the last, index 219, is gone, which is
         // what a cut there leaves, so the verdict stays Identical although one input is
         // unverified.
         f.truncated_at = 1000;
       },
       ReplayVerdict::Identical, 0, 0, 1, 220, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const McapFile file = edited(c.edit);
    const ReplayResult result = replayRecording(file);
    EXPECT_EQ(verdictName(result.verdict), verdictName(c.verdict));
    EXPECT_EQ(result.complete, c.verdict == ReplayVerdict::Identical);
    // This holds even for the file without estimates, where nothing was compared. That is why
    // all_matched cannot stand in for the verdict.
    EXPECT_TRUE(result.all_matched) << "what was replayed still matches";
    EXPECT_EQ(result.duplicate_inputs, c.duplicates);
    EXPECT_EQ(result.reordered_inputs, c.reordered);
    EXPECT_EQ(result.unverified_inputs, c.unverified);
    if (c.lastSequence > 0) {
      EXPECT_EQ(result.last_sequence, c.lastSequence);
    }
    EXPECT_EQ(result.gap.has_value(), c.gap.has_value());
    if (result.gap && c.gap) {
      EXPECT_EQ(result.gap->dropped, c.gap->dropped) << "never a count that wrapped around";
      // Of the expected gap only `dropped` is compared. The position is checked against the result
      // itself: the gap starts right after the last input replayed.
      EXPECT_EQ(result.gap->after_sequence, result.last_sequence);
      // No gap record was put into these files, so the gap has to be inferred from a jump in the
      // sequence.
      EXPECT_FALSE(result.gap_marked);
    }
    if (result.reordered_inputs > 0 || result.gap) {
      EXPECT_GT(result.inputs_not_replayed, 0u);
      // The replay stops at the break. Sequences start at 1 and the inputs before the break kept
      // their estimates, so the number compared equals the last sequence.
      EXPECT_EQ(result.estimates_compared, result.last_sequence);
    }
  }
}

TEST(BrokenRecordings, ARecordingThatAsksForTooMuchIsRefusedBeforeTheFirstStep) {
  const std::uint64_t work = workOf(committed());
  // More than the 220 inputs, so the measurements really count. Otherwise the two work cases below
  // would not test them.
  ASSERT_GT(work, 220u);
  const auto limited = [](auto set) {
    ReplayOptions options;
    set(options);
    return options;
  };
  struct Case {
    const char* name;
    Edit edit;
    ReplayOptions options;
    const char* limit;  // "" when it replays
  };
  // The work cases sit on both sides of the bound: 380 units times 128 particles are 48,640
  // updates. A limit of 48,639 refuses the file and 48,640 lets it through.
  const std::vector<Case> cases{
      {"a billion particles",
       [](McapFile& f) {
         replaceInConfig(f, "\"particle_count\":128", "\"particle_count\":1000000000");
       },
       {},
       "max_particles"},
      {"a count of 0 gives one particle",
       [](McapFile& f) { replaceInConfig(f, "\"particle_count\":128", "\"particle_count\":0"); },
       {},
       ""},
      {"a count of -5 gives one particle",
       [](McapFile& f) { replaceInConfig(f, "\"particle_count\":128", "\"particle_count\":-5"); },
       {},
       ""},
      {"a replacement over the limit", [](McapFile&) {}, limited([](ReplayOptions& o) {
         o.overrides = {{"particle_count", 1'000'000}};
       }),
       "max_particles"},
      {"more work than allowed", [](McapFile&) {},
       limited([&](ReplayOptions& o) { o.limits.max_particle_updates = work * 128 - 1; }),
       "max_particle_updates"},
      {"as much work as allowed", [](McapFile&) {},
       limited([&](ReplayOptions& o) { o.limits.max_particle_updates = work * 128; }), ""},
      {"a recorded cloud over the limit",
       [](McapFile& f) {
         FilterState state = decodeState(f.messages[nth(f, topics::kState, 0)].data);
         // Eleven particles against a limit of ten, one too many whatever size the recorded cloud
         // had. The config message is left as it was.
         state.particles.resize(11);
         encodeState(f.messages[nth(f, topics::kState, 0)].data, state);
       },
       limited([](ReplayOptions& o) { o.limits.records.max_particles = 10; }), "max_particles"},
      {"a message over the size limit", [](McapFile&) {},
       limited([](ReplayOptions& o) { o.limits.max_input_message_bytes = 200; }),
       "max_input_message_bytes"},
      {"a map over the segment limit", [](McapFile&) {},
       limited([](ReplayOptions& o) { o.limits.records.max_map_segments = 3; }),
       "max_map_segments"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const McapFile file = edited(c.edit);
    if (*c.limit == '\0') {
      const ReplayResult result = replayRecording(file, c.options);
      // A case that is allowed must replay all 200 odometry inputs and 20 observations, not just
      // get past the limit check.
      EXPECT_EQ(result.odometry_inputs + result.observation_inputs, 220u);
      continue;
    }
    try {
      replayRecording(file, c.options);
      // Reached only when nothing was thrown. An exception of another type is not caught here and
      // fails the test as well.
      ADD_FAILURE() << "replayed";
    } catch (const ReplayLimitError& error) {
      EXPECT_EQ(error.limit(), c.limit) << error.what();
      EXPECT_NE(std::string(error.what()).find(c.limit), std::string::npos) << error.what();
    }
  }
}

TEST(BrokenRecordings, ARecordWithMoreEntriesThanTheLimitsIsRefusedByName) {
  // Limits of 2 against the 3 entries given to each record below: one over is enough to be
  // refused. The entries stay default-built because only their number matters.
  const RecordLimits tight{.max_particles = 2,
                           .max_history_steps = 2,
                           .max_surface_measurements = 2,
                           .max_range_readings = 2,
                           .max_map_segments = 2};
  std::string json;
  FilterState state;
  state.particles.resize(3);
  EstimatorStateRecord estimator;
  estimator.state.history.resize(3);
  ObservationRecord observation;
  observation.observation.surface_measurements.resize(3);
  RangesRecord ranges;
  ranges.readings.resize(3);
  map::WorldMap table;
  table.segments.resize(3);
  const std::vector<std::pair<const char*, std::function<void()>>> cases{
      {"max_particles",
       [&] {
         encodeState(json, state);
         decodeState(json, tight);
       }},
      {"max_history_steps",
       [&] {
         encodeEstimatorState(json, estimator);
         decodeEstimatorState(json, tight);
       }},
      {"max_surface_measurements",
       [&] {
         encodeObservation(json, observation);
         decodeObservation(json, tight);
       }},
      {"max_surface_measurements",
       [&] {  // the general parser's path
         encodeObservation(json, observation);
         // The leading space is valid JSON but not what the encoder writes, so the same record is
         // decoded by another route and must meet the same limit.
         decodeObservation(" " + json, tight);
       }},
      {"max_range_readings",
       [&] {
         encodeRanges(json, ranges);
         decodeRanges(json, tight);
       }},
      {"max_map_segments",
       [&] {
         encodeMap(json, table);
         decodeMap(json, tight);
       }},
  };
  for (const auto& [limit, decode] : cases) {
    SCOPED_TRACE(limit);
    try {
      decode();
      ADD_FAILURE() << "decoded";
    } catch (const RecordLimitError& error) {
      EXPECT_EQ(error.limit(), limit);
      EXPECT_NE(std::string(error.what()).find(limit), std::string::npos) << error.what();
    }
  }
  // At the limit, the same record decodes.
  state.particles.resize(2);
  encodeState(json, state);
  // Two entries with a limit of two: the bound itself is allowed.
  EXPECT_EQ(decodeState(json, tight).particles.size(), 2u);
}

TEST(BrokenRecordings, AnEstimatorStateWrittenBeforeALaterFlagDecodesItOff) {
  // Files from before the flag existed replay as the filter then ran: without it.
  EstimatorStateRecord record;
  // Set to true first, so the false read back later must come from the missing field and not from
  // a default that was there all along.
  record.options.timing.fold_pending_motion = true;
  std::string json;
  encodeEstimatorState(json, record);
  EXPECT_TRUE(decodeEstimatorState(json, {}).options.timing.fold_pending_motion);
  // The trailing comma belongs to the erased text, so what remains is still valid JSON.
  const std::string field = "\"fold_pending_motion\":1,";
  const auto at = json.find(field);
  ASSERT_NE(at, std::string::npos) << json;
  json.erase(at, field.size());
  const EstimatorStateRecord old = decodeEstimatorState(json, {});
  EXPECT_FALSE(old.options.timing.fold_pending_motion);
  localization::EstimatorOptions expected = record.options;
  expected.timing.fold_pending_motion = false;
  EXPECT_TRUE(old.options == expected) << "the other fields decode as written";
  // Any other field left out is still an error.
  json.erase(json.find("\"history_ms\""), std::string("\"history_ms\":1500,").size());
  // The flag is missing here too, but its absence was accepted just above, so the throw is due to
  // history_ms.
  EXPECT_THROW(decodeEstimatorState(json, {}), std::invalid_argument);
}

}  // namespace
}  // namespace libdrom::recording
