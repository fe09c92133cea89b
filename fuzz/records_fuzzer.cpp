// Feeds arbitrary text to the decoder of every recorded channel. The first byte picks the
// channel, the rest is the message. A malformed message may raise std::invalid_argument naming
// the field; anything else (a crash, a hang, another exception type) is a bug. What a decoder
// accepts must survive its encoder and decode again to the same text.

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
  switch (data[0] % 8) {
    case 0:
      roundTrip(json, rec::decodeConfig, rec::encodeConfig);
      break;
    case 1:
      roundTrip(
          json, [](std::string_view j) { return rec::decodeMap(j); }, rec::encodeMap);
      break;
    case 2:
      roundTrip(
          json, [](std::string_view j) { return rec::decodeState(j); }, rec::encodeState);
      break;
    case 3:
      roundTrip(json, rec::decodeOdometry, rec::encodeOdometry);
      break;
    case 4:
      roundTrip(
          json, [](std::string_view j) { return rec::decodeObservation(j); },
          rec::encodeObservation);
      break;
    case 5:
      roundTrip(json, rec::decodeEstimate, rec::encodeEstimate);
      break;
    case 6:
      roundTrip(json, rec::decodeGap, rec::encodeGap);
      break;
    default:
      roundTrip(json, rec::decodeTruth, rec::encodeTruth);
      break;
  }
  return 0;
}
