#pragma once
// A writer and a sequential reader for MCAP log files (magic, header, chunked records with
// message indexes, data end, summary with chunk indexes and statistics, footer, magic), so
// that both streaming and indexed readers accept what the flight recorder writes.
//
// Writer. Schema and Channel records go straight to the data section; messages collect in a
// chunk that is closed, written with its message indexes and flushed to the operating system
// once it holds `chunk_bytes` of records or spans `chunk_duration_ns` of log time (or on
// flushChunk()). A process that dies mid-run therefore leaves a file that reads up to its last
// complete chunk. close() writes the data end, the summary and the footer. Not thread-safe.
//
// Reader. readMcap() reads a whole file in order, decompressing chunks and checking every CRC
// the file carries. A file cut short (no closing magic) is not an error: everything up to the
// last complete record is returned, with `truncated_at` set to the offset of the first missing
// byte's record. Anything malformed in a file that does end with the closing magic, and any
// CRC mismatch or bad compressed data anywhere, throws McapFormatError naming the offset.
// Every size the file claims is checked against the bytes it has left and against
// McapReadLimits before anything is allocated for it, so a small file cannot make the reader
// allocate much more than the file's size times the limits' expansion ratio.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace libdrom::mcap {

// Key-value pairs in the order they were given (an MCAP Map<string, string>).
using McapStringMap = std::vector<std::pair<std::string, std::string>>;

struct McapSchema {
  std::uint16_t id = 0;
  std::string name;
  std::string encoding;
  std::string data;
};

struct McapChannel {
  std::uint16_t id = 0;
  std::uint16_t schema_id = 0;
  std::string topic;
  std::string message_encoding;
  McapStringMap metadata;
};

struct McapMessage {
  std::uint16_t channel_id = 0;
  std::uint32_t sequence = 0;
  std::uint64_t log_time = 0;  // ns
  std::uint64_t publish_time = 0;
  std::string data;
};

struct McapMetadata {
  std::string name;
  McapStringMap metadata;
};

enum class McapCompression { None, Zstd };

struct McapWriterOptions {
  McapCompression compression = McapCompression::Zstd;
  int zstd_level = 3;
  std::size_t chunk_bytes = 256 * 1024;             // uncompressed records per chunk, >= 1
  std::uint64_t chunk_duration_ns = 1'000'000'000;  // log time spanned by one chunk, >= 1
  std::string profile;
  std::string library = "libdrom";

  // Throws std::invalid_argument naming the option for a value the writer cannot use.
  void validate() const;
};

class McapWriter {
 public:
  using Options = McapWriterOptions;

  // Creates (truncates) the file and writes the magic and the header. Throws
  // std::invalid_argument for bad options, and std::runtime_error naming the path and the
  // system's reason when it cannot write.
  McapWriter(const std::filesystem::path& path, Options options);
  // Closes the file if close() was not called; errors are swallowed here.
  ~McapWriter();
  McapWriter(const McapWriter&) = delete;
  McapWriter& operator=(const McapWriter&) = delete;

  // Ids are handed out from 1 in call order.
  std::uint16_t addSchema(std::string_view name, std::string_view encoding, std::string_view data);
  std::uint16_t addChannel(std::uint16_t schemaId, std::string_view topic,
                           std::string_view messageEncoding, const McapStringMap& metadata = {});
  // A Metadata record; it cannot live in a chunk, so the open chunk is closed first.
  void addMetadata(std::string_view name, const McapStringMap& metadata);
  void write(std::uint16_t channelId, std::uint32_t sequence, std::uint64_t logTime,
             std::uint64_t publishTime, std::string_view data);

  // Writes the open chunk, if any, and hands the file to the operating system.
  void flushChunk();
  // Writes the open chunk, the data end, the summary, the footer and the closing magic.
  // Idempotent. Every write failure throws std::runtime_error naming the path.
  void close();

  bool isOpen() const { return file_ != nullptr; }
  // Bytes in the file so far (the open chunk not included).
  std::uint64_t bytesWritten() const { return offset_; }
  std::uint64_t messageCount() const { return messageCount_; }
  bool chunkOpen() const { return !chunk_.empty(); }

 private:
  struct ChunkIndex {
    std::uint64_t start_time = 0;
    std::uint64_t end_time = 0;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::vector<std::pair<std::uint16_t, std::uint64_t>> index_offsets;
    std::uint64_t index_length = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t uncompressed_size = 0;
  };

  void writeBytes(std::string_view bytes);
  void fail(const char* what);

  std::filesystem::path path_;
  Options options_;
  std::FILE* file_ = nullptr;
  std::uint64_t offset_ = 0;
  std::uint32_t dataCrc_ = 0;
  bool crcOpen_ = true;  // the data section CRC runs until the data end record
  std::vector<McapSchema> schemas_;
  std::vector<McapChannel> channels_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> metadataIndex_;  // offset, length
  std::vector<std::string> metadataNames_;
  std::vector<ChunkIndex> chunkIndexes_;
  std::map<std::uint16_t, std::uint64_t> channelMessageCounts_;
  std::uint64_t messageCount_ = 0;
  std::uint64_t startTime_ = 0;
  std::uint64_t endTime_ = 0;

  // The open chunk.
  std::string chunk_;
  std::map<std::uint16_t, std::vector<std::pair<std::uint64_t, std::uint64_t>>> chunkIndex_;
  std::uint64_t chunkStart_ = 0;
  std::uint64_t chunkEnd_ = 0;
  std::string scratch_;
  std::string compressed_;
};

// A malformed file; what() names the offset as well.
class McapFormatError : public std::runtime_error {
 public:
  McapFormatError(std::uint64_t offset, const std::string& message);
  std::uint64_t offset() const { return offset_; }

 protected:
  struct WholeMessage {};
  // `what` is the whole message, offset included.
  McapFormatError(WholeMessage, std::uint64_t offset, const std::string& what);

 private:
  std::uint64_t offset_;
};

// What a reader may allocate for the sizes a file claims. The defaults read any recording the
// flight recorder writes (whose chunks hold about 256 KiB and compress about 8 to 1) many times
// over, and keep a file of 1 MB under about 100 MB of memory.
struct McapReadLimits {
  // One chunk's uncompressed records, bytes.
  std::uint64_t max_chunk_bytes = std::uint64_t{64} << 20;
  // All chunks' uncompressed records together, and kMessageOverhead for each message returned,
  // may come to expansion_allowance_bytes plus max_expansion times the file's size: a few bytes
  // of zstd can claim gigabytes of tiny messages.
  double max_expansion = 32.0;
  std::uint64_t expansion_allowance_bytes = std::uint64_t{32} << 20;
  // The messages returned: their data plus kMessageOverhead each, bytes.
  std::uint64_t max_message_bytes = std::uint64_t{1} << 30;

  // What one returned message costs besides its data: its fields, the room its vector keeps
  // to grow, and the allocator's share.
  static constexpr std::uint64_t kMessageOverhead = 2 * sizeof(McapMessage) + 16;

  // Throws std::invalid_argument naming the field for a value the reader cannot use (a ratio
  // that is not a finite number of 1 or more, a zero size).
  void validate() const;
};

// A file that claims more than McapReadLimits allow; what() names the limit by its field name.
class McapLimitError : public McapFormatError {
 public:
  McapLimitError(std::uint64_t offset, const std::string& message, std::string limit);
  const std::string& limit() const { return limit_; }

 private:
  std::string limit_;
};

struct McapFile {
  std::string profile;
  std::string library;
  std::map<std::uint16_t, McapSchema> schemas;
  std::map<std::uint16_t, McapChannel> channels;
  std::vector<McapMessage> messages;  // in file order
  std::vector<McapMetadata> metadata;
  std::size_t chunk_count = 0;
  bool data_complete = false;  // the data end record was read and its CRC matched
  bool complete = false;       // footer and closing magic read, summary CRC matched
  // Set for a file cut short: the offset of the record that is missing or incomplete.
  std::optional<std::uint64_t> truncated_at;
};

// Throws std::runtime_error naming the path when it cannot be read (missing, a folder, a FIFO
// or another file that is not a regular one), McapFormatError when the file is malformed and
// McapLimitError when it claims more than `limits` allow.
McapFile readMcap(const std::filesystem::path& path, const McapReadLimits& limits = {});
McapFile parseMcap(std::span<const std::uint8_t> bytes, const McapReadLimits& limits = {});

}  // namespace libdrom::mcap
