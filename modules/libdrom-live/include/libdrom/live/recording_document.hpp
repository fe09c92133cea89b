#pragma once
// A flight recording as viewer messages, to play it back through a LiveServer and to offer it
// whole to the page's timeline: the recorded viewer channels as they are, and the live-only
// ones derived from the recorded inputs (the odometry readings, the sensor readings placed at
// the latest estimate, the ellipse of each recorded cloud).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libdrom/recording/viewer_output.hpp"

namespace libdrom::live {

struct ViewerMessage {
  recording::viewer::ViewerChannel channel;
  std::uint64_t time = 0;  // log time, ns
  std::string message;     // JSON in the channel's schema
};

// A recording's messages as viewers get them, and what was left out of them.
struct RecordingView {
  std::vector<ViewerMessage> messages;  // in log-time order
  std::size_t left_out = 0;             // recorded messages that failed their check
  std::string first_problem;            // why the first of them was left out
};

// One recorded message, as the file holds it.
struct RecordedMessage {
  std::string_view topic;
  std::uint64_t time = 0;  // log time, ns
  std::string_view data;
};

// Whether `message` is a message of `channel` that viewers and the page can draw: JSON of the
// channel's schema, with the fields they read of the types the schema gives. The reason
// (naming the topic and field) when it is not. Never throws for any input.
std::optional<std::string> checkViewerMessage(recording::viewer::ViewerChannel channel,
                                              std::string_view message);

// The viewer messages of a recording's messages (in file order): the recorded viewer channels
// checked and kept as they are, the live-only ones derived from the recorded inputs. A message
// that fails its check or cannot be decoded is left out and counted; never throws for any
// message's contents.
RecordingView recordingView(std::span<const RecordedMessage> recorded);

// The same of a file. Throws std::runtime_error for an unreadable file and
// mcap::McapFormatError for a malformed one; a file cut short gives what it holds.
RecordingView readRecordingView(const std::filesystem::path& path);
// readRecordingView(path).messages.
std::vector<ViewerMessage> recordingViewerMessages(const std::filesystem::path& path);

// The page's document: {"start_ns", "end_ns", "topics": [...], "left_out", "messages":
// [{"topic", "t" (seconds from start_ns), "message"}]}. Particle clouds are kept at most
// `cloud_hz` per second of log time (0: all), to bound the document's size. A message that
// fails checkViewerMessage is left out too, and counted with `left_out` (those left out
// before), so that the document is always valid JSON.
std::string recordingDocument(std::span<const ViewerMessage> messages, double cloud_hz = 5.0,
                              std::size_t left_out = 0);

}  // namespace libdrom::live
