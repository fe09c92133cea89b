#pragma once
// Replays a flight recording: rebuilds the filter and its odometry tracker from the recorded
// configuration, map and starting state, applies every recorded input in order, and compares
// each recorded estimate with the replayed one bit for bit.
//
// The replay stops early, without an error, at a gap marker (the recorder dropped inputs there)
// and at the end of a file that was cut short; the result says which. A malformed file throws
// McapFormatError naming the byte offset; a recording of another format version, or one without
// its starting state, throws ReplayError saying so.
//
// A recording of the estimator (format version 2) is replayed with its options, odometry
// history and input times, so it too replays bit for bit.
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
};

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
  // Every compared estimate matched (vacuously true when none was compared).
  bool all_matched = true;
  std::optional<ReplayDifference> first_difference;
  // Observations the replayed filter refused (std::invalid_argument); only possible with a
  // replaced configuration or a hand-edited file.
  std::uint64_t rejected_observations = 0;

  // Where the replayable part ended early.
  std::optional<GapRecord> gap;
  std::optional<std::uint64_t> truncated_at;  // byte offset of the first incomplete record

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
McapFile readInputChannels(const std::filesystem::path& path, std::size_t& skipped);

// The configuration a recording was made with, without replaying it. Throws ReplayError when
// the file holds none (or a malformed one), and the reader's errors for a bad file.
LocalizationConfig recordedConfig(const std::filesystem::path& path);

// Bit-for-bit pose equality as the replay compares it.
bool sameBits(const Pose& a, const Pose& b);

}  // namespace libdrom::recording
