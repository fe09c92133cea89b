#pragma once
// Replays a flight recording: rebuilds the filter and its odometry tracker from the recorded
// configuration, map and starting state, applies every recorded input in order, and compares
// each recorded estimate with the replayed one bit for bit.
//
// The replay stops early, without an error, at a gap marker (the recorder dropped inputs there),
// at an input that is not the next in sequence (missing or reordered inputs) and at the end of
// a file that was cut short; an input whose sequence number was already replayed is left out.
// The result counts each and its verdict says what was and was not reproduced. A malformed file
// throws McapFormatError naming the byte offset; a recording of another format version, or one
// without its starting state, throws ReplayError saying so.
//
// A file, or a configuration asked for, that would take more memory or work than ReplayLimits
// allow is refused before the work starts: McapLimitError for what the file claims,
// ReplayLimitError for what the recording asks of the filter.
//
// A recording of the estimator (format version 2) is replayed with its options, odometry
// history and input times, and each observation with its distance readings and lidar scan, so
// it too replays bit for bit.
//
// Replacing the configuration (ReplayOptions::config) re-runs the same inputs open loop with
// other tuning and reports how far the estimates move from the recorded ones. Every field of
// the replacement is used. The starting state is handled so that a replacement equal to the
// recorded configuration still replays bit for bit:
//   * the recorded cloud, estimate and tracker anchor are restored when the replacement's
//     particle_count equals the recorded cloud's size; otherwise the filter starts empty and,
//     if the tracker had been initialised, is seeded tightly at the recorded estimate;
//   * the recorded generator state is restored when rng_seed equals the recorded seed;
//     otherwise the generator starts from the replacement's seed.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libdrom/mcap/mcap.hpp"
#include "libdrom/recording/log_records.hpp"

namespace libdrom::recording {

using mcap::McapFile;
using mcap::McapFormatError;
using mcap::McapMessage;

class ReplayError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The recording, or the configuration asked for, asks for more than ReplayLimits allow;
// limit() is the field's name.
class ReplayLimitError : public ReplayError {
 public:
  ReplayLimitError(const std::string& message, std::string limit)
      : ReplayError(message), limit_(std::move(limit)) {}
  const std::string& limit() const { return limit_; }

 private:
  std::string limit_;
};

// What a replay may ask of the machine. The defaults replay any recording of a service that
// keeps its tick rate, and keep a file of under 1 MB to well under 200 MB and 10 s.
struct ReplayLimits {
  // What the file's sizes may claim.
  mcap::McapReadLimits file;
  // What one record may hold; records.max_particles also bounds the cloud the configuration
  // (particle_count, and an estimator's max_particles with adaptive_count) asks for.
  RecordLimits records;
  // One input-channel message, bytes, before it is parsed.
  std::uint64_t max_input_message_bytes = std::uint64_t{32} << 20;
  // The replay's work: the inputs and surface measurements in the file times the largest cloud
  // the filter may hold. About 10 s of replay on a laptop.
  std::uint64_t max_particle_updates = 50'000'000;

  // Throws std::invalid_argument naming the first field the replay cannot use.
  void validate() const;
};

// Without a configuration or overrides a replay re-runs the recorded one and compares bit for
// bit; with either it re-runs the same inputs open loop with the configuration asked for.
struct ReplayOptions {
  // Replaces the recorded configuration...
  std::optional<LocalizationConfig> config;
  // ...and/or sets fields by name, over `config` when given, over the recorded one otherwise.
  // Checked against the fields' description before anything is read (ReplayError).
  std::vector<std::pair<std::string, double>> overrides;
  // Called now and then with the messages handled so far and the file's total, for a progress
  // display; the last call has done == total.
  std::function<void(std::size_t done, std::size_t total)> progress;
  ReplayLimits limits;
};

// What a replay showed, from the best outcome to the worst it can be told apart from.
enum class ReplayVerdict : std::uint8_t {
  // Every input in the file was replayed in order and every recorded estimate, of which there
  // was at least one, was reproduced bit for bit. (A file cut short counts as whole up to its
  // cut, where only the last input may lack its estimate.)
  Identical,
  // A changed configuration was replayed: its differences were asked for.
  Changed,
  // The recorded configuration did not reproduce an estimate.
  Different,
  // What was replayed was reproduced, but not all of the file was: a gap, duplicated or
  // reordered inputs, or inputs without their estimate.
  Incomplete,
  // Every input in the file was replayed, but there was no recorded estimate to compare with.
  NothingCompared,
};

std::string_view verdictName(ReplayVerdict verdict);

struct ReplayedEstimate {
  std::uint64_t sequence = 0;
  std::uint64_t log_time = 0;  // ns, the recorder's clock
  InputKind input = InputKind::Odometry;
  Pose recorded;
  Pose replayed;
  bool matches = false;  // bit for bit (a NaN matches a NaN of the same sign)
};

struct TruthSample {
  std::uint64_t log_time = 0;
  Pose pose;
};

struct ReplayDifference {
  std::uint64_t sequence = 0;
  InputKind input = InputKind::Odometry;
  Pose recorded;
  Pose replayed;
};

struct ReplayResult {
  int format_version = 0;
  LocalizationConfig recorded_config;
  // The estimator's options, for a recording of one (format version 2).
  std::optional<localization::EstimatorOptions> options;
  LocalizationConfig config;  // the one replayed with
  bool config_replaced = false;

  std::uint64_t odometry_inputs = 0;
  std::uint64_t observation_inputs = 0;
  std::uint64_t estimates_compared = 0;
  std::uint64_t estimates_matched = 0;
  // Every compared estimate matched (vacuously true when none was compared: see `verdict`).
  bool all_matched = true;
  std::optional<ReplayDifference> first_difference;
  // Observations the replayed filter refused (std::invalid_argument); only possible with a
  // replaced configuration or a hand-edited file.
  std::uint64_t rejected_observations = 0;

  // Where the replayable part ended early: the recorder's gap marker, or the inputs missing
  // between the last one replayed and the highest one in the file.
  std::optional<GapRecord> gap;
  std::optional<std::uint64_t> truncated_at;  // byte offset of the first incomplete record
  // The gap is the recorder's own marker (its buffer was full), not inputs found missing.
  bool gap_marked = false;
  // The last input replayed; the replay applied inputs 1 to it, each once.
  std::uint64_t last_sequence = 0;
  // Inputs whose sequence number had already been seen (left out).
  std::uint64_t duplicate_inputs = 0;
  // Inputs that came after an input with a higher sequence number.
  std::uint64_t reordered_inputs = 0;
  // Inputs in the file after the replay stopped early (a gap, or one out of sequence).
  std::uint64_t inputs_not_replayed = 0;
  // Replayed inputs with no recorded estimate to compare with.
  std::uint64_t unverified_inputs = 0;
  // Every input in the file was replayed in order and every one has its estimate (up to the
  // cut of a file cut short).
  bool complete = false;
  ReplayVerdict verdict = ReplayVerdict::NothingCompared;

  std::vector<ReplayedEstimate> estimates;
  std::vector<TruthSample> truth;

  // How far the replayed estimates are from the recorded ones (zero for an exact replay).
  double max_position_difference_m = 0.0;
  double rms_position_difference_m = 0.0;
  double max_heading_difference_rad = 0.0;

  // Wall time spent in the filter's own steps, to tell its cost from the reading's.
  double filter_seconds = 0.0;
};

ReplayResult replayRecording(const std::filesystem::path& path, const ReplayOptions& options = {});
ReplayResult replayRecording(const McapFile& file, const ReplayOptions& options = {});

// A recording's messages on every channel but the viewer's (the particle clouds are most of a
// file): what a replay reads, for tools that learn from the inputs themselves. `skipped` is set
// to the viewer messages left out. Throws the reader's errors for a bad file.
McapFile readInputChannels(const std::filesystem::path& path, std::size_t& skipped,
                           const mcap::McapReadLimits& limits = {});

// The configuration a recording was made with, without replaying it. Throws ReplayError when
// the file holds none (or a malformed one), and the reader's errors for a bad file.
LocalizationConfig recordedConfig(const std::filesystem::path& path,
                                  const mcap::McapReadLimits& limits = {});

// Bit-for-bit pose equality as the replay compares it.
bool sameBits(const Pose& a, const Pose& b);

}  // namespace libdrom::recording
