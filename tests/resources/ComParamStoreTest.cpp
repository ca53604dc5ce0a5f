// The ComParam store of a link through the exports: get and set checks and
// their result codes, working and active buffers, TempParamUpdate rules,
// physical ComParams shared on a channel and their lock, URID tables.
#include <deque>

#include "pduapi/comparams/ProtocolCatalogue.h"
#include "pduapi/core/CComLogicalLink.h"
#include "pduapi/core/CComParams.h"
#include "tests/resources/ResourceTestSupport.h"

namespace kr7::test {
namespace {

// A URID table built from {id, value} numbers.
class TableBuilder {
 public:
  // Each item starts as a copy of the ComParam's template item and is pointed at its own value
  // kept in m_values; one inner vector of items is made per URID.
  TableBuilder& entry(UNUM32 urid, std::initializer_list<std::pair<UNUM32, UNUM32>> params) {
    m_urids.push_back(urid);
    m_items.emplace_back();
    for (auto [id, v] : params) {
      m_values.push_back(v);
      PDU_PARAM_ITEM item = findComParam(id)->templateItem();
      item.pComParamData = &m_values.back();
      m_items.back().push_back(item);
    }
    return *this;
  }
  // The entries are rebuilt on every call, so they point at the current buffers of m_items; call
  // this after the last entry. The returned table points into the builder, which must outlive
  // every use of it.
  PDU_UNIQUE_RESP_ID_TABLE_ITEM* get() {
    m_entries.clear();
    for (std::size_t i = 0; i < m_items.size(); ++i)
      m_entries.push_back({m_urids[i], static_cast<UNUM32>(m_items[i].size()), m_items[i].data()});
    m_table = {PDU_IT_UNIQUE_RESP_ID_TABLE, static_cast<UNUM32>(m_entries.size()), m_entries.data()};
    return &m_table;
  }

 private:
  // A deque is used because push_back keeps the addresses of earlier values valid, whereas a
  // vector could reallocate and leave earlier pComParamData pointers dangling.
  std::deque<UNUM32> m_values;
  // Runs in parallel with m_items: index i of both describes the same entry.
  std::vector<UNUM32> m_urids;
  std::vector<std::vector<PDU_PARAM_ITEM>> m_items;
  std::vector<PDU_ECU_UNIQUE_RESP_DATA> m_entries;
  PDU_UNIQUE_RESP_ID_TABLE_ITEM m_table{};
};

// The numeric default of a ComParam in a fresh set.
UNUM32 defaultOf(const AComParamSet& set, UNUM32 id) {
  UNUM32 v = 0xDEADBEEFu;
  // If the get is refused, the failure names the id and v comes back unchanged.
  EXPECT_EQ(set.getNumeric(id, v), PDU_STATUS_NOERROR) << id;
  return v;
}

class ComParamStoreTest : public ResourceTest {
 protected:
  // Runs an UPDATEPARAM (the fake back end completes it at once) and returns its events.
  std::vector<Ev> updateParams(UNUM32 hCll) {
    // drain removes the events it returns, so events from every poll are kept in all until a
    // FINISHED status arrives.
    UNUM32 hCoP = 0;
    EXPECT_EQ(startCop(hCll, PDU_COPT_UPDATEPARAM, &hCoP), PDU_STATUS_NOERROR);
    std::vector<Ev> all;
    waitUntil([&] {
      for (const Ev& e : drain(hCll)) all.push_back(e);
      return countOf(all, PDU_IT_STATUS, PDU_COPST_FINISHED) > 0;
    });
    return all;
  }

  // Reads the active buffer directly on the fake module's link. This differs from getNumber, which
  // the later tests show answering from the working buffer.
  UNUM32 activeNumber(UNUM32 hCll, UNUM32 id) {
    UNUM32 v = 0xDEADBEEFu;
    auto link = m_module->link(hCll);
    EXPECT_TRUE(link && link->activeBuffer());
    if (link && link->activeBuffer()) {
      EXPECT_EQ(link->activeBuffer()->getNumeric(id, v), PDU_STATUS_NOERROR);
    }
    return v;
  }
};

TEST_F(ComParamStoreTest, GetAnswersFromTheSetOfTheLayer) {
  start();
  // On this link, P2Max and P3Min come from the application set and the baud rate from the
  // physical set.
  const UNUM32 k = linkById(kKwpKLine1);  // KWP 2000 on K-Line
  const ComParamSets sets = makeComParamSets(0, false);
  const auto physical = makePhysicalComParamSet(2);
  ASSERT_TRUE(sets.application && physical);
  EXPECT_EQ(getNumber(k, CP_P2Max), defaultOf(*sets.application, CP_P2Max));
  EXPECT_EQ(getNumber(k, CP_Baudrate), defaultOf(*physical, CP_Baudrate));
  EXPECT_EQ(getNumber(k, CP_P3Min), defaultOf(*sets.application, CP_P3Min));

  const UNUM32 u = linkById(kUdsCan1);
  struct Case {
    UNUM32 id;
    T_PDU_ERROR expected;
  };
  // Ids that are not ComParams (240, 0xFFFFFFFF) and ComParams missing from the set are invalid
  // parameters; a unique-id ComParam is refused as not supported.
  for (const Case& c : {Case{240, PDU_ERR_INVALID_PARAMETERS}, Case{0xFFFFFFFFu, PDU_ERR_INVALID_PARAMETERS},
                        Case{CP_CanRespUSDTId, PDU_ERR_COMPARAM_NOT_SUPPORTED},          // unique-id: URID table only
                        Case{CP_DoIPLogicalGatewayAddress, PDU_ERR_INVALID_PARAMETERS},  // not in the set
                        Case{CP_Baudrate, PDU_STATUS_NOERROR}, Case{CP_P2Max, PDU_STATUS_NOERROR}}) {
    T_PDU_ERROR err = 0;
    (void)getNumber(u, c.id, &err);
    EXPECT_EQ(err, c.expected) << "ComParam " << c.id;
  }
  // A null out pointer is refused, and an unknown link handle leaves item null.
  EXPECT_EQ(PDUGetComParam(hMod(), u, CP_P2Max, nullptr), PDU_ERR_INVALID_PARAMETERS);
  PDU_PARAM_ITEM* item = nullptr;
  EXPECT_EQ(PDUGetComParam(hMod(), u + 5, CP_P2Max, &item), PDU_ERR_INVALID_HANDLE);
  EXPECT_EQ(item, nullptr);
}

TEST_F(ComParamStoreTest, SetChecksEveryItem) {
  start();
  const UNUM32 u = linkById(kUdsCan1);
  const UNUM32 before = getNumber(u, CP_P2Max);
  struct Case {
    const char* what;
    UNUM32 id;
    UNUM32 value;
    T_PDU_PT type;
    T_PDU_PC cls;
    T_PDU_ERROR expected;
  };
  // Each case is wrong in one respect only. P2Max 125000001 is refused while 125000000 is accepted
  // further down, so 125000000 is the highest value the set allows. StMin 0x80 is refused while
  // 0xF5 is accepted.
  const Case cases[] = {
      {"id 240", 240, 1, PDU_PT_UNUM32, PDU_PC_TIMING, PDU_ERR_INVALID_PARAMETERS},
      {"wrong type", CP_P2Max, 10, PDU_PT_UNUM8, PDU_PC_TIMING, PDU_ERR_INVALID_PARAMETERS},
      {"wrong class", CP_P2Max, 10, PDU_PT_UNUM32, PDU_PC_COM, PDU_ERR_INVALID_PARAMETERS},
      {"above range", CP_P2Max, 125000001, PDU_PT_UNUM32, PDU_PC_TIMING, PDU_ERR_INVALID_PARAMETERS},
      {"not in the set", CP_DoIPLogicalGatewayAddress, 1, PDU_PT_UNUM32, PDU_PC_COM, PDU_ERR_INVALID_PARAMETERS},
      {"unique id", CP_CanRespUSDTId, 0x7E8, PDU_PT_UNUM32, PDU_PC_UNIQUE_ID, PDU_ERR_COMPARAM_NOT_SUPPORTED},
      {"StMin gap", CP_StMin, 0x80, PDU_PT_UNUM32, PDU_PC_TIMING, PDU_ERR_INVALID_PARAMETERS},
  };
  for (const Case& c : cases) EXPECT_EQ(setNumber(u, c.id, c.value, c.type, c.cls), c.expected) << c.what;
  EXPECT_EQ(getNumber(u, CP_P2Max), before);  // refused values leave the store unchanged

  EXPECT_EQ(PDUSetComParam(hMod(), u, nullptr), PDU_ERR_INVALID_PARAMETERS);
  UNUM32 v = 5;
  // The item type is RESULT instead of PARAM, while everything else matches.
  PDU_PARAM_ITEM wrongItemType{PDU_IT_RESULT, CP_P2Max, PDU_PT_UNUM32, PDU_PC_TIMING, &v};
  EXPECT_EQ(PDUSetComParam(hMod(), u, &wrongItemType), PDU_ERR_INVALID_PARAMETERS);

  EXPECT_EQ(setNumber(u, CP_P2Max, 125000000), PDU_STATUS_NOERROR);
  EXPECT_EQ(getNumber(u, CP_P2Max), 125000000u);
  EXPECT_EQ(setNumber(u, CP_StMin, 0xF5), PDU_STATUS_NOERROR);
  EXPECT_EQ(getNumber(u, CP_StMin), 0xF5u);
  EXPECT_EQ(setNumber(u, CP_Baudrate, 250000), PDU_STATUS_NOERROR);
  EXPECT_EQ(getNumber(u, CP_Baudrate), 250000u);
}

TEST_F(ComParamStoreTest, WorkingBufferBecomesActiveOnUpdateAndComesBackOnRestore) {
  start();
  const UNUM32 u = connectedLink(kUdsCan1);
  const UNUM32 original = getNumber(u, CP_P2Max);
  ASSERT_EQ(setNumber(u, CP_P2Max, original + 1000), PDU_STATUS_NOERROR);
  // The set changed only the working buffer; getNumber shows the new value while the active buffer
  // keeps the old one.
  EXPECT_EQ(activeNumber(u, CP_P2Max), original);  // communication still uses the old value
  const std::vector<Ev> evs = updateParams(u);
  EXPECT_EQ(countOf(evs, PDU_IT_ERROR, PDU_ERR_EVT_INIT_ERROR), 0u);
  EXPECT_EQ(activeNumber(u, CP_P2Max), original + 1000);

  ASSERT_EQ(setNumber(u, CP_P2Max, original + 2000), PDU_STATUS_NOERROR);
  UNUM32 hCoP = 0;
  // RESTORE_PARAM copies the active value (original + 1000) back over the pending original + 2000.
  // It runs as a primitive, so the test waits for the change.
  ASSERT_EQ(startCop(u, PDU_COPT_RESTORE_PARAM, &hCoP), PDU_STATUS_NOERROR);
  ASSERT_TRUE(waitUntil([&] { return getNumber(u, CP_P2Max) == original + 1000; }));
  EXPECT_EQ(activeNumber(u, CP_P2Max), original + 1000);
}

TEST_F(ComParamStoreTest, TempParamUpdateRefusesPhysicalTesterPresentAndUridChanges) {
  start();
  const UNUM32 u = connectedLink(kUdsCan1);
  PDU_COP_CTRL_DATA temp = sendRecvCtrl(1);

  struct Change {
    const char* what;
    std::function<T_PDU_ERROR()> apply;
  };
  TableBuilder uridTable;
  uridTable.entry(1, {{CP_CanPhysReqId, 0x7E0}, {CP_CanRespUSDTId, 0x7E8}});
  // Each change is accepted when set; only the start of a SENDRECV with this control data is
  // refused, and only while the change is pending in the working buffer.
  const Change refused[] = {
      {"physical", [&] { return setNumber(u, CP_Baudrate, 250000); }},
      {"tester present", [&] { return setNumber(u, CP_TesterPresentTime, getNumber(u, CP_TesterPresentTime) + 1000); }},
      {"URID table", [&] { return PDUSetUniqueRespIdTable(hMod(), u, uridTable.get()); }},
  };
  for (const Change& c : refused) {
    ASSERT_EQ(c.apply(), PDU_STATUS_NOERROR) << c.what;
    EXPECT_EQ(startCop(u, PDU_COPT_SENDRECV, nullptr, &temp), PDU_ERR_TEMPPARAM_NOT_ALLOWED) << c.what;
    (void)updateParams(u);
    // Once active, the change no longer stands in the way.
    UNUM32 hCoP = 0;
    // This start passes hCoP and waits for FINISHED so that no primitive is left running before
    // the next change.
    EXPECT_EQ(startCop(u, PDU_COPT_SENDRECV, &hCoP, &temp), PDU_STATUS_NOERROR) << c.what;
    (void)waitUntil([&] { return countOf(drain(u), PDU_IT_STATUS, PDU_COPST_FINISHED) > 0; });
  }

  // A change of an application ComParam is taken for that primitive only.
  const UNUM32 active = activeNumber(u, CP_P2Max);
  ASSERT_EQ(setNumber(u, CP_P2Max, active + 500), PDU_STATUS_NOERROR);
  // In Manual mode the fake module holds the primitive, so the test can inspect its ComParams
  // before completing it.
  m_module->mode = CFakeLinkModule::Mode::Manual;
  ASSERT_EQ(startCop(u, PDU_COPT_SENDRECV, nullptr, &temp), PDU_STATUS_NOERROR);
  CFakeLinkModule::Taken t = m_module->waitTaken();
  ASSERT_TRUE(t.cop && t.cop->comParams());
  UNUM32 v = 0;
  EXPECT_EQ(t.cop->comParams()->getNumeric(CP_P2Max, v), PDU_STATUS_NOERROR);
  // The primitive carries the working value, active + 500, while the link's active buffer below
  // stays unchanged.
  EXPECT_EQ(v, active + 500);
  EXPECT_EQ(activeNumber(u, CP_P2Max), active);
  t.link->complete(t.cop);
}

TEST_F(ComParamStoreTest, PhysicalComParamsAreSharedOnTheChannelAndHonourTheLock) {
  start();
  const UNUM32 a = connectedLink(kUdsCan1);
  const UNUM32 b = connectedLink(kKwpCan1);        // same channel
  const UNUM32 other = connectedLink(kUdsCan2Ls);  // another channel
  // The count is compared with its value at this point, so that changes made while connecting are
  // not counted.
  const int changesAtStart = m_module->physicalChanges.load();
  const UNUM32 baud = getNumber(b, CP_Baudrate);

  ASSERT_EQ(setNumber(a, CP_Baudrate, 250000), PDU_STATUS_NOERROR);
  const std::vector<Ev> evA = updateParams(a);
  EXPECT_EQ(countOf(evA, PDU_IT_ERROR, PDU_ERR_EVT_RSC_LOCKED), 0u);
  EXPECT_EQ(m_module->physicalChanges.load(), changesAtStart + 1);
  // Only b, on the same channel, is told of the change; the link on the other channel is not.
  EXPECT_EQ(countOf(drain(b), PDU_IT_INFO, PDU_INFO_PHYS_COMPARAM_CHG), 1u);
  EXPECT_EQ(countOf(drain(other), PDU_IT_INFO, PDU_INFO_PHYS_COMPARAM_CHG), 0u);
  EXPECT_EQ(getNumber(b, CP_Baudrate), 250000u);
  // Proves the new value really differs from b's starting value, so the check above shows a
  // change.
  EXPECT_NE(baud, 250000u);

  // Writing the same values again changes nothing and tells nobody.
  (void)updateParams(a);
  EXPECT_EQ(countOf(drain(b), PDU_IT_INFO, PDU_INFO_PHYS_COMPARAM_CHG), 0u);

  // b holds the physical ComParams: a's change is refused and a takes the channel's values.
  ASSERT_EQ(PDULockResource(hMod(), b, 1), PDU_STATUS_NOERROR);
  (void)drain(a);
  ASSERT_EQ(setNumber(a, CP_Baudrate, 125000), PDU_STATUS_NOERROR);
  const std::vector<Ev> refused = updateParams(a);
  // a's update fails with RSC_LOCKED, and a's active buffer takes the channel's 250000 instead of
  // its own 125000.
  EXPECT_EQ(countOf(refused, PDU_IT_ERROR, PDU_ERR_EVT_RSC_LOCKED), 1u);
  EXPECT_EQ(getNumber(b, CP_Baudrate), 250000u);
  EXPECT_EQ(activeNumber(a, CP_Baudrate), 250000u);

  // The lock owner may change them.
  ASSERT_EQ(setNumber(b, CP_Baudrate, 500000), PDU_STATUS_NOERROR);
  EXPECT_EQ(countOf(updateParams(b), PDU_IT_ERROR, PDU_ERR_EVT_RSC_LOCKED), 0u);
  EXPECT_EQ(countOf(drain(a), PDU_IT_INFO, PDU_INFO_PHYS_COMPARAM_CHG), 1u);
  EXPECT_EQ(getNumber(a, CP_Baudrate), 500000u);
}

TEST_F(ComParamStoreTest, UridTableRulesThroughTheExports) {
  start();
  const UNUM32 u = linkById(kUdsCan1);
  PDU_UNIQUE_RESP_ID_TABLE_ITEM* got = nullptr;
  ASSERT_EQ(PDUGetUniqueRespIdTable(hMod(), u, &got), PDU_STATUS_NOERROR);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->NumEntries, 1u);
  // The table returned by get is owned by the caller and is freed with PDUDestroyItem.
  EXPECT_EQ(PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(got)), PDU_STATUS_NOERROR);

  // Two entries with the same response id are accepted (with a warning).
  TableBuilder two;
  two.entry(1, {{CP_CanPhysReqId, 0x7E0}, {CP_CanRespUSDTId, 0x7E8}})
      .entry(2, {{CP_CanPhysReqId, 0x7E1}, {CP_CanRespUSDTId, 0x7E8}});
  ASSERT_EQ(PDUSetUniqueRespIdTable(hMod(), u, two.get()), PDU_STATUS_NOERROR);

  TableBuilder sameIds;  // USDT and UUDT equal in one entry
  sameIds.entry(3, {{CP_CanRespUSDTId, 0x7E9}, {CP_CanRespUUDTId, 0x7E9}});
  EXPECT_EQ(PDUSetUniqueRespIdTable(hMod(), u, sameIds.get()), PDU_ERR_INVALID_PARAMETERS);
  TableBuilder notUniqueId;  // a transport ComParam of another class
  notUniqueId.entry(4, {{CP_BlockSize, 8}});
  EXPECT_EQ(PDUSetUniqueRespIdTable(hMod(), u, notUniqueId.get()), PDU_ERR_COMPARAM_NOT_SUPPORTED);
  TableBuilder unknown;  // not a ComParam of the set
  unknown.entry(5, {{CP_DoIPLogicalEcuAddress, 0x10}});
  EXPECT_EQ(PDUSetUniqueRespIdTable(hMod(), u, unknown.get()), PDU_ERR_INVALID_PARAMETERS);
  TableBuilder outOfRange;  // a valid entry followed by a refused one refuses the whole table
  // Entry 6 alone would be accepted, but the extended address 256 in entry 7 is out of range, so
  // the whole table is refused.
  outOfRange.entry(6, {{CP_CanRespUSDTId, 0x7EA}}).entry(7, {{CP_CanRespUSDTExtAddr, 256}});
  EXPECT_EQ(PDUSetUniqueRespIdTable(hMod(), u, outOfRange.get()), PDU_ERR_INVALID_PARAMETERS);
  EXPECT_EQ(PDUSetUniqueRespIdTable(hMod(), u, nullptr), PDU_ERR_INVALID_PARAMETERS);
  EXPECT_EQ(PDUGetUniqueRespIdTable(hMod(), u, nullptr), PDU_ERR_INVALID_PARAMETERS);

  // The refused tables left the accepted one in place.
  got = nullptr;
  ASSERT_EQ(PDUGetUniqueRespIdTable(hMod(), u, &got), PDU_STATUS_NOERROR);
  ASSERT_NE(got, nullptr);
  ASSERT_EQ(got->NumEntries, 2u);
  EXPECT_EQ(got->pUniqueData[0].UniqueRespIdentifier, 1u);
  EXPECT_EQ(got->pUniqueData[1].UniqueRespIdentifier, 2u);
  EXPECT_EQ(PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(got)), PDU_STATUS_NOERROR);
  auto link = m_module->link(u);
  UNUM32 v = 0;
  // The first argument selects an entry by position: position 1 gives 0x7E1 from URID 2, and
  // position 2 fails because the table has two entries.
  EXPECT_EQ(link->workingBuffer()->getUridEntryValue(1, CP_CanPhysReqId, v), PDU_STATUS_NOERROR);
  EXPECT_EQ(v, 0x7E1u);
  EXPECT_NE(link->workingBuffer()->getUridEntryValue(2, CP_CanPhysReqId, v), PDU_STATUS_NOERROR);

  // TP 2.0 links have exactly one entry.
  const UNUM32 tp20 = linkById(kTp20Can1);
  TableBuilder tpTwo;
  tpTwo.entry(1, {{CPM_QBTP_PhysReqIdSetup, 0x200}}).entry(2, {{CPM_QBTP_PhysReqIdSetup, 0x201}});
  // Two entries on a TP 2.0 link fail with FCT_FAILED rather than INVALID_PARAMETERS.
  EXPECT_EQ(PDUSetUniqueRespIdTable(hMod(), tp20, tpTwo.get()), PDU_ERR_FCT_FAILED);
}

TEST(ComParamStore, AStoreForAnUnknownProtocolHasNoSets) {
  const CProtocolCatalogueSets sets;
  // The catalogue sets are empty, so the store has no sets. Every real id is then not supported,
  // while a non-ComParam id stays an invalid parameter.
  const auto store = CComParams::make(&sets, MODULE_TYPE_KDT7302, 42, 0x100B0000, nullptr, {});
  ASSERT_TRUE(store);
  EXPECT_FALSE(store->hasSets());
  for (UNUM32 id : {CP_P2Max, CP_Baudrate, CP_BlockSize}) {
    PDU_PARAM_ITEM* item = nullptr;
    EXPECT_EQ(store->getComParam(id, &item), PDU_ERR_COMPARAM_NOT_SUPPORTED);
    EXPECT_EQ(item, nullptr);
  }
  PDU_PARAM_ITEM* item = nullptr;
  EXPECT_EQ(store->getComParam(240, &item), PDU_ERR_INVALID_PARAMETERS);
  EXPECT_FALSE(store->isChanged(5));
  EXPECT_TRUE(store->checkIntegrity());
}

TEST(ComParamStore, CompareParamItemByDataType) {
  UNUM32 a = 5, b = 5, c = 6;
  PDU_PARAM_ITEM x{PDU_IT_PARAM, CP_P2Max, PDU_PT_UNUM32, PDU_PC_TIMING, &a};
  PDU_PARAM_ITEM y{PDU_IT_PARAM, CP_P2Max, PDU_PT_UNUM32, PDU_PC_TIMING, &b};
  PDU_PARAM_ITEM z{PDU_IT_PARAM, CP_P2Max, PDU_PT_UNUM32, PDU_PC_TIMING, &c};
  EXPECT_TRUE(CComParams::compareParamItem(&x, &y));
  EXPECT_FALSE(CComParams::compareParamItem(&x, &z));
  UNUM8 b1[4] = {1, 2, 3, 9};
  UNUM8 b2[8] = {1, 2, 3, 7, 7, 7, 7, 7};
  PDU_PARAM_BYTEFIELD_DATA f1{4, 3, b1};
  PDU_PARAM_BYTEFIELD_DATA f2{8, 3, b2};
  PDU_PARAM_ITEM bx{PDU_IT_PARAM, CP_TesterPresentMessage, PDU_PT_BYTEFIELD, PDU_PC_TESTER_PRESENT, &f1};
  PDU_PARAM_ITEM by{PDU_IT_PARAM, CP_TesterPresentMessage, PDU_PT_BYTEFIELD, PDU_PC_TESTER_PRESENT, &f2};
  // Only the used bytes are compared: both items use 3 bytes, {1, 2, 3}, so the different buffer
  // sizes and the later bytes do not matter.
  EXPECT_TRUE(CComParams::compareParamItem(&bx, &by));  // used bytes only
  f2.ParamActLen = 4;
  // Once f2 reports 4 used bytes, the two items no longer compare equal.
  EXPECT_FALSE(CComParams::compareParamItem(&bx, &by));
  PDU_PARAM_ITEM nx{PDU_IT_PARAM, CP_P2Max, PDU_PT_UNUM32, PDU_PC_TIMING, nullptr};
  PDU_PARAM_ITEM ny{PDU_IT_PARAM, CP_P2Max, PDU_PT_UNUM32, PDU_PC_TIMING, nullptr};
  // Two items with null data compare equal; null against non-null compares unequal.
  EXPECT_TRUE(CComParams::compareParamItem(&nx, &ny));
  EXPECT_FALSE(CComParams::compareParamItem(&nx, &x));
  PDU_PARAM_ITEM odd{PDU_IT_PARAM, CP_P2Max, 0x777, PDU_PC_TIMING, &a};
  // An unlisted data type compares unequal, even though the data pointer is the same as in an item
  // that matches.
  EXPECT_FALSE(CComParams::compareParamItem(&odd, &y));
}

}  // namespace
}  // namespace kr7::test
