#pragma once
// What the live server answers a connection's HTTP request, without a network: the page, the
// recording's document, the server's status, a WebSocket upgrade, or a refusal with its status
// code. The server reads the request with the same parser and limits as parseRequest(), so a
// test or a fuzzer can hand it raw bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace libdrom::live::request {

// The request line and headers together; longer requests are refused (414 or 431).
inline constexpr std::size_t kHeaderLimit = 8 * 1024;
// The request target alone; longer targets are refused (414).
inline constexpr std::size_t kTargetLimit = 2 * 1024;

enum class Outcome : std::uint8_t {
  Page,              // 200, the page
  Recording,         // 200 or 404, the served recording's document
  Status,            // 200, the server's status as JSON
  History,           // 200, the run so far as JSON (for a page that connects late)
  Upgrade,           // 101 unless the viewer cap is reached (503)
  NotFound,          // 404
  MethodNotAllowed,  // 405
  NoSubprotocol,     // 400: an upgrade offering no subprotocol the server speaks
  BadRequest,        // 400: not a request this server can parse
  UriTooLong,        // 414
  HeadersTooLarge,   // 431
  Incomplete,        // the bytes end before the request does
};

// The status code sent for an outcome (101 for an upgrade).
int statusCode(Outcome outcome);
// The plain-text body of a refusal (empty for what is not one).
std::string_view refusalText(Outcome outcome);

// A request read whole, as far as the server looks at it.
struct Request {
  bool get = false;   // GET
  bool head = false;  // HEAD
  std::string_view target;
  bool upgrade = false;           // a WebSocket upgrade request
  std::string_view subprotocols;  // Sec-WebSocket-Protocol, as offered
};

// What a complete request asks for (the viewer cap is the server's to judge).
Outcome route(const Request& request);

// A request the parser gave up on: `tooLarge` when the header outgrew kHeaderLimit, otherwise a
// malformed request (400). `target` is the request line's target once the parser has read that
// line (empty before): a header too large before its request line was read, or with a target
// over kTargetLimit, is a URL too long (414); otherwise the headers are too large (431).
Outcome refusal(bool tooLarge, std::string_view target);

struct Parsed {
  Outcome outcome = Outcome::Incomplete;
  std::string subprotocol;  // chosen for an upgrade
};

// The whole exchange from the bytes a client sent, as the server reads its connection.
Parsed parseRequest(std::string_view bytes);

}  // namespace libdrom::live::request
