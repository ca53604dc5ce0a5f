// Mirror data parser and trace lines: every check in its order with its log
// text, records kept up to a fault, and the line of each bus type.
#include <gtest/gtest.h>

#include <string>

#include "pduapi/doip/MirrorData.h"

namespace kr7 {
namespace {

using doip::Bytes;

// Builds a mirror datagram: a 10-byte header followed by the records. The header holds two fixed
// leading bytes, then the version, the sequence number, the base time 0x000F4240 (1,000,000 µs,
// the "1 s" of the trace lines) and a big-endian record length.
Bytes datagram(std::uint8_t sequence, const Bytes& records, std::uint8_t version = 1, int length = -1) {
  // A negative length writes the real record size. Any other value is written as given, so a test
  // can make the header lie. For example, 1501 is written as 0x05 0xDD, and 40 over 2 real bytes
  // triggers the length-versus-data check.
  const std::size_t n = length < 0 ? records.size() : static_cast<std::size_t>(length);
  Bytes d{0x12,
          0x34,
          version,
          sequence,
          0x00,
          0x0F,
          0x42,
          0x40,
          static_cast<std::uint8_t>(n >> 8),
          static_cast<std::uint8_t>(n)};
  // The records follow the header directly. No padding is added, so the length field and the real
  // tail can be compared byte for byte.
  d.insert(d.end(), records.begin(), records.end());
  return d;
}

// Each call gets its own empty last-sequence state, so no datagram here is ever treated as a
// duplicate of an earlier one.
mirror::ParseResult parse(const Bytes& d) {
  std::optional<std::uint8_t> last;
  return mirror::parse(d, last);
}

// Wraps one record in a sequence-1 datagram and expects no warning. It returns "no record" instead
// of indexing, so a record that fails to parse shows up as a line mismatch rather than a crash.
std::string line(const Bytes& record) {
  const auto r = parse(datagram(1, record));
  EXPECT_EQ(r.warning, "");
  return r.records.size() == 1 ? mirror::formatLine(r.records[0]) : std::string("no record");
}

TEST(MirrorData, ShortPayloadsAndHeaderChecks) {
  // A one-byte payload fails an earlier, coarser size check than nine bytes do. Nine bytes is one
  // short of the 10-byte header, so the checks run in this order with different texts.
  EXPECT_EQ(parse({0x01}).warning, "Ignoring mirror data, short DoIP payload, DoIP-Cl_3023 (Size=1)");
  EXPECT_EQ(parse(Bytes(9, 0)).warning, "Ignoring mirror data, short DoIP payload, VGW_MM_553 (Size=9)");
  EXPECT_EQ(parse(datagram(1, {}, 2)).warning, "Ignoring mirror data, unsupported protocol version 0x02, VGW_MM_617");
  EXPECT_EQ(parse(datagram(1, {}, 1, 1501)).warning,
            "Ignoring mirror data, mirror data header length (1501) out or range, VGW_MM_581");
  EXPECT_EQ(parse(datagram(1, {0, 0}, 1, 40)).warning,
            "Ignoring mirror data, mirror data header length(40) > actual data length (2)");
}

TEST(MirrorData, SameSequenceNumberIsIgnoredAsAWhole) {
  std::optional<std::uint8_t> last;
  // Layout as the trace-line tests read it: offset 0x0001, bus byte 0 (CAN), channel 0, flags 0,
  // identifier 0x00000123, length 0x0001, one data byte 0xAA.
  const Bytes can{0, 1, 0, 0, 0, 0, 0, 1, 0x23, 0, 1, 0xAA};
  // `last` is shared across these three calls. Sequence 7 is taken, 7 again drops the whole
  // datagram with no records, and 8 is taken again.
  EXPECT_EQ(mirror::parse(datagram(7, can), last).records.size(), 1u);
  const auto again = mirror::parse(datagram(7, can), last);
  EXPECT_TRUE(again.records.empty());
  EXPECT_EQ(again.warning, "Ignoring mirror data, duplicate sequence number 7");
  EXPECT_EQ(mirror::parse(datagram(8, can), last).records.size(), 1u);
}

TEST(MirrorData, RecordFaultsKeepTheRecordsBefore) {
  const Bytes can{0, 1, 0, 0, 0, 0, 0, 1, 0x23, 0, 1, 0xAA};
  struct Case {
    Bytes tail;
    const char* warning;
  } cases[] = {
      {{0, 1, 0}, "Ignoring mirror data, insufficient data (3 bytes), VGW_MM_553"},
      {{0, 1, 0, 0, 0, 1, 2},
       "Ignoring mirror data, insufficient data for BUS_CAN identification (2 bytes), VGW_MM_589"},
      {{0, 1, 1, 0, 0, 1}, "Ignoring mirror data, insufficient data for BUS_FR identification (1 bytes), VGW_MM_589"},
      {{0, 1, 2, 0, 0}, "Ignoring mirror data, insufficient data for BUS_LIN identification (0 bytes), VGW_MM_589"},
      {{0, 1, 3, 0, 0, 1, 2, 3},
       "Ignoring mirror data, insufficient data for BUS_MOST/MOST_CC identification (3 bytes), VGW_MM_589"},
      {{0, 1, 3, 1, 0, 1, 2, 3},
       "Ignoring mirror data, insufficient data for BUS_MOST/MOST_Async identification (3 bytes), VGW_MM_589"},
      {{0, 1, 3, 2, 0}, "Ignoring mirror data, unsupported MOST bus ID 2, VGW_MM_585"},
      {{0, 1, 3, 0, 0, 1, 2, 3, 4, 9},
       "Ignoring mirror data, insufficient data for BUS_MOST common identification (1 bytes), VGW_MM_589"},
      {{0, 1, 4, 0, 0}, "Ignoring mirror data, unsupported bus type 4, VGW_MM_583"},
      {{0, 1, 2, 0, 0, 0x3C, 1}, "Ignoring mirror data, insufficient data for payload length (1 bytes), VGW_MM_553"},
      {{0, 1, 2, 0, 0, 0x3C, 1, 1}, "Ignoring mirror data, data length 257 out of range, VGW_MM_553"},
      {{0, 1, 2, 0, 0, 0x3C, 0, 4, 1},
       "Ignoring mirror data, insufficient data (1 bytes available, expected 4 bytes), VGW_MM_553"},
  };
  // Each tail is one faulty record after a good CAN record. The bus byte of the tail (0 CAN, 1 FR,
  // 2 LIN, 3 MOST, 4 unknown) and its length choose which check fires.
  for (const Case& c : cases) {
    Bytes records = can;
    records.insert(records.end(), c.tail.begin(), c.tail.end());
    // Every case is parsed with fresh sequence state, so only the record check itself can produce
    // the warning.
    const auto r = parse(datagram(1, records));
    EXPECT_EQ(r.warning, c.warning);
    // The good record before the fault is still returned, so a fault drops only what comes after
    // it.
    EXPECT_EQ(r.records.size(), 1u) << c.warning;
  }
}

TEST(MirrorData, TraceLinesOfEachBus) {
  // Base 1 s; offsets in microseconds.
  EXPECT_EQ(line({0, 10, 0, 0, 0, 0x80, 0, 1, 0x23, 0, 3, 1, 2, 3}), "   1.000010  1  123x  Rx  d 3 01 02 03 \n");
  // Channel byte 1 prints as "2" and flag byte 1 as Tx. The identifier 0x000007E8 has no top bit
  // set, so it has no "x" suffix, unlike 0x80000123 above.
  EXPECT_EQ(line({0, 10, 0, 1, 1, 0, 0, 0x07, 0xE8, 0, 1, 0x50}), "   1.000010  2  7E8  Tx  d 1 50 \n");
  // Flag byte 3 on a CAN record turns the line into a status line instead of a frame line.
  EXPECT_EQ(line({0, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0}), "   1.000000  CAN 1 Status: crc error\n");
  // A LIN record with identifier 0x3C and two data bytes. The checksum is printed as 00.
  EXPECT_EQ(line({0, 0, 2, 0, 0, 0x3C, 0, 2, 0xAB, 0xCD}), "   1.000000  Li 3C  Rx 2 AB CD checksum = 00\n");
  // Channel 1 prints as "L2". A flag byte of 2 with zero data bytes gives the sleep-mode event
  // line instead of a frame.
  EXPECT_EQ(line({0, 0, 2, 1, 2, 0x3C, 0, 0}),
            "   1.000000  L2 3C  SleepModeEvent entering sleep mode due to sleep mode frame\n");
  // A FlexRay record. Its identification bytes and the one data byte 0xEE are laid out in the RMSG
  // line.
  EXPECT_EQ(line({0, 0, 1, 0, 0, 0, 5, 3, 0, 1, 0xEE}),
            "   1.000000  Fr RMSG  0 0 1 1   5 3 Rx 0 0 0 0 Message 1 1 EE 0 0 0 0\n");
  // A MOST record with sub-id 0 takes the common identification bytes before the length 0x0001 and
  // the data byte 0x55.
  EXPECT_EQ(line({0, 0, 3, 0, 0, 0x01, 0x02, 0x03, 0x04, 9, 0, 1, 2, 3, 0, 1, 0x55}),
            "   1.000000  M1 Msg:  0102 0304 09 0001 02 03  00   55 \n");
}

TEST(MirrorData, SecurityKeyInACanSingleFrameIsMasked) {
  // ISO-TP single frame 27 02 (send key) with four key bytes; the padding after it goes too.
  const std::string l = line({0, 0, 0, 0, 1, 0, 0, 0x07, 0xE0, 0, 8, 0x06, 0x27, 0x02, 0xCA, 0xFE, 0xBA, 0xBE, 0x00});
  // Every byte after 27 02 is masked, including the trailing 00 padding, while the PCI byte and
  // the service bytes stay readable.
  EXPECT_EQ(l, "   1.000000  1  7E0  Tx  d 8 06 27 02 ** ** ** ** ** \n");
}

TEST(MirrorData, SecurityKeyInACanFirstFrameIsMasked) {
  // First frame of 0x0A bytes: 29 01 and authentication data.
  const std::string l = line({0, 0, 0, 0, 1, 0, 0, 0x07, 0xE0, 0, 8, 0x10, 0x0A, 0x29, 0x01, 0x11, 0x22, 0x33, 0x44});
  // In a first frame, the two length bytes and 29 01 stay readable and the four data bytes after
  // them are masked.
  EXPECT_EQ(l, "   1.000000  1  7E0  Tx  d 8 10 0A 29 01 ** ** ** ** \n");
}

}  // namespace
}  // namespace kr7
