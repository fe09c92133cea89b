/*
 * Turns a recorded MCAP file into the messages the viewer draws, then joins such messages into one
 * JSON document. The first pass walks the records in file order, carrying the latest pose estimate
 * and any pending range readings, because hits, ranges and ellipses are drawn from the pose known
 * at that moment. It ends with a sort by time. The document step needs that order: it takes the
 * first and last messages as the time span, thins the clouds by elapsed time, and matches each
 * ellipse to the cloud just before it.
 */
#include "libdrom/live/recording_document.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>

#include "libdrom/mcap/mcap.hpp"
#include "libdrom/recording/log_records.hpp"

namespace libdrom::live {
namespace {

using recording::viewer::index;
using recording::viewer::ViewerChannel;
using recording::viewer::viewerChannel;
using recording::viewer::viewerChannels;
using Json = nlohmann::json;
using foundation::Pose;

// The cloud's positions from a recorded PosesInFrame message (the weights are not recorded).
std::vector<localization::Particle> cloudOf(const std::string& message) {
  std::vector<localization::Particle> cloud;
  const Json json = Json::parse(message, nullptr, false);
  // Parsing is asked not to throw, so bad text arrives here as a discarded value and gives an
  // empty cloud. contains() has to come before the const operator[], which is undefined for a
  // missing key.
  if (json.is_discarded() || !json.contains("poses") || !json["poses"].is_array()) return cloud;
  for (const Json& pose : json["poses"]) {
    const Json& p = pose.value("position", Json::object());
    // A pose without numeric x and y is skipped, so the cloud may hold fewer points than the
    // message has poses.
    if (!p.value("x", Json()).is_number() || !p.value("y", Json()).is_number()) continue;
    localization::Particle particle;
    particle.pose.position.x = p["x"].get<float>();
    particle.pose.position.y = p["y"].get<float>();
    particle.weight = 1.0;
    cloud.push_back(particle);
  }
  return cloud;
}

}  // namespace

std::vector<ViewerMessage> recordingViewerMessages(const std::filesystem::path& path) {
  const mcap::McapFile file = mcap::readMcap(path);
  std::vector<ViewerMessage> out;
  recording::viewer::ViewerEncoder encoder;
  // Encoded messages and verbatim copies land in the same vector, in the order they were produced.
  recording::viewer::CallbackSink sink(
      [&](ViewerChannel channel, std::uint64_t time, std::string_view message) {
        out.push_back({channel, time, std::string(message)});
      });
  std::optional<Pose> estimate;
  std::vector<localization::RangeReading> ranges;  // for the observation that follows them
  for (const mcap::McapMessage& m : file.messages) {
    const auto channel = file.channels.find(m.channel_id);
    if (channel == file.channels.end()) continue;
    const std::string& topic = channel->second.topic;
    try {
      if (topic == recording::topics::kState) {
        const auto state = recording::decodeState(m.data);
        // A state without an initialised filter leaves the previous estimate in place.
        if (state.initialized) estimate = state.estimate;
      } else if (topic == recording::topics::kEstimate) {
        estimate = recording::decodeEstimate(m.data).estimate;
      } else if (topic == recording::topics::kOdometry) {
        encoder.odometry(sink, m.log_time, recording::decodeOdometry(m.data).reading);
      } else if (topic == recording::topics::kRanges) {
        ranges = recording::decodeRanges(m.data).readings;
      } else if (topic == recording::topics::kObservation) {
        const auto record = recording::decodeObservation(m.data);
        if (record.reading) encoder.odometry(sink, m.log_time, *record.reading);
        if (estimate && !record.observation.surface_measurements.empty()) {
          encoder.sensorHits(sink, m.log_time, *estimate, record.observation.surface_measurements);
        }
        if (estimate && !ranges.empty()) encoder.ranges(sink, m.log_time, *estimate, ranges);
        // Cleared even when no estimate existed to draw them from, so readings cannot leak into a
        // later observation.
        ranges.clear();
      } else {
        for (const auto& info : viewerChannels()) {
          if (info.recorded && info.topic == topic) {
            out.push_back({info.channel, m.log_time, m.data});
            // The ellipse takes the cloud's own time and is pushed right after it, which
            // recordingDocument relies on to pair them.
            if (info.channel == ViewerChannel::Particles && estimate) {
              encoder.uncertainty(sink, m.log_time, *estimate,
                                  recording::viewer::positionCovariance(cloudOf(m.data)));
            }
          }
        }
      }
    } catch (const std::invalid_argument&) {
      // A record this reader cannot decode is left out of the view.
    }
  }
  // Stability matters: a cloud and its ellipse have equal times, and the ellipse must stay behind.
  std::stable_sort(out.begin(), out.end(),
                   [](const ViewerMessage& a, const ViewerMessage& b) { return a.time < b.time; });
  return out;
}

std::string recordingDocument(std::span<const ViewerMessage> messages, double cloud_hz) {
  const std::uint64_t start = messages.empty() ? 0 : messages.front().time;
  const std::uint64_t end = messages.empty() ? 0 : messages.back().time;
  // The smallest gap between kept clouds in nanoseconds: 10 Hz gives 100'000'000. Zero or a
  // negative rate gives 0, which keeps every cloud.
  const std::uint64_t cloudPeriod = cloud_hz > 0 ? static_cast<std::uint64_t>(1e9 / cloud_hz) : 0;
  std::string out = "{\"start_ns\":" + std::to_string(start) +
                    ",\"end_ns\":" + std::to_string(end) + ",\"topics\":[";
  for (const auto& info : viewerChannels()) {
    // The comma logic relies on Pose being the first entry of viewerChannels().
    if (info.channel != ViewerChannel::Pose) out += ',';
    out += Json(info.topic).dump();
  }
  out += "],\"messages\":[";
  bool first = true;
  std::optional<std::uint64_t> lastCloud;
  for (const ViewerMessage& m : messages) {
    if (m.channel == ViewerChannel::Particles || m.channel == ViewerChannel::Uncertainty) {
      if (m.channel == ViewerChannel::Particles) {
        if (lastCloud && m.time - *lastCloud < cloudPeriod) continue;
        lastCloud = m.time;
      } else if (!lastCloud || *lastCloud != m.time) {
        continue;  // the ellipse goes with the cloud it was drawn from
      }
    }
    if (m.channel == ViewerChannel::Transform) continue;  // the pose says the same
    if (!first) out += ',';
    first = false;
    out += "{\"topic\":";
    out += Json(viewerChannel(m.channel).topic).dump();
    out += ",\"t\":";
    // Seconds since the first message, with six decimals: 1'500'000'000 ns becomes 1.500000.
    out += std::to_string(static_cast<double>(m.time - start) * 1e-9);
    out += ",\"message\":";
    // Spliced in unquoted, so each message must already be valid JSON.
    out += m.message;
    out += '}';
  }
  out += "]}";
  return out;
}

}  // namespace libdrom::live
