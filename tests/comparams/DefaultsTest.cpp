// Defaults of every set: count, types, ranges, and the values links start with.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "ComParamTestUtil.h"

namespace kr7 {
namespace {

using test::num;

// Expected number of ComParams in each set's defaults; the VelkorAnalogSignals set has none.
TEST(Defaults, CountPerClass) {
  const std::map<std::string, std::size_t> counts = {
      {"CCP_ISO11898_HS", 10},
      {"CCP_ISO11898_LS", 10},
      {"CCP_ISO11898_RAW_2", 10},
      {"CCP_ISO11898_RAW_3", 17},
      {"CCP_ISO13400_2", 16},
      {"CCP_ISO14229_5", 27},
      {"CCP_ISO14230_1", 4},
      {"CCP_ISO15031_5_CAN", 37},
      {"CCP_ISO15765_2", 32},
      {"CCP_ISO15765_3", 39},
      {"CCP_ISO15765_4", 32},
      {"CCP_MONITORING", 5},
      {"CCP_ISO14230_2", 39},
      {"CCP_ISO14230_3", 36},
      {"CCP_KW1281_2", 15},
      {"CCP_KW1281_3", 23},
      {"CCP_KW1281_TP16_2", 40},
      {"CCP_KW1281_TP16_3", 24},
      {"CCP_KW71_2", 16},
      {"CCP_KW71_3", 23},
      {"CCP_KW71_BLINKCODE_2", 10},
      {"CCP_KW71_BLINKCODE_3", 2},
      {"CCP_OBD_KLINE_2", 37},
      {"CCP_OBD_KLINE_3", 34},
      {"CCP_VelkorAnalogSignals_2", 0},
      {"CCP_QB2000_2", 42},
      {"CCP_QB2000_3", 35},
      {"CCP_QB2000_TP16_2", 50},
      {"CCP_QB2000_TP16_3", 27},
      {"CCP_QB2000_TP20_2", 36},
      {"CCP_QB2000_TP20_3", 27},
  };
  // Equal sizes, plus at() throwing for any class not in the map, make the map cover every class.
  ASSERT_EQ(counts.size(), comParamSetClasses().size());
  for (const ComParamSetClass& c : comParamSetClasses()) {
    auto s = c.make();
    EXPECT_EQ(s->parameters().size(), counts.at(c.name)) << c.name;
    // A fresh set reports itself changed.
    EXPECT_TRUE(s->isChanged()) << c.name;  // the first update sends every block
  }
}

TEST(Defaults, EveryDefaultLiesInItsRangeExceptTheKw71W1Max) {
  std::set<std::pair<std::string, std::uint32_t>> beyond;
  for (const ComParamSetClass& c : comParamSetClasses()) {
    auto s = c.make();
    // checkIntegrity() must accept every set as the factory builds it.
    EXPECT_TRUE(s->checkIntegrity()) << c.name;
    for (const ComParam& p : s->parameters()) {
      const ComParamInfo* info = findComParam(p.id);
      ASSERT_NE(info, nullptr);
      EXPECT_EQ(p.dataType, info->dataType) << c.name << " " << info->name;
      EXPECT_EQ(p.comParamClass, info->comParamClass) << c.name << " " << info->name;
      // Each ComParam's catalogue layer must equal the layer of the set that holds it.
      EXPECT_EQ(info->layer, s->layer()) << c.name << " " << info->name;
      EXPECT_TRUE(p.value.present());
      // Numbers are checked against the catalogue's minimum and maximum; byte and long fields have
      // each used element checked. Other types, such as struct fields, keep ok set to true.
      auto within = [&](std::uint32_t v) { return v >= info->minimum && v <= info->maximum; };
      bool ok = true;
      if (p.value.isNumber()) ok = within(p.value.numberValue());
      if (p.value.type() == PDU_PT_BYTEFIELD)
        for (auto b : p.value.usedBytes()) ok = ok && within(b);
      if (p.value.type() == PDU_PT_LONGFIELD)
        for (auto l : p.value.usedLongs()) ok = ok && within(l);
      if (!ok) beyond.insert({c.name, p.id});
    }
  }
  // Exactly one default may lie out of range: CP_W1Max in the KW71 transport set.
  const std::set<std::pair<std::string, std::uint32_t>> expected = {{"CCP_KW71_2", CP_W1Max}};
  EXPECT_EQ(beyond, expected);
}

TEST(Defaults, TheKw71W1MaxDefaultIsAcceptedAloneBeyondTheRange) {
  auto kw71 = test::makeSet("CCP_KW71_2");
  // The default 2000000 is twice the catalogue maximum of 1000000.
  EXPECT_EQ(num(*kw71, CP_W1Max), 2000000u);
  EXPECT_EQ(kw71->setNumeric(CP_W1Max, 1000000), PDU_STATUS_NOERROR);
  EXPECT_EQ(kw71->setNumeric(CP_W1Max, 2000000), PDU_STATUS_NOERROR);
  // Values within range and the default itself are accepted; 1500000, between the two, is refused.
  EXPECT_EQ(kw71->setNumeric(CP_W1Max, 1500000), PDU_ERR_INVALID_PARAMETERS);
  auto kw1281 = test::makeSet("CCP_KW1281_2");
  // The same value is refused by the KW1281 set, so the exception belongs to the KW71 set alone.
  EXPECT_EQ(kw1281->setNumeric(CP_W1Max, 2000000), PDU_ERR_INVALID_PARAMETERS);
}

TEST(Defaults, ValuesNewLinksStartWith) {
  struct Row {
    const char* className;
    std::uint32_t id;
    std::uint32_t value;
  };
  // Two rows, CP_CanRespUUDTId and CP_RCByteOffset, default to 0xFFFFFFFF, the all-ones value.
  const Row rows[] = {
      {"CCP_ISO15765_2", CP_CanPhysReqId, 2016},          {"CCP_ISO15765_2", CP_CanFuncReqId, 2015},
      {"CCP_ISO15765_2", CP_CanRespUSDTId, 2024},         {"CCP_ISO15765_2", CP_CanFillerByte, 85},
      {"CCP_ISO15765_2", CP_CanRespUUDTId, 0xFFFFFFFF},   {"CCP_ISO15765_3", CP_P2Max, 150000},
      {"CCP_ISO15765_4", CP_RequestAddrMode, 2},          {"CCP_QB2000_2", CP_InitializationSettings, 1},
      {"CCP_QB2000_2", CP_5BaudAddressFunc, 51},          {"CCP_QB2000_2", CP_TesterSourceAddress, 241},
      {"CCP_ISO14230_2", CP_InitializationSettings, 2},   {"CCP_ISO14230_1", CP_Baudrate, 10400},
      {"CCP_ISO11898_LS", CP_Baudrate, 125000},           {"CCP_ISO13400_2", CP_DoIPLogicalTesterAddress, 3584},
      {"CCP_ISO14229_5", CP_RCByteOffset, 0xFFFFFFFF},    {"CCP_MONITORING", CP_DataPacketSize, 512},
      {"CCP_QB2000_TP20_2", CPM_QBTP_PhysRespIdCon, 768}, {"CCP_KW71_BLINKCODE_2", CPM_KW71_BlinkT, 11000000},
  };
  for (const Row& r : rows) EXPECT_EQ(num(*test::makeSet(r.className), r.id), r.value) << r.className;
}

TEST(Defaults, FieldDefaults) {
  auto uds = test::makeSet("CCP_ISO15765_3");
  test::ParamItemPtr msg;
  // getComParam hands out an item allocated by the set; ParamItemPtr frees it at the end of the
  // test.
  ASSERT_EQ(uds->getComParam(CP_TesterPresentMessage, &msg.p), PDU_STATUS_NOERROR);
  ASSERT_EQ(msg.p->ComParamDataType, PDU_PT_BYTEFIELD);
  const auto* bytes = static_cast<PDU_PARAM_BYTEFIELD_DATA*>(msg.p->pComParamData);
  // Two of the 12 bytes are in use by default.
  ASSERT_EQ(bytes->ParamActLen, 2u);
  EXPECT_EQ(bytes->ParamMaxLen, 12u);
  EXPECT_EQ(bytes->pDataArray[0], 0x3E);
  EXPECT_EQ(bytes->pDataArray[1], 0x80);

  test::ParamItemPtr sess;
  ASSERT_EQ(uds->getComParam(CP_SessionTimingOverride, &sess.p), PDU_STATUS_NOERROR);
  const auto* st = static_cast<PDU_PARAM_STRUCTFIELD_DATA*>(sess.p->pComParamData);
  EXPECT_EQ(st->ComParamStructType, static_cast<T_PDU_CPST>(PDU_CPST_SESSION_TIMING));
  // The struct field has room for 255 entries and holds none by default.
  EXPECT_EQ(st->ParamMaxEntries, 255u);
  EXPECT_EQ(st->ParamActEntries, 0u);

  auto mon = test::makeSet("CCP_MONITORING");
  test::ParamItemPtr bits;
  ASSERT_EQ(mon->getComParam(CP_SetCanFilterBits, &bits.p), PDU_STATUS_NOERROR);
  const auto* longs = static_cast<PDU_PARAM_LONGFIELD_DATA*>(bits.p->pComParamData);
  // The long field is full by default: two used out of two.
  EXPECT_EQ(longs->ParamActLen, 2u);
  EXPECT_EQ(longs->ParamMaxLen, 2u);
}

}  // namespace
}  // namespace kr7
