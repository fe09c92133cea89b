#pragma once
// The odometry's recent motion on its clock, kept so that a late measurement can be carried
// over the motion since its capture. A ring that grows with the steps it must hold and drops
// what lies wholly before its window; it allocates only when it grows.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace libdrom::localization {

/// One entry of the odometry history: the step that ended at `time_ns`, in the robot's frame at
/// its start (forward and left in metres, the turn in radians), and its driven distance.
struct HistoryStep {
  std::int64_t time_ns = 0;
  double forward = 0.0, left = 0.0, turn = 0.0, distance = 0.0;
  bool operator==(const HistoryStep&) const = default;
};

/// The odometry's motion from a capture until now, in the robot's frame at the capture.
struct Stretch {
  double forward = 0.0, left = 0.0, turn = 0.0;
  /// The steps it is made of, oldest first; the first only in the share of its interval that
  /// follows the capture (its motion already scaled by `first_share`).
  std::span<const HistoryStep> steps;
  double first_share = 1.0;

  /// True when the robot did not move since the capture.
  bool none() const { return forward == 0.0 && left == 0.0 && turn == 0.0; }
};

/// What a motion model's noise adds over a stretch: variances along and across the travel and
/// of the turn, summed step by step as they would have been drawn.
struct StretchNoise {
  double along_variance = 0.0, across_variance = 0.0, turn_variance = 0.0;
};

/// The last `history_ms` of timed odometry steps. Its first entry only marks where it starts.
class OdometryHistory {
 public:
  explicit OdometryHistory(std::int32_t history_ms = 0);

  /// The time of the latest step; nullopt while empty.
  std::optional<std::int64_t> clock() const;
  /// Throws std::invalid_argument for a time before the clock's.
  void requireAtMost(std::int64_t timeNs) const;
  /// Throws std::invalid_argument for a capture the history cannot place: with no timed step,
  /// after the clock, or older than the window or the first entry.
  void checkCapture(std::int64_t captureTimeNs) const;

  /// Appends a step (the clock must not run backwards; see requireAtMost).
  void push(const HistoryStep& step);
  /// Forgets every step: the motion since any capture is no longer known.
  void clear() { count_ = 0; }

  /// The motion since `captureTimeNs` (checked with checkCapture). Its steps live in a buffer
  /// of the history's, valid until the next call.
  Stretch since(std::int64_t captureTimeNs);

  /// Every entry, oldest first.
  std::vector<HistoryStep> steps() const;
  /// Replaces the entries. Throws std::invalid_argument, changing nothing, for times that
  /// decrease.
  void restore(std::vector<HistoryStep> steps);

 private:
  const HistoryStep& at(std::size_t k) const { return ring_[(head_ + k) % ring_.size()]; }

  std::uint64_t windowNs_;
  std::int32_t historyMs_;
  /// ring_[(head_ + k) % ring_.size()] for k below count_, oldest first.
  std::vector<HistoryStep> ring_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  /// since()'s steps, and the angles, sines and cosines that turn them into the capture's frame.
  std::vector<HistoryStep> stretch_;
  std::vector<float> angles_;
  std::vector<double> trig_;
};

}  // namespace libdrom::localization
