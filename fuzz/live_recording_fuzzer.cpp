// Feeds arbitrary recorded messages to the viewer view of a served recording, as a damaged or
// hand-made file would hold them: lines of the input are messages, the first byte of each
// choosing its topic (the recorded inputs and viewer channels, or one nobody reads). The view
// must be built without an exception, and the page's document must be valid JSON that counts
// what was left out, leaving out nothing more (every kept message passes its channel's check).

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "libdrom/live/recording_document.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static constexpr std::array<std::string_view, 11> kTopics = {"/localization/state",
                                                               "/localization/estimate",
                                                               "/localization/odometry",
                                                               "/localization/ranges",
                                                               "/localization/observation",
                                                               "/localization/pose",
                                                               "/localization/particles",
                                                               "/table",
                                                               "/tf",
                                                               "/log",
                                                               "/localization/config"};
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<libdrom::live::RecordedMessage> recorded;
  std::size_t start = 0;
  std::uint64_t time = 0;
  while (start < text.size() && recorded.size() < 16) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    const auto pick = static_cast<std::uint8_t>(line[0]);
    // Time mostly moves on; a high bit sends it back, as a reordered file would.
    time = (pick & 0x80) != 0 && time > 5 ? time - 5 : time + 10'000'000;
    recorded.push_back({kTopics[pick % kTopics.size()], time, line.substr(1)});
  }
  const libdrom::live::RecordingView view = libdrom::live::recordingView(recorded);
  if (view.left_out > recorded.size()) std::abort();
  if ((view.left_out == 0) != view.first_problem.empty()) std::abort();
  // The document checks each message again: what the view kept must pass (left_out unchanged).
  const auto document = nlohmann::json::parse(
      libdrom::live::recordingDocument(view.messages, 0.0, view.left_out), nullptr, false);
  if (document.is_discarded() || document["left_out"] != view.left_out) std::abort();
  return 0;
}
