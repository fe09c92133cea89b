/*
 * Turns localization recording messages into JSON text and back, one encode/decode pair per kind
 * of message. An encoder clears the caller's string and streams the record through a json::Writer
 * in a fixed field order. A decoder parses the text into a document inside decoding(), looks
 * fields up by name and range-checks where a value could do harm, throwing std::invalid_argument
 * for bad content and RecordLimitError for a list longer than the caller allows. Odometry,
 * observation, estimate and truth messages are first tried with a json::Scanner that repeats the
 * encoder's layout literally, so encoder, scanner chain and document path have to change together.
 * Nothing is kept between calls.
 */
#include "libdrom/recording/log_records.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <type_traits>

#include "json.hpp"
#include "libdrom/localization/config_fields.hpp"

namespace libdrom::recording {
namespace {

using json::Document;
using json::Writer;

// Opens a nested object under `name` with x, y, z and heading in that order. scanPose() spells out
// the same keys and order, so a field added or moved here makes the scanner refuse the text and
// sends those messages through the slower general parser until scanPose() follows.
void writePose(Writer& w, std::string_view name, const Pose& pose) {
  w.key(name).beginObject();
  w.field("x", pose.position.x).field("y", pose.position.y).field("z", pose.position.z);
  w.field("heading", pose.heading).endObject();
}

// Looks the four values up by name, so their order in the text does not matter here. `name`
// doubles as the prefix in errors: a bad x in "delta" is reported as "delta.x", without the names
// of the objects further out.
Pose readPose(const Document& object, std::string_view name) {
  const Document& p = json::at(object, name);
  const std::string n(name);
  Pose pose;
  pose.position.x = json::readFloat(json::at(p, "x"), n + ".x");
  pose.position.y = json::readFloat(json::at(p, "y"), n + ".y");
  pose.position.z = json::readFloat(json::at(p, "z"), n + ".z");
  pose.heading = json::readFloat(json::at(p, "heading"), n + ".heading");
  return pose;
}

// The messages a replay reads one by one are first read by a json::Scanner, which accepts only
// the exact layout encode*() writes; anything else goes through the general parser.
json::Scanner& scanPose(json::Scanner& s, Pose& pose) {
  // No step is checked on its own: a mismatch turns the scanner's ok() false and it stays so,
  // which lets the chain run on and the caller ask once at the end. After a failure `pose` may be
  // partly filled, so the record it belongs to must be dropped. A matching text is
  // {"x":1.5,"y":-2,"z":0,"heading":0.25}, with no spaces.
  s.expect("{\"x\":").number(pose.position.x).expect(",\"y\":").number(pose.position.y);
  s.expect(",\"z\":").number(pose.position.z).expect(",\"heading\":").number(pose.heading);
  return s.expect("}");
}

// The returned reference points into `object`, so it may be used only while that document lives.
// The type is checked here because callers go on to take the size, iterate and index.
const Document& readArray(const Document& object, std::string_view name) {
  const Document& a = json::at(object, name);
  if (!a.is_array()) throw std::invalid_argument(std::string(name) + ": expected an array");
  return a;
}

// Builds the error for a list over its limit. A count of SIZE_MAX means that the total is not
// known, as when the scanner stops partway through a list, and is worded as "more entries". The
// limit's name goes into the text and also into the exception as a value of its own, which
// decoding() passes on when it rewraps the error.
[[noreturn]] void tooMany(std::string_view name, std::size_t count, std::size_t limit,
                          const char* limitName) {
  throw RecordLimitError(
      std::string(name) + ": " + (count == SIZE_MAX ? "more" : std::to_string(count)) +
          " entries, more than the limit of " + std::to_string(limit) + " (" + limitName + ")",
      limitName);
}

// An array whose length is checked before its entries are read.
const Document& readArray(const Document& object, std::string_view name, std::size_t limit,
                          const char* limitName) {
  const Document& a = readArray(object, name);
  // A list exactly as long as the limit is accepted. The document has been parsed by now, so the
  // check bounds the conversion work and the memory of the resulting record, not that of the
  // parse.
  if (a.size() > limit) tooMany(name, a.size(), limit, limitName);
  return a;
}

// Runs the parse and then `function` on the document, and puts the message kind in front of
// whatever error comes out, e.g. "gap message: ...". The document dies when this returns, so the
// result has to own its data and must not hold references or views into it.
template <typename Function>
auto decoding(std::string_view what, std::string_view text, Function&& function) {
  try {
    const Document document = json::parse(text);
    return function(document);
  } catch (const RecordLimitError& error) {
    // Handled apart from the other errors so that the type and the limit's name survive the new
    // prefix; a caller can then tell a list over its limit from malformed content.
    throw RecordLimitError(std::string(what) + " message: " + error.what(), error.limit());
  } catch (const std::invalid_argument& error) {
    throw std::invalid_argument(std::string(what) + " message: " + error.what());
  } catch (const nlohmann::json::exception& error) {
    // Errors raised by the JSON library itself, such as a wrong type met while indexing, become
    // std::invalid_argument, so callers need not know which library does the parsing.
    throw std::invalid_argument(std::string(what) + " message: " + error.what());
  }
}

// Compares against stepKindName() instead of repeating the words, so the spelling lives in one
// place. A new kind has to be added to this list and to the one in decodeOdometry(), or text
// naming it is refused.
OdometryStepKind stepKindFrom(const std::string& name) {
  for (const auto kind : {OdometryStepKind::Seed, OdometryStepKind::Reset, OdometryStepKind::Jump,
                          OdometryStepKind::Motion}) {
    if (name == stepKindName(kind)) return kind;
  }
  throw std::invalid_argument("step.kind: unknown kind '" + name + "'");
}

// Whatever is not WALL is written as "line", so a third surface kind would need its own word here
// and in surfaceFrom().
std::string_view surfaceName(Observation::SurfaceKind kind) {
  return kind == Observation::SurfaceKind::WALL ? "wall" : "line";
}

// Matches the exact lower-case words and refuses anything else instead of falling back to LINE.
// `what` is the field path to show in the error, since several kinds of message share this
// function.
Observation::SurfaceKind surfaceFrom(const std::string& name, std::string_view what) {
  if (name == "line") return Observation::SurfaceKind::LINE;
  if (name == "wall") return Observation::SurfaceKind::WALL;
  throw std::invalid_argument(std::string(what) + ": unknown surface kind '" + name + "'");
}

}  // namespace

// These words are part of the recorded text. decodeEstimate() and decodeTiming() compare with the
// same two words as literals, so a change here has to be made there as well.
std::string_view inputKindName(InputKind kind) {
  return kind == InputKind::Observation ? "observation" : "odometry";
}

// Gives the word stored in the text, which both the encoder and the decoder of odometry steps take
// from here. Changing a word makes steps recorded with the former one unreadable.
std::string_view stepKindName(OdometryStepKind kind) {
  switch (kind) {
    case OdometryStepKind::Seed:
      return "seed";
    case OdometryStepKind::Reset:
      return "reset";
    case OdometryStepKind::Jump:
      return "jump";
    case OdometryStepKind::Motion:
      return "motion";
  }
  // Reached only with a value that matches no enumerator, which a cast can produce; the function
  // must still return something.
  return "motion";
}

// The field list comes from forEachConfigField(), which decodeConfig() walks too, so names agree
// on both sides without a second list here. The format name and version go in front of the nested
// "config" object, outside it, so that they can be judged without touching the fields.
void encodeConfig(std::string& out, const ConfigRecord& record) {
  out.clear();
  Writer w(out);
  const LocalizationConfig& c = record.config;
  w.beginObject().field("format", kFormatName).field("format_version", record.format_version);
  w.key("config").beginObject();
  // The visitor is generic because the fields differ in type; Writer::value() is then chosen by
  // overload, so an integer field is written as an integer and a double in its shortest round-trip
  // form.
  localization::forEachConfigField(c, [&](const localization::ConfigFieldInfo& info,
                                          const auto& value) { w.field(info.name, value); });
  w.endObject().endObject();
}

// Works from the outside in: the format name first, then the version, and the fields only once
// both are known to fit. A foreign file is thus reported as such and not as a missing field.
ConfigRecord decodeConfig(std::string_view text) {
  return decoding("config", text, [](const Document& d) {
    ConfigRecord record;
    const std::string format = json::readString(json::at(d, "format"), "format");
    if (format != kFormatName) {
      throw std::invalid_argument("format: '" + format + "' is not a localization recording");
    }
    record.format_version =
        static_cast<int>(json::readInt(json::at(d, "format_version"), "format_version"));
    // With a version outside the supported range the fields may have other names or meanings, so
    // none is read. The record comes back with format_version set and `config` as
    // default-constructed, which means that the caller must test the version before using the
    // configuration.
    if (record.format_version < kFirstFormatVersion || record.format_version > kFormatVersion) {
      return record;  // the caller reports it
    }
    const Document& c = json::at(d, "config");
    LocalizationConfig& config = record.config;
    localization::forEachConfigField(
        config, [&](const localization::ConfigFieldInfo& info, auto& field) {
          using Field = std::remove_reference_t<decltype(field)>;
          const std::string name(info.name);
          // There is no default for a configuration field: one missing from the text is an error
          // naming it, unlike the options in decodeEstimatorState(), some of which have a value
          // for absence.
          const Document& value = json::at(c, name);
          if constexpr (std::is_same_v<Field, double>) {
            field = json::readDouble(value, name);
          } else if constexpr (std::is_signed_v<Field>) {
            const std::int64_t v = json::readInt(value, name);
            // Integers are read at 64 bits and compared before they are narrowed. For a 32-bit
            // field, 3000000000 fits the int64 but is above 2147483647, so it is refused where a
            // bare cast would have stored a negative number.
            if (v < std::numeric_limits<Field>::min() || v > std::numeric_limits<Field>::max()) {
              throw std::invalid_argument(name + ": out of range");
            }
            field = static_cast<Field>(v);
          } else {
            const std::uint64_t v = json::readUint(value, name);
            // Both sides are unsigned here, so the upper bound is the only one to test.
            if (v > std::numeric_limits<Field>::max()) {
              throw std::invalid_argument(name + ": out of range");
            }
            field = static_cast<Field>(v);
          }
        });
    return record;
  });
}

// A missing map is written as {"present":false} and nothing more, which keeps "no map" distinct
// from a map with an empty segment list.
void encodeMap(std::string& out, const std::optional<map::WorldMap>& tableMap) {
  out.clear();
  Writer w(out);
  w.beginObject().field("present", tableMap.has_value());
  if (tableMap) {
    w.field("width_cm", tableMap->width_cm).field("height_cm", tableMap->height_cm);
    w.key("segments").beginArray();
    for (const auto& s : tableMap->segments) {
      w.beginObject().field("kind", s.kind == map::SegmentKind::WALL ? "wall" : "line");
      w.field("start_x", s.start_x).field("start_y", s.start_y);
      w.field("end_x", s.end_x).field("end_y", s.end_y).field("width_cm", s.width_cm);
      w.endObject();
    }
    w.endArray();
  }
  w.endObject();
}

std::optional<map::WorldMap> decodeMap(std::string_view text, const RecordLimits& limits) {
  // The return type is spelled out because the lambda returns std::nullopt in one place and a
  // WorldMap in another, from which no common type could be deduced. When "present" is false it
  // returns before looking for any other field.
  return decoding("map", text, [&](const Document& d) -> std::optional<map::WorldMap> {
    if (!json::readBool(json::at(d, "present"), "present")) return std::nullopt;
    map::WorldMap tableMap;
    tableMap.width_cm = json::readFloat(json::at(d, "width_cm"), "width_cm");
    tableMap.height_cm = json::readFloat(json::at(d, "height_cm"), "height_cm");
    for (const Document& s :
         readArray(d, "segments", limits.max_map_segments, "max_map_segments")) {
      map::MapSegment segment;
      const std::string kind = json::readString(json::at(s, "kind"), "segments.kind");
      // Has to come before the assignment below, which turns anything but "wall" into LINE and
      // would otherwise hide a misspelt kind.
      if (kind != "line" && kind != "wall") {
        throw std::invalid_argument("segments.kind: unknown kind '" + kind + "'");
      }
      segment.kind = kind == "wall" ? map::SegmentKind::WALL : map::SegmentKind::LINE;
      segment.start_x = json::readFloat(json::at(s, "start_x"), "segments.start_x");
      segment.start_y = json::readFloat(json::at(s, "start_y"), "segments.start_y");
      segment.end_x = json::readFloat(json::at(s, "end_x"), "segments.end_x");
      segment.end_y = json::readFloat(json::at(s, "end_y"), "segments.end_y");
      segment.width_cm = json::readFloat(json::at(s, "width_cm"), "segments.width_cm");
      tableMap.segments.push_back(segment);
    }
    return tableMap;
  });
}

// Strings are handed over as string_view because Writer::field() takes its value by copy; a
// std::string would be duplicated just to be written out.
void encodeBeacons(std::string& out, const BeaconsRecord& record) {
  out.clear();
  Writer w(out);
  const map::BeaconMap& b = record.beacons;
  w.beginObject().field("side", std::string_view(record.side));
  w.field("name", std::string_view(b.name));
  w.field("width_cm", b.width_cm).field("height_cm", b.height_cm);
  w.key("sides").beginArray();
  for (const map::BeaconSide& side : b.sides) {
    w.beginObject().field("name", std::string_view(side.name));
    w.field("mirror_of", std::string_view(side.mirror_of));
    w.key("posts").beginArray();
    for (const map::BeaconPost& p : side.posts) {
      w.beginObject().field("id", std::string_view(p.id)).field("x_cm", p.x_cm);
      w.field("y_cm", p.y_cm).field("radius_cm", p.radius_cm).endObject();
    }
    w.endArray().endObject();
  }
  w.endArray();
  // Left out entirely when unset, not written as null; decodeBeacons() tells the two cases apart
  // by whether the key exists.
  if (record.after_sequence) w.field("after_sequence", *record.after_sequence);
  w.endObject();
}

// Fills the map first and judges it as a whole afterwards, since whether a side's name is known
// can only be answered once all sides are in.
BeaconsRecord decodeBeacons(std::string_view text, const RecordLimits& limits) {
  return decoding("beacons", text, [&](const Document& d) {
    BeaconsRecord record;
    map::BeaconMap& b = record.beacons;
    record.side = json::readString(json::at(d, "side"), "side");
    b.name = json::readString(json::at(d, "name"), "name");
    b.width_cm = json::readFloat(json::at(d, "width_cm"), "width_cm");
    b.height_cm = json::readFloat(json::at(d, "height_cm"), "height_cm");
    // One limit serves both the list of sides and each list of posts, and it is applied per list,
    // not to the sum: with a limit of 10, ten sides of ten posts pass, while an eleventh side or
    // an eleventh post on one side does not.
    for (const Document& s : readArray(d, "sides", limits.max_beacon_posts, "max_beacon_posts")) {
      // The entry is created in place and filled through the reference. That holds because the
      // inner loop grows side.posts and leaves b.sides alone until the next turn.
      map::BeaconSide& side = b.sides.emplace_back();
      side.name = json::readString(json::at(s, "name"), "sides.name");
      side.mirror_of = json::readString(json::at(s, "mirror_of"), "sides.mirror_of");
      for (const Document& p : readArray(s, "posts", limits.max_beacon_posts, "max_beacon_posts")) {
        map::BeaconPost& post = side.posts.emplace_back();
        post.id = json::readString(json::at(p, "id"), "sides.posts.id");
        post.x_cm = json::readFloat(json::at(p, "x_cm"), "sides.posts.x_cm");
        post.y_cm = json::readFloat(json::at(p, "y_cm"), "sides.posts.y_cm");
        post.radius_cm = json::readFloat(json::at(p, "radius_cm"), "sides.posts.radius_cm");
      }
    }
    try {
      // A map error is translated to std::invalid_argument so that decoding() adds its "beacons
      // message" prefix as it does for a bad field.
      map::checkBeaconMap(b, "beacon map");
    } catch (const map::BeaconMapError& error) {
      throw std::invalid_argument(error.what());
    }
    // The selected side must be one of the map's own, so later code can look it up by this name.
    if (b.side(record.side) == nullptr) {
      throw std::invalid_argument("side: the beacon map has no side named '" + record.side + "'");
    }
    if (d.contains("after_sequence")) {
      record.after_sequence = json::readUint(json::at(d, "after_sequence"), "after_sequence");
    }
    return record;
  });
}

// Particles are five-element arrays, not objects, which spares repeating the field names for every
// one of them. The meaning of an element is its position alone: x, y, z, heading, weight, as
// decodeState() indexes them. The generator's words and position are saved along with the
// particles, so that a restored filter can carry on with the same random sequence.
void encodeState(std::string& out, const FilterState& state) {
  out.clear();
  Writer w(out);
  w.beginObject().key("particles").beginArray();
  for (const Particle& p : state.particles) {
    w.beginArray().value(p.pose.position.x).value(p.pose.position.y).value(p.pose.position.z);
    w.value(p.pose.heading).value(p.weight).endArray();
  }
  w.endArray();
  writePose(w, "estimate", state.estimate);
  w.key("rng").beginObject().field("position", state.rng_position).key("state").beginArray();
  for (const std::uint32_t word : state.rng_state) w.value(word);
  w.endArray().endObject();
  w.key("tracker").beginObject().field("initialized", state.initialized);
  writePose(w, "anchor", state.anchor);
  w.endObject().endObject();
}

FilterState decodeState(std::string_view text, const RecordLimits& limits) {
  return decoding("state", text, [&](const Document& d) {
    FilterState state;
    // The length is checked before reserve(), so a list over the limit is refused before memory
    // for the particles is claimed.
    const Document& particles = readArray(d, "particles", limits.max_particles, "max_particles");
    state.particles.reserve(particles.size());
    for (const Document& p : particles) {
      // The elements are read by index below, so an entry of any other length has to be refused
      // first.
      if (!p.is_array() || p.size() != 5) {
        throw std::invalid_argument("particles: expected [x, y, z, heading, weight] entries");
      }
      Particle particle;
      particle.pose.position.x = json::readFloat(p[0], "particles.x");
      particle.pose.position.y = json::readFloat(p[1], "particles.y");
      particle.pose.position.z = json::readFloat(p[2], "particles.z");
      particle.pose.heading = json::readFloat(p[3], "particles.heading");
      // The weight is a double while the pose values are floats. Reading it with readFloat() would
      // round it, and the restored state would no longer equal the saved one.
      particle.weight = json::readDouble(p[4], "particles.weight");
      state.particles.push_back(particle);
    }
    state.estimate = readPose(d, "estimate");
    const Document& rng = json::at(d, "rng");
    state.rng_position = json::readUint(json::at(rng, "position"), "rng.position");
    // A position equal to kStateSize is accepted: it stands one past the last word. Only larger
    // values are refused.
    if (state.rng_position > Mt19937::kStateSize) {
      throw std::invalid_argument("rng.position: past the end of the state");
    }
    const Document& words = readArray(rng, "state");
    // The state has a fixed size, so this exact comparison takes the place of a caller's limit and
    // also makes the indexing below valid.
    if (words.size() != Mt19937::kStateSize) {
      throw std::invalid_argument("rng.state: expected " + std::to_string(Mt19937::kStateSize) +
                                  " words");
    }
    for (std::size_t i = 0; i < Mt19937::kStateSize; ++i) {
      const std::uint64_t word = json::readUint(words[i], "rng.state");
      // Words are read at 64 bits and tested before the cast, so 4294967296 is refused instead of
      // turning into 0.
      if (word > UINT32_MAX) throw std::invalid_argument("rng.state: word out of range");
      state.rng_state[i] = static_cast<std::uint32_t>(word);
    }
    const Document& tracker = json::at(d, "tracker");
    state.initialized = json::readBool(json::at(tracker, "initialized"), "tracker.initialized");
    state.anchor = readPose(tracker, "anchor");
    return state;
  });
}

// The scanner chain in decodeOdometry() repeats this layout key by key. Here the step's kind is
// written before its delta, and the two closing braces end the step and then the message.
void encodeOdometry(std::string& out, const OdometryRecord& record) {
  out.clear();
  Writer w(out);
  w.beginObject().field("sequence", record.sequence);
  writePose(w, "reading", record.reading);
  w.key("step").beginObject().field("kind", stepKindName(record.step.kind));
  writePose(w, "delta", record.step.delta);
  w.endObject().endObject();
}

// Makes up to two attempts: the literal scan, and then the general parser from the start of the
// text. The scan has its own block and its own record, so nothing half read reaches the second
// attempt.
OdometryRecord decodeOdometry(std::string_view text) {
  {
    OdometryRecord record;
    json::Scanner s(text);
    // Becomes a view into `text`, which is enough because it is compared before the function
    // returns.
    std::string_view kind;
    s.expect("{\"sequence\":").number(record.sequence).expect(",\"reading\":");
    scanPose(s, record.reading).expect(",\"step\":{\"kind\":").string(kind);
    scanPose(s.expect(",\"delta\":"), record.step.delta).expect("}}");
    // Also demands that nothing is left over, so a text with even a trailing newline goes to the
    // general parser.
    if (s.finished()) {
      for (const auto k : {OdometryStepKind::Seed, OdometryStepKind::Reset, OdometryStepKind::Jump,
                           OdometryStepKind::Motion}) {
        // A word that matches no kind leaves the loop without a return. The text is then read
        // again below, where stepKindFrom() throws the error that quotes the word.
        if (kind == stepKindName(k)) {
          record.step.kind = k;
          return record;
        }
      }
    }
  }
  return decoding("odometry", text, [](const Document& d) {
    OdometryRecord record;
    record.sequence = json::readUint(json::at(d, "sequence"), "sequence");
    record.reading = readPose(d, "reading");
    const Document& step = json::at(d, "step");
    record.step.kind = stepKindFrom(json::readString(json::at(step, "kind"), "step.kind"));
    record.step.delta = readPose(step, "delta");
    return record;
  });
}

// Like the odometry layout, this one is matched literally by the scanner in decodeObservation(),
// including the order of the fields in a surface measurement.
void encodeObservation(std::string& out, const ObservationRecord& record) {
  out.clear();
  Writer w(out);
  const Observation& o = record.observation;
  w.beginObject().field("sequence", record.sequence).key("observation").beginObject();
  writePose(w, "pose", o.pose);
  w.key("sigma").beginArray().value(o.sigma.x()).value(o.sigma.y()).value(o.sigma.z()).endArray();
  w.key("surface_measurements").beginArray();
  for (const auto& m : o.surface_measurements) {
    w.beginObject().field("kind", surfaceName(m.kind));
    w.field("forward_cm", m.sensor.forward_cm).field("strafe_cm", m.sensor.strafe_cm);
    w.field("detected", m.detected).field("sigma_cm", m.sigma_cm).endObject();
  }
  w.endArray().endObject();
  // The "reading" key is written in both cases, with null when there is none. Both ways of
  // decoding count on the key: the scanner expects it literally and the parser path looks it up
  // unconditionally.
  if (record.reading) {
    writePose(w, "reading", *record.reading);
  } else {
    w.key("reading").null();
  }
  w.endObject();
}

// Tries the scanner and then the general parser, as decodeOdometry() does, with a loop for the
// list of surface measurements. The scan's record is returned only if the text matched to its last
// byte.
ObservationRecord decodeObservation(std::string_view text, const RecordLimits& limits) {
  {
    ObservationRecord record;
    Observation& o = record.observation;
    json::Scanner s(text);
    s.expect("{\"sequence\":").number(record.sequence).expect(",\"observation\":{\"pose\":");
    scanPose(s, o.pose).expect(",\"sigma\":[").number(o.sigma[0]).expect(",");
    s.number(o.sigma[1]).expect(",").number(o.sigma[2]).expect("],\"surface_measurements\":[");
    bool first = true;
    // skip() consumes the closing bracket when it ends the loop. For two entries the turns are: no
    // bracket, read the first; no bracket, expect a comma, read the second; bracket, stop. An
    // empty list stops on the first turn. Testing ok() first ends the loop once the scanner has
    // failed, when skip() would return false forever.
    while (s.ok() && !s.skip("]")) {
      if (!first) s.expect(",");
      first = false;
      if (o.surface_measurements.size() == limits.max_surface_measurements) {
        tooMany("surface_measurements", SIZE_MAX, limits.max_surface_measurements,
                "max_surface_measurements");
      }
      Observation::SurfaceMeasurement m;
      std::string_view kind;
      s.expect("{\"kind\":").string(kind).expect(",\"forward_cm\":").number(m.sensor.forward_cm);
      s.expect(",\"strafe_cm\":").number(m.sensor.strafe_cm).expect(",\"detected\":");
      // skip() leaves the scanner usable when "true" is not next, so "false" can still be tried;
      // with expect() a first miss would already be final. A text with neither word fails at the
      // expect() below.
      if (s.skip("true")) {
        m.detected = true;
      } else {
        s.expect("false");
        m.detected = false;
      }
      s.expect(",\"sigma_cm\":").number(m.sigma_cm).expect("}");
      if (kind == "line") {
        m.kind = Observation::SurfaceKind::LINE;
      } else if (kind == "wall") {
        m.kind = Observation::SurfaceKind::WALL;
      } else {
        // Valid JSON has no raw control character at this place, so on such text the expectation
        // fails, the loop ends and the message goes to the general parser. An earlier mismatch can
        // also lead here with `kind` still empty, and then the scanner simply stays failed.
        s.expect("\x01");  // not ours: let the parser name it
      }
      // Runs even if the entry did not scan, which does no harm: the failed scanner keeps this
      // record from being returned.
      o.surface_measurements.push_back(m);
    }
    s.expect("},\"reading\":");
    // emplace() creates the pose inside the optional and scanPose() fills it there. For null the
    // optional stays empty.
    if (!s.skip("null")) scanPose(s, record.reading.emplace());
    if (s.expect("}").finished()) return record;
  }
  return decoding("observation", text, [&](const Document& d) {
    ObservationRecord record;
    record.sequence = json::readUint(json::at(d, "sequence"), "sequence");
    const Document& o = json::at(d, "observation");
    record.observation.pose = readPose(o, "pose");
    const Document& sigma = readArray(o, "sigma");
    // Needed before the loop, which reads exactly the indices 0 to 2.
    if (sigma.size() != 3) throw std::invalid_argument("sigma: expected 3 values");
    for (int i = 0; i < 3; ++i) {
      record.observation.sigma[i] = json::readDouble(sigma[static_cast<std::size_t>(i)], "sigma");
    }
    for (const Document& m : readArray(o, "surface_measurements", limits.max_surface_measurements,
                                       "max_surface_measurements")) {
      Observation::SurfaceMeasurement measurement;
      measurement.kind = surfaceFrom(json::readString(json::at(m, "kind"), "surface.kind"),
                                     "surface_measurements.kind");
      measurement.sensor.forward_cm = json::readFloat(json::at(m, "forward_cm"), "forward_cm");
      measurement.sensor.strafe_cm = json::readFloat(json::at(m, "strafe_cm"), "strafe_cm");
      measurement.detected = json::readBool(json::at(m, "detected"), "detected");
      measurement.sigma_cm = json::readDouble(json::at(m, "sigma_cm"), "sigma_cm");
      record.observation.surface_measurements.push_back(measurement);
    }
    // The lookup makes the key itself mandatory: null means that there was no reading, while a
    // missing key is an error.
    if (!json::at(d, "reading").is_null()) record.reading = readPose(d, "reading");
    return record;
  });
}

// Field order matters here too, since decodeEstimate() scans the sequence, the input and the
// estimate in this order.
void encodeEstimate(std::string& out, const EstimateRecord& record) {
  out.clear();
  Writer w(out);
  w.beginObject().field("sequence", record.sequence).field("input", inputKindName(record.input));
  writePose(w, "estimate", record.estimate);
  w.endObject();
}

EstimateRecord decodeEstimate(std::string_view text) {
  {
    EstimateRecord record;
    json::Scanner s(text);
    std::string_view input;
    s.expect("{\"sequence\":").number(record.sequence).expect(",\"input\":").string(input);
    scanPose(s.expect(",\"estimate\":"), record.estimate).expect("}");
    // The input word is tested together with finished(), so the choice below only ever sees the
    // two known words. Any other word falls through to the parser path, which reports it.
    if (s.finished() && (input == "odometry" || input == "observation")) {
      record.input = input == "observation" ? InputKind::Observation : InputKind::Odometry;
      return record;
    }
  }
  return decoding("estimate", text, [](const Document& d) {
    EstimateRecord record;
    record.sequence = json::readUint(json::at(d, "sequence"), "sequence");
    const std::string input = json::readString(json::at(d, "input"), "input");
    // Checked first because the assignment that follows would take every word other than
    // "observation" for odometry.
    if (input != "odometry" && input != "observation") {
      throw std::invalid_argument("input: unknown input '" + input + "'");
    }
    record.input = input == "observation" ? InputKind::Observation : InputKind::Odometry;
    record.estimate = readPose(d, "estimate");
    return record;
  });
}

// A gap is two unsigned numbers, the sequence it follows and how many were dropped, written
// straight from the record.
void encodeGap(std::string& out, const GapRecord& record) {
  out.clear();
  Writer w(out);
  w.beginObject().field("after_sequence", record.after_sequence);
  w.field("dropped", record.dropped).endObject();
}

GapRecord decodeGap(std::string_view text) {
  return decoding("gap", text, [](const Document& d) {
    // The values are placed by position, so they have to stay in the order in which GapRecord
    // declares its members; swapping two integers would still compile. Braced initializers are
    // evaluated left to right, so when both fields are bad the error names after_sequence.
    return GapRecord{json::readUint(json::at(d, "after_sequence"), "after_sequence"),
                     json::readUint(json::at(d, "dropped"), "dropped")};
  });
}

void encodeTruth(std::string& out, const TruthRecord& record) {
  out.clear();
  Writer w(out);
  w.beginObject();
  writePose(w, "pose", record.pose);
  w.endObject();
}

// The same two attempts as for odometry, with a single pose as the whole message.
TruthRecord decodeTruth(std::string_view text) {
  {
    TruthRecord record;
    json::Scanner s(text);
    scanPose(s.expect("{\"pose\":"), record.pose).expect("}");
    if (s.finished()) return record;
  }
  return decoding("truth", text,
                  [](const Document& d) { return TruthRecord{readPose(d, "pose")}; });
}

// Writes the options, the motion history, the sensors and the detector in every case, then the
// optional parts only when they differ from their fresh state. decodeEstimatorState() gives an
// absent part its default, so the condition for leaving something out must be true only for values
// equal to that default.
void encodeEstimatorState(std::string& out, const EstimatorStateRecord& record) {
  out.clear();
  Writer w(out);
  w.beginObject().key("options").beginObject();
  localization::forEachOptionField(
      record.options, [&](const localization::ConfigFieldInfo& info, const auto& value) {
        using Field = std::remove_cvref_t<decltype(value)>;
        if constexpr (std::is_enum_v<Field>) {
          // Enumerations and flags are stored as numbers because the decoder has one branch for
          // all options that are not doubles: it reads an integer and compares it with the field's
          // low and high.
          w.field(info.name, static_cast<std::int64_t>(value));
        } else if constexpr (std::is_same_v<Field, bool>) {
          w.field(info.name, static_cast<std::int64_t>(value ? 1 : 0));
        } else {
          w.field(info.name, value);
        }
      });
  w.endObject().key("history").beginArray();
  for (const auto& step : record.state.history) {
    // An array by position again; the decoder builds the step from elements 0 to 4 in this order.
    w.beginArray().value(step.time_ns).value(step.forward).value(step.left).value(step.turn);
    w.value(step.distance).endArray();
  }
  w.endArray().key("sensors").beginArray();
  for (const auto& sensor : record.state.sensors) {
    w.beginObject().field("kind", surfaceName(sensor.kind));
    w.field("forward_cm", sensor.sensor.forward_cm).field("strafe_cm", sensor.sensor.strafe_cm);
    w.field("detected", sensor.detected).field("time_ns", sensor.time_ns).endObject();
  }
  w.endArray();
  // The "detector" object gathers values from two places, the recovery state `r` and the state `s`
  // around it, so its keys do not mirror one struct. The decoder spreads them out again in the
  // same way.
  const auto& s = record.state;
  const auto& r = s.recovery;
  const auto& e = r.last;
  w.key("detector").beginObject().field("detections", r.detections);
  w.field("short_fit", r.short_fit).field("long_fit", r.long_fit);
  w.field("fit_start_ns", s.fit_start_ns).field("fit_update_ns", s.fit_update_ns);
  w.field("good_fit_ns", s.good_fit_ns).field("fit_started", s.fit_started);
  // Only when set, so that a state without a gyro keeps the bytes it always had.
  if (s.turn_evidence) w.field("turn_evidence", true);
  if (s.turn_variance != 0.0) {
    // The variance decides for both values, here and in the decoder. With a variance of 0 the
    // difference is not saved either and comes back as its default.
    w.field("turn_difference", s.turn_difference).field("turn_variance", s.turn_variance);
  }
  if (s.turn_slack != 0.0) {
    // The time belongs to the slack and is saved only with it; a slack of 0 drops both.
    w.field("turn_slack", s.turn_slack).field("turn_slack_ns", s.turn_slack_ns);
  }
  // "last" is written even when has_last is false, because the decoder reads it unconditionally
  // once there is a detector object.
  w.field("has_last", r.has_last).key("last").beginObject().field("time_ns", e.time_ns);
  w.field("cause", static_cast<std::int64_t>(e.cause)).field("short_fit", e.short_fit);
  w.field("long_fit", e.long_fit).field("since_good_fit_s", e.since_good_fit_s);
  writePose(w, "estimate", e.estimate);
  w.field("radius_m", e.radius_m).field("heading_rad", e.heading_rad);
  w.field("redrawn", e.redrawn).field("particle_count", e.particle_count);
  w.endObject().endObject();
  // Only once the process noise has moved off its fresh state, so that a state without it
  // keeps the bytes it always had.
  if (const auto& p = s.process_noise; p != localization::ProcessNoise::State{}) {
    // Unlike the optional keys further down, these ten are required by the decoder as soon as the
    // object exists.
    w.key("process_noise").beginObject().field("short_fit", p.short_fit);
    w.field("long_fit", p.long_fit).field("update_ns", p.update_ns).field("started", p.started);
    w.field("doubt", p.doubt).field("speed", p.speed).field("step_ns", p.step_ns);
    w.field("have_speed", p.have_speed).field("slip_until_ns", p.slip_until_ns);
    w.field("slipping", p.slipping);
    // Only when held, so that a state without a held doubt keeps the bytes it always had.
    if (p.held_m != 0.0 || p.held_rad != 0.0) {
      // Written as a pair even if just one of them is non-zero, since the decoder asks for both
      // when it finds either.
      w.field("held_m", p.held_m).field("held_rad", p.held_rad);
    }
    // Only while steps are summed, so that a watch judging every step keeps its bytes.
    if (p.window_distance != 0.0) w.field("window_distance", p.window_distance);
    w.endObject();
  }
  // Likewise only once the turn learner has learnt or started an interval.
  if (const auto& t = s.turn_calibration; !t.fresh()) {
    // The learner's fields are written together or not at all; the decoder requires every one of
    // them when the object is there.
    w.key("turn_calibration").beginObject().field("scale", t.scale);
    w.field("curvature", t.curvature).field("a", t.a).field("b", t.b).field("c", t.c);
    w.field("u", t.u).field("v", t.v).field("raw", t.raw).field("distance", t.distance);
    w.field("last", t.last).field("known", t.known).endObject();
  }
  w.endObject();
}

// Reads the parts in the order options, history, sensors, detector, process noise, turn
// calibration. The first three must be present; the last three may be absent and then keep the
// values of a default-constructed record. Since the record is returned only at the end, an error
// anywhere leaves the caller without a half-restored state.
EstimatorStateRecord decodeEstimatorState(std::string_view text, const RecordLimits& limits) {
  return decoding("estimator", text, [&](const Document& d) {
    EstimatorStateRecord record;
    const Document& o = json::at(d, "options");
    localization::forEachOptionField(record.options, [&](const localization::ConfigFieldInfo& info,
                                                         auto& field) {
      using Field = std::remove_reference_t<decltype(field)>;
      const std::string name = "options." + std::string(info.name);
      // A NaN in when_absent marks an option that must be present: it skips this branch, and the
      // lookup below throws if the key is missing. The is_object() test matters because contains()
      // is false for anything that is not an object, so an "options" holding, say, a number would
      // otherwise quietly take these defaults.
      if (!std::isnan(info.when_absent) && o.is_object() && !o.contains(std::string(info.name))) {
        // Written before the field existed: what it meant then.
        if constexpr (std::is_same_v<Field, double>) {
          field = info.when_absent;
        } else {
          // The value for absence is stored as a double for every option, so it goes through an
          // integer to reach an enumeration or a flag: 1.0 becomes 1 and then true.
          field = static_cast<Field>(static_cast<std::int64_t>(info.when_absent));
        }
        return;
      }
      const Document& value = json::at(o, info.name);
      if constexpr (std::is_same_v<Field, double>) {
        field = json::readDouble(value, name);
      } else {
        // Enumerations and flags too: validate() below checks their ranges.
        const std::int64_t v = json::readInt(value, name);
        // Both bounds are inclusive, and the test comes before the cast. Afterwards it would be
        // too late: a flag given as 2 would have become true, and a large number could have
        // wrapped into the allowed range.
        if (static_cast<double>(v) < info.low || static_cast<double>(v) > info.high) {
          throw std::invalid_argument(name + ": out of range");
        }
        field = static_cast<Field>(v);
      }
    });
    // Runs after the last option is in and before the lists are read, so it sees the complete set
    // and a refusal ends the decoding early.
    record.options.validate();
    for (const Document& step :
         readArray(d, "history", limits.max_history_steps, "max_history_steps")) {
      if (!step.is_array() || step.size() != 5) {
        throw std::invalid_argument("history: expected [time_ns, forward, left, turn, distance]");
      }
      // Filled by position, so the order of these values has to match both the member order of the
      // history step and the array that encodeEstimatorState() writes.
      record.state.history.push_back(
          {json::readInt(step[0], "history.time_ns"), json::readDouble(step[1], "history.forward"),
           json::readDouble(step[2], "history.left"), json::readDouble(step[3], "history.turn"),
           json::readDouble(step[4], "history.distance")});
    }
    // Times may repeat but not go back: 10, 20, 20 passes and 10, 20, 15 throws. Starting at 1
    // lets an empty or one-step history through without a comparison.
    for (std::size_t k = 1; k < record.state.history.size(); ++k) {
      if (record.state.history[k].time_ns < record.state.history[k - 1].time_ns) {
        throw std::invalid_argument("history: times decrease");
      }
    }
    for (const Document& sensor :
         readArray(d, "sensors", limits.max_surface_measurements, "max_surface_measurements")) {
      // The list shares the limit for surface measurements with decodeObservation(); there is no
      // separate limit for sensors.
      ParticleFilter::SensorReading reading;
      reading.kind =
          surfaceFrom(json::readString(json::at(sensor, "kind"), "sensors.kind"), "sensors.kind");
      reading.sensor.forward_cm =
          json::readFloat(json::at(sensor, "forward_cm"), "sensors.forward_cm");
      reading.sensor.strafe_cm =
          json::readFloat(json::at(sensor, "strafe_cm"), "sensors.strafe_cm");
      reading.detected = json::readBool(json::at(sensor, "detected"), "sensors.detected");
      reading.time_ns = json::readInt(json::at(sensor, "time_ns"), "sensors.time_ns");
      record.state.sensors.push_back(reading);
    }
    // Without a detector object the recovery state and fit times keep their defaults. With one,
    // its keys are mandatory except for the turn values, which the encoder leaves out at times.
    if (d.contains("detector")) {
      const Document& det = json::at(d, "detector");
      auto& s = record.state;
      auto& r = s.recovery;
      r.detections = json::readUint(json::at(det, "detections"), "detector.detections");
      r.short_fit = json::readDouble(json::at(det, "short_fit"), "detector.short_fit");
      r.long_fit = json::readDouble(json::at(det, "long_fit"), "detector.long_fit");
      s.fit_start_ns = json::readInt(json::at(det, "fit_start_ns"), "detector.fit_start_ns");
      s.fit_update_ns = json::readInt(json::at(det, "fit_update_ns"), "detector.fit_update_ns");
      s.good_fit_ns = json::readInt(json::at(det, "good_fit_ns"), "detector.good_fit_ns");
      s.fit_started = json::readBool(json::at(det, "fit_started"), "detector.fit_started");
      // contains() is asked first so that the lookup, which throws for a missing key, runs only
      // when the flag was written; absence reads as false.
      s.turn_evidence = det.contains("turn_evidence") &&
                        json::readBool(json::at(det, "turn_evidence"), "detector.turn_evidence");
      if (det.contains("turn_variance")) {
        s.turn_difference =
            json::readDouble(json::at(det, "turn_difference"), "detector.turn_difference");
        s.turn_variance =
            json::readDouble(json::at(det, "turn_variance"), "detector.turn_variance");
        // readDouble() accepts the strings "nan" and "inf", so both have to be refused here.
        // Writing the test as !(variance >= 0) catches NaN as well as negative numbers, because a
        // comparison with NaN is false.
        if (!std::isfinite(s.turn_difference) || !(s.turn_variance >= 0.0) ||
            !std::isfinite(s.turn_variance)) {
          throw std::invalid_argument("detector.turn_variance: not a finite turn and variance");
        }
      }
      if (det.contains("turn_slack")) {
        s.turn_slack = json::readDouble(json::at(det, "turn_slack"), "detector.turn_slack");
        s.turn_slack_ns = json::readInt(json::at(det, "turn_slack_ns"), "detector.turn_slack_ns");
        // Checked like the variance: negative, NaN and infinite values are refused, and 0 is
        // allowed although the encoder does not write it.
        if (!(s.turn_slack >= 0.0) || !std::isfinite(s.turn_slack)) {
          throw std::invalid_argument("detector.turn_slack: not a finite slack of at least 0");
        }
      }
      r.has_last = json::readBool(json::at(det, "has_last"), "detector.has_last");
      const Document& last = json::at(det, "last");
      auto& e = r.last;
      e.time_ns = json::readInt(json::at(last, "time_ns"), "detector.last.time_ns");
      const std::int64_t cause = json::readInt(json::at(last, "cause"), "detector.last.cause");
      // The range is tested before the cast to the enumeration. A further cause numbered 3 would
      // be written by the encoder without complaint but refused here until this bound is raised.
      if (cause < 0 || cause > 2) throw std::invalid_argument("detector.last.cause: out of range");
      e.cause = static_cast<localization::CollisionEvent::Cause>(cause);
      e.short_fit = json::readDouble(json::at(last, "short_fit"), "detector.last.short_fit");
      e.long_fit = json::readDouble(json::at(last, "long_fit"), "detector.last.long_fit");
      e.since_good_fit_s =
          json::readDouble(json::at(last, "since_good_fit_s"), "detector.last.since_good_fit_s");
      e.estimate = readPose(last, "estimate");
      e.radius_m = json::readDouble(json::at(last, "radius_m"), "detector.last.radius_m");
      e.heading_rad = json::readDouble(json::at(last, "heading_rad"), "detector.last.heading_rad");
      // Reads at 64 bits and narrows after the test, so a count of 4294967296 is an error and not
      // 0. Both counts share the label "detector.last.count" in a type error.
      const auto count = [&](std::string_view name) {
        const std::uint64_t v = json::readUint(json::at(last, name), "detector.last.count");
        if (v > UINT32_MAX) throw std::invalid_argument("detector.last: count out of range");
        return static_cast<std::uint32_t>(v);
      };
      e.redrawn = count("redrawn");
      e.particle_count = count("particle_count");
    }
    // Absent (written before the process noise was saved, or while it was fresh), it stays fresh.
    if (d.contains("process_noise")) {
      const Document& pn = json::at(d, "process_noise");
      auto& p = record.state.process_noise;
      // The bounds are inclusive, and the negated form refuses NaN too. With bounds 0 and 1, a
      // short_fit of 1.2 throws "process_noise.short_fit: out of range".
      const auto real = [&](std::string_view name, double low, double high) {
        const double v = json::readDouble(json::at(pn, name), "process_noise." + std::string(name));
        if (!(v >= low && v <= high)) {
          throw std::invalid_argument("process_noise." + std::string(name) + ": out of range");
        }
        return v;
      };
      const auto flag = [&](std::string_view name) {
        return json::readBool(json::at(pn, name), "process_noise." + std::string(name));
      };
      const auto time = [&](std::string_view name) {
        return json::readInt(json::at(pn, name), "process_noise." + std::string(name));
      };
      p.short_fit = real("short_fit", 0.0, 1.0);
      p.long_fit = real("long_fit", 0.0, 1.0);
      p.update_ns = time("update_ns");
      p.started = flag("started");
      p.doubt = real("doubt", 0.0, 1.0);
      // With max() as the upper bound any finite speed of at least 0 passes, while infinity is
      // refused.
      p.speed = real("speed", 0.0, std::numeric_limits<double>::max());
      p.step_ns = time("step_ns");
      p.have_speed = flag("have_speed");
      p.slip_until_ns = time("slip_until_ns");
      p.slipping = flag("slipping");
      // Either key makes both mandatory, as real() looks each one up and a missing one throws.
      // With neither, the held values keep their defaults.
      if (pn.contains("held_m") || pn.contains("held_rad")) {
        p.held_m = real("held_m", 0.0, std::numeric_limits<double>::max());
        p.held_rad = real("held_rad", 0.0, std::numeric_limits<double>::max());
      }
      if (pn.contains("window_distance")) {
        p.window_distance = real("window_distance", 0.0, std::numeric_limits<double>::max());
      }
    }
    // Absent (written before the learner was saved, or while it was fresh), it stays fresh.
    if (d.contains("turn_calibration")) {
      const Document& tc = json::at(d, "turn_calibration");
      auto& t = record.state.turn_calibration;
      // Applies no range of its own, unlike its namesake for the process noise; the values are
      // judged together by restore() below.
      const auto real = [&](std::string_view name) {
        return json::readDouble(json::at(tc, name), "turn_calibration." + std::string(name));
      };
      t.scale = real("scale");
      t.curvature = real("curvature");
      t.a = real("a");
      t.b = real("b");
      t.c = real("c");
      t.u = real("u");
      t.v = real("v");
      t.raw = real("raw");
      t.distance = real("distance");
      t.last = real("last");
      t.known = json::readBool(json::at(tc, "known"), "turn_calibration.known");
      // The learner created here is thrown away at once. It is restored only for the exception
      // that unacceptable values cause, and `t` keeps what was read from the text.
      localization::TurnCalibration{}.restore(t);  // refuses what a learner cannot hold
    }
    return record;
  });
}

// Stores the input kind next to the sequence, as estimates do, so both fields of the pair can be
// read back by decodeTiming().
void encodeTiming(std::string& out, const TimingRecord& record) {
  out.clear();
  Writer w(out);
  w.beginObject().field("sequence", record.sequence).field("input", inputKindName(record.input));
  w.field("time_ns", record.time_ns).endObject();
}

// Each reading is an object with named fields, which decodeRanges() looks up by name; the order
// written here can change without affecting it.
void encodeRanges(std::string& out, const RangesRecord& record) {
  out.clear();
  Writer w(out);
  w.beginObject().field("sequence", record.sequence).key("readings").beginArray();
  for (const auto& r : record.readings) {
    w.beginObject().field("forward_cm", r.sensor.forward_cm).field("strafe_cm", r.sensor.strafe_cm);
    w.field("direction_rad", r.direction_rad).field("half_angle_rad", r.half_angle_rad);
    w.field("echo", r.echo).field("distance_cm", r.distance_cm).field("sigma_cm", r.sigma_cm);
    w.field("sigma_share", r.sigma_share).field("max_range_cm", r.max_range_cm).endObject();
  }
  w.endArray().endObject();
}

// Collects the readings under the caller's limit and has them validated together at the end. There
// is no scanner path here, so the text always goes through the general parser.
RangesRecord decodeRanges(std::string_view text, const RecordLimits& limits) {
  return decoding("ranges", text, [&](const Document& d) {
    RangesRecord record;
    record.sequence = json::readUint(json::at(d, "sequence"), "sequence");
    for (const Document& r :
         readArray(d, "readings", limits.max_range_readings, "max_range_readings")) {
      localization::RangeReading reading;
      // Declared inside the loop because it captures the current entry. Errors name the field but
      // not the index, e.g. "readings.sigma_cm".
      auto real = [&](std::string_view name) {
        return json::readFloat(json::at(r, name), "readings." + std::string(name));
      };
      reading.sensor.forward_cm = real("forward_cm");
      reading.sensor.strafe_cm = real("strafe_cm");
      reading.direction_rad = real("direction_rad");
      reading.half_angle_rad = real("half_angle_rad");
      reading.echo = json::readBool(json::at(r, "echo"), "readings.echo");
      reading.distance_cm = real("distance_cm");
      reading.sigma_cm = real("sigma_cm");
      reading.sigma_share = real("sigma_share");
      reading.max_range_cm = real("max_range_cm");
      record.readings.push_back(reading);
    }
    localization::validateRangeReadings(record.readings);
    return record;
  });
}

// The outcome is stored as the enumeration's number, which makes the numbering part of the
// recorded format: renumbering the enumerators would change what existing recordings mean.
void encodeGyro(std::string& out, const GyroRecord& record) {
  out.clear();
  Writer w(out);
  const odometry::GyroStep& s = record.step;
  w.beginObject().field("sequence", record.sequence);
  w.field("outcome", static_cast<std::uint64_t>(s.outcome)).field("interval_s", s.interval_s);
  w.field("wheel_turn", s.wheel_turn).field("gyro_turn", s.gyro_turn).field("sigma", s.sigma);
  w.field("disagreement", s.disagreement).field("bias_rad_s", s.bias_rad_s);
  w.field("standing_still", s.standing_still).endObject();
}

GyroRecord decodeGyro(std::string_view text) {
  return decoding("gyro", text, [](const Document& d) {
    GyroRecord record;
    record.sequence = json::readUint(json::at(d, "sequence"), "sequence");
    odometry::GyroStep& s = record.step;
    const std::uint64_t outcome = json::readUint(json::at(d, "outcome"), "outcome");
    // JUMP is taken as the highest outcome, so an enumerator placed after it would be refused
    // until this bound moves. The value is unsigned and needs no lower test. It is checked before
    // the cast so that no unnamed outcome gets into the record.
    if (outcome > static_cast<std::uint64_t>(odometry::GyroOutcome::JUMP)) {
      throw std::invalid_argument("outcome: unknown gyro outcome " + std::to_string(outcome));
    }
    s.outcome = static_cast<odometry::GyroOutcome>(outcome);
    auto real = [&](std::string_view name) {
      const double value = json::readDouble(json::at(d, name), name);
      // NaN and infinity are readable as numbers in this JSON, being written as strings, so they
      // have to be ruled out explicitly for the gyro values.
      if (!std::isfinite(value)) {
        throw std::invalid_argument(std::string(name) + ": not a finite number");
      }
      return value;
    };
    s.interval_s = real("interval_s");
    s.wheel_turn = real("wheel_turn");
    s.gyro_turn = real("gyro_turn");
    s.sigma = real("sigma");
    s.disagreement = real("disagreement");
    s.bias_rad_s = real("bias_rad_s");
    s.standing_still = json::readBool(json::at(d, "standing_still"), "standing_still");
    return record;
  });
}

// Reads the input as decodeEstimate() does on its parser path, refusing unknown words before the
// two-way choice. The time is signed, matching the integer that encodeTiming() writes.
TimingRecord decodeTiming(std::string_view text) {
  return decoding("timing", text, [](const Document& d) {
    TimingRecord record;
    record.sequence = json::readUint(json::at(d, "sequence"), "sequence");
    const std::string input = json::readString(json::at(d, "input"), "input");
    if (input != "odometry" && input != "observation") {
      throw std::invalid_argument("input: unknown input kind '" + input + "'");
    }
    record.input = input == "observation" ? InputKind::Observation : InputKind::Odometry;
    record.time_ns = json::readInt(json::at(d, "time_ns"), "time_ns");
    return record;
  });
}

void encodeScan(std::string& out, const ScanRecord& record) {
  out.clear();
  Writer w(out);
  const localization::LidarScan& s = record.scan;
  w.beginObject().field("sequence", record.sequence).field("start_time_ns", s.start_time_ns);
  w.field("revolution_ns", s.revolution_ns).key("mount").beginObject();
  w.field("forward_cm", s.mount.offset.forward_cm).field("strafe_cm", s.mount.offset.strafe_cm);
  w.field("yaw_rad", s.mount.yaw_rad).endObject();
  w.field("min_range_cm", s.min_range_cm).field("max_range_cm", s.max_range_cm);
  w.field("start_angle_rad", s.start_angle_rad).field("angle_increment_rad", s.angle_increment_rad);
  // Shared by the three lists. An empty one is still written, as [], because decodeScan() requires
  // all three keys. Values go out as floats, not widened to double, which keeps their text short
  // and lets them be read back exactly.
  const auto floats = [&](std::string_view name, const std::vector<float>& values) {
    w.key(name).beginArray();
    for (const float v : values) w.value(v);
    w.endArray();
  };
  floats("angles_rad", s.angles_rad);
  floats("ranges_cm", s.ranges_cm);
  floats("intensities", s.intensities);
  w.endObject();
}

// Reads the scalar fields and the mount first and the three lists last, then has the whole scan
// validated. Values are read with readFloat(), the counterpart of the float output in
// encodeScan().
ScanRecord decodeScan(std::string_view text, const RecordLimits& limits) {
  return decoding("scan", text, [&](const Document& d) {
    ScanRecord record;
    localization::LidarScan& s = record.scan;
    record.sequence = json::readUint(json::at(d, "sequence"), "sequence");
    s.start_time_ns = json::readInt(json::at(d, "start_time_ns"), "start_time_ns");
    s.revolution_ns = json::readInt(json::at(d, "revolution_ns"), "revolution_ns");
    const Document& mount = json::at(d, "mount");
    s.mount.offset.forward_cm = json::readFloat(json::at(mount, "forward_cm"), "mount.forward_cm");
    s.mount.offset.strafe_cm = json::readFloat(json::at(mount, "strafe_cm"), "mount.strafe_cm");
    s.mount.yaw_rad = json::readFloat(json::at(mount, "yaw_rad"), "mount.yaw_rad");
    const auto real = [&](std::string_view name) {
      return json::readFloat(json::at(d, name), name);
    };
    s.min_range_cm = real("min_range_cm");
    s.max_range_cm = real("max_range_cm");
    s.start_angle_rad = real("start_angle_rad");
    s.angle_increment_rad = real("angle_increment_rad");
    const auto floats = [&](std::string_view name, std::vector<float>& values) {
      // The limit holds for each list separately and is checked before reserve(), so an oversized
      // list claims no memory in the scan.
      const Document& a = readArray(d, name, limits.max_scan_points, "max_scan_points");
      values.reserve(a.size());
      for (std::size_t k = 0; k < a.size(); ++k) {
        // The index goes into the label so that one bad value among many can be found, e.g.
        // "ranges_cm[17]". The label is built for every element, not just for a failing one, which
        // is part of the cost of decoding a scan.
        values.push_back(json::readFloat(a[k], std::string(name) + "[" + std::to_string(k) + "]"));
      }
    };
    floats("angles_rad", s.angles_rad);
    floats("ranges_cm", s.ranges_cm);
    floats("intensities", s.intensities);
    // Comes after all three lists are filled because it is given the scan as a whole; a scan it
    // refuses by throwing is not returned.
    localization::validateLidarScan(s);
    return record;
  });
}

}  // namespace libdrom::recording
