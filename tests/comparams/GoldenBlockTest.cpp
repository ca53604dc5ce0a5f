// Blocks and URID entries against bytes written by hand from the layout
// tables: encode gives the bytes, decode of the bytes gives the values back.
#include <gtest/gtest.h>

#include "ComParamTestUtil.h"

namespace kr7 {
namespace {

using test::hex;
using test::num;
using test::setNum;
using test::toHex;

// One ComParam id and the numeric value to set or expect.
struct Value {
  std::uint32_t id;
  std::uint32_t value;
};

// Sets the values, checks the block against golden, decodes golden into a
// fresh set and checks the values there.
void roundTrip(const char* className, const std::vector<Value>& values, const std::string& golden) {
  SCOPED_TRACE(className);
  auto s = test::makeSet(className);
  for (const Value& v : values) setNum(*s, v.id, v.value);
  const std::vector<std::uint8_t> expected = hex(golden);
  // The size check comes first, so a wrong layout length stops this row before the byte
  // comparison.
  ASSERT_EQ(expected.size(), s->blockSize());
  // Comparing hex strings makes a failure show readable bytes.
  EXPECT_EQ(toHex(s->writeBlock()), toHex(expected));

  auto fresh = test::makeSet(className);
  const bool wasChanged = fresh->isChanged();
  ASSERT_TRUE(fresh->readBlock(expected));
  // readBlock must leave the changed flag as it found it.
  EXPECT_EQ(fresh->isChanged(), wasChanged);
  for (const Value& v : values) EXPECT_EQ(num(*fresh, v.id), v.value) << comParamLogName(v.id);
  // equals() compares the whole set, so ComParams not listed must also decode back to their
  // defaults.
  EXPECT_TRUE(fresh->equals(*s));
}

TEST(GoldenBlock, UdsOnCanTransportDefaults) {
  auto s = test::makeSet("CCP_ISO15765_2");
  // Fields are big-endian, one, two or four bytes wide, with the timing fields in 0.1 ms units.
  EXPECT_EQ(toHex(s->writeBlock()),
            toHex(hex("01 00 FFFF 00002710 00002710 00002710 00000064 00000064 00002710 0000 028F5C28 000007DF"
                      "01 55 00 05 00 00FF 00 01 00 00")));
}

TEST(GoldenBlock, UdsOnCanTransportRoundTrip) {
  // Timings are divided by 100 on the way out: CP_As 2500000 gives 25000, which is 0x61A8; CP_Cs
  // 12300 gives 123, which is 0x7B; CP_StMinOverride 5000 gives 0x32. CP_CanMaxNumWaitFrames 1027
  // is written unscaled as 0x0403. Every timing here is a multiple of 100, so decoding gives it
  // back exactly.
  roundTrip("CCP_ISO15765_2",
            {{CP_RequestAddrMode, 2},
             {CP_BlockSize, 8},
             {CP_BlockSizeOverride, 0x1234},
             {CP_As, 2500000},
             {CP_Ar, 1500000},
             {CP_Bs, 20000000},
             {CP_Br, 100},
             {CP_Cs, 12300},
             {CP_Cr, 0},
             {CP_StMin, 0xF5},
             {CP_StMinOverride, 5000},
             {CP_CanFuncReqId, 0x18DB33F1},
             {CP_CanFillerByteHandling, 0},
             {CP_CanFillerByte, 0xCC},
             {CP_CanFuncReqExtAddr, 0x11},
             {CP_CanFuncReqFormat, 0x3F},
             {CP_CanDataSizeOffset, 8},
             {CP_CanMaxNumWaitFrames, 1027},
             {CP_SendRemoteFrame, 1},
             {CP_CanFirstConsecutiveFrameValue, 15},
             {CP_CANFDTxMaxDataLength, 15},
             {CP_EscapeSequenceHandling, 1}},
            "02 08 1234 000061A8 00003A98 00030D40 00000001 0000007B 00000000 0992 00000032 18DB33F1"
            "00 CC 11 3F 08 0403 01 0F 0F 01");
}

TEST(GoldenBlock, StMinOverrideNoneSurvivesTheVciUnits) {
  // 0xFFFFFFFF goes out as 0x028F5C28 (0.1 ms units) and comes back as 0xFFFFFFA0.
  auto s = test::makeSet("CCP_ISO15765_2");
  // The set decodes its own default block.
  ASSERT_TRUE(s->readBlock(s->writeBlock()));
  // The decoded 0xFFFFFFA0 is mapped back to 0xFFFFFFFF rather than kept.
  EXPECT_EQ(num(*s, CP_StMinOverride), 0xFFFFFFFFu);
  test::ParamItemPtr item;
  ASSERT_EQ(s->getComParam(CP_StMinOverride, &item.p), PDU_STATUS_NOERROR);
  EXPECT_EQ(*static_cast<UNUM32*>(item.p->pComParamData), 0xFFFFFFFFu);
}

TEST(GoldenBlock, HighSpeedCanPhysicalDefaults) {
  auto s = test::makeSet("CCP_ISO11898_HS");
  // The byte before the record is its count, 2 here; 12 four-byte slots follow, so 2 entries plus
  // 40 zero bytes (80 digits) fill them. The whole block is 68 bytes.
  EXPECT_EQ(toHex(s->writeBlock()), toHex(hex("00 0007A120 0050 000F 00 00 02 0007A120 0003D090" +
                                              std::string(80, '0') + "00000000 0050 000F")));
}

TEST(GoldenBlock, HighSpeedCanPhysicalRoundTrip) {
  auto s = test::makeSet("CCP_ISO11898_HS");
  // The array has the 12 slots of the layout, with 3 of them used.
  UNUM32 record[12] = {125000, 250000, 500000};
  PDU_PARAM_LONGFIELD_DATA data{12, 3, record};
  PDU_PARAM_ITEM item = findComParam(CP_CanBaudrateRecord)->templateItem();
  item.pComParamData = &data;
  bool changed = false;
  // setComParam reports through its flag that the value differed from the default.
  ASSERT_EQ(s->setComParam(&item, &changed), PDU_STATUS_NOERROR);
  EXPECT_TRUE(changed);
  const std::vector<Value> values = {
      {CP_Baudrate, 1000000}, {CP_BitSamplePoint, 75},     {CP_SyncJumpWidth, 20},       {CP_SamplesPerBit, 1},
      {CP_ListenOnly, 1},     {CP_CANFDBaudrate, 2000000}, {CP_CANFDBitSamplePoint, 70}, {CP_CANFDSyncJumpWidth, 10}};
  for (const Value& v : values) setNum(*s, v.id, v.value);
  const auto golden =
      hex("00 000F4240 004B 0014 01 01 03 0001E848 0003D090 0007A120" + std::string(72, '0') + "001E8480 0046 000A");
  EXPECT_EQ(toHex(s->writeBlock()), toHex(golden));

  auto fresh = test::makeSet("CCP_ISO11898_HS");
  ASSERT_TRUE(fresh->readBlock(golden));
  for (const Value& v : values) EXPECT_EQ(num(*fresh, v.id), v.value) << comParamLogName(v.id);
  test::ParamItemPtr back;
  ASSERT_EQ(fresh->getComParam(CP_CanBaudrateRecord, &back.p), PDU_STATUS_NOERROR);
  const auto* rec = static_cast<PDU_PARAM_LONGFIELD_DATA*>(back.p->pComParamData);
  ASSERT_EQ(rec->ParamActLen, 3u);
  EXPECT_EQ(rec->pDataArray[0], 125000u);
  // Reading back the first and last used slots shows that the record order survives the round
  // trip.
  EXPECT_EQ(rec->pDataArray[2], 500000u);
  EXPECT_TRUE(fresh->equals(*s));
}

TEST(GoldenBlock, RawCan) {
  auto s = test::makeSet("CCP_ISO11898_RAW_2");
  // Eight bytes: a four-byte 10000 (0x2710) followed by four single-byte fields.
  EXPECT_EQ(toHex(s->writeBlock()), "00 00 27 10 00 00 00 00");
  roundTrip(
      "CCP_ISO11898_RAW_2",
      {{CP_CanFillerByte, 0xAA}, {CP_CanFillerByteHandling, 1}, {CP_SendRemoteFrame, 1}, {CP_CANFDTxMaxDataLength, 15}},
      "00002710 AA 01 01 0F");
}

const char* const kTp20Defaults =
    "01 01 0F 01 01 00 0005 0002 0005 0A 00002710 000003E8 000003E8 00000032 000001F4 000001F4"
    "00 000001F4 00 0F 00 000001F4 00 00000032 000001F4 00 01 000003E8 00000000 00000000";

TEST(GoldenBlock, Tp20TransportDefaults) {
  auto s = test::makeSet("CCP_QB2000_TP20_2");
  EXPECT_EQ(toHex(s->writeBlock()), toHex(hex(kTp20Defaults)));
}

TEST(GoldenBlock, Tp20TransportRoundTrip) {
  // Scaled by 100 on the way out: CPM_QBTP_T_CT 30000000 gives 300000, which is 0x493E0;
  // CPM_QBTP_T1 123400 gives 1234, which is 0x4D2; CPM_QBTP_TesterTEDelay 10000000 gives 100000,
  // which is 0x186A0. CPM_QBTP_MNCT 300 is written unscaled as 0x012C.
  roundTrip("CCP_QB2000_TP20_2",
            {{CP_EnableConcatenation, 0},
             {CPM_QBTP_MNCT, 300},
             {CPM_QBTP_MNTB, 0xFFFF},
             {CPM_QBTP_T_CT, 30000000},
             {CPM_QBTP_T1, 123400},
             {CPM_QBTP_TesterAddr, 0x55},
             {CPM_QBTP_T3EcuOverrideHandling, 2},
             {CPM_QBTP_TesterTEDelay, 10000000}},
            "00 01 0F 01 01 00 012C 0002 FFFF 0A 000493E0 000003E8 000004D2 00000032 000001F4 000001F4"
            "55 000001F4 00 0F 00 000001F4 02 00000032 000001F4 00 01 000003E8 00000000 000186A0");
}

const char* const kTp16Defaults =
    "00002710 00000032 000001F4 00002710 000001F4 000001F4 0F 02 00000002"
    "01 01 00 80 10 F1 00 01 01 00 01 00 0F"
    "00 00002710 00 000001F4 00 00000032 00 00002710"
    "01 33 00 01 01 000001F4 000001F4 00 00 000003E8 00000000 00000000";

TEST(GoldenBlock, Tp16TransportDefaults) {
  auto s = test::makeSet("CCP_QB2000_TP16_2");
  EXPECT_EQ(toHex(s->writeBlock()), toHex(hex(kTp16Defaults)));
}

TEST(GoldenBlock, Tp16TransportRoundTrip) {
  // CPM_QBTP_T2 6300000 over 100 gives 63000, which is 0xF618, and CPM_QBTP_TesterAckDelay 1000
  // gives 0x0A; CPM_QBTP_MNT 65535 is written unscaled.
  roundTrip("CCP_QB2000_TP16_2",
            {{CPM_QBTP_T2, 6300000},
             {CPM_QBTP_MNT, 65535},
             {CP_HeaderFormatKW, 8},
             {CP_TesterSourceAddress, 0xF0},
             {CPM_QBTP_T4EcuOverrideValue, 200},
             {CP_5BaudAddressFunc, 0x44},
             {CPM_QBTP_EcuAddressQfMode, 0xFF},
             {CPM_QBTP_TesterAckDelay, 1000}},
            "00002710 00000032 0000F618 00002710 000001F4 000001F4 0F 02 0000FFFF"
            "01 01 08 80 10 F0 00 01 01 00 01 00 0F"
            "00 00002710 00 000001F4 00 00000032 00 00000002"
            "01 44 00 01 01 000001F4 000001F4 00 FF 000003E8 0000000A 00000000");
}

TEST(GoldenBlock, UridEntries) {
  struct Row {
    const char* className;
    const char* entry;
  };
  // Entry lengths equal the entry sizes in BlockSizeTest: 22, 16, 8, 5, 24, 22 and 22 bytes.
  const Row rows[] = {
      {"CCP_ISO15765_2", "FFFFFFFE 00 05 000007E0 00 05 000007E8 00 00 FFFFFFFF"},
      {"CCP_ISO11898_RAW_2", "FFFFFFFE 00 05 000007E0 00 00 FFFFFFFF"},
      {"CCP_ISO14230_2", "FFFFFFFE 10 C0 F1 80"},
      {"CCP_KW71_BLINKCODE_2", "FFFFFFFE 00"},
      {"CCP_QB2000_TP16_2", "FFFFFFFE 10 80 01 00 00000740 00000200 00000741 00000201"},
      {"CCP_QB2000_TP20_2", "FFFFFFFE 01 00 00000740 00000200 00000300 00000201"},
      {"CCP_KW1281_TP16_2", "FFFFFFFE 01 00 00000740 00000200 000007A5 00000205"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.className);
    auto s = test::makeSet(r.className);
    std::vector<std::uint8_t> out;
    // Each set maps exactly one entry from its defaults.
    EXPECT_EQ(s->mapURIDTable(out), 1u);
    EXPECT_EQ(toHex(out), toHex(hex(r.entry)));
  }
}

TEST(GoldenBlock, FixedAndFilledFields) {
  // K-Line application block: P3Func and P3Phys always carry 0xFFFFFFFF.
  auto kwp = test::makeSet("CCP_ISO14230_3");
  const auto b = kwp->writeBlock();
  // Bytes 12 to 19 of the block hold the two fixed fields.
  EXPECT_EQ(toHex({b.begin() + 12, b.begin() + 20}), "FF FF FF FF FF FF FF FF");
  // A 12-byte array whose ComParam holds 3 bytes: the bytes, 9 fillers, then the length.
  auto uds = test::makeSet("CCP_ISO15765_3");
  // BytesItem's default room of 12 matches the field's maximum length.
  test::BytesItem msg(CP_TesterPresentMessage, {0x3E, 0x00, 0x01});
  bool changed = false;
  ASSERT_EQ(uds->setComParam(&msg.item, &changed), PDU_STATUS_NOERROR);
  std::vector<std::uint8_t> field;
  uds->writeBlock(CP_TesterPresentMessage, field);
  // 13 bytes in all, which agrees with the single-ComParam size checked in BlockSizeTest.
  EXPECT_EQ(toHex(field), "3E 00 01 00 00 00 00 00 00 00 00 00 03");
  // The K-Line transport blocks name their protocol in a constant byte.
  for (auto [cls, kind] : {std::pair{"CCP_ISO14230_2", 0}, {"CCP_QB2000_2", 1}, {"CCP_OBD_KLINE_2", 2}}) {
    const auto k = test::makeSet(cls)->writeBlock();
    EXPECT_EQ(k[52], kind) << cls;
  }
}

TEST(GoldenBlock, ValueReports) {
  // Sets with a block: big-endian pairs, scaled like the block field.
  auto uds = test::makeSet("CCP_ISO15765_3");
  // Pairs of id and value: id 12 is CP_P2Max, and its value 100 in 0.1 ms units becomes 10000. The
  // second pair uses id 255, past the last catalogue id of 239.
  const auto words = hex("0000000C 00000064  000000FF 00000001");  // CP_P2Max = 100 (0.1 ms)
  uds->clearChanged();
  uds->applyValueReport(words);
  EXPECT_EQ(num(*uds, CP_P2Max), 10000u);
  // Applying a report does not mark the set as changed.
  EXPECT_FALSE(uds->isChanged());
  // DoIP sets: host order, applied directly.
  auto doip = test::makeSet("CCP_ISO13400_2");
  const std::uint32_t pair[2] = {CP_DoIPLogicalTesterAddress, 0x0E80};
  // The two UNUM32 values are passed as their raw bytes, in host order.
  doip->applyValueReport({reinterpret_cast<const std::uint8_t*>(pair), sizeof pair});
  EXPECT_EQ(num(*doip, CP_DoIPLogicalTesterAddress), 0x0E80u);
}

TEST(GoldenBlock, ShortDataIsNotDecoded) {
  auto s = test::makeSet("CCP_ISO15765_2");
  auto block = hex("02 08");
  // Two bytes are far short of the 49-byte block, so readBlock returns false.
  EXPECT_FALSE(s->readBlock(block));
  // The failed decode leaves CP_RequestAddrMode at its default of 1.
  EXPECT_EQ(num(*s, CP_RequestAddrMode), 1u);
}

}  // namespace
}  // namespace kr7
