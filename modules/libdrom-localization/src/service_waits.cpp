// Waiting for the tick loop, the same for both services.

#include "libdrom/localization/estimator.hpp"
#include "libdrom/localization/localization.hpp"
#include "service_loop.hpp"

namespace libdrom::localization {

using detail::ServiceLoop;

std::uint64_t Localization::tickCount() const {
  return ServiceLoop::tickCount(*this);
}

// Target and timeout reach the shared loop unchanged and its bool comes back as is. The wrapper
// adds no clamping or retry, so a change to the waiting rules belongs in ServiceLoop, where both
// services pick it up.
bool Localization::waitForTicks(std::uint64_t target, std::chrono::nanoseconds timeout) const {
  return ServiceLoop::waitForTicks(*this, target, timeout);
}

std::uint64_t Estimator::tickCount() const {
  return ServiceLoop::tickCount(*this);
}

bool Estimator::waitForTicks(std::uint64_t target, std::chrono::nanoseconds timeout) const {
  return ServiceLoop::waitForTicks(*this, target, timeout);
}

}  // namespace libdrom::localization
