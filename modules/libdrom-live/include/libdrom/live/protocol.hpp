#pragma once
// The robotics viewer's WebSocket protocol as plain functions, without a network: the server's
// messages and the handling of a client's text messages (what LiveServer does with each).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libdrom/recording/viewer_output.hpp"

namespace libdrom::live::protocol {

using recording::viewer::kViewerChannelCount;

inline constexpr std::string_view kSubprotocolV1 = "foxglove.websocket.v1";
inline constexpr std::string_view kSubprotocolSdk = "foxglove.sdk.v1";

// Status levels.
enum class Level : std::uint8_t { Info = 0, Warning = 1, Error = 2 };

// Binary opcodes, server to client.
inline constexpr std::uint8_t kMessageData = 0x01;
inline constexpr std::uint8_t kTime = 0x02;
inline constexpr std::size_t kMessageHeaderBytes = 1 + 4 + 8;
inline constexpr std::size_t kTimeBytes = 1 + 8;

// The first subprotocol of a Sec-WebSocket-Protocol offer (a comma-separated list) that the
// server speaks; empty when none.
std::string_view chooseSubprotocol(std::string_view offered);

// A channel's id on the wire: its ViewerChannel index plus one.
constexpr std::uint32_t channelId(std::size_t channel) {
  return static_cast<std::uint32_t>(channel + 1);
}

std::string serverInfo(std::string_view name, std::string_view sessionId);
std::string advertise();
std::string status(Level level, std::string_view message);
void messageHeader(std::array<std::uint8_t, kMessageHeaderBytes>& out, std::uint32_t subscription,
                   std::uint64_t time);
void timeMessage(std::array<std::uint8_t, kTimeBytes>& out, std::uint64_t time);

// One client's subscriptions: at most one per channel.
class Subscriptions {
 public:
  // The subscription id on `channel` (a ViewerChannel index), if subscribed.
  std::optional<std::uint32_t> of(std::size_t channel) const { return byChannel_[channel]; }
  std::size_t count() const;

 private:
  friend struct Handler;
  std::array<std::optional<std::uint32_t>, kViewerChannelCount> byChannel_{};
};

// What to answer a client's text message.
struct Reply {
  std::vector<std::string> statuses;    // status messages to send
  std::vector<std::size_t> subscribed;  // channels newly subscribed (send their latest message)
  bool error = false;                   // the message was refused, whole or in part
};

// Handles one text message: subscribe and unsubscribe change `subscriptions`; anything else
// only earns a status. Never throws for any input.
Reply handleClientText(std::string_view text, Subscriptions& subscriptions);

// One client's messages as they arrive in pieces (a WebSocket message may come in any number
// of frames and reads): keeps at most `limit` bytes of the current message, and answers it
// whole once it is complete. A message over the limit, or a binary one, earns a status error.
class MessageAssembler {
 public:
  explicit MessageAssembler(std::size_t limit) : limit_(limit) {}

  // A piece of the current message.
  void append(std::string_view piece);
  // The current message is complete (`text`: it was a text message); starts the next.
  Reply finish(bool text, Subscriptions& subscriptions);

  // Bytes kept of the current message (never more than the limit).
  std::size_t kept() const { return incoming_.size(); }

 private:
  std::size_t limit_;
  std::string incoming_;
  std::size_t received_ = 0;
  bool discarding_ = false;
};

}  // namespace libdrom::live::protocol
