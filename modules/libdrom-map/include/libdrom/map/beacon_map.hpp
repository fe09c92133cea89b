#pragma once
// The beacon posts a lidar at post height sees around the table: round posts standing just
// outside the border, one set per starting side, read from a beacon map document.
//
// The document is JSON, in the table map's document orientation (x from the left edge, y
// downwards from the top edge, centimetres):
//
//   {
//     "format": "flowchart-beacon-map",
//     "version": 1,
//     "name": "competition table",                          (optional)
//     "table": {"widthCm": 300, "heightCm": 200},
//     "sides": [
//       {"name": "left", "posts": [{"id": "a", "x": -6, "y": 5, "radiusCm": 4}, ...]},
//       {"name": "right", "mirrorOf": "left"}
//     ]
//   }
//
// A side either lists its posts or mirrors another side's across the table's vertical centre
// line (x becomes widthCm - x; ids and order are kept), since the two starting sides of a
// competition table mirror each other. Posts are stored as (x, heightCm - y), like the table
// map's segments, so both share one frame.
//
// Every post must be finite, with a radius above zero, stand entirely outside the table and at
// most kMaxPostDistanceCm from it, and overlap no other post of its side; ids are unique within
// a side and side names within the document. Unknown keys are refused, so a misspelt one is
// not silently ignored.
//
// A BeaconMap is a plain value: const use from many threads at once is safe.

#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace libdrom::map {

class WorldMap;

// How far outside the table a post may stand, cm: farther is taken for a unit mistake.
inline constexpr float kMaxPostDistanceCm = 100.0f;

struct BeaconPost {
  std::string id;
  float x_cm = 0.0f;  // table frame: y up, like WorldMap
  float y_cm = 0.0f;
  float radius_cm = 0.0f;

  friend bool operator==(const BeaconPost&, const BeaconPost&) = default;
};

struct BeaconSide {
  std::string name;
  // The side whose posts these mirror; empty when the document lists them.
  std::string mirror_of;
  std::vector<BeaconPost> posts;

  friend bool operator==(const BeaconSide&, const BeaconSide&) = default;
};

// A beacon document that did not load. what() is "<source>: <field>: <problem>", where source
// is the file (or the name given to parseBeaconMap) and field a path such as
// "sides[0].posts[2].radiusCm"; a document that is not JSON names the line and column instead.
class BeaconMapError : public std::runtime_error {
 public:
  BeaconMapError(std::string source, std::string field, const std::string& problem);

  const std::string& source() const noexcept { return source_; }
  // The offending field's path, "" for the document as a whole.
  const std::string& field() const noexcept { return field_; }

 private:
  std::string source_;
  std::string field_;
};

struct BeaconMap {
  std::string name;
  float width_cm = 0.0f;
  float height_cm = 0.0f;
  std::vector<BeaconSide> sides;

  // The side of that name, or nullptr.
  const BeaconSide* side(std::string_view sideName) const;

  // Throws std::invalid_argument naming both sizes when the table map is another size: posts
  // placed for one table are meaningless around another.
  void checkTable(const WorldMap& table) const;

  friend bool operator==(const BeaconMap&, const BeaconMap&) = default;
};

// Throws BeaconMapError, naming `source`, for anything the header comment refuses.
BeaconMap parseBeaconMap(std::string_view text, std::string_view source = "<beacon map>");
// The same for a file; one that cannot be read is a BeaconMapError naming it too.
BeaconMap loadBeaconMap(const std::filesystem::path& path);
// The checks parseBeaconMap makes, for a map built in memory or read from elsewhere (a
// mirrored side must hold its source's posts mirrored); throws BeaconMapError naming `source`.
void checkBeaconMap(const BeaconMap& beacons, std::string_view source = "<beacon map>");

}  // namespace libdrom::map
