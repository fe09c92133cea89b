// The live view without a browser: the protocol's client-message handling, the server's
// options, its ring under a flood, the tee, and a recording turned into viewer messages. The
// network side is exercised end to end by tests/python/test_live.py with an independent client.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "libdrom/live/live_server.hpp"
#include "libdrom/live/protocol.hpp"
#include "libdrom/live/recording_document.hpp"
#include "libdrom/live/tee_recorder.hpp"

namespace libdrom::live {
namespace {

using recording::viewer::ViewerChannel;

TEST(Protocol, ChoosesTheFirstOfferedSubprotocolItSpeaks) {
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
  EXPECT_EQ(header, (std::array<std::uint8_t, 13>{1, 4, 3, 2, 1, 8, 7, 6, 5, 4, 3, 2, 1}));
  std::array<std::uint8_t, protocol::kTimeBytes> time{};
  protocol::timeMessage(time, 0x1122334455667788ull);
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
  protocol::Subscriptions subs;
  for (const Case& c : cases) {
    const protocol::Reply reply = protocol::handleClientText(c.message, subs);
    if (c.status.empty()) {
      EXPECT_TRUE(reply.statuses.empty()) << c.message;
      EXPECT_FALSE(reply.error) << c.message;
    } else {
      ASSERT_EQ(reply.statuses.size(), 1u) << c.message;
      const auto status = nlohmann::json::parse(reply.statuses[0]);
      EXPECT_EQ(status["op"], "status");
      EXPECT_EQ(status["level"], 2);
      EXPECT_NE(status["message"].get<std::string>().find(c.status), std::string::npos)
          << c.message << " -> " << status["message"];
    }
    EXPECT_EQ(subs.count(), c.subscribed) << c.message;
  }
}

TEST(Protocol, ManyRefusalsInOneMessageEarnOneStatus) {
  std::string message = R"({"op":"subscribe","subscriptions":[)";
  for (int i = 0; i < 64; ++i) {
    message +=
        (i ? "," : "") + std::string(R"({"id":)") + std::to_string(i) + R"(,"channelId":1000})";
  }
  message += "]}";
  protocol::Subscriptions subs;
  const auto reply = protocol::handleClientText(message, subs);
  ASSERT_EQ(reply.statuses.size(), 1u);
  EXPECT_NE(reply.statuses[0].find("and 63 more"), std::string::npos);
  // Past the entry limit the whole message is refused.
  message.insert(message.find('[') + 1, R"({"id":500,"channelId":1},)");
  EXPECT_NE(protocol::handleClientText(message, subs).statuses.at(0).find("at most 64"),
            std::string::npos);
  EXPECT_EQ(subs.count(), 0u);
}

TEST(LiveServer, RefusesOptionsItCannotUse) {
  const std::vector<std::pair<std::string, std::function<void(LiveServerOptions&)>>> cases = {
      {"max_clients", [](LiveServerOptions& o) { o.max_clients = 0; }},
      {"max_client_message_bytes", [](LiveServerOptions& o) { o.max_client_message_bytes = 10; }},
      {"client_queue_messages", [](LiveServerOptions& o) { o.client_queue_messages = 1; }},
      {"client_queue_bytes", [](LiveServerOptions& o) { o.client_queue_bytes = 100; }},
      {"event_capacity", [](LiveServerOptions& o) { o.event_capacity = 2; }},
      {"cloud_hz", [](LiveServerOptions& o) { o.cloud_hz = std::nan(""); }},
      {"max_cloud_particles", [](LiveServerOptions& o) { o.max_cloud_particles = 0; }},
      {"poll_period_us", [](LiveServerOptions& o) { o.poll_period_us = 1; }},
      {"name", [](LiveServerOptions& o) { o.name.clear(); }},
      {"host", [](LiveServerOptions& o) { o.host = "localhost:80"; }},
  };
  for (const auto& [name, spoil] : cases) {
    LiveServerOptions options;
    spoil(options);
    try {
      LiveServer server(options);
      ADD_FAILURE() << name << " was accepted";
    } catch (const std::invalid_argument& error) {
      EXPECT_NE(std::string(error.what()).find(name), std::string::npos) << error.what();
    }
  }
}

TEST(LiveServer, BindsAnEphemeralPortAndAPortInUseNamesTheAddress) {
  LiveServer first;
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
  first.stop();
  first.stop();
  EXPECT_TRUE(first.stopped());
}

// A service flooding a server whose thread is slow to come: the ring drops and counts, the
// service's calls never wait.
TEST(LiveServer, AFullRingDropsEventsInsteadOfBlockingTheService) {
  LiveServerOptions options;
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
  EXPECT_EQ(stats.inputs, 100u);
  EXPECT_GE(stats.events_dropped, 100u - 8u);
}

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
  EXPECT_EQ(log, (std::vector<std::string>{"a attached", "b attached", "a odometry", "b odometry",
                                           "a observation", "b observation", "a detached",
                                           "b detached"}));
  EXPECT_THROW(TeeRecorder({}), std::invalid_argument);
  EXPECT_THROW(TeeRecorder({nullptr}), std::invalid_argument);
}

TEST(RecordingDocument, TheCommittedRecordingBecomesViewerMessagesInTimeOrder) {
  const auto messages = recordingViewerMessages(LIBDROM_TEST_RECORDING);
  ASSERT_FALSE(messages.empty());
  std::map<ViewerChannel, std::size_t> counts;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    ++counts[messages[i].channel];
    if (i > 0) {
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
  EXPECT_GE(counts[ViewerChannel::Uncertainty] + 1, counts[ViewerChannel::Particles]);
  const auto document = nlohmann::json::parse(recordingDocument(messages));
  EXPECT_EQ(document["topics"].size(), recording::viewer::kViewerChannelCount);
  EXPECT_GT(document["end_ns"].get<std::uint64_t>(), document["start_ns"].get<std::uint64_t>());
  for (const auto& m : document["messages"]) EXPECT_GE(m["t"].get<double>(), 0.0);
}

}  // namespace
}  // namespace libdrom::live
