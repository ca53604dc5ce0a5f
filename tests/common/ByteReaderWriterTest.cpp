/*
 * Tests ByteReader and ByteWriter. They cover big-endian reads of 1 to 8 bytes at several offsets,
 * and reads past the end that fail, leave the caller's value untouched and keep the reader failed.
 * They also cover length fields that the writer reserves and fills later, alone and nested, and a
 * final read-back of the writer's output.
 */
#include "common/ByteReader.h"
#include "common/ByteWriter.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace kr7 {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(ByteReaderTest, ReadsBigEndianAndRefusesToReadPastTheEnd) {
  const Bytes input = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
  struct Case {
    const char* what;
    std::size_t skipFirst;
    int width;  // 1, 2, 4 or 8
    bool ok;
    std::uint64_t value;
    std::size_t leftAfter;
  };
  // Skipping 3 of the 7 bytes leaves exactly 4, so the u32 read gets 04 05 06 07 with 0 left.
  // Skipping 4 leaves 3, one byte too few. Skipping all 7 succeeds and leaves nothing for a u8.
  const Case cases[] = {
      {"u8", 0, 1, true, 0x01, 6},
      {"u16", 0, 2, true, 0x0102, 5},
      {"u32", 0, 4, true, 0x01020304, 3},
      {"u32 at the end", 3, 4, true, 0x04050607, 0},
      {"u32 one past the end", 4, 4, false, 0, 0},
      {"u64 past the end", 0, 8, false, 0, 0},
      {"u8 on nothing", 7, 1, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ByteReader r(input);
    ASSERT_TRUE(r.skip(c.skipFirst));
    // A marker value that shows a failed read did not write to the caller's variable.
    std::uint64_t value = 0xDEAD;
    bool ok = false;
    switch (c.width) {
      case 1: {
        std::uint8_t v = 0;
        ok = r.u8(v);
        if (ok) value = v;
        break;
      }
      case 2: {
        std::uint16_t v = 0;
        ok = r.u16(v);
        if (ok) value = v;
        break;
      }
      case 4: {
        std::uint32_t v = 0;
        ok = r.u32(v);
        if (ok) value = v;
        break;
      }
      default: {
        std::uint64_t v = 0;
        ok = r.u64(v);
        if (ok) value = v;
        break;
      }
    }
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(r.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(value, c.value);
    } else {
      EXPECT_EQ(value, 0xDEADu);  // nothing was taken
    }
    // After a failed read left() is 0, even when bytes remained, such as the 3 in the "one past
    // the end" case.
    EXPECT_EQ(r.left(), c.leftAfter);
  }
}

TEST(ByteReaderTest, StaysFailedAndValueReadsGiveZero) {
  const Bytes input = {0xAA, 0xBB, 0xCC};
  ByteReader r(input);
  EXPECT_EQ(r.u16(), 0xAABBu);
  // Three bytes minus the two already read leaves one, too few for a u32.
  EXPECT_EQ(r.u32(), 0u);  // past the end
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.u8(), 0u);  // the byte left is not handed out any more
  std::array<std::uint8_t, 1> one{};
  EXPECT_FALSE(r.array(one));
  // Once failed, the reader hands out nothing: not the single byte left, not an array, and no
  // rest.
  EXPECT_TRUE(r.rest().empty());
}

TEST(ByteReaderTest, BytesViewsAndRest) {
  const Bytes input = {1, 2, 3, 4, 5};
  ByteReader r(input);
  Bytes two;
  ASSERT_TRUE(r.bytes(2, two));
  EXPECT_EQ(two, (Bytes{1, 2}));
  std::span<const std::uint8_t> view;
  ASSERT_TRUE(r.view(1, view));
  EXPECT_EQ(view[0], 3);
  // has() only asks: with 2 bytes left it answers false for 3 but does not fail the reader, which
  // is still ok below.
  EXPECT_FALSE(r.has(3));
  const auto rest = r.rest();
  EXPECT_EQ(Bytes(rest.begin(), rest.end()), (Bytes{4, 5}));
  EXPECT_EQ(r.left(), 0u);
  EXPECT_TRUE(r.ok());
}

TEST(ByteWriterTest, WritesBigEndianAndFillsLengthFields) {
  struct Case {
    const char* what;
    std::size_t width;
    std::size_t enclosed;
    bool fits;
    Bytes field;
  };
  // The field holds only the enclosed bytes, not its own width. 0x101 enclosed bytes give 01 01.
  // 256 does not fit one byte, so fill returns false and the field stays 0.
  const Case cases[] = {
      {"empty part, 4 bytes", 4, 0, true, {0, 0, 0, 0}}, {"u32 length", 4, 3, true, {0, 0, 0, 3}},
      {"u16 length", 2, 0x101, true, {0x01, 0x01}},      {"u8 length at its limit", 1, 255, true, {0xFF}},
      {"u8 length too long", 1, 256, false, {0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A byte already in the buffer shows that the writer appends after it and leaves it alone.
    Bytes out = {0xEE};  // what was there stays
    ByteWriter w(out);
    const auto length = w.reserveLength(c.width);
    w.bytes(Bytes(c.enclosed, 0x5A));
    EXPECT_EQ(w.fill(length), c.fits);
    ASSERT_EQ(out.size(), 1 + c.width + c.enclosed);
    EXPECT_EQ(out[0], 0xEE);
    EXPECT_EQ(Bytes(out.begin() + 1, out.begin() + 1 + static_cast<std::ptrdiff_t>(c.width)), c.field);
  }
}

TEST(ByteWriterTest, NestedLengthsCountTheirOwnPart) {
  Bytes out;
  ByteWriter w(out);
  w.u16(0x1234);
  const auto outer = w.reserveLength(4);
  w.u8(0x01);
  const auto inner = w.reserveLength(2);
  w.u32(0xA1B2C3D4);
  w.u64(0x0102030405060708ull);
  ASSERT_TRUE(w.fill(inner));
  ASSERT_TRUE(w.fill(outer));
  // The outer length is 15 = 1 (u8) + 2 (inner field) + 4 + 8, and the inner length is 12 = 4 + 8.
  // Neither counts its own field.
  const Bytes expected = {0x12, 0x34, 0, 0, 0, 15, 0x01, 0, 12, 0xA1, 0xB2, 0xC3, 0xD4, 1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(out, expected);

  // What one writes the other reads back.
  ByteReader r(out);
  EXPECT_EQ(r.u16(), 0x1234u);
  const std::uint32_t outerLength = r.u32();
  // Right after a length field is read, its value equals the bytes left, because each part runs to
  // the end of the buffer.
  EXPECT_EQ(outerLength, r.left());
  EXPECT_EQ(r.u8(), 0x01u);
  const std::uint16_t innerLength = r.u16();
  EXPECT_EQ(innerLength, r.left());
  EXPECT_EQ(r.u32(), 0xA1B2C3D4u);
  EXPECT_EQ(r.u64(), 0x0102030405060708ull);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.left(), 0u);
}

}  // namespace
}  // namespace kr7
