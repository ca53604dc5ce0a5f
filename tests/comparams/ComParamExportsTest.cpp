// Every protocol through the exports: its name gives its number, a link on it
// can be created, and the link reads back the defaults of its sets.
#include <gtest/gtest.h>

#include "pduapi/comparams/AComParamSetTLTPX.h"
#include "pduapi/comparams/ProtocolCatalogue.h"
#include "tests/links/LinkTestSupport.h"

namespace kr7 {
namespace {

// The fixture installs the protocol catalogue's set source into m_services before the base SetUp
// runs, so that source is already in place when LinkTest::SetUp executes.
class ComParamExportsTest : public test::LinkTest {
 protected:
  void SetUp() override {
    m_services.comParamSets = std::make_shared<CProtocolCatalogueSets>();
    LinkTest::SetUp();
  }
};

// Bus type a link of the protocol runs on: 0 high-speed CAN, 2 K-Line, 5 Ethernet.
UNUM32 busTypeOf(std::uint32_t protocolId) {
  // Ids 0 and 102 to 108 run on K-Line and 260 on Ethernet; every other id, including the TP16 and
  // TP20 protocols, gets bus type 0.
  switch (protocolId) {
    case 0:
    case 102:
    case 103:
    case 105:
    case 106:
    case 107:
    case 108:
      return 2;
    case 260:
      return 5;
    default:
      return 0;
  }
}

// Checks that the link reads back every default of the set.
void expectDefaults(UNUM32 hMod, UNUM32 hCll, const AComParamSet& set) {
  // TPX transport sets report their unique-id ComParams through PDUGetComParam; all other sets
  // refuse them.
  const bool tpx = dynamic_cast<const AComParamSetTLTPX*>(&set) != nullptr;
  for (const ComParam& p : set.parameters()) {
    SCOPED_TRACE(comParamLogName(p.id));
    PDU_PARAM_ITEM* item = nullptr;
    const T_PDU_ERROR rc = PDUGetComParam(hMod, hCll, p.id, &item);
    // On refusal the item pointer must stay null, so nothing needs freeing.
    if (p.comParamClass == PDU_PC_UNIQUE_ID && !tpx) {
      EXPECT_EQ(rc, PDU_ERR_COMPARAM_NOT_SUPPORTED);  // only through the URID table
      EXPECT_EQ(item, nullptr);
      continue;
    }
    ASSERT_EQ(rc, PDU_STATUS_NOERROR);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->ComParamId, p.id);
    EXPECT_EQ(item->ComParamDataType, p.dataType);
    EXPECT_EQ(item->ComParamClass, p.comParamClass);
    ComParamValue v;
    // fromItem turns the returned item back into a ComParamValue, so it can be compared with the
    // set's default of any data type.
    ASSERT_EQ(ComParamValue::fromItem(*item, v), PDU_STATUS_NOERROR);
    EXPECT_TRUE(v.equals(p.value));
    // The item was handed out by the API, so it is released through PDUDestroyItem after each
    // check.
    EXPECT_EQ(PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(item)), PDU_STATUS_NOERROR);
  }
}

TEST_F(ComParamExportsTest, EveryProtocolMakesALinkWithItsDefaults) {
  start();
  for (const ProtocolEntry& p : protocolCatalogue()) {
    SCOPED_TRACE(p.name);
    UNUM32 id = 0;
    // The name is const_cast only because PDUGetObjectId takes a non-const CHAR8 pointer.
    ASSERT_EQ(PDUGetObjectId(PDU_OBJT_PROTOCOL, const_cast<CHAR8*>(p.name), &id), PDU_STATUS_NOERROR);
    EXPECT_EQ(id, p.protocolId);
    const UNUM32 hCll = createLink(id, nullptr, 0, busTypeOf(id));
    ASSERT_NE(hCll, PDU_HANDLE_UNDEF);
    // Sets made here, outside the link, hold the factory defaults the new link must read back.
    ComParamSets sets = makeComParamSets(id, false);
    if (sets.application) expectDefaults(hMod(), hCll, *sets.application);
    expectDefaults(hMod(), hCll, *sets.transport);
    // Only bus types with a physical set get this check; bus type 5 has none.
    if (auto physical = makePhysicalComParamSet(busTypeOf(id))) expectDefaults(hMod(), hCll, *physical);
    // Each link is destroyed before the next protocol, so every protocol starts from a fresh link.
    EXPECT_EQ(PDUDestroyComLogicalLink(hMod(), hCll), PDU_STATUS_NOERROR);
  }
}

TEST_F(ComParamExportsTest, ComParamNamesGiveTheirIds) {
  start();
  for (const ComParamInfo& e : comParamCatalogue()) {
    // The sentinel id 0 is skipped because its name is not looked up.
    if (e.id == 0) continue;
    UNUM32 id = 0;
    ASSERT_EQ(PDUGetObjectId(PDU_OBJT_COMPARAM, const_cast<CHAR8*>(e.name), &id), PDU_STATUS_NOERROR);
    EXPECT_EQ(id, e.id) << e.name;
  }
}

TEST_F(ComParamExportsTest, UniqueIdComParamsAreRefusedBySetComParam) {
  start();
  // Protocol 2 is ISO_15765_3_on_ISO_15765_2, a CAN link whose transport set holds
  // CP_CanRespUSDTId.
  const UNUM32 hCll = createLink(2);
  UNUM32 value = 0x7E9;
  PDU_PARAM_ITEM item = findComParam(CP_CanRespUSDTId)->templateItem();
  item.pComParamData = &value;
  // A unique-id ComParam is refused by PDUSetComParam whatever its value.
  EXPECT_EQ(PDUSetComParam(hMod(), hCll, &item), PDU_ERR_COMPARAM_NOT_SUPPORTED);
  item = findComParam(CP_StMin)->templateItem();
  value = 0x80;
  item.pComParamData = &value;
  // 0x80, which is 128, lies within the catalogue range 0 to 249 yet is refused, while 0xF5, which
  // is 245, is accepted.
  EXPECT_EQ(PDUSetComParam(hMod(), hCll, &item), PDU_ERR_INVALID_PARAMETERS);
  value = 0xF5;
  EXPECT_EQ(PDUSetComParam(hMod(), hCll, &item), PDU_STATUS_NOERROR);
}

}  // namespace
}  // namespace kr7
