/*
 * Replays a recorded localization run through a fresh particle filter and reports how closely the
 * new estimates agree with the recorded ones, bit for bit. The public entry points check the
 * options, read the file where needed and hand the messages to one internal pass in file order.
 * That pass gathers configuration, map and optional estimator and beacon records until the state
 * record builds the filter. It then applies numbered inputs strictly in sequence and pairs each
 * recorded estimate with the replayed one of the same number. Once the sequence breaks or a gap
 * record appears, later inputs are only counted, and the verdict is drawn from those counts.
 */
#include "libdrom/recording/replay.hpp"

#include <bit>
#include <chrono>
#include <cmath>
#include <map>
#include <unordered_set>

#include "libdrom/localization/config_fields.hpp"
#include "libdrom/localization/particle_filter.hpp"
#include "libdrom/localization/tick_rules.hpp"
#include "libdrom/mcap/skipping_reader.hpp"

namespace libdrom::recording {
namespace {

// Two NaNs of the same sign count as equal whatever their payload bits. Everything else is
// compared by bit pattern, so 0.0f and -0.0f differ although == calls them equal.
bool sameBits(float a, float b) {
  if (std::isnan(a) && std::isnan(b)) return std::signbit(a) == std::signbit(b);
  return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

}  // namespace

// The meaning of a matching estimate: z and heading count as much as x and y, and there is no
// tolerance.
bool sameBits(const Pose& a, const Pose& b) {
  return sameBits(a.position.x, b.position.x) && sameBits(a.position.y, b.position.y) &&
         sameBits(a.position.z, b.position.z) && sameBits(a.heading, b.heading);
}

std::string_view verdictName(ReplayVerdict verdict) {
  switch (verdict) {
    case ReplayVerdict::Identical:
      return "identical";
    case ReplayVerdict::Changed:
      return "changed";
    case ReplayVerdict::Different:
      return "different";
    case ReplayVerdict::Incomplete:
      return "incomplete";
    case ReplayVerdict::NothingCompared:
      return "nothing compared";
  }
  // Reached only by a value outside the enumerators, which a cast can produce; it gets the most
  // cautious name.
  return "nothing compared";
}

// Throws std::invalid_argument naming the first limit that is zero. The entry points turn that
// into a ReplayError before any message is handled.
void ReplayLimits::validate() const {
  file.validate();
  const std::pair<const char*, std::uint64_t> counts[] = {
      {"max_particles", records.max_particles},
      {"max_history_steps", records.max_history_steps},
      {"max_map_segments", records.max_map_segments},
      {"max_scan_points", records.max_scan_points},
      {"max_input_message_bytes", max_input_message_bytes},
      {"max_particle_updates", max_particle_updates}};
  for (const auto& [name, value] : counts) {
    if (value == 0) throw std::invalid_argument(std::string(name) + " must be at least 1");
  }
}

namespace {

// Shared by the two version checks, on the file's metadata and on the configuration record, so
// both give the same wording.
std::string versionProblem(const std::string& version) {
  return "the recording is in format version " + version + "; this library replays versions " +
         std::to_string(kFirstFormatVersion) + " to " + std::to_string(kFormatVersion);
}

bool knownVersion(int version) {
  return version >= kFirstFormatVersion && version <= kFormatVersion;
}

// Only these two channels advance the input sequence and cost filter work. Timing, range, scan and
// gyro records just accompany an input.
bool isInput(std::string_view topic) {
  return topic == topics::kOdometry || topic == topics::kObservation;
}

// Refuses, before any step, a configuration that asks for a larger cloud or more work than the
// limits allow.
void checkWork(const ReplayResult& result, std::size_t recordedCloud, std::uint64_t workPerParticle,
               const ReplayLimits& limits) {
  const std::size_t maxParticles = limits.records.max_particles;
  // Names the culprit in the message: the caller's replacement configuration or the file itself.
  // This needs config_replaced to be set before the call.
  const std::string which =
      result.config_replaced ? "the configuration asked for" : "the recording";
  const auto refuse = [&](std::uint64_t count, const std::string& field) {
    throw ReplayLimitError(which + " asks for " + std::to_string(count) + " particles (" + field +
                               "), more than the limit of " + std::to_string(maxParticles) +
                               " (max_particles)",
                           "max_particles");
  };
  // 0 or less gives one particle, as the configuration's own rule has it.
  const std::uint64_t configured =
      static_cast<std::uint64_t>(std::max<std::int64_t>(result.config.particle_count, 1));
  if (configured > maxParticles) refuse(configured, "particle_count");
  // The recorded cloud may be larger than particle_count, so the work is judged by the larger of
  // the two.
  std::uint64_t cloud = std::max<std::uint64_t>(configured, recordedCloud);
  if (result.options && result.options->adaptive.adaptive_count) {
    // With an adaptive count the cloud can grow during the run, so its ceiling is what has to fit,
    // not the starting size.
    const auto ceiling = static_cast<std::uint64_t>(
        std::max<std::int64_t>(result.options->adaptive.max_particles, 1));
    if (ceiling > maxParticles) refuse(ceiling, "the estimator's max_particles, adaptive_count on");
    cloud = std::max(cloud, ceiling);
  }
  // Dividing the limit instead of multiplying the counts keeps the test free of overflow and gives
  // the same answer. With a limit of 1000000 and 300 units per particle the quotient is 3333: 3333
  // particles (999900 updates) pass, 3334 (1000200) are refused. The zero test guards the division
  // when the file has no inputs.
  if (workPerParticle > 0 && cloud > limits.max_particle_updates / workPerParticle) {
    throw ReplayLimitError(which + " asks for " + std::to_string(workPerParticle) +
                               " inputs and surface measurements on up to " +
                               std::to_string(cloud) + " particles, more than the limit of " +
                               std::to_string(limits.max_particle_updates) +
                               " particle updates in all (max_particle_updates)",
                           "max_particle_updates");
  }
}

// The whole replay: check the version, count the work, walk the messages once, then sum up.
// `total` includes viewer messages skipped while reading and serves only the progress reports.
// Problems that make a replay impossible throw; missing, repeated or reordered inputs are counted
// in the result instead.
ReplayResult replay(const McapFile& file, std::size_t total, const ReplayOptions& options) {
  const ReplayLimits& limits = options.limits;
  ReplayResult result;
  result.truncated_at = file.truncated_at;

  for (const auto& metadata : file.metadata) {
    if (metadata.name != "libdrom.recording") continue;
    for (const auto& [key, value] : metadata.metadata) {
      if (key != "format_version") continue;
      bool known = false;
      for (int version = kFirstFormatVersion; version <= kFormatVersion; ++version) {
        // Compared as text, so a value that is no number at all is refused like an unknown
        // version, without any parsing.
        known = known || value == std::to_string(version);
      }
      if (!known) throw ReplayError(versionProblem(value));
    }
  }

  // The views point into the file's channel table, so `file` has to outlive this map.
  std::map<std::uint16_t, std::string_view> topicOf;
  for (const auto& [id, channel] : file.channels) topicOf.emplace(id, channel.topic);
  // What the inputs ask of the filter, counted before any step; a malformed observation is
  // left for the replay itself to report.
  std::uint64_t workPerParticle = 0;
  for (const McapMessage& message : file.messages) {
    const std::string_view topic = topicOf.at(message.channel_id);
    if (!isInput(topic)) continue;
    // One unit for the input itself plus one for each surface measurement: 100 odometry readings
    // and 10 observations of 5 measurements give 100 + 10 + 50 = 160.
    ++workPerParticle;
    // An oversized observation is not decoded just to be counted; decodeAt refuses it, with its
    // position, if the replay gets that far.
    if (topic == topics::kObservation && message.data.size() <= limits.max_input_message_bytes) {
      try {
        workPerParticle +=
            decodeObservation(message.data, limits.records).observation.surface_measurements.size();
      } catch (const std::invalid_argument&) {
      }
    }
  }

  std::optional<ConfigRecord> config;
  // The outer optional tells whether a map record was seen, the inner whether that record holds a
  // map. start() needs the first but accepts an empty second.
  std::optional<std::optional<map::WorldMap>> tableMap;
  std::optional<EstimatorStateRecord> estimator;
  std::optional<BeaconsRecord> beacons;
  // The next input's time (a plain record and a flag: an optional one trips GCC's
  // maybe-uninitialized analysis).
  TimingRecord timing;
  bool hasTiming = false;
  std::optional<RangesRecord> ranges;  // the next observation's distance readings
  std::optional<ScanRecord> scan;      // the next observation's lidar scan
  // The next odometry reading's gyro record (a flag, for the same reason as the timing's).
  GyroRecord gyro;
  bool hasGyro = false;
  // Empty until the state record arrives; the rest of the pass tests it to know whether the replay
  // has started.
  std::optional<ParticleFilter> filter;
  OdometryTracker tracker;
  // Inputs 1 to lastSequence were applied, each once; once the replay stopped, the inputs seen
  // after it tell a reordered file from one with inputs missing.
  std::uint64_t lastSequence = 0;
  // Equal to lastSequence until the replay stops, then the highest number seen, which lets the end
  // of the pass work out how many inputs are missing.
  std::uint64_t highestSequence = 0;
  std::unordered_set<std::uint64_t> seenAfterStop;
  // The replayed estimate after each input, until its recorded estimate arrives.
  std::map<std::uint64_t, std::pair<InputKind, Pose>> pending;
  // Never cleared once set: an input applied after a hole would start from a filter state the
  // recorded run did not have.
  bool stopped = false;
  double squaredSum = 0.0;

  // Decodes one message and adds its sequence and log time to any failure. Exceeded limits become
  // ReplayLimitError with the limit's name, malformed content becomes ReplayError, so callers can
  // tell a file that is too big from one that is broken.
  auto decodeAt = [&](const McapMessage& message, auto&& decode) {
    const auto where = [&] {
      return "message " + std::to_string(message.sequence) + " at log time " +
             std::to_string(message.log_time) + ": ";
    };
    if (message.data.size() > limits.max_input_message_bytes) {
      throw ReplayLimitError(where() + std::to_string(message.data.size()) +
                                 " bytes, more than the limit of " +
                                 std::to_string(limits.max_input_message_bytes) +
                                 " for one input-channel message (max_input_message_bytes)",
                             "max_input_message_bytes");
    }
    try {
      // Decoders that accept record limits are given the caller's; the others are called with the
      // bytes alone.
      if constexpr (std::is_invocable_v<decltype(decode), std::string_view, const RecordLimits&>) {
        return decode(std::string_view(message.data), limits.records);
      } else {
        return decode(std::string_view(message.data));
      }
    } catch (const RecordLimitError& error) {
      throw ReplayLimitError(where() + error.what(), error.limit());
    } catch (const std::invalid_argument& error) {
      throw ReplayError("message " + std::to_string(message.sequence) + " at log time " +
                        std::to_string(message.log_time) + ": " + error.what());
    }
  };

  // Builds the filter from the state record and everything gathered before it. Configuration and
  // map must already be there; estimator state and beacons are optional, but are used only if they
  // came earlier.
  auto start = [&](const FilterState& state) {
    if (!config || !tableMap) {
      throw ReplayError("the recording's state comes before its configuration and map");
    }
    result.recorded_config = config->config;
    // Any configuration asked for, even one equal to the recorded, runs open loop.
    const bool asked = options.config || !options.overrides.empty();
    // A full replacement configuration is taken first and the single-field overrides are laid over
    // it, so an override wins when both set the same field.
    result.config = options.config.value_or(config->config);
    for (const auto& [name, value] : options.overrides) {
      localization::setConfigField(result.config, name, value);
    }
    // Differs from `asked`: requesting values equal to the recorded ones leaves this false, so the
    // verdict is still judged as a plain replay.
    result.config_replaced = asked && result.config != config->config;
    // Runs before the filter is constructed, so an excessive particle count is refused before a
    // cloud of that size is built.
    checkWork(result, state.particles.size(), workPerParticle, limits);
    filter.emplace(result.config, *tableMap,
                   estimator ? estimator->options : localization::EstimatorOptions::specified());
    // Without a request the recorded cloud is restored whatever its size. With one, it is restored
    // only if the sizes agree: a request for 500 particles takes over a recorded cloud of 500,
    // while 1000 against 500 seeds a new cloud from the recorded estimate.
    const bool sameSize = static_cast<std::size_t>(std::max(result.config.particle_count, 1)) ==
                              state.particles.size() ||
                          !asked;
    if (sameSize) {
      filter->setParticles(state.particles);
      filter->setEstimate(state.estimate);
    } else if (state.initialized) {
      filter->seed(state.estimate);
    }
    // Done after the particles are set or seeded, so that the generator ends at its recorded
    // position whatever those steps drew. If the request changes the seed, the recorded generator
    // is not restored, as it would cancel that change.
    if (!asked || result.config.rng_seed == config->config.rng_seed) {
      filter->setRng(Mt19937::restore(state.rng_state, state.rng_position));
    }
    tracker.restore(state.initialized, state.anchor);
    if (estimator) filter->restoreTimedState(estimator->state);
    if (beacons) {
      try {
        filter->setBeacons(beacons->beacons, beacons->side);
      } catch (const std::invalid_argument& error) {
        throw ReplayError(std::string("the recording's beacon map: ") + error.what());
      }
    }
  };

  std::chrono::steady_clock::duration filterTime{};
  // Only steps passed through here count towards filter_seconds; decoding and comparing stay
  // outside. A step that throws adds nothing, but the exception ends the replay anyway.
  auto timed = [&](auto&& step) {
    const auto begin = std::chrono::steady_clock::now();
    step();
    filterTime += std::chrono::steady_clock::now() - begin;
  };

  // Whether input `sequence` is the next to apply; counts those that are not.
  auto checkSequence = [&](std::uint64_t sequence) {
    // A number already applied is a repeat. It is counted and skipped without stopping the replay,
    // though it keeps the result from being complete.
    if (sequence <= lastSequence) {
      ++result.duplicate_inputs;
      return false;
    }
    if (!stopped && sequence == lastSequence + 1) {
      lastSequence = highestSequence = sequence;
      return true;
    }
    // Inputs are missing or out of order: the file cannot replay past here.
    stopped = true;
    // After inputs 1 to 3, input 5 stops the replay and is remembered. A late 4 is then counted as
    // reordered because 4 < 5, and a second 5 as a duplicate. All three also count as not
    // replayed.
    if (!seenAfterStop.insert(sequence).second) {
      ++result.duplicate_inputs;
    } else if (sequence < highestSequence) {
      ++result.reordered_inputs;
    }
    highestSequence = std::max(highestSequence, sequence);
    ++result.inputs_not_replayed;
    return false;
  };

  // The time recorded just before input `sequence`, if it is that input's.
  auto timeOf = [&](std::uint64_t sequence, InputKind input) -> std::optional<std::int64_t> {
    // Both number and kind must agree. A match uses the record up, so one time serves one input;
    // without a match the input is replayed untimed.
    if (!hasTiming || timing.sequence != sequence || timing.input != input) return std::nullopt;
    hasTiming = false;
    return timing.time_ns;
  };

  constexpr std::size_t kProgressEvery = 1 << 14;
  std::size_t handled = 0;
  for (const McapMessage& message : file.messages) {
    if (options.progress && handled % kProgressEvery == 0) {
      // Skipped viewer messages count as done in proportion.
      options.progress(handled * total / std::max<std::size_t>(file.messages.size(), 1), total);
    }
    ++handled;
    const auto topic = topicOf.at(message.channel_id);
    // Handled ahead of the stop test, so the truth track is collected to the end of the file even
    // when the replay ends early.
    if (topic == topics::kTruth) {
      result.truth.push_back({message.log_time, decodeAt(message, decodeTruth).pose});
      continue;
    }
    // From here on only inputs matter, and only as numbers. Later estimates are ignored, since no
    // replayed pose exists to set against them.
    if (stopped) {
      if (filter && isInput(topic)) {
        // Only counted: a malformed input past the replayable part takes nothing away from it.
        try {
          // The return value can be dropped: with `stopped` set, checkSequence does nothing but
          // count.
          checkSequence(topic == topics::kOdometry ? decodeOdometry(message.data).sequence
                                                   : decodeObservation(message.data).sequence);
        } catch (const std::invalid_argument&) {
          // Without a readable sequence number the input cannot be sorted into duplicate or
          // reordered, so it adds to this total alone.
          ++result.inputs_not_replayed;
        }
      }
      continue;
    }
    if (topic == topics::kConfig) {
      config = decodeAt(message, decodeConfig);
      result.format_version = config->format_version;
      // Checked apart from the file metadata, which may lack a version entry altogether.
      if (!knownVersion(config->format_version)) {
        throw ReplayError(versionProblem(std::to_string(config->format_version)));
      }
    } else if (topic == topics::kMap) {
      tableMap = decodeAt(message, decodeMap);
    } else if (topic == topics::kBeacons) {
      BeaconsRecord record = decodeAt(message, decodeBeacons);
      // A beacon record without after_sequence is the starting map and must precede the state; one
      // with it is a change made during the run and must follow the state. Either kind on the
      // wrong side is an error.
      if (!filter && record.after_sequence) {
        throw ReplayError("the recording's beacon map set after input " +
                          std::to_string(*record.after_sequence) + " comes before its state");
      }
      if (!filter) {
        // There is no filter to give it to yet; start() installs it.
        beacons = std::move(record);
        continue;
      }
      if (!record.after_sequence) {
        throw ReplayError("the recording's beacon map comes after its state");
      }
      // Set between two inputs: it holds from the next one on, exactly where it was set.
      if (*record.after_sequence != lastSequence) {
        throw ReplayError("the recording's beacon map set after input " +
                          std::to_string(*record.after_sequence) + " comes after input " +
                          std::to_string(lastSequence));
      }
      try {
        filter->setBeacons(record.beacons, record.side);
      } catch (const std::invalid_argument& error) {
        throw ReplayError("the recording's beacon map set after input " +
                          std::to_string(lastSequence) + ": " + error.what());
      }
    } else if (topic == topics::kEstimatorState) {
      // The options go into the filter's constructor, so a record arriving later could no longer
      // take effect.
      if (filter) throw ReplayError("the recording's estimator state comes after its state");
      estimator = decodeAt(message, decodeEstimatorState);
      result.options = estimator->options;
    } else if (topic == topics::kTiming) {
      // Like the range, scan and gyro records, this comes ahead of its input and is held until
      // then; a newer one replaces it.
      timing = decodeAt(message, decodeTiming);
      hasTiming = true;
    } else if (topic == topics::kRanges) {
      ranges = decodeAt(message, decodeRanges);
    } else if (topic == topics::kScan) {
      scan = decodeAt(message, decodeScan);
    } else if (topic == topics::kGyro) {
      gyro = decodeAt(message, decodeGyro);
      hasGyro = true;
    } else if (topic == topics::kState) {
      start(decodeAt(message, decodeState));
    } else if (topic == topics::kGap) {
      // A gap written in the file itself. gap_marked sets it apart from one worked out from the
      // sequence numbers at the end of the pass.
      result.gap = decodeAt(message, decodeGap);
      result.gap_marked = true;
      stopped = true;
    } else if (topic == topics::kOdometry || topic == topics::kObservation) {
      if (!filter) throw ReplayError("the recording has inputs before its starting state");
      if (topic == topics::kOdometry) {
        const OdometryRecord input = decodeAt(message, decodeOdometry);
        if (!checkSequence(input.sequence)) continue;
        const auto time = timeOf(input.sequence, InputKind::Odometry);
        std::optional<odometry::GyroStep> gyroStep;
        if (hasGyro && gyro.sequence == input.sequence) gyroStep = gyro.step;
        // Dropped whether or not it matched, so a gyro step cannot carry over to a later reading.
        hasGyro = false;
        timed([&] {
          try {
            if (time) {
              // The gyro step goes in only together with a time; the untimed call has no place for
              // it.
              tracker.apply(*filter, input.reading, *time, nullptr, gyroStep);
            } else {
              tracker.apply(*filter, input.reading);
            }
          } catch (const std::invalid_argument& error) {
            // A refused odometry reading ends the replay, whereas a refused observation is counted
            // and the replay goes on.
            throw ReplayError("odometry input " + std::to_string(input.sequence) + ": " +
                              error.what());
          }
        });
        ++result.odometry_inputs;
        pending[input.sequence] = {InputKind::Odometry, filter->estimate()};
      } else {
        const ObservationRecord input = decodeAt(message, decodeObservation);
        if (!checkSequence(input.sequence)) continue;
        const auto capture = timeOf(input.sequence, InputKind::Observation);
        std::vector<localization::RangeReading> readings;
        // Readings that belong to another observation are discarded, not attached to this one; the
        // scan below follows the same rule.
        if (ranges && ranges->sequence == input.sequence) readings = std::move(ranges->readings);
        ranges.reset();
        localization::Measurement measurement{input.observation, std::move(readings), capture};
        if (scan && scan->sequence == input.sequence) measurement.scan = std::move(scan->scan);
        scan.reset();
        timed([&] {
          try {
            tracker.observe(*filter, measurement, input.reading);
          } catch (const std::invalid_argument&) {
            // A rejected observation remains an applied input: its number is used up and the
            // estimate after it is still compared. The tracker is re-anchored to the odometry
            // reading that came with it, if there was one.
            ++result.rejected_observations;
            if (input.reading) tracker.reanchor(*input.reading);
          }
        });
        ++result.observation_inputs;
        pending[input.sequence] = {InputKind::Observation, filter->estimate()};
      }
    } else if (topic == topics::kEstimate) {
      const EstimateRecord recorded = decodeAt(message, decodeEstimate);
      const auto it = pending.find(recorded.sequence);
      if (it == pending.end()) continue;  // its input is not in the file
      const Pose replayed = it->second.second;
      // Each input is compared at most once, so a repeated estimate finds nothing here. Whatever
      // is left at the end counts as unverified.
      pending.erase(it);
      // The qualified name is needed: ordinary lookup from inside the unnamed namespace would stop
      // at the float overload and not reach the one for poses.
      ReplayedEstimate estimate{
          recorded.sequence, message.log_time, recorded.input,
          recorded.estimate, replayed,         recording::sameBits(recorded.estimate, replayed)};
      ++result.estimates_compared;
      if (estimate.matches) {
        ++result.estimates_matched;
      } else if (!result.first_difference) {
        result.first_difference =
            ReplayDifference{recorded.sequence, recorded.input, recorded.estimate, replayed};
      }
      // Widened before subtracting, so the difference is not rounded to float. Only x and y enter
      // the distance, so poses that differ in z alone fail to match yet show a distance of 0.
      const double dx = static_cast<double>(replayed.position.x) - recorded.estimate.position.x;
      const double dy = static_cast<double>(replayed.position.y) - recorded.estimate.position.y;
      const double distance = std::hypot(dx, dy);
      // Wrapped before taking the size, so headings on either side of the half turn count as
      // close: 3.1 and -3.1 rad are about 0.08 apart, not 6.2.
      const double heading = std::abs(localization::wrapAngle(
          static_cast<double>(replayed.heading) - recorded.estimate.heading));
      // A single NaN added to the sum would make the whole RMS NaN. Such an estimate still counts
      // as compared.
      if (!std::isnan(distance)) {
        result.max_position_difference_m = std::max(result.max_position_difference_m, distance);
        squaredSum += distance * distance;
      }
      if (!std::isnan(heading)) {
        result.max_heading_difference_rad = std::max(result.max_heading_difference_rad, heading);
      }
      result.estimates.push_back(estimate);
    }
  }

  if (options.progress) options.progress(total, total);
  if (!filter) {
    // A file cut off before its state gets a message of its own, because the state may have been
    // lost with the missing end.
    if (result.truncated_at) {
      throw ReplayError("the recording was cut short at byte offset " +
                        std::to_string(*result.truncated_at) + ", before its starting state");
    }
    throw ReplayError("the recording holds no starting state (no " + std::string(topics::kState) +
                      " message)");
  }
  result.filter_seconds = std::chrono::duration<double>(filterTime).count();
  // Also true when nothing was compared (0 == 0), which is why the verdict tests that case
  // separately.
  result.all_matched = result.estimates_compared == result.estimates_matched;
  result.last_sequence = lastSequence;
  // Works out a gap only if the file marked none. With 3 the last applied and only 5 seen
  // afterwards, 5 > 3 + 1 gives a gap after 3 of 5 - 3 - 1 = 1 input. Had 4 turned up late, 5 > 3
  // + 2 fails: the inputs were reordered, not lost.
  if (!result.gap && highestSequence > lastSequence + seenAfterStop.size()) {
    result.gap = GapRecord{lastSequence, highestSequence - lastSequence - seenAfterStop.size()};
  }
  result.unverified_inputs = pending.size();
  // A cut can fall between the last input and its estimate.
  const bool cutAfterLast =
      result.truncated_at && pending.size() == 1 && pending.begin()->first == lastSequence;
  // If input 10 is the last applied and the only one without an estimate, a truncated file still
  // counts as complete, an untruncated one does not.
  result.complete =
      !stopped && result.duplicate_inputs == 0 && (result.unverified_inputs == 0 || cutAfterLast);
  // The order matters. A changed configuration is expected to give other poses, so it comes before
  // any mismatch, and a mismatch outranks missing inputs because it was found among inputs that
  // were replayed.
  if (result.config_replaced) {
    result.verdict = ReplayVerdict::Changed;
  } else if (!result.all_matched) {
    result.verdict = ReplayVerdict::Different;
  } else if (stopped || result.duplicate_inputs > 0) {
    result.verdict = ReplayVerdict::Incomplete;
  } else if (result.estimates_compared == 0) {
    result.verdict = ReplayVerdict::NothingCompared;
  } else {
    // Incomplete here means that an applied input has no recorded estimate and a cut at the end
    // does not explain it.
    result.verdict = result.complete ? ReplayVerdict::Identical : ReplayVerdict::Incomplete;
  }
  if (result.estimates_compared > 0) {
    result.rms_position_difference_m =
        std::sqrt(squaredSum / static_cast<double>(result.estimates_compared));
  }
  return result;
}

// The viewer channels (the particle clouds are most of a file) play no part in a replay.
constexpr std::string_view kViewerTopics[] = {
    topics::kPose, topics::kParticles, topics::kTable,       topics::kTransform,
    topics::kLog,  topics::kLidar,     topics::kLidarObjects};

// Tries the limits and overrides on a throwaway configuration, so a bad name or value fails before
// a file is read. start() applies the overrides again to the real one.
void checkOverrides(const ReplayOptions& options) {
  try {
    options.limits.validate();
  } catch (const std::invalid_argument& error) {
    throw ReplayError(std::string("bad replay limits: ") + error.what());
  }
  LocalizationConfig scratch;
  try {
    for (const auto& [name, value] : options.overrides) {
      localization::setConfigField(scratch, name, value);
    }
  } catch (const std::invalid_argument& error) {
    throw ReplayError(error.what());
  }
}

}  // namespace

// Reads a file without its viewer channels. `skipped` receives the number of messages left out,
// which replayRecording adds back for its progress total.
McapFile readInputChannels(const std::filesystem::path& path, std::size_t& skipped,
                           const mcap::McapReadLimits& limits) {
  return mcap::readMcapSkipping(path, kViewerTopics, skipped, limits);
}

ReplayResult replayRecording(const std::filesystem::path& path, const ReplayOptions& options) {
  checkOverrides(options);
  std::size_t skipped = 0;
  const McapFile file = readInputChannels(path, skipped, options.limits.file);
  return replay(file, file.messages.size() + skipped, options);
}

// For a file already in memory. Any viewer messages it holds match no branch of the replay and are
// passed over, so the message count is the progress total as it stands.
ReplayResult replayRecording(const McapFile& file, const ReplayOptions& options) {
  checkOverrides(options);
  return replay(file, file.messages.size(), options);
}

// Returns the first configuration record in the file without replaying anything. Its format
// version is not checked here, and a malformed record ends the search with a ReplayError.
LocalizationConfig recordedConfig(const std::filesystem::path& path,
                                  const mcap::McapReadLimits& limits) {
  std::size_t skipped = 0;
  const McapFile file = readInputChannels(path, skipped, limits);
  for (const auto& message : file.messages) {
    if (file.channels.at(message.channel_id).topic != topics::kConfig) continue;
    try {
      return decodeConfig(message.data).config;
    } catch (const std::invalid_argument& error) {
      throw ReplayError(std::string("the recorded configuration is malformed: ") + error.what());
    }
  }
  throw ReplayError("the recording holds no configuration (no " + std::string(topics::kConfig) +
                    " message)");
}

}  // namespace libdrom::recording
