// Feeds arbitrary bytes to the live server's reading of a connection's HTTP request, as a client
// would send them: every input gets an answer the server can send (a known status with a body
// for each refusal) or waits for more, an upgrade names a subprotocol the server speaks, and a
// request no larger than the limits is never called too large.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "libdrom/live/http_request.hpp"
#include "libdrom/live/protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace request = libdrom::live::request;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const request::Parsed parsed = request::parseRequest(bytes);
  const int status = request::statusCode(parsed.outcome);
  if (parsed.outcome == request::Outcome::Incomplete) {
    if (status != 0) std::abort();
    return 0;
  }
  if (status < 100 || status > 599) std::abort();
  if (status >= 400 && request::refusalText(parsed.outcome).empty()) std::abort();
  if (parsed.outcome == request::Outcome::Upgrade) {
    if (libdrom::live::protocol::chooseSubprotocol(parsed.subprotocol) != parsed.subprotocol ||
        parsed.subprotocol.empty()) {
      std::abort();
    }
  } else if (!parsed.subprotocol.empty()) {
    std::abort();
  }
  if (parsed.outcome == request::Outcome::HeadersTooLarge && size < request::kHeaderLimit) {
    std::abort();
  }
  return 0;
}
