// URID tables of the transport sets.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "ComParamTestUtil.h"
#include "pduapi/comparams/AComParamSetTLTPX.h"
#include "pduapi/core/CLog.h"
#include "tests/support/TempRoot.h"

namespace kr7 {
namespace {

using test::hex;
using test::num;
using test::toHex;

// A URID table built from {id, value} numbers.
class TableBuilder {
 public:
  // Appends one URID entry. Each value goes into m_values, and a copy of the ComParam's template
  // item is pointed at it, so type, class and data type match the ComParam.
  TableBuilder& entry(std::uint32_t urid, std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> params) {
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
  // Rebuilds the entry array and table header from the current storage on every call, so entries
  // added after get() need another get(). The returned table points into this builder and stays
  // valid only while the builder lives unchanged.
  PDU_UNIQUE_RESP_ID_TABLE_ITEM* get() {
    m_entries.clear();
    for (std::size_t i = 0; i < m_items.size(); ++i)
      m_entries.push_back({m_urids[i], static_cast<UNUM32>(m_items[i].size()), m_items[i].data()});
    m_table = {PDU_IT_UNIQUE_RESP_ID_TABLE, static_cast<UNUM32>(m_entries.size()), m_entries.data()};
    return &m_table;
  }
  // Gives access to one entry's items so a test can alter them before calling get().
  std::vector<PDU_PARAM_ITEM>& items(std::size_t entry) { return m_items[entry]; }

 private:
  // This is a deque so that push_back keeps the addresses of earlier values valid, because the
  // items hold pointers to them.
  std::deque<UNUM32> m_values;
  std::vector<std::uint32_t> m_urids;
  // Holds one item vector per entry, matched to m_urids by index.
  std::vector<std::vector<PDU_PARAM_ITEM>> m_items;
  std::vector<PDU_ECU_UNIQUE_RESP_DATA> m_entries;
  PDU_UNIQUE_RESP_ID_TABLE_ITEM m_table{};
};

// The log written during a test, at WARNING and above.
class LogCapture {
 public:
  // Opens the log in a temporary directory at WARNING level. It then takes the file name CLog
  // reports as active, so text() reads the file actually written.
  LogCapture() : m_file(m_root.base() / "comparams.log") {
    EXPECT_TRUE(CLog::instance()->openLog(m_file.string(), "WARNING", "1", "on", 0));
    m_file = CLog::instance()->activeFileName();
  }
  // The log is a single process-wide instance, so it is closed when the capture ends.
  ~LogCapture() { CLog::instance()->close(); }
  // Reads the whole file as written so far, anew on each call.
  std::string text() const {
    std::ifstream in(m_file);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  test::TempRoot m_root;
  std::filesystem::path m_file;
};

// A fresh set of this class has one entry, with identifier 0xFFFFFFFE, listing the nine unique-id
// ComParams in the order shown. Index 5 is CP_CanRespUSDTId, holding the same 2024 that
// getComParam with false returns.
TEST(UridTable, InitialTableHoldsEveryUniqueIdComParam) {
  auto s = test::makeSet("CCP_ISO15765_2");
  test::UridTablePtr t;
  ASSERT_EQ(s->getUniqueRespIdTable(&t.p), PDU_STATUS_NOERROR);
  ASSERT_EQ(t.p->ItemType, static_cast<T_PDU_IT>(PDU_IT_UNIQUE_RESP_ID_TABLE));
  ASSERT_EQ(t.p->NumEntries, 1u);
  const PDU_ECU_UNIQUE_RESP_DATA& e = t.p->pUniqueData[0];
  EXPECT_EQ(e.UniqueRespIdentifier, 0xFFFFFFFEu);
  const std::uint32_t ids[] = {CP_CanPhysReqExtAddr,  CP_CanPhysReqFormat,  CP_CanPhysReqId,
                               CP_CanRespUSDTExtAddr, CP_CanRespUSDTFormat, CP_CanRespUSDTId,
                               CP_CanRespUUDTExtAddr, CP_CanRespUUDTFormat, CP_CanRespUUDTId};
  ASSERT_EQ(e.NumParamItems, std::size(ids));
  for (std::size_t i = 0; i < std::size(ids); ++i) EXPECT_EQ(e.pParams[i].ComParamId, ids[i]);
  EXPECT_EQ(*static_cast<UNUM32*>(e.pParams[5].pComParamData), 2024u);
  EXPECT_EQ(s->getUniqueRespIdTable(nullptr), PDU_ERR_INVALID_PARAMETERS);
}

// Two entries sharing the USDT id 0x7E8 are stored, and only a warning is logged.
TEST(UridTable, DuplicateResponseIdsAreAcceptedWithAWarning) {
  LogCapture log;
  auto s = test::makeSet("CCP_ISO15765_2");
  // The mark is cleared first, so isUridChanged afterwards reflects only this table.
  s->clearUridChanged();
  TableBuilder b;
  b.entry(1, {{CP_CanPhysReqId, 0x7E0}, {CP_CanRespUSDTId, 0x7E8}})
      .entry(2, {{CP_CanPhysReqId, 0x7E1}, {CP_CanRespUSDTId, 0x7E8}});
  EXPECT_EQ(s->setUniqueRespIdTable(b.get()), PDU_STATUS_NOERROR);
  EXPECT_TRUE(s->isUridChanged());
  EXPECT_NE(log.text().find("Duplicate response Id's found in URID table"), std::string::npos) << log.text();

  // Both entries go to the VCI; what an entry leaves out comes from the set.
  std::vector<std::uint8_t> out;
  // mapURIDTable returns the number of entries written into out. ComParams an entry leaves out are
  // filled from the set's values.
  EXPECT_EQ(s->mapURIDTable(out), 2u);
  EXPECT_EQ(toHex(out), toHex(hex("00000001 00 05 000007E0 00 05 000007E8 00 00 FFFFFFFF"
                                  "00000002 00 05 000007E1 00 05 000007E8 00 00 FFFFFFFF")));
  // The same table again changes nothing.
  s->clearUridChanged();
  // Setting an identical table leaves the URID changed mark clear.
  EXPECT_EQ(s->setUniqueRespIdTable(b.get()), PDU_STATUS_NOERROR);
  EXPECT_FALSE(s->isUridChanged());
}

// Each row puts one bad ComParam into the second entry, after a valid first entry. The whole table
// is refused, the URID mark stays clear, and the set keeps its single initial entry.
TEST(UridTable, RefusedTablesLeaveTheSetUnchanged) {
  struct Row {
    const char* what;
    std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> params;
    T_PDU_ERROR rc;
  };
  // Equal USDT and UUDT ids conflict. A ComParam that is not a unique-id one is not supported,
  // while one absent from the set or out of range is invalid. Three response ids in one entry are
  // refused.
  const Row rows[] = {
      {"USDT equals UUDT", {{CP_CanRespUSDTId, 0x7E8}, {CP_CanRespUUDTId, 0x7E8}}, PDU_ERR_INVALID_PARAMETERS},
      {"not a unique-id ComParam", {{CP_CanFuncReqId, 0x7DF}}, PDU_ERR_COMPARAM_NOT_SUPPORTED},
      {"not in the set", {{CP_P2Max, 1000}}, PDU_ERR_INVALID_PARAMETERS},
      {"out of range", {{CP_CanRespUSDTFormat, 16}}, PDU_ERR_INVALID_PARAMETERS},
      {"three response ids",
       {{CP_CanRespUSDTId, 1}, {CP_CanRespUUDTId, 2}, {CP_CanRespUSDTId, 3}},
       PDU_ERR_INVALID_PARAMETERS},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    auto s = test::makeSet("CCP_ISO15765_2");
    s->clearUridChanged();
    TableBuilder b;
    b.entry(7, {{CP_CanPhysReqId, 0x7E0}}).entry(8, r.params);
    EXPECT_EQ(s->setUniqueRespIdTable(b.get()), r.rc);
    EXPECT_FALSE(s->isUridChanged());
    EXPECT_EQ(s->uridEntryCount(), 1u);
  }
  // A later valid ComParam does not rescue the table.
  auto s = test::makeSet("CCP_ISO15765_2");
  TableBuilder b;
  // The bad P2Max comes before a valid USDT id, and the entry is still refused.
  b.entry(1, {{CP_P2Max, 1}, {CP_CanRespUSDTId, 0x7E8}});
  EXPECT_EQ(s->setUniqueRespIdTable(b.get()), PDU_ERR_INVALID_PARAMETERS);
  // A null table and a table with zero entries are refused as well.
  EXPECT_EQ(s->setUniqueRespIdTable(nullptr), PDU_ERR_INVALID_PARAMETERS);
  PDU_UNIQUE_RESP_ID_TABLE_ITEM empty{PDU_IT_UNIQUE_RESP_ID_TABLE, 0, nullptr};
  EXPECT_EQ(s->setUniqueRespIdTable(&empty), PDU_ERR_INVALID_PARAMETERS);
}

TEST(UridTable, NoneForTheAbsentIdentifier) {
  // 0xFFFFFFFF is "no identifier": equal values there are no conflict.
  auto s = test::makeSet("CCP_ISO15765_2");
  TableBuilder b;
  b.entry(1, {{CP_CanRespUSDTId, 0xFFFFFFFF}, {CP_CanRespUUDTId, 0xFFFFFFFF}});
  EXPECT_EQ(s->setUniqueRespIdTable(b.get()), PDU_STATUS_NOERROR);
}

// This set accepts 255 entries but refuses 256. Each mapped entry takes 16 bytes here, so 255
// entries make 4080 bytes.
TEST(UridTable, AVciBlockCarriesAtMost255Entries) {
  auto s = test::makeSet("CCP_ISO11898_RAW_2");
  TableBuilder b;
  for (std::uint32_t i = 0; i < 256; ++i) b.entry(i, {{CP_CanRespUUDTId, 0x100 + i}});
  EXPECT_EQ(s->setUniqueRespIdTable(b.get()), PDU_ERR_INVALID_PARAMETERS);
  TableBuilder ok;
  for (std::uint32_t i = 0; i < 255; ++i) ok.entry(i, {{CP_CanRespUUDTId, 0x100 + i}});
  ASSERT_EQ(s->setUniqueRespIdTable(ok.get()), PDU_STATUS_NOERROR);
  std::vector<std::uint8_t> out;
  EXPECT_EQ(s->mapURIDTable(out), 255u);
  EXPECT_EQ(out.size(), 255u * 16u);
}

// Entry 1 holds no ComParams, so only entry 2 reaches the output and the count is 1.
TEST(UridTable, EntriesWithoutComParamsAreNotSent) {
  auto s = test::makeSet("CCP_ISO14230_2");
  TableBuilder b;
  b.entry(1, {}).entry(2, {{CP_EcuRespSourceAddress, 0x28}});
  ASSERT_EQ(s->setUniqueRespIdTable(b.get()), PDU_STATUS_NOERROR);
  std::vector<std::uint8_t> out;
  EXPECT_EQ(s->mapURIDTable(out), 1u);
  EXPECT_EQ(toHex(out), "00 00 00 02 28 C0 F1 80");
  std::vector<std::uint8_t> message{0xAB};
  // writeUridBlock appends after what message already holds and returns the number of entries
  // written.
  EXPECT_EQ(s->writeUridBlock(message), 1u);
  EXPECT_EQ(toHex(message), "AB 01 00 00 00 02 28 C0 F1 80");  // count byte, then the entries
}

// The TP20 set takes exactly one entry. Two entries fail as a function error, a foreign ComParam
// is not supported, and a ComParam repeated in the entry is invalid. None of these change the
// stored 1856.
TEST(UridTable, Tp20HasExactlyOneEntry) {
  auto s = test::makeSet("CCP_QB2000_TP20_2");
  TableBuilder two;
  two.entry(1, {{CPM_QBTP_PhysReqIdCon, 0x300}}).entry(2, {{CPM_QBTP_PhysReqIdCon, 0x301}});
  EXPECT_EQ(s->setUniqueRespIdTable(two.get()), PDU_ERR_FCT_FAILED);

  TableBuilder unknown;
  unknown.entry(1, {{CP_CanRespUSDTId, 0x7E8}});
  EXPECT_EQ(s->setUniqueRespIdTable(unknown.get()), PDU_ERR_COMPARAM_NOT_SUPPORTED);
  TableBuilder dup;
  dup.entry(1, {{CPM_QBTP_PhysReqIdCon, 0x300}, {CPM_QBTP_PhysReqIdCon, 0x301}});
  EXPECT_EQ(s->setUniqueRespIdTable(dup.get()), PDU_ERR_INVALID_PARAMETERS);
  EXPECT_EQ(num(*s, CPM_QBTP_PhysReqIdCon), 1856u);

  s->clearUridChanged();
  s->clearChanged();
  TableBuilder one;
  one.entry(0x11, {{CPM_QBTP_PhysReqIdCon, 0x300}});
  // The accepted entry sets only the URID mark, not the ComParam changed mark. The table then
  // lists six ComParams although the entry named one.
  ASSERT_EQ(s->setUniqueRespIdTable(one.get()), PDU_STATUS_NOERROR);
  EXPECT_TRUE(s->isUridChanged());
  EXPECT_FALSE(s->isChanged());
  test::UridTablePtr t;
  ASSERT_EQ(s->getUniqueRespIdTable(&t.p), PDU_STATUS_NOERROR);
  ASSERT_EQ(t.p->NumEntries, 1u);
  EXPECT_EQ(t.p->pUniqueData[0].UniqueRespIdentifier, 0x11u);
  EXPECT_EQ(t.p->pUniqueData[0].NumParamItems, 6u);
  std::vector<std::uint8_t> out;
  EXPECT_EQ(s->mapURIDTable(out), 1u);
  EXPECT_EQ(toHex(out), toHex(hex("00000011 01 00 00000300 00000200 00000300 00000201")));
}

// unmapURIDTable takes an entry count and the VCI's bytes, and it stores nothing unless the count
// is 1. With a count of 1, 0x300 and 0x301 from the bytes become 768 and 769.
TEST(UridTable, TpTransportSetsTakeTheVcisEntryBack) {
  auto s = test::makeSet("CCP_QB2000_TP20_2");
  s->clearUridChanged();
  const auto entry = hex("00000005 01 00 00000300 00000200 00000301 00000201");
  s->unmapURIDTable(2, entry);  // wrong count: nothing stored
  EXPECT_EQ(num(*s, CPM_QBTP_PhysReqIdCon), 1856u);
  s->unmapURIDTable(1, entry);
  EXPECT_EQ(num(*s, CPM_QBTP_PhysReqIdCon), 768u);
  EXPECT_EQ(num(*s, CPM_QBTP_PhysRespIdCon), 769u);
  // Loading the VCI's entry does not set the URID mark, and mapping it afterwards gives the same
  // bytes back.
  EXPECT_FALSE(s->isUridChanged());
  std::vector<std::uint8_t> out;
  s->mapURIDTable(out);
  EXPECT_EQ(toHex(out), toHex(entry));
  // A short entry is ignored.
  s->unmapURIDTable(1, std::span(entry).first(10));
  EXPECT_EQ(num(*s, CPM_QBTP_PhysReqIdCon), 768u);
}

// On TP16, unique-id ComParams go through setComParam and getComParam directly. A change sets the
// out flag and the URID mark, but not the ComParam changed mark.
TEST(UridTable, TpTransportSetsTakeUniqueIdComParamsDirectly) {
  auto s = test::makeSet("CCP_QB2000_TP16_2");
  s->clearChanged();
  s->clearUridChanged();
  test::NumItem con(CPM_QBTP_PhysReqIdCon, 0x742);
  bool changed = false;
  ASSERT_EQ(s->setComParam(&con.item, &changed), PDU_STATUS_NOERROR);
  EXPECT_TRUE(changed);
  EXPECT_TRUE(s->isUridChanged());
  EXPECT_FALSE(s->isChanged());
  test::ParamItemPtr out;
  ASSERT_EQ(s->getComParam(CPM_QBTP_PhysReqIdCon, &out.p), PDU_STATUS_NOERROR);
  EXPECT_EQ(*static_cast<UNUM32*>(out.p->pComParamData), 0x742u);
  // 3 is out of range for CPM_QBTP_PhysIdFormat, and CP_CanRespUSDTId is not a ComParam of this
  // set.
  test::NumItem range(CPM_QBTP_PhysIdFormat, 3);
  EXPECT_EQ(s->setComParam(&range.item, &changed), PDU_ERR_INVALID_PARAMETERS);
  test::NumItem foreign(CP_CanRespUSDTId, 1);
  EXPECT_EQ(s->setComParam(&foreign.item, &changed), PDU_ERR_COMPARAM_NOT_SUPPORTED);
}

// The monitoring set has no table, so both calls fail as a function error.
TEST(UridTable, SetsWithoutATable) {
  auto mon = test::makeSet("CCP_MONITORING");
  test::UridTablePtr t;
  EXPECT_EQ(mon->getUniqueRespIdTable(&t.p), PDU_ERR_FCT_FAILED);
  TableBuilder b;
  b.entry(1, {});
  EXPECT_EQ(mon->setUniqueRespIdTable(b.get()), PDU_ERR_FCT_FAILED);

  // For these three classes the table is fixed: one entry with identifier 0xFFFFFFFE and no
  // ComParams. A new table is accepted, but nothing is mapped for the VCI.
  for (const char* cls : {"CCP_KW1281_2", "CCP_KW71_2", "CCP_VelkorAnalogSignals_2"}) {
    SCOPED_TRACE(cls);
    auto s = test::makeSet(cls);
    EXPECT_EQ(s->getUniqueRespIdTable(nullptr), PDU_ERR_INVALID_PARAMETERS);
    test::UridTablePtr fixed;
    ASSERT_EQ(s->getUniqueRespIdTable(&fixed.p), PDU_STATUS_NOERROR);
    ASSERT_EQ(fixed.p->NumEntries, 1u);
    EXPECT_EQ(fixed.p->pUniqueData[0].UniqueRespIdentifier, 0xFFFFFFFEu);
    EXPECT_EQ(fixed.p->pUniqueData[0].NumParamItems, 0u);
    TableBuilder any;
    any.entry(3, {{CP_CanRespUSDTId, 1}});
    EXPECT_EQ(s->setUniqueRespIdTable(any.get()), PDU_STATUS_NOERROR);
    std::vector<std::uint8_t> out;
    EXPECT_EQ(s->mapURIDTable(out), 0u);
    EXPECT_TRUE(out.empty());
  }
  // Application sets have no URID table at all.
  auto app = test::makeSet("CCP_ISO15765_3");
  // Application sets fail as a function error, just like monitoring.
  EXPECT_EQ(app->getUniqueRespIdTable(&t.p), PDU_ERR_FCT_FAILED);
}

// The DoIP set keeps a given table in entry order, and it can be read back through uridTable().
TEST(UridTable, DoIpTableIsKeptForTheBackEnd) {
  auto s = test::makeSet("CCP_ISO13400_2");
  TableBuilder b;
  b.entry(1, {{CP_DoIPLogicalEcuAddress, 0x1001}}).entry(2, {{CP_DoIPLogicalEcuAddress, 0x1002}});
  ASSERT_EQ(s->setUniqueRespIdTable(b.get()), PDU_STATUS_NOERROR);
  // uridTable() belongs to AComParamSetTL, so the set is cast to it first.
  auto* tl = dynamic_cast<AComParamSetTL*>(s.get());
  ASSERT_NE(tl, nullptr);
  ASSERT_EQ(tl->uridTable().size(), 2u);
  EXPECT_EQ(tl->uridTable()[1].params[0].value.numberValue(), 0x1002u);
  std::vector<std::uint8_t> out;
  EXPECT_EQ(s->mapURIDTable(out), 0u);  // never sent to a VCI
}

// equals also compares URID tables, since a fresh set differs from one given a table. copyAllFrom
// carries the table across.
TEST(UridTable, CopiesCarryTheTable) {
  auto a = test::makeSet("CCP_ISO15765_2");
  TableBuilder b;
  b.entry(9, {{CP_CanRespUSDTId, 0x7EA}});
  ASSERT_EQ(a->setUniqueRespIdTable(b.get()), PDU_STATUS_NOERROR);
  auto c = a->clone();
  EXPECT_TRUE(c->equals(*a));
  auto d = test::makeSet("CCP_ISO15765_2");
  EXPECT_FALSE(d->equals(*a));
  EXPECT_TRUE(d->copyAllFrom(*a));
  EXPECT_TRUE(d->equals(*a));
}

}  // namespace
}  // namespace kr7
