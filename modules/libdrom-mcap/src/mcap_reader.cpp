/*
 * Turns the bytes of an MCAP recording into an McapFile in one forward pass. The whole file is
 * read into memory first. A cursor class, bounded by one record's body, decodes fields for a
 * parser that walks the top-level records, unpacks each chunk and sends definitions and messages
 * through one shared routine. State from the last chunk read is kept so that the message indexes
 * after it can be compared with it, which makes record order matter. Memory is charged against the
 * caller's limits before it is spent. Missing bytes at the end of a file give a partial result,
 * while contradictions throw.
 */
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <system_error>

#include "libdrom/mcap/mcap.hpp"
#include "libdrom/mcap/skipping_reader.hpp"
#include "mcap_format.hpp"

namespace libdrom::mcap {
namespace {

using namespace mcap_format;

// Gives two lower-case digits, high nibble first, so 15 becomes "0x0f".
std::string hexByte(std::uint8_t v) {
  static constexpr char digits[] = "0123456789abcdef";
  return std::string("0x") + digits[v >> 4] + digits[v & 0xF];
}

// Reads the fields of one record body; a field running past the body is corruption.
class Fields {
 public:
  // `offset` is where `body` starts in the file and serves error messages alone. The bytes are
  // borrowed, so the buffer behind them must outlive this object.
  Fields(std::span<const std::uint8_t> body, std::uint64_t offset) : body_(body), base_(offset) {}

  // Each read moves the cursor on, so calls must follow the order of the fields in the record. A
  // caller that needs two fields in one expression has to store the first before reading the
  // second.
  std::uint8_t u8() { return take(1)[0]; }
  std::uint16_t u16() { return static_cast<std::uint16_t>(little(take(2))); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(little(take(4))); }
  std::uint64_t u64() { return little(take(8)); }
  std::string string() {
    const std::uint32_t length = u32();
    // The claimed length is checked against the rest of the body here, before a string is
    // allocated for it.
    const auto bytes = take(length);
    return std::string(bytes.begin(), bytes.end());
  }
  std::span<const std::uint8_t> bytes(std::uint64_t length) { return take(length); }
  McapStringMap stringMap() {
    const std::uint32_t length = u32();
    Fields entries(take(length), base_ + position_ - length);
    McapStringMap map;
    // The prefix counts bytes, not entries, so the loop runs until the sub-cursor is used up.
    // Order and duplicate keys are kept, and a length of 0 gives an empty map. An entry crossing
    // the map's end throws, even if the record itself has more bytes.
    while (!entries.done()) {
      std::string key = entries.string();
      map.emplace_back(std::move(key), entries.string());
    }
    return map;
  }
  bool done() const { return position_ == body_.size(); }
  std::uint64_t offset() const { return base_ + position_; }
  // For a field without a length prefix that runs to the end of the record, as a message's data
  // does. May be empty.
  std::span<const std::uint8_t> rest() { return take(body_.size() - position_); }

 private:
  static std::uint64_t little(std::span<const std::uint8_t> bytes) {
    std::uint64_t value = 0;
    // Goes from the last byte to the first, since the last is the most significant: bytes 34 12
    // (hex) give 0x12, then 0x1234. Works on a big-endian host as well, and takes at most 8 bytes.
    for (std::size_t i = bytes.size(); i-- > 0;) value = (value << 8) | bytes[i];
    return value;
  }
  std::span<const std::uint8_t> take(std::uint64_t length) {
    // position_ never exceeds the body's size, so the subtraction cannot wrap. Adding `length` to
    // position_ instead could overflow for a huge 64-bit claim and let it through.
    if (length > body_.size() - position_) {
      throw McapFormatError(base_ + position_, "a field of " + std::to_string(length) +
                                                   " bytes runs past the end of its record");
    }
    const auto out = body_.subspan(position_, length);
    position_ += length;
    return out;
  }

  std::span<const std::uint8_t> body_;
  std::uint64_t base_;
  std::uint64_t position_ = 0;
};

// Whether the magic, or its first `length` bytes, sits at `at`.
bool magicAt(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t length = 8) {
  // The caller makes sure that `at + length` lies within `bytes`. A length of 0 matches.
  for (std::size_t i = 0; i < length; ++i) {
    // The cast matters where char is signed: the first magic byte, 0x89, would otherwise compare
    // as -119 against 137.
    if (bytes[at + i] != static_cast<std::uint8_t>(kMagic[i])) return false;
  }
  return true;
}

std::uint32_t crc32Of(std::span<const std::uint8_t> bytes) {
  // zlib's starting value, which is also the result for empty input.
  std::uint32_t crc = static_cast<std::uint32_t>(::crc32(0L, Z_NULL, 0));
  // zlib takes at most uInt bytes per call.
  while (!bytes.empty()) {
    const std::size_t n = std::min<std::size_t>(bytes.size(), 1u << 30);
    crc = static_cast<std::uint32_t>(::crc32(crc, bytes.data(), static_cast<uInt>(n)));
    bytes = bytes.subspan(n);
  }
  return crc;
}

McapSchema readSchema(Fields& f) {
  McapSchema schema;
  // Fields come off the cursor in file order, so these statements cannot be rearranged.
  schema.id = f.u16();
  schema.name = f.string();
  schema.encoding = f.string();
  const std::uint32_t length = f.u32();
  const auto data = f.bytes(length);
  schema.data.assign(data.begin(), data.end());
  return schema;
}

McapChannel readChannel(Fields& f) {
  McapChannel channel;
  channel.id = f.u16();
  channel.schema_id = f.u16();
  channel.topic = f.string();
  channel.message_encoding = f.string();
  channel.metadata = f.stringMap();
  return channel;
}

// The message's fields but not its data, which stays in `f` for the caller to take or skip.
McapMessage readMessageHead(Fields& f) {
  McapMessage message;
  // These four fields take 2 + 4 + 8 + 8 = 22 bytes; whatever follows in the body is the message's
  // data.
  message.channel_id = f.u16();
  message.sequence = f.u32();
  message.log_time = f.u64();
  message.publish_time = f.u64();
  return message;
}

[[noreturn]] void overLimit(std::uint64_t offset, const std::string& claim, std::uint64_t limit,
                            const char* name) {
  throw McapLimitError(offset,
                       claim + ", more than the reader's limit of " + std::to_string(limit) +
                           " bytes (" + name + ")",
                       name);
}

// Good for one run() over one file: the result is moved out at the end, after which skippedCount()
// may still be asked. Borrows the bytes and the topic names, which must outlive it.
class Parser {
 public:
  Parser(std::span<const std::uint8_t> bytes, std::span<const std::string_view> skipTopics,
         const McapReadLimits& limits)
      : bytes_(bytes), skipTopics_(skipTopics), limits_(limits) {
    limits.validate();
    constexpr std::uint64_t kFooterRecord = kRecordPrefix + kFooterBody;
    const std::uint64_t size = bytes.size();
    // Decides how run() treats a record that runs past the end: corruption if the file seems to
    // end properly, a cut otherwise. The smallest size that qualifies is 8 + 29 + 8 = 45 bytes,
    // with the footer's opcode expected 37 bytes before the end. The size test comes first because
    // the two lookups would otherwise fall outside the buffer.
    claimsComplete_ = size >= 2 * kMagic.size() + kFooterRecord && magicAt(bytes, size - 8) &&
                      bytes[size - 8 - kFooterRecord] == static_cast<std::uint8_t>(Opcode::Footer);
    const double expansion = limits.max_expansion * static_cast<double>(size);
    // Saturates rather than wrapping for an absurdly large ratio.
    expansionLeft_ = expansion >= 0x1p63 ? UINT64_MAX / 2 : static_cast<std::uint64_t>(expansion);
    // Both parts are below 2^63, so the sum cannot wrap. With the default limits, a file of
    // 1,000,000 bytes gets 32,000,000 + 33,554,432 = 65,554,432 bytes.
    expansionLeft_ += std::min(limits.expansion_allowance_bytes, UINT64_MAX / 2);
  }

  McapFile run() {
    const std::uint64_t size = bytes_.size();
    // A file shorter than the magic is compared over the bytes it has: a matching start, or an
    // empty file, counts as cut short at offset 0, and a different one is not MCAP.
    const std::size_t head = std::min<std::size_t>(size, kMagic.size());
    if (!magicAt(bytes_, 0, head)) {
      throw McapFormatError(0, "bad magic: not an MCAP file");
    }
    if (size < kMagic.size()) return truncated(0);

    std::uint64_t pos = kMagic.size();
    bool sawHeader = false;
    bool inSummary = false;
    std::uint64_t summaryStart = 0;
    while (true) {
      // `pos` stays at or below `size` because each record's length is checked before it is
      // stepped over. A file that stops exactly between two records also ends here, with `pos`
      // naming the record that should have come next.
      if (size - pos < kRecordPrefix) return truncated(pos);
      const std::uint8_t opcode = bytes_[pos];
      const std::uint64_t length = Fields(bytes_.subspan(pos + 1, 8), pos + 1).u64();
      if (length > size - pos - kRecordPrefix) {
        if (claimsComplete_) {
          throw McapFormatError(pos, "record " + hexByte(opcode) + " declares " +
                                         std::to_string(length) +
                                         " bytes, past the end of the file");
        }
        return truncated(pos);
      }
      // The cursor covers this record's body alone, so no field read can stray into the next
      // record. Bytes left over after the known fields are ignored, since `pos` advances by the
      // declared length.
      Fields f(bytes_.subspan(pos + kRecordPrefix, length), pos + kRecordPrefix);
      // The header has to be the first record. It is handled ahead of the switch, which has no
      // case for it, so a second header is rejected as unexpected.
      if (!sawHeader) {
        if (opcode != static_cast<std::uint8_t>(Opcode::Header)) {
          throw McapFormatError(pos, "expected the header record, found " + hexByte(opcode));
        }
        out_.profile = f.string();
        out_.library = f.string();
        sawHeader = true;
        pos += kRecordPrefix + length;
        continue;
      }
      switch (static_cast<Opcode>(opcode)) {
        case Opcode::Schema:
        case Opcode::Channel:
          // After the data end, schemas and channels are repeats: they are compared with what is
          // already known and add nothing to the result.
          if (inSummary) {
            // Summary copies must match what the data section defined.
            if (opcode == static_cast<std::uint8_t>(Opcode::Schema)) {
              const McapSchema s = readSchema(f);
              const auto it = out_.schemas.find(s.id);
              if (it == out_.schemas.end() || it->second.data != s.data ||
                  it->second.name != s.name) {
                throw McapFormatError(pos, "summary schema " + std::to_string(s.id) +
                                               " differs from the data section");
              }
            } else {
              const McapChannel c = readChannel(f);
              const auto it = out_.channels.find(c.id);
              if (it == out_.channels.end() || it->second.topic != c.topic) {
                throw McapFormatError(pos, "summary channel " + std::to_string(c.id) +
                                               " differs from the data section");
              }
            }
          } else {
            defineRecord(opcode, f, pos);
          }
          break;
        case Opcode::Message:
          if (inSummary) unexpected(opcode, pos);
          defineRecord(opcode, f, pos);
          break;
        case Opcode::Chunk:
          if (inSummary) unexpected(opcode, pos);
          readChunk(f, pos);
          break;
        case Opcode::MessageIndex:
          if (inSummary) unexpected(opcode, pos);
          checkMessageIndex(f, pos);
          break;
        case Opcode::Metadata: {
          if (inSummary) unexpected(opcode, pos);
          McapMetadata metadata;
          metadata.name = f.string();
          metadata.metadata = f.stringMap();
          out_.metadata.push_back(std::move(metadata));
          break;
        }
        case Opcode::Attachment:
          // Attachments are stepped over by their length, and their content does not reach the
          // result.
          if (inSummary) unexpected(opcode, pos);
          break;
        case Opcode::DataEnd: {
          if (inSummary) unexpected(opcode, pos);
          const std::uint32_t crc = f.u32();
          // The sum covers the file from its first byte, opening magic included, up to but not
          // including this record's opcode. A stored 0 means that the writer gave no CRC.
          if (crc != 0 && crc != crc32Of(bytes_.first(pos))) {
            throw McapFormatError(pos, "data section CRC mismatch (bytes 0 to " +
                                           std::to_string(pos) + " are corrupted)");
          }
          out_.data_complete = true;
          // From here on, data records are refused and index records are allowed. The summary
          // begins at the byte after this record, which footer() compares with the start the
          // footer declares.
          inSummary = true;
          summaryStart = pos + kRecordPrefix + length;
          break;
        }
        case Opcode::ChunkIndex:
        case Opcode::AttachmentIndex:
        case Opcode::Statistics:
        case Opcode::MetadataIndex:
        case Opcode::SummaryOffset:
          // The contents of these summary records are not decoded; a summary CRC in the footer
          // covers their bytes.
          if (!inSummary) unexpected(opcode, pos);
          break;
        case Opcode::Footer:
          return footer(f, pos, inSummary ? summaryStart : pos);
        default:
          unexpected(opcode, pos);
      }
      pos += kRecordPrefix + length;
    }
  }

  std::size_t skippedCount() const { return skippedCount_; }

 private:
  [[noreturn]] static void unexpected(std::uint8_t opcode, std::uint64_t pos) {
    throw McapFormatError(pos, "unexpected record opcode " + hexByte(opcode));
  }

  McapFile truncated(std::uint64_t pos) {
    // Hands over what has been read so far. This moves out_ away, so the caller must return at
    // once.
    out_.truncated_at = pos;
    return std::move(out_);
  }

  // Schema, Channel and Message records, in the data section or in a chunk.
  void defineRecord(std::uint8_t opcode, Fields& f, std::uint64_t pos,
                    std::vector<McapMessage>* into = nullptr) {
    if (opcode == static_cast<std::uint8_t>(Opcode::Schema)) {
      McapSchema schema = readSchema(f);
      // Id 0 is what a channel uses to say that it has no schema, so it cannot name one.
      if (schema.id == 0) return;  // invalid ids are ignored
      // emplace() leaves an existing entry alone, so the first definition stays and a matching
      // repeat, as in a later chunk, is accepted.
      const auto [it, added] = out_.schemas.emplace(schema.id, schema);
      if (!added && (it->second.name != schema.name || it->second.data != schema.data)) {
        throw McapFormatError(pos, "schema " + std::to_string(schema.id) + " redefined");
      }
    } else if (opcode == static_cast<std::uint8_t>(Opcode::Channel)) {
      McapChannel channel = readChannel(f);
      // A schema must come before the channels that use it, in a chunk or outside one. This also
      // means that channels found in the result have their schema there too, unless their
      // schema_id is 0.
      if (channel.schema_id != 0 && !out_.schemas.contains(channel.schema_id)) {
        throw McapFormatError(pos, "channel " + std::to_string(channel.id) +
                                       " refers to unknown schema " +
                                       std::to_string(channel.schema_id));
      }
      const auto [it, added] = out_.channels.emplace(channel.id, channel);
      if (!added && it->second.topic != channel.topic) {
        throw McapFormatError(pos, "channel " + std::to_string(channel.id) + " redefined");
      }
      // Topics are looked up once, when a channel first appears; messages then need one test by
      // id. For channel 4 the vector grows to 5 entries, with those between set to false.
      if (added && std::find(skipTopics_.begin(), skipTopics_.end(), it->second.topic) !=
                       skipTopics_.end()) {
        if (skipped_.size() <= channel.id) skipped_.resize(channel.id + 1u, false);
        skipped_[channel.id] = true;
      }
    } else {
      McapMessage message = readMessageHead(f);
      if (!out_.channels.contains(message.channel_id)) {
        throw McapFormatError(pos,
                              "message on unknown channel " + std::to_string(message.channel_id));
      }
      // Must be set before the early return below: readChunk() takes the channel and log time from
      // here for its time range and index checks, which cover skipped messages too.
      lastMessage_ = {message.channel_id, message.log_time};
      if (message.channel_id < skipped_.size() && skipped_[message.channel_id]) {
        ++skippedCount_;
        return;
      }
      const auto data = f.rest();
      const std::uint64_t cost = data.size() + McapReadLimits::kMessageOverhead;
      // Written as a subtraction from what is left so that it cannot wrap. With a limit of 1000
      // and 900 kept, 100 is left: a cost of 100 passes and 101 throws. Skipped messages do not
      // get this far and cost nothing here.
      if (cost > limits_.max_message_bytes - std::min(kept_, limits_.max_message_bytes)) {
        overLimit(pos,
                  "a message there brings the messages kept to " + std::to_string(kept_ + cost) +
                      " bytes",
                  limits_.max_message_bytes, "max_message_bytes");
      }
      // Charges the overhead but not the data, because readChunk() has already charged the chunk's
      // uncompressed bytes. Many tiny or empty messages would otherwise take far more memory than
      // the chunk's size suggests.
      spend(pos, McapReadLimits::kMessageOverhead, "the messages kept there");
      kept_ += cost;
      message.data.assign(data.begin(), data.end());
      (into != nullptr ? *into : out_.messages).push_back(std::move(message));
    }
  }

  // Takes `bytes` from what decompressing and keeping messages may still cost in all.
  void spend(std::uint64_t pos, std::uint64_t bytes, const std::string& claim) {
    // One budget serves the whole file and nothing is given back, so many chunks that are each
    // within max_chunk_bytes can still exhaust it together.
    if (bytes > expansionLeft_) {
      char ratio[32];
      std::snprintf(ratio, sizeof ratio, "%g", limits_.max_expansion);
      throw McapLimitError(pos,
                           claim +
                               ", which with what came before is more than the reader allows "
                               "for a file of " +
                               std::to_string(bytes_.size()) + " bytes: " + ratio +
                               " times its size (max_expansion) plus " +
                               std::to_string(limits_.expansion_allowance_bytes) +
                               " bytes (expansion_allowance_bytes)",
                           "max_expansion");
    }
    expansionLeft_ -= bytes;
  }

  void readChunk(Fields& f, std::uint64_t pos) {
    const std::uint64_t startTime = f.u64();
    const std::uint64_t endTime = f.u64();
    const std::uint64_t uncompressedSize = f.u64();
    const std::uint32_t crc = f.u32();
    // Offsets are noted before the fields are read, so that an error can point at the compression
    // name or at the compressed data rather than at the chunk's start.
    const std::uint64_t compressionAt = f.offset();
    const std::string compression = f.string();
    const std::uint64_t recordsLength = f.u64();
    const std::uint64_t recordsAt = f.offset();
    const auto records = f.bytes(recordsLength);

    // The claim is checked before the buffer is sized for it.
    const std::string claim =
        "its chunk claims " + std::to_string(uncompressedSize) + " uncompressed bytes";
    // Two separate limits apply: this one to a single chunk, the next to the file's running total.
    // With the defaults, a 1,000,000-byte file claiming one chunk of 67,108,864 bytes passes here
    // but fails spend(), whose budget is 65,554,432.
    if (uncompressedSize > limits_.max_chunk_bytes) {
      overLimit(pos, claim, limits_.max_chunk_bytes, "max_chunk_bytes");
    }
    spend(pos, uncompressedSize, claim);

    std::span<const std::uint8_t> plain;
    if (compression.empty()) {
      if (uncompressedSize != records.size()) {
        throw McapFormatError(pos, "uncompressed chunk declares " +
                                       std::to_string(uncompressedSize) + " bytes but holds " +
                                       std::to_string(records.size()));
      }
      // No copy is made: the records are read straight from the file's bytes.
      plain = records;
    } else if (compression == "zstd") {
      // The frame has to state its own size, and it must equal the chunk's claim. Frames that
      // leave the size out are rejected, even though zstd could decompress them.
      const unsigned long long frameSize = ZSTD_getFrameContentSize(records.data(), records.size());
      if (frameSize == ZSTD_CONTENTSIZE_ERROR || frameSize == ZSTD_CONTENTSIZE_UNKNOWN ||
          frameSize != uncompressedSize) {
        throw McapFormatError(recordsAt,
                              "bad zstd data in the chunk at offset " + std::to_string(pos));
      }
      buffer_.resize(uncompressedSize);
      // The buffer is exactly as large as the claim, so data that unpacks to more makes zstd
      // report an error, and data that unpacks to less is caught by comparing `n`.
      const std::size_t n =
          ZSTD_decompress(buffer_.data(), buffer_.size(), records.data(), records.size());
      if (ZSTD_isError(n) || n != uncompressedSize) {
        throw McapFormatError(recordsAt, std::string("bad zstd data in the chunk at offset ") +
                                             std::to_string(pos) + ": " +
                                             (ZSTD_isError(n) ? ZSTD_getErrorName(n) : "size"));
      }
      // `plain` now points into buffer_, which is reused for the next chunk. Anything that
      // outlives this call has to be copied out, as defineRecord() does for message data.
      plain = buffer_;
    } else {
      throw McapFormatError(compressionAt, "unsupported chunk compression '" + compression + "'");
    }
    // Computed over the uncompressed records, so it has to wait until after decompression. As with
    // the data end, 0 means that no CRC was stored.
    if (crc != 0 && crc != crc32Of(plain)) {
      throw McapFormatError(pos,
                            "chunk CRC mismatch (the chunk record at this offset is "
                            "corrupted)");
    }

    // Inner offsets are named relative to the chunk's uncompressed records.
    messages_.clear();
    // The index records that follow describe this chunk, so entries from the previous one must go.
    lastChunk_.clear();
    std::uint64_t earliest = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t latest = 0;
    std::uint64_t inner = 0;
    // Walks records much as run() does, but a record cut short here throws: the chunk itself is
    // complete, so its contents should be too.
    while (inner < plain.size()) {
      const auto where = [&](std::uint64_t at) {
        return "in the chunk at offset " + std::to_string(pos) + ", uncompressed offset " +
               std::to_string(at);
      };
      if (plain.size() - inner < kRecordPrefix) {
        throw McapFormatError(pos, "record cut short " + where(inner));
      }
      const std::uint8_t opcode = plain[inner];
      const std::uint64_t length = Fields(plain.subspan(inner + 1, 8), 0).u64();
      if (length > plain.size() - inner - kRecordPrefix) {
        throw McapFormatError(pos, "record runs past the chunk's end " + where(inner));
      }
      if (opcode != static_cast<std::uint8_t>(Opcode::Schema) &&
          opcode != static_cast<std::uint8_t>(Opcode::Channel) &&
          opcode != static_cast<std::uint8_t>(Opcode::Message)) {
        throw McapFormatError(pos, "record " + hexByte(opcode) + " not allowed " + where(inner));
      }
      Fields body(plain.subspan(inner + kRecordPrefix, length), pos);
      try {
        defineRecord(opcode, body, pos, &messages_);
      } catch (const McapLimitError&) {
        throw;  // names the chunk already
      } catch (const McapFormatError& error) {
        throw McapFormatError(pos, error.what() + (" " + where(inner)));
      }
      if (opcode == static_cast<std::uint8_t>(Opcode::Message)) {
        // Stores the offset of the record's opcode within the uncompressed records, which is what
        // index entries refer to. Offsets grow as the loop advances, giving the sorted order that
        // checkMessageIndex() searches.
        lastChunk_.push_back({inner, lastMessage_.first, lastMessage_.second});
        earliest = std::min(earliest, lastMessage_.second);
        latest = std::max(latest, lastMessage_.second);
      }
      inner += kRecordPrefix + length;
    }
    // Both ends must match exactly: messages logged at 5, 3 and 9 need a chunk range of 3 to 9. A
    // chunk without messages has no range to compare, so its declared times are not looked at.
    if (!lastChunk_.empty() && (earliest != startTime || latest != endTime)) {
      throw McapFormatError(pos, "chunk time range does not match its messages");
    }
    // Messages reach the result after the entire chunk has been checked. Schemas and channels went
    // in as they were met, because later records of the same chunk rely on them.
    for (auto& message : messages_) out_.messages.push_back(std::move(message));
    ++out_.chunk_count;
    haveChunk_ = true;
  }

  void checkMessageIndex(Fields& f, std::uint64_t pos) {
    if (!haveChunk_) throw McapFormatError(pos, "message index without a chunk before it");
    const std::uint16_t channel = f.u16();
    const std::uint32_t length = f.u32();
    // An entry is two 64-bit numbers, log time and offset, so a length of 48 means 3 entries. Zero
    // entries are accepted.
    if (length % 16 != 0) throw McapFormatError(pos, "message index of odd length");
    for (std::uint32_t i = 0; i < length / 16; ++i) {
      const std::uint64_t time = f.u64();
      const std::uint64_t offset = f.u64();
      // Entries are in increasing offset order, as the chunk was read.
      const auto it =
          std::lower_bound(lastChunk_.begin(), lastChunk_.end(), offset,
                           [](const IndexedMessage& m, std::uint64_t at) { return m.offset < at; });
      // lower_bound() finds the first message at or after the offset, so an entry pointing between
      // two records is caught by the equality test. An entry naming the wrong channel or time
      // fails as well.
      if (it == lastChunk_.end() || it->offset != offset || it->channel != channel ||
          it->log_time != time) {
        throw McapFormatError(pos, "message index entry " + std::to_string(i) +
                                       " does not match the chunk before it");
      }
    }
  }

  McapFile footer(Fields& f, std::uint64_t pos, std::uint64_t summaryStart) {
    const std::uint64_t declaredStart = f.u64();
    f.u64();  // summary_offset_start
    const std::uint32_t crc = f.u32();
    // A declared start of 0 means that the file has no summary; any other value must be the byte
    // right after the data end record.
    if (declaredStart != 0 && declaredStart != summaryStart) {
      throw McapFormatError(pos, "footer's summary start " + std::to_string(declaredStart) +
                                     " does not match the summary at " +
                                     std::to_string(summaryStart));
    }
    if (crc != 0 && declaredStart != 0) {
      // Covers the summary plus the footer up to its own CRC field: 9 bytes of prefix and the two
      // 8-byte offsets. With a summary at 1000 and the footer at 1200, that is 225 bytes, 1000 to
      // 1224.
      const auto covered = bytes_.subspan(declaredStart, pos + kRecordPrefix + 16 - declaredStart);
      if (crc != crc32Of(covered)) {
        throw McapFormatError(declaredStart, "summary CRC mismatch");
      }
    }
    const std::uint64_t end = pos + kRecordPrefix + kFooterBody;
    // The footer's 20 bytes were read above, so `end` is within the file and the subtraction
    // cannot wrap. A partly written closing magic counts as a cut, not as corruption.
    if (bytes_.size() - end < kMagic.size()) return truncated(end);
    if (!magicAt(bytes_, end)) {
      throw McapFormatError(end, "bad closing magic");
    }
    if (bytes_.size() != end + kMagic.size()) {
      throw McapFormatError(end + kMagic.size(), "bytes after the closing magic");
    }
    out_.complete = true;
    return std::move(out_);
  }

  // What is remembered of each message in the latest chunk, skipped ones included, for checking
  // its index records.
  struct IndexedMessage {
    std::uint64_t offset;
    std::uint16_t channel;
    std::uint64_t log_time;
  };

  std::span<const std::uint8_t> bytes_;
  std::span<const std::string_view> skipTopics_;
  McapReadLimits limits_;
  std::uint64_t expansionLeft_ = 0;  // what chunks and kept messages may still cost
  std::uint64_t kept_ = 0;           // the messages' cost so far
  std::vector<bool> skipped_;        // by channel id
  std::size_t skippedCount_ = 0;
  bool claimsComplete_ = false;
  McapFile out_;
  std::vector<std::uint8_t> buffer_;
  // Holds the current chunk's messages until its time range has been checked.
  std::vector<McapMessage> messages_;
  std::pair<std::uint16_t, std::uint64_t> lastMessage_;  // channel and log time
  std::vector<IndexedMessage> lastChunk_;
  bool haveChunk_ = false;
};

}  // namespace

void McapReadLimits::validate() const {
  // Written as a negated >= so that NaN, for which every such comparison is false, is refused too.
  // Infinity passes that test and needs the second one.
  if (!(max_expansion >= 1.0) || !std::isfinite(max_expansion)) {
    throw std::invalid_argument("max_expansion must be a finite number of 1 or more");
  }
  if (max_chunk_bytes == 0) throw std::invalid_argument("max_chunk_bytes must be at least 1");
  if (max_message_bytes == 0) {
    throw std::invalid_argument("max_message_bytes must be at least 1");
  }
}

McapLimitError::McapLimitError(std::uint64_t offset, const std::string& message, std::string limit)
    : McapFormatError(WholeMessage{}, offset,
                      "MCAP file at byte offset " + std::to_string(offset) +
                          " asks for too much memory: " + message),
      limit_(std::move(limit)) {}

McapFile parseMcap(std::span<const std::uint8_t> bytes, const McapReadLimits& limits) {
  return Parser(bytes, {}, limits).run();
}

McapFile readMcap(const std::filesystem::path& path, const McapReadLimits& limits) {
  std::size_t skipped = 0;
  // With no topics to skip the count stays 0, so it is dropped.
  return readMcapSkipping(path, {}, skipped, limits);
}

namespace {

[[noreturn]] void unreadable(const std::filesystem::path& path, const std::string& why) {
  throw std::runtime_error("cannot read recording '" + path.string() + "': " + why);
}

// Only a regular file has a size to read up to: a folder would report an absurd one, and a
// FIFO would block the open until some writer came along.
std::uint64_t regularFileSize(const std::filesystem::path& path) {
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  // A missing path may also set `error`. It is let through so that the switch reports it as a file
  // that cannot be opened.
  if (error && status.type() != std::filesystem::file_type::not_found) {
    unreadable(path, error.message());
  }
  switch (status.type()) {
    case std::filesystem::file_type::not_found:
      // Uses ENOENT directly, since errno need not hold the reason after a call that reports
      // through an error_code.
      throw std::runtime_error("cannot open recording '" + path.string() +
                               "': " + std::strerror(ENOENT));
    case std::filesystem::file_type::regular:
      break;
    case std::filesystem::file_type::directory:
      // unreadable() does not return, so these cases need no break.
      unreadable(path, "it is a folder, not a file");
    case std::filesystem::file_type::fifo:
      unreadable(path, "it is a FIFO (a named pipe), not a regular file");
    case std::filesystem::file_type::socket:
      unreadable(path, "it is a socket, not a regular file");
    case std::filesystem::file_type::character:
    case std::filesystem::file_type::block:
      unreadable(path, "it is a device, not a regular file");
    default:
      unreadable(path, "not a regular file");
  }
  const std::uint64_t size = std::filesystem::file_size(path, error);
  // The file may have vanished or changed since its status was read.
  if (error) unreadable(path, error.message());
  return size;
}

}  // namespace

McapFile readMcapSkipping(const std::filesystem::path& path,
                          std::span<const std::string_view> skipTopics, std::size_t& skipped,
                          const McapReadLimits& limits) {
  // Comes first so that bad limits are reported before the file system is touched. Parser checks
  // them again for callers of parseMcap().
  limits.validate();
  const std::uint64_t size = regularFileSize(path);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::runtime_error("cannot open recording '" + path.string() +
                             "': " + std::strerror(errno));
  }
  // One read of the whole file; a file still growing is read up to where it was when asked.
  std::vector<std::uint8_t> bytes;
  // Both bounds are needed for the casts below: one for the length given to read(), the other for
  // the vector's size.
  if (size > std::numeric_limits<std::streamsize>::max() ||
      size > std::numeric_limits<std::size_t>::max()) {
    unreadable(path, "the file is too large");
  }
  if (size > 0) {
    bytes.resize(static_cast<std::size_t>(size));
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size));
    // If the file shrank after its size was taken, the buffer is cut to what was really read, and
    // the parser then treats it as a recording cut short.
    bytes.resize(static_cast<std::size_t>(in.gcount()));
  }
  // A short read sets the end-of-file and fail flags but not bad(), so this reports real input
  // errors alone.
  if (in.bad()) unreadable(path, std::strerror(errno));
  Parser parser(bytes, skipTopics, limits);
  McapFile file = parser.run();
  // Reached only if run() returned; when it throws, the caller's `skipped` keeps its old value.
  skipped = parser.skippedCount();
  return file;
}

}  // namespace libdrom::mcap
