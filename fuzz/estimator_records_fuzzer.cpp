// Feeds arbitrary text to the decoders of the channels a recording of the estimator adds: its
// state (options, odometry history, surface sensors, collision detector), the inputs' times
// and the distance readings. The first byte picks the channel, the rest is the message. A
// malformed message may raise std::invalid_argument naming the field; anything else (a crash,
// a hang, another exception type) is a bug. What a decoder accepts must survive its encoder
// and decode again to the same text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "libdrom/recording/log_records.hpp"
#include "round_trip.hpp"

namespace rec = libdrom::recording;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view json(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      roundTrip(
          json, [](std::string_view j) { return rec::decodeEstimatorState(j); },
          rec::encodeEstimatorState);
      break;
    case 1:
      roundTrip(json, rec::decodeTiming, rec::encodeTiming);
      break;
    default:
      roundTrip(
          json, [](std::string_view j) { return rec::decodeRanges(j); }, rec::encodeRanges);
      break;
  }
  return 0;
}
