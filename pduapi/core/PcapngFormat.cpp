/*
 * Serialises pcapng blocks into byte vectors. Each block starts with its type and a zero length
 * placeholder, then receives its body and options. closeBlock then appends the trailing length and
 * patches both length fields. Options gathers code, length and value records padded to four bytes,
 * and finish adds the end marker. Values are copied in host byte order, which the byte-order magic
 * in the section header records for readers.
 */
#include "pduapi/core/PcapngFormat.h"

#include <cstring>
#include <limits>

#include "pduapi/core/CLog.h"

namespace kr7::pcapng_format {

namespace {

// Copies the value's bytes as they are in memory, so the output is in host order.
void put32(Block& b, std::uint32_t v) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
  b.insert(b.end(), p, p + 4);
}
void put16(Block& b, std::uint16_t v) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
  b.insert(b.end(), p, p + 2);
}
void pad4(Block& b) {
  while (b.size() % 4 != 0) b.push_back(0);
}
// Fills the leading and trailing total length of a finished block.
void closeBlock(Block& b) {
  // The trailing placeholder is appended first so the total counts it. The same total is then
  // written at offset 4 and at the end. Example: an 8-byte opening plus 12 body bytes closes at
  // 24. The block must come from openBlock so that offset 4 exists.
  put32(b, 0);
  const auto total = static_cast<std::uint32_t>(b.size());
  std::memcpy(b.data() + 4, &total, 4);
  std::memcpy(b.data() + b.size() - 4, &total, 4);
}
Block openBlock(std::uint32_t type) {
  Block b;
  put32(b, type);
  put32(b, 0);
  return b;
}

}  // namespace

// The length counts the NUL when one is asked for, but never the padding. "abc" with a terminator
// has length 4 and needs no padding; without it the length is 3 plus one pad byte. Texts over
// 65535 bytes are dropped without notice.
void Options::text(std::uint16_t code, std::string_view value, bool withTerminator) {
  if (value.empty()) return;
  const std::size_t length = value.size() + (withTerminator ? 1 : 0);
  if (length > 0xFFFF) return;
  put16(m_bytes, code);
  put16(m_bytes, static_cast<std::uint16_t>(length));
  m_bytes.insert(m_bytes.end(), value.begin(), value.end());
  if (withTerminator) m_bytes.push_back(0);
  pad4(m_bytes);
}

void Options::bytes(std::uint16_t code, const std::uint8_t* data, std::size_t size) {
  // Unlike text, a zero size still writes an option of length 0.
  if (size > 0xFFFF) return;
  put16(m_bytes, code);
  put16(m_bytes, static_cast<std::uint16_t>(size));
  m_bytes.insert(m_bytes.end(), data, data + size);
  pad4(m_bytes);
}

void Options::u32(std::uint16_t code, std::uint32_t value) {
  // A fixed four-byte value keeps the list aligned, so no padding follows.
  put16(m_bytes, code);
  put16(m_bytes, 4);
  put32(m_bytes, value);
}

Block Options::finish() const {
  // Works on a copy, so the same Options can be finished for several blocks.
  Block b = m_bytes;
  if (!b.empty() || m_forceEnd) put32(b, 0);
  return b;
}

Block sectionHeader(const Options& options) {
  Block b = openBlock(kSectionHeaderType);
  put32(b, kByteOrderMagic);
  // Version 1.0 follows the byte-order magic.
  put16(b, 1);
  put16(b, 0);
  put32(b, 0xFFFFFFFFu);  // section length unknown (-1)
  put32(b, 0xFFFFFFFFu);
  const Block o = options.finish();
  b.insert(b.end(), o.begin(), o.end());
  closeBlock(b);
  return b;
}

Block interfaceDescription(std::uint16_t linkType, std::uint32_t snapLength, const Options& options) {
  Block b = openBlock(kInterfaceDescriptionType);
  // The link type is followed by a reserved zero and then the snap length.
  put16(b, linkType);
  put16(b, 0);
  put32(b, snapLength);
  const Block o = options.finish();
  b.insert(b.end(), o.begin(), o.end());
  closeBlock(b);
  return b;
}

std::optional<Block> enhancedPacket(std::uint32_t interfaceId, std::uint64_t timestamp, const std::uint8_t* head,
                                    std::size_t headSize, const std::uint8_t* data, std::size_t dataSize,
                                    std::uint32_t originalLength, const Options* options) {
  const std::uint64_t size = static_cast<std::uint64_t>(headSize) + dataSize;
  // Rejects sizes that could overflow the 32-bit length fields once the fixed part and the padding
  // are added.
  if (size > std::numeric_limits<std::uint32_t>::max() - 3 * kEnhancedPacketOverhead) {
    KLOG_ERROR(
        "pcapng_format::EnhancedPacketSectionWriter::writedata size exceeds 32bit integer size. "
        "ignoring it inside trace");
    return std::nullopt;
  }
  // Options are serialised first so the reservation can cover the whole block.
  const Block o = options ? options->finish() : Block{};
  Block b;
  b.reserve(kEnhancedPacketOverhead + size + 3 + o.size());
  put32(b, kEnhancedPacketType);
  put32(b, 0);
  put32(b, interfaceId);
  // The 64-bit timestamp is written as the high word followed by the low word.
  put32(b, static_cast<std::uint32_t>(timestamp >> 32));
  put32(b, static_cast<std::uint32_t>(timestamp));
  // The captured length is the head and the data together; originalLength is written as given.
  put32(b, static_cast<std::uint32_t>(size));
  put32(b, originalLength);
  if (headSize) b.insert(b.end(), head, head + headSize);
  if (dataSize) b.insert(b.end(), data, data + dataSize);
  // Padding follows the packet data only, before the options.
  pad4(b);
  b.insert(b.end(), o.begin(), o.end());
  closeBlock(b);
  return b;
}

}  // namespace kr7::pcapng_format
