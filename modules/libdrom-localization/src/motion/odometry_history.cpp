// The odometry history's ring and the geometry of a stretch. The sines and cosines come from
// the exact routine and every rounding is deliberate, so a late measurement is carried the same
// way on every machine (built with -ffp-contract=off).

#include "libdrom/localization/motion/odometry_history.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "../exact_sincos.hpp"
#include "libdrom/localization/records.hpp"

namespace libdrom::localization {
namespace {

// b - a for a <= b, exactly, whatever the two times are.
std::uint64_t elapsedNs(std::int64_t a, std::int64_t b) {
  return static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a);
}

}  // namespace

OdometryHistory::OdometryHistory(std::int32_t history_ms)
    : windowNs_(static_cast<std::uint64_t>(std::max(history_ms, 0)) * 1'000'000u),
      historyMs_(history_ms) {}

std::optional<std::int64_t> OdometryHistory::clock() const {
  if (count_ == 0) return std::nullopt;
  return at(count_ - 1).time_ns;
}

void OdometryHistory::requireAtMost(std::int64_t timeNs) const {
  if (const auto now = clock(); now && timeNs < *now) {
    throw std::invalid_argument(fmt::format(
        "Odometry time {} ns runs backwards: the latest step is at {} ns", timeNs, *now));
  }
}

void OdometryHistory::checkCapture(std::int64_t captureTimeNs) const {
  const auto now = clock();
  if (!now) {
    throw std::invalid_argument(
        fmt::format("Observation captured at {} ns, but the filter has no timed odometry step "
                    "to place it against",
                    captureTimeNs));
  }
  if (captureTimeNs > *now) {
    throw std::invalid_argument(
        fmt::format("Observation captured at {} ns is in the future: the latest odometry step "
                    "is at {} ns",
                    captureTimeNs, *now));
  }
  const std::int64_t start = at(0).time_ns;
  if (elapsedNs(captureTimeNs, *now) > windowNs_ || captureTimeNs < start) {
    throw std::invalid_argument(
        fmt::format("Observation captured at {} ns is older than the odometry history, which "
                    "reaches back {} ms to {} ns (latest step at {} ns)",
                    captureTimeNs, historyMs_, start, *now));
  }
}

void OdometryHistory::push(const HistoryStep& step) {
  if (count_ == ring_.size()) {
    // Full: grow and unroll the ring, oldest first.
    std::vector<HistoryStep> grown(std::max<std::size_t>(16, 2 * ring_.size()));
    for (std::size_t k = 0; k < count_; ++k) grown[k] = at(k);
    ring_.swap(grown);
    head_ = 0;
  }
  // The first entry only marks where the history starts; its motion is never used.
  HistoryStep entry = step;
  if (count_ == 0) entry = {step.time_ns, 0.0, 0.0, 0.0, 0.0};
  ring_[(head_ + count_) % ring_.size()] = entry;
  ++count_;
  // Drop what lies wholly before the window, keeping the entry where it begins.
  while (count_ >= 2 && elapsedNs(at(1).time_ns, step.time_ns) >= windowNs_) {
    head_ = (head_ + 1) % ring_.size();
    --count_;
  }
}

Stretch OdometryHistory::since(std::int64_t captureTimeNs) {
  // The steps after the capture, the first one only in the share of its interval that follows
  // the capture.
  std::size_t first = count_;
  while (first > 1 && at(first - 1).time_ns > captureTimeNs) --first;
  const std::size_t count = count_ - first;
  Stretch stretch;
  if (count == 0) return stretch;

  if (angles_.size() < count) {
    angles_.resize(count);
    trig_.resize(2 * count);
  }
  if (stretch_.size() < count) stretch_.resize(count);
  double heading = 0.0;
  for (std::size_t k = 0; k < count; ++k) {
    HistoryStep step = at(first + k);
    if (k == 0) {
      const std::int64_t before = at(first - 1).time_ns;
      const double share = static_cast<double>(elapsedNs(captureTimeNs, step.time_ns)) /
                           static_cast<double>(elapsedNs(before, step.time_ns));
      stretch.first_share = share;
      step.forward *= share;
      step.left *= share;
      step.turn *= share;
      step.distance *= share;
    }
    stretch_[k] = step;
    angles_[k] = static_cast<float>(wrapAngle(heading));
    heading += step.turn;
  }
  double* sines = trig_.data();
  double* cosines = sines + count;
  detail::sinCosExact(angles_.data(), count, sines, cosines);
  for (std::size_t k = 0; k < count; ++k) {
    const HistoryStep& step = stretch_[k];
    stretch.forward += cosines[k] * step.forward - sines[k] * step.left;
    stretch.left += sines[k] * step.forward + cosines[k] * step.left;
  }
  stretch.turn = heading;
  stretch.steps = std::span<const HistoryStep>(stretch_.data(), count);
  return stretch;
}

std::vector<HistoryStep> OdometryHistory::steps() const {
  std::vector<HistoryStep> out;
  out.reserve(count_);
  for (std::size_t k = 0; k < count_; ++k) out.push_back(at(k));
  return out;
}

void OdometryHistory::restore(std::vector<HistoryStep> steps) {
  for (std::size_t k = 1; k < steps.size(); ++k) {
    if (steps[k].time_ns < steps[k - 1].time_ns) {
      throw std::invalid_argument("odometry history times must not decrease");
    }
  }
  count_ = steps.size();
  ring_ = std::move(steps);
  head_ = 0;
}

}  // namespace libdrom::localization
