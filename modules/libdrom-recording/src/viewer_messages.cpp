/*
 * Turns poses, particle clouds, maps, scenes, scans and log lines into the JSON text of the
 * viewer's schemas. Each encoder clears the caller's string, puts a Writer on it and emits one
 * complete object, so no state passes from one call to the next. Nesting is kept by hand: what one
 * call begins must be ended in reverse order, in places by a different function, as with the scene
 * encoders that close what beginEntity opened. The small helpers write the pieces that several
 * messages share.
 */
#include "viewer_messages.hpp"

#include <cmath>

#include "foxglove_schemas.hpp"
#include "json.hpp"

namespace libdrom::recording::viewer {
namespace {

using json::Writer;

// Splits nanoseconds into whole seconds and the remainder, so 1'500'000'002 becomes sec 1 and nsec
// 500000002.
void timestamp(Writer& w, std::string_view name, std::uint64_t time) {
  w.key(name).beginObject();
  w.field("sec", time / 1'000'000'000).field("nsec", time % 1'000'000'000).endObject();
}

// Viewer values carry the filter's float precision: the digits of a double widened from a float
// only make the files larger (most of a file is particle snapshots).
void vector3(Writer& w, std::string_view name, float x, float y, float z) {
  w.key(name).beginObject().field("x", x).field("y", y).field("z", z).endObject();
}

// A heading about the vertical axis as a unit quaternion.
void headingQuaternion(Writer& w, std::string_view name, float heading) {
  // A turn by h about z is (0, 0, sin(h/2), cos(h/2)): a heading of pi/2 gives z and w of about
  // 0.7071. The sine and cosine are taken in double and narrowed only when written.
  const double half = 0.5 * static_cast<double>(heading);
  w.key(name).beginObject().field("x", 0.0f).field("y", 0.0f);
  w.field("z", static_cast<float>(std::sin(half)));
  w.field("w", static_cast<float>(std::cos(half))).endObject();
}

// Writes the value alone, so the caller must have written its key just before.
void pose(Writer& w, const Pose& p) {
  w.beginObject();
  vector3(w, "position", p.position.x, p.position.y, p.position.z);
  headingQuaternion(w, "orientation", p.heading);
  w.endObject();
}

// Unlike pose(), this writes its own key and can only be called inside an open object. The
// components run from 0 to 1.
void color(Writer& w, double r, double g, double b, double a) {
  w.key("color").beginObject().field("r", r).field("g", g).field("b", b).field("a", a);
  w.endObject();
}

}  // namespace

// Name and text must belong to the same schema, and the matching encoder must write the fields
// which that text declares. A Schema holds views, so it copies neither string.
Schema poseInFrameSchema() {
  return {"foxglove.PoseInFrame", foxglove_schemas::kPoseInFrame};
}
Schema posesInFrameSchema() {
  return {"foxglove.PosesInFrame", foxglove_schemas::kPosesInFrame};
}
// Shared by the four scene encoders: table, spheres, lines and sphere entities.
Schema sceneUpdateSchema() {
  return {"foxglove.SceneUpdate", foxglove_schemas::kSceneUpdate};
}
Schema frameTransformSchema() {
  return {"foxglove.FrameTransform", foxglove_schemas::kFrameTransform};
}
Schema logSchema() {
  return {"foxglove.Log", foxglove_schemas::kLog};
}
Schema laserScanSchema() {
  return {"foxglove.LaserScan", foxglove_schemas::kLaserScan};
}

void encodePoseInFrame(std::string& out, std::uint64_t time, std::string_view frame,
                       const Pose& p) {
  out.clear();
  Writer w(out);
  w.beginObject();
  timestamp(w, "timestamp", time);
  w.field("frame_id", frame).key("pose");
  pose(w, p);
  w.endObject();
}

void encodePosesInFrame(std::string& out, std::uint64_t time, std::string_view frame,
                        std::span<const Particle> particles) {
  out.clear();
  Writer w(out);
  w.beginObject();
  timestamp(w, "timestamp", time);
  w.field("frame_id", frame).key("poses").beginArray();
  // The cloud is most of a file. Drawn in the viewer, a tenth of a millimetre and a hundred
  // thousandth of the quaternion are as good as every digit, at about half the bytes after
  // compression; the replay never reads this channel.
  for (const Particle& particle : particles) {
    // The same half-angle formula as headingQuaternion, repeated here because that helper writes
    // its floats unrounded. With 4 places a coordinate of 1.23456 m is written as 1.2346.
    const double half = 0.5 * static_cast<double>(particle.pose.heading);
    w.beginObject().key("position").beginObject();
    w.key("x").rounded(particle.pose.position.x, 4);
    w.key("y").rounded(particle.pose.position.y, 4);
    w.key("z").rounded(particle.pose.position.z, 4).endObject();
    w.key("orientation").beginObject().field("x", 0.0).field("y", 0.0);
    w.key("z").rounded(std::sin(half), 5).key("w").rounded(std::cos(half), 5);
    w.endObject().endObject();
  }
  w.endArray().endObject();
}

void encodeFrameTransform(std::string& out, std::uint64_t time, std::string_view parent,
                          std::string_view child, const Pose& p) {
  out.clear();
  Writer w(out);
  w.beginObject();
  timestamp(w, "timestamp", time);
  w.field("parent_frame_id", parent).field("child_frame_id", child);
  // The pose is that of the child frame within the parent. This schema names its parts translation
  // and rotation, so pose(), which writes position and orientation, does not fit.
  vector3(w, "translation", p.position.x, p.position.y, p.position.z);
  headingQuaternion(w, "rotation", p.heading);
  w.endObject();
}

void encodeTableScene(std::string& out, std::uint64_t time, std::string_view frame,
                      const map::WorldMap& tableMap) {
  // A line primitive has one thickness and one colour here, so the map's segments are first sorted
  // into groups and each group that has segments becomes one primitive of a single entity.
  out.clear();
  Writer w(out);
  // Map centimetres to the metres of the filter's frame.
  auto m = [](float cm) { return static_cast<double>(cm) / 100.0; };
  // Appends one primitive to the "lines" array, which must be open when this is called. All
  // segments passed share the given style; their kind is not looked at.
  auto line = [&](const std::vector<map::MapSegment>& segments, double thickness, double r,
                  double g, double b, bool loop) {
    w.beginObject().field("type", std::int32_t{loop ? 1 : 2});  // LINE_LOOP or LINE_LIST
    w.key("pose");
    // The points are already in the entity's frame, so the primitive gets a default pose instead
    // of a placement of its own.
    pose(w, Pose{});
    w.field("thickness", thickness).field("scale_invariant", false).key("points").beginArray();
    // A loop joins each point to the next and the last to the first, so the start points are
    // enough, provided each segment starts where the one before it ends. A list takes points in
    // pairs and needs both ends: four segments make 4 points as a loop but 8 as a list.
    if (loop) {
      for (const auto& s : segments) {
        w.beginObject().field("x", m(s.start_x)).field("y", m(s.start_y)).field("z", 0.0);
        w.endObject();
      }
    } else {
      for (const auto& s : segments) {
        w.beginObject().field("x", m(s.start_x)).field("y", m(s.start_y)).field("z", 0.0);
        w.endObject();
        w.beginObject().field("x", m(s.end_x)).field("y", m(s.end_y)).field("z", 0.0);
        w.endObject();
      }
    }
    w.endArray();
    color(w, r, g, b, 1.0);
    // With no per-point colours the single colour above applies to the whole primitive, and with
    // no indices the points are used in the order written.
    w.key("colors").beginArray().endArray().key("indices").beginArray().endArray();
    w.endObject();
  };

  std::vector<map::MapSegment> lines;
  std::vector<map::MapSegment> walls;
  // Every kind other than WALL is drawn as a floor line.
  for (const auto& s : tableMap.segments) {
    (s.kind == map::SegmentKind::WALL ? walls : lines).push_back(s);
  }
  std::vector<map::MapSegment> border;
  // A map without a positive width and height gets no border, while its segments are still drawn.
  if (tableMap.width_cm > 0 && tableMap.height_cm > 0) {
    const float wd = tableMap.width_cm;
    const float ht = tableMap.height_cm;
    // The order matters: the segments run head to tail round the table, so their starts (0,0),
    // (wd,0), (wd,ht) and (0,ht) are the four corners that the loop drawing uses.
    border = {{map::SegmentKind::WALL, 0, 0, wd, 0, 0},
              {map::SegmentKind::WALL, wd, 0, wd, ht, 0},
              {map::SegmentKind::WALL, wd, ht, 0, ht, 0},
              {map::SegmentKind::WALL, 0, ht, 0, 0, 0}};
  }

  w.beginObject().key("deletions").beginArray().endArray().key("entities").beginArray();
  w.beginObject();
  timestamp(w, "timestamp", time);
  // The id is fixed, so a later table message replaces this entity instead of adding a second one.
  w.field("frame_id", frame).field("id", "table");
  // A zero lifetime keeps the table on show until it is replaced.
  w.key("lifetime").beginObject().field("sec", std::int32_t{0}).field("nsec", std::int32_t{0});
  w.endObject();
  // Locked to its frame, the table follows if that frame moves. The other scenes in this file are
  // not locked and stay where their timestamp placed them.
  w.field("frame_locked", true).key("metadata").beginArray().endArray();
  // Primitive lists that are not used are still written, as empty arrays, so that the message has
  // every list of the schema.
  for (const char* empty : {"arrows", "cubes", "spheres", "cylinders"}) {
    w.key(empty).beginArray().endArray();
  }
  w.key("lines").beginArray();
  if (!border.empty()) line(border, 0.01, 0.5, 0.5, 0.5, true);
  if (!walls.empty()) line(walls, 0.015, 0.8, 0.3, 0.1, false);
  if (!lines.empty()) line(lines, 0.01, 0.1, 0.1, 0.1, false);
  w.endArray();
  for (const char* empty : {"triangles", "texts", "models"}) w.key(empty).beginArray().endArray();
  // Closes the entity, the entities array and the message, in that order.
  w.endObject().endArray().endObject();
}

namespace {

// An entity's opening up to its first primitive list.
void beginEntity(Writer& w, std::uint64_t time, std::string_view frame, std::string_view id,
                 std::uint64_t lifetimeNs) {
  // Three levels stay open on return: the message, its entities array and the entity. The caller
  // continues with "spheres" and must finish with endObject, endArray, endObject.
  w.beginObject().key("deletions").beginArray().endArray().key("entities").beginArray();
  w.beginObject();
  timestamp(w, "timestamp", time);
  w.field("frame_id", frame).field("id", id);
  w.key("lifetime").beginObject();
  // The schema's duration has 32-bit parts: 3'000'000'000 ns gives sec 3 and nsec 0. The whole
  // seconds must fit a signed 32-bit value.
  w.field("sec", static_cast<std::int32_t>(lifetimeNs / 1'000'000'000));
  w.field("nsec", static_cast<std::int32_t>(lifetimeNs % 1'000'000'000)).endObject();
  w.field("frame_locked", false).key("metadata").beginArray().endArray();
  for (const char* empty : {"arrows", "cubes"}) w.key(empty).beginArray().endArray();
}

void spheresList(Writer& w, std::span<const Sphere> spheres) {
  // The key and array are written even for an empty span, so callers must not name "spheres" again
  // among their empty lists.
  w.key("spheres").beginArray();
  for (const Sphere& s : spheres) {
    // Sphere holds doubles, so the quaternion is written here in double and not through the float
    // helper. The heading turns the axes along which size_x and size_y are measured.
    const double half = 0.5 * s.heading;
    w.beginObject().key("pose").beginObject();
    w.key("position").beginObject().field("x", s.x).field("y", s.y).field("z", 0.0).endObject();
    w.key("orientation").beginObject().field("x", 0.0).field("y", 0.0);
    w.field("z", std::sin(half)).field("w", std::cos(half)).endObject().endObject();
    w.key("size").beginObject().field("x", s.size_x).field("y", s.size_y).field("z", s.size_z);
    w.endObject();
    color(w, s.r, s.g, s.b, s.a);
    w.endObject();
  }
  w.endArray();
}

}  // namespace

void encodeSphereScene(std::string& out, std::uint64_t time, std::string_view frame,
                       std::string_view id, std::span<const Sphere> spheres,
                       std::uint64_t lifetimeNs) {
  out.clear();
  Writer w(out);
  beginEntity(w, time, frame, id, lifetimeNs);
  spheresList(w, spheres);
  // Just the lists that beginEntity and spheresList have not written; a name repeated here would
  // put the same key into the object twice.
  for (const char* empty : {"cylinders", "lines", "triangles", "texts", "models"}) {
    w.key(empty).beginArray().endArray();
  }
  w.endObject().endArray().endObject();
}

void encodeLineScene(std::string& out, std::uint64_t time, std::string_view frame,
                     std::string_view id, std::span<const ColouredSegment> segments,
                     double thickness, std::span<const Sphere> spheres) {
  out.clear();
  Writer w(out);
  // A lifetime of 0 keeps the drawing until the next message with the same id.
  beginEntity(w, time, frame, id, 0);
  spheresList(w, spheres);
  w.key("cylinders").beginArray().endArray().key("lines").beginArray();
  // Without segments the "lines" array stays empty, so a new message clears the lines drawn under
  // this id before.
  if (!segments.empty()) {
    w.beginObject().field("type", std::int32_t{2});  // LINE_LIST
    w.key("pose");
    pose(w, Pose{});
    w.field("thickness", thickness).field("scale_invariant", false).key("points").beginArray();
    for (const ColouredSegment& s : segments) {
      w.beginObject().field("x", s.x0).field("y", s.y0).field("z", 0.0).endObject();
      w.beginObject().field("x", s.x1).field("y", s.y1).field("z", 0.0).endObject();
    }
    w.endArray();
    color(w, 1.0, 1.0, 1.0, 1.0);
    // Per-point colours override the line's own.
    w.key("colors").beginArray();
    // Colours are matched to points by index, and each segment has two points, so its colour is
    // written twice: 3 segments give 6 points and 6 colours. The segments must be walked in the
    // same order as above.
    for (const ColouredSegment& s : segments) {
      for (int end = 0; end < 2; ++end) {
        w.beginObject().field("r", s.r).field("g", s.g).field("b", s.b).field("a", s.a);
        w.endObject();
      }
    }
    w.endArray().key("indices").beginArray().endArray().endObject();
  }
  w.endArray();
  for (const char* empty : {"triangles", "texts", "models"}) w.key(empty).beginArray().endArray();
  w.endObject().endArray().endObject();
}

void encodeLaserScan(std::string& out, std::uint64_t time, std::string_view frame,
                     const Pose& origin, double startAngle, double endAngle,
                     std::span<const float> ranges, std::span<const float> intensities) {
  out.clear();
  Writer w(out);
  w.beginObject();
  timestamp(w, "timestamp", time);
  w.field("frame_id", frame).key("pose");
  pose(w, origin);
  w.field("start_angle", startAngle).field("end_angle", endAngle);
  // Ranges and intensities are written as given, without comparing their lengths; pairing them by
  // index is up to the caller.
  w.key("ranges").beginArray();
  for (const float r : ranges) w.value(r);
  w.endArray().key("intensities").beginArray();
  for (const float v : intensities) w.value(v);
  w.endArray().endObject();
}

void encodeSphereEntities(std::string& out, std::uint64_t time, std::string_view frame,
                          std::span<const SphereEntity> entities) {
  out.clear();
  Writer w(out);
  w.beginObject().key("deletions").beginArray().endArray().key("entities").beginArray();
  // beginEntity is not used here because it opens a whole message, while this loop needs several
  // entities inside one. An entity without spheres is still written, which clears what its id
  // showed before.
  for (const SphereEntity& entity : entities) {
    w.beginObject();
    timestamp(w, "timestamp", time);
    w.field("frame_id", frame).field("id", entity.id);
    w.key("lifetime").beginObject().field("sec", std::int32_t{0}).field("nsec", std::int32_t{0});
    w.endObject().field("frame_locked", false).key("metadata").beginArray().endArray();
    for (const char* empty : {"arrows", "cubes"}) w.key(empty).beginArray().endArray();
    spheresList(w, entity.spheres);
    for (const char* empty : {"cylinders", "lines", "triangles", "texts", "models"}) {
      w.key(empty).beginArray().endArray();
    }
    w.endObject();
  }
  w.endArray().endObject();
}

void encodeLog(std::string& out, std::uint64_t time, foundation::logging::Level level,
               std::string_view name, std::string_view message) {
  using foundation::logging::Level;
  // The viewer's levels: 1 debug, 2 info, 3 warning, 4 error, 5 fatal.
  std::int32_t viewerLevel = 0;
  // The viewer has no level below debug, so trace shares 1 with it. There is no default case: a
  // value outside the enumerators would keep the initial 0.
  switch (level) {
    case Level::trace:
    case Level::debug:
      viewerLevel = 1;
      break;
    case Level::info:
      viewerLevel = 2;
      break;
    case Level::warning:
      viewerLevel = 3;
      break;
    case Level::error:
      viewerLevel = 4;
      break;
    case Level::critical:
      viewerLevel = 5;
      break;
  }
  out.clear();
  Writer w(out);
  w.beginObject();
  timestamp(w, "timestamp", time);
  w.field("level", viewerLevel).field("message", message).field("name", name);
  w.field("file", "").field("line", std::uint32_t{0}).endObject();
}

}  // namespace libdrom::recording::viewer
