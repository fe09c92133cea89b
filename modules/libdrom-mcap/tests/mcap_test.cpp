// The MCAP container: what the writer produces reads back, files cut short read up to their last
// complete chunk, and corruption is reported with its byte offset.

#include "libdrom/mcap/mcap.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "scratch_files.hpp"

namespace libdrom::mcap {
namespace {

using testing_support::readBytes;
using testing_support::ScratchDir;
using testing_support::writeBytes;

struct TopRecord {
  std::uint8_t opcode;
  std::uint64_t offset;
  std::uint64_t end;  // one past the record
};

// The top-level records of a complete file, found independently of the reader.
std::vector<TopRecord> topRecords(const std::vector<std::uint8_t>& bytes) {
  std::vector<TopRecord> records;
  // Skips the opening magic; the loop stops before the closing one, so the last record found is
  // the footer.
  std::uint64_t pos = 8;
  while (pos + 9 <= bytes.size() - 8) {
    std::uint64_t length = 0;
    // The length is little-endian, so folding from the top byte down rebuilds it. Adding the
    // 9-byte opcode and length prefix gives the next record's start.
    for (int i = 7; i >= 0; --i) length = (length << 8) | bytes[pos + 1 + i];
    records.push_back({bytes[pos], pos, pos + 9 + length});
    pos += 9 + length;
  }
  return records;
}

std::vector<TopRecord> withOpcode(const std::vector<TopRecord>& records, std::uint8_t opcode) {
  std::vector<TopRecord> out;
  std::copy_if(records.begin(), records.end(), std::back_inserter(out),
               [&](const TopRecord& r) { return r.opcode == opcode; });
  return out;
}

// Forty messages at five per chunk give eight full chunks, so close() has no partial chunk left to
// flush.
constexpr std::size_t kPerChunk = 5;
constexpr std::size_t kMessages = 40;

// Messages of one size, so that every chunk holds exactly kPerChunk of them.
std::string payload(std::size_t i) {
  std::string data(100, 'a');
  // Overwrites the leading characters instead of inserting, so the size stays 100: message 12
  // starts with 12 and continues with 98 letters.
  data.replace(0, std::to_string(i).size(), std::to_string(i));
  return data;
}

void writeSample(const std::filesystem::path& path, McapCompression compression) {
  McapWriter::Options options;
  options.compression = compression;
  // Each message record is a 9-byte prefix, 22 fixed bytes and a 100-byte payload, 131 in all. The
  // limit of 655 is met exactly by the fifth, which triggers the flush.
  options.chunk_bytes = kPerChunk * (9 + 22 + 100);
  // Keeps the time span from ending a chunk early, so size alone decides.
  options.chunk_duration_ns = UINT64_MAX;
  McapWriter writer(path, options);
  const auto schema = writer.addSchema("test.Sample", "jsonschema", R"({"type":"object"})");
  const auto a = writer.addChannel(schema, "/a", "json", {{"k", "v"}});
  const auto b = writer.addChannel(schema, "/b", "json");
  writer.addMetadata("sample", {{"answer", "42"}});
  for (std::size_t i = 0; i < kMessages; ++i) {
    writer.write(i % 3 == 0 ? b : a, static_cast<std::uint32_t>(i), 1000 * i, 1000 * i + 1,
                 payload(i));
  }
  // Closing explicitly lets a write error reach the test; the destructor would swallow it.
  writer.close();
}

// Each TEST_P on this fixture runs once with zstd and once uncompressed, so a layout or recovery
// difference between the modes shows up.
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
    // Channel ids count up from 1 in order of creation, so /a is 1 and /b is 2; every third
    // message, starting with the first, goes to /b.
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
    const auto next = std::find_if(records.begin(), records.end(),
                                   [&](const TopRecord& r) { return r.offset == chunk.end; });
    ASSERT_NE(next, records.end());
    EXPECT_EQ(next->opcode, 0x07) << "a message index follows each chunk";
  }
  EXPECT_EQ(withOpcode(records, 0x08).size(), chunks.size()) << "one chunk index per chunk";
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

  // Tries each shorter length, down to an empty file, but not the full size, since only the whole
  // file may report complete.
  for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    const std::vector<std::uint8_t> prefix(bytes.begin(),
                                           bytes.begin() + static_cast<std::ptrdiff_t>(cut));
    McapFile read;
    ASSERT_NO_THROW(read = parseMcap(prefix));
    ASSERT_TRUE(read.truncated_at.has_value());
    EXPECT_LE(*read.truncated_at, cut);
    EXPECT_FALSE(read.complete);
    // A chunk counts once its own record fits in the prefix, even if its message indexes are cut
    // off. With three whole chunks the read must return exactly messages 0 to 14.
    const auto whole = std::count_if(chunks.begin(), chunks.end(),
                                     [&](const TopRecord& c) { return c.end <= cut; });
    ASSERT_EQ(read.messages.size(), static_cast<std::size_t>(whole) * kPerChunk);
    for (std::size_t i = 0; i < read.messages.size(); ++i) {
      ASSERT_EQ(read.messages[i].data, payload(i));
    }
    // Data is complete from the byte where the DataEnd record ends, even though the summary and
    // footer are still missing.
    EXPECT_EQ(read.data_complete, cut >= dataEnd.end);
  }
}

INSTANTIATE_TEST_SUITE_P(Compression, McapFiles,
                         ::testing::Values(McapCompression::Zstd, McapCompression::None),
                         [](const auto& info) {
                           return info.param == McapCompression::Zstd ? "zstd" : "none";
                         });

class McapCorruption : public ScratchDir {};

// Damages one byte per case in an otherwise valid file and checks that the error fits the place.
// The cases reach different checks: magic, record lengths, chunk contents, message indexes and the
// two section CRCs.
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
    // Counted from the opcode byte. In an uncompressed chunk the records start at 9+40 = 49, so
    // 120 hits byte 71 of them, inside the first message's payload, which leaves lengths intact
    // and only the CRC to object.
    std::uint64_t at;      // byte offset within that record to damage
    const char* expected;  // part of the message
    // False where the damage surfaces elsewhere: a changed schema name is noticed only when the
    // data section CRC is compared.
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
    std::vector<std::uint8_t> bytes = *c.bytes;
    std::uint64_t recordOffset = 0;
    if (c.which == -2) {
      // The closing magic is the last 8 bytes and no record of its own, so it is found from the
      // file size.
      recordOffset = bytes.size() - 8;
    } else if (c.which >= 0) {
      recordOffset =
          withOpcode(topRecords(bytes), c.opcode).at(static_cast<std::size_t>(c.which)).offset;
    }
    const std::uint64_t damaged = recordOffset + c.at;
    bytes[damaged] ^= 0x5A;
    try {
      parseMcap(bytes);
      ADD_FAILURE() << "no error for damage at " << damaged;
    } catch (const McapFormatError& error) {
      EXPECT_NE(std::string(error.what()).find(c.expected), std::string::npos) << error.what();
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
  const auto missing = file("no/such/folder/log.mcap");
  try {
    // The parent folder does not exist, so fopen fails in the constructor and the message must
    // carry both the path and the system's reason.
    McapWriter writer(missing, {});
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find(missing.string()), std::string::npos);
    EXPECT_NE(std::string(error.what()).find("No such file or directory"), std::string::npos);
  }
  EXPECT_THROW(readMcap(missing), std::runtime_error);
}

// Hand-made files: the few records a claim needs, little-endian as the format has it.
class Bytes {
 public:
  Bytes& u8(std::uint8_t v) {
    data_.push_back(v);
    return *this;
  }
  // Writes the low size bytes of v, so one method serves fields of 2, 3, 4 and 8 bytes; higher
  // bytes are dropped silently.
  Bytes& le(std::uint64_t v, int size) {
    for (int i = 0; i < size; ++i) data_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  Bytes& str(std::string_view s) {
    le(s.size(), 4);
    data_.insert(data_.end(), s.begin(), s.end());
    return *this;
  }
  Bytes& raw(const std::vector<std::uint8_t>& bytes) {
    data_.insert(data_.end(), bytes.begin(), bytes.end());
    return *this;
  }
  // The length is taken from the finished body, so this builder makes consistent records; cases
  // that need a false length write opcode and length themselves.
  Bytes& record(std::uint8_t opcode, const Bytes& body) {
    return u8(opcode).le(body.data_.size(), 8).raw(body.data_);
  }
  const std::vector<std::uint8_t>& bytes() const { return data_; }

 private:
  std::vector<std::uint8_t> data_;
};

Bytes fileStart() {
  Bytes b;
  for (const char c : std::string_view("\x89MCAP0\r\n", 8)) b.u8(static_cast<std::uint8_t>(c));
  return b.record(0x01, Bytes().str("").str(""));
}

// A zstd frame that claims `contentSize` bytes but holds one 16-byte run.
std::vector<std::uint8_t> zstdClaim(std::uint64_t contentSize) {
  Bytes frame;
  frame.le(0xFD2FB528, 4).u8(0xE0).le(contentSize, 8);  // single segment, 8-byte content size
  // The whole frame is 17 bytes whatever size it claims. The block header here is 1+2+128 = 131,
  // stored as 83 00 00.
  frame.le(1 | (1 << 1) | (16 << 3), 3).u8(0);          // last block, run of 16 zero bytes
  return frame.bytes();
}

Bytes chunk(std::uint64_t uncompressedSize, std::string_view compression,
            const std::vector<std::uint8_t>& records) {
  Bytes body;
  // The size is written as passed, not measured from records, so a case can make a false claim.
  // Times and CRC are zero; MCAP takes a zero CRC as none recorded.
  body.le(0, 8).le(0, 8).le(uncompressedSize, 8).le(0, 4).str(compression);
  body.le(records.size(), 8).raw(records);
  return body;
}

std::vector<std::uint8_t> messagesInPlainChunk(int count, std::size_t size) {
  Bytes records;
  // The schema and channel travel inside the chunk, so the messages refer to a known channel
  // without any top-level records.
  records.record(0x03, Bytes().le(1, 2).str("s").str("jsonschema").str(""));
  records.record(0x04, Bytes().le(1, 2).le(1, 2).str("/t").str("json").le(0, 4));
  for (int i = 0; i < count; ++i) {
    records.record(0x05, Bytes().le(1, 2).le(i, 4).le(0, 8).le(0, 8).raw(
                             std::vector<std::uint8_t>(size, 'x')));
  }
  return records.bytes();
}

TEST_F(McapCorruption, ClaimsBeyondTheFileOrTheLimitsAreRefusedBeforeAnyAllocation) {
  constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
  McapReadLimits tight;
  // Three payloads of 2000 bytes total 6000, above this limit, while two stay at 4000. The other
  // limits keep their defaults.
  tight.max_message_bytes = 4096;
  const auto small = messagesInPlainChunk(3, 2000);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    McapReadLimits limits;
    // An empty string also states which error type is expected: McapFormatError then,
    // McapLimitError when a limit is named.
    const char* limit;     // the limit named, or "" for a malformed file
    const char* expected;  // part of the message
  };
  // Large claims need little data: the 1 TiB chunk is backed by a 17-byte frame. The 16-byte chunk
  // whose frame claims 1 GiB contradicts itself, so it counts as malformed rather than over a
  // limit.
  const std::vector<Case> cases{
      {"2 GiB zstd chunk",
       fileStart().record(0x06, chunk(2 * kGiB, "zstd", zstdClaim(2 * kGiB))).bytes(),
       {},
       "max_chunk_bytes",
       "claims 2147483648 uncompressed bytes"},
      {"1 TiB zstd chunk",
       fileStart().record(0x06, chunk(1024 * kGiB, "zstd", zstdClaim(1024 * kGiB))).bytes(),
       {},
       "max_chunk_bytes",
       "claims 1099511627776"},
      {"48 MiB from a hundred bytes",
       fileStart().record(0x06, chunk(48 << 20, "zstd", zstdClaim(48 << 20))).bytes(),
       {},
       "max_expansion",
       "32 times its size"},
      {"frame claims more than the chunk",
       fileStart().record(0x06, chunk(16, "zstd", zstdClaim(kGiB))).bytes(),
       {},
       "",
       "bad zstd data"},
      {"plain chunk claims more than it holds",
       fileStart().record(0x06, chunk(kGiB, "", {1, 2, 3})).bytes(),
       {},
       "max_chunk_bytes",
       ""},
      {"kept messages over the limit",
       fileStart().record(0x06, chunk(small.size(), "", small)).bytes(), tight, "max_message_bytes",
       "brings the messages kept to"},
      {"record longer than the file",
       fileStart().u8(0x06).le(kGiB, 8).raw({0, 0, 0}).raw(fileStart().bytes()).bytes(),
       {},
       "",
       "past the end of the file"},
      {"string longer than its record",
       fileStart().record(0x0C, Bytes().le(kGiB, 4).raw({'a', 'b'})).bytes(),
       {},
       "",
       "runs past the end of its record"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A file with its closing magic, so that a claim past the end is corruption, not a cut.
    std::vector<std::uint8_t> bytes = c.bytes;
    Bytes footer;
    // All fields are zero, which in MCAP means no summary section and no summary CRC.
    footer.record(0x02, Bytes().le(0, 8).le(0, 8).le(0, 4));
    for (const char ch : std::string_view("\x89MCAP0\r\n", 8))
      footer.u8(static_cast<std::uint8_t>(ch));
    bytes.insert(bytes.end(), footer.bytes().begin(), footer.bytes().end());
    try {
      parseMcap(bytes, c.limits);
      ADD_FAILURE() << "read without an error";
    } catch (const McapLimitError& error) {
      EXPECT_EQ(error.limit(), c.limit) << error.what();
      EXPECT_NE(std::string(error.what()).find(c.expected), std::string::npos) << error.what();
      EXPECT_NE(std::string(error.what()).find(c.limit), std::string::npos) << error.what();
    } catch (const McapFormatError& error) {
      // Fails if the case named a limit, since then a plain format error is the wrong kind.
      EXPECT_STREQ("", c.limit) << error.what();
      EXPECT_NE(std::string(error.what()).find(c.expected), std::string::npos) << error.what();
    }
  }
}

TEST_F(McapCorruption, LimitsBoundWhatARealFileMayClaimAndCanBeRaised) {
  const auto path = file("sample.mcap");
  writeSample(path, McapCompression::Zstd);
  McapReadLimits limits;
  // One byte below the 655 a full chunk holds, so it is refused; exactly 655 is then accepted,
  // which makes the limit inclusive.
  limits.max_chunk_bytes = kPerChunk * (9 + 22 + 100) - 1;
  EXPECT_THROW(readMcap(path, limits), McapLimitError);
  limits.max_chunk_bytes = kPerChunk * (9 + 22 + 100);
  EXPECT_EQ(readMcap(path, limits).messages.size(), kMessages);

  // NaN is listed because it compares false with any number, so a plain less-than test on it would
  // let it through.
  for (const auto& bad :
       {McapReadLimits{.max_expansion = 0.5}, McapReadLimits{.max_chunk_bytes = 0},
        McapReadLimits{.max_expansion = std::nan("")}}) {
    EXPECT_THROW(readMcap(path, bad), std::invalid_argument);
  }
}

TEST_F(McapCorruption, APathThatIsNoRegularFileIsAnErrorNamingIt) {
  const auto fifo = file("pipe.mcap");
  // Opening a FIFO for reading normally blocks until a writer appears, and here none does, so a
  // reader that opened it would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::pair<std::filesystem::path, const char*> cases[] = {
      {dir_, "it is a folder"}, {fifo, "FIFO"}, {"/dev/null", "device"}};
  for (const auto& [path, expected] : cases) {
    SCOPED_TRACE(path.string());
    try {
      readMcap(path);  // never blocks on the FIFO: it is not opened
      ADD_FAILURE() << "no error";
    } catch (const McapFormatError& error) {
      // McapFormatError is itself a runtime_error, so it must be caught first: a wrong kind of
      // path must not be reported as malformed content.
      ADD_FAILURE() << error.what();
    } catch (const std::runtime_error& error) {
      EXPECT_NE(std::string(error.what()).find("cannot read recording '" + path.string() + "'"),
                std::string::npos)
          << error.what();
      EXPECT_NE(std::string(error.what()).find(expected), std::string::npos) << error.what();
    }
  }
}

}  // namespace
}  // namespace libdrom::mcap
