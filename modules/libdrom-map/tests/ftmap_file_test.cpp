/*
 * Holds loadFtmapFile against WorldMap::loadFtmap, the reference for what the map holds after a
 * load and what the error has to repeat. The tests write files to the temp folder, load them and
 * take the resulting FtmapFileError apart: path, position, JSON fault, field and full message. Two
 * tables drive the parameterised tests, one of texts that both loaders refuse, the other of
 * numbers that only loadFtmapFile refuses. Their entries are built from string constants that have
 * to stay above them, since globals in one source file are initialised from top to bottom.
 */
#include "libdrom/map/ftmap_file.hpp"

#include <gtest/gtest.h>
#include <yaml-cpp/exceptions.h>

#include <cstddef>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include "libdrom/map/world_map.hpp"

namespace {

using libdrom::map::FtmapFileError;
using libdrom::map::FtmapParseError;
using libdrom::map::loadFtmapFile;
using libdrom::map::WorldMap;

// One text that loading must refuse, with the error it must give. Where line is not 0 the message
// leads with the JSON reader's position, so fault is set and place stays empty; where line is 0 it
// is the other way round. says is checked in both groups.
struct BrokenFile {
  // Becomes part of the test name and of the temp file's name, so it has to be unique and made of
  // letters, digits and underscores.
  const char* name;
  std::string text;
  // Where a JSON reader stops (the end of the first token it cannot take), counted from 1; 0 when
  // the text is JSON or does not look like it.
  std::size_t line;
  std::size_t column;
  std::string fault;  // a part of the JSON reader's complaint
  // Where the message places the fault after the path when the JSON reader does not (":" alone,
  // or ":<line>:<column>:" where the YAML library points at the value), and a part of what it
  // says about it.
  std::string place;
  std::string says;
};

// A member without braces around it, so that cases can splice it into an object. Its value starts
// at index 9, which the kTable.substr(9) calls further down rely on.
const std::string kTable = R"("table": {"widthCm": 200, "heightCm": 100})";

// After a leading brace this fills columns 2 to 48, so the next member starts at column 49. The
// expected columns 70 and 130 below build on that.
const std::string kHead = R"("format": "flowchart-table-map", "version": 1, )";

// The positions follow from counting. In LineBreakInsideAString the string opens at column 12, its
// 19 characters fill 13 to 31, and the raw line break stands at 32. UnquotedKey stops at column 3
// because the f at column 2 could still begin false and the o after it cannot. Changing a text or
// a shared constant shifts these numbers.
const BrokenFile kBrokenFiles[] = {
    {"MissingCommaBetweenMembers",
     "{\n  \"format\": \"flowchart-table-map\"\n  \"version\": 1,\n  " + kTable + "\n}\n", 3, 11,
     "unexpected string literal; expected '}'", "", "(ftmap parse error: error at line"},
    {"MissingClosingBrace",
     "{\"format\": \"flowchart-table-map\", \"version\": 1,\n " + kTable + "\n", 3, 1,
     "unexpected end of input; expected '}'", "", "(ftmap parse error: error at line"},
    {"LineBreakInsideAString", "{\"format\": \"flowchart-table-map\n\", \"version\": 1}", 1, 32,
     "must be escaped", "", "(ftmap format must be 'flowchart-table-map')"},
    {"MissingColon", "{\"format\" \"flowchart-table-map\", \"version\": 1, " + kTable + "}", 1, 31,
     "expected ':'", "", "(ftmap parse error: error at line"},
    {"ArrayClosedByABrace",
     "{\"format\": \"flowchart-table-map\", \"version\": 1, " + kTable +
         ",\n \"lines\": [{\"kind\": \"line\"}}\n",
     2, 28, "expected ']'", "", "(ftmap parse error: error at line"},
    {"TextAfterTheDocument",
     "{\"format\": \"flowchart-table-map\", \"version\": 1, " + kTable + "}\n}\n", 2, 1,
     "expected end of input", "", "(ftmap parse error: error at line"},
    // The YAML library reads an unquoted key, so the loader's complaint is a later one.
    {"UnquotedKey", "{format: \"flowchart-table-map\", \"version\": 2, " + kTable + "}", 1, 3,
     "invalid literal", "", "(ftmap version must be 1)"},
    // JSON that the loader refuses for what it says, not how it is written.
    {"TableMissing", "{\"format\": \"flowchart-table-map\", \"version\": 1}", 0, 0, "", ":",
     "ftmap.table missing"},
    {"VersionNotAnInteger",
     "{\"format\": \"flowchart-table-map\", \"version\": \"1.0\", " + kTable + "}", 0, 0, "",
     ":1:46:", "\"1.0\" is not an integer"},
    {"WidthNotANumber", "{" + kHead + R"("table": {"widthCm": "wide", "heightCm": 100}})", 0, 0, "",
     ":1:70:", "\"wide\" is not a number"},
    {"EntryKeyMissing",
     "{" + kHead + kTable +
         R"(, "lines": [{"kind": "line", "startX": 1, "startY": 2, "endX": 3, "widthCm": 1}]})",
     0, 0, "", ":", "missing key \"endY\""},
    // Numbers beyond a double, which the JSON reader refuses too, and beyond a float only.
    {"CoordinateBeyondAnyNumber",
     "{" + kHead + kTable +
         R"(, "lines": [{"kind": "line", "startX": 1e400, "startY": 2, "endX": 3, "endY": 4,)"
         R"( "widthCm": 1}]})",
     0, 0, "", ":1:130:", "1e400 is too large for a number"},
    {"WidthBeyondAFloat", "{" + kHead + R"("table": {"widthCm": 1e39, "heightCm": 100}})", 0, 0, "",
     ":1:70:", "1e39 is too large for a number"},
    {"EmptyFile", "", 0, 0, "", ":", "ftmap root must be an object"},
    // Not written as JSON at all: a JSON reader's position would mean nothing.
    {"BrokenYamlStyle", "format: [flowchart-table-map\nversion: 1\n", 0, 0, "", ":",
     "ftmap parse error: error at line"},
};

class FtmapFileErrors : public testing::TestWithParam<BrokenFile> {
 protected:
  std::filesystem::path write(const std::string& content) {
    path_ = std::filesystem::path(testing::TempDir()) /
            (std::string("ftmap_file_") + GetParam().name + ".ftmap.json");
    // Binary mode keeps the line breaks as written, so the expected positions hold on each
    // platform. The stream is a temporary that dies with this statement, which closes the file
    // before its path is handed out.
    std::ofstream(path_, std::ios::binary) << content;
    return path_;
  }
  void TearDown() override {
    // Runs after a failed assertion too; path_ is still empty if the test never got as far as
    // write.
    if (!path_.empty()) std::filesystem::remove(path_);
  }

 private:
  std::filesystem::path path_;
};

// What loadFtmap itself throws for the file, as text.
std::string loaderMessage(const std::filesystem::path& path) {
  WorldMap map;
  try {
    // The map is thrown away afterwards. Both the loader's own refusals and exceptions straight
    // from the YAML library are turned into text.
    map.loadFtmap(path);
  } catch (const FtmapParseError& e) {
    return e.what();
  } catch (const YAML::Exception& e) {
    return e.what();
  }
  // FAIL would not compile here, as it returns without a value from a function that has to return
  // a string.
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
    // field stays empty even for a case such as WidthNotANumber; it is filled for numbers outside
    // the bounds, as FtmapFileValues checks.
    EXPECT_EQ(e.field(), "");
    const std::string what = e.what();
    EXPECT_NE(what.find(broken.says), std::string::npos) << what;
    // The search is case-sensitive, so the path of the BrokenYamlStyle case, which is part of the
    // message, does not trip it.
    EXPECT_EQ(what.find("yaml"), std::string::npos) << "names the YAML library: " << what;
    // Without a JSON position the path is followed by place and a blank: ":1:70: " for
    // WidthNotANumber, ": " for EmptyFile.
    if (broken.line == 0) {
      EXPECT_EQ(e.jsonFault(), "");
      EXPECT_TRUE(what.starts_with(path.string() + broken.place + " ")) << what;
    } else {
      EXPECT_NE(e.jsonFault().find(broken.fault), std::string::npos) << e.jsonFault();
      EXPECT_EQ(e.jsonFault().find("column"), std::string::npos) << "only one position is shown";
      // The whole message reads path:3:11: not valid JSON: fault (loader's complaint), so it
      // carries both views of the same error.
      const std::string head = path.string() + ":" + std::to_string(broken.line) + ":" +
                               std::to_string(broken.column) +
                               ": not valid JSON: " + e.jsonFault() + " (";
      EXPECT_TRUE(what.starts_with(head) && what.ends_with(")")) << what;
    }
  }
}

// The two maps are compared with each other and not with a fixed state, because how much a failed
// load has already stored is up to the loader; loadFtmapFile has to leave the same.
TEST_P(FtmapFileErrors, LeaveTheMapAsTheLoaderDoes) {
  const std::filesystem::path path = write(GetParam().text);
  WorldMap byLoader;
  WorldMap byFile;
  for (WorldMap* map : {&byLoader, &byFile}) {
    // Seeding both maps makes a field show up as a difference if one loader overwrites it and the
    // other leaves it alone.
    map->width_cm = 50.0f;
    map->segments = {{}};
  }
  EXPECT_ANY_THROW(byLoader.loadFtmap(path));
  // The same files give an FtmapFileError in the test above, so this also pins down that a caller
  // who catches FtmapParseError receives it.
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
    // With no file there is no position and no path in front: the loader's sentence, which already
    // ends with the path, stands alone.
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
  std::filesystem::remove(path);
  // Fixed numbers are needed as well, because comparing the two maps alone would also pass if both
  // had stayed empty.
  EXPECT_EQ(byFile.width_cm, 200.0f);
  EXPECT_EQ(byFile.segments.size(), 1u);
  EXPECT_EQ(byFile.segments, byLoader.segments);
}

// --- Values no table has ---------------------------------------------------------------------

struct OutOfRange {
  const char* name;
  std::string table;  // the "table" object
  std::string entry;  // the one entry of "lines"
  // Written as if the entry were the first of "lines"; the test turns lines[0] into lines[1],
  // where it really puts it.
  std::string field;
  std::string value;  // as the message prints it
};

const std::string kGoodEntry =
    R"({"kind": "wall", "startX": 5, "startY": 10, "endX": 50, "endY": 10, "widthCm": 2})";

// Swaps one value in kGoodEntry. The search text is the key plus two quotes, a colon and a blank,
// so the value starts key.size() + 4 after the match and runs to the next comma or closing brace:
// entryWith("widthCm", "0") turns the final 2 into 0. The key has to occur in kGoodEntry, and a
// string value brings its own quotes.
std::string entryWith(const std::string& key, const std::string& value) {
  std::string entry = kGoodEntry;
  const auto at = entry.find("\"" + key + "\": ") + key.size() + 4;
  entry.replace(at, entry.find_first_of(",}", at) - at, value);
  return entry;
}

// The YAML library reads ".nan" and ".inf" as floats; JSON has no way to write them.
const OutOfRange kOutOfRange[] = {
    {"NanWidth", R"({"widthCm": ".nan", "heightCm": 100})", kGoodEntry, "table.widthCm", "nan"},
    {"InfiniteHeight", R"({"widthCm": 200, "heightCm": "-.inf"})", kGoodEntry, "table.heightCm",
     "-inf"},
    {"ZeroWidth", R"({"widthCm": 0, "heightCm": 100})", kGoodEntry, "table.widthCm", "0"},
    {"NegativeHeight", R"({"widthCm": 200, "heightCm": -50})", kGoodEntry, "table.heightCm", "-50"},
    {"AbsurdWidth", R"({"widthCm": 1e38, "heightCm": 100})", kGoodEntry, "table.widthCm", "1e+38"},
    {"JustOverTheBound", R"({"widthCm": 100001, "heightCm": 100})", kGoodEntry, "table.widthCm",
     "100001"},
    {"ZeroEntryWidth", kTable.substr(9), entryWith("widthCm", "0"), "lines[0].widthCm", "0"},
    {"NegativeEntryWidth", kTable.substr(9), entryWith("widthCm", "-1.5"), "lines[0].widthCm",
     "-1.5"},
    {"InfiniteEntryWidth", kTable.substr(9), entryWith("widthCm", "\".inf\""), "lines[0].widthCm",
     "inf"},
    {"NanCoordinate", kTable.substr(9), entryWith("startY", "\".nan\""), "lines[0].startY", "nan"},
    {"FarCoordinate", kTable.substr(9), entryWith("endX", "-2e5"), "lines[0].endX", "-200000"},
};

// path_ can use GetParam in its initialiser because GoogleTest sets the parameter before it
// constructs the fixture.
class FtmapFileValues : public testing::TestWithParam<OutOfRange> {
 protected:
  void TearDown() override { std::filesystem::remove(path_); }
  const std::filesystem::path path_ = std::filesystem::path(testing::TempDir()) /
                                      (std::string("ftmap_values_") + GetParam().name + ".json");
};

TEST_P(FtmapFileValues, AreRefusedNamingTheFieldAndTheMapKeepsWhatItHeld) {
  const OutOfRange& bad = GetParam();
  // The good entry in front makes the loader count: a message that named lines[0] regardless of
  // position would fail. For FarCoordinate the expected field becomes lines[1].endX.
  std::ofstream(path_, std::ios::binary)
      << "{\"format\": \"flowchart-table-map\", \"version\": 1, \"table\": " << bad.table
      << ", \"lines\": [" << kGoodEntry << ", " << bad.entry << "]}";
  // The entry under test is the second one.
  const std::string field = bad.field.starts_with("lines[0]")
                                ? "lines[1]" + bad.field.substr(std::string("lines[0]").size())
                                : bad.field;
  WorldMap map;
  // Starting from a real table with a current grid lets the checks at the end tell an untouched
  // map from one that was cleared or partly loaded.
  map.loadFtmap(std::filesystem::path(LIBDROM_TABLES_DIR) / "small.ftmap.json");
  const WorldMap before = map;
  // loadFtmap itself takes any number.
  WorldMap lenient;
  EXPECT_NO_THROW(lenient.loadFtmap(path_));
  try {
    loadFtmapFile(map, path_);
    FAIL() << "accepted";
  } catch (const FtmapFileError& e) {
    const std::string what = e.what();
    EXPECT_EQ(e.field(), field);
    EXPECT_TRUE(what.starts_with(path_.string() + ": " + field + " must be a number of cm "))
        << what;
    EXPECT_TRUE(what.ends_with(", not " + bad.value)) << what;
    // None of the refused values prints with 100000 in it, not even 100001, so the match does not
    // come from the number itself.
    EXPECT_NE(what.find("100000"), std::string::npos) << "names the bound: " << what;
  }
  EXPECT_EQ(map.width_cm, before.width_cm);
  EXPECT_EQ(map.height_cm, before.height_cm);
  EXPECT_EQ(map.segments, before.segments);
  EXPECT_TRUE(map.indexIsCurrent());
}

INSTANTIATE_TEST_SUITE_P(Values, FtmapFileValues, testing::ValuesIn(kOutOfRange),
                         [](const testing::TestParamInfo<OutOfRange>& info) {
                           return std::string(info.param.name);
                         });

TEST(LoadFtmapFile, AcceptsValuesUpToTheBounds) {
  const auto path = std::filesystem::path(testing::TempDir()) / "ftmap_file_bounds.ftmap.json";
  // The bound itself is allowed, on both sides of zero for coordinates, while 100001 is refused
  // above. Sizes and widths need only be greater than zero, so 1e-3 and 1e-30 pass.
  std::ofstream(path, std::ios::binary) << R"({"format": "flowchart-table-map", "version": 1,
             "table": {"widthCm": 100000, "heightCm": 1e-3},
             "lines": [{"kind": "line", "startX": -100000, "startY": -99999.99, "endX": 100000,
                        "endY": 0, "widthCm": 100000},
                       {"kind": "wall", "startX": 0, "startY": 0, "endX": 1, "endY": 0,
                        "widthCm": 1e-30}]})";
  WorldMap map;
  EXPECT_NO_THROW(loadFtmapFile(map, path));
  std::filesystem::remove(path);
  EXPECT_EQ(map.width_cm, libdrom::map::kMaxFtmapExtentCm);
  EXPECT_EQ(map.segments.size(), 2u);
}

// Refused before anything is read: the map keeps its content.
TEST(LoadFtmapFile, AFolderOrAnOversizedFileIsRefusedUnread) {
  const auto dir = std::filesystem::path(testing::TempDir()) / "ftmap_file_folder.ftmap.json";
  std::filesystem::create_directories(dir);
  const auto big = std::filesystem::path(testing::TempDir()) / "ftmap_file_big.ftmap.json";
  {
    // The inner block closes the stream, so the whole file is on disk before it is loaded.
    std::ofstream out(big, std::ios::binary);
    out << "{\"format\": \"flowchart-table-map\", \"version\": 1, " << kTable << ", \"pad\": \"";
    // The blanks sit inside a string member, so the text stays well-formed JSON and length alone
    // is the reason to refuse it. The members around them push the file past the limit.
    out << std::string(libdrom::map::kMaxFtmapFileBytes, ' ') << "\"}";
  }
  const std::pair<std::filesystem::path, std::string> cases[] = {
      {dir, ": is a folder, not an ftmap file"},
      {big, " bytes, more than the " + std::to_string(libdrom::map::kMaxFtmapFileBytes)}};
  for (const auto& [path, says] : cases) {
    WorldMap map;
    map.width_cm = 42.0f;
    map.segments = {{}};
    try {
      loadFtmapFile(map, path);
      // ADD_FAILURE does not return as FAIL would, so the second case and the removal of both
      // paths still run.
      ADD_FAILURE() << path << " accepted";
    } catch (const FtmapFileError& e) {
      const std::string what = e.what();
      EXPECT_TRUE(what.starts_with(path.string() + ": ")) << what;
      EXPECT_NE(what.find(says), std::string::npos) << what;
      EXPECT_EQ(e.path(), path);
    }
    EXPECT_EQ(map.width_cm, 42.0f);
    EXPECT_EQ(map.segments.size(), 1u);
  }
  std::filesystem::remove(dir);
  std::filesystem::remove(big);
}

}  // namespace
