// Feeds arbitrary text to the live server's handling of a client message, several messages per
// input (split at newlines) against one client's subscriptions, as a hostile viewer would send
// them. Every message must be answered without an exception, every answer must be valid JSON
// status messages, and a client can never hold more subscriptions than there are channels.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "libdrom/live/protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace protocol = libdrom::live::protocol;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  protocol::Subscriptions subs;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const auto reply = protocol::handleClientText(text.substr(start, end - start), subs);
    for (const auto& status : reply.statuses) {
      const auto json = nlohmann::json::parse(status, nullptr, false);
      if (json.is_discarded() || json["op"] != "status") std::abort();
    }
    if (reply.error && reply.statuses.empty()) std::abort();
    if (subs.count() > libdrom::recording::viewer::kViewerChannelCount) std::abort();
    for (const std::size_t channel : reply.subscribed) {
      if (!subs.of(channel)) std::abort();
    }
    start = end + 1;
  }
  return 0;
}
