/*
 * Runs a particle filter as a service fed by an odometry source and by observations. Lifecycle,
 * pose and particle reads and recorder changes are forwarded to ServiceLoop, which works on this
 * object directly. Ticks and observations also go through it, each with a callback that hands the
 * work to the same tracker and filter.
 */
#include "libdrom/localization/localization.hpp"

#include <utility>

#include "service_loop.hpp"

namespace libdrom::localization {

using detail::ServiceLoop;

Localization::Localization(std::shared_ptr<odometry::IOdometry> odometry, LocalizationConfig config,
                           std::optional<map::WorldMap> tableMap)
    : Localization(std::move(odometry), config, std::move(tableMap), manualStart) {
  // The delegated constructor has finished by now, so if start throws, the destructor still runs.
  start();
}

Localization::Localization(std::shared_ptr<odometry::IOdometry> odometry, LocalizationConfig config,
                           std::optional<map::WorldMap> tableMap, ManualStart)
    : odometry(std::move(odometry)),
      filter(config, std::move(tableMap), EstimatorOptions::specified()),
      tickCounters(std::make_unique<detail::TickCounters>()) {}

Localization::~Localization() {
  // Stopping comes before the recorder is detached, and both happen while the members still exist.
  stop();
  setRecorder(nullptr);
}

void Localization::start() {
  ServiceLoop::start(*this, "localization", "Localization");
}

void Localization::stop() {
  ServiceLoop::stop(*this);
}

Pose Localization::getPose() const {
  return ServiceLoop::pose(*this);
}

std::vector<Localization::Particle> Localization::getParticles() const {
  return ServiceLoop::particles(*this);
}

void Localization::setRecorder(std::shared_ptr<LocalizationRecorder> newRecorder) {
  ServiceLoop::setRecorder(*this, std::move(newRecorder));
}

void Localization::observe(const Observation& observation) {
  // The callback receives the odometry reader and the recorder from ServiceLoop instead of
  // fetching them itself.
  ServiceLoop::observe(*this, [&](auto&& readOdometry, LocalizationRecorder* active) {
    tracker.observe(filter, Measurement{observation}, readOdometry, active);
  });
}

void Localization::tick() {
  ServiceLoop::tick(*this, [&](const Pose& reading, LocalizationRecorder* active) {
    tracker.apply(filter, reading, active);
  });
}

}  // namespace libdrom::localization
