#pragma once
// Loading an ftmap file for people: WorldMap::loadFtmap, with the file named in every failure
// and, for a document that is not well-formed JSON, the line and column where a JSON reader
// finds the fault. The YAML library that reads the document accepts more than JSON, and where it
// gives up on broken JSON its own position often points elsewhere (at the opening brace, or at
// the end of the text).

#include <cstddef>
#include <filesystem>
#include <string>

#include "libdrom/map/world_map.hpp"

namespace libdrom::map {

// A map file that did not load. It is an FtmapParseError, so callers catching those catch it.
class FtmapFileError : public FtmapParseError {
 public:
  FtmapFileError(const std::string& message, std::filesystem::path path, std::size_t line,
                 std::size_t column, std::string jsonFault, std::string loaderMessage);

  const std::filesystem::path& path() const noexcept { return path_; }
  // Where the document stops being JSON, both counted from 1 (the column in bytes); 0 when it
  // reads as JSON, does not start like JSON, or could not be read.
  std::size_t line() const noexcept { return line_; }
  std::size_t column() const noexcept { return column_; }
  // What the JSON reader found there; empty when line() is 0.
  const std::string& jsonFault() const noexcept { return jsonFault_; }
  // The message loadFtmap gave (its own FtmapParseError's, or the YAML library's for a missing
  // or unconvertible value), unchanged.
  const std::string& loaderMessage() const noexcept { return loaderMessage_; }

 private:
  std::filesystem::path path_;
  std::size_t line_;
  std::size_t column_;
  std::string jsonFault_;
  std::string loaderMessage_;
};

// map.loadFtmap(path), leaving the map as that leaves it, with any failure thrown as an
// FtmapFileError whose message is
//   "<path>:<line>:<column>: not valid JSON: <fault> (<loader message>)"  when the text starts
//                                                 like JSON ('{' or '[') but is not JSON,
//   "<path>: <loader message>"                    otherwise, and
//   "<loader message>" alone for a file that cannot be opened, since that names the path.
void loadFtmapFile(WorldMap& map, const std::filesystem::path& path);

}  // namespace libdrom::map
