// Feeds arbitrary bytes to the MCAP readers: the in-memory parse, the file reader and the
// skipping reader. A malformed file may raise McapFormatError; anything else (a crash, a hang,
// another exception type) is a bug. The three readers must agree on what they accept.

#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "libdrom/mcap/mcap.hpp"
#include "libdrom/mcap/skipping_reader.hpp"

namespace {

namespace mcap = libdrom::mcap;

const std::filesystem::path& scratchPath() {
  static const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("mcap_fuzzer." + std::to_string(::getpid()));
  return path;
}

// What a reader made of the input: its message count, or nothing when it refused it.
template <typename Read>
std::optional<std::size_t> attempt(Read read) {
  try {
    return read().messages.size();
  } catch (const mcap::McapFormatError&) {
    return std::nullopt;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const auto parsed = attempt([&] { return mcap::parseMcap(bytes); });

  {
    std::ofstream out(scratchPath(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const auto read = attempt([&] { return mcap::readMcap(scratchPath()); });

  static constexpr std::array<std::string_view, 2> kSkip{"/localization/odometry",
                                                         "/localization/estimate"};
  std::size_t skipped = 0;
  const auto kept = attempt([&] { return mcap::readMcapSkipping(scratchPath(), kSkip, skipped); });
  std::filesystem::remove(scratchPath());

  if (parsed.has_value() != read.has_value() || parsed != read) std::abort();
  if (parsed.has_value() != kept.has_value()) std::abort();
  if (kept && *kept + skipped != *parsed) std::abort();
  return 0;
}
