// The live view without a browser: the protocol's client-message handling, the server's
// options, its ring under a flood, the tee, and a recording turned into viewer messages. The
// network side is exercised end to end by tests/python/test_live.py with an independent client.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "libdrom/live/http_request.hpp"
#include "libdrom/live/live_server.hpp"
#include "libdrom/live/protocol.hpp"
#include "libdrom/live/recording_document.hpp"
#include "libdrom/live/tee_recorder.hpp"
#include "libdrom/recording/log_records.hpp"

namespace libdrom::live {
namespace {

using recording::viewer::ViewerChannel;

// The choice follows the client's order, not the server's preference: the same two names offered
// in opposite orders give opposite answers. An empty result means no common subprotocol, which is
// a normal return and not an error.
TEST(Protocol, ChoosesTheFirstOfferedSubprotocolItSpeaks) {
  // Names are compared as whole items after the commas are split and the spaces around them
  // dropped. So "foxglove.websocket.v10" does not match by its prefix, "foxglove.sdk.v1 " with a
  // trailing space does match, and ",,," yields nothing but empty items.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"foxglove.websocket.v1", "foxglove.websocket.v1"},
      {"foxglove.sdk.v1", "foxglove.sdk.v1"},
      {"chat, foxglove.sdk.v1 ,foxglove.websocket.v1", "foxglove.sdk.v1"},
      {"foxglove.websocket.v1,foxglove.sdk.v1", "foxglove.websocket.v1"},
      {"", ""},
      {"chat", ""},
      {"foxglove.websocket.v10", ""},
      {",,,", ""},
  };
  for (const auto& [offer, chosen] : cases) {
    EXPECT_EQ(protocol::chooseSubprotocol(offer), chosen) << offer;
  }
}

TEST(Protocol, BinaryHeadersAreLittleEndian) {
  std::array<std::uint8_t, protocol::kMessageHeaderBytes> header{};
  protocol::messageHeader(header, 0x01020304u, 0x0102030405060708ull);
  // Thirteen bytes: the opcode 1, the 32-bit number in four bytes and the 64-bit one in eight,
  // lowest byte first. 0x01020304 therefore becomes 4, 3, 2, 1. Each byte of a number differs from
  // the others, so a swapped pair cannot pass unnoticed.
  EXPECT_EQ(header, (std::array<std::uint8_t, 13>{1, 4, 3, 2, 1, 8, 7, 6, 5, 4, 3, 2, 1}));
  std::array<std::uint8_t, protocol::kTimeBytes> time{};
  protocol::timeMessage(time, 0x1122334455667788ull);
  // Nine bytes: the opcode 2 and then the 64-bit time, lowest byte first, so 0x88 leads and 0x11
  // ends.
  EXPECT_EQ(time, (std::array<std::uint8_t, 9>{2, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}));
}

TEST(Protocol, AdvertisesEveryViewerChannelWithItsSchema) {
  const auto advertise = nlohmann::json::parse(protocol::advertise());
  EXPECT_EQ(advertise["op"], "advertise");
  ASSERT_EQ(advertise["channels"].size(), recording::viewer::kViewerChannelCount);
  for (const auto& channel : advertise["channels"]) {
    EXPECT_EQ(channel["encoding"], "json");
    EXPECT_EQ(channel["schemaEncoding"], "jsonschema");
    EXPECT_TRUE(channel["schemaName"].get<std::string>().starts_with("foxglove."));
    // The schema travels as a string that itself holds JSON, so it needs a second parse. Passing
    // false for exceptions makes a bad schema come back as a discarded value, which fails this
    // check instead of throwing out of the test.
    EXPECT_FALSE(
        nlohmann::json::parse(channel["schema"].get<std::string>(), nullptr, false).is_discarded());
  }
}

// Each client message in turn, against one client's subscriptions: the status it earns (a
// substring; empty: none) and how many channels it holds afterwards.
TEST(Protocol, ClientMessagesChangeOnlySubscriptionsAndBadOnesEarnAStatus) {
  struct Case {
    std::string message;
    std::string status;
    std::size_t subscribed;
  };
  // The rows build on each other, so their order matters. The first subscribes to channels 1 and 3
  // under ids 1 and 2, and the refused rows after it must leave the count at 2. The unsubscribe of
  // 2 and 77 is applied in part: 2 goes, 77 earns the status, and 1 remains for the last row to
  // remove. 4294967296 is 2 to the power 32, one more than a 32-bit id can hold.
  const std::vector<Case> cases = {
      {R"({"op":"subscribe","subscriptions":[{"id":1,"channelId":1},{"id":2,"channelId":3}]})", "",
       2},
      {R"({"op":"subscribe","subscriptions":[{"id":1,"channelId":2}]})", "already in use", 2},
      {R"({"op":"subscribe","subscriptions":[{"id":9,"channelId":1}]})", "already subscribed", 2},
      {R"({"op":"subscribe","subscriptions":[{"id":9,"channelId":99}]})", "unknown channel id 99",
       2},
      {R"({"op":"subscribe","subscriptions":[{"id":9,"channelId":0}]})", "unknown channel id 0", 2},
      {R"({"op":"subscribe","subscriptions":[{"id":-1,"channelId":2}]})", "integer id", 2},
      {R"({"op":"subscribe","subscriptions":[{"id":1.5,"channelId":2}]})", "integer id", 2},
      {R"({"op":"subscribe","subscriptions":[{"id":4294967296,"channelId":2}]})", "integer id", 2},
      {R"({"op":"subscribe","subscriptions":[7]})", "must be an object", 2},
      {R"({"op":"subscribe","subscriptions":{}})", "\"subscriptions\" array", 2},
      {R"({"op":"subscribe"})", "\"subscriptions\" array", 2},
      {R"({"op":"unsubscribe","subscriptionIds":[2, 77]})", "unknown subscription id 77", 1},
      {R"({"op":"unsubscribe","subscriptionIds":"all"})", "\"subscriptionIds\" array", 1},
      {R"({"op":"advertise","channels":[]})", "read-only", 1},
      {R"({"op":"setParameters","parameters":[]})", "read-only", 1},
      {R"({"op":"reboot"})", "unknown op \"reboot\"", 1},
      {R"({"op":7})", "no \"op\" string", 1},
      {R"([])", "JSON object", 1},
      {R"({"op":"subscribe",)", "not valid JSON", 1},
      {"", "not valid JSON", 1},
      {std::string(100, '[') + std::string(100, ']'), "nested deeper", 1},
      {R"({"op":"unsubscribe","subscriptionIds":[1]})", "", 0},
  };
  // Shared by all rows on purpose. With a fresh set for each row, the second one would find id 1
  // free, and "already in use" could not be provoked.
  protocol::Subscriptions subs;
  for (const Case& c : cases) {
    const protocol::Reply reply = protocol::handleClientText(c.message, subs);
    if (c.status.empty()) {
      EXPECT_TRUE(reply.statuses.empty()) << c.message;
      EXPECT_FALSE(reply.error) << c.message;
    } else {
      // Fatal, because the next line reads the first status and would index an empty list if there
      // were none.
      ASSERT_EQ(reply.statuses.size(), 1u) << c.message;
      const auto status = nlohmann::json::parse(reply.statuses[0]);
      EXPECT_EQ(status["op"], "status");
      // Level 2 is the protocol's error level; 0 is information and 1 a warning.
      EXPECT_EQ(status["level"], 2);
      // The search runs on the parsed text, not on the raw reply. Some expected substrings contain
      // quotation marks, which the raw JSON would hold in escaped form, and they would not be
      // found there.
      EXPECT_NE(status["message"].get<std::string>().find(c.status), std::string::npos)
          << c.message << " -> " << status["message"];
    }
    EXPECT_EQ(subs.count(), c.subscribed) << c.message;
  }
}

TEST(Protocol, ManyRefusalsInOneMessageEarnOneStatus) {
  std::string message = R"({"op":"subscribe","subscriptions":[)";
  // Exactly 64 entries, the most one message may carry, each naming a channel that does not exist.
  // The message as a whole is therefore accepted and its entries are refused one by one.
  for (int i = 0; i < 64; ++i) {
    message +=
        (i ? "," : "") + std::string(R"({"id":)") + std::to_string(i) + R"(,"channelId":1000})";
  }
  message += "]}";
  protocol::Subscriptions subs;
  const auto reply = protocol::handleClientText(message, subs);
  ASSERT_EQ(reply.statuses.size(), 1u);
  // The 64 refusals are folded into a single status: one is described and the other 63 are
  // counted. Without this a small message could make the server queue 64 replies.
  EXPECT_NE(reply.statuses[0].find("and 63 more"), std::string::npos);
  // Past the entry limit the whole message is refused.
  message.insert(message.find('[') + 1, R"({"id":500,"channelId":1},)");
  // The inserted entry is the 65th and would be valid alone, since channel 1 exists and id 500 is
  // free. It stands first, so a handler that applied entries before checking their number would
  // already have subscribed it.
  EXPECT_NE(protocol::handleClientText(message, subs).statuses.at(0).find("at most 64"),
            std::string::npos);
  // Zero shows that a message past the limit is refused before any entry takes effect, unlike a
  // message within the limit, whose good entries are applied beside the bad ones.
  EXPECT_EQ(subs.count(), 0u);
}

// A client's message arrives in pieces: the assembler keeps at most its limit of one message,
// and each complete message earns one answer; the next message starts afresh.
TEST(Protocol, MessagesAssembledFromPiecesAreAnsweredWholeAndOversizedOnesRefused) {
  struct Case {
    std::vector<std::string> pieces;
    bool text;
    std::string status;  // a substring of the one status expected; empty: none
    std::size_t subscribed;
  };
  const std::string subscribe = R"({"op":"subscribe","subscriptions":[{"id":1,"channelId":1}]})";
  // The limit used below is 256 bytes. The second row cuts the message in the middle of tokens, so
  // pieces cannot be parsed singly. In the fourth, neither piece of 200 exceeds the limit but
  // together they do, and the status must name the full 400, so the size is counted on after bytes
  // stop being kept. A message without pieces is empty text, which is not JSON.
  const std::vector<Case> cases = {
      {{subscribe}, true, "", 1},
      {{subscribe.substr(0, 10), subscribe.substr(10, 20), subscribe.substr(30)}, true, "", 1},
      {{subscribe}, false, "binary client messages are not supported", 0},
      {{std::string(200, ' '), std::string(200, ' ')},
       true,
       "client message of 400 bytes refused",
       0},
      {{std::string(300, 'x')}, true, "at most 256", 0},
      {{}, true, "not valid JSON", 0},
  };
  for (const Case& c : cases) {
    protocol::MessageAssembler assembler(256);
    protocol::Subscriptions subs;
    for (const std::string& piece : c.pieces) {
      assembler.append(piece);
      // Checked after each piece and not just at the end, because the bound on memory has to hold
      // while a message is still arriving.
      EXPECT_LE(assembler.kept(), 256u);
    }
    const auto reply = assembler.finish(c.text, subs);
    if (c.status.empty()) {
      EXPECT_TRUE(reply.statuses.empty()) << c.pieces.size();
    } else {
      ASSERT_EQ(reply.statuses.size(), 1u) << c.status;
      EXPECT_NE(reply.statuses[0].find(c.status), std::string::npos) << reply.statuses[0];
      EXPECT_TRUE(reply.error);
    }
    EXPECT_EQ(subs.count(), c.subscribed) << c.status;
    // After a refused message, a good one is handled as usual.
    assembler.append(R"({"op":"unsubscribe","subscriptionIds":[]})");
    // Bytes left over from the message before would make this one invalid JSON or push it past the
    // limit, and either would earn a status. An unsubscribe with an empty list is valid and
    // changes nothing, so silence is the right answer.
    EXPECT_TRUE(assembler.finish(true, subs).statuses.empty()) << c.status;
  }
}

// What the server answers the bytes of a connection's request.
TEST(HttpRequest, EachRequestGetsItsAnswerAndOversizedOnesTheirStatus) {
  using request::Outcome;
  // Left without the blank line that ends the headers, so that a case can add its own header
  // first. Appending just "\r\n" completes the request with no subprotocol offered.
  const std::string upgrade =
      "GET / HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  // With the leading slash this is one character longer than the limit.
  const std::string longTarget = "/" + std::string(request::kTargetLimit, 'a');
  struct Case {
    std::string bytes;
    Outcome outcome;
    int status;
  };
  // Where a request grows too large decides its status: in the request line it is 414, in the
  // headers 431. The endless "GET /aaa..." has no line end, yet it must be refused and not
  // reported as Incomplete, or the server would go on waiting for it. Incomplete has status 0
  // because there is nothing to answer yet.
  const std::vector<Case> cases = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", Outcome::Page, 200},
      {"GET /?t=1 HTTP/1.0\r\n\r\n", Outcome::Page, 200},
      {"HEAD /index.html HTTP/1.1\r\n\r\n", Outcome::Page, 200},
      {"GET /recording.json HTTP/1.1\r\n\r\n", Outcome::Recording, 200},
      {"GET /status.json HTTP/1.1\r\n\r\n", Outcome::Status, 200},
      {"GET /history.json HTTP/1.1\r\n\r\n", Outcome::History, 200},
      {"GET /../etc/passwd HTTP/1.1\r\n\r\n", Outcome::NotFound, 404},
      {"POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", Outcome::MethodNotAllowed, 405},
      {upgrade + "Sec-WebSocket-Protocol: chat, foxglove.sdk.v1\r\n\r\n", Outcome::Upgrade, 101},
      {upgrade + "\r\n", Outcome::NoSubprotocol, 400},
      {"GET / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", Outcome::BadRequest, 400},
      {"HELLO\r\n\r\n", Outcome::BadRequest, 400},
      {"GET " + longTarget + " HTTP/1.1\r\n\r\n", Outcome::UriTooLong, 414},
      {"GET /" + std::string(request::kHeaderLimit, 'a'), Outcome::UriTooLong, 414},
      {"GET / HTTP/1.1\r\nX-Big: " + std::string(request::kHeaderLimit, 'b') + "\r\n\r\n",
       Outcome::HeadersTooLarge, 431},
      {"GET / HTTP/1.1\r\nHost: x\r\n", Outcome::Incomplete, 0},
      {"", Outcome::Incomplete, 0},
  };
  for (const Case& c : cases) {
    const auto parsed = request::parseRequest(c.bytes);
    EXPECT_EQ(parsed.outcome, c.outcome) << c.bytes.substr(0, 60);
    EXPECT_EQ(request::statusCode(parsed.outcome), c.status) << c.bytes.substr(0, 60);
    if (c.status >= 400) {
      EXPECT_FALSE(request::refusalText(parsed.outcome).empty());
    }
  }
  // The table compares outcomes alone; this checks that the chosen name is handed on with the
  // parsed request, since the upgrade answer has to repeat it to the client.
  EXPECT_EQ(request::parseRequest(upgrade + "Sec-WebSocket-Protocol: foxglove.sdk.v1\r\n\r\n")
                .subprotocol,
            "foxglove.sdk.v1");
}

TEST(LiveServer, RefusesOptionsItCannotUse) {
  // Each entry spoils one option and names it as the error must. Several values are positive but
  // still too small, such as a queue of 1 message or a poll period of 1 microsecond, so a test
  // against zero would not do. NaN needs its own care, since a plain range comparison with it is
  // false. The host may not carry a port, which has its own option.
  const std::vector<std::pair<std::string, std::function<void(LiveServerOptions&)>>> cases = {
      {"max_clients", [](LiveServerOptions& o) { o.max_clients = 0; }},
      {"max_client_message_bytes", [](LiveServerOptions& o) { o.max_client_message_bytes = 10; }},
      {"client_queue_messages", [](LiveServerOptions& o) { o.client_queue_messages = 1; }},
      {"client_queue_bytes", [](LiveServerOptions& o) { o.client_queue_bytes = 100; }},
      {"event_capacity", [](LiveServerOptions& o) { o.event_capacity = 2; }},
      {"cloud_hz", [](LiveServerOptions& o) { o.cloud_hz = std::nan(""); }},
      {"max_cloud_particles", [](LiveServerOptions& o) { o.max_cloud_particles = 0; }},
      {"poll_period_us", [](LiveServerOptions& o) { o.poll_period_us = 1; }},
      {"max_handshakes", [](LiveServerOptions& o) { o.max_handshakes = 0; }},
      {"handshake_timeout_ms", [](LiveServerOptions& o) { o.handshake_timeout_ms = 5; }},
      {"name", [](LiveServerOptions& o) { o.name.clear(); }},
      {"host", [](LiveServerOptions& o) { o.host = "localhost:80"; }},
  };
  for (const auto& [name, spoil] : cases) {
    // Fresh defaults each time, so that the one spoiled option is the sole cause of the refusal.
    LiveServerOptions options;
    spoil(options);
    try {
      LiveServer server(options);
      // Reached when the constructor returns normally. An exception of another type passes the
      // handler below and fails the test too.
      ADD_FAILURE() << name << " was accepted";
    } catch (const std::invalid_argument& error) {
      EXPECT_NE(std::string(error.what()).find(name), std::string::npos) << error.what();
    }
  }
}

TEST(LiveServer, BindsAnEphemeralPortAndAPortInUseNamesTheAddress) {
  LiveServer first;
  // Fatal, because port 0 asks the system to pick a free port: copied into the second server's
  // options, it would let that server bind and the test would prove nothing.
  ASSERT_NE(first.port(), 0);
  LiveServerOptions same;
  same.port = first.port();
  try {
    LiveServer second(same);
    ADD_FAILURE() << "a second server bound the same port";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("127.0.0.1:" + std::to_string(first.port())),
              std::string::npos);
  }
  // Called twice because stopping a stopped server must do no harm.
  first.stop();
  first.stop();
  EXPECT_TRUE(first.stopped());
}

// A service flooding a server whose thread is slow to come: the ring drops and counts, the
// service's calls never wait.
TEST(LiveServer, AFullRingDropsEventsInsteadOfBlockingTheService) {
  LiveServerOptions options;
  // A ring of 8 and a poll period of a full second: the loop below is over long before the
  // server's thread comes to empty the ring. Of 100 events 8 fit, so at least 92 are dropped.
  options.event_capacity = 8;
  options.poll_period_us = 1'000'000;
  LiveServer server(options);
  localization::ParticleFilter filter;
  localization::OdometryTracker tracker;
  filter.seed(Pose{});
  server.attached(filter, tracker);
  for (int i = 0; i < 100; ++i) {
    server.odometryApplied(Pose{}, localization::OdometryStep{}, filter);
  }
  const auto stats = server.stats();
  // Inputs are counted when they are offered, whether or not the ring had room, so the count stays
  // 100 while most events are lost.
  EXPECT_EQ(stats.inputs, 100u);
  EXPECT_GE(stats.events_dropped, 100u - 8u);
}

// A loopback TCP connection to a server, with a receive timeout so that a broken server fails
// the test instead of hanging it.
class Connection {
 public:
  // A failed connect does not throw; it is kept in connected_, and a test that depends on it has
  // to ask.
  explicit Connection(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval timeout{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Connection() { ::close(fd_); }
  // A copy would close the same descriptor a second time, perhaps after the system had given its
  // number to another socket.
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool connected() const { return connected_; }
  // The server has closed its end (the next read finds the end, or a reset), rather than the
  // read timing out.
  bool closedByServer() {
    char byte;
    const ssize_t n = ::recv(fd_, &byte, 1, 0);
    // A read that times out also returns a negative value, but with another errno, so it counts as
    // not closed. So does a byte that arrives, which this call consumes.
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }
  // Sends `request` and returns all the server answered before closing.
  std::string exchange(const std::string& request) {
    // MSG_NOSIGNAL turns a write to a connection the server has closed into an error return;
    // otherwise SIGPIPE would end the whole test program.
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) < 0) return {};
    std::string answer;
    char buffer[4096];
    // Reads until the server closes, so it suits requests after which the server does so. A
    // connection left open would cost the ten-second receive timeout and then return what had
    // arrived.
    for (ssize_t n; (n = ::recv(fd_, buffer, sizeof buffer, 0)) > 0;) {
      answer.append(buffer, static_cast<std::size_t>(n));
    }
    return answer;
  }

 private:
  int fd_;
  bool connected_ = false;
};

// Idle connections beyond the cap on those in their request are closed oldest first, so the
// request that comes after them is answered; an over-long one gets its status. (The Python
// suite floods a server past its descriptor limit; this runs under the sanitizers.)
TEST(LiveServer, IdleConnectionsPastTheCapMakeRoomAndRequestsAreAnswered) {
  LiveServerOptions options;
  options.max_handshakes = 4;
  options.handshake_timeout_ms = 60'000;  // room, not time, closes them here
  LiveServer server(options);
  // Held by pointer, because a Connection can be neither copied nor moved when the vector grows.
  // The vector also keeps the connections open until the test ends.
  std::vector<std::unique_ptr<Connection>> idle;
  for (int i = 0; i < 10; ++i) {
    idle.push_back(std::make_unique<Connection>(server.port()));
    ASSERT_TRUE(idle.back()->connected());
  }
  Connection status(server.port());
  const std::string answer = status.exchange("GET /status.json HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
  // The idle connections do not count as viewers, since none was upgraded. The 8 is the default
  // client limit, which these options leave alone.
  EXPECT_NE(answer.find(R"({"viewers":0,"max_viewers":8,"recording":false})"), std::string::npos)
      << answer;
  // Ten idle connections and the status request make 11, of which at most 4 may be in their
  // request at once, so at least 7 had to go. Read after the answer above, because a successful
  // connect does not yet mean that the server has accepted the connection.
  EXPECT_GE(server.stats().handshakes_dropped, 10u + 1u - 4u);
  // The oldest idle connection was closed: it reads the end at once.
  EXPECT_TRUE(idle.front()->closedByServer());
  Connection tooLong(server.port());
  EXPECT_TRUE(tooLong.exchange("GET /" + std::string(3000, 'a') + " HTTP/1.1\r\n\r\n")
                  .starts_with("HTTP/1.1 414 "));
}

// Writes its name and the kind of call to a log it shares with other instances, ignoring the
// arguments, so that one list shows the order of calls across recorders. It holds the log by
// reference, so the log must outlive it.
class Counting final : public localization::LocalizationRecorder {
 public:
  explicit Counting(std::vector<std::string>& log, std::string name)
      : log_(log), name_(std::move(name)) {}
  void attached(const localization::ParticleFilter&,
                const localization::OdometryTracker&) override {
    log_.push_back(name_ + " attached");
  }
  void odometryApplied(const Pose&, const localization::OdometryStep&,
                       const localization::ParticleFilter&) override {
    log_.push_back(name_ + " odometry");
  }
  void observationApplied(const localization::Measurement&, const std::optional<Pose>&,
                          const localization::ParticleFilter&) override {
    log_.push_back(name_ + " observation");
  }
  void detached() override { log_.push_back(name_ + " detached"); }

 private:
  std::vector<std::string>& log_;
  std::string name_;
};

TEST(TeeRecorder, HandsEveryCallToEachRecorderInOrder) {
  std::vector<std::string> log;
  TeeRecorder tee({std::make_shared<Counting>(log, "a"), std::make_shared<Counting>(log, "b")});
  localization::ParticleFilter filter;
  localization::OdometryTracker tracker;
  tee.attached(filter, tracker);
  tee.odometryApplied(Pose{}, {}, filter);
  tee.observationApplied(Observation{}, std::nullopt, filter);
  tee.detached();
  // Each call reaches a and then b before the next call begins. Detaching keeps that order too and
  // is not reversed.
  EXPECT_EQ(log, (std::vector<std::string>{"a attached", "b attached", "a odometry", "b odometry",
                                           "a observation", "b observation", "a detached",
                                           "b detached"}));
  // An empty list and a null recorder are both refused on construction, so the calls need not
  // check for them later.
  EXPECT_THROW(TeeRecorder({}), std::invalid_argument);
  EXPECT_THROW(TeeRecorder({nullptr}), std::invalid_argument);
}

TEST(RecordingDocument, TheCommittedRecordingBecomesViewerMessagesInTimeOrder) {
  // LIBDROM_TEST_RECORDING is a macro that the build has to define as the recording's path.
  const auto messages = recordingViewerMessages(LIBDROM_TEST_RECORDING);
  ASSERT_FALSE(messages.empty());
  std::map<ViewerChannel, std::size_t> counts;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    ++counts[messages[i].channel];
    if (i > 0) {
      // Equal times are allowed, as several messages may stem from one input.
      EXPECT_LE(messages[i - 1].time, messages[i].time);
    }
    EXPECT_FALSE(nlohmann::json::parse(messages[i].message, nullptr, false).is_discarded());
  }
  EXPECT_EQ(counts[ViewerChannel::Table], 1u);
  EXPECT_GT(counts[ViewerChannel::Pose], 10u);
  EXPECT_GT(counts[ViewerChannel::Odometry], 10u);
  // An ellipse with every cloud once there is an estimate (the recording starts before one).
  EXPECT_GT(counts[ViewerChannel::Uncertainty], 0u);
  EXPECT_LE(counts[ViewerChannel::Uncertainty], counts[ViewerChannel::Particles]);
  // Together with the line above: with 40 clouds there are 39 or 40 ellipses, since at most one
  // cloud may come before the first estimate. The 1 is added on the left because subtracting it
  // from an unsigned count of zero would wrap around.
  EXPECT_GE(counts[ViewerChannel::Uncertainty] + 1, counts[ViewerChannel::Particles]);
  const auto document = nlohmann::json::parse(recordingDocument(messages));
  EXPECT_EQ(document["topics"].size(), recording::viewer::kViewerChannelCount);
  EXPECT_GT(document["end_ns"].get<std::uint64_t>(), document["start_ns"].get<std::uint64_t>());
  for (const auto& m : document["messages"]) EXPECT_GE(m["t"].get<double>(), 0.0);
}

// Recorded viewer messages are checked before anyone is served them: each crafted one is
// either kept as it is or left out with a reason naming its topic and field.
TEST(RecordingDocument, EachServedMessageIsCheckedAgainstItsChannel) {
  const std::string pose =
      R"({"position":{"x":1,"y":2,"z":0},"orientation":{"x":0,"y":0,"z":0,"w":1}})";
  const std::string time = R"("timestamp":{"sec":1,"nsec":5})";
  struct Case {
    ViewerChannel channel;
    std::string message;
    std::string problem;  // a substring of the reason; empty: kept
  };
  // A missing timestamp or frame_id is accepted, but a timestamp of the wrong kind is refused.
  // Indexes in the reasons count from zero, so a good pose followed by "x" blames poses[1]. The
  // row with the NUL byte gives its length, 10 for the object, 1 for the NUL and 4 for "junk",
  // because a string built without one would end at the NUL. The value 200 stands for a channel
  // number outside the enumeration.
  const std::vector<Case> cases = {
      {ViewerChannel::Particles, "{" + time + R"(,"frame_id":"table","poses":[)" + pose + "]}", ""},
      {ViewerChannel::Particles, R"({"poses":[1,2,3]})", "poses[0]"},
      {ViewerChannel::Particles, R"({"poses":[)" + pose + R"(,"x"]})", "poses[1]"},
      {ViewerChannel::Particles, R"({"poses":{"a":1}})", "poses is not an array"},
      {ViewerChannel::Particles, R"({"frame_id":"table"})", "poses is missing"},
      {ViewerChannel::Particles,
       R"({"poses":[{"position":{"x":"1","y":2,"z":0},"orientation":{"x":0,"y":0,"z":0,"w":1}}]})",
       "poses[0]"},
      {ViewerChannel::Pose, R"({"pose":)" + pose + "}", ""},
      {ViewerChannel::Pose, R"({"pose":[1,2]})", "pose is not a pose"},
      {ViewerChannel::Pose, R"({"timestamp":5,"pose":)" + pose + "}", "timestamp"},
      {ViewerChannel::Pose, "[]", "not a JSON object"},
      {ViewerChannel::Pose, R"({"pose":)", "not valid JSON"},
      {ViewerChannel::Pose, "{\"pose\":1}\x01", "not valid JSON"},
      {ViewerChannel::Pose, "\"\xff\xfe\"", "not valid JSON"},
      {ViewerChannel::Pose, std::string("{\"pose\":1}\0junk", 15), "a NUL byte"},
      {ViewerChannel::Transform,
       R"({"translation":{"x":0,"y":0,"z":0},"rotation":{"x":0,"y":0,"z":0,"w":1}})", ""},
      {ViewerChannel::Transform, R"({"translation":{"x":0,"y":0,"z":0}})", "rotation"},
      {ViewerChannel::Log, R"({"level":2,"message":"hello"})", ""},
      {ViewerChannel::Log, R"({"level":2,"message":7})", "message is not a string"},
      {ViewerChannel::Table,
       R"({"entities":[{"lines":[{"type":1,"points":[{"x":0,"y":0,"z":0}],"color":{"r":0,"g":0,"b":0,"a":1},"thickness":0.02}]}]})",
       ""},
      {ViewerChannel::Table, R"({"entities":[{"lines":[{"points":[{"x":0}]}]}]})", "entities[0]"},
      {ViewerChannel::Table, R"({"entities":"none"})", "entities is not an array"},
      {ViewerChannel::Uncertainty,
       R"({"entities":[{"spheres":[{"pose":)" + pose + R"(,"size":{"x":1,"y":1,"z":0}}]}]})", ""},
      {ViewerChannel::Uncertainty, R"({"entities":[{"spheres":[{"pose":)" + pose + "}]}]}",
       "entities[0]"},
      {static_cast<ViewerChannel>(200), "{}", "unknown channel"},
  };
  for (const Case& c : cases) {
    const auto problem = checkViewerMessage(c.channel, c.message);
    if (c.problem.empty()) {
      EXPECT_FALSE(problem) << c.message << ": " << problem.value_or("");
    } else {
      // Fatal, because the next line dereferences the reason.
      ASSERT_TRUE(problem) << c.message;
      EXPECT_NE(problem->find(c.problem), std::string::npos) << *problem;
    }
  }
  // The page's document leaves the bad ones out, says how many, and stays valid JSON. (Not the
  // transforms, which it leaves out anyway, nor the ellipses, which go with their clouds.)
  std::vector<ViewerMessage> messages;
  std::size_t good = 0;
  std::size_t bad = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].channel == ViewerChannel::Transform ||
        cases[i].channel == ViewerChannel::Uncertainty) {
      continue;
    }
    ++(cases[i].problem.empty() ? good : bad);
    // The times rise by whole seconds with the row, so the messages are in time order; skipped
    // rows just leave gaps.
    messages.push_back({cases[i].channel, 1'000'000'000ull * (i + 1), cases[i].message});
  }
  const auto document = nlohmann::json::parse(recordingDocument(messages, 0.0, 3));
  // The 3 passed in stands for messages dropped earlier, and the document adds those it refuses
  // itself. Here 16 bad rows give 19, and the 4 good ones remain.
  EXPECT_EQ(document["left_out"], bad + 3);
  EXPECT_EQ(document["messages"].size(), good) << document["messages"].dump();
}

// A recording's messages as a file holds them: bad recorded viewer messages and undecodable
// inputs are left out and counted; the good ones around them still arrive.
TEST(RecordingDocument, BadRecordedMessagesAreLeftOutAndCounted) {
  const std::string pose =
      R"({"position":{"x":1,"y":2,"z":0},"orientation":{"x":0,"y":0,"z":0,"w":1}})";
  // The estimate comes first, since a cloud gets its ellipse once an estimate is known. Four rows
  // are bad: the first cloud, the first pose, the odometry whose sequence is a string and the
  // observation that is an array. The config row is not JSON either, but it is not read and so not
  // counted.
  const std::vector<std::pair<std::string, std::string>> recorded = {
      {"/localization/estimate",
       R"({"sequence":1,"input":"odometry","estimate":{"x":1,"y":2,"z":0,"heading":0}})"},
      {std::string(recording::topics::kParticles), R"({"poses":[1,2,3]})"},
      {std::string(recording::topics::kParticles), R"({"poses":[)" + pose + "]}"},
      {std::string(recording::topics::kPose), "not json"},
      {std::string(recording::topics::kPose), R"({"pose":)" + pose + "}"},
      {"/localization/odometry", R"({"sequence":"x"})"},
      {"/localization/observation", "[]"},
      {"/localization/config", "not looked at"},
  };
  std::vector<RecordedMessage> messages;
  for (std::size_t i = 0; i < recorded.size(); ++i) {
    messages.push_back({recorded[i].first, 10 * (i + 1), recorded[i].second});
  }
  const RecordingView view = recordingView(messages);
  EXPECT_EQ(view.left_out, 4u);
  // The reason kept is that of the earliest bad message, with its topic in front; later ones add
  // to the count alone.
  EXPECT_NE(view.first_problem.find("/localization/particles: poses[0]"), std::string::npos)
      << view.first_problem;
  std::map<ViewerChannel, std::size_t> counts;
  for (const auto& m : view.messages) ++counts[m.channel];
  EXPECT_EQ(counts[ViewerChannel::Particles], 1u);
  EXPECT_EQ(counts[ViewerChannel::Uncertainty], 1u);  // drawn from the good cloud
  EXPECT_EQ(counts[ViewerChannel::Pose], 1u);
  // The view's messages have already passed their checks, so the document refuses none and its
  // total stays at the 4 handed over.
  const auto document = nlohmann::json::parse(recordingDocument(view.messages, 0.0, view.left_out));
  EXPECT_EQ(document["left_out"], 4u);
}

}  // namespace
}  // namespace libdrom::live
