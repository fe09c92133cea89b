/*
 * Serves a live view of a localization run to browsers and WebSocket clients from one server
 * thread. The calling side copies each input into fixed-size rings, or a ready-made message into a
 * bounded queue, and drops it when there is no room. A timer on the server thread drains both,
 * encodes the events and broadcasts the messages to subscribed sessions, keeping the latest of
 * each channel and a short history for late arrivals. A session answers one HTTP request or
 * becomes a WebSocket. Sessions and history belong to the server thread alone; the rest is shared
 * through atomics and a few mutexes.
 */
#include "libdrom/live/live_server.hpp"

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cmath>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "libdrom/live/http_request.hpp"
#include "libdrom/live/protocol.hpp"
#include "libdrom/live/recording_document.hpp"
#include "live_page.hpp"

namespace libdrom::live {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using recording::viewer::index;
using recording::viewer::kViewerChannelCount;
using recording::viewer::ViewerEncoder;
using Particle = localization::Particle;
using SurfaceMeasurement = Observation::SurfaceMeasurement;

// Particle clouds that may wait for the server thread at one time. When all are taken, an event
// still goes out, without a cloud.
constexpr std::size_t kCloudSlots = 4;
// Lidar revolutions between the service and the server thread, each with room for the largest.
constexpr std::size_t kScanSlots = 4;
// Surface measurements one event has room for: of 20 in an observation, the first 16 are shown.
constexpr std::size_t kMeasurements = 16;
// Messages handed to publish() and not yet sent: a recording played faster than the clients read.
constexpr std::size_t kRawMessages = 4096;
constexpr std::size_t kRawBytes = 64u << 20;
// What a page that connects late is offered of the run so far (GET /history.json): the estimate
// and the odometry reading every 200 ms and each collision over the last ten minutes, and the
// last few clouds, one a second, with their ellipses.
constexpr std::uint64_t kTrackPeriodNs = 200'000'000;
constexpr std::uint64_t kHistoryNs = 600'000'000'000;
constexpr std::uint64_t kCloudHistoryPeriodNs = 1'000'000'000;
// keep() allows twice this many entries, since a cloud may bring its ellipse as a second one: 20
// in all.
constexpr std::size_t kHistoryClouds = 10;

// Shares its text with the send queues and the latest-message table, so keeping a message costs no
// copy.
struct Kept {
  ViewerChannel channel;
  std::uint64_t time;
  std::shared_ptr<const std::string> message;
};

// A fixed-size copy of one input. The ring's slots are reused, so put() resets the optional parts
// before each use, and a new optional field must be reset there too. Clouds and scans lie outside,
// named by slot number; -1 means none.
struct LiveEvent {
  enum class Type : std::uint8_t { Attach, Odometry, Observation };
  Type type = Type::Odometry;
  bool initialized = true;  // Attach: the estimate is a pose to show
  bool hasReading = false;
  std::uint8_t measurementCount = 0;
  std::int32_t cloudSlot = -1;
  std::uint32_t cloudSize = 0;
  std::uint64_t time = 0;
  Pose estimate;
  Pose reading;
  std::array<SurfaceMeasurement, kMeasurements> measurements{};
  std::uint8_t rangeCount = 0;
  std::array<localization::RangeReading, localization::kMaxRangeReadings> ranges{};
  bool hasCollision = false;  // the filter noticed a collision with this input
  localization::CollisionEvent collision;
  std::int32_t scanSlot = -1;  // Observation: its lidar scan's slot
};

// Owns its text, because the view given to publish() need not outlive that call.
struct RawMessage {
  ViewerChannel channel;
  std::uint64_t time;
  std::string message;
};

std::uint64_t wallNowNs() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

std::int64_t steadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// The service side hands events over here. Producers (the service's calls, serialised by its
// lock, and by `produce` here for callers without one) advance the heads; the server thread
// advances the tails.
struct LiveServer::Ring {
  // Allocates all the room at once, so that handing over an event needs no memory from here. A
  // cloud_hz of 20 gives a period of 50,000,000 ns; 0 gives period 0, which put() takes as no
  // clouds at all.
  explicit Ring(const LiveServerOptions& o)
      : capacity(o.event_capacity),
        events(std::make_unique<LiveEvent[]>(o.event_capacity)),
        cloudCapacity(o.max_cloud_particles),
        clouds(std::make_unique<Particle[]>(kCloudSlots * o.max_cloud_particles)),
        cloudPeriod(o.cloud_hz > 0 ? static_cast<std::uint64_t>(1e9 / o.cloud_hz) : 0) {
    // Filled by assignment, which never allocates into this much room.
    for (auto& scan : scans) {
      scan.angles_rad.reserve(localization::kMaxLidarPoints);
      scan.ranges_cm.reserve(localization::kMaxLidarPoints);
      scan.intensities.reserve(localization::kMaxLidarPoints);
    }
  }

  const std::size_t capacity;
  std::unique_ptr<LiveEvent[]> events;
  // Both only count up; the slot is the count modulo the capacity, and head - tail is the number
  // of events waiting. With capacity 8, head 10 and tail 3, seven wait and the next goes into slot
  // 2.
  std::atomic<std::uint64_t> head{0}, tail{0};
  const std::size_t cloudCapacity;
  std::unique_ptr<Particle[]> clouds;
  std::atomic<std::uint64_t> cloudHead{0}, cloudTail{0};
  const std::uint64_t cloudPeriod;
  std::array<localization::LidarScan, kScanSlots> scans;
  std::atomic<std::uint64_t> scanHead{0}, scanTail{0};

  std::mutex produce;
  // Time of the last cloud copied. While it is empty, the next event is due a cloud whatever its
  // time.
  std::optional<std::uint64_t> lastCloud;  // guarded by produce
  // The filter's collision count as of the last event stored; a different count means a new
  // collision.
  std::uint64_t lastDetections = 0;        // guarded by produce

  // The table of the current attachment: written by attached(), read by the server thread.
  std::mutex attachMutex;
  // Stored before the Attach event is put, so the server thread finds it when it reaches that
  // event.
  std::optional<map::WorldMap> tableMap;

  std::mutex rawMutex;
  std::deque<RawMessage> raw;
  std::size_t rawBytes = 0;

  // Here dropped counts events that found the ring full and messages publish() turned away, not
  // what slow clients missed.
  std::atomic<std::uint64_t> inputs{0}, dropped{0}, cloudsSkipped{0};

  // Fills and publishes one event; false (counted) when the ring is full.
  template <typename Fill>
  bool put(std::uint64_t time, const ParticleFilter& filter, bool forceCloud, Fill&& fill) {
    // Only producers move the head, one at a time, so a relaxed read is enough. The acquire on the
    // tail pairs with the release in drain(): a slot is written again only after the server thread
    // has finished with it.
    const std::uint64_t h = head.load(std::memory_order_relaxed);
    if (h - tail.load(std::memory_order_acquire) >= capacity) {
      // Returning here leaves lastCloud and lastDetections as they were, so a collision noticed
      // with a dropped input is still reported with the next input stored.
      dropped.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    LiveEvent& e = events[h % capacity];
    e.time = time;
    e.estimate = filter.estimate();
    e.hasReading = false;
    e.measurementCount = 0;
    e.rangeCount = 0;
    e.initialized = true;
    e.cloudSlot = -1;
    e.scanSlot = -1;
    // Runs after the resets, so a filler sets only what it has. It must set the type, which
    // otherwise stays that of the slot's previous event and is read just below.
    fill(e);
    const localization::RecoveryStatus& status = filter.recoveryStatus();
    // A collision noticed before the attachment is not news.
    e.hasCollision =
        e.type != LiveEvent::Type::Attach && status.has_last && status.detections != lastDetections;
    if (e.hasCollision) e.collision = status.last;
    // Updated for an Attach as well; otherwise an old collision would show up with the first input
    // after it.
    lastDetections = status.detections;
    // The times are unsigned, so one earlier than the last cloud wraps to a huge difference and
    // takes a cloud at once instead of waiting for the clock to catch up.
    if (cloudPeriod != 0 && (forceCloud || !lastCloud || time - *lastCloud >= cloudPeriod)) {
      const std::uint64_t ch = cloudHead.load(std::memory_order_relaxed);
      if (ch - cloudTail.load(std::memory_order_acquire) < kCloudSlots) {
        const auto cloud = filter.particles();
        Particle* slot = &clouds[(ch % kCloudSlots) * cloudCapacity];
        // A larger cloud is thinned evenly, so that its shape still shows.
        const std::size_t n = std::min(cloud.size(), cloudCapacity);
        // Thinning 10 particles to 4 takes numbers 0, 2, 5 and 7. A cloud that fits is copied one
        // to one, and an empty one never reaches the division.
        for (std::size_t i = 0; i < n; ++i) slot[i] = cloud[i * cloud.size() / n];
        e.cloudSlot = static_cast<std::int32_t>(ch % kCloudSlots);
        e.cloudSize = static_cast<std::uint32_t>(n);
        // Relaxed is enough: the server thread learns of the slot from the event, which the
        // release store of the head publishes below.
        cloudHead.store(ch + 1, std::memory_order_relaxed);
        lastCloud = time;
      } else {
        // lastCloud stays unchanged, so the very next event tries again.
        cloudsSkipped.fetch_add(1, std::memory_order_relaxed);
      }
    }
    // Must come last. The release makes the event, its cloud and its scan visible to the thread
    // that acquires the head.
    head.store(h + 1, std::memory_order_release);
    return true;
  }
};

namespace {
class Session;
}

// The server thread's half. One thread runs the io_context, so its handlers never overlap and most
// fields need no lock; the exceptions are the recording document and the counters, which other
// threads reach too.
struct LiveServer::Impl {
  Impl(LiveServer& owner, const LiveServerOptions& options)
      : owner(owner),
        options(options),
        ioc(std::make_unique<asio::io_context>(1)),
        acceptor(std::in_place, *ioc),
        timer(std::in_place, *ioc),
        acceptTimer(std::in_place, *ioc),
        encoder(options.frames) {}
  ~Impl();

  void run();
  void accept();
  // Accepting failed for want of descriptors.
  void outOfDescriptors();
  // Closes the oldest connection still in its HTTP request; false when there is none.
  bool dropOldestHandshake();
  void poll();
  void drain();
  void broadcast(ViewerChannel channel, std::uint64_t time, std::string_view message);
  void shutdown();
  // GET /status.json: what a page refused a connection reads to say why.
  std::string statusDocument() const;
  // GET /history.json: the run so far, in the recording document's form.
  std::string historyDocument() const;
  void keep(ViewerChannel channel, std::uint64_t time,
            const std::shared_ptr<const std::string>& payload);

  LiveServer& owner;
  // Refers to the owner's copy of the options, not to the caller's.
  const LiveServerOptions& options;
  std::unique_ptr<asio::io_context> ioc;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> timer;
  std::optional<asio::steady_timer> acceptTimer;
  std::chrono::milliseconds acceptBackoff{0};
  std::thread thread;
  // Set and read in handlers on the server thread, so it need not be atomic.
  bool stopping = false;
  // Sessions that have neither upgraded nor ended nor been shed; compared with max_handshakes
  // before a new connection is taken in.
  std::size_t handshaking = 0;  // server thread only

  // Server thread only.
  std::vector<std::weak_ptr<Session>> sessions;
  // The last message of each channel since the attachment, null where there was none; a new
  // subscriber is given it at once.
  std::array<std::shared_ptr<const std::string>, kViewerChannelCount> latest{};
  std::array<std::uint64_t, kViewerChannelCount> latestTime{};
  std::deque<Kept> track;   // estimates, odometry readings and collisions
  std::deque<Kept> clouds;  // clouds and their ellipses
  // Time of the last message keep() stored for each channel, from which the thinning periods are
  // measured.
  std::array<std::optional<std::uint64_t>, kViewerChannelCount> lastKept{};
  ViewerEncoder encoder;
  // The server thread's own copy of a cloud, so that the ring slot is freed before the slower
  // encoding. It is a member to reuse its memory.
  std::vector<Particle> cloud;
  std::string serverInfo;
  std::string advertise;

  mutable std::mutex documentMutex;
  std::shared_ptr<const std::string> document;

  // Here dropped counts data messages that a client's full queue turned away, unlike the counter
  // of that name in the ring.
  std::atomic<std::uint64_t> clients{0}, refused{0}, sent{0}, dropped{0}, bytes{0}, errors{0},
      httpRequests{0}, handshakesDropped{0}, acceptPauses{0};
};

namespace {

// One connection: an HTTP request, then, for an upgrade, the WebSocket session.
class Session : public std::enable_shared_from_this<Session> {
 public:
  using Impl = LiveServer::Impl;

  Session(Impl& server, tcp::socket socket)
      : server_(server),
        stream_(std::move(socket)),
        incoming_(server.options.max_client_message_bytes) {
    ++server_.handshaking;
  }

  // Runs once no pending operation holds the session any more, and gives back whichever count it
  // still holds, handshake or client.
  ~Session() {
    endHandshake();
    if (counted_) server_.clients.fetch_sub(1, std::memory_order_relaxed);
  }

  // From here each pending operation holds a shared pointer to the session, while the server keeps
  // only a weak one. The session therefore lives exactly as long as something is in flight, and
  // its socket closes with it.
  void start() {
    parser_.emplace();
    parser_->header_limit(request::kHeaderLimit);
    // The deadline covers the request, its answer and the lingering close after it.
    stream_.expires_after(std::chrono::milliseconds(server_.options.handshake_timeout_ms));
    http::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onRequest(ec); });
  }

  // Closes the connection; pending operations end with an error.
  void close() {
    beast::error_code ignored;
    // upgrade() moves the socket from stream_ into ws_, so the one to close depends on how far the
    // connection got.
    if (ws_) {
      beast::get_lowest_layer(*ws_).socket().close(ignored);
    } else {
      stream_.socket().close(ignored);
    }
  }

  // False until the WebSocket handshake is complete, so broadcasts pass over plain HTTP
  // connections and half-made upgrades.
  bool open() const { return ws_.has_value() && open_; }
  bool inHandshake() const { return inHandshake_; }
  void leaveHandshake() { endHandshake(); }

  // A message on `channel`, if this client subscribed to it.
  void deliver(ViewerChannel channel, std::uint64_t time,
               const std::shared_ptr<const std::string>& payload) {
    if (!open()) return;
    // The header carries this client's own subscription number and is built for each client; the
    // payload is shared among them.
    const auto subscription = subs_.of(index(channel));
    if (!subscription) return;
    Out out;
    std::array<std::uint8_t, protocol::kMessageHeaderBytes> header;
    protocol::messageHeader(header, *subscription, time);
    std::copy(header.begin(), header.end(), out.header.begin());
    out.headerSize = header.size();
    out.payload = payload;
    out.data = true;
    enqueue(std::move(out));
  }

  // The message leaves Out::data false, so times count neither as sent nor as dropped.
  void sendTime(std::uint64_t time) {
    if (!open()) return;
    Out out;
    std::array<std::uint8_t, protocol::kTimeBytes> header;
    protocol::timeMessage(header, time);
    // Out's header array is sized for data messages, so a time message must not be longer than
    // that.
    std::copy(header.begin(), header.end(), out.header.begin());
    out.headerSize = header.size();
    enqueue(std::move(out));
  }

 private:
  // One WebSocket message waiting to go out: a short header held here and a shared payload, either
  // of which may be absent. Text messages have no header, time messages no payload.
  struct Out {
    bool text = false;
    bool data = false;  // a data message (counted as sent or dropped)
    std::array<std::uint8_t, protocol::kMessageHeaderBytes> header{};
    std::size_t headerSize = 0;
    std::shared_ptr<const std::string> payload;
    std::size_t size() const { return headerSize + (payload ? payload->size() : 0); }
  };

  // Reached from the upgrade, from the server shedding connections and from the destructor. The
  // flag lets only the first call count, since a second decrement could wrap the unsigned counter.
  void endHandshake() {
    if (!inHandshake_) return;
    inHandshake_ = false;
    --server_.handshaking;
  }

  void onRequest(beast::error_code ec) {
    using request::Outcome;
    if (ec == http::error::header_limit) {
      answer(request::refusal(true, parser_->get().target()), {});
      return;
    }
    if (ec) {
      if (ec == beast::error::timeout) {
        server_.handshakesDropped.fetch_add(1, std::memory_order_relaxed);
      } else if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
                 ec != http::error::end_of_stream && ec != http::error::partial_message) {
        // The parser's own errors mean the bytes are no valid request, which earns a 400. A client
        // that closed before or during its request is excluded, as nobody is left to answer.
        answer(Outcome::BadRequest, {});
      }
      return;  // otherwise the connection closes with this session
    }
    auto& message = parser_->get();
    request::Request req;
    req.get = message.method() == http::verb::get;
    req.head = message.method() == http::verb::head;
    req.target = message.target();
    req.upgrade = websocket::is_upgrade(message);
    const auto offered = message[http::field::sec_websocket_protocol];
    req.subprotocols = std::string_view(offered.data(), offered.size());
    const Outcome outcome = request::route(req);
    if (outcome == Outcome::Upgrade) {
      upgrade(message, protocol::chooseSubprotocol(req.subprotocols));
      return;
    }
    answer(outcome, req);
  }

  // Builds the one answer this connection gets: HTTP/1.1 (written as 11) without keep-alive, since
  // a session reads a single request. no-store keeps a browser from showing a stale page, status
  // or history.
  void answer(request::Outcome outcome, const request::Request& req) {
    using request::Outcome;
    server_.httpRequests.fetch_add(1, std::memory_order_relaxed);
    auto response = std::make_shared<http::response<http::string_body>>();
    response->version(11);
    response->keep_alive(false);
    response->set(http::field::server, "velmor live");
    response->set(http::field::cache_control, "no-store");
    response->result(static_cast<unsigned>(request::statusCode(outcome)));
    response->set(http::field::content_type, "text/plain");
    switch (outcome) {
      case Outcome::Page:
        response->set(http::field::content_type, "text/html; charset=utf-8");
        response->body() = std::string(kLivePage);
        break;
      case Outcome::Recording: {
        std::shared_ptr<const std::string> document;
        {
          // The lock covers only copying the pointer. The text never changes once set, so it is
          // copied into the answer without holding up setRecordingDocument().
          const std::lock_guard lock(server_.documentMutex);
          document = server_.document;
        }
        if (document) {
          response->set(http::field::content_type, "application/json");
          response->body() = *document;
        } else {
          // The outcome stands for 200, so the status is corrected here when no document is set.
          response->result(http::status::not_found);
          response->body() = "no recording is served here: this is a live view\n";
        }
        break;
      }
      case Outcome::Status:
        response->set(http::field::content_type, "application/json");
        response->body() = server_.statusDocument();
        break;
      case Outcome::History:
        response->set(http::field::content_type, "application/json");
        response->body() = server_.historyDocument();
        break;
      default:
        response->body() = std::string(request::refusalText(outcome));
        break;
    }
    if (req.head) {
      // HEAD announces the length the GET body would have, without sending it. The length must be
      // set before the body is cleared, or it would be 0.
      response->content_length(response->body().size());
      response->body().clear();
    } else {
      response->prepare_payload();
    }
    reply(response);
  }

  // Sends the answer, then reads until the client closes (or the deadline), so that a request
  // refused before it was read whole is not answered with a reset that loses the answer.
  void reply(const std::shared_ptr<http::response<http::string_body>>& response) {
    // The write only refers to the response, so the handler holds it until the write is done.
    http::async_write(stream_, *response,
                      [self = shared_from_this(), response](beast::error_code ec, std::size_t) {
                        if (ec) return;
                        beast::error_code ignored;
                        // Tells the client the answer is complete while leaving the receiving side
                        // open for linger().
                        self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
                        self->linger();
                      });
  }

  // Throws away what arrives. The first failed read, by the client's close or the deadline, starts
  // no other, and the session ends with it.
  void linger() {
    stream_.async_read_some(asio::buffer(chunk_),
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (!ec) self->linger();
                            });
  }

  // Answers an upgrade that finds the server full, asking the client to come back in 5 seconds. It
  // does not count in httpRequests, which answer() alone advances.
  void refuse(http::status status, std::string body) {
    auto response = std::make_shared<http::response<http::string_body>>(status, 11);
    response->set(http::field::server, "velmor live");
    response->set(http::field::content_type, "text/plain");
    response->set(http::field::retry_after, "5");
    response->keep_alive(false);
    response->body() = std::move(body);
    response->prepare_payload();
    reply(response);
  }

  // Takes a client place before the handshake completes, so upgrades under way cannot exceed the
  // limit together. With max_clients 8 and 8 places taken, the ninth gets a 503. Check and
  // increment are separate steps, which works because upgrades happen on the server thread only.
  void upgrade(http::request<http::empty_body>& request, std::string_view protocol) {
    const std::uint64_t clients = server_.clients.load(std::memory_order_relaxed);
    if (clients >= server_.options.max_clients) {
      server_.refused.fetch_add(1, std::memory_order_relaxed);
      refuse(http::status::service_unavailable,
             "too many viewers: " + std::to_string(clients) + " of " +
                 std::to_string(server_.options.max_clients) + " connected; try again later\n");
      return;
    }
    server_.clients.fetch_add(1, std::memory_order_relaxed);
    // Set before the handshake, so that the destructor gives the place back even if the handshake
    // fails.
    counted_ = true;
    endHandshake();
    // The WebSocket stream keeps its own timeouts; the handshake deadline would otherwise cut off
    // a healthy viewer later.
    stream_.expires_never();
    ws_.emplace(std::move(stream_));
    ws_->set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    // The decorator runs while the handshake is being answered, after this function may have
    // returned, so it owns a copy of the subprotocol's name.
    ws_->set_option(websocket::stream_base::decorator(
        [protocol = std::string(protocol)](websocket::response_type& response) {
          response.set(http::field::sec_websocket_protocol, protocol);
          response.set(http::field::server, "velmor live");
        }));
    // Client messages are read in pieces and refused past the limit, so the frame size itself
    // needs no cap here.
    ws_->read_message_max(0);
    // Sends each message as a single frame instead of splitting it by buffer size.
    ws_->auto_fragment(false);
    ws_->async_accept(request, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      // Deliveries are possible from here on. The server's description and channel list are queued
      // before the first read, so no subscription is handled ahead of them.
      self->open_ = true;
      self->sendText(std::make_shared<const std::string>(self->server_.serverInfo));
      self->sendText(std::make_shared<const std::string>(self->server_.advertise));
      self->readSome();
    });
  }

  void readSome() {
    ws_->async_read_some(
        asio::buffer(chunk_),
        [self = shared_from_this()](beast::error_code ec, std::size_t n) { self->onRead(ec, n); });
  }

  void onRead(beast::error_code ec, std::size_t n) {
    if (ec) {
      // No further read is started. Deliveries stop, and the session ends when a write still under
      // way has finished.
      open_ = false;
      return;
    }
    // A message may span several reads: one of 10,000 bytes needs at least three, as chunk_ holds
    // 4096. The assembler enforces the size limit, and the reply is made only when the message is
    // complete.
    incoming_.append(std::string_view(chunk_.data(), n));
    if (ws_->is_message_done()) handle(incoming_.finish(ws_->got_text(), subs_));
    readSome();
  }

  // Answers a complete client message. The entries of reply.subscribed are channel numbers, used
  // directly as indexes into the latest messages.
  void handle(const protocol::Reply& reply) {
    if (reply.error) server_.errors.fetch_add(1, std::memory_order_relaxed);
    for (const std::string& status : reply.statuses) {
      sendText(std::make_shared<const std::string>(status));
    }
    // A new subscriber gets the channel's latest message at once (the table is sent only when
    // a service attaches).
    for (const std::size_t channel : reply.subscribed) {
      if (server_.latest[channel]) {
        deliver(static_cast<ViewerChannel>(channel), server_.latestTime[channel],
                server_.latest[channel]);
      }
    }
  }

  void sendText(std::shared_ptr<const std::string> text) {
    Out out;
    out.text = true;
    out.payload = std::move(text);
    enqueue(std::move(out));
  }

  // A client that reads too slowly loses new messages rather than holding up the server. The
  // message being written stays in the queue and counts against both limits: with a limit of 16
  // messages, one in writing leaves room for 15.
  void enqueue(Out out) {
    if (queue_.size() >= server_.options.client_queue_messages ||
        queuedBytes_ + out.size() > server_.options.client_queue_bytes) {
      if (out.data) server_.dropped.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    queuedBytes_ += out.size();
    queue_.push_back(std::move(out));
    if (!writing_) writeNext();
  }

  // Beast allows one write at a time on a stream, which writing_ ensures. The message stays at the
  // front of the queue until it is written, because the buffers point into it; a deque does not
  // move its elements when others are added at the end.
  void writeNext() {
    writing_ = true;
    const Out& out = queue_.front();
    ws_->text(out.text);
    const std::array<asio::const_buffer, 2> buffers{
        asio::buffer(out.header.data(), out.headerSize),
        out.payload ? asio::buffer(*out.payload) : asio::const_buffer()};
    ws_->async_write(buffers, [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      self->onWritten(ec, n);
    });
  }

  void onWritten(beast::error_code ec, std::size_t n) {
    const Out& out = queue_.front();
    // Must come before the pop, since out refers to the front element.
    queuedBytes_ -= out.size();
    if (out.data) server_.sent.fetch_add(1, std::memory_order_relaxed);
    server_.bytes.fetch_add(n, std::memory_order_relaxed);
    queue_.pop_front();
    if (ec) {
      open_ = false;
      writing_ = false;
      queue_.clear();
      // Makes the pending read fail as well, so that its handler lets go of the session.
      close();
      return;
    }
    if (queue_.empty()) {
      writing_ = false;
    } else {
      writeNext();
    }
  }

  Impl& server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> parser_;
  std::optional<websocket::stream<beast::tcp_stream>> ws_;
  bool open_ = false;
  bool counted_ = false;
  bool inHandshake_ = true;
  protocol::Subscriptions subs_;
  std::array<char, 4096> chunk_{};
  protocol::MessageAssembler incoming_;
  std::deque<Out> queue_;
  // Sum of the sizes in queue_, the message being written included.
  std::size_t queuedBytes_ = 0;
  bool writing_ = false;
};

}  // namespace

// The thread must have ended by now: stop() has joined it, or the constructor threw before
// starting it.
LiveServer::Impl::~Impl() {
  // Handlers still queued hold sessions, and sessions refer to this object: they go first, and
  // the I/O objects before their context.
  acceptor.reset();
  timer.reset();
  acceptTimer.reset();
  ioc.reset();
}

// Arms the acceptor and the timer before entering the event loop, which would return at once
// without work. Both arm themselves again, so the loop runs until shutdown() stops it.
void LiveServer::Impl::run() {
  thread = std::thread([this] {
    accept();
    poll();
    ioc->run();
  });
}

// Keeps one accept pending at a time. Each path of the handler starts the next, directly or
// through outOfDescriptors(), except when stopping.
void LiveServer::Impl::accept() {
  acceptor->async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (stopping) return;
    if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
        ec == asio::error::no_memory || ec == std::errc::too_many_files_open_in_system) {
      outOfDescriptors();
      return;
    }
    if (!ec) {
      // The next shortage starts again from the shortest pause.
      acceptBackoff = std::chrono::milliseconds(0);
      // Small messages go out at once instead of waiting for the previous one's ACK.
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      // Ended sessions leave only empty weak pointers behind; clearing them at each new connection
      // keeps the list from growing without end.
      std::erase_if(sessions, [](const auto& s) { return s.expired(); });
      // Comes before the new session, whose constructor adds itself to the count. With a limit of
      // 32 and 32 waiting, one is dropped and the new one makes 32 again.
      if (handshaking >= options.max_handshakes) dropOldestHandshake();
      auto session = std::make_shared<Session>(*this, std::move(socket));
      sessions.push_back(session);
      session->start();
    }
    accept();
  });
}

void LiveServer::Impl::outOfDescriptors() {
  acceptPauses.fetch_add(1, std::memory_order_relaxed);
  // The connection waiting in the backlog may well be a viewer; an idle request is the likelier
  // holder of a descriptor. With none to shed, retrying at once would only spin on the
  // listening socket, which stays readable.
  if (dropOldestHandshake()) {
    asio::post(*ioc, [this] {
      if (!stopping) accept();
    });
    return;
  }
  // Doubles the pause within its bounds: from 0 it runs 10, 20, 40, 80, 160 and then stays at 250
  // ms.
  acceptBackoff =
      std::clamp(acceptBackoff * 2, std::chrono::milliseconds(10), std::chrono::milliseconds(250));
  acceptTimer->expires_after(acceptBackoff);
  acceptTimer->async_wait([this](beast::error_code ec) {
    if (ec || stopping) return;
    accept();
  });
}

bool LiveServer::Impl::dropOldestHandshake() {
  // Sessions are appended as they arrive and erasing keeps their order, so the first one still in
  // its handshake is the oldest.
  for (const auto& weak : sessions) {
    auto session = weak.lock();
    if (session && session->inHandshake()) {
      handshakesDropped.fetch_add(1, std::memory_order_relaxed);
      session->close();
      // Closing does not end the session at once (its read completes later): it no longer
      // counts, so that one drop makes room for one connection.
      session->leaveHandshake();
      return true;
    }
  }
  return false;
}

// Decides whether a broadcast message joins the history, then trims what has grown too old. A
// message passed over leaves the channel's time alone, so periods run from the last one kept: of
// poses at 0, 150 and 200 ms, the first and third stay.
void LiveServer::Impl::keep(ViewerChannel channel, std::uint64_t time,
                            const std::shared_ptr<const std::string>& payload) {
  auto& last = lastKept[index(channel)];
  const auto due = [&](std::uint64_t period) {
    // A time that went backwards counts as due, so a clock that starts over does not silence the
    // history.
    return !last || time < *last || time - *last >= period;
  };
  switch (channel) {
    case ViewerChannel::Pose:
    case ViewerChannel::Odometry:
      if (!due(kTrackPeriodNs)) return;
      track.push_back({channel, time, payload});
      break;
    case ViewerChannel::Collisions:
      track.push_back({channel, time, payload});
      break;
    case ViewerChannel::Particles:
      if (!due(kCloudHistoryPeriodNs)) return;
      clouds.push_back({channel, time, payload});
      break;
    case ViewerChannel::Uncertainty:
      // The ellipse of a kept cloud only.
      if (lastKept[index(ViewerChannel::Particles)] != time) return;
      clouds.push_back({channel, time, payload});
      break;
    default:
      return;
  }
  last = time;
  // The test against kHistoryNs keeps the unsigned subtraction from wrapping when the clock starts
  // near zero. At 700 s, entries from before 100 s go.
  while (!track.empty() && time > kHistoryNs && track.front().time < time - kHistoryNs) {
    track.pop_front();
  }
  while (clouds.size() > 2 * kHistoryClouds) clouds.pop_front();
}

// The table comes from the latest messages, as keep() does not store it. The lists are joined one
// after the other and then sorted; the sort is stable, so messages of equal time keep the order
// table, track, clouds.
std::string LiveServer::Impl::historyDocument() const {
  std::vector<ViewerMessage> messages;
  messages.reserve(track.size() + clouds.size() + 1);
  const auto table = index(ViewerChannel::Table);
  if (latest[table]) messages.push_back({ViewerChannel::Table, latestTime[table], *latest[table]});
  for (const auto* kept : {&track, &clouds}) {
    for (const Kept& k : *kept) messages.push_back({k.channel, k.time, *k.message});
  }
  std::stable_sort(messages.begin(), messages.end(),
                   [](const ViewerMessage& a, const ViewerMessage& b) { return a.time < b.time; });
  return recordingDocument(messages, 0.0);
}

// Viewers whose WebSocket handshake is still under way are counted too, as upgrade() takes their
// place early.
std::string LiveServer::Impl::statusDocument() const {
  bool recording = false;
  {
    const std::lock_guard lock(documentMutex);
    recording = document != nullptr;
  }
  return "{\"viewers\":" + std::to_string(clients.load(std::memory_order_relaxed)) +
         ",\"max_viewers\":" + std::to_string(options.max_clients) +
         ",\"recording\":" + (recording ? "true" : "false") + "}";
}

// The timer is set again only after drain() returns, so the period is a pause between drains and a
// long one never overlaps the next.
void LiveServer::Impl::poll() {
  timer->expires_after(std::chrono::microseconds(options.poll_period_us));
  timer->async_wait([this](beast::error_code ec) {
    if (ec || stopping) return;
    drain();
    poll();
  });
}

// Makes one shared copy of the message for the latest table, the history and the clients' queues.
// It is remembered even when nobody is connected, for those who come later.
void LiveServer::Impl::broadcast(ViewerChannel channel, std::uint64_t time,
                                 std::string_view message) {
  auto payload = std::make_shared<const std::string>(message);
  latest[index(channel)] = payload;
  latestTime[index(channel)] = time;
  keep(channel, time, payload);
  for (const auto& weak : sessions) {
    if (auto session = weak.lock()) session->deliver(channel, time, payload);
  }
}

// Turns the waiting events, then the published messages, into broadcasts. It is the only place
// that advances the ring's tails, and it frees an event's slots only after their last use.
void LiveServer::Impl::drain() {
  Ring& ring = *owner.ring_;
  recording::viewer::CallbackSink sink(
      [this](ViewerChannel channel, std::uint64_t time, std::string_view message) {
        broadcast(channel, time, message);
      });
  std::optional<std::uint64_t> newest;
  std::uint64_t tail = ring.tail.load(std::memory_order_relaxed);
  // Read once, so events added meanwhile wait for the next poll and a fast producer cannot keep
  // this thread here.
  const std::uint64_t head = ring.head.load(std::memory_order_acquire);
  for (; tail < head; ++tail) {
    const LiveEvent& e = ring.events[tail % ring.capacity];
    newest = e.time;
    if (e.type == LiveEvent::Type::Attach) {
      // A new attachment starts a new run: what is remembered of the old one goes, so that late
      // pages do not mix the two. The table encoded next is the first message remembered again.
      latest = {};
      track.clear();
      clouds.clear();
      lastKept = {};
      const std::lock_guard lock(ring.attachMutex);
      if (ring.tableMap) encoder.table(sink, e.time, *ring.tableMap);
    }
    if (e.initialized) {
      encoder.pose(sink, e.time, e.estimate);
      encoder.transform(sink, e.time, e.estimate);
    }
    if (e.hasReading) encoder.odometry(sink, e.time, e.reading);
    if (e.type == LiveEvent::Type::Observation && e.measurementCount > 0) {
      encoder.sensorHits(sink, e.time, e.estimate,
                         std::span(e.measurements.data(), e.measurementCount));
    }
    if (e.rangeCount > 0) {
      encoder.ranges(sink, e.time, e.estimate, std::span(e.ranges.data(), e.rangeCount));
    }
    if (e.hasCollision) encoder.collision(sink, e.time, e.collision);
    if (e.scanSlot >= 0) {
      const localization::LidarScan& scan = ring.scans[static_cast<std::size_t>(e.scanSlot)];
      encoder.lidar(sink, e.time, e.estimate, scan);
      // Without the motion over the revolution: a picture of what the lidar saw.
      std::vector<localization::CircleDetection> detections;
      // A scan the detector rejects leaves the detections empty; the message with the posts still
      // goes out.
      try {
        detections = localization::detectCircles(scan, {});
      } catch (const std::invalid_argument&) {
      }
      recording::viewer::LidarObjects objects;
      objects.detections = detections;
      objects.posts = options.beacon_posts;
      encoder.lidarObjects(sink, e.time, e.estimate, objects);
      // Slots are taken and freed in the same order, so adding one frees exactly this event's
      // scan, which must not be read below.
      ring.scanTail.fetch_add(1, std::memory_order_release);
    }
    if (e.cloudSlot >= 0) {
      const Particle* slot =
          &ring.clouds[static_cast<std::size_t>(e.cloudSlot) * ring.cloudCapacity];
      cloud.assign(slot, slot + e.cloudSize);
      ring.cloudTail.fetch_add(1, std::memory_order_release);
      // The cloud must go before its ellipse, because keep() stores an ellipse only if the cloud
      // of the same time was just kept.
      encoder.particles(sink, e.time, cloud);
      if (e.initialized) {
        encoder.uncertainty(sink, e.time, e.estimate, recording::viewer::positionCovariance(cloud));
      }
    }
    // Done for each event rather than after the loop, so producers get room during a long drain.
    // The event must not be touched after this.
    ring.tail.store(tail + 1, std::memory_order_release);
  }
  std::deque<RawMessage> raw;
  {
    const std::lock_guard lock(ring.rawMutex);
    // Takes the whole queue in one step, so publishers wait for the swap and not for the
    // broadcasting.
    raw.swap(ring.raw);
    ring.rawBytes = 0;
  }
  for (const RawMessage& m : raw) {
    broadcast(m.channel, m.time, m.message);
    // The time of the message handled last, which need not be the largest: published messages
    // follow the ring's events whatever their times.
    newest = m.time;
  }
  if (newest) {
    for (const auto& weak : sessions) {
      if (auto session = weak.lock()) session->sendTime(*newest);
    }
  }
}

// Runs on the server thread, posted by stop(). The flag goes first, so that handlers ended by the
// cancellations do not start anew. Handlers that no longer run after the stop are destroyed with
// the io_context.
void LiveServer::Impl::shutdown() {
  stopping = true;
  beast::error_code ignored;
  acceptor->close(ignored);
  timer->cancel();
  acceptTimer->cancel();
  for (const auto& weak : sessions) {
    if (auto session = weak.lock()) session->close();
  }
  sessions.clear();
  ioc->stop();
}

// Throws at the first setting out of range. The constructor calls it before sizing any buffer from
// these values.
void LiveServerOptions::validate() const {
  if (max_clients < 1) throw std::invalid_argument("max_clients must be at least 1");
  if (max_handshakes < 1) throw std::invalid_argument("max_handshakes must be at least 1");
  if (handshake_timeout_ms < 100 || handshake_timeout_ms > 60'000) {
    throw std::invalid_argument("handshake_timeout_ms must be in [100, 60000]");
  }
  if (max_client_message_bytes < 256) {
    throw std::invalid_argument("max_client_message_bytes must be at least 256");
  }
  if (client_queue_messages < 16) {
    throw std::invalid_argument("client_queue_messages must be at least 16");
  }
  if (client_queue_bytes < 64 * 1024) {
    throw std::invalid_argument("client_queue_bytes must be at least 65536");
  }
  // The capacity also divides the event counts to find a slot, so it must not be 0.
  if (event_capacity < 8) throw std::invalid_argument("event_capacity must be at least 8");
  // NaN would pass both comparisons, hence the separate test.
  if (!std::isfinite(cloud_hz) || cloud_hz < 0 || cloud_hz > 1000) {
    throw std::invalid_argument("cloud_hz must be a number in [0, 1000] (0: no clouds)");
  }
  // Room for four clouds of this size is allocated up front, used or not.
  if (max_cloud_particles < 1 || max_cloud_particles > 1'000'000) {
    throw std::invalid_argument("max_cloud_particles must be in [1, 1000000]");
  }
  if (poll_period_us < 100 || poll_period_us > 1'000'000) {
    throw std::invalid_argument("poll_period_us must be in [100, 1000000]");
  }
  if (name.empty() || name.size() > 200) {
    throw std::invalid_argument("name must be 1 to 200 characters");
  }
}

// Opens the port on the calling thread, so that a bad address or a port in use reaches the caller
// as an exception. The server thread starts last: it reads the ring and the two greeting texts
// without a lock, so they must be ready.
LiveServer::LiveServer(LiveServerOptions options) : options_(std::move(options)) {
  options_.validate();
  wallStart_ = wallNowNs();
  steadyStart_ = steadyNowNs();
  ring_ = std::make_unique<Ring>(options_);
  impl_ = std::make_unique<Impl>(*this, options_);
  beast::error_code ec;
  const auto address = asio::ip::make_address(options_.host, ec);
  if (ec) {
    throw std::invalid_argument("host \"" + options_.host +
                                "\" is not an IP address: " + ec.message());
  }
  const tcp::endpoint endpoint(address, options_.port);
  auto& acceptor = *impl_->acceptor;
  const std::string where = options_.host + ":" + std::to_string(options_.port);
  if (acceptor.open(endpoint.protocol(), ec); ec) {
    throw std::runtime_error("cannot listen on " + where + ": " + ec.message());
  }
  // Lets a restarted server bind while connections of the previous one still linger. A failure
  // here is not fatal; bind() reports what matters.
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (acceptor.bind(endpoint, ec); ec) {
    throw std::runtime_error("cannot listen on " + where + ": " + ec.message());
  }
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) {
    throw std::runtime_error("cannot listen on " + where + ": " + ec.message());
  }
  // Asks the system for the port, since port 0 in the options lets it choose one.
  port_ = acceptor.local_endpoint().port();
  impl_->serverInfo = protocol::serverInfo(options_.name, std::to_string(wallStart_));
  impl_->advertise = protocol::advertise();
  impl_->run();
}

LiveServer::~LiveServer() {
  stop();
}

// The first call shuts down and joins; later ones return at once, even if the first is still
// waiting. The server's objects stay until destruction, so stats() still works afterwards.
void LiveServer::stop() {
  if (stopped_.exchange(true)) return;
  asio::post(*impl_->ioc, [impl = impl_.get()] { impl->shutdown(); });
  if (impl_->thread.joinable()) impl_->thread.join();
}

// Without a clock of the caller's, this is the wall time at the start plus the steady time since,
// so correcting the system clock during a run does not make the times jump.
std::uint64_t LiveServer::now() const {
  if (options_.clock) return options_.clock();
  return wallStart_ + static_cast<std::uint64_t>(steadyNowNs() - steadyStart_);
}

// The table's lock is released before the ring's is taken, so the two are never held together. A
// cloud is forced, so that a page has one without waiting out the period.
void LiveServer::attached(const ParticleFilter& filter, const OdometryTracker& tracker) {
  {
    const std::lock_guard lock(ring_->attachMutex);
    ring_->tableMap = filter.tableMap();
  }
  const std::lock_guard lock(ring_->produce);
  ring_->put(now(), filter, true, [&](LiveEvent& e) {
    e.type = LiveEvent::Type::Attach;
    e.initialized = tracker.initialized();
  });
}

void LiveServer::odometryApplied(const Pose& reading, const OdometryStep&,
                                 const ParticleFilter& filter) {
  // Counted before the ring is tried, so inputs includes the events that are then dropped.
  ring_->inputs.fetch_add(1, std::memory_order_relaxed);
  const std::lock_guard lock(ring_->produce);
  ring_->put(now(), filter, false, [&](LiveEvent& e) {
    e.type = LiveEvent::Type::Odometry;
    e.hasReading = true;
    e.reading = reading;
  });
}

void LiveServer::observationApplied(const localization::Measurement& measurement,
                                    const std::optional<Pose>& reading,
                                    const ParticleFilter& filter) {
  putObservation(measurement.observation, measurement.ranges, reading, filter, measurement.scan);
}

void LiveServer::putObservation(const Observation& observation,
                                std::span<const localization::RangeReading> ranges,
                                const std::optional<Pose>& reading, const ParticleFilter& filter,
                                const std::optional<localization::LidarScan>& scan) {
  ring_->inputs.fetch_add(1, std::memory_order_relaxed);
  const std::lock_guard lock(ring_->produce);
  ring_->put(now(), filter, false, [&](LiveEvent& e) {
    e.type = LiveEvent::Type::Observation;
    e.hasReading = reading.has_value();
    e.reading = reading.value_or(Pose{});
    const std::size_t n = std::min(kMeasurements, observation.surface_measurements.size());
    // What does not fit the event's fixed arrays is left out, here and for the ranges below.
    std::copy_n(observation.surface_measurements.begin(), n, e.measurements.begin());
    e.measurementCount = static_cast<std::uint8_t>(n);
    const std::size_t r = std::min(e.ranges.size(), ranges.size());
    std::copy_n(ranges.begin(), r, e.ranges.begin());
    e.rangeCount = static_cast<std::uint8_t>(r);
    // A scan goes into a free scan slot; with none free it is only one picture less.
    const std::uint64_t sh = ring_->scanHead.load(std::memory_order_relaxed);
    if (!scan || scan->size() > localization::kMaxLidarPoints ||
        sh - ring_->scanTail.load(std::memory_order_acquire) >= kScanSlots) {
      return;
    }
    // Copied field by field into memory reserved in advance, for which the size check above is
    // needed. A field added to the scan type must be added here too.
    localization::LidarScan& slot = ring_->scans[sh % kScanSlots];
    slot.start_time_ns = scan->start_time_ns;
    slot.revolution_ns = scan->revolution_ns;
    slot.mount = scan->mount;
    slot.min_range_cm = scan->min_range_cm;
    slot.max_range_cm = scan->max_range_cm;
    slot.start_angle_rad = scan->start_angle_rad;
    slot.angle_increment_rad = scan->angle_increment_rad;
    slot.angles_rad.assign(scan->angles_rad.begin(), scan->angles_rad.end());
    slot.ranges_cm.assign(scan->ranges_cm.begin(), scan->ranges_cm.end());
    slot.intensities.assign(scan->intensities.begin(), scan->intensities.end());
    e.scanSlot = static_cast<std::int32_t>(sh % kScanSlots);
    // This code runs only after put() has found room, so a taken slot always belongs to an event
    // that will be published, and drain() frees it. The head's release store makes the scan
    // visible.
    ring_->scanHead.store(sh + 1, std::memory_order_relaxed);
  });
}

// The last state stays on show until the next attachment clears it.
void LiveServer::detached() {}

// Queues a ready-made message for the next drain. The channel is checked here because broadcast()
// uses it as an array index on the server thread, where no caller could catch the error.
bool LiveServer::publish(ViewerChannel channel, std::uint64_t time, std::string_view message) {
  if (index(channel) >= kViewerChannelCount) {
    throw std::invalid_argument("publish: unknown viewer channel");
  }
  const std::lock_guard lock(ring_->rawMutex);
  // Both limits hold together. A message larger than 64 MiB is refused even when the queue is
  // empty.
  if (ring_->raw.size() >= kRawMessages || ring_->rawBytes + message.size() > kRawBytes) {
    ring_->dropped.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  ring_->raw.push_back({channel, time, std::string(message)});
  ring_->rawBytes += message.size();
  return true;
}

// An empty document clears the recording, and the request for it is then answered with 404. An
// answer that has already fetched the previous text keeps it alive through its own pointer.
void LiveServer::setRecordingDocument(std::string document) {
  auto shared =
      document.empty() ? nullptr : std::make_shared<const std::string>(std::move(document));
  const std::lock_guard lock(impl_->documentMutex);
  impl_->document = std::move(shared);
}

// Each counter is read on its own while the server runs, so the values need not belong to one
// moment.
LiveServer::Stats LiveServer::stats() const {
  Stats s;
  s.clients = impl_->clients.load(std::memory_order_relaxed);
  s.clients_refused = impl_->refused.load(std::memory_order_relaxed);
  s.inputs = ring_->inputs.load(std::memory_order_relaxed);
  s.events_dropped = ring_->dropped.load(std::memory_order_relaxed);
  s.clouds_skipped = ring_->cloudsSkipped.load(std::memory_order_relaxed);
  s.messages_sent = impl_->sent.load(std::memory_order_relaxed);
  s.messages_dropped = impl_->dropped.load(std::memory_order_relaxed);
  s.bytes_sent = impl_->bytes.load(std::memory_order_relaxed);
  s.client_errors = impl_->errors.load(std::memory_order_relaxed);
  s.http_requests = impl_->httpRequests.load(std::memory_order_relaxed);
  s.handshakes_dropped = impl_->handshakesDropped.load(std::memory_order_relaxed);
  s.accept_pauses = impl_->acceptPauses.load(std::memory_order_relaxed);
  return s;
}

}  // namespace libdrom::live
