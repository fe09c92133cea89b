// Feeds arbitrary bytes to the live server's side of a WebSocket as a client's frames, through
// the same WebSocket implementation and message assembly the server uses (in memory, no
// network): the first byte chooses whether the rest goes in raw (the frame parser's errors) or
// is cut into well-formed masked frames of fuzzed opcodes, flags and sizes (fragmented and
// interleaved control messages). Every complete message must earn valid status messages only,
// the assembler never holds more than its limit, and no exception may escape but the
// stream's own errors.

#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "libdrom/live/protocol.hpp"

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace protocol = libdrom::live::protocol;

constexpr std::size_t kLimit = 1024;

// Well-formed client frames from the input: each takes a flags byte (FIN, opcode), a length
// byte and that many payload bytes, masked with a fixed key.
std::string frames(std::string_view input) {
  std::string out;
  std::size_t i = 0;
  while (i + 2 <= input.size()) {
    const auto flags = static_cast<std::uint8_t>(input[i]);
    const std::size_t length =
        std::min<std::size_t>(static_cast<std::uint8_t>(input[i + 1]), input.size() - i - 2);
    const std::string_view payload = input.substr(i + 2, length);
    i += 2 + length;
    out += static_cast<char>(flags & 0x8f);
    out += static_cast<char>(0x80 | length);
    const char key[4] = {0x12, 0x34, 0x56, 0x78};
    out.append(key, 4);
    for (std::size_t k = 0; k < payload.size(); ++k) {
      out += static_cast<char>(payload[k] ^ key[k % 4]);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const bool raw = (data[0] & 1) != 0;

  boost::asio::io_context ioc;
  beast::test::stream client(ioc);
  beast::test::stream server(ioc);
  client.connect(server);
  websocket::stream<beast::test::stream&> ws(server);
  ws.read_message_max(0);
  ws.auto_fragment(false);

  http::request<http::empty_body> upgrade(http::verb::get, "/", 11);
  upgrade.set(http::field::host, "x");
  upgrade.set(http::field::connection, "Upgrade");
  upgrade.set(http::field::upgrade, "websocket");
  upgrade.set(http::field::sec_websocket_version, "13");
  upgrade.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  upgrade.set(http::field::sec_websocket_protocol, "foxglove.websocket.v1");
  beast::error_code ec;
  ws.accept(upgrade, ec);
  if (ec) std::abort();

  const std::string bytes = raw ? std::string(input) : frames(input);
  client.write_some(boost::asio::buffer(bytes), ec);
  client.close();  // the server reads to the end of what was sent

  protocol::MessageAssembler assembler(kLimit);
  protocol::Subscriptions subs;
  char chunk[256];
  for (;;) {
    const std::size_t n = ws.read_some(boost::asio::buffer(chunk), ec);
    if (ec) break;
    assembler.append(std::string_view(chunk, n));
    if (assembler.kept() > kLimit) std::abort();
    if (ws.is_message_done()) {
      const protocol::Reply reply = assembler.finish(ws.got_text(), subs);
      for (const std::string& status : reply.statuses) {
        const auto json = nlohmann::json::parse(status, nullptr, false);
        if (json.is_discarded() || json["op"] != "status") std::abort();
      }
      if (reply.error && reply.statuses.empty()) std::abort();
    }
  }
  return 0;
}
