#include <yaml-cpp/yaml.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "libdrom/map/world_map.hpp"

namespace libdrom::map {
namespace {

constexpr std::string_view kFormat = "flowchart-table-map";
constexpr const char* kBadKind = "ftmap.lines.kind must be 'line' or 'wall'";

std::optional<SegmentKind> kindFromText(std::string_view text) {
  if (text == "line") {
    return SegmentKind::LINE;
  }
  if (text == "wall") {
    return SegmentKind::WALL;
  }
  return std::nullopt;
}

// Only the text loading is wrapped; later lookups and conversions raise yaml-cpp's own errors.
YAML::Node loadDocument(const std::string& text) {
  try {
    return YAML::Load(text);
  } catch (const YAML::Exception& e) {
    throw FtmapParseError(std::string("ftmap parse error: ") + e.what());
  }
}

}  // namespace

// Lookups go through const nodes: a missing key then raises InvalidNode naming the key instead
// of silently yielding an undefined node.
void WorldMap::parseFtmap(const std::string& text) {
  const YAML::Node root = loadDocument(text);
  if (!root.IsMap()) {
    throw FtmapParseError("ftmap root must be an object");
  }

  const YAML::Node format = root["format"];
  if (!format || format.as<std::string>() != kFormat) {
    throw FtmapParseError("ftmap format must be 'flowchart-table-map'");
  }
  const YAML::Node version = root["version"];
  if (!version || version.as<int>() != 1) {
    throw FtmapParseError("ftmap version must be 1");
  }
  const YAML::Node table = root["table"];
  if (!table || !table.IsMap()) {
    throw FtmapParseError("ftmap.table missing");
  }

  // From here on the map is rewritten in place; a later failure leaves what was read so far,
  // with no grid until the next successful load or rebuildIndex().
  index_.reset();
  segments.clear();
  width_cm = 0.0f;
  height_cm = 0.0f;
  width_cm = table["widthCm"].as<float>();
  height_cm = table["heightCm"].as<float>();

  const YAML::Node entries = root["lines"];
  if (!entries) {
    rebuildIndex();
    return;
  }
  if (!entries.IsSequence()) {
    throw FtmapParseError("ftmap.lines must be an array");
  }
  for (const auto& entry : entries) {
    if (!entry.IsMap()) {
      throw FtmapParseError("ftmap.lines entry must be an object");
    }
    const std::optional<SegmentKind> kind = kindFromText(entry["kind"].as<std::string>());
    if (!kind) {
      throw FtmapParseError(kBadKind);
    }
    // The read order decides which key a multiply broken entry reports.
    const float start_y = entry["startY"].as<float>();
    const float end_y = entry["endY"].as<float>();
    const float start_x = entry["startX"].as<float>();
    const float end_x = entry["endX"].as<float>();
    const float width = entry["widthCm"].as<float>();
    // Documents count y the other way round.
    segments.push_back({*kind, start_x, height_cm - start_y, end_x, height_cm - end_y, width});
  }
  rebuildIndex();
}

void WorldMap::loadFtmap(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw FtmapParseError("cannot open ftmap file: " + path.string());
  }
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  parseFtmap(text);
}

void WorldMap::loadFromDict(float width, float height, const std::vector<FtmapDictEntry>& entries) {
  index_.reset();
  segments.clear();
  width_cm = width;
  height_cm = height;
  for (const FtmapDictEntry& entry : entries) {
    const std::optional<SegmentKind> kind = kindFromText(entry.kind);
    if (!kind) {
      throw FtmapParseError(kBadKind);
    }
    segments.push_back({*kind, entry.start_x, height - entry.start_y, entry.end_x,
                        height - entry.end_y, entry.width_cm});
  }
  rebuildIndex();
}

}  // namespace libdrom::map
