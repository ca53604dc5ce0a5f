// Layout of the binary ComParam blocks the VCI takes, and of URID entries.
//
// A block layout is a table with one row per wire field, in wire order. The
// builders below keep those tables readable row by row:
//
//   u32(CP_As, 100)                       U32, value divided by 100 on the wire
//   u16(CP_StMin, 0.1)                    U16, value multiplied by 10
//   byteArray(CP_TesterPresentMessage, 12), usedLength(CP_TesterPresentMessage)
//   u32(CP_P3Min, 100).always(0xFFFFFFFF)     always this value
//   structArray(CP_SessionTimingOverride, 4).zero()   always zeros
//   constU8(1), constU32(0x2710), fillerU8()  fields no ComParam feeds
//
// Every multi-byte field is big-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kr7 {

// ComParamId of a field that no ComParam feeds, and "all fields" for blockSize/writeBlock.
inline constexpr std::int32_t kNoComParam = -2;
inline constexpr std::int32_t kAllComParams = -2;

enum class BlockEncoding : std::uint32_t {
  U8 = 0,
  U16 = 1,
  U32 = 2,
  ByteArray = 3,
  LongArray = 4,
  UsedLength = 5,
  StructArray = 6,
  EntryCount = 7,
};

enum class BlockSource : std::uint32_t {
  Value = 0,     // the ComParam's value
  Constant = 1,  // the row's constant
  Zero = 2,      // always zero
};

struct BlockField {
  std::int32_t comParamId;
  BlockEncoding encoding;
  BlockSource source;
  std::uint32_t elementCount;  // encodings ByteArray, LongArray and StructArray
  double scale;                // wire = value / scale
  std::uint64_t constant;      // value for BlockSource::Constant; filler for arrays

  constexpr BlockField always(std::uint64_t value) const {
    BlockField f = *this;
    f.source = BlockSource::Constant;
    f.constant = value;
    return f;
  }
  constexpr BlockField zero() const {
    BlockField f = *this;
    f.source = BlockSource::Zero;
    return f;
  }
};

constexpr std::size_t wireSize(const BlockField& f) {
  switch (f.encoding) {
    case BlockEncoding::U8:
    case BlockEncoding::UsedLength:
    case BlockEncoding::EntryCount:
      return 1;
    case BlockEncoding::U16:
      return 2;
    case BlockEncoding::U32:
      return 4;
    case BlockEncoding::ByteArray:
      return f.elementCount;
    case BlockEncoding::LongArray:
      return 4u * f.elementCount;
    case BlockEncoding::StructArray:
      return 6u * f.elementCount;
  }
  return 0;
}

constexpr std::size_t wireSize(std::span<const BlockField> layout) {
  std::size_t n = 0;
  for (const BlockField& f : layout) n += wireSize(f);
  return n;
}

namespace block {

constexpr BlockField field(std::int32_t id, BlockEncoding e, std::uint32_t count = 0, double scale = 1.0) {
  return BlockField{id, e, BlockSource::Value, count, scale, 0};
}
constexpr BlockField u8(std::int32_t id, double scale = 1.0) { return field(id, BlockEncoding::U8, 0, scale); }
constexpr BlockField u16(std::int32_t id, double scale = 1.0) { return field(id, BlockEncoding::U16, 0, scale); }
constexpr BlockField u32(std::int32_t id, double scale = 1.0) { return field(id, BlockEncoding::U32, 0, scale); }
constexpr BlockField byteArray(std::int32_t id, std::uint32_t n) { return field(id, BlockEncoding::ByteArray, n); }
constexpr BlockField longArray(std::int32_t id, std::uint32_t n) { return field(id, BlockEncoding::LongArray, n); }
constexpr BlockField structArray(std::int32_t id, std::uint32_t n) { return field(id, BlockEncoding::StructArray, n); }
constexpr BlockField usedLength(std::int32_t id) { return field(id, BlockEncoding::UsedLength); }
constexpr BlockField entryCount(std::int32_t id) { return field(id, BlockEncoding::EntryCount); }
constexpr BlockField constU8(std::uint8_t v) { return u8(kNoComParam).always(v); }
constexpr BlockField constU32(std::uint32_t v) { return u32(kNoComParam).always(v); }
constexpr BlockField fillerU8() { return u8(kNoComParam).zero(); }

}  // namespace block

// One field of a URID entry after the 32-bit UniqueRespIdentifier: the
// ComParam and its width (U8 or U32).
struct UridField {
  std::uint32_t comParamId;
  BlockEncoding encoding;
};

constexpr std::size_t uridEntrySize(std::span<const UridField> layout) {
  std::size_t n = 4;
  for (const UridField& f : layout) n += f.encoding == BlockEncoding::U8 ? 1 : f.encoding == BlockEncoding::U16 ? 2 : 4;
  return n;
}

namespace urid {
constexpr UridField u8(std::uint32_t id) { return UridField{id, BlockEncoding::U8}; }
constexpr UridField u32(std::uint32_t id) { return UridField{id, BlockEncoding::U32}; }
}  // namespace urid

}  // namespace kr7
