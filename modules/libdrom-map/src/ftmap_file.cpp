#include "libdrom/map/ftmap_file.hpp"

#include <yaml-cpp/exceptions.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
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
  }
}

[[noreturn]] void rethrowWithContext(const std::filesystem::path& path,
                                     const std::string& loaderMessage) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // The loader could not open it either, and its message names the path already.
    throw FtmapFileError(loaderMessage, path, 0, 0, "", loaderMessage);
  }
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (startsLikeJson(text)) {
    if (auto fault = firstJsonFault(text)) {
      const std::string message = path.string() + ":" + std::to_string(fault->line) + ":" +
                                  std::to_string(fault->column) +
                                  ": not valid JSON: " + fault->what + " (" + loaderMessage + ")";
      throw FtmapFileError(message, path, fault->line, fault->column, std::move(fault->what),
                           loaderMessage);
    }
  }
  throw FtmapFileError(path.string() + ": " + loaderMessage, path, 0, 0, "", loaderMessage);
}

}  // namespace

FtmapFileError::FtmapFileError(const std::string& message, std::filesystem::path path,
                               std::size_t line, std::size_t column, std::string jsonFault,
                               std::string loaderMessage)
    : FtmapParseError(message),
      path_(std::move(path)),
      line_(line),
      column_(column),
      jsonFault_(std::move(jsonFault)),
      loaderMessage_(std::move(loaderMessage)) {}

void loadFtmapFile(WorldMap& map, const std::filesystem::path& path) {
  try {
    map.loadFtmap(path);
  } catch (const FtmapParseError& e) {
    rethrowWithContext(path, e.what());
  } catch (const YAML::Exception& e) {
    rethrowWithContext(path, e.what());
  }
}

}  // namespace libdrom::map
