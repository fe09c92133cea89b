#pragma once
// A flight recording as viewer messages, to play it back through a LiveServer and to offer it
// whole to the page's timeline: the recorded viewer channels as they are, and the live-only
// ones derived from the recorded inputs (the odometry readings, the sensor readings placed at
// the latest estimate, the ellipse of each recorded cloud).

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "libdrom/recording/viewer_output.hpp"

namespace libdrom::live {

struct ViewerMessage {
  recording::viewer::ViewerChannel channel;
  std::uint64_t time = 0;  // log time, ns
  std::string message;     // JSON in the channel's schema
};

// In log-time order. Throws std::runtime_error for an unreadable file and
// mcap::McapFormatError for a malformed one; a file cut short gives what it holds.
std::vector<ViewerMessage> recordingViewerMessages(const std::filesystem::path& path);

// The page's document: {"start_ns", "end_ns", "topics": [...], "messages": [{"topic", "t"
// (seconds from start_ns), "message"}]}. Particle clouds are kept at most `cloud_hz` per
// second of log time (0: all), to bound the document's size.
std::string recordingDocument(std::span<const ViewerMessage> messages, double cloud_hz = 5.0);

}  // namespace libdrom::live
