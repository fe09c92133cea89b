/*
 * Decides how an HTTP request is answered, without touching a socket. A request reduced to its
 * method, target, upgrade flag and offered subprotocols goes through route() to an outcome, which
 * the first two functions turn into a status and a plain text. parseRequest() runs the whole path
 * over a string of bytes; the live server feeds route() and refusal() from its own parser, so both
 * places must reduce a request alike. Nothing is remembered between calls.
 */
#include "libdrom/live/http_request.hpp"

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "libdrom/live/protocol.hpp"

namespace libdrom::live::request {

namespace http = boost::beast::http;

int statusCode(Outcome outcome) {
  switch (outcome) {
    case Outcome::Page:
    case Outcome::Recording:
    case Outcome::Status:
    case Outcome::History:
      return 200;
    case Outcome::Upgrade:
      return 101;
    case Outcome::NotFound:
      return 404;
    case Outcome::MethodNotAllowed:
      return 405;
    case Outcome::NoSubprotocol:
    case Outcome::BadRequest:
      return 400;
    case Outcome::UriTooLong:
      return 414;
    case Outcome::HeadersTooLarge:
      return 431;
    // Zero is no HTTP status, so it must not be sent as one.
    case Outcome::Incomplete:
      return 0;
  }
  return 0;
}

std::string_view refusalText(Outcome outcome) {
  switch (outcome) {
    case Outcome::NotFound:
      return "not found\n";
    case Outcome::MethodNotAllowed:
      return "only GET is served here\n";
    case Outcome::NoSubprotocol:
      return "offer the subprotocol foxglove.websocket.v1 or foxglove.sdk.v1\n";
    case Outcome::BadRequest:
      return "not an HTTP request this server understands\n";
    case Outcome::UriTooLong:
      return "the request's URL is longer than this server reads (2 KiB)\n";
    case Outcome::HeadersTooLarge:
      return "the request's headers are larger than this server reads (8 KiB)\n";
    default:
      return {};
  }
}

// The order of the checks picks the answer: an overlong target wins over a wrong method, and POST
// /nowhere gets 405, not 404. Upgrades are settled before the path is looked at, so a WebSocket is
// accepted on any target.
Outcome route(const Request& request) {
  if (request.target.size() > kTargetLimit) return Outcome::UriTooLong;
  if (!request.get && !request.head) return Outcome::MethodNotAllowed;
  if (request.upgrade) {
    return protocol::chooseSubprotocol(request.subprotocols).empty() ? Outcome::NoSubprotocol
                                                                     : Outcome::Upgrade;
  }
  const std::string_view target = request.target;
  // Only the page takes a query: "/?a=1" is the page, while "/status.json?a=1" is not found.
  if (target == "/" || target == "/index.html" || target.starts_with("/?")) return Outcome::Page;
  if (target == "/recording.json") return Outcome::Recording;
  if (target == "/status.json") return Outcome::Status;
  if (target == "/history.json") return Outcome::History;
  return Outcome::NotFound;
}

Outcome refusal(bool tooLarge, std::string_view target) {
  if (!tooLarge) return Outcome::BadRequest;
  // The target is still empty when the limit struck inside the request line, so the URL itself was
  // too long.
  return target.empty() || target.size() > kTargetLimit ? Outcome::UriTooLong
                                                        : Outcome::HeadersTooLarge;
}

Parsed parseRequest(std::string_view bytes) {
  http::request_parser<http::empty_body> parser;
  parser.header_limit(kHeaderLimit);
  parser.eager(false);
  Parsed parsed;
  std::string_view rest = bytes;
  // As the server reads a connection: the whole message, header and (refused) body.
  while (!parser.is_done()) {
    boost::beast::error_code ec;
    const std::size_t used = parser.put(boost::asio::buffer(rest.data(), rest.size()), ec);
    rest.remove_prefix(used);
    // Without the second test, a call that consumes nothing and reports no error would repeat
    // forever.
    if (ec == http::error::need_more || (!ec && used == 0)) return parsed;
    if (ec) {
      // The parser also says its header limit is exceeded for some malformed header lines
      // well short of it: only a request that reached the limit is too large.
      const bool tooLarge = ec == http::error::header_limit && bytes.size() >= kHeaderLimit;
      parsed.outcome = refusal(tooLarge, parser.get().target());
      return parsed;
    }
  }
  const auto& message = parser.get();
  Request request;
  request.get = message.method() == http::verb::get;
  request.head = message.method() == http::verb::head;
  request.target = message.target();
  request.upgrade = boost::beast::websocket::is_upgrade(message);
  // A missing header reads as an empty list; of a repeated header, only the first is seen.
  const auto offered = message[http::field::sec_websocket_protocol];
  request.subprotocols = std::string_view(offered.data(), offered.size());
  parsed.outcome = route(request);
  if (parsed.outcome == Outcome::Upgrade) {
    parsed.subprotocol = std::string(protocol::chooseSubprotocol(request.subprotocols));
  }
  return parsed;
}

}  // namespace libdrom::live::request
