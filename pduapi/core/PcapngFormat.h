// Blocks of the pcapng capture format, built in memory in the host's
// little-endian order (the byte-order magic says so). Shared by the socket
// trace and the DoIP packet trace; no file or lock here, only bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace kr7::pcapng_format {

using Block = std::vector<std::uint8_t>;

inline constexpr std::uint32_t kSectionHeaderType = 0x0A0D0D0Au;
inline constexpr std::uint32_t kInterfaceDescriptionType = 1;
inline constexpr std::uint32_t kEnhancedPacketType = 6;
inline constexpr std::uint32_t kByteOrderMagic = 0x1A2B3C4Du;
// Fixed part of an enhanced packet block with its two length fields.
inline constexpr std::size_t kEnhancedPacketOverhead = 32;

// Option list of one block. Text options are written without a terminator
// unless asked; an empty text is left out. The end-of-options marker is
// written only when at least one option was.
class Options {
 public:
  // withTerminator counts a NUL into the option (the DoIP trace's choice).
  void text(std::uint16_t code, std::string_view value, bool withTerminator = false);
  void bytes(std::uint16_t code, const std::uint8_t* data, std::size_t size);
  void u32(std::uint16_t code, std::uint32_t value);
  // Forces the end marker even for an empty list.
  void alwaysEnd() { m_forceEnd = true; }
  // The option bytes including the end marker (or nothing).
  Block finish() const;

 private:
  Block m_bytes;
  bool m_forceEnd = false;
};

// Section header: version 1.0, section length unknown.
Block sectionHeader(const Options& options);
Block interfaceDescription(std::uint16_t linkType, std::uint32_t snapLength, const Options& options);
// An enhanced packet block with the two data parts (header and payload)
// concatenated; nothing when the record reaches 2^32 bytes (logged).
std::optional<Block> enhancedPacket(std::uint32_t interfaceId, std::uint64_t timestamp, const std::uint8_t* head,
                                    std::size_t headSize, const std::uint8_t* data, std::size_t dataSize,
                                    std::uint32_t originalLength, const Options* options = nullptr);

}  // namespace kr7::pcapng_format
