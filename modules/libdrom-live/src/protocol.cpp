/*
 * Turns what a viewer client sends into subscription changes and status replies, and builds the
 * JSON and binary messages the server sends out. Text arrives in pieces at
 * MessageAssembler::append; finish hands the joined message to handleClientText, which checks its
 * nesting, parses it and picks a Handler function by its "op". Handler edits the caller's
 * Subscriptions in place and lists newly subscribed channels in the Reply. Refusals end in refuse,
 * which adds a status message and sets the reply's error flag.
 */
#include "libdrom/live/protocol.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace libdrom::live::protocol {
namespace {

using Json = nlohmann::json;
using recording::viewer::viewerChannels;

// Deeper nesting than any client message needs is refused before parsing.
constexpr int kMaxDepth = 16;
// Entries handled of one subscribe or unsubscribe; there are only so many channels.
constexpr std::size_t kMaxEntries = 64;

// Only spaces and tabs are cut, and an item made of nothing else comes back empty.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A plain scan that needs no valid JSON and no recursion, so it can run ahead of the parser.
// Brackets inside string literals do not count: the text "[[[" in quotes has depth 0.
bool tooDeep(std::string_view text) {
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (const char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // The 16th open bracket still passes; the 17th ends the scan at once.
      if (++depth > kMaxDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// A JSON number that is an integer in [0, 2^32).
std::optional<std::uint32_t> u32(const Json& value) {
  // The parser stores integers without a minus sign as unsigned, so the signed branch mostly sees
  // negative ones. A float such as 1.0 matches neither branch and is refused.
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v <= 0xffffffffu) return static_cast<std::uint32_t>(v);
  } else if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v >= 0 && v <= 0xffffffffLL) return static_cast<std::uint32_t>(v);
  }
  return std::nullopt;
}

// Only records the refusal; the caller still has to return or go on by itself.
void refuse(Reply& reply, Level level, std::string message) {
  reply.statuses.push_back(status(level, message));
  reply.error = true;
}

// Several refusals of one message become one status: the count and the first reason.
struct Refusals {
  std::size_t count = 0;
  std::string first;
  void add(std::string why) {
    // The old count is tested, so only the first reason is kept while later ones just raise the
    // count.
    if (count++ == 0) first = std::move(why);
  }
  void report(Reply& reply, std::string_view what) const {
    if (count == 0) return;
    std::string message = first;
    // Three refusals read as the first reason followed by "(and 2 more refused)".
    if (count > 1)
      message += " (and " + std::to_string(count - 1) + " more " + std::string(what) + ")";
    refuse(reply, Level::Error, message);
  }
};

}  // namespace

// Both functions work on byChannel_, which holds an optional subscription id for each channel
// index. A channel thus has at most one subscription, and the check in subscribe keeps an id from
// naming two channels. Entries are handled one by one: a refused entry neither undoes those before
// it nor stops those after it.
struct Handler {
  static void subscribe(const Json& message, Subscriptions& subs, Reply& reply) {
    const auto it = message.find("subscriptions");
    if (it == message.end() || !it->is_array()) {
      refuse(reply, Level::Error, "subscribe needs a \"subscriptions\" array");
      return;
    }
    // Tested before the loop, so an oversized list changes no subscription at all.
    if (it->size() > kMaxEntries) {
      refuse(reply, Level::Error,
             "subscribe with " + std::to_string(it->size()) + " entries refused: at most " +
                 std::to_string(kMaxEntries));
      return;
    }
    Refusals refusals;
    for (const Json& entry : *it) {
      if (!entry.is_object()) {
        refusals.add("a subscription must be an object {id, channelId}");
        continue;
      }
      const auto idField = entry.find("id");
      const auto channelField = entry.find("channelId");
      // The order matters: both iterators must be known to be valid before u32 dereferences them.
      if (idField == entry.end() || channelField == entry.end() || !u32(*idField) ||
          !u32(*channelField)) {
        refusals.add("a subscription needs an integer id and channelId in [0, 2^32)");
        continue;
      }
      const std::uint32_t id = *u32(*idField);
      const std::uint32_t channel = *u32(*channelField);
      // Channel ids start at 1 while indexes start at 0: id 3 is index 2, and the highest id
      // equals the channel count.
      if (channel == 0 || channel > kViewerChannelCount) {
        refusals.add("unknown channel id " + std::to_string(channel));
        continue;
      }
      const std::size_t index = channel - 1;
      // An empty optional never equals a number, so free slots do not clash with an id, not even
      // with id 0.
      const bool idTaken = std::any_of(subs.byChannel_.begin(), subs.byChannel_.end(),
                                       [&](const auto& s) { return s == id; });
      if (idTaken) {
        refusals.add("subscription id " + std::to_string(id) + " is already in use");
        continue;
      }
      // The existing subscription stays as it is; a client that wants another id for the channel
      // must unsubscribe first.
      if (subs.byChannel_[index]) {
        refusals.add("channel " + std::to_string(channel) + " is already subscribed (id " +
                     std::to_string(*subs.byChannel_[index]) + ")");
        continue;
      }
      subs.byChannel_[index] = id;
      // The reply carries the zero-based index, not the channel id the client sent.
      reply.subscribed.push_back(index);
    }
    refusals.report(reply, "refused");
  }

  static void unsubscribe(const Json& message, Subscriptions& subs, Reply& reply) {
    const auto it = message.find("subscriptionIds");
    if (it == message.end() || !it->is_array()) {
      refuse(reply, Level::Error, "unsubscribe needs a \"subscriptionIds\" array");
      return;
    }
    if (it->size() > kMaxEntries) {
      refuse(reply, Level::Error,
             "unsubscribe with " + std::to_string(it->size()) + " entries refused: at most " +
                 std::to_string(kMaxEntries));
      return;
    }
    Refusals refusals;
    for (const Json& entry : *it) {
      const auto id = u32(entry);
      if (!id) {
        refusals.add("a subscription id must be an integer in [0, 2^32)");
        continue;
      }
      // The list names subscription ids, not channel ids, so the slot has to be searched for.
      auto found = std::find(subs.byChannel_.begin(), subs.byChannel_.end(), *id);
      if (found == subs.byChannel_.end()) {
        refusals.add("unknown subscription id " + std::to_string(*id));
        continue;
      }
      // The slot is free at once, so an id listed twice in one message is refused the second time
      // as unknown.
      found->reset();
    }
    refusals.report(reply, "refused");
  }
};

// The client's order decides: the first item it offers that matches either known name wins. An
// empty result means none matched. The constant is returned rather than the item, so the result
// does not point into the caller's text.
std::string_view chooseSubprotocol(std::string_view offered) {
  while (!offered.empty()) {
    const auto comma = offered.find(',');
    // Without a comma the length is npos, and substr then takes all that is left.
    const std::string_view item = trim(offered.substr(0, comma));
    if (item == kSubprotocolV1) return kSubprotocolV1;
    if (item == kSubprotocolSdk) return kSubprotocolSdk;
    if (comma == std::string_view::npos) break;
    offered.remove_prefix(comma + 1);
  }
  return {};
}

// Both arguments must be valid UTF-8, since dump() throws on anything else by default.
std::string serverInfo(std::string_view name, std::string_view sessionId) {
  Json info{{"op", "serverInfo"},
            {"name", name},
            {"capabilities", Json::array({"time"})},
            {"supportedEncodings", Json::array({"json"})},
            {"metadata", Json::object({{"read_only", "true"}})},
            {"sessionId", sessionId}};
  return info.dump();
}

std::string advertise() {
  Json channels = Json::array();
  for (const auto& c : viewerChannels()) {
    // A braced list made only of pairs that begin with a string becomes a JSON object, not an
    // array.
    channels.push_back({{"id", channelId(recording::viewer::index(c.channel))},
                        {"topic", c.topic},
                        {"encoding", "json"},
                        {"schemaName", c.schema_name},
                        {"schema", c.schema},
                        {"schemaEncoding", "jsonschema"}});
  }
  return Json{{"op", "advertise"}, {"channels", std::move(channels)}}.dump();
}

std::string status(Level level, std::string_view message) {
  // The message can hold a UTF-8 character cut in half, as handleClientText shortens an unknown op
  // by bytes. The replace handler writes a substitute character where the default would throw.
  return Json{{"op", "status"}, {"level", static_cast<int>(level)}, {"message", message}}.dump(
      -1, ' ', false, Json::error_handler_t::replace);
}

// Byte 0 is the opcode, bytes 1 to 4 the subscription id and bytes 5 to 12 the time, both
// little-endian whatever the host's byte order. Subscription 258 is written as 2, 1, 0, 0.
void messageHeader(std::array<std::uint8_t, kMessageHeaderBytes>& out, std::uint32_t subscription,
                   std::uint64_t time) {
  out[0] = kMessageData;
  for (int i = 0; i < 4; ++i) out[1 + i] = static_cast<std::uint8_t>(subscription >> (8 * i));
  for (int i = 0; i < 8; ++i) out[5 + i] = static_cast<std::uint8_t>(time >> (8 * i));
}

// The same little-endian time as in messageHeader, but straight after the opcode because there is
// no subscription id.
void timeMessage(std::array<std::uint8_t, kTimeBytes>& out, std::uint64_t time) {
  out[0] = kTime;
  for (int i = 0; i < 8; ++i) out[1 + i] = static_cast<std::uint8_t>(time >> (8 * i));
}

std::size_t Subscriptions::count() const {
  return static_cast<std::size_t>(std::count_if(byChannel_.begin(), byChannel_.end(),
                                                [](const auto& s) { return s.has_value(); }));
}

Reply handleClientText(std::string_view text, Subscriptions& subscriptions) {
  Reply reply;
  if (tooDeep(text)) {
    refuse(reply, Level::Error, "client message nested deeper than " + std::to_string(kMaxDepth));
    return reply;
  }
  // With exceptions turned off, bad input gives a discarded value, which has to be tested before
  // anything else is done with it.
  const Json message = Json::parse(text.begin(), text.end(), nullptr, false);
  if (message.is_discarded()) {
    refuse(reply, Level::Error, "client message is not valid JSON");
    return reply;
  }
  if (!message.is_object()) {
    refuse(reply, Level::Error, "client message must be a JSON object with an \"op\"");
    return reply;
  }
  const auto op = message.find("op");
  if (op == message.end() || !op->is_string()) {
    refuse(reply, Level::Error, "client message has no \"op\" string");
    return reply;
  }
  // Refers to the string inside message, so it is valid only as long as message lives.
  const auto& name = op->get_ref<const std::string&>();
  if (name == "subscribe") {
    Handler::subscribe(message, subscriptions, reply);
  } else if (name == "unsubscribe") {
    Handler::unsubscribe(message, subscriptions, reply);
  } else if (name == "advertise" || name == "unadvertise" || name == "getParameters" ||
             name == "setParameters" || name == "subscribeParameterUpdates" ||
             name == "unsubscribeParameterUpdates" || name == "subscribeConnectionGraph" ||
             name == "unsubscribeConnectionGraph" || name == "fetchAsset" ||
             name == "subscribeServices" || name == "serviceCallRequest") {
    refuse(reply, Level::Error, "\"" + name + "\" is not supported: this server is read-only");
  } else {
    // Cut to 40 bytes so that a client cannot make the status as long as its own op.
    std::string shown = name.substr(0, 40);
    refuse(reply, Level::Error, "unknown op \"" + shown + "\"");
  }
  return reply;
}

void MessageAssembler::append(std::string_view piece) {
  // Counts on even while discarding, so that finish can report the full size of the refused
  // message.
  received_ += piece.size();
  if (discarding_) return;
  // A message of exactly limit_ bytes is still accepted.
  if (incoming_.size() + piece.size() > limit_) {
    discarding_ = true;
    incoming_.clear();
    // clear() alone keeps the capacity, and the rest of the message will not be stored anyway.
    incoming_.shrink_to_fit();
    return;
  }
  incoming_.append(piece);
}

// Must be called once at the end of each message: whatever the outcome, it resets the state for
// the next one. Size is tested before type, so an oversized binary message is reported for its
// size.
Reply MessageAssembler::finish(bool text, Subscriptions& subscriptions) {
  Reply reply;
  if (discarding_) {
    refuse(reply, Level::Error,
           "client message of " + std::to_string(received_) + " bytes refused: at most " +
               std::to_string(limit_));
  } else if (!text) {
    refuse(reply, Level::Error,
           "binary client messages are not supported: this server is read-only");
  } else {
    reply = handleClientText(incoming_, subscriptions);
  }
  incoming_.clear();
  // A small buffer is kept for the next message; one above 4096 bytes is given back.
  if (incoming_.capacity() > 4096) incoming_.shrink_to_fit();
  discarding_ = false;
  received_ = 0;
  return reply;
}

}  // namespace libdrom::live::protocol
