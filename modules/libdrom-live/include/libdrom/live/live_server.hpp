#pragma once
// A live view of a localization service: a WebSocket server speaking the robotics viewer's
// published protocol (subprotocols foxglove.websocket.v1 and foxglove.sdk.v1, JSON messages in
// the viewer's schemas: the channels of viewer_output.hpp), and a page of our own served over
// plain HTTP on the same port (GET /).
//
// Real time. The server is a LocalizationRecorder: the service calls attached(),
// odometryApplied() and observationApplied() under its lock, and they only copy into a
// preallocated ring (the estimate, the odometry reading, up to 16 surface measurements, at
// `cloud_hz` the cloud into one of a few cloud slots, and a lidar scan into one of a few scan
// slots, skipped when none is free) and return: no allocation after
// attached(), no lock shared with the network. A full ring drops the event and counts it. The
// server thread takes the events every `poll_period_us`, encodes each message once and queues
// it for every subscribed client. A client's queue is bounded in messages and bytes: a client
// that reads too slowly loses messages (counted), never the service its ticks.
//
// Read-only: no client message changes the service. Clients may only subscribe and unsubscribe;
// anything else (bad JSON, unknown or unsupported ops, unknown channels, a message over
// `max_client_message_bytes`, more subscriptions than channels) gets a status message and the
// connection stays open. At most `max_clients` WebSocket clients; the next is refused (HTTP 503,
// and GET /status.json says why, for the page, which cannot read a refused upgrade's answer).
// A viewer that connects late gets each channel's latest message on subscribing; GET
// /history.json offers the run so far (the estimate and the odometry reading five times a
// second over the last ten minutes, the collisions, and the last ten clouds, one a second), in
// the form of a recording's document, so that a page can draw the path from the start.
//
// Connections. A connection that has not finished its HTTP request within
// `handshake_timeout_ms` is closed, and at most `max_handshakes` are held at once (the oldest
// makes room for the next), so idle or slow connections cannot take the descriptors the
// viewers need. Out of descriptors, the server sheds the oldest such connection, or, with none
// to shed, pauses accepting (backing off) instead of retrying at once. Over-long request lines
// and headers get 414 and 431 (see http_request.hpp).
//
// Lifetime. The constructor binds and starts the server thread (throws std::runtime_error
// naming the address and the reason when it cannot bind, std::invalid_argument for bad
// options). stop() and the destructor close every connection and join the thread; they may
// block briefly and must not be called from the tick thread. detached() only ends the current
// attachment: the server keeps serving the last messages until stopped, and a later attached()
// starts a new session of messages.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libdrom/localization/recorder.hpp"
#include "libdrom/map/beacon_map.hpp"
#include "libdrom/recording/viewer_output.hpp"

namespace libdrom::live {

using foundation::Pose;
using localization::LocalizationRecorder;
using localization::Observation;
using localization::OdometryStep;
using localization::OdometryTracker;
using localization::ParticleFilter;
using recording::viewer::ViewerChannel;

struct LiveServerOptions {
  // The address to listen on: the loopback interface unless the caller names another.
  std::string host = "127.0.0.1";
  // 0: an ephemeral port (LiveServer::port() says which).
  std::uint16_t port = 0;
  // The name in the viewer's server information.
  std::string name = "velmor live";
  std::size_t max_clients = 8;
  // Connections still sending their HTTP request or reading its answer; the oldest is closed
  // to make room for a new one past this many.
  std::size_t max_handshakes = 32;
  // How long a connection may take to send its request and read the answer, in milliseconds.
  std::uint32_t handshake_timeout_ms = 3000;
  // Text messages from a client longer than this are discarded with a status error.
  std::size_t max_client_message_bytes = 64 * 1024;
  // A client's send queue; a message that would overflow it is dropped for that client.
  std::size_t client_queue_messages = 512;
  std::size_t client_queue_bytes = 8 * 1024 * 1024;
  // Ring slots between the service and the server thread (about 0.5 KiB each).
  std::size_t event_capacity = 1024;
  // Clouds per second sent (each with the uncertainty ellipse); 0 sends none.
  double cloud_hz = 20.0;
  // Particles kept of a cloud; a larger cloud is thinned evenly to this many.
  std::size_t max_cloud_particles = 2048;
  // How often the server thread takes the events (the added latency), in microseconds.
  std::uint32_t poll_period_us = 2000;
  // Message times in ns; empty: the wall clock (ns since the Unix epoch).
  std::function<std::uint64_t()> clock;
  recording::viewer::ViewerFrames frames;
  // Beacon posts drawn with each lidar scan (table frame), until the estimator offers its own.
  std::vector<map::BeaconPost> beacon_posts;

  // Throws std::invalid_argument naming the option for a value the server cannot use.
  void validate() const;
};

class LiveServer final : public LocalizationRecorder {
 public:
  struct Stats {
    std::uint64_t clients = 0;             // WebSocket clients connected now
    std::uint64_t clients_refused = 0;     // connections over max_clients
    std::uint64_t inputs = 0;              // inputs handed over by the service
    std::uint64_t events_dropped = 0;      // inputs lost to a full ring
    std::uint64_t clouds_skipped = 0;      // clouds skipped for want of a free cloud slot
    std::uint64_t messages_sent = 0;       // data messages written to clients
    std::uint64_t messages_dropped = 0;    // data messages dropped by full client queues
    std::uint64_t bytes_sent = 0;          // WebSocket payload bytes written
    std::uint64_t client_errors = 0;       // status errors sent for bad client messages
    std::uint64_t http_requests = 0;       // plain HTTP requests answered
    std::uint64_t handshakes_dropped = 0;  // connections closed in their request: room or time
    std::uint64_t accept_pauses = 0;       // times accepting paused for want of descriptors
  };

  explicit LiveServer(LiveServerOptions options = {});
  ~LiveServer() override;
  LiveServer(const LiveServer&) = delete;
  LiveServer& operator=(const LiveServer&) = delete;

  // The bound port.
  std::uint16_t port() const { return port_; }
  const LiveServerOptions& options() const { return options_; }

  void attached(const ParticleFilter& filter, const OdometryTracker& tracker) override;
  void odometryApplied(const Pose& reading, const OdometryStep& step,
                       const ParticleFilter& filter) override;
  void observationApplied(const localization::Measurement& measurement,
                          const std::optional<Pose>& reading,
                          const ParticleFilter& filter) override;
  void detached() override;

  // A message already encoded for `channel` (a recording played back), from any thread. Copies
  // it; returns false (and drops it) when the queue of such messages is full.
  bool publish(ViewerChannel channel, std::uint64_t time, std::string_view message);
  // The JSON document served at GET /recording.json (a recording's viewer messages, for the
  // page's timeline); empty: none (404). Any thread.
  void setRecordingDocument(std::string document);

  // Closes every connection and joins the server thread. Idempotent.
  void stop();
  bool stopped() const { return stopped_.load(); }

  Stats stats() const;

  struct Impl;  // the network side (defined in the source)
  struct Ring;  // the events between the service and the server thread

 private:
  std::uint64_t now() const;
  void putObservation(const Observation& observation,
                      std::span<const localization::RangeReading> ranges,
                      const std::optional<Pose>& reading, const ParticleFilter& filter,
                      const std::optional<localization::LidarScan>& scan = std::nullopt);

  LiveServerOptions options_;
  std::uint16_t port_ = 0;
  std::uint64_t wallStart_ = 0;
  std::int64_t steadyStart_ = 0;
  std::unique_ptr<Ring> ring_;
  std::unique_ptr<Impl> impl_;
  std::atomic<bool> stopped_{false};
};

}  // namespace libdrom::live
