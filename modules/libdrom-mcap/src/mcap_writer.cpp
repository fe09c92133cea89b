/*
 * Writes an MCAP recording to disk in one pass, without seeking back. Messages collect in a memory
 * buffer until it reaches a size or time span, then go out as one chunk record, optionally
 * zstd-compressed, followed by its message indexes; schemas, channels and metadata bypass that
 * buffer. Each byte passes through writeBytes, which advances offset_ and the data CRC, so offsets
 * noted along the way stay exact. close() turns them into the summary, footer and closing magic,
 * so it must run last; the destructor calls it if the caller has not.
 */
#include <zlib.h>
#include <zstd.h>

#include <cerrno>
#include <cstring>

#include "libdrom/mcap/mcap.hpp"
#include "mcap_format.hpp"

namespace libdrom::mcap {
namespace {

using namespace mcap_format;

void putU8(std::string& out, std::uint8_t v) {
  out.push_back(static_cast<char>(v));
}

// Little-endian, appended in one go.
template <typename T>
void putLittle(std::string& out, T v) {
  char bytes[sizeof(T)];
  // The least significant byte goes first whatever the host's byte order: a 16-bit 0x0102 is
  // appended as 02 01.
  for (std::size_t i = 0; i < sizeof(T); ++i) bytes[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  out.append(bytes, sizeof bytes);
}

void putU16(std::string& out, std::uint16_t v) {
  putLittle(out, v);
}

void putU32(std::string& out, std::uint32_t v) {
  putLittle(out, v);
}

void putU64(std::string& out, std::uint64_t v) {
  putLittle(out, v);
}

void putString(std::string& out, std::string_view s) {
  putU32(out, static_cast<std::uint32_t>(s.size()));
  out.append(s);
}

// The map is prefixed by its size in bytes, not its entry count, so the entries are built in a
// separate string first. One pair k and v gives 4+1+4+1 = 10, and 14 bytes are appended in all.
void putStringMap(std::string& out, const McapStringMap& map) {
  std::string body;
  for (const auto& [key, value] : map) {
    putString(body, key);
    putString(body, value);
  }
  putString(out, body);
}

// Appends `<opcode><length><body>` to `out`.
void putRecord(std::string& out, Opcode opcode, std::string_view body) {
  putU8(out, static_cast<std::uint8_t>(opcode));
  putU64(out, body.size());
  out.append(body);
}

std::string schemaBody(const McapSchema& schema) {
  std::string body;
  putU16(body, schema.id);
  putString(body, schema.name);
  putString(body, schema.encoding);
  putString(body, schema.data);
  return body;
}

std::string channelBody(const McapChannel& channel) {
  std::string body;
  putU16(body, channel.id);
  putU16(body, channel.schema_id);
  putString(body, channel.topic);
  putString(body, channel.message_encoding);
  putStringMap(body, channel.metadata);
  return body;
}

std::uint32_t crc32Of(std::uint32_t crc, std::string_view bytes) {
  return static_cast<std::uint32_t>(
      ::crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

}  // namespace

void McapWriterOptions::validate() const {
  if (chunk_bytes == 0) throw std::invalid_argument("chunk_bytes must be at least 1");
  if (chunk_duration_ns == 0) throw std::invalid_argument("chunk_duration_ns must be at least 1");
  if (compression == McapCompression::Zstd &&
      (zstd_level < ZSTD_minCLevel() || zstd_level > ZSTD_maxCLevel())) {
    throw std::invalid_argument("zstd_level must be in [" + std::to_string(ZSTD_minCLevel()) +
                                ", " + std::to_string(ZSTD_maxCLevel()) + "]");
  }
}

McapWriter::McapWriter(const std::filesystem::path& path, Options options)
    : path_(path), options_(std::move(options)) {
  // Runs before fopen because mode wb truncates, so rejected options leave an existing file at
  // that path untouched.
  options_.validate();
  file_ = std::fopen(path.c_str(), "wb");
  if (file_ == nullptr) {
    throw std::runtime_error("cannot create recording file '" + path.string() +
                             "': " + std::strerror(errno));
  }
  dataCrc_ = static_cast<std::uint32_t>(::crc32(0L, Z_NULL, 0));
  std::string head(kMagic.begin(), kMagic.end());
  std::string body;
  putString(body, options_.profile);
  putString(body, options_.library);
  putRecord(head, Opcode::Header, body);
  writeBytes(head);
}

McapWriter::~McapWriter() {
  try {
    close();
  } catch (const std::exception&) {
    // A failed write has already closed the file and cleared file_ in fail(). A compression error
    // leaves it open, so it is closed here, and the recording then ends without a summary.
    if (file_ != nullptr) std::fclose(file_);
    file_ = nullptr;
  }
}

void McapWriter::fail(const char* what) {
  // Read errno first, because fclose may overwrite it.
  const std::string reason = std::strerror(errno);
  std::fclose(file_);
  // A null file_ marks the writer as closed: later writes throw logic_error, and close() and the
  // destructor do nothing, so the file is not closed twice.
  file_ = nullptr;
  throw std::runtime_error(std::string(what) + " recording file '" + path_.string() +
                           "': " + reason);
}

void McapWriter::writeBytes(std::string_view bytes) {
  if (file_ == nullptr) throw std::logic_error("MCAP writer used after close");
  if (bytes.empty()) return;
  if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) fail("cannot write");
  // Both totals move only after the whole write succeeded. close() clears crcOpen_ after DataEnd,
  // so the summary stays out of the data CRC.
  if (crcOpen_) dataCrc_ = crc32Of(dataCrc_, bytes);
  offset_ += bytes.size();
}

std::uint16_t McapWriter::addSchema(std::string_view name, std::string_view encoding,
                                    std::string_view data) {
  // Ids count up from 1, matching positions in schemas_, which leaves 0 free; in MCAP a channel
  // with schema id 0 has no schema.
  McapSchema schema{static_cast<std::uint16_t>(schemas_.size() + 1), std::string(name),
                    std::string(encoding), std::string(data)};
  std::string record;
  putRecord(record, Opcode::Schema, schemaBody(schema));
  writeBytes(record);
  schemas_.push_back(std::move(schema));
  return schemas_.back().id;
}

std::uint16_t McapWriter::addChannel(std::uint16_t schemaId, std::string_view topic,
                                     std::string_view messageEncoding,
                                     const McapStringMap& metadata) {
  McapChannel channel{static_cast<std::uint16_t>(channels_.size() + 1), schemaId,
                      std::string(topic), std::string(messageEncoding), metadata};
  std::string record;
  putRecord(record, Opcode::Channel, channelBody(channel));
  // The channel goes straight to the file while messages wait in the buffer. Since write() accepts
  // only ids already handed out here, a channel's record comes before the first chunk that uses
  // it.
  writeBytes(record);
  channels_.push_back(std::move(channel));
  return channels_.back().id;
}

void McapWriter::addMetadata(std::string_view name, const McapStringMap& metadata) {
  // Flushing first keeps the metadata record after the messages written before it. It also moves
  // offset_, so the position stored below is right only after this call.
  flushChunk();
  std::string body;
  putString(body, name);
  putStringMap(body, metadata);
  std::string record;
  putRecord(record, Opcode::Metadata, body);
  metadataIndex_.emplace_back(offset_, record.size());
  metadataNames_.emplace_back(name);
  writeBytes(record);
}

void McapWriter::write(std::uint16_t channelId, std::uint32_t sequence, std::uint64_t logTime,
                       std::uint64_t publishTime, std::string_view data) {
  if (file_ == nullptr) throw std::logic_error("MCAP writer used after close");
  if (channelId == 0 || channelId > channels_.size()) {
    throw std::invalid_argument("MCAP message on unknown channel " + std::to_string(channelId));
  }
  // An empty buffer means a new chunk, whose time range must not inherit the previous chunk's
  // bounds. Log times may arrive out of order, so later messages can widen the range either way.
  if (chunk_.empty()) {
    chunkStart_ = logTime;
    chunkEnd_ = logTime;
  }
  chunkStart_ = std::min(chunkStart_, logTime);
  chunkEnd_ = std::max(chunkEnd_, logTime);
  // Must come before the append: chunk_.size() is then the offset at which this record will start
  // within the uncompressed chunk.
  chunkIndex_[channelId].emplace_back(logTime, chunk_.size());
  putU8(chunk_, static_cast<std::uint8_t>(Opcode::Message));
  // The body is 22 fixed bytes plus the payload. With the 9-byte opcode and length prefix, a
  // 100-byte payload takes 131 bytes of the chunk.
  putU64(chunk_, 2 + 4 + 8 + 8 + data.size());
  putU16(chunk_, channelId);
  putU32(chunk_, sequence);
  putU64(chunk_, logTime);
  putU64(chunk_, publishTime);
  chunk_.append(data);

  if (messageCount_ == 0) {
    startTime_ = logTime;
    endTime_ = logTime;
  }
  startTime_ = std::min(startTime_, logTime);
  endTime_ = std::max(endTime_, logTime);
  ++messageCount_;
  ++channelMessageCounts_[channelId];

  // The limits are tested after appending, so a chunk can exceed chunk_bytes by part of its last
  // message, and a message larger than the limit still goes out whole.
  if (chunk_.size() >= options_.chunk_bytes ||
      chunkEnd_ - chunkStart_ >= options_.chunk_duration_ns) {
    flushChunk();
  }
}

void McapWriter::flushChunk() {
  if (file_ == nullptr || chunk_.empty()) return;
  // Taken over the uncompressed records, so a reader checks it after decompressing.
  const std::uint32_t crc = crc32Of(static_cast<std::uint32_t>(::crc32(0L, Z_NULL, 0)), chunk_);
  std::string_view records = chunk_;
  std::string_view compression;
  if (options_.compression == McapCompression::Zstd) {
    compressed_.resize(ZSTD_compressBound(chunk_.size()));
    const std::size_t size = ZSTD_compress(compressed_.data(), compressed_.size(), chunk_.data(),
                                           chunk_.size(), options_.zstd_level);
    if (ZSTD_isError(size)) {
      throw std::runtime_error("zstd compression failed for '" + path_.string() +
                               "': " + ZSTD_getErrorName(size));
    }
    records = std::string_view(compressed_.data(), size);
    compression = "zstd";
  }

  scratch_.clear();
  putU64(scratch_, chunkStart_);
  putU64(scratch_, chunkEnd_);
  putU64(scratch_, chunk_.size());
  putU32(scratch_, crc);
  putString(scratch_, compression);
  putU64(scratch_, records.size());
  std::string record;
  record.reserve(9 + scratch_.size() + records.size());
  putU8(record, static_cast<std::uint8_t>(Opcode::Chunk));
  putU64(record, scratch_.size() + records.size());
  record.append(scratch_);
  record.append(records);

  ChunkIndex index;
  index.start_time = chunkStart_;
  index.end_time = chunkEnd_;
  index.offset = offset_;
  // Measured before the message indexes are appended to the same buffer, so it covers the chunk
  // record alone.
  index.length = record.size();
  index.compressed_size = records.size();
  index.uncompressed_size = chunk_.size();

  // Message indexes follow the chunk, one per channel, in channel order.
  std::uint64_t indexOffset = offset_ + record.size();
  for (const auto& [channelId, entries] : chunkIndex_) {
    std::string body;
    putU16(body, channelId);
    // Each entry is two 64-bit values, 16 bytes. Three messages on a channel give 48 here, a
    // 54-byte body and a 63-byte record, by which indexOffset then advances.
    putU32(body, static_cast<std::uint32_t>(entries.size() * 16));
    for (const auto& [time, position] : entries) {
      putU64(body, time);
      putU64(body, position);
    }
    const std::size_t before = record.size();
    putRecord(record, Opcode::MessageIndex, body);
    index.index_offsets.emplace_back(channelId, indexOffset);
    indexOffset += record.size() - before;
    index.index_length += record.size() - before;
  }

  writeBytes(record);
  chunkIndexes_.push_back(std::move(index));
  // Without compression, records is a view into chunk_, so the buffer may be cleared only once the
  // record is built and written.
  chunk_.clear();
  chunkIndex_.clear();
  // Hands the finished chunk to the operating system, so it survives if the process dies before
  // close().
  if (std::fflush(file_) != 0) fail("cannot flush");
}

void McapWriter::close() {
  if (file_ == nullptr) return;
  flushChunk();

  std::string dataEnd;
  std::string body;
  putU32(body, dataCrc_);
  putRecord(dataEnd, Opcode::DataEnd, body);
  writeBytes(dataEnd);
  crcOpen_ = false;

  // The summary, grouped by opcode, with one summary offset per group.
  const std::uint64_t summaryStart = offset_;
  std::string summary;
  std::vector<std::tuple<Opcode, std::uint64_t, std::uint64_t>> groups;
  // Runs emit and notes where its records landed. A group that adds nothing gets no summary
  // offset: a recording without metadata has no MetadataIndex entry.
  auto group = [&](Opcode opcode, auto&& emit) {
    const std::size_t before = summary.size();
    emit();
    if (summary.size() > before) {
      groups.emplace_back(opcode, summaryStart + before, summary.size() - before);
    }
  };
  group(Opcode::Schema, [&] {
    for (const auto& schema : schemas_) putRecord(summary, Opcode::Schema, schemaBody(schema));
  });
  group(Opcode::Channel, [&] {
    for (const auto& channel : channels_) {
      putRecord(summary, Opcode::Channel, channelBody(channel));
    }
  });
  group(Opcode::Statistics, [&] {
    std::string stats;
    putU64(stats, messageCount_);
    putU16(stats, static_cast<std::uint16_t>(schemas_.size()));
    putU32(stats, static_cast<std::uint32_t>(channels_.size()));
    putU32(stats, 0);  // attachments
    putU32(stats, static_cast<std::uint32_t>(metadataIndex_.size()));
    putU32(stats, static_cast<std::uint32_t>(chunkIndexes_.size()));
    putU64(stats, startTime_);
    putU64(stats, endTime_);
    std::string counts;
    for (const auto& [channelId, count] : channelMessageCounts_) {
      putU16(counts, channelId);
      putU64(counts, count);
    }
    putString(stats, counts);
    putRecord(summary, Opcode::Statistics, stats);
  });
  group(Opcode::ChunkIndex, [&] {
    for (const auto& index : chunkIndexes_) {
      std::string record;
      putU64(record, index.start_time);
      putU64(record, index.end_time);
      putU64(record, index.offset);
      putU64(record, index.length);
      std::string offsets;
      for (const auto& [channelId, offset] : index.index_offsets) {
        putU16(offsets, channelId);
        putU64(offsets, offset);
      }
      putString(record, offsets);
      putU64(record, index.index_length);
      putString(record, options_.compression == McapCompression::Zstd ? "zstd" : "");
      putU64(record, index.compressed_size);
      putU64(record, index.uncompressed_size);
      putRecord(summary, Opcode::ChunkIndex, record);
    }
  });
  group(Opcode::MetadataIndex, [&] {
    for (std::size_t i = 0; i < metadataIndex_.size(); ++i) {
      std::string record;
      putU64(record, metadataIndex_[i].first);
      putU64(record, metadataIndex_[i].second);
      putString(record, metadataNames_[i]);
      putRecord(summary, Opcode::MetadataIndex, record);
    }
  });
  const std::uint64_t summaryOffsetStart = summaryStart + summary.size();
  for (const auto& [opcode, start, length] : groups) {
    std::string record;
    putU8(record, static_cast<std::uint8_t>(opcode));
    putU64(record, start);
    putU64(record, length);
    putRecord(summary, Opcode::SummaryOffset, record);
  }

  // The summary CRC runs from the summary start through the footer's summary_offset_start.
  std::string footer;
  // Built by hand rather than with putRecord because the CRC must cover the footer's first 25
  // bytes, opcode, length and two offsets, before it is appended itself.
  putU8(footer, static_cast<std::uint8_t>(Opcode::Footer));
  putU64(footer, 8 + 8 + 4);
  putU64(footer, summary.empty() ? 0 : summaryStart);
  putU64(footer, groups.empty() ? 0 : summaryOffsetStart);
  std::uint32_t crc = crc32Of(static_cast<std::uint32_t>(::crc32(0L, Z_NULL, 0)), summary);
  crc = crc32Of(crc, footer);
  putU32(footer, crc);
  summary.append(footer);
  summary.append(kMagic.begin(), kMagic.end());
  writeBytes(summary);

  std::FILE* file = file_;
  // Cleared before fclose, since the stream is gone even if that call fails, and the destructor
  // must not close it again.
  file_ = nullptr;
  if (std::fclose(file) != 0) {
    throw std::runtime_error("cannot close recording file '" + path_.string() +
                             "': " + std::strerror(errno));
  }
}

McapFormatError::McapFormatError(std::uint64_t offset, const std::string& message)
    : std::runtime_error("MCAP file malformed at byte offset " + std::to_string(offset) + ": " +
                         message),
      offset_(offset) {}

McapFormatError::McapFormatError(WholeMessage, std::uint64_t offset, const std::string& what)
    : std::runtime_error(what), offset_(offset) {}

}  // namespace libdrom::mcap
