// The CAN (ASC) and K-Line (TRC) trace lines against golden lines, the CAN
// trace filter, the walk over monitor blocks (malformed blocks end without
// reading past their end) and the masking of security secrets.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "pduapi/core/MonitorRecords.h"
#include "pduapi/core/MonitorTraceFormat.h"

namespace kr7 {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A sink that records every CAN and K-Line record in the order the walk delivers them.
struct Collect : IMonitorRecordSink {
  std::vector<MonitorCanRecord> can;
  std::vector<MonitorKLineRecord> kline;
  void onCan(const MonitorCanRecord& r) override { can.push_back(r); }
  void onKLine(const MonitorKLineRecord& r) override { kline.push_back(r); }
};

// The channel defaults to 0. ascFrameLine prints the channel plus one, so channel 0 prints as 1
// and channel 1 prints as 2.
MonitorCanRecord canRecord(std::uint32_t id, std::uint32_t ts, std::uint8_t flags, const Bytes& data,
                           std::uint8_t channel = 0) {
  MonitorCanRecord r;
  r.channel = channel;
  r.id = id;
  r.timestamp = ts;
  r.flags = flags;
  r.data = data;
  return r;
}

// The channel is fixed at 2, and kind chooses which trace line, if any, the record produces.
MonitorKLineRecord klineRecord(std::uint16_t kind, std::uint32_t ts, std::uint8_t byte = 0, std::uint32_t value = 0) {
  MonitorKLineRecord r;
  r.channel = 2;
  r.kind = kind;
  r.timestamp = ts;
  r.byte = byte;
  r.value = value;
  return r;
}

class MonitorTraceFormat : public ::testing::Test {
 protected:
  // TZ=UTC and tzset make the date text built from epoch seconds independent of the machine's time
  // zone. The change is process-wide and stays in effect after the test.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
};

TEST_F(MonitorTraceFormat, AscHeaderUsesEnglishDateOfTheStartTime) {
  // 2026-03-05 07:08:09 UTC, a Thursday.
  EXPECT_EQ(ascDateText(1772694489), "Thu Mar  5 07:08:09 2026");
  // The header is the date line followed by three fixed lines.
  EXPECT_EQ(ascHeader(1772694489),
            "date Thu Mar  5 07:08:09 2026\nbase hex  timestamps absolute\nno internal events logged\n"
            "// version 8.5.0\n");
}

TEST_F(MonitorTraceFormat, AscClassicFrames) {
  const Bytes d{0x03, 0x22, 0xF1, 0x90, 0xAA, 0xAA, 0xAA, 0xAA};
  // The timestamp is in microseconds: 1234567 prints as 1.234567, right-aligned in eleven
  // characters. An extended identifier gets an x suffix. A remote frame prints r with length 0. A
  // second value of 1500 adds a column printed as 0.001500.
  EXPECT_EQ(ascFrameLine(canRecord(0x7E0, 1234567, 0, d), std::nullopt),
            "   1.234567 1 7E0 Tx d 8 03 22 F1 90 AA AA AA AA\n");
  EXPECT_EQ(ascFrameLine(canRecord(0x18DAF110, 5, kMonCanRx | kMonCanExt, {0x01}, 1), std::nullopt),
            "   0.000005 2 18DAF110x Rx d 1 01\n");
  EXPECT_EQ(ascFrameLine(canRecord(0x123, 20000000, kMonCanRemote, {}), std::uint32_t{1500}),
            "  20.000000    0.001500 1 123 Tx r 0\n");
}

TEST_F(MonitorTraceFormat, AscCanFdFrameOf64BytesHasDlcF) {
  Bytes d(64, 0x11);
  // A 64-byte CAN FD frame prints DLC f, followed by every data byte and six trailing fields.
  const std::string line = ascFrameLine(canRecord(0x7E8, 1000000, kMonCanFd | kMonCanRx, d), std::nullopt);
  std::string expected = "   1.000000 CANFD 1 Rx 7E8   0 0 f 64";
  for (int i = 0; i < 64; ++i) expected += " 11";
  expected += "   0 0 1000 0 0 0\n";
  EXPECT_EQ(line, expected);
  const Bytes twelve(12, 0);
  const std::string brs = ascFrameLine(canRecord(0x1, 0, kMonCanFd | kMonCanBrs | kMonCanEsi, twelve), std::nullopt);
  // With BRS and ESI set, the two fields before the DLC change from 0 0 to 1 1, and 12 bytes give
  // DLC 9.
  EXPECT_NE(brs.find("CANFD 1 Tx 1   1 1 9 12"), std::string::npos) << brs;
  EXPECT_NE(brs.find("   0 0 7000 0 0 0\n"), std::string::npos) << brs;
  // Lengths map to DLC codes as follows: 7 stays 7, 12 becomes 9, 48 becomes 14, and 64 becomes f
  // (15).
  EXPECT_EQ(canFdDlc(48), 14u);
  EXPECT_EQ(canFdDlc(7), 7u);
}

TEST_F(MonitorTraceFormat, TrcHeader) {
  // The date and time print year first, and the TraceData section opens with an ff01 line carrying
  // the same start time.
  EXPECT_EQ(trcHeader(1772694489),
            "[Description]\nSchema=701\nProductVersion=\nInterfaceBoard=\nPhysicalInterfaceLink=\n"
            "Date=2026-03-05\nTime=07:08:09\nLimit=0\n\n[TraceData]\nff01        -          - 2026-03-05 07:08:09\n");
}

// Golden lines: what each K-Line record writes, in order.
TEST_F(MonitorTraceFormat, TrcGoldenLines) {
  // All rows share one state, so their order matters. A parameter record writes nothing but sets
  // the code for the next value line, and 0xFFFFFFFF prints as -1. The same EventClear kind writes
  // 0032 at 79 but 0031 at 81.
  KLineDecoderState s;
  struct Row {
    MonitorKLineRecord record;
    const char* lines;
  };
  const Row rows[] = {
      {klineRecord(kMonKlTx, 1000, 0x81), "0003        -       1000 0001 81\n"},
      {klineRecord(kMonKlRx, 4294967295u, 0xC1), "0004        - 4294967295 0001 C1\n"},
      {klineRecord(kMonKlParameter, 5, 0, 0x00080402), ""},  // (8-7)*6 + (2-1)*3 + 0 = 9
      {klineRecord(kMonKlValue, 6, 0, 12), "0030        -          - 12 9\n"},
      {klineRecord(kMonKlParameter, 7, 0, 0x00070001), ""},  // 0 + 0 + 2 = 2
      {klineRecord(kMonKlValue, 8, 0, 0xFFFFFFFFu), "0030        -          - -1 2\n"},
      {klineRecord(kMonKlReset, 77), "0033        -         77\n"},
      {klineRecord(kMonKlEventSet, 78), "0031        -         78\n"},
      {klineRecord(kMonKlEventClear, 79), "0032        -         79\n"},
      {klineRecord(kMonKlTimeMark, 80), "000B        -         80\n"},
      {klineRecord(kMonKlEventClear, 81), "0031        -         81\n"},
  };
  for (const Row& r : rows) EXPECT_EQ(trcRecordLines(s, r.record), r.lines);
}

// The tenth event writes two lines: its 0032 line and then a 0006 line with the same timestamp,
// 109. After that the counter is back to 0.
TEST_F(MonitorTraceFormat, TenEventsWriteCode31OnceThen32NineTimesThen0006) {
  KLineDecoderState s;
  std::string all;
  for (std::uint32_t i = 0; i < 10; ++i) all += trcRecordLines(s, klineRecord(kMonKlEventSet, 100 + i));
  std::string expected = "0031        -        100\n";
  for (std::uint32_t i = 1; i < 10; ++i) expected += "0032        -        " + std::to_string(100 + i) + "\n";
  expected += "0006        -        109\n";
  EXPECT_EQ(all, expected);
  EXPECT_EQ(s.counter, 0);
}

TEST_F(MonitorTraceFormat, ParameterCode) {
  EXPECT_EQ(monitorParameterCode(0x00070401), 0);
  EXPECT_EQ(monitorParameterCode(0x00070001), 2);
  // The third expectation works out to 12 + 6 + 1 = 19.
  EXPECT_EQ(monitorParameterCode(0x00090103), (9 - 7) * 6 + (3 - 1) * 3 + 1);
}

TEST_F(MonitorTraceFormat, PassFilterOfTheEdgeCase) {
  // Parsing ignores surrounding spaces and CR/LF and accepts Pass in any case. An x suffix marks
  // an extended identifier, and /mask masks the frame identifier. For example, 0x1234FF &
  // 0x1FFFFF00 = 0x123400 matches, while 0x123500 does not. A standard entry does not pass an
  // extended frame with the same number.
  const CCanTraceFilter f = CCanTraceFilter::parse("  Pass 7E8, 123400x/1FFFFF00 \r\n");
  EXPECT_TRUE(f.passes(0x7E8, false));
  EXPECT_TRUE(f.passes(0x123400, true));
  EXPECT_TRUE(f.passes(0x1234FF, true));
  EXPECT_FALSE(f.passes(0x123500, true));
  EXPECT_FALSE(f.passes(0x7E0, false));
  EXPECT_FALSE(f.passes(0x7E8, true));
  // The identifier of an entry is compared as written.
  const CCanTraceFilter g = CCanTraceFilter::parse("pass 1234x/1FFFFF00");
  // 0x123400 & 0x1FFFFF00 = 0x123400, which is not the entry's own identifier 0x1234, so nothing
  // matches.
  EXPECT_FALSE(g.passes(0x123400, true));
  EXPECT_FALSE(g.passes(0x1234FF, true));
}

TEST_F(MonitorTraceFormat, SingleWordsAndBlockLists) {
  // A keyword with no list changes meaning: block alone passes everything, and pass alone passes
  // nothing. A bare identifier with no keyword does not block identifier 1.
  EXPECT_TRUE(CCanTraceFilter::parse("block").passes(0x7E0, false));
  EXPECT_FALSE(CCanTraceFilter::parse("pass").passes(0x7E0, false));
  EXPECT_TRUE(CCanTraceFilter::parse("off").isNoFilter());
  EXPECT_TRUE(CCanTraceFilter::parse("7E0").passes(1, false));
  const CCanTraceFilter b = CCanTraceFilter::parse("block\t7E0/7F0");
  // 0x7E5 & 0x7F0 = 0x7E0 matches the entry and is blocked. 0x7F5 & 0x7F0 = 0x7F0 does not match,
  // so it passes.
  EXPECT_FALSE(b.passes(0x7E5, false));
  EXPECT_TRUE(b.passes(0x7F5, false));
}

TEST(MonitorRecords, WalkReadsCanAndKLineRecords) {
  Bytes block;
  const Bytes data{1, 2, 3};
  appendMonitorCanRecord(block, 1, 0x7E8, 42, kMonCanRx, data);
  appendMonitorKLineRecord(block, klineRecord(kMonKlTx, 43, 0x55));
  appendMonitorKLineRecord(block, klineRecord(kMonKlValue, 44, 0, 0x01020304));
  Collect c;
  std::size_t used = 0;
  // A complete walk reports every record in order and sets used to the full block size.
  EXPECT_EQ(walkMonitorBlock(block, c, &used), MonitorWalkEnd::Complete);
  EXPECT_EQ(used, block.size());
  ASSERT_EQ(c.can.size(), 1u);
  EXPECT_EQ(c.can[0].id, 0x7E8u);
  EXPECT_EQ(c.can[0].timestamp, 42u);
  EXPECT_EQ(Bytes(c.can[0].data.begin(), c.can[0].data.end()), data);
  ASSERT_EQ(c.kline.size(), 2u);
  EXPECT_EQ(c.kline[0].byte, 0x55);
  EXPECT_EQ(c.kline[1].value, 0x01020304u);
}

TEST(MonitorRecords, MalformedBlocksEndTheWalkInsideTheirBytes) {
  Bytes block;
  appendMonitorCanRecord(block, 0, 0x7E0, 1, 0, Bytes(8, 0));
  const std::size_t first = block.size();
  // A record announcing more data than the block holds: copied to a buffer
  // of exactly its size, so reading past it would be caught by the sanitizers.
  Bytes cut = block;
  appendMonitorCanRecord(cut, 0, 0x7E0, 2, 0, Bytes(8, 0));
  cut.resize(cut.size() - 3);
  Collect c;
  std::size_t used = 0;
  EXPECT_EQ(walkMonitorBlock(cut, c, &used), MonitorWalkEnd::Truncated);
  // used stops at the end of the last whole record, so the cut record is neither counted nor
  // passed to the sink.
  EXPECT_EQ(used, first);
  EXPECT_EQ(c.can.size(), 1u);
  // A length above 64.
  Bytes big = block;
  big.insert(big.end(), {0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 65, 0});
  EXPECT_EQ(walkMonitorBlock(big, c, &used), MonitorWalkEnd::Oversized);
  EXPECT_EQ(used, first);
  // An unknown channel byte, and a K-Line record cut short.
  EXPECT_EQ(walkMonitorBlock(Bytes{9, 0, 0, 0, 0, 0, 0, 0}, c, &used), MonitorWalkEnd::Unknown);
  EXPECT_EQ(walkMonitorBlock(Bytes{2, 0x01, 0x00, 0, 0, 0, 0, 0, 0, 0}, c, &used), MonitorWalkEnd::Truncated);
  // No K-Line record was completed, so used is 0. An empty block counts as a complete walk.
  EXPECT_EQ(used, 0u);
  EXPECT_EQ(walkMonitorBlock(Bytes{}, c, &used), MonitorWalkEnd::Complete);
}

TEST(MonitorSecrets, SecurityAccessKeysAreMaskedInCanFrames) {
  CCanSecretMasker m;
  const Bytes seedRequest{0x02, 0x27, 0x01, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
  // maskFrom returns the index of the first data byte to blank, or SIZE_MAX when nothing is
  // blanked. Its state follows each identifier across frames.
  EXPECT_EQ(m.maskFrom(canRecord(0x7E0, 1, 0, seedRequest)), SIZE_MAX);
  const Bytes sendKey{0x06, 0x27, 0x02, 0x11, 0x22, 0x33, 0x44, 0xAA};
  EXPECT_EQ(m.maskFrom(canRecord(0x7E0, 2, 0, sendKey)), 3u);
  const std::string line = ascFrameLine(canRecord(0x7E0, 2, 0, sendKey), std::nullopt, 3);
  // Blanking runs from index 3 to the end of the frame, so the trailing AA padding is written as
  // 00 as well.
  EXPECT_EQ(line, "   0.000002 1 7E0 Tx d 8 06 27 02 00 00 00 00 00\n");
  // A long key: the first frame and every consecutive frame of the message.
  const Bytes first{0x10, 0x12, 0x27, 0x04, 0x01, 0x02, 0x03, 0x04};
  EXPECT_EQ(m.maskFrom(canRecord(0x7E0, 3, 0, first)), 4u);
  EXPECT_EQ(m.maskFrom(canRecord(0x7E8, 4, kMonCanRx, {0x30, 0, 0})), SIZE_MAX);
  // For consecutive frames, blanking starts at index 1, right after the first byte.
  EXPECT_EQ(m.maskFrom(canRecord(0x7E0, 5, 0, {0x21, 1, 2, 3, 4, 5, 6, 7})), 1u);
  EXPECT_EQ(m.maskFrom(canRecord(0x7E0, 6, 0, {0x22, 1, 2, 3, 4, 5, 6, 7})), 1u);
  // The next message on the identifier is not masked.
  EXPECT_EQ(m.maskFrom(canRecord(0x7E0, 7, 0, {0x03, 0x22, 0xF1, 0x90})), SIZE_MAX);
  EXPECT_EQ(m.maskFrom(canRecord(0x7E0, 8, 0, {0x21, 1, 2, 3, 4, 5, 6, 7})), SIZE_MAX);
  // Authentication data, both ways.
  EXPECT_EQ(m.maskFrom(canRecord(0x7E8, 9, kMonCanRx, {0x04, 0x69, 0x01, 0x55, 0x66})), 3u);
}

TEST(MonitorSecrets, SecurityAccessKeysAreMaskedInKLineBytes) {
  CKLineSecretMasker m;
  // 84 10 F1 27 02 K1 K2 CS: format with length 4, target, source, data, checksum.
  const Bytes frame{0x84, 0x10, 0xF1, 0x27, 0x02, 0x11, 0x22, 0x00};
  std::vector<bool> masked;
  // After the header's length of 4, the two key bytes and the checksum are masked. The format,
  // target, source and service bytes are not.
  for (std::uint8_t b : frame) masked.push_back(m.maskByte(klineRecord(kMonKlTx, 1, b)));
  EXPECT_EQ(masked, (std::vector<bool>{false, false, false, false, false, true, true, true}));
  // The next frame (a seed request) is not masked.
  masked.clear();
  for (std::uint8_t b : Bytes{0x82, 0x10, 0xF1, 0x27, 0x01, 0x00})
    masked.push_back(m.maskByte(klineRecord(kMonKlTx, 2, b)));
  EXPECT_EQ(masked, std::vector<bool>(6, false));
  KLineDecoderState s;
  // With the mask argument true, the byte is written as 00 instead of its value.
  EXPECT_EQ(trcRecordLines(s, klineRecord(kMonKlTx, 3, 0x11), true), "0003        -          3 0001 00\n");
}

}  // namespace
}  // namespace kr7
