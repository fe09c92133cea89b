#pragma once
// Loading an ftmap file for people: WorldMap::loadFtmap, with the file named in every failure
// and, for a document that is not well-formed JSON, the line and column where a JSON reader
// finds the fault. The YAML library that reads the document accepts more than JSON, and where it
// gives up on broken JSON its own position often points elsewhere (at the opening brace, or at
// the end of the text). Unlike loadFtmap, which takes any number, it also refuses values no
// table has: sizes and widths that are not finite and positive, and absurdly large ones.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "libdrom/map/world_map.hpp"

namespace libdrom::map {

/// The largest table size, segment width (line width or wall thickness) and coordinate
/// magnitude, in cm, that loadFtmapFile accepts: a kilometre, far beyond any table a robot
/// drives on, and far within what the map's single-precision arithmetic resolves to a
/// hundredth of a millimetre.
inline constexpr float kMaxFtmapExtentCm = 100000.0f;

/// The largest map file, in bytes, that loadFtmapFile reads: some 19,000 segments. The YAML
/// library holds about 70 times a document's size in memory while reading it, so no accepted
/// file takes more than about 150 MB to load; a real table's file is a few kilobytes.
inline constexpr std::uintmax_t kMaxFtmapFileBytes = std::uintmax_t{2} << 20;

// A map file that did not load. It is an FtmapParseError, so callers catching those catch it.
class FtmapFileError : public FtmapParseError {
 public:
  FtmapFileError(const std::string& message, std::filesystem::path path, std::size_t line,
                 std::size_t column, std::string jsonFault, std::string loaderMessage,
                 std::string field = {});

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
  // The document's field holding a value out of range, as "table.widthCm" or
  // "lines[3].startY" (counted from 0); empty when the file failed for another reason.
  const std::string& field() const noexcept { return field_; }

 private:
  std::filesystem::path path_;
  std::size_t line_;
  std::size_t column_;
  std::string jsonFault_;
  std::string loaderMessage_;
  std::string field_;
};

// map.loadFtmap(path), leaving the map as that leaves it, with any failure thrown as an
// FtmapFileError whose message is
//   "<path>:<line>:<column>: not valid JSON: <fault> (<loader message>)"  when the text starts
//                                                 like JSON ('{' or '[') but is not JSON,
//   "<path>:<line>:<column>: <number> is too large for a number"  for a number no float holds,
//   "<path>: <loader message>"                    otherwise, and
//   "<loader message>" alone for a file that cannot be opened, since that names the path.
// The loader message is given without the YAML library's name.
//
// Before loading, a folder, and a file larger than kMaxFtmapFileBytes, are refused with the map
// left as it was ("<path>: ..."). After loading, the table's widthCm and heightCm and every
// entry's widthCm must be finite, above 0 and at most kMaxFtmapExtentCm, and every coordinate
// finite and within kMaxFtmapExtentCm of 0; otherwise the map gets back what it held before and
// the error names the field and its value:
//   "<path>: table.widthCm must be a number of cm above 0 and at most 100000, not nan".
void loadFtmapFile(WorldMap& map, const std::filesystem::path& path);

}  // namespace libdrom::map
