// Protocol names and numbers, the sets each protocol gets, physical sets by bus type.
#include <gtest/gtest.h>

#include <string>

#include "ComParamTestUtil.h"
#include "pduapi/core/CObjectIdCatalogue.h"

namespace kr7 {
namespace {

// Expected name, number, set classes and largest PDU for one protocol.
struct ProtocolRow {
  const char* name;
  std::uint32_t id;
  const char* application;  // nullptr: none
  const char* transport;
  std::uint32_t largestPdu;
};

// Two names share number 10. Some protocols list 0 as their largest PDU.
const ProtocolRow kProtocols[] = {
    {"ISO_14230_3_on_ISO_14230_2", 0, "CCP_ISO14230_3", "CCP_ISO14230_2", 255},
    {"ISO_14230_3_on_ISO_15765_2", 1, "CCP_ISO14230_3", "CCP_ISO15765_2", 66000},
    {"ISO_15765_3_on_ISO_15765_2", 2, "CCP_ISO15765_3", "CCP_ISO15765_2", 66000},
    {"ISO_15031_5_on_ISO_15765_4", 10, "CCP_ISO15031_5_CAN", "CCP_ISO15765_4", 66000},
    {"ISO_OBD_on_ISO_15765_4", 10, "CCP_ISO15031_5_CAN", "CCP_ISO15765_4", 66000},
    {"ISO_11898_RAW", 17, "CCP_ISO11898_RAW_3", "CCP_ISO11898_RAW_2", 64},
    {"MSP_QB2000LP_on_TP20", 100, "CCP_QB2000_TP20_3", "CCP_QB2000_TP20_2", 0},
    {"MSP_QB2000LP_on_TP16", 101, "CCP_QB2000_TP16_3", "CCP_QB2000_TP16_2", 0},
    {"MSP_QB2000LP_on_ISO_14230_2", 102, "CCP_QB2000_3", "CCP_QB2000_2", 255},
    {"MSP_KW1281_on_ISO_9141_2", 103, "CCP_KW1281_3", "CCP_KW1281_2", 255},
    {"MSP_KW1281_on_TP16", 104, "CCP_KW1281_TP16_3", "CCP_KW1281_TP16_2", 0},
    {"ISO_OBD_on_K_Line", 105, "CCP_OBD_KLINE_3", "CCP_OBD_KLINE_2", 255},
    {"MSP_KW71_UART", 106, "CCP_KW71_3", "CCP_KW71_2", 255},
    {"MSP_VELKOR_ANALOG_SIGNALS", 107, nullptr, "CCP_VelkorAnalogSignals_2", 255},
    {"MSP_KW71_BLINKCODE", 108, "CCP_KW71_BLINKCODE_3", "CCP_KW71_BLINKCODE_2", 255},
    {"MONITOR", 200, nullptr, "CCP_MONITORING", 0},
    {"ISO_14229_5_on_ISO_13400_2", 260, "CCP_ISO14229_5", "CCP_ISO13400_2", 0},
};

TEST(ProtocolCatalogue, NamesNumbersAndSets) {
  // The catalogue has one entry per name, so both names for number 10 count.
  ASSERT_EQ(protocolCatalogue().size(), std::size(kProtocols));
  for (const ProtocolRow& r : kProtocols) {
    SCOPED_TRACE(r.name);
    const ProtocolEntry* p = findProtocol(r.name);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->protocolId, r.id);
    // PDUGetObjectId answers from the frame's catalogue: both must agree.
    EXPECT_EQ(CObjectIdCatalogue::lookup(PDU_OBJT_PROTOCOL, r.name), std::optional<std::uint32_t>(r.id));
    // The second argument to largestPdu is false here: the non-monitor value.
    EXPECT_EQ(largestPdu(r.id, false), r.largestPdu);

    ComParamSets sets = makeComParamSets(r.id, false);
    if (r.application == nullptr) {
      EXPECT_EQ(sets.application, nullptr);
    } else {
      ASSERT_NE(sets.application, nullptr);
      EXPECT_STREQ(sets.application->className(), r.application);
      EXPECT_EQ(sets.application->layer(), ComParamLayer::Application);
    }
    ASSERT_NE(sets.transport, nullptr);
    EXPECT_STREQ(sets.transport->className(), r.transport);
    EXPECT_EQ(sets.transport->layer(), ComParamLayer::Protocol);
  }
  // With the second argument true, raw CAN reports 68 instead of 64.
  EXPECT_EQ(largestPdu(17, true), 68u);
  // Case differs from "ISO_OBD_on_K_Line", so the lookup fails.
  EXPECT_EQ(findProtocol("iso_obd_on_k_line"), nullptr);  // the link table compares exactly
}

TEST(ProtocolCatalogue, MonitorLinksAndUnknownProtocols) {
  // With the monitor flag, protocols 0, 17 and 200 all get the CCP_MONITORING transport set and no
  // application set.
  for (std::uint32_t id : {0u, 17u, 200u}) {
    ComParamSets sets = makeComParamSets(id, true);
    EXPECT_EQ(sets.application, nullptr) << id;
    ASSERT_NE(sets.transport, nullptr) << id;
    EXPECT_STREQ(sets.transport->className(), "CCP_MONITORING");
  }
  ComParamSets uds = makeComParamSets(2, true);  // no monitor variant: the protocol's sets
  ASSERT_NE(uds.transport, nullptr);
  EXPECT_STREQ(uds.transport->className(), "CCP_ISO15765_2");
  // Ids in the gaps of the numbering, just below 260, and the all-ones id all give no sets and no
  // protocol.
  for (std::uint32_t id : {3u, 42u, 259u, 0xFFFFFFFFu}) {
    ComParamSets none = makeComParamSets(id, false);
    EXPECT_EQ(none.application, nullptr);
    EXPECT_EQ(none.transport, nullptr);
    EXPECT_EQ(findProtocol(id), nullptr);
  }
}

TEST(ProtocolCatalogue, PhysicalSetsByBusType) {
  const struct {
    std::uint32_t busType;
    const char* cls;
  } rows[] = {{0, "CCP_ISO11898_HS"}, {1, "CCP_ISO11898_LS"}, {2, "CCP_ISO14230_1"}};
  for (const auto& r : rows) {
    auto s = makePhysicalComParamSet(r.busType);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s->className(), r.cls);
    EXPECT_EQ(s->layer(), ComParamLayer::Physical);
  }
  // Bus types 3 to 6 get no physical set, including 5, which busTypeOf gives to DoIP links.
  for (std::uint32_t b : {3u, 4u, 5u, 6u}) EXPECT_EQ(makePhysicalComParamSet(b), nullptr);
}

TEST(ProtocolCatalogue, EveryClassIsMadeByName) {
  for (const ComParamSetClass& c : comParamSetClasses()) {
    auto s = makeComParamSet(c.name);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s->className(), c.name);
    // A clone keeps the class name of its source.
    EXPECT_STREQ(s->clone()->className(), c.name);
  }
  // An unknown class name gives null.
  EXPECT_EQ(makeComParamSet("CCP_NONE"), nullptr);
}

}  // namespace
}  // namespace kr7
