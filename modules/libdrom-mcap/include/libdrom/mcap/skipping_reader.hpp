#pragma once
// Reading a recording without keeping the messages of channels the caller never looks at.

#include <cstddef>
#include <filesystem>
#include <span>
#include <string_view>

#include "libdrom/mcap/mcap.hpp"

namespace libdrom::mcap {

// As readMcap(), with every check (CRCs, message indexes, chunk time ranges) still made, but
// messages on the named topics are left out of `messages` without their data being copied;
// `skipped` is set to how many were left out.
McapFile readMcapSkipping(const std::filesystem::path& path,
                          std::span<const std::string_view> skipTopics, std::size_t& skipped,
                          const McapReadLimits& limits = {});

}  // namespace libdrom::mcap
