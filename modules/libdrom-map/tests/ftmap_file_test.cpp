/*
 * Checks that loadFtmapFile() reports a bad file with its path, the loader's own message and,
 * where the text is broken JSON, the line and column of the break. Each broken text goes to a
 * temporary file that is read by WorldMap::loadFtmap() and by loadFtmapFile(), so the expected
 * message and the expected state of the map come from the loader and not from a copy kept here.
 * The last tests cover a file that is absent and one that loads.
 */
#include "libdrom/map/ftmap_file.hpp"

#include <gtest/gtest.h>
#include <yaml-cpp/exceptions.h>

#include <cstddef>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>

#include "libdrom/map/world_map.hpp"

namespace {

using libdrom::map::FtmapFileError;
using libdrom::map::FtmapParseError;
using libdrom::map::loadFtmapFile;
using libdrom::map::WorldMap;

// One broken text and what the error for it must hold; name also becomes part of the test name and
// of the file name, so it must be unique and fit for both.
struct BrokenFile {
  const char* name;
  std::string text;
  // Where a JSON reader stops (the end of the first token it cannot take), counted from 1; 0 when
  // the text is JSON or does not look like it.
  std::size_t line;
  std::size_t column;
  std::string fault;  // a part of the JSON reader's complaint
};

// A table member without the outer braces, to be pasted into a document; kBrokenFiles is built
// from it, so it has to be defined first.
const std::string kTable = R"("table": {"widthCm": 200, "heightCm": 100})";

const BrokenFile kBrokenFiles[] = {
    {"MissingCommaBetweenMembers",
     "{\n  \"format\": \"flowchart-table-map\"\n  \"version\": 1,\n  " + kTable + "\n}\n", 3, 11,
     "unexpected string literal; expected '}'"},
    {"MissingClosingBrace",
     "{\"format\": \"flowchart-table-map\", \"version\": 1,\n " + kTable + "\n", 3, 1,
     "unexpected end of input; expected '}'"},
    {"LineBreakInsideAString", "{\"format\": \"flowchart-table-map\n\", \"version\": 1}", 1, 32,
     "must be escaped"},
    {"MissingColon", "{\"format\" \"flowchart-table-map\", \"version\": 1, " + kTable + "}", 1, 31,
     "expected ':'"},
    {"ArrayClosedByABrace",
     "{\"format\": \"flowchart-table-map\", \"version\": 1, " + kTable +
         ",\n \"lines\": [{\"kind\": \"line\"}}\n",
     2, 28, "expected ']'"},
    {"TextAfterTheDocument",
     "{\"format\": \"flowchart-table-map\", \"version\": 1, " + kTable + "}\n}\n", 2, 1,
     "expected end of input"},
    // The YAML library reads an unquoted key, so the loader's complaint is a later one.
    {"UnquotedKey", "{format: \"flowchart-table-map\", \"version\": 2, " + kTable + "}", 1, 3,
     "invalid literal"},
    // JSON that the loader refuses for what it says, not how it is written.
    {"TableMissing", "{\"format\": \"flowchart-table-map\", \"version\": 1}", 0, 0, ""},
    {"VersionNotAnInteger",
     "{\"format\": \"flowchart-table-map\", \"version\": \"1.0\", " + kTable + "}", 0, 0, ""},
    {"EmptyFile", "", 0, 0, ""},
    // Not written as JSON at all: a JSON reader's position would mean nothing.
    {"BrokenYamlStyle", "format: [flowchart-table-map\nversion: 1\n", 0, 0, ""},
};

class FtmapFileErrors : public testing::TestWithParam<BrokenFile> {
 protected:
  std::filesystem::path write(const std::string& content) {
    path_ = std::filesystem::path(testing::TempDir()) /
            (std::string("ftmap_file_") + GetParam().name + ".ftmap.json");
    // The temporary stream closes at the end of the statement, so the text is written out before a
    // loader opens the file. Binary mode keeps line ends as given, on which the expected positions
    // rest.
    std::ofstream(path_, std::ios::binary) << content;
    return path_;
  }
  void TearDown() override {
    // Runs after a failed assertion too, so a failing case does not leave its file behind.
    if (!path_.empty()) std::filesystem::remove(path_);
  }

 private:
  std::filesystem::path path_;
};

// What loadFtmap itself throws for the file, as text.
std::string loaderMessage(const std::filesystem::path& path) {
  WorldMap map;
  try {
    map.loadFtmap(path);
  } catch (const FtmapParseError& e) {
    return e.what();
  } catch (const YAML::Exception& e) {
    return e.what();
  }
  // ADD_FAILURE records the failure and goes on; FAIL would not compile in a function that returns
  // a value.
  ADD_FAILURE() << "loadFtmap accepted " << path;
  return "";
}

TEST_P(FtmapFileErrors, NameTheFileAndWhereTheJsonBreaks) {
  const BrokenFile& broken = GetParam();
  const std::filesystem::path path = write(broken.text);
  const std::string loader = loaderMessage(path);
  WorldMap map;
  try {
    loadFtmapFile(map, path);
    FAIL() << "no exception";
  } catch (const FtmapFileError& e) {
    EXPECT_EQ(e.path(), path);
    EXPECT_EQ(e.loaderMessage(), loader);
    EXPECT_EQ(e.line(), broken.line);
    EXPECT_EQ(e.column(), broken.column);
    const std::string what = e.what();
    if (broken.line == 0) {
      EXPECT_EQ(e.jsonFault(), "");
      EXPECT_EQ(what, path.string() + ": " + loader);
    } else {
      EXPECT_NE(e.jsonFault().find(broken.fault), std::string::npos) << e.jsonFault();
      EXPECT_EQ(e.jsonFault().find("column"), std::string::npos) << "only one position is shown";
      EXPECT_EQ(what, path.string() + ":" + std::to_string(broken.line) + ":" +
                          std::to_string(broken.column) + ": not valid JSON: " + e.jsonFault() +
                          " (" + loader + ")");
    }
  }
}

TEST_P(FtmapFileErrors, LeaveTheMapAsTheLoaderDoes) {
  const std::filesystem::path path = write(GetParam().text);
  WorldMap byLoader;
  WorldMap byFile;
  // Both maps start with the same non-default width and one segment, so a map left alone can be
  // told from one that was cleared.
  for (WorldMap* map : {&byLoader, &byFile}) {
    map->width_cm = 50.0f;
    map->segments = {{}};
  }
  // The loader may let a YAML exception through, as for a version that is no integer, while
  // loadFtmapFile() must turn it into something that can be caught as FtmapParseError.
  EXPECT_ANY_THROW(byLoader.loadFtmap(path));
  EXPECT_THROW(loadFtmapFile(byFile, path), FtmapParseError);
  EXPECT_EQ(byFile.width_cm, byLoader.width_cm);
  EXPECT_EQ(byFile.height_cm, byLoader.height_cm);
  EXPECT_EQ(byFile.segments, byLoader.segments);
}

INSTANTIATE_TEST_SUITE_P(BrokenFiles, FtmapFileErrors, testing::ValuesIn(kBrokenFiles),
                         [](const testing::TestParamInfo<BrokenFile>& info) {
                           return std::string(info.param.name);
                         });

TEST(LoadFtmapFile, AMissingFileKeepsTheLoadersMessage) {
  const auto path = std::filesystem::path(testing::TempDir()) / "ftmap_file_absent.ftmap.json";
  WorldMap map;
  try {
    loadFtmapFile(map, path);
    FAIL() << "no exception";
  } catch (const FtmapFileError& e) {
    // The loader's message already names the path, so no second path goes in front.
    EXPECT_EQ(std::string(e.what()), "cannot open ftmap file: " + path.string());
    EXPECT_EQ(e.loaderMessage(), e.what());
    EXPECT_EQ(e.line(), 0u);
  }
}

TEST(LoadFtmapFile, LoadsWhatTheLoaderLoads) {
  const auto path = std::filesystem::path(testing::TempDir()) / "ftmap_file_good.ftmap.json";
  // A trailing comma is not JSON, but the YAML library reads it and so does the loader.
  std::ofstream(path, std::ios::binary)
      << "{\"format\": \"flowchart-table-map\", \"version\": 1, " + kTable +
             ", \"lines\": [{\"kind\": \"wall\", \"startX\": 0, \"startY\": 10, \"endX\": 5, "
             "\"endY\": 10, \"widthCm\": 1},]}";
  WorldMap byLoader;
  WorldMap byFile;
  byLoader.loadFtmap(path);
  loadFtmapFile(byFile, path);
  // Removed before the checks, as there is no fixture to clean up.
  std::filesystem::remove(path);
  EXPECT_EQ(byFile.width_cm, 200.0f);
  EXPECT_EQ(byFile.segments.size(), 1u);
  EXPECT_EQ(byFile.segments, byLoader.segments);
}

}  // namespace
