/*
 * Turns a recording into time-ordered viewer messages and writes such messages as one JSON
 * document. readRecordingView loads an MCAP file and passes its messages to recordingView, which
 * draws some messages from decoded records through ViewerEncoder and copies recorded viewer
 * messages as they are. Both kinds go through check, which compares the JSON with the shape its
 * channel needs; failures are counted, and the first reason is kept. Input order matters, because
 * an estimate and range readings must come before the observation they are drawn with.
 * recordingDocument then thins the clouds, checks each message it is about to write and joins the
 * texts.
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

bool isNumber(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_number();
}

// Keys beyond the listed ones are ignored, and a value that is not an object simply fails.
bool hasNumbers(const Json& value, std::initializer_list<const char*> keys) {
  if (!value.is_object()) return false;
  for (const char* key : keys) {
    if (!isNumber(value, key)) return false;
  }
  return true;
}

bool isVector3(const Json& value) {
  return hasNumbers(value, {"x", "y", "z"});
}
// Only the presence of four numbers is tested, not that they form a unit quaternion.
bool isQuaternion(const Json& value) {
  return hasNumbers(value, {"x", "y", "z", "w"});
}
bool isColor(const Json& value) {
  return hasNumbers(value, {"r", "g", "b", "a"});
}

bool isPose(const Json& value) {
  if (!value.is_object()) return false;
  const auto position = value.find("position");
  const auto orientation = value.find("orientation");
  return position != value.end() && isVector3(*position) && orientation != value.end() &&
         isQuaternion(*orientation);
}

// A field that must be there and hold an array, each element passing `each`; the failing
// element's index in `bad`.
template <typename Each>
bool isArrayOf(const Json& object, const char* key, bool required, Each&& each, std::string& bad) {
  const auto it = object.find(key);
  // An absent optional field passes and leaves `bad` untouched; a present one is checked in full,
  // optional or not.
  if (it == object.end()) {
    if (required) bad = std::string(key) + " is missing";
    return !required;
  }
  if (!it->is_array()) {
    bad = std::string(key) + " is not an array";
    return false;
  }
  // Stops at the first bad element, giving for example "poses[3] is not what the schema says".
  for (std::size_t i = 0; i < it->size(); ++i) {
    if (!each((*it)[i])) {
      bad = std::string(key) + "[" + std::to_string(i) + "] is not what the schema says";
      return false;
    }
  }
  return true;
}

// Both parts must be integers, so a sec of 1.0 fails. Their ranges are not tested.
bool isTime(const Json& value) {
  if (!value.is_object()) return false;
  const auto sec = value.find("sec");
  const auto nsec = value.find("nsec");
  return sec != value.end() && sec->is_number_integer() && nsec != value.end() &&
         nsec->is_number_integer();
}

// Only "points" is required; the other fields may be absent but must have the right type when
// present. The inner reason is dropped, since the caller names just the index of the failing
// entity.
bool isLine(const Json& line) {
  std::string ignored;
  if (!line.is_object() || !isArrayOf(line, "points", true, isVector3, ignored)) return false;
  if (!isArrayOf(line, "colors", false, isColor, ignored)) return false;
  const auto color = line.find("color");
  if (color != line.end() && !isColor(*color)) return false;
  const auto type = line.find("type");
  if (type != line.end() && !type->is_number_integer()) return false;
  const auto thickness = line.find("thickness");
  return thickness == line.end() || thickness->is_number();
}

bool isSphere(const Json& sphere) {
  if (!sphere.is_object()) return false;
  const auto pose = sphere.find("pose");
  const auto size = sphere.find("size");
  const auto color = sphere.find("color");
  return pose != sphere.end() && isPose(*pose) && size != sphere.end() && isVector3(*size) &&
         (color == sphere.end() || isColor(*color));
}

// An entity with neither lines nor spheres passes, and its other fields are not looked at.
bool isEntity(const Json& entity) {
  std::string ignored;
  return entity.is_object() && isArrayOf(entity, "lines", false, isLine, ignored) &&
         isArrayOf(entity, "spheres", false, isSphere, ignored);
}

// Why a parsed message is not one of `channel` ("" when it is).
std::string problemOf(ViewerChannel channel, const Json& json) {
  if (!json.is_object()) return "not a JSON object";
  // The timestamp is optional on every channel, but a malformed one fails the message before its
  // channel is considered.
  const auto timestamp = json.find("timestamp");
  if (timestamp != json.end() && !isTime(*timestamp)) return "timestamp is not {sec, nsec}";
  std::string bad;
  // Each case returns, so the text after the switch is reached only by a value that is none of the
  // enumerators. A new channel needs a case here, or its messages are refused as unknown.
  switch (channel) {
    case ViewerChannel::Pose:
    case ViewerChannel::Odometry: {
      const auto pose = json.find("pose");
      if (pose == json.end() || !isPose(*pose)) return "pose is not a pose";
      return "";
    }
    case ViewerChannel::Particles:
      return isArrayOf(json, "poses", true, isPose, bad) ? "" : bad;
    case ViewerChannel::Transform: {
      const auto translation = json.find("translation");
      const auto rotation = json.find("rotation");
      if (translation == json.end() || !isVector3(*translation)) {
        return "translation is not a vector";
      }
      if (rotation == json.end() || !isQuaternion(*rotation)) return "rotation is not a rotation";
      return "";
    }
    case ViewerChannel::Log: {
      const auto message = json.find("message");
      if (message == json.end() || !message->is_string()) return "message is not a string";
      if (!isNumber(json, "level")) return "level is not a number";
      return "";
    }
    // These channels all carry scenes, so one test of their entities serves them all.
    case ViewerChannel::Table:
    case ViewerChannel::Uncertainty:
    case ViewerChannel::SensorHits:
    case ViewerChannel::Ranges:
    case ViewerChannel::Collisions:
    case ViewerChannel::LidarObjects:
      return isArrayOf(json, "entities", true, isEntity, bad) ? "" : bad;
    case ViewerChannel::Lidar: {
      const auto pose = json.find("pose");
      if (pose == json.end() || !isPose(*pose)) return "pose is not a pose";
      if (!isNumber(json, "start_angle") || !isNumber(json, "end_angle")) {
        return "start_angle and end_angle are not numbers";
      }
      const auto number = [](const Json& v) { return v.is_number(); };
      if (!isArrayOf(json, "ranges", true, number, bad)) return bad;
      return isArrayOf(json, "intensities", false, number, bad) ? "" : bad;
    }
  }
  return "an unknown channel";
}

// The cloud's positions from a checked PosesInFrame message (the weights are not recorded).
std::vector<localization::Particle> cloudOf(const Json& json) {
  std::vector<localization::Particle> cloud;
  // The const operator[] must not be given a missing key, so json has to have passed check as a
  // Particles message first.
  for (const Json& pose : json["poses"]) {
    const Json& p = pose["position"];
    localization::Particle particle;
    particle.pose.position.x = p["x"].get<float>();
    particle.pose.position.y = p["y"].get<float>();
    // All poses count the same, as the message carries no weights.
    particle.weight = 1.0;
    cloud.push_back(particle);
  }
  return cloud;
}

// Returns nothing when the message is good, otherwise the reason with the topic in front. `parsed`
// may be null; it is filled only on success, so a caller must not use it after a problem.
std::optional<std::string> check(ViewerChannel channel, std::string_view message, Json* parsed) {
  // The index is tested before the lookup, so a channel value out of range is reported with "?" as
  // its topic.
  const std::string_view topic = index(channel) < recording::viewer::kViewerChannelCount
                                     ? viewerChannel(channel).topic
                                     : std::string_view("?");
  // The JSON parser stops at a NUL byte, so that what follows one would go unread into the
  // page's document.
  if (message.find('\0') != std::string_view::npos) {
    return std::string(topic) + ": not valid JSON (a NUL byte)";
  }
  Json json = Json::parse(message.begin(), message.end(), nullptr, false);
  if (json.is_discarded()) return std::string(topic) + ": not valid JSON";
  if (index(channel) >= recording::viewer::kViewerChannelCount) {
    return std::string(topic) + ": an unknown channel";
  }
  std::string problem = problemOf(channel, json);
  if (!problem.empty()) return std::string(topic) + ": " + problem;
  if (parsed) *parsed = std::move(json);
  return std::nullopt;
}

// Holds a reference to the view, so that failures from the sink and from the reading loop add up
// in one count and share one first reason.
struct Counter {
  RecordingView& view;
  void leaveOut(std::string why) {
    if (view.left_out++ == 0) view.first_problem = std::move(why);
  }
};

}  // namespace

// Parses the text only to judge it and throws the result away.
std::optional<std::string> checkViewerMessage(ViewerChannel channel, std::string_view message) {
  return check(channel, message, nullptr);
}

RecordingView recordingView(std::span<const RecordedMessage> recorded) {
  RecordingView view;
  Counter counter{view};
  auto& out = view.messages;
  recording::viewer::ViewerEncoder encoder;
  // Derived messages are checked too: a recorded input of absurd values (a reading of 1e39 m,
  // say) gives a message no viewer can draw.
  recording::viewer::CallbackSink sink(
      [&](ViewerChannel channel, std::uint64_t time, std::string_view message) {
        if (auto problem = checkViewerMessage(channel, message)) {
          counter.leaveOut(*problem + " (drawn from the recorded inputs)");
        } else {
          out.push_back({channel, time, std::string(message)});
        }
      });
  // The latest estimate seen so far. Until there is one, no sensor hits, ranges or uncertainty are
  // drawn.
  std::optional<Pose> estimate;
  std::vector<localization::RangeReading> ranges;  // for the observation that follows them
  for (const RecordedMessage& m : recorded) {
    const std::string_view topic = m.topic;
    // The try block covers a single record, so one that fails to decode does not end the whole
    // pass.
    try {
      if (topic == recording::topics::kState) {
        const auto state = recording::decodeState(m.data);
        // A state that is not initialized leaves an earlier estimate in force.
        if (state.initialized) estimate = state.estimate;
      } else if (topic == recording::topics::kEstimate) {
        estimate = recording::decodeEstimate(m.data).estimate;
      } else if (topic == recording::topics::kOdometry) {
        encoder.odometry(sink, m.time, recording::decodeOdometry(m.data).reading);
      } else if (topic == recording::topics::kRanges) {
        // A later set of readings replaces one that no observation has used yet.
        ranges = recording::decodeRanges(m.data).readings;
      } else if (topic == recording::topics::kObservation) {
        const auto record = recording::decodeObservation(m.data);
        if (record.reading) encoder.odometry(sink, m.time, *record.reading);
        if (estimate && !record.observation.surface_measurements.empty()) {
          encoder.sensorHits(sink, m.time, *estimate, record.observation.surface_measurements);
        }
        if (estimate && !ranges.empty()) encoder.ranges(sink, m.time, *estimate, ranges);
        // Cleared even when nothing was drawn, so that old readings are not shown again with a
        // later observation.
        ranges.clear();
      } else {
        // A topic that matches no recorded viewer channel falls through this loop and is skipped
        // without being counted as left out.
        for (const auto& info : viewerChannels()) {
          if (!info.recorded || info.topic != topic) continue;
          Json json;
          if (auto problem = check(info.channel, m.data, &json)) {
            counter.leaveOut(*problem);
            break;
          }
          // The recorded text is passed on byte for byte, not written anew from the parsed JSON.
          out.push_back({info.channel, m.time, std::string(m.data)});
          // The ellipse gets the same time as its cloud, which is how recordingDocument pairs the
          // two.
          if (info.channel == ViewerChannel::Particles && estimate) {
            encoder.uncertainty(sink, m.time, *estimate,
                                recording::viewer::positionCovariance(cloudOf(json)));
          }
          break;
        }
      }
    } catch (const std::bad_alloc&) {
      // Lack of memory says nothing about the record, so it must not be counted as a bad one. This
      // handler has to stand before the one for std::exception, which would catch it too.
      throw;
    } catch (const std::exception& error) {
      // A record this reader cannot decode is left out of the view.
      counter.leaveOut(std::string(topic) + ": " + error.what());
    }
  }
  // Stable, so messages of equal time keep the order they were added in and a cloud stays ahead of
  // its ellipse. recordingDocument depends on both the sorting and that order.
  std::stable_sort(out.begin(), out.end(),
                   [](const ViewerMessage& a, const ViewerMessage& b) { return a.time < b.time; });
  return view;
}

RecordingView readRecordingView(const std::filesystem::path& path) {
  const mcap::McapFile file = mcap::readMcap(path);
  std::vector<RecordedMessage> recorded;
  recorded.reserve(file.messages.size());
  for (const mcap::McapMessage& m : file.messages) {
    const auto channel = file.channels.find(m.channel_id);
    // A message whose channel the file does not define has no topic; it is skipped and does not
    // show up in left_out.
    if (channel == file.channels.end()) continue;
    recorded.push_back({channel->second.topic, m.log_time, m.data});
  }
  return recordingView(recorded);
}

// For callers that need only the messages: the count and the reason for what was left out are lost
// here.
std::vector<ViewerMessage> recordingViewerMessages(const std::filesystem::path& path) {
  return readRecordingView(path).messages;
}

// Messages must be sorted by time, as the first and last give the range and times are unsigned
// differences from the first. left_out comes in as the caller's count, and messages refused here
// are added to it.
std::string recordingDocument(std::span<const ViewerMessage> messages, double cloud_hz,
                              std::size_t left_out) {
  const std::uint64_t start = messages.empty() ? 0 : messages.front().time;
  const std::uint64_t end = messages.empty() ? 0 : messages.back().time;
  // The shortest gap between two clouds in nanoseconds: 10 Hz gives 100000000. A rate of zero or
  // less gives 0, which keeps every cloud because no unsigned difference is below it.
  const std::uint64_t cloudPeriod = cloud_hz > 0 ? static_cast<std::uint64_t>(1e9 / cloud_hz) : 0;
  std::string out = "{\"start_ns\":" + std::to_string(start) +
                    ",\"end_ns\":" + std::to_string(end) + ",\"topics\":[";
  for (const auto& info : viewerChannels()) {
    // The comma is left out for Pose alone, so the list is valid JSON only while Pose is the first
    // entry of viewerChannels().
    if (info.channel != ViewerChannel::Pose) out += ',';
    out += Json(info.topic).dump();
  }
  out += "],\"messages\":[";
  bool first = true;
  std::optional<std::uint64_t> lastCloud;
  for (const ViewerMessage& m : messages) {
    if (m.channel == ViewerChannel::Transform) continue;  // the pose says the same
    // The gap is measured from the last cloud written, not the last one seen. At 10 Hz, clouds at
    // 0, 40, 100 and 130 ms leave those at 0 and 100. Thinned clouds do not count as left out.
    if (m.channel == ViewerChannel::Particles && lastCloud && m.time - *lastCloud < cloudPeriod) {
      continue;
    }
    // The ellipse goes with the cloud it was drawn from.
    if (m.channel == ViewerChannel::Uncertainty && (!lastCloud || *lastCloud != m.time)) continue;
    // The text is pasted into the document unparsed, so a single invalid message would make the
    // whole document unreadable. The span may come from any caller, hence the test here as well.
    if (checkViewerMessage(m.channel, m.message)) {
      ++left_out;
      continue;
    }
    // Set only after the check, so a refused cloud neither holds back the next one nor lets its
    // ellipse through.
    if (m.channel == ViewerChannel::Particles) lastCloud = m.time;
    if (!first) out += ',';
    first = false;
    out += "{\"topic\":";
    out += Json(viewerChannel(m.channel).topic).dump();
    out += ",\"t\":";
    // Seconds since the first message, with the six decimals std::to_string writes: 1500000000 ns
    // becomes 1.500000.
    out += std::to_string(static_cast<double>(m.time - start) * 1e-9);
    out += ",\"message\":";
    out += m.message;
    out += '}';
  }
  // Written last because the loop may still have raised the count.
  out += "],\"left_out\":" + std::to_string(left_out) + "}";
  return out;
}

}  // namespace libdrom::live
