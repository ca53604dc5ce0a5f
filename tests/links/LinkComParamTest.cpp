// ComParams on links with the real protocol sets: the protocol corrections
// at connect, the working and active buffers around UPDATEPARAM and
// RESTORE_PARAM, temporary ComParams, the functional-addressing check and
// the URID table through the exports.
#include "pduapi/comparams/ProtocolCatalogue.h"
#include "pduapi/core/CComLogicalLink.h"
#include "pduapi/core/CComParams.h"
#include "tests/links/LinkTestSupport.h"

using namespace kr7;
using namespace kr7::test;

namespace {

// Fixture that installs the protocol catalogue sets and adds two helpers. The helpers write and
// read numeric ComParams through the exports, sized by each ComParam's declared data type.
class LinkComParamTest : public LinkTest {
 protected:
  void SetUp() override {
    // Assigned before the base SetUp runs, so that setup already sees the catalogue sets when it
    // builds the module.
    m_services.comParamSets = std::make_shared<CProtocolCatalogueSets>();
    LinkTest::SetUp();
  }

  // Copies the ComParam's template item and points pComParamData at a local of the width its data
  // type needs, so the export reads 1, 2 or 4 bytes. The casts truncate: 0x1FF given for an 8-bit
  // ComParam is written as 0xFF. The locals live only for this call, which is all PDUSetComParam
  // is given them for.
  T_PDU_ERROR setNum(UNUM32 hCll, UNUM32 id, UNUM32 value) {
    const ComParamInfo* info = findComParam(id);
    PDU_PARAM_ITEM item = info->templateItem();
    UNUM8 u8 = static_cast<UNUM8>(value);
    UNUM16 u16 = static_cast<UNUM16>(value);
    UNUM32 u32 = value;
    // Signed types share the unsigned storage of the same width. Every other type, 32-bit ones
    // included, falls through to the 4-byte local.
    switch (info->dataType) {
      case PDU_PT_UNUM8:
      case PDU_PT_SNUM8:
        item.pComParamData = &u8;
        break;
      case PDU_PT_UNUM16:
      case PDU_PT_SNUM16:
        item.pComParamData = &u16;
        break;
      default:
        item.pComParamData = &u32;
        break;
    }
    return PDUSetComParam(hMod(), hCll, &item);
  }

  // Fetches the item through the export and widens the stored value to UNUM32 by its data type. A
  // failed fetch records a test failure and returns 0xDEADBEEF, so the caller's comparison fails
  // visibly instead of reading a null item.
  UNUM32 getNum(UNUM32 hCll, UNUM32 id) {
    PDU_PARAM_ITEM* item = nullptr;
    EXPECT_EQ(PDUGetComParam(hMod(), hCll, id, &item), PDU_STATUS_NOERROR) << "id " << id;
    if (item == nullptr) return 0xDEADBEEF;
    UNUM32 v = 0;
    switch (item->ComParamDataType) {
      case PDU_PT_UNUM8:
      case PDU_PT_SNUM8:
        v = *static_cast<UNUM8*>(item->pComParamData);
        break;
      case PDU_PT_UNUM16:
      case PDU_PT_SNUM16:
        v = *static_cast<UNUM16*>(item->pComParamData);
        break;
      default:
        v = *static_cast<UNUM32*>(item->pComParamData);
        break;
    }
    (void)PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(item));
    return v;
  }
};

// One protocol case: the ComParams written before connect, and the values they must read after
// connect. The name becomes the gtest parameter name.
struct Correction {
  const char* name;
  UNUM32 protocol;
  std::vector<std::pair<UNUM32, UNUM32>> given;
  std::vector<std::pair<UNUM32, UNUM32>> expected;
};

class LinkCorrectionTest : public LinkComParamTest, public ::testing::WithParamInterface<Correction> {};

// Writes the given values into the working buffer and connects. It then checks the expected values
// twice: once through PDUGetComParam and once in the link's active buffer, so a correction that
// reached only one of them fails.
TEST_P(LinkCorrectionTest, ConnectCorrectsTheWorkingBuffer) {
  const Correction& c = GetParam();
  start();
  const UNUM32 hCll = createLink(c.protocol);
  for (const auto& [id, value] : c.given) ASSERT_EQ(setNum(hCll, id, value), PDU_STATUS_NOERROR) << "id " << id;
  ASSERT_EQ(PDUConnect(hMod(), hCll), PDU_STATUS_NOERROR);
  for (const auto& [id, value] : c.expected) EXPECT_EQ(getNum(hCll, id), value) << "id " << id;
  // The corrected values are active too.
  std::shared_ptr<CComLogicalLink> link = m_module->link(hCll);
  ASSERT_TRUE(link);
  for (const auto& [id, value] : c.expected) {
    UNUM32 v = 0;
    ASSERT_EQ(link->activeBuffer()->getNumeric(id, v), PDU_STATUS_NOERROR);
    EXPECT_EQ(v, value) << "active id " << id;
  }
}

// Each case lists only the ComParams it sets and checks. For example, Tp16Antrieb gives a P2Max of
// 3000000 and expects 5300000 after connect, Tp16Komfort keeps 6000000 unchanged, and Tp20DestAddr
// expects a DestAddr of 1 to read 0xA5.
INSTANTIATE_TEST_SUITE_P(
    Protocols, LinkCorrectionTest,
    ::testing::Values(
        Correction{"Tp16Antrieb",
                   101,
                   {{CPM_QBTP_PhysReqIdSetup, 0x200},
                    {CPM_QBTP_PhysRespIdSetup, 0x205},
                    {CPM_QBTP_PhysReqIdCon, 0x7A0},
                    {CPM_QBTP_PhysRespIdCon, 0x7A5},
                    {CP_P2Max, 3000000}},
                   {{CPM_QBTP_DestAddr, 5}, {CPM_QBTP_BusTypeClass, 0}, {CP_P2Max, 5300000}}},
        Correction{
            "Tp16Komfort",
            101,
            {{CPM_QBTP_PhysReqIdSetup, 0x2D0},
             {CPM_QBTP_PhysRespIdSetup, 0x2E3},
             {CPM_QBTP_PhysReqIdCon, 0x303},
             {CPM_QBTP_PhysRespIdCon, 0x323},
             {CP_P2Max, 6000000}},
            {{CPM_QBTP_DestAddr, 3}, {CPM_QBTP_BusTypeClass, 1}, {CPM_QBTP_TesterAddr, 0xF0}, {CP_P2Max, 6000000}}},
        Correction{"Tp16Infotainment",
                   101,
                   {{CPM_QBTP_PhysReqIdSetup, 0x2D0},
                    {CPM_QBTP_PhysRespIdSetup, 0x4D2},
                    {CPM_QBTP_PhysReqIdCon, 0x4E2},
                    {CPM_QBTP_PhysRespIdCon, 0x4F2}},
                   {{CPM_QBTP_DestAddr, 0x32}, {CPM_QBTP_BusTypeClass, 2}, {CPM_QBTP_TesterAddr, 0xF0}}},
        Correction{"Tp20DestAddr",
                   100,
                   {{CPM_QBTP_PhysReqIdSetup, 0x200}, {CPM_QBTP_PhysRespIdSetup, 0x2A5}, {CPM_QBTP_DestAddr, 1}},
                   {{CPM_QBTP_DestAddr, 0xA5}, {CPM_QBTP_ComfortDiag, 0}}}),
    [](const ::testing::TestParamInfo<Correction>& i) { return std::string(i.param.name); });

// Setting a ComParam changes only the working buffer. The active value stays the old one until an
// UPDATEPARAM primitive has run, and RESTORE_PARAM afterwards copies the active values back over
// the working ones.
TEST_F(LinkComParamTest, UpdateParamActivatesAndRestoreParamReverts) {
  start();
  const UNUM32 hCll = createLink(2);
  ASSERT_EQ(PDUConnect(hMod(), hCll), PDU_STATUS_NOERROR);
  std::shared_ptr<CComLogicalLink> link = m_module->link(hCll);
  ASSERT_TRUE(link);
  // If before is 1000, the working P2Max becomes 2000 while the active one must still read 1000.
  const UNUM32 before = getNum(hCll, CP_P2Max);
  ASSERT_EQ(setNum(hCll, CP_P2Max, before + 1000), PDU_STATUS_NOERROR);
  UNUM32 active = 0;
  ASSERT_EQ(link->activeBuffer()->getNumeric(CP_P2Max, active), PDU_STATUS_NOERROR);
  EXPECT_EQ(active, before);

  // A primitive started earlier keeps the buffer it started with.
  m_module->mode = CFakeLinkModule::Mode::Manual;
  PDU_COP_CTRL_DATA ctrl = sendRecvCtrl();
  (void)startCop(hCll, PDU_COPT_SENDRECV, {1}, &ctrl);
  CFakeLinkModule::Taken t = m_module->waitTaken();
  ASSERT_TRUE(t.cop);
  t.link->complete(t.cop);
  // Back in Auto mode, so UPDATEPARAM and RESTORE_PARAM run without the test taking them.
  m_module->mode = CFakeLinkModule::Mode::Auto;

  const UNUM32 u = startCop(hCll, PDU_COPT_UPDATEPARAM);
  (void)drainUntilEnd(hCll, u);
  ASSERT_EQ(link->activeBuffer()->getNumeric(CP_P2Max, active), PDU_STATUS_NOERROR);
  EXPECT_EQ(active, before + 1000);
  UNUM32 old = 0;
  // The earlier primitive still holds the ComParams it started with, so the update did not reach
  // it.
  ASSERT_EQ(t.cop->comParams()->getNumeric(CP_P2Max, old), PDU_STATUS_NOERROR);
  EXPECT_EQ(old, before);

  ASSERT_EQ(setNum(hCll, CP_P2Max, before + 2000), PDU_STATUS_NOERROR);
  const UNUM32 r = startCop(hCll, PDU_COPT_RESTORE_PARAM);
  (void)drainUntilEnd(hCll, r);
  // The +2000 change is discarded; the working value equals the active one again.
  EXPECT_EQ(getNum(hCll, CP_P2Max), before + 1000);
}

// With TempParamUpdate set, a primitive carries the current working values without activating
// them. The test also covers the refusal of physical changes and the receive-count check under
// functional addressing.
TEST_F(LinkComParamTest, TemporaryComParamsAndFunctionalAddressing) {
  start();
  const UNUM32 hCll = createLink(2);
  ASSERT_EQ(PDUConnect(hMod(), hCll), PDU_STATUS_NOERROR);
  m_module->mode = CFakeLinkModule::Mode::Manual;
  PDU_COP_CTRL_DATA ctrl = sendRecvCtrl();
  ctrl.TempParamUpdate = 1;

  // A changed application ComParam travels with the primitive only.
  const UNUM32 before = getNum(hCll, CP_P2Max);
  ASSERT_EQ(setNum(hCll, CP_P2Max, before + 500), PDU_STATUS_NOERROR);
  (void)startCop(hCll, PDU_COPT_SENDRECV, {1}, &ctrl);
  CFakeLinkModule::Taken t = m_module->waitTaken();
  ASSERT_TRUE(t.cop);
  UNUM32 v = 0;
  ASSERT_EQ(t.cop->comParams()->getNumeric(CP_P2Max, v), PDU_STATUS_NOERROR);
  EXPECT_EQ(v, before + 500);
  // The same ComParam still reads the old value in the link's active buffer, so the change reached
  // this primitive only.
  ASSERT_EQ(t.link->activeBuffer()->getNumeric(CP_P2Max, v), PDU_STATUS_NOERROR);
  EXPECT_EQ(v, before);
  t.link->complete(t.cop);

  // A changed physical ComParam is not allowed for it.
  ASSERT_EQ(setNum(hCll, CP_Baudrate, 250000), PDU_STATUS_NOERROR);
  (void)startCop(hCll, PDU_COPT_SENDRECV, {1}, &ctrl, PDU_ERR_TEMPPARAM_NOT_ALLOWED);

  // Functional addressing needs a receive count other than -1.
  ASSERT_EQ(setNum(hCll, CP_RequestAddrMode, 2), PDU_STATUS_NOERROR);
  // In Manual mode the test must take and complete this UPDATEPARAM itself, after checking the
  // taken primitive is the one just started. Once it completes, the functional request address
  // mode is active.
  const UNUM32 u = startCop(hCll, PDU_COPT_UPDATEPARAM);
  CFakeLinkModule::Taken tu = m_module->waitTaken();
  ASSERT_TRUE(tu.cop);
  EXPECT_EQ(tu.cop->hCoP(), u);
  tu.link->complete(tu.cop);
  // Of the two receive counts, only -1 is refused at start. The -2 start is accepted and stays
  // queued, untaken, in Manual mode.
  PDU_COP_CTRL_DATA endless = sendRecvCtrl(-1);
  (void)startCop(hCll, PDU_COPT_SENDRECV, {1}, &endless, PDU_ERR_INVALID_PARAMETERS);
  PDU_COP_CTRL_DATA all = sendRecvCtrl(-2);
  (void)startCop(hCll, PDU_COPT_SENDRECV, {1}, &all);
}

// The URID table comes back as an item the caller owns. Writing a changed copy back and reading
// again shows the change is kept on the link even before connect.
TEST_F(LinkComParamTest, UridTableGoesThroughTheWorkingBuffer) {
  start();
  const UNUM32 hCll = createLink(2);
  PDU_UNIQUE_RESP_ID_TABLE_ITEM* table = nullptr;
  ASSERT_EQ(PDUGetUniqueRespIdTable(hMod(), hCll, &table), PDU_STATUS_NOERROR);
  ASSERT_NE(table, nullptr);
  // At least one entry is required for the write to pUniqueData[0] below.
  ASSERT_GE(table->NumEntries, 1u);
  table->pUniqueData[0].UniqueRespIdentifier = 0x1234;
  EXPECT_EQ(PDUSetUniqueRespIdTable(hMod(), hCll, table), PDU_STATUS_NOERROR);
  (void)PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(table));
  table = nullptr;
  ASSERT_EQ(PDUGetUniqueRespIdTable(hMod(), hCll, &table), PDU_STATUS_NOERROR);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->pUniqueData[0].UniqueRespIdentifier, 0x1234u);
  (void)PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(table));
  // hCll + 7 names no link, so the export refuses it with PDU_ERR_INVALID_HANDLE.
  EXPECT_EQ(PDUGetUniqueRespIdTable(hMod(), hCll + 7, &table), PDU_ERR_INVALID_HANDLE);
}

}  // namespace
