#pragma once
// A service takes one recorder; a TeeRecorder hands every call on to several, in the order
// given, so that a service can record to a file and be watched live at the same time. It adds no
// lock and no buffer of its own: each call costs what its recorders' calls cost, and the
// contract of recorder.hpp (no blocking under the service lock) holds when it holds for each.

#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "libdrom/localization/recorder.hpp"

namespace libdrom::live {

class TeeRecorder final : public localization::LocalizationRecorder {
 public:
  using Recorder = localization::LocalizationRecorder;

  // Throws std::invalid_argument for an empty list or a null recorder.
  explicit TeeRecorder(std::vector<std::shared_ptr<Recorder>> recorders)
      : recorders_(std::move(recorders)) {
    if (recorders_.empty()) throw std::invalid_argument("a tee needs at least one recorder");
    for (const auto& recorder : recorders_) {
      if (!recorder) throw std::invalid_argument("a tee's recorders must not be null");
    }
  }

  void attached(const localization::ParticleFilter& filter,
                const localization::OdometryTracker& tracker) override {
    for (const auto& r : recorders_) r->attached(filter, tracker);
  }
  void odometryApplied(const foundation::Pose& reading, const localization::OdometryStep& step,
                       const localization::ParticleFilter& filter) override {
    for (const auto& r : recorders_) r->odometryApplied(reading, step, filter);
  }
  void observationApplied(const localization::Measurement& measurement,
                          const std::optional<foundation::Pose>& reading,
                          const localization::ParticleFilter& filter) override {
    for (const auto& r : recorders_) r->observationApplied(measurement, reading, filter);
  }
  void detached() override {
    for (const auto& r : recorders_) r->detached();
  }
  // The timed calls too, so that a flight recorder behind the tee keeps the estimator's times.
  void attachedTimed(const localization::ParticleFilter& filter,
                     const localization::OdometryTracker& tracker) override {
    for (const auto& r : recorders_) r->attachedTimed(filter, tracker);
  }
  void odometryAppliedAt(const foundation::Pose& reading, const localization::OdometryStep& step,
                         std::int64_t timeNs, const localization::ParticleFilter& filter) override {
    for (const auto& r : recorders_) r->odometryAppliedAt(reading, step, timeNs, filter);
  }
  void beaconsSet(const localization::ParticleFilter& filter) override {
    for (const auto& r : recorders_) r->beaconsSet(filter);
  }

  const std::vector<std::shared_ptr<Recorder>>& recorders() const { return recorders_; }

 private:
  std::vector<std::shared_ptr<Recorder>> recorders_;
};

}  // namespace libdrom::live
