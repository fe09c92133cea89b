/*
 * Pins down what the ftmap loader does with good and bad input, through parseFtmap() for text,
 * loadFtmap() for files and loadFromDict() for ready entries. Small builders assemble JSON text,
 * so that a case spells out just the part it is about. Tests of failing loads start from seeded()
 * and then compare the map, since a load that fails keeps what it had stored by then and is not
 * rolled back. Errors come in two groups: FtmapParseError with a message of the loader's own, and
 * exceptions of the YAML library that keep their type.
 */
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "libdrom/map/world_map.hpp"

namespace {

using libdrom::map::FtmapParseError;
using libdrom::map::MapSegment;
using libdrom::map::SegmentKind;
using libdrom::map::WorldMap;
using Entry = WorldMap::FtmapDictEntry;

// Expected for documents and for loadFromDict() alike, so both ways in must refuse a kind with the
// same words.
constexpr const char* kKindMessage = "ftmap.lines.kind must be 'line' or 'wall'";

// A 200 x 100 document with the given "lines" member (pass "" to leave it out).
std::string doc(const std::string& lines_member) {
  // The root object stays open here, so that lines can follow as one more member; the return adds
  // the closing brace.
  std::string text =
      R"({"format": "flowchart-table-map", "version": 1,
          "table": {"widthCm": 200, "heightCm": 100})";
  if (!lines_member.empty()) {
    text += ", \"lines\": " + lines_member;
  }
  return text + "}";
}

const std::string kGoodLine =
    R"({"kind": "line", "startX": 10, "startY": 20, "endX": 30, "endY": 20, "widthCm": 2})";
const std::string kGoodWall =
    R"({"kind": "wall", "startX": 0, "startY": 50, "endX": 40, "endY": 60, "widthCm": 3})";
// The same two entries as stored: y flipped against the 100 cm height.
const MapSegment kGoodLineStored{SegmentKind::LINE, 10, 80, 30, 80, 2};
const MapSegment kGoodWallStored{SegmentKind::WALL, 0, 50, 40, 40, 3};

// Two good entries followed by the given one.
std::string docWithThird(const std::string& third) {
  // The good entries come first so that a failure in the third shows whether earlier ones survive.
  return doc("[" + kGoodLine + ", " + kGoodWall + ", " + third + "]");
}

// What a map holds after a load attempt; compared against a map that started as seeded().
struct Shape {
  float width_cm;
  float height_cm;
  std::size_t segment_count;

  friend bool operator==(const Shape&, const Shape&) = default;
};

// Must equal what seeded() sets, because expectShape() uses it to decide whether to compare the
// seeded segment too.
constexpr Shape kUntouched{50.0f, 40.0f, 1};  // as seeded()
constexpr Shape kSized{200.0f, 100.0f, 0};
constexpr Shape kTwoKept{200.0f, 100.0f, 2};  // the two good entries of docWithThird

// Neither the size nor the segment matches what the test documents yield, so leftovers from before
// the load show up.
WorldMap seeded() {
  WorldMap map;
  map.width_cm = 50.0f;
  map.height_cm = 40.0f;
  map.segments = {{SegmentKind::WALL, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f}};
  return map;
}

void expectShape(const WorldMap& map, const Shape& shape) {
  EXPECT_EQ(map.width_cm, shape.width_cm);
  EXPECT_EQ(map.height_cm, shape.height_cm);
  EXPECT_EQ(map.segments.size(), shape.segment_count);
  // A count of 1 or 2 would also fit wrong segments, so for these two shapes the contents are
  // compared; a count of 0 leaves nothing more to compare.
  if (shape == kUntouched) {
    EXPECT_EQ(map.segments, seeded().segments);
  } else if (shape == kTwoKept) {
    EXPECT_EQ(map.segments, (std::vector<MapSegment>{kGoodLineStored, kGoodWallStored}));
  }
}

// ---------------------------------------------------------------------------------------------
// Documents that load.

struct GoodDocument {
  std::string name;
  std::string text;
  float width_cm;
  float height_cm;
  std::vector<MapSegment> segments;

  // GoogleTest prints a parameter through PrintTo, so a failure shows the short name and not the
  // contents of the struct.
  friend void PrintTo(const GoodDocument& c, std::ostream* os) { *os << c.name; }
};

class ParseGood : public testing::TestWithParam<GoodDocument> {};

TEST_P(ParseGood, ReplacesSizeAndSegments) {
  const GoodDocument& c = GetParam();
  // The seeded segment must be gone afterwards: loading replaces and does not append.
  WorldMap map = seeded();
  map.parseFtmap(c.text);
  EXPECT_EQ(map.width_cm, c.width_cm);
  EXPECT_EQ(map.height_cm, c.height_cm);
  EXPECT_EQ(map.segments, c.segments);
}

// KeepsMixedOrder has the same wall twice, so duplicates are kept. In NoRangeValidation the height
// is -50, so a written y of 10 is stored as -50 - 10 = -60 and -20 as -50 + 20 = -30; the flip has
// no special case for such sizes.
INSTANTIATE_TEST_SUITE_P(
    Documents, ParseGood,
    testing::Values(GoodDocument{"Minimal", doc(""), 200, 100, {}},
                    GoodDocument{"EmptyLines", doc("[]"), 200, 100, {}},
                    GoodDocument{"FlipsY", doc("[" + kGoodLine + "]"), 200, 100, {kGoodLineStored}},
                    GoodDocument{"KeepsMixedOrder",
                                 doc("[" + kGoodWall + ", " + kGoodLine + ", " + kGoodWall + "]"),
                                 200,
                                 100,
                                 {kGoodWallStored, kGoodLineStored, kGoodWallStored}},
                    GoodDocument{
                        "IgnoresExtraKeys",
                        R"({"name": "practice", "format": "flowchart-table-map", "version": 1,
                         "table": {"widthCm": 200, "heightCm": 100, "colour": "blue"},
                         "lines": [{"kind": "line", "startX": 10, "startY": 20, "endX": 30,
                                    "endY": 20, "widthCm": 2, "label": {"a": [1]}}],
                         "zones": []})",
                        200,
                        100,
                        {kGoodLineStored}},
                    GoodDocument{"QuotedNumbers",
                                 R"({"format": "flowchart-table-map", "version": "1",
                         "table": {"widthCm": "200", "heightCm": "100"},
                         "lines": [{"kind": "line", "startX": "10", "startY": "20",
                                    "endX": "30", "endY": "20", "widthCm": "2"}]})",
                                 200,
                                 100,
                                 {kGoodLineStored}},
                    GoodDocument{"BlockStyleYaml",
                                 "format: flowchart-table-map\nversion: 1\n"
                                 "table:\n  widthCm: 200\n  heightCm: 100\n"
                                 "lines:\n  - kind: line\n    startX: 10\n    startY: 20\n"
                                 "    endX: 30\n    endY: 20\n    widthCm: 2\n",
                                 200,
                                 100,
                                 {kGoodLineStored}},
                    // No range checks: odd sizes and segments off the table are kept as written.
                    GoodDocument{"NoRangeValidation",
                                 R"({"format": "flowchart-table-map", "version": 1,
                         "table": {"widthCm": 0, "heightCm": -50},
                         "lines": [{"kind": "wall", "startX": -5, "startY": 10, "endX": 500,
                                    "endY": -20, "widthCm": -1}]})",
                                 0,
                                 -50,
                                 {{SegmentKind::WALL, -5, -60, 500, -30, -1}}}),
    [](const testing::TestParamInfo<GoodDocument>& tp) { return tp.param.name; });

// The border is worked out by walls() from the size and is no stored segment. It runs once round
// the table from (0, 0) and back, and the vector comparison fixes order and direction as well.
TEST(FtmapLoader, MinimalDocumentHasOnlyTheBorderWalls) {
  WorldMap map;
  map.parseFtmap(doc(""));
  const std::vector<MapSegment> border{{SegmentKind::WALL, 0, 0, 200, 0, 0},
                                       {SegmentKind::WALL, 200, 0, 200, 100, 0},
                                       {SegmentKind::WALL, 200, 100, 0, 100, 0},
                                       {SegmentKind::WALL, 0, 100, 0, 0, 0}};
  EXPECT_EQ(map.walls(), border);
  EXPECT_TRUE(map.lines().empty());
}

// ---------------------------------------------------------------------------------------------
// Malformed documents reported as FtmapParseError.

struct ParseFailure {
  std::string name;
  std::string text;
  std::string message;
  // Set where the text after the prefix is the parser's own detail and is not fixed here.
  bool message_is_prefix;
  Shape after;

  friend void PrintTo(const ParseFailure& c, std::ostream* os) { *os << c.name; }
};

class ParseRejects : public testing::TestWithParam<ParseFailure> {};

TEST_P(ParseRejects, WithItsMessageAndLeavesWhatWasRead) {
  const ParseFailure& c = GetParam();
  WorldMap map = seeded();
  try {
    map.parseFtmap(c.text);
    // FAIL returns from the test at once, so expectShape() is not reached when nothing was thrown.
    FAIL() << "no exception";
  } catch (const FtmapParseError& e) {
    const std::string what = e.what();
    if (c.message_is_prefix) {
      // rfind with position 0 can match at the start alone, which makes it a prefix test; the next
      // check asks for some detail after the prefix.
      EXPECT_EQ(what.rfind(c.message, 0), 0u) << what;
      EXPECT_GT(what.size(), c.message.size()) << what;
    } else {
      EXPECT_EQ(what, c.message);
    }
  }
  expectShape(map, c.after);
}

const std::string kFormatMessage = "ftmap format must be 'flowchart-table-map'";
const std::string kVersionMessage = "ftmap version must be 1";
const std::string kTableMessage = "ftmap.table missing";
const std::string kLinesMessage = "ftmap.lines must be an array";
const std::string kEntryMessage = "ftmap.lines entry must be an object";

// Arguments are raw JSON and an empty one drops its member. The closing "other" member lets the
// earlier ones end in a comma: withHead("", "1", kTable) gives {"version": 1, "table": {...},
// "other": 0}. Extra keys are ignored by the loader, so "other" does not affect the result.
std::string withHead(const std::string& format, const std::string& version,
                     const std::string& table) {
  std::string text = "{";
  if (!format.empty()) text += "\"format\": " + format + ", ";
  if (!version.empty()) text += "\"version\": " + version + ", ";
  if (!table.empty()) text += "\"table\": " + table + ", ";
  return text + "\"other\": 0}";
}

const std::string kFmt = "\"flowchart-table-map\"";
const std::string kTable = R"({"widthCm": 200, "heightCm": 100})";

std::string entryWithKind(const std::string& kind) {
  return R"({"kind": )" + kind +
         R"(, "startX": 1, "startY": 2, "endX": 3, "endY": 4, "widthCm": 2})";
}

// The state after a failure follows the order of reading: faults in the root, format, version or
// table leave the map untouched, a fault in lines or in the first entry comes after the size was
// stored, and a bad third entry leaves the two before it. A number as format is refused by
// message, while an object or array there is a conversion error and belongs to ParsePassesThrough.
INSTANTIATE_TEST_SUITE_P(
    Messages, ParseRejects,
    testing::Values(
        ParseFailure{"MissingClosingBrace", R"({"format": "flowchart-table-map", "version": 1)",
                     "ftmap parse error: ", true, kUntouched},
        ParseFailure{"EmptyText", "", "ftmap root must be an object", false, kUntouched},
        ParseFailure{"ScalarRoot", "42", "ftmap root must be an object", false, kUntouched},
        ParseFailure{"ArrayRoot", "[{\"format\": 1}]", "ftmap root must be an object", false,
                     kUntouched},
        ParseFailure{"FormatMissing", withHead("", "1", kTable), kFormatMessage, false, kUntouched},
        ParseFailure{"FormatLetterCase", withHead("\"Flowchart-Table-Map\"", "1", kTable),
                     kFormatMessage, false, kUntouched},
        ParseFailure{"FormatNull", withHead("null", "1", kTable), kFormatMessage, false,
                     kUntouched},
        ParseFailure{"FormatNumber", withHead("7", "1", kTable), kFormatMessage, false, kUntouched},
        ParseFailure{"VersionMissing", withHead(kFmt, "", kTable), kVersionMessage, false,
                     kUntouched},
        ParseFailure{"Version2", withHead(kFmt, "2", kTable), kVersionMessage, false, kUntouched},
        ParseFailure{"VersionQuoted0", withHead(kFmt, "\"0\"", kTable), kVersionMessage, false,
                     kUntouched},
        ParseFailure{"TableMissing", withHead(kFmt, "1", ""), kTableMessage, false, kUntouched},
        ParseFailure{"TableArray", withHead(kFmt, "1", "[200, 100]"), kTableMessage, false,
                     kUntouched},
        ParseFailure{"TableNull", withHead(kFmt, "1", "null"), kTableMessage, false, kUntouched},
        ParseFailure{"TableScalar", withHead(kFmt, "1", "200"), kTableMessage, false, kUntouched},
        ParseFailure{"LinesNull", doc("null"), kLinesMessage, false, kSized},
        ParseFailure{"LinesObject", doc(kGoodLine), kLinesMessage, false, kSized},
        ParseFailure{"LinesScalar", doc("\"none\""), kLinesMessage, false, kSized},
        ParseFailure{"EntryNumber", doc("[5]"), kEntryMessage, false, kSized},
        ParseFailure{"EntryArray", doc("[[1, 2]]"), kEntryMessage, false, kSized},
        ParseFailure{"EntryNull", doc("[null]"), kEntryMessage, false, kSized},
        ParseFailure{"KindLetterCase", doc("[" + entryWithKind("\"Line\"") + "]"), kKindMessage,
                     false, kSized},
        ParseFailure{"KindUpperWall", doc("[" + entryWithKind("\"WALL\"") + "]"), kKindMessage,
                     false, kSized},
        ParseFailure{"KindTrailingBlank", doc("[" + entryWithKind("\"wall \"") + "]"), kKindMessage,
                     false, kSized},
        ParseFailure{"KindNull", doc("[" + entryWithKind("null") + "]"), kKindMessage, false,
                     kSized},
        ParseFailure{"KindEmpty", doc("[" + entryWithKind("\"\"") + "]"), kKindMessage, false,
                     kSized},
        ParseFailure{"ThirdEntryBadKind", docWithThird(entryWithKind("\"circle\"")), kKindMessage,
                     false, kTwoKept},
        ParseFailure{"ThirdEntryNotAnObject", docWithThird("3"), kEntryMessage, false, kTwoKept}),
    [](const testing::TestParamInfo<ParseFailure>& tp) { return tp.param.name; });

// ---------------------------------------------------------------------------------------------
// yaml-cpp's own lookup and conversion errors pass through with their own types.

template <typename T>
bool isA(const std::exception& e) {
  // dynamic_cast also accepts derived types, but TypedBadConversion<int> and
  // TypedBadConversion<float> do not derive from each other, so a failed int conversion does not
  // pass for a failed float one.
  return dynamic_cast<const T*>(&e) != nullptr;
}

struct PassThrough {
  std::string name;
  std::string text;
  // Points to an instance of isA, so that a table of plain values can say which exception type it
  // expects.
  bool (*matches)(const std::exception&);
  std::string named_key;  // InvalidNode names the missing key
  Shape after;

  friend void PrintTo(const PassThrough& c, std::ostream* os) { *os << c.name; }
};

class ParsePassesThrough : public testing::TestWithParam<PassThrough> {};

TEST_P(ParsePassesThrough, LibraryErrorKeepsItsType) {
  const PassThrough& c = GetParam();
  WorldMap map = seeded();
  try {
    map.parseFtmap(c.text);
    FAIL() << "no exception";
  } catch (const FtmapParseError& e) {
    // This handler stands first so that a wrapped error fails with its own text, whatever
    // FtmapParseError derives from.
    FAIL() << "wrapped as FtmapParseError: " << e.what();
  } catch (const YAML::Exception& e) {
    EXPECT_TRUE(c.matches(e)) << typeid(e).name() << ": " << e.what();
    if (!c.named_key.empty()) {
      // The quotes are part of the search, so a key has to appear whole and not as a piece of
      // another word.
      EXPECT_NE(std::string(e.what()).find("\"" + c.named_key + "\""), std::string::npos)
          << e.what();
    }
  }
  expectShape(map, c.after);
}

std::string entryWithout(const std::vector<std::string>& dropped) {
  const std::vector<std::pair<std::string, std::string>> fields{
      {"kind", "\"line\""}, {"startX", "1"}, {"startY", "2"},
      {"endX", "3"},        {"endY", "4"},   {"widthCm", "2"}};
  std::string text = "{";
  for (const auto& [key, value] : fields) {
    if (std::find(dropped.begin(), dropped.end(), key) == dropped.end()) {
      // Once the text is longer than the opening brace, a field was written and a comma is due.
      // That also holds if the first field is dropped: without kind the text starts {"startX": 1,
      // "startY": 2.
      text += (text.size() > 1 ? ", \"" : "\"") + key + "\": " + value;
    }
  }
  return text + "}";
}

std::string entryWith(const std::string& key, const std::string& value) {
  std::string text = entryWithout({key});
  // The old field was dropped first so that the key does not appear twice. The new one goes in
  // just behind the brace: entryWith("startX", "null") starts {"startX": null, "kind": "line". Its
  // place does not matter, because the loader reads keys in its own order.
  text.insert(1, "\"" + key + "\": " + value + ", ");
  return text;
}

using YAML::InvalidNode;
using YAML::TypedBadConversion;

// The first missing key in reading order is the one named, which is why some cases drop two:
// without startX and startY the error must name startY. A missing height leaves {200, 0, 0}
// because the width was stored before the height was read, and a missing width leaves {0, 0, 0}.
// ThirdEntryMissingWidth fails on the last key read and still keeps two segments, so a half-read
// entry is not stored.
INSTANTIATE_TEST_SUITE_P(
    LibraryErrors, ParsePassesThrough,
    testing::Values(
        // Before the map is touched.
        PassThrough{"Version1Point0", withHead(kFmt, "1.0", kTable), isA<TypedBadConversion<int>>,
                    "", kUntouched},
        PassThrough{"VersionNull", withHead(kFmt, "null", kTable), isA<TypedBadConversion<int>>, "",
                    kUntouched},
        PassThrough{"VersionText", withHead(kFmt, "\"one\"", kTable), isA<TypedBadConversion<int>>,
                    "", kUntouched},
        PassThrough{"VersionArray", withHead(kFmt, "[1]", kTable), isA<TypedBadConversion<int>>, "",
                    kUntouched},
        PassThrough{"VersionObject", withHead(kFmt, "{\"major\": 1}", kTable),
                    isA<TypedBadConversion<int>>, "", kUntouched},
        PassThrough{"FormatObject", withHead("{\"name\": 1}", "1", kTable),
                    isA<TypedBadConversion<std::string>>, "", kUntouched},
        PassThrough{"FormatArray", withHead("[" + kFmt + "]", "1", kTable),
                    isA<TypedBadConversion<std::string>>, "", kUntouched},
        // The table size, read after the map was cleared.
        PassThrough{"WidthMissing",
                    withHead(kFmt, "1", R"({"heightCm": 100})"),
                    isA<InvalidNode>,
                    "widthCm",
                    {0, 0, 0}},
        PassThrough{"HeightMissing",
                    withHead(kFmt, "1", R"({"widthCm": 200})"),
                    isA<InvalidNode>,
                    "heightCm",
                    {200, 0, 0}},
        PassThrough{"WidthNull",
                    withHead(kFmt, "1", R"({"widthCm": null, "heightCm": 1})"),
                    isA<TypedBadConversion<float>>,
                    "",
                    {0, 0, 0}},
        PassThrough{"HeightText",
                    withHead(kFmt, "1", R"({"widthCm": 200, "heightCm": "tall"})"),
                    isA<TypedBadConversion<float>>,
                    "",
                    {200, 0, 0}},
        // Entries: every key is required and they are read kind, startY, endY, startX, endX,
        // widthCm.
        PassThrough{"KindMissing", doc("[" + entryWithout({"kind"}) + "]"), isA<InvalidNode>,
                    "kind", kSized},
        PassThrough{"StartXAndStartYMissing", doc("[" + entryWithout({"startX", "startY"}) + "]"),
                    isA<InvalidNode>, "startY", kSized},
        PassThrough{"StartXAndEndYMissing", doc("[" + entryWithout({"startX", "endY"}) + "]"),
                    isA<InvalidNode>, "endY", kSized},
        PassThrough{"StartXAndEndXMissing", doc("[" + entryWithout({"startX", "endX"}) + "]"),
                    isA<InvalidNode>, "startX", kSized},
        PassThrough{"EndXAndWidthMissing", doc("[" + entryWithout({"endX", "widthCm"}) + "]"),
                    isA<InvalidNode>, "endX", kSized},
        PassThrough{"WidthHasNoDefault", doc("[" + entryWithout({"widthCm"}) + "]"),
                    isA<InvalidNode>, "widthCm", kSized},
        PassThrough{"KindObject", doc("[" + entryWith("kind", "{\"is\": \"line\"}") + "]"),
                    isA<TypedBadConversion<std::string>>, "", kSized},
        PassThrough{"KindArray", doc("[" + entryWith("kind", "[\"line\"]") + "]"),
                    isA<TypedBadConversion<std::string>>, "", kSized},
        PassThrough{"StartXNull", doc("[" + entryWith("startX", "null") + "]"),
                    isA<TypedBadConversion<float>>, "", kSized},
        PassThrough{"EndYText", doc("[" + entryWith("endY", "\"abc\"") + "]"),
                    isA<TypedBadConversion<float>>, "", kSized},
        PassThrough{"WidthArray", doc("[" + entryWith("widthCm", "[2]") + "]"),
                    isA<TypedBadConversion<float>>, "", kSized},
        PassThrough{"ThirdEntryMissingWidth", docWithThird(entryWithout({"widthCm"})),
                    isA<InvalidNode>, "widthCm", kTwoKept}),
    [](const testing::TestParamInfo<PassThrough>& tp) { return tp.param.name; });

// ---------------------------------------------------------------------------------------------
// loadFtmap

class FtmapFile : public testing::Test {
 protected:
  std::filesystem::path write(const std::string& content) {
    // Named after the running test, so tests of this fixture do not overwrite each other's files.
    // A second write() in one test would replace the first file.
    path_ = std::filesystem::path(testing::TempDir()) /
            (std::string("map_tests_") +
             testing::UnitTest::GetInstance()->current_test_info()->name() + ".ftmap.json");
    // The stream is a temporary and closes here, before loadFtmap() opens the file. Binary mode
    // keeps the \r\n that LoadsTheWholeFile passes in.
    std::ofstream(path_, std::ios::binary) << content;
    return path_;
  }
  void TearDown() override {
    if (!path_.empty()) {
      std::filesystem::remove(path_);
    }
  }

 private:
  std::filesystem::path path_;
};

TEST_F(FtmapFile, LoadsTheWholeFile) {
  WorldMap map = seeded();
  map.loadFtmap(write(doc("[" + kGoodLine + ",\r\n" + kGoodWall + "]\n")));
  EXPECT_EQ(map.width_cm, 200.0f);
  EXPECT_EQ(map.height_cm, 100.0f);
  EXPECT_EQ(map.segments, (std::vector<MapSegment>{kGoodLineStored, kGoodWallStored}));
}

// An empty file must give the error for a root that is no object, not the one for a file that
// cannot be opened.
TEST_F(FtmapFile, EmptyFileIsNotAnObject) {
  WorldMap map = seeded();
  try {
    map.loadFtmap(write(""));
    FAIL() << "no exception";
  } catch (const FtmapParseError& e) {
    EXPECT_STREQ(e.what(), "ftmap root must be an object");
  }
  expectShape(map, kUntouched);
}

TEST_F(FtmapFile, MissingFileNamesThePathAsPassedAndKeepsTheMap) {
  // The ".." in the first path must come back in the message, which a normalised or absolute path
  // would lose.
  for (const std::filesystem::path& path :
       {std::filesystem::path("no/such/dir/../table.ftmap.json"),
        std::filesystem::path(testing::TempDir()) / "map_tests_absent.ftmap.json"}) {
    WorldMap map = seeded();
    try {
      map.loadFtmap(path);
      FAIL() << "no exception for " << path;
    } catch (const FtmapParseError& e) {
      EXPECT_EQ(std::string(e.what()), "cannot open ftmap file: " + path.string());
    }
    expectShape(map, kUntouched);
  }
}

// ---------------------------------------------------------------------------------------------
// loadFromDict

TEST(FtmapLoadFromDict, StoresTheSameSegmentAsTheDocument) {
  WorldMap from_dict = seeded();
  from_dict.loadFromDict(200, 100, {{"line", 10, 20, 30, 20, 2}});
  WorldMap from_text;
  from_text.parseFtmap(doc("[" + kGoodLine + "]"));
  EXPECT_EQ(from_dict.width_cm, 200.0f);
  EXPECT_EQ(from_dict.height_cm, 100.0f);
  EXPECT_EQ(from_dict.segments, std::vector<MapSegment>{kGoodLineStored});
  EXPECT_EQ(from_dict.segments, from_text.segments);
}

TEST(FtmapLoadFromDict, KeepsOrderAndTakesAnySize) {
  WorldMap map = seeded();
  // With height 0 the flip just changes the sign: 2 becomes 0 - 2 = -2. Neither the zero height
  // nor the negative width is refused.
  map.loadFromDict(-10, 0, {{"wall", 1, 2, 3, 4, 5}, {"line", 6, 7, 8, 9, 1}});
  EXPECT_EQ(map.width_cm, -10.0f);
  EXPECT_EQ(map.height_cm, 0.0f);
  EXPECT_EQ(map.segments, (std::vector<MapSegment>{{SegmentKind::WALL, 1, -2, 3, -4, 5},
                                                   {SegmentKind::LINE, 6, -7, 8, -9, 1}}));
  // Loading again without entries must clear the two segments from the call above.
  map.loadFromDict(30, 20, {});
  expectShape(map, {30, 20, 0});
}

class FtmapLoadFromDictKind : public testing::TestWithParam<std::string> {};

TEST_P(FtmapLoadFromDictKind, BadKindInThirdEntryKeepsSizeAndFirstTwo) {
  WorldMap map = seeded();
  // The first two have the values of kGoodLine and kGoodWall, so their stored forms can be reused
  // below.
  const std::vector<Entry> entries{
      {"line", 10, 20, 30, 20, 2}, {"wall", 0, 50, 40, 60, 3}, {GetParam(), 1, 1, 2, 2, 1}};
  try {
    map.loadFromDict(200, 100, entries);
    FAIL() << "no exception";
  } catch (const FtmapParseError& e) {
    EXPECT_STREQ(e.what(), kKindMessage);
  }
  // The size is stored before the kinds are checked and is not put back when one is refused.
  EXPECT_EQ(map.width_cm, 200.0f);
  EXPECT_EQ(map.height_cm, 100.0f);
  EXPECT_EQ(map.segments, (std::vector<MapSegment>{kGoodLineStored, kGoodWallStored}));
}

// The length 5 keeps the trailing NUL in the string; without it the value would be plain "line"
// and valid, so a comparison that stops at a NUL would fail here. There is no name function, since
// blanks are not allowed in test names, and the cases are numbered instead.
INSTANTIATE_TEST_SUITE_P(NotExactlyLineOrWall, FtmapLoadFromDictKind,
                         testing::Values("Line", "WALL", "line ", " wall", "", "lines",
                                         std::string("line\0", 5), "null"));

}  // namespace
