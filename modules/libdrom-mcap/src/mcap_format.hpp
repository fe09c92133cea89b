#pragma once
// Constants of the MCAP container shared by the writer and the reader.

#include <array>
#include <cstdint>

namespace libdrom::mcap::mcap_format {

inline constexpr std::array<char, 8> kMagic{'\x89', 'M', 'C', 'A', 'P', '0', '\r', '\n'};

enum class Opcode : std::uint8_t {
  Header = 0x01,
  Footer = 0x02,
  Schema = 0x03,
  Channel = 0x04,
  Message = 0x05,
  Chunk = 0x06,
  MessageIndex = 0x07,
  ChunkIndex = 0x08,
  Attachment = 0x09,
  AttachmentIndex = 0x0A,
  Statistics = 0x0B,
  Metadata = 0x0C,
  MetadataIndex = 0x0D,
  SummaryOffset = 0x0E,
  DataEnd = 0x0F,
};

// opcode (1) + length (8)
inline constexpr std::uint64_t kRecordPrefix = 9;
// The footer's body: summary_start, summary_offset_start, summary_crc.
inline constexpr std::uint64_t kFooterBody = 8 + 8 + 4;

}  // namespace libdrom::mcap::mcap_format
