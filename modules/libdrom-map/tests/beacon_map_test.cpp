// Beacon maps: the shipped posts load where the table needs them, mirrored sides mirror, and
// every bad document names its file, field and value.

#include "libdrom/map/beacon_map.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>

#include "libdrom/map/world_map.hpp"

namespace {

using libdrom::map::BeaconMap;
using libdrom::map::BeaconMapError;
using libdrom::map::BeaconPost;
using libdrom::map::loadBeaconMap;
using libdrom::map::parseBeaconMap;

const std::filesystem::path kTables = LIBDROM_TABLES_DIR;

// Splices three JSON fragments into one document, so that a case can spoil one and keep the
// defaults for the others. `sides` and `table` are complete JSON values, while `head` is a bare
// list of members without braces. The default table of 300 x 200 cm is the one the posts below are
// placed around.
std::string document(
    const std::string& sides, const std::string& table = R"({"widthCm": 300, "heightCm": 200})",
    const std::string& head = R"("format": "flowchart-beacon-map", "version": 1)") {
  return "{" + head + R"(, "table": )" + table + R"(, "sides": )" + sides + "}";
}

// Two acceptable posts, each 2 cm clear of the default table: the first reaches from x = -10 to
// -2, the second from 302 to 310. This is an array of posts, so it belongs under a side's "posts"
// key.
const std::string kPosts =
    R"([{"id": "a", "x": -6, "y": 6, "radiusCm": 4}, {"id": "b", "x": 306, "y": 100, "radiusCm": 4}])";

// Loads the shipped beacon file together with the shipped table it is meant for, so a change to
// either that breaks their agreement shows up here.
TEST(BeaconMap, ShippedCompetitionPostsStandOutsideTheTableAndMirror) {
  const BeaconMap beacons = loadBeaconMap(kTables / "competition.beacons.json");
  libdrom::map::WorldMap table;
  table.loadFtmap(kTables / "competition.ftmap.json");
  EXPECT_NO_THROW(beacons.checkTable(table));

  ASSERT_EQ(beacons.sides.size(), 2u);
  const auto* left = beacons.side("left");
  const auto* right = beacons.side("right");
  // Fatal checks, because both pointers are dereferenced below; the equal post counts asserted
  // next likewise keep the loop's indexing in range.
  ASSERT_NE(left, nullptr);
  ASSERT_NE(right, nullptr);
  EXPECT_EQ(right->mirror_of, "left");
  ASSERT_EQ(left->posts.size(), 3u);
  ASSERT_EQ(right->posts.size(), left->posts.size());
  for (std::size_t k = 0; k < left->posts.size(); ++k) {
    const BeaconPost& a = left->posts[k];
    const BeaconPost& b = right->posts[k];
    EXPECT_EQ(a.id, b.id);
    // The mirror runs across the table's 300 cm width only: x = -6 would become 306, while y,
    // radius and id carry over. The comparison is exact, with no tolerance for rounding.
    EXPECT_EQ(b.x_cm, 300.0f - a.x_cm);
    EXPECT_EQ(b.y_cm, a.y_cm);
    EXPECT_EQ(a.radius_cm, b.radius_cm);
  }
  // Document y counts downwards: the post at y = 6 stands near the top edge, y = 194 here.
  EXPECT_EQ(left->posts[0].y_cm, 194.0f);
}

// Parsing alone succeeds here, since the posts fit the size the document itself declares. The
// mismatch appears only when checkTable() meets another table, and the message has to quote the
// document's size.
TEST(BeaconMap, ChecksTheTableItIsUsedWith) {
  const BeaconMap beacons = parseBeaconMap(document(R"([{"name": "s", "posts": )" + kPosts + "}]"));
  libdrom::map::WorldMap small;
  small.loadFtmap(kTables / "small.ftmap.json");
  try {
    beacons.checkTable(small);
    FAIL() << "a 300 x 200 beacon map passed for a small table";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("300 x 200 cm"), std::string::npos) << e.what();
  }
}

// One faulty document and what its error must report. An empty `field` means that the fault lies
// with the document as a whole, so the message has no field part.
struct BadDocument {
  const char* name;
  std::string text;
  std::string field;
  std::string says;  // a part of the message: the value or the fault

  // GoogleTest finds this by argument lookup and prints the case's name instead of the object's
  // raw bytes.
  friend void PrintTo(const BadDocument& c, std::ostream* os) { *os << c.name; }
};

class BadBeaconDocument : public testing::TestWithParam<BadDocument> {};

// Parses from memory under an invented source name, so no file is needed. The message must open
// with source and field, as in "posts.json: sides[0].posts[0].radiusCm: "; rfind from position 0
// can match only at the start, which makes it a prefix test.
TEST_P(BadBeaconDocument, NamesSourceFieldAndValue) {
  const BadDocument& c = GetParam();
  try {
    parseBeaconMap(c.text, "posts.json");
    FAIL() << "accepted: " << c.text;
  } catch (const BeaconMapError& e) {
    const std::string message = e.what();
    EXPECT_EQ(e.source(), "posts.json");
    EXPECT_EQ(e.field(), c.field) << message;
    EXPECT_EQ(message.rfind("posts.json: " + (c.field.empty() ? "" : c.field + ": "), 0), 0u)
        << message;
    EXPECT_NE(message.find(c.says), std::string::npos) << message;
  }
}

// Wraps the text in a single side, so faults are reported under sides[0].posts[0]. The text may
// hold several posts separated by commas, as DuplicateId and Overlapping do. The distances are
// picked to hit one rule: x = -3 with radius 4 reaches 1 cm into the table, x = -600 leaves a gap
// of 596 cm, and centres 6 cm apart overlap because the radii add up to 8.
std::string onePost(const std::string& post) {
  return document(R"([{"name": "s", "posts": [)" + post + "]}]");
}

// Some cases also fix the order of the checks. WrongFormat, WrongVersion and the two table cases
// pass bare posts as `sides`, and UnknownKey passes an empty list, so their expected field appears
// only if it is checked before the sides. NotJson ends after 11 characters, hence column 12.
// NonFinite uses -1e39, which a double holds but a float does not, whereas 1e999 is too large for
// either. InsideTable expects the document's own y of 30 in the message, not the flipped 170. The
// names become test names, so they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Faults, BadBeaconDocument,
    testing::Values(
        BadDocument{"NotJson", "{\"format\": ", "", "not valid JSON at line 1, column 12"},
        // A fuzzer finding: the reader's own error for a number no type holds.
        BadDocument{"NumberOutOfRange", "{\"version\":\n  1e999}", "",
                    "not valid JSON at line 2, column 3: the number 1e999 is out of range"},
        BadDocument{"NotAnObject", "[1, 2]", "", "must be an object, not [1,2]"},
        BadDocument{"WrongFormat",
                    document(kPosts, R"({"widthCm": 300, "heightCm": 200})",
                             R"("format": "flowchart-table-map", "version": 1)"),
                    "format", "\"flowchart-table-map\""},
        BadDocument{"WrongVersion",
                    document(kPosts, R"({"widthCm": 300, "heightCm": 200})",
                             R"("format": "flowchart-beacon-map", "version": 2)"),
                    "version", "must be 1, not 2"},
        BadDocument{"UnknownKey", document("[]").insert(1, R"("colour": 1, )"), "colour",
                    "not a known key"},
        BadDocument{"NoTableWidth", document(kPosts, R"({"heightCm": 200})"), "table.widthCm",
                    "is missing"},
        BadDocument{"ZeroTableHeight", document(kPosts, R"({"widthCm": 300, "heightCm": 0})"),
                    "table.heightCm", "must be above 0 cm, not 0"},
        BadDocument{"NoSides", document("[]"), "sides", "non-empty array"},
        BadDocument{"SideWithoutPosts", document(R"([{"name": "s"}])"), "sides[0]", "neither"},
        BadDocument{"SideWithBoth",
                    document(R"([{"name": "s", "posts": )" + kPosts +
                             R"(}, {"name": "t", "mirrorOf": "s", "posts": )" + kPosts + "}]"),
                    "sides[1]", "both"},
        BadDocument{"DuplicateSide",
                    document(R"([{"name": "s", "posts": )" + kPosts +
                             R"(}, {"name": "s", "posts": )" + kPosts + "}]"),
                    "sides[1].name", "'s' names two sides"},
        BadDocument{"MirrorOfUnknown",
                    document(R"([{"name": "s", "posts": )" + kPosts +
                             R"(}, {"name": "t", "mirrorOf": "u"}])"),
                    "sides[1].mirrorOf", "'u' is not a side"},
        BadDocument{
            "MirrorOfMirror",
            document(R"([{"name": "s", "posts": )" + kPosts +
                     R"(}, {"name": "t", "mirrorOf": "s"}, {"name": "u", "mirrorOf": "t"}])"),
            "sides[2].mirrorOf", "itself a mirror"},
        BadDocument{"StringCoordinate", onePost(R"({"id": "a", "x": "-6", "y": 6, "radiusCm": 4})"),
                    "sides[0].posts[0].x", "must be a number, not \"-6\""},
        BadDocument{"BoolCoordinate", onePost(R"({"id": "a", "x": -6, "y": true, "radiusCm": 4})"),
                    "sides[0].posts[0].y", "not true"},
        BadDocument{"NonFinite", onePost(R"({"id": "a", "x": -1e39, "y": 6, "radiusCm": 4})"),
                    "sides[0].posts[0].x", "finite number of cm, not -1e+39"},
        BadDocument{"ZeroRadius", onePost(R"({"id": "a", "x": -6, "y": 6, "radiusCm": 0})"),
                    "sides[0].posts[0].radiusCm", "above 0 cm, not 0"},
        BadDocument{"NegativeRadius", onePost(R"({"id": "a", "x": -6, "y": 6, "radiusCm": -4})"),
                    "sides[0].posts[0].radiusCm", "not -4"},
        BadDocument{"InsideTable", onePost(R"({"id": "a", "x": 20, "y": 30, "radiusCm": 4})"),
                    "sides[0].posts[0]", "post 'a' at (20, 30) with radius 4 cm stands inside"},
        BadDocument{"OverlapsBorder", onePost(R"({"id": "a", "x": -3, "y": 6, "radiusCm": 4})"),
                    "sides[0].posts[0]", "inside the table"},
        BadDocument{"FarAway", onePost(R"({"id": "a", "x": -600, "y": 60, "radiusCm": 4})"),
                    "sides[0].posts[0]", "596 cm from the table"},
        BadDocument{"EmptyId", onePost(R"({"id": "", "x": -6, "y": 6, "radiusCm": 4})"),
                    "sides[0].posts[0].id", "non-empty string"},
        BadDocument{"MissingRadius", onePost(R"({"id": "a", "x": -6, "y": 6})"),
                    "sides[0].posts[0].radiusCm", "is missing"},
        BadDocument{"MisspeltKey", onePost(R"({"id": "a", "x": -6, "y": 6, "radius": 4})"),
                    "sides[0].posts[0].radius", "not a known key"},
        BadDocument{"DuplicateId",
                    onePost(R"({"id": "a", "x": -6, "y": 6, "radiusCm": 4}, )"
                            R"({"id": "a", "x": -6, "y": 100, "radiusCm": 4})"),
                    "sides[0].posts[1].id", "'a' is used twice"},
        BadDocument{"Overlapping",
                    onePost(R"({"id": "a", "x": -6, "y": 6, "radiusCm": 4}, )"
                            R"({"id": "b", "x": -6, "y": 12, "radiusCm": 4})"),
                    "sides[0].posts[1]", "overlaps post 'a'"}),
    [](const testing::TestParamInfo<BadDocument>& info) { return std::string(info.param.name); });

// Covers both ways a file can fail, not opening and not parsing; either way source() must be the
// full path as it was passed in.
TEST(BeaconMap, FileErrorsNameTheFile) {
  const auto missing = std::filesystem::path(testing::TempDir()) / "no-such.beacons.json";
  try {
    loadBeaconMap(missing);
    FAIL();
  } catch (const BeaconMapError& e) {
    EXPECT_EQ(e.source(), missing.string());
    EXPECT_NE(std::string(e.what()).find("cannot be opened"), std::string::npos);
  }

  // The process id keeps test processes running at the same time from sharing one file.
  const auto broken = std::filesystem::path(testing::TempDir()) /
                      ("broken-" + std::to_string(::getpid()) + ".beacons.json");
  std::ofstream(broken) << "{\n  \"format\": \"flowchart-beacon-map\",\n  \"version\": 1,,\n}\n";
  try {
    loadBeaconMap(broken);
    FAIL();
  } catch (const BeaconMapError& e) {
    EXPECT_EQ(e.source(), broken.string());
    EXPECT_NE(std::string(e.what()).find("line 3, column 16"), std::string::npos) << e.what();
  }
  // The EXPECT checks in the handler do not return, so the file is removed even when the message
  // is wrong.
  std::filesystem::remove(broken);
}

}  // namespace
