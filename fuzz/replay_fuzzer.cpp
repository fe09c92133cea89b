// Replays arbitrary bytes as a flight recording. A malformed file may raise McapFormatError or
// ReplayError (which covers a recording whose messages do not decode); anything else (a crash,
// a hang, another exception type) is a bug.

#include <cstddef>
#include <cstdint>
#include <span>

#include "libdrom/recording/replay.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace rec = libdrom::recording;
  try {
    const auto file = libdrom::mcap::parseMcap(std::span<const std::uint8_t>(data, size));
    (void)rec::replayRecording(file);
  } catch (const rec::McapFormatError&) {
  } catch (const rec::ReplayError&) {
  }
  return 0;
}
