/*
 * Rejects observations and poses whose numbers would spoil the particle cloud, by throwing
 * std::invalid_argument with the offending value in the message. An observation is checked in two
 * stages: first the pose coordinates that will be used, then the size of the three deviations.
 * Which coordinates count depends on whether the cloud is seeded from the pose and on which sigmas
 * are finite. The first failure ends the check, and nothing passed in is modified.
 */
#include "input_checks.hpp"

#include <fmt/format.h>

#include <cmath>
#include <stdexcept>

#include "libdrom/localization/particle_filter.hpp"

namespace libdrom::localization {
namespace {

// The reason completes the message, as in "Observation pose x is not finite (nan), but its sigma
// is finite".
void requireFinite(float value, const char* axis, const char* why) {
  if (!std::isfinite(value)) {
    throw std::invalid_argument(
        fmt::format("Observation pose {} is not finite ({}), {}", axis, value, why));
  }
}

}  // namespace

namespace detail {

void requireDrawable(double sigma, const char* what, const char* axis) {
  // Infinite, NaN and negative deviations pass here; a finite one of exactly kMaxSigma passes too.
  if (std::isfinite(sigma) && sigma > kMaxSigma) {
    throw std::invalid_argument(
        fmt::format("{} {} is too large ({}): particles drawn with it would leave the float "
                    "range (at most {})",
                    what, axis, sigma, kMaxSigma));
  }
}

void requireFinitePose(const Pose& pose, const char* what) {
  if (!std::isfinite(pose.position.x) || !std::isfinite(pose.position.y) ||
      !std::isfinite(pose.position.z) || !std::isfinite(pose.heading)) {
    throw std::invalid_argument(fmt::format("{} is not finite ({}, {}, {}, heading {})", what,
                                            pose.position.x, pose.position.y, pose.position.z,
                                            pose.heading));
  }
}

}  // namespace detail

void validateObservation(const Observation& observation, bool seedsFromPose) {
  // A non-finite value that the call would use turns the whole cloud into NaN for good.
  const Pose& pose = observation.pose;
  const Eigen::Vector3d& sigma = observation.sigma;
  // Seeding needs all four values whatever the sigmas are, including z, which has no sigma of its
  // own.
  if (seedsFromPose) {
    constexpr const char* why = "and the cloud would be seeded from it";
    requireFinite(pose.position.x, "x", why);
    requireFinite(pose.position.y, "y", why);
    requireFinite(pose.position.z, "z", why);
    requireFinite(pose.heading, "heading", why);
  }
  constexpr const char* why = "but its sigma is finite";
  // A NaN coordinate is accepted on an axis whose sigma is not finite, unless the seeding check
  // above has already refused it.
  if (std::isfinite(sigma.x())) requireFinite(pose.position.x, "x", why);
  if (std::isfinite(sigma.y())) requireFinite(pose.position.y, "y", why);
  if (std::isfinite(sigma.z())) requireFinite(pose.heading, "heading", why);
  detail::requireDrawable(sigma.x(), "Observation sigma", "x");
  detail::requireDrawable(sigma.y(), "Observation sigma", "y");
  detail::requireDrawable(sigma.z(), "Observation sigma", "heading");
}

}  // namespace libdrom::localization
