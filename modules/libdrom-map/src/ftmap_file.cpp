#include "libdrom/map/ftmap_file.hpp"

#include <yaml-cpp/exceptions.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <ios>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string_view>
#include <system_error>
#include <utility>

namespace libdrom::map {
namespace {

struct JsonFault {
  std::size_t line;
  std::size_t column;
  std::string what;
};

bool startsLikeJson(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  const auto first = text.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && (text[first] == '{' || text[first] == '[');
}

// The reader's message without its own "[json.exception...] parse error at line L, column C: "
// preamble, whose column counts differently from ours.
std::string faultText(const std::string& what) {
  const auto at = what.find("parse error");
  const auto colon = at == std::string::npos ? std::string::npos : what.find(": ", at);
  return colon == std::string::npos ? what : what.substr(colon + 2);
}

// Where the JSON reader stops, for text that does not read as JSON; nullopt when it does, or when
// it stops at something other than the syntax (a number too large for it, which the YAML
// library's conversion refuses as well and which is reported from there).
std::optional<JsonFault> firstJsonFault(const std::string& text) {
  try {
    [[maybe_unused]] const auto document = nlohmann::json::parse(text);
    return std::nullopt;
  } catch (const nlohmann::json::parse_error& e) {
    // e.byte counts the characters read, the offending one included (one past the end when the
    // text ended early).
    const std::size_t offset = std::min<std::size_t>(e.byte > 0 ? e.byte - 1 : 0, text.size());
    const auto before = std::string_view(text).substr(0, offset);
    const std::size_t line = 1 + static_cast<std::size_t>(std::ranges::count(before, '\n'));
    const auto lineStart = before.rfind('\n');
    const std::size_t column =
        offset - (lineStart == std::string_view::npos ? 0 : lineStart + 1) + 1;
    return JsonFault{line, column, faultText(e.what())};
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

// The loader's message as people read it: the YAML library's position without its name.
std::string withoutLibraryName(std::string message) {
  constexpr std::string_view kName = "yaml-cpp: ";
  for (auto at = message.find(kName); at != std::string::npos; at = message.find(kName, at)) {
    message.erase(at, kName.size());
  }
  return message;
}

// The scalar written at the mark: a quoted string with its quotes, or the text up to the next
// separator.
std::string valueAt(const std::string& text, const YAML::Mark& mark) {
  if (mark.is_null() || mark.pos < 0 || static_cast<std::size_t>(mark.pos) >= text.size()) {
    return "the value";
  }
  const auto start = static_cast<std::size_t>(mark.pos);
  std::size_t end = start + 1;
  if (text[start] == '"') {
    while (end < text.size() && text[end] != '"' && text[end] != '\n')
      end += text[end] == '\\' ? 2 : 1;
    end = std::min(end + 1, text.size());
  } else {
    end = text.find_first_of(",}]\r\n", start);
    if (end == std::string::npos) end = text.size();
    while (end > start + 1 && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
  }
  constexpr std::size_t kShown = 40;
  return end - start > kShown ? text.substr(start, kShown) + "..."
                              : text.substr(start, end - start);
}

// The YAML library's lookup or conversion error said as what is wrong with the value it points
// at, in the document's terms.
std::string describe(const YAML::Exception& e, const std::string& text) {
  const std::string value = valueAt(text, e.mark);
  if (dynamic_cast<const YAML::TypedBadConversion<float>*>(&e) != nullptr) {
    // The float conversion refuses numbers beyond the float range as well as text.
    char* end = nullptr;
    const double number = std::strtod(value.c_str(), &end);
    const bool numeric = end != value.c_str() && *end == '\0';
    return numeric && !std::isnan(number) &&
                   !(std::fabs(number) <= std::numeric_limits<float>::max())
               ? value + " is too large for a number"
               : value + " is not a number";
  }
  if (dynamic_cast<const YAML::TypedBadConversion<int>*>(&e) != nullptr) {
    return value + " is not an integer";
  }
  if (dynamic_cast<const YAML::TypedBadConversion<std::string>*>(&e) != nullptr) {
    return value + " is not text";
  }
  constexpr std::string_view kMissing = "invalid node; first invalid key: ";
  if (e.msg.starts_with(kMissing)) return "missing key " + e.msg.substr(kMissing.size());
  return withoutLibraryName(e.msg);
}

std::string placeOf(const std::filesystem::path& path, const YAML::Mark& mark) {
  if (mark.is_null()) return path.string();
  return path.string() + ":" + std::to_string(mark.line + 1) + ":" +
         std::to_string(mark.column + 1);
}

// `yaml` is the YAML library's own error when that is what the loader let through.
[[noreturn]] void rethrowWithContext(const std::filesystem::path& path,
                                     const std::string& loaderMessage,
                                     const YAML::Exception* yaml = nullptr) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // The loader could not open it either, and its message names the path already.
    throw FtmapFileError(loaderMessage, path, 0, 0, "", loaderMessage);
  }
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const std::string said =
      yaml != nullptr ? describe(*yaml, text) : withoutLibraryName(loaderMessage);
  if (startsLikeJson(text)) {
    if (auto fault = firstJsonFault(text)) {
      const std::string message = path.string() + ":" + std::to_string(fault->line) + ":" +
                                  std::to_string(fault->column) +
                                  ": not valid JSON: " + fault->what + " (" + said + ")";
      throw FtmapFileError(message, path, fault->line, fault->column, std::move(fault->what),
                           loaderMessage);
    }
  }
  const std::string place = yaml != nullptr ? placeOf(path, yaml->mark) : path.string();
  throw FtmapFileError(place + ": " + said, path, 0, 0, "", loaderMessage);
}

std::string numberText(float value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

struct BadValue {
  std::string field;
  float value;
  bool size;  // a size or width, else a coordinate
};

// The first value out of range, in document order; nullopt when all are in range. Document y
// counts the other way: its value is height_cm less the stored one.
std::optional<BadValue> firstBadValue(const WorldMap& map) {
  const auto sizeIsBad = [](float v) { return !(v > 0.0f && v <= kMaxFtmapExtentCm); };
  const auto coordinateIsBad = [](float v) { return !(std::fabs(v) <= kMaxFtmapExtentCm); };
  if (sizeIsBad(map.width_cm)) return BadValue{"table.widthCm", map.width_cm, true};
  if (sizeIsBad(map.height_cm)) return BadValue{"table.heightCm", map.height_cm, true};
  for (std::size_t k = 0; k < map.segments.size(); ++k) {
    const MapSegment& s = map.segments[k];
    const std::string entry = "lines[" + std::to_string(k) + "].";
    const std::pair<const char*, float> coordinates[] = {{"startX", s.start_x},
                                                         {"startY", map.height_cm - s.start_y},
                                                         {"endX", s.end_x},
                                                         {"endY", map.height_cm - s.end_y}};
    for (const auto& [name, value] : coordinates) {
      if (coordinateIsBad(value)) return BadValue{entry + name, value, false};
    }
    if (sizeIsBad(s.width_cm)) return BadValue{entry + "widthCm", s.width_cm, true};
  }
  return std::nullopt;
}

}  // namespace

FtmapFileError::FtmapFileError(const std::string& message, std::filesystem::path path,
                               std::size_t line, std::size_t column, std::string jsonFault,
                               std::string loaderMessage, std::string field)
    : FtmapParseError(message),
      path_(std::move(path)),
      line_(line),
      column_(column),
      jsonFault_(std::move(jsonFault)),
      loaderMessage_(std::move(loaderMessage)),
      field_(std::move(field)) {}

void loadFtmapFile(WorldMap& map, const std::filesystem::path& path) {
  const auto refuse = [&](const std::string& why) {
    throw FtmapFileError(path.string() + ": " + why, path, 0, 0, "", "");
  };
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  if (std::filesystem::is_directory(status)) refuse("is a folder, not an ftmap file");
  if (std::filesystem::is_regular_file(status)) {
    const std::uintmax_t bytes = std::filesystem::file_size(path, error);
    if (!error && bytes > kMaxFtmapFileBytes) {
      refuse(std::to_string(bytes) + " bytes, more than the " + std::to_string(kMaxFtmapFileBytes) +
             " a map file may hold");
    }
  }

  WorldMap before = map;
  try {
    map.loadFtmap(path);
  } catch (const FtmapParseError& e) {
    rethrowWithContext(path, e.what());
  } catch (const YAML::Exception& e) {
    rethrowWithContext(path, e.what(), &e);
  } catch (const std::ios_base::failure& e) {
    // Opened but not readable, as a folder is where the check above could not tell.
    refuse("cannot read the file (" + e.code().message() + ")");
  }

  if (const auto bad = firstBadValue(map)) {
    map = std::move(before);
    const std::string most = numberText(kMaxFtmapExtentCm);
    const std::string rule = bad->size ? "a number of cm above 0 and at most " + most
                                       : "a number of cm from -" + most + " to " + most;
    throw FtmapFileError(
        path.string() + ": " + bad->field + " must be " + rule + ", not " + numberText(bad->value),
        path, 0, 0, "", "", bad->field);
  }
}

}  // namespace libdrom::map
