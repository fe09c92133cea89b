// The MCAP container: what the writer produces reads back, files cut short read up to their last
// complete chunk, and corruption is reported with its byte offset.

#include "libdrom/mcap/mcap.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "scratch_files.hpp"

namespace libdrom::mcap {
namespace {

using testing_support::readBytes;
using testing_support::ScratchDir;
using testing_support::writeBytes;

// Runs the writer's output through the reader and judges it against an independent walk of the raw
// bytes. writeSample() makes the same 40 messages in 8 chunks each time; topRecords() and
// withOpcode() then locate records by opcode, so the tests can check the layout, work out what a
// shortened copy should still yield, and aim damage at a chosen record. Expected contents are
// recomputed from the message number through payload(), so the reading loops and writeSample()
// must change together.
struct TopRecord {
  std::uint8_t opcode;
  std::uint64_t offset;
  std::uint64_t end;  // one past the record
};

// The top-level records of a complete file, found independently of the reader.
std::vector<TopRecord> topRecords(const std::vector<std::uint8_t>& bytes) {
  std::vector<TopRecord> records;
  // Starts past the 8-byte opening magic and stops ahead of the 8-byte closing one. The input must
  // be a whole, undamaged file: the lengths are followed without checks.
  std::uint64_t pos = 8;
  while (pos + 9 <= bytes.size() - 8) {
    std::uint64_t length = 0;
    // The length is little-endian, so its bytes are folded in from the highest down: 8F 02
    // followed by six zeros gives 0x028F = 655. It counts the content alone, hence the 9 added
    // below for the opcode and the length field.
    for (int i = 7; i >= 0; --i) length = (length << 8) | bytes[pos + 1 + i];
    records.push_back({bytes[pos], pos, pos + 9 + length});
    pos += 9 + length;
  }
  return records;
}

// Keeps file order, so the n-th chunk found here holds the n-th group of kPerChunk messages.
std::vector<TopRecord> withOpcode(const std::vector<TopRecord>& records, std::uint8_t opcode) {
  std::vector<TopRecord> out;
  std::copy_if(records.begin(), records.end(), std::back_inserter(out),
               [&](const TopRecord& r) { return r.opcode == opcode; });
  return out;
}

constexpr std::size_t kPerChunk = 5;
constexpr std::size_t kMessages = 40;

// Messages of one size, so that every chunk holds exactly kPerChunk of them.
std::string payload(std::size_t i) {
  std::string data(100, 'a');
  // Overwrites as many characters as the number has digits, so the size stays 100: 7 gives
  // "7aaa...", 12 gives "12aa...".
  data.replace(0, std::to_string(i).size(), std::to_string(i));
  return data;
}

void writeSample(const std::filesystem::path& path, McapCompression compression) {
  McapWriter::Options options;
  options.compression = compression;
  // A message record is a 9-byte prefix, 22 bytes of fixed fields (channel 2, sequence 4, two
  // times of 8) and the 100-byte payload: 131 bytes, so 655 for five. A change of payload size
  // must be matched here, or the expected chunk and message counts no longer hold.
  options.chunk_bytes = kPerChunk * (9 + 22 + 100);
  // Keeps elapsed log time from closing a chunk early, which leaves the size limit to decide.
  options.chunk_duration_ns = UINT64_MAX;
  McapWriter writer(path, options);
  const auto schema = writer.addSchema("test.Sample", "jsonschema", R"({"type":"object"})");
  const auto a = writer.addChannel(schema, "/a", "json", {{"k", "v"}});
  const auto b = writer.addChannel(schema, "/b", "json");
  writer.addMetadata("sample", {{"answer", "42"}});
  for (std::size_t i = 0; i < kMessages; ++i) {
    // Messages 0, 3, 6, ... go to /b and the rest to /a, so any five in a row use both channels.
    // The publish time is one more than the log time, which would expose the two being swapped.
    writer.write(i % 3 == 0 ? b : a, static_cast<std::uint32_t>(i), 1000 * i, 1000 * i + 1,
                 payload(i));
  }
  writer.close();
}

class McapFiles : public ScratchDir, public ::testing::WithParamInterface<McapCompression> {};

TEST_P(McapFiles, WhatTheWriterWritesReadsBack) {
  const auto path = file("sample.mcap");
  writeSample(path, GetParam());
  const McapFile read = readMcap(path);
  EXPECT_TRUE(read.complete);
  EXPECT_TRUE(read.data_complete);
  EXPECT_FALSE(read.truncated_at);
  EXPECT_EQ(read.chunk_count, kMessages / kPerChunk);
  ASSERT_EQ(read.schemas.size(), 1u);
  EXPECT_EQ(read.schemas.at(1).name, "test.Sample");
  EXPECT_EQ(read.schemas.at(1).data, R"({"type":"object"})");
  ASSERT_EQ(read.channels.size(), 2u);
  EXPECT_EQ(read.channels.at(1).topic, "/a");
  EXPECT_EQ(read.channels.at(1).metadata, (McapStringMap{{"k", "v"}}));
  ASSERT_EQ(read.metadata.size(), 1u);
  EXPECT_EQ(read.metadata[0].metadata, (McapStringMap{{"answer", "42"}}));
  ASSERT_EQ(read.messages.size(), kMessages);
  for (std::size_t i = 0; i < kMessages; ++i) {
    // Ids follow the order of the addChannel() calls, starting at 1: /a is 1 and /b is 2.
    EXPECT_EQ(read.messages[i].channel_id, i % 3 == 0 ? 2 : 1);
    EXPECT_EQ(read.messages[i].sequence, i);
    EXPECT_EQ(read.messages[i].log_time, 1000 * i);
    EXPECT_EQ(read.messages[i].publish_time, 1000 * i + 1);
    EXPECT_EQ(read.messages[i].data, payload(i));
  }

  // The layout indexed readers rely on: chunk, its message indexes, ..., data end, summary.
  const auto bytes = readBytes(path);
  const auto records = topRecords(bytes);
  const auto chunks = withOpcode(records, 0x06);
  ASSERT_EQ(chunks.size(), kMessages / kPerChunk);
  for (const auto& chunk : chunks) {
    // The successor is the record that starts exactly where the chunk ends. A chunk in last place
    // would have none, so the search result is asserted before it is dereferenced.
    const auto next = std::find_if(records.begin(), records.end(),
                                   [&](const TopRecord& r) { return r.offset == chunk.end; });
    ASSERT_NE(next, records.end());
    EXPECT_EQ(next->opcode, 0x07) << "a message index follows each chunk";
  }
  EXPECT_EQ(withOpcode(records, 0x08).size(), chunks.size()) << "one chunk index per chunk";
  // One data end (0x0F) and one statistics record (0x0B) are expected, with the footer (0x02) as
  // the last record.
  EXPECT_EQ(withOpcode(records, 0x0F).size(), 1u);
  EXPECT_EQ(withOpcode(records, 0x0B).size(), 1u);
  EXPECT_EQ(records.back().opcode, 0x02);
}

TEST_P(McapFiles, AFileCutShortReadsUpToItsLastCompleteChunk) {
  const auto path = file("sample.mcap");
  writeSample(path, GetParam());
  const auto bytes = readBytes(path);
  const auto chunks = withOpcode(topRecords(bytes), 0x06);
  const auto dataEnd = withOpcode(topRecords(bytes), 0x0F).at(0);

  // Tries each length from the empty file to one lacking just the last byte of the closing magic,
  // so no prefix here may count as complete.
  for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    const std::vector<std::uint8_t> prefix(bytes.begin(),
                                           bytes.begin() + static_cast<std::ptrdiff_t>(cut));
    McapFile read;
    ASSERT_NO_THROW(read = parseMcap(prefix));
    ASSERT_TRUE(read.truncated_at.has_value());
    EXPECT_LE(*read.truncated_at, cut);
    EXPECT_FALSE(read.complete);
    // A chunk counts once its last byte is inside the prefix, and end is one past that byte, so
    // end == cut is whole. With three whole chunks 15 messages are due; a chunk cut midway adds
    // none.
    const auto whole = std::count_if(chunks.begin(), chunks.end(),
                                     [&](const TopRecord& c) { return c.end <= cut; });
    ASSERT_EQ(read.messages.size(), static_cast<std::size_t>(whole) * kPerChunk);
    for (std::size_t i = 0; i < read.messages.size(); ++i) {
      ASSERT_EQ(read.messages[i].data, payload(i));
    }
    // Turns true once the data end record is whole, while complete stays false for as long as part
    // of the summary or closing magic is absent.
    EXPECT_EQ(read.data_complete, cut >= dataEnd.end);
  }
}

INSTANTIATE_TEST_SUITE_P(Compression, McapFiles,
                         ::testing::Values(McapCompression::Zstd, McapCompression::None),
                         [](const auto& info) {
                           // Becomes the suffix of each test name; GoogleTest accepts only unique
                           // names of letters, digits and underscores.
                           return info.param == McapCompression::Zstd ? "zstd" : "none";
                         });

class McapCorruption : public ScratchDir {};

TEST_F(McapCorruption, ADamagedByteIsAnErrorNamingItsOffset) {
  const auto zstdPath = file("zstd.mcap");
  const auto plainPath = file("plain.mcap");
  writeSample(zstdPath, McapCompression::Zstd);
  writeSample(plainPath, McapCompression::None);
  const auto zstdBytes = readBytes(zstdPath);
  const auto plainBytes = readBytes(plainPath);

  struct Case {
    const char* name;
    const std::vector<std::uint8_t>* bytes;
    std::uint8_t opcode;   // the record to damage
    int which;             // its index among records of that opcode (-1: the file start)
    // Counted from the opcode byte. The chunk header takes 53 bytes with "zstd" and 49 without
    // compression, so 75 and 120 land 22 and 71 bytes into the chunk's data, while 7 hits the
    // length field in bytes 1 to 8.
    std::uint64_t at;      // byte offset within that record to damage
    const char* expected;  // part of the message
    // Where false, the offset is only held to the file's size. The schema name is such a case: a
    // checksum over the whole data section catches it, not the record itself.
    bool offsetIsRecord;   // the error names the damaged record's own offset
  };
  // Chunk header: 9 prefix, 8+8 times, 8 size, 4 crc, 4+4 "zstd" / 4+0 "", 8 records length.
  const std::vector<Case> cases{
      {"magic", &zstdBytes, 0, -1, 1, "bad magic", false},
      {"compressed chunk data", &zstdBytes, 0x06, 2, 75, "chunk", false},
      {"uncompressed chunk data", &plainBytes, 0x06, 2, 120, "chunk CRC mismatch", true},
      {"chunk length", &zstdBytes, 0x06, 1, 7, "past the end of the file", true},
      {"message index entry", &zstdBytes, 0x07, 0, 20, "does not match the chunk", true},
      {"schema name", &zstdBytes, 0x03, 0, 16, "data section CRC mismatch", false},
      {"summary", &zstdBytes, 0x08, 0, 12, "summary CRC mismatch", false},
      {"closing magic", &zstdBytes, 0, -2, 3, "bad closing magic", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy per case keeps damage from adding up and leaves the shared samples intact.
    std::vector<std::uint8_t> bytes = *c.bytes;
    std::uint64_t recordOffset = 0;
    // -2 selects the closing magic, the last 8 bytes; -1 passes both branches and keeps offset 0,
    // the opening magic. Neither is a record, so their opcode goes unused.
    if (c.which == -2) {
      recordOffset = bytes.size() - 8;
    } else if (c.which >= 0) {
      // The record is located before the byte is flipped, since a damaged length would lead
      // topRecords() astray.
      recordOffset =
          withOpcode(topRecords(bytes), c.opcode).at(static_cast<std::size_t>(c.which)).offset;
    }
    const std::uint64_t damaged = recordOffset + c.at;
    // XOR with a nonzero value changes whatever byte is there. In the "chunk length" case it
    // alters the byte worth 2^48, which puts the record's end far past the file's.
    bytes[damaged] ^= 0x5A;
    try {
      parseMcap(bytes);
      ADD_FAILURE() << "no error for damage at " << damaged;
    } catch (const McapFormatError& error) {
      EXPECT_NE(std::string(error.what()).find(c.expected), std::string::npos) << error.what();
      // The text and offset() must agree on the position.
      EXPECT_NE(std::string(error.what()).find("offset " + std::to_string(error.offset())),
                std::string::npos)
          << error.what();
      if (c.offsetIsRecord) {
        EXPECT_EQ(error.offset(), recordOffset) << error.what();
      }
      EXPECT_LE(error.offset(), bytes.size());
    }
  }
}

TEST_F(McapCorruption, AMissingOrUnwritablePathIsAnErrorNamingIt) {
  // The parent folders do not exist and the writer is expected not to create them, but to report
  // the path together with the system's reason.
  const auto missing = file("no/such/folder/log.mcap");
  try {
    McapWriter writer(missing, {});
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find(missing.string()), std::string::npos);
    EXPECT_NE(std::string(error.what()).find("No such file or directory"), std::string::npos);
  }
  EXPECT_THROW(readMcap(missing), std::runtime_error);
}

}  // namespace
}  // namespace libdrom::mcap
