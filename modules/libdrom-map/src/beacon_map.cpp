/*
 * Turns a JSON description of posts around a table into a BeaconMap, and throws a BeaconMapError
 * naming the source at the first broken rule. loadBeaconMap reads the file's text for
 * parseBeaconMap, which parses it and hands the tree to readDocument; a Reader carries the source
 * name through the checks there. Document y is turned over on the way in: the stored y is the
 * table height less the written one. checkBeaconMap holds a map already in memory to the same
 * geometric rules, sharing checkPlacement and checkDistinct with the parser.
 */
#include "libdrom/map/beacon_map.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <utility>

#include "libdrom/map/world_map.hpp"

namespace libdrom::map {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kFormat = "flowchart-beacon-map";
constexpr int kVersion = 1;

std::string shown(const Json& value) {
  std::string text = value.dump();
  if (text.size() > 40) text = text.substr(0, 37) + "...";
  return text;
}

// Nine significant digits tell any two different floats apart. With the stream's default of six,
// 236.20001 would print as 236.2, and a mismatch message could show two equal numbers.
std::string numberText(double value) {
  std::ostringstream out;
  out.precision(9);
  out << value;
  return out.str();
}

// Knows the source name, so a check need only say which field is wrong. The references that member
// and object return point into the parsed tree and last no longer than it.
class Reader {
 public:
  explicit Reader(std::string source) : source_(std::move(source)) {}

  [[noreturn]] void fail(const std::string& field, const std::string& problem) const {
    throw BeaconMapError(source_, field, problem);
  }

  const Json& member(const Json& object, const std::string& where, const char* key) const {
    const auto found = object.find(key);
    if (found == object.end()) fail(join(where, key), "is missing");
    return *found;
  }

  // Refuses keys outside the list, so that a misspelt optional key such as 'name' is an error
  // instead of being dropped silently.
  void onlyKeys(const Json& object, const std::string& where,
                std::initializer_list<std::string_view> keys) const {
    for (const auto& [key, value] : object.items()) {
      if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
        fail(join(where, key), "is not a known key (a misspelling?)");
      }
    }
  }

  const Json& object(const Json& value, const std::string& field) const {
    if (!value.is_object()) fail(field, "must be an object, not " + shown(value));
    return value;
  }

  std::string text(const Json& value, const std::string& field) const {
    if (!value.is_string() || value.get_ref<const std::string&>().empty()) {
      fail(field, "must be a non-empty string, not " + shown(value));
    }
    return value.get<std::string>();
  }

  // As the map keeps it: a single float, which must still be finite.
  float number(const Json& value, const std::string& field) const {
    if (!value.is_number()) fail(field, "must be a number, not " + shown(value));
    // The finite test has to follow the conversion: 1e39 fits a double but lies beyond the float
    // range.
    const float converted = static_cast<float>(value.get<double>());
    if (!std::isfinite(converted)) {
      fail(field, "must be a finite number of cm, not " + shown(value));
    }
    return converted;
  }

  float positive(const Json& value, const std::string& field) const {
    const float converted = number(value, field);
    // Tested on the converted float, so 1e-60, which becomes 0 as a float, is refused too.
    if (!(converted > 0.0f)) fail(field, "must be above 0 cm, not " + shown(value));
    return converted;
  }

  static std::string join(const std::string& where, std::string_view key) {
    return where.empty() ? std::string(key) : where + "." + std::string(key);
  }

 private:
  std::string source_;
};

// How far the post's centre lies from the table rectangle (0 inside it).
double distanceToTable(double x, double y, double width, double height) {
  // On each axis at most one of the outer terms is positive. For a 200 x 100 table and the point
  // (-3, 104), dx is 3, dy is 4 and the distance is 5.
  const double dx = std::max({0.0 - x, 0.0, x - width});
  const double dy = std::max({0.0 - y, 0.0, y - height});
  return std::sqrt(dx * dx + dy * dy);
}

// A post's edge may touch the border but not cross it, and the gap between the two may be at most
// kMaxPostDistanceCm. A centre inside the table has distance 0, which is refused only because it
// is below a positive radius, so the radius must be checked before this is called.
void checkPlacement(const Reader& reader, const BeaconPost& post, const std::string& field,
                    float width, float height) {
  const double away = distanceToTable(post.x_cm, post.y_cm, width, height);
  if (away < static_cast<double>(post.radius_cm)) {
    // The stored y is turned back, so the message shows the position as the document writes it.
    reader.fail(field, "post '" + post.id + "' at (" + numberText(post.x_cm) + ", " +
                           numberText(height - post.y_cm) + ") with radius " +
                           numberText(post.radius_cm) +
                           " cm stands inside the table: a post must stand entirely outside "
                           "its border");
  }
  if (away - static_cast<double>(post.radius_cm) > static_cast<double>(kMaxPostDistanceCm)) {
    reader.fail(field, "post '" + post.id + "' stands " + numberText(away - post.radius_cm) +
                           " cm from the table, more than " + numberText(kMaxPostDistanceCm) +
                           " cm (are the positions in cm?)");
  }
}

// Compares posts[k] with the posts before it, so calling it for each k in turn covers every pair
// once. The vector must already hold index k. Ids are unique within one side, not across sides.
void checkDistinct(const Reader& reader, const std::vector<BeaconPost>& posts, std::size_t k,
                   const std::string& field) {
  const BeaconPost& post = posts[k];
  for (std::size_t j = 0; j < k; ++j) {
    const BeaconPost& other = posts[j];
    if (other.id == post.id) {
      reader.fail(field + ".id", "'" + post.id + "' is used twice on this side");
    }
    const double dx = static_cast<double>(post.x_cm) - other.x_cm;
    const double dy = static_cast<double>(post.y_cm) - other.y_cm;
    // Touching is allowed: with radii 4 and 5, centres 9 apart pass and centres 8.9 apart do not.
    if (std::sqrt(dx * dx + dy * dy) <
        static_cast<double>(post.radius_cm) + static_cast<double>(other.radius_cm)) {
      reader.fail(field, "post '" + post.id + "' overlaps post '" + other.id + "'");
    }
  }
}

std::vector<BeaconPost> readPosts(const Reader& reader, const Json& list, const std::string& where,
                                  float width, float height) {
  if (!list.is_array() || list.empty()) {
    reader.fail(where, "must be a non-empty array of posts, not " + shown(list));
  }
  std::vector<BeaconPost> posts;
  for (std::size_t k = 0; k < list.size(); ++k) {
    const std::string field = where + "[" + std::to_string(k) + "]";
    const Json& entry = reader.object(list[k], field);
    reader.onlyKeys(entry, field, {"id", "x", "y", "radiusCm"});
    BeaconPost post;
    post.id = reader.text(reader.member(entry, field, "id"), field + ".id");
    post.x_cm = reader.number(reader.member(entry, field, "x"), field + ".x");
    // On a table 100 high, a written y of 110 is stored as -10.
    post.y_cm = height - reader.number(reader.member(entry, field, "y"), field + ".y");
    post.radius_cm = reader.positive(reader.member(entry, field, "radiusCm"), field + ".radiusCm");
    checkPlacement(reader, post, field, width, height);
    // Stored before the next check because checkDistinct reads it as posts[k]; the local post is
    // moved from here and must not be used afterwards.
    posts.push_back(std::move(post));
    checkDistinct(reader, posts, k, field);
  }
  return posts;
}

// The order matters: the table size is read before the sides, because the y flip, the placement
// check and mirroring need it, and a side must be stored before another can mirror it.
BeaconMap readDocument(const Reader& reader, const Json& root) {
  reader.object(root, "");
  reader.onlyKeys(root, "", {"format", "version", "name", "table", "sides"});
  const Json& format = reader.member(root, "", "format");
  if (!format.is_string() || format.get_ref<const std::string&>() != kFormat) {
    reader.fail("format", "must be '" + std::string(kFormat) + "', not " + shown(format));
  }
  const Json& version = reader.member(root, "", "version");
  // 1.0 is refused, as it is held as a floating-point number. Reading a long long matters because
  // 4294967297 would narrow to 1 in a 32-bit int and pass.
  if (!version.is_number_integer() || version.get<long long>() != kVersion) {
    reader.fail("version", "must be " + std::to_string(kVersion) + ", not " + shown(version));
  }

  BeaconMap beacons;
  if (root.contains("name")) beacons.name = reader.text(root["name"], "name");
  const Json& table = reader.object(reader.member(root, "", "table"), "table");
  reader.onlyKeys(table, "table", {"widthCm", "heightCm"});
  beacons.width_cm = reader.positive(reader.member(table, "table", "widthCm"), "table.widthCm");
  beacons.height_cm = reader.positive(reader.member(table, "table", "heightCm"), "table.heightCm");

  const Json& sides = reader.member(root, "", "sides");
  if (!sides.is_array() || sides.empty()) {
    reader.fail("sides", "must be a non-empty array of sides, not " + shown(sides));
  }
  for (std::size_t s = 0; s < sides.size(); ++s) {
    const std::string field = "sides[" + std::to_string(s) + "]";
    const Json& entry = reader.object(sides[s], field);
    reader.onlyKeys(entry, field, {"name", "posts", "mirrorOf"});
    BeaconSide side;
    side.name = reader.text(reader.member(entry, field, "name"), field + ".name");
    if (beacons.side(side.name) != nullptr) {
      reader.fail(field + ".name", "'" + side.name + "' names two sides");
    }
    const bool listed = entry.contains("posts");
    const bool mirrored = entry.contains("mirrorOf");
    if (listed == mirrored) {
      reader.fail(field, "needs either 'posts' or 'mirrorOf', not " +
                             std::string(listed ? "both" : "neither"));
    }
    if (listed) {
      side.posts =
          readPosts(reader, entry["posts"], field + ".posts", beacons.width_cm, beacons.height_cm);
    } else {
      side.mirror_of = reader.text(entry["mirrorOf"], field + ".mirrorOf");
      // This side is not stored yet, so the lookup cannot find the side itself or a later one. The
      // pointer leads into beacons.sides and must not be used after the push_back below, which may
      // move the elements.
      const BeaconSide* source = beacons.side(side.mirror_of);
      if (source == nullptr) {
        reader.fail(field + ".mirrorOf",
                    "'" + side.mirror_of + "' is not a side listed before this one");
      }
      if (!source->mirror_of.empty()) {
        reader.fail(field + ".mirrorOf",
                    "'" + side.mirror_of + "' is itself a mirror; mirror the side it mirrors");
      }
      // The mirror of a post outside the table is outside it too, and distances are kept.
      side.posts = source->posts;
      // Only x changes: at width 200 a post at x = -10 goes to 210 and keeps its id, y and radius.
      // checkBeaconMap repeats this subtraction and compares with ==, so the two must stay the
      // same.
      for (BeaconPost& post : side.posts) post.x_cm = beacons.width_cm - post.x_cm;
    }
    beacons.sides.push_back(std::move(side));
  }
  return beacons;
}

std::pair<std::size_t, std::size_t> lineAndColumn(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  const auto before = text.substr(0, offset);
  const std::size_t line = 1 + static_cast<std::size_t>(std::ranges::count(before, '\n'));
  const auto lineStart = before.rfind('\n');
  return {line, offset - (lineStart == std::string_view::npos ? 0 : lineStart + 1) + 1};
}

}  // namespace

// The base class is initialised before the members, so the message is built while source and field
// still hold their text.
BeaconMapError::BeaconMapError(std::string source, std::string field, const std::string& problem)
    : std::runtime_error(source + ": " + (field.empty() ? "" : field + ": ") + problem),
      source_(std::move(source)),
      field_(std::move(field)) {}

// Gives the first side of that name, or nullptr. The pointer leads into sides and does not outlive
// a reallocation of that vector.
const BeaconSide* BeaconMap::side(std::string_view sideName) const {
  const auto found =
      std::ranges::find_if(sides, [&](const BeaconSide& s) { return s.name == sideName; });
  return found == sides.end() ? nullptr : &*found;
}

// The sizes must match exactly, with no tolerance. A mismatch is a std::invalid_argument, which a
// handler for BeaconMapError does not catch.
void BeaconMap::checkTable(const WorldMap& table) const {
  if (table.width_cm != width_cm || table.height_cm != height_cm) {
    throw std::invalid_argument("the beacon map is for a " + numberText(width_cm) + " x " +
                                numberText(height_cm) + " cm table, the table map is " +
                                numberText(table.width_cm) + " x " + numberText(table.height_cm) +
                                " cm");
  }
}

BeaconMap parseBeaconMap(std::string_view text, std::string_view source) {
  const Reader reader{std::string(source)};
  Json root;
  try {
    root = Json::parse(text);
  } catch (const Json::parse_error& e) {
    // e.byte counts the characters read, the offending one included.
    const auto [line, column] = lineAndColumn(text, e.byte > 0 ? e.byte - 1 : 0);
    // Cuts the library's preamble, which states a position of its own, after the first ': ' that
    // follows 'parse error'; if there is none, the whole message stays.
    const std::string what = e.what();
    const auto colon = what.find(": ", what.find("parse error"));
    throw BeaconMapError(std::string(source), "",
                         "not valid JSON at line " + std::to_string(line) + ", column " +
                             std::to_string(column) + ": " +
                             (colon == std::string::npos ? what : what.substr(colon + 2)));
  } catch (const Json::out_of_range& e) {
    // A number too large for any type: the reader names it but not where it stands.
    const std::string what = e.what();
    const auto quote = what.find('\'');
    const auto end = quote == std::string::npos ? quote : what.find('\'', quote + 1);
    const std::string number =
        end == std::string::npos ? std::string() : what.substr(quote + 1, end - quote - 1);
    const auto at = number.empty() ? std::string_view::npos : text.find(number);
    const auto [line, column] = lineAndColumn(text, at == std::string_view::npos ? 0 : at);
    throw BeaconMapError(std::string(source), "",
                         "not valid JSON at line " + std::to_string(line) + ", column " +
                             std::to_string(column) + ": the number " +
                             (number.empty() ? std::string("there") : number) + " is out of range");
  }
  return readDocument(reader, root);
}

BeaconMap loadBeaconMap(const std::filesystem::path& path) {
  // Binary mode leaves line endings as they are, so the offsets behind a reported line and column
  // match the file's bytes.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw BeaconMapError(path.string(), "", "cannot be opened");
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) throw BeaconMapError(path.string(), "", "cannot be read");
  return parseBeaconMap(text, path.string());
}

// Throws at the first broken rule, naming fields as the document does, and returns normally when
// all hold. The map's own name is not checked.
void checkBeaconMap(const BeaconMap& beacons, std::string_view source) {
  const Reader reader{std::string(source)};
  auto positive = [&](float value, const char* field) {
    if (!std::isfinite(value) || !(value > 0.0f)) {
      reader.fail(field, "must be above 0 cm, not " + numberText(value));
    }
  };
  positive(beacons.width_cm, "table.widthCm");
  positive(beacons.height_cm, "table.heightCm");
  if (beacons.sides.empty()) reader.fail("sides", "must be a non-empty array of sides");
  for (std::size_t s = 0; s < beacons.sides.size(); ++s) {
    const BeaconSide& side = beacons.sides[s];
    const std::string field = "sides[" + std::to_string(s) + "]";
    if (side.name.empty()) reader.fail(field + ".name", "must be a non-empty string");
    // side() returns the first match, so for a later side with a repeated name it gives another
    // element's address.
    if (beacons.side(side.name) != &side) {
      reader.fail(field + ".name", "'" + side.name + "' names two sides");
    }
    if (!side.mirror_of.empty()) {
      const BeaconSide* source = beacons.side(side.mirror_of);
      // Within one vector, addresses follow list order, so source >= &side means this side itself
      // or a later one.
      if (source == nullptr || source >= &side || !source->mirror_of.empty()) {
        reader.fail(field + ".mirrorOf",
                    "'" + side.mirror_of + "' is not a listed side before this one");
      }
      bool mirrored = source->posts.size() == side.posts.size();
      for (std::size_t k = 0; mirrored && k < side.posts.size(); ++k) {
        BeaconPost expected = source->posts[k];
        expected.x_cm = beacons.width_cm - expected.x_cm;
        mirrored = side.posts[k] == expected;
      }
      if (!mirrored)
        reader.fail(field + ".posts", "are not the mirror of '" + side.mirror_of + "'");
    }
    const std::string where = field + ".posts";
    if (side.posts.empty()) reader.fail(where, "must be a non-empty array of posts");
    for (std::size_t k = 0; k < side.posts.size(); ++k) {
      const BeaconPost& post = side.posts[k];
      const std::string at = where + "[" + std::to_string(k) + "]";
      if (post.id.empty()) reader.fail(at + ".id", "must be a non-empty string");
      // NaN has to be caught here: the distance comparisons in checkPlacement and checkDistinct
      // are false for it, so such a post would pass both.
      if (!std::isfinite(post.x_cm) || !std::isfinite(post.y_cm)) {
        reader.fail(at, "must be at a finite position");
      }
      if (!std::isfinite(post.radius_cm) || !(post.radius_cm > 0.0f)) {
        reader.fail(at + ".radiusCm", "must be above 0 cm, not " + numberText(post.radius_cm));
      }
      checkPlacement(reader, post, at, beacons.width_cm, beacons.height_cm);
      checkDistinct(reader, side.posts, k, at);
    }
  }
}

}  // namespace libdrom::map
