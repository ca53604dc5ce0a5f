// Deep copy and deep delete of the D-PDU API's records: every supported type,
// the refusals, and the URID table check. Run under ASan/LSan, every test
// also proves that nothing leaks.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pduapi/core/CIniFile.h"
#include "pduapi/core/CLog.h"
#include "pduapi/core/PduItems.h"
#include "tests/support/TempRoot.h"

namespace kr7 {
namespace {

namespace fs = std::filesystem;

// ---- helpers -------------------------------------------------------------------

template <class T>
T* cnew(const T& value) {
  // Puts a bitwise copy of value into malloc memory without running a constructor. The test builds
  // the nested trees that deepDelete must release this way.
  T* p = static_cast<T*>(std::malloc(sizeof(T)));
  std::memcpy(p, &value, sizeof(T));
  return p;
}

// Allocates room for every value and assigns them in list order.
template <class T>
T* carray(std::initializer_list<T> values) {
  T* p = static_cast<T*>(std::malloc(values.size() * sizeof(T)));
  std::size_t i = 0;
  for (const T& v : values) p[i++] = v;
  return p;
}

// Copies the terminating NUL too, which is why n is strlen + 1.
CHAR8* ctext(const char* s) {
  const std::size_t n = std::strlen(s) + 1;
  auto* p = static_cast<CHAR8*>(std::malloc(n));
  std::memcpy(p, s, n);
  return p;
}

// Formats the address with %p. The refusal messages end with "@" followed by this text, so
// expected log lines are built the same way.
std::string addressText(const void* p) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%p", p);
  return buf;
}

// Gives each test an INI file that holds only an empty [Logging] section, and a log opened at
// ERROR level, so refusal messages can be looked up in the log file.
class PduItemsTest : public ::testing::Test {
 protected:
  // The log is opened with ASSERT, so a test stops here if it cannot be written.
  void SetUp() override {
    const fs::path ini = m_root.base() / "test.INI";
    std::ofstream(ini) << "[Logging]\n";
    CIniFile::get().usePath(ini.string());
    ASSERT_TRUE(CLog::get().openLog((m_root.base() / "PDU_API.log").string(), "ERROR", "3", "on", 0));
  }
  // The log is closed and the INI path is reset to empty, so the next test starts without this
  // test's files.
  void TearDown() override {
    CLog::get().close();
    CIniFile::get().usePath({});
  }
  // Reads the whole active log file back as text.
  std::string logText() const {
    std::ifstream in(CLog::get().activeFileName());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool logged(const std::string& message) const { return logText().find(message) != std::string::npos; }

  test::TempRoot m_root;
};

// ---- ComParam items of every data type ---------------------------------------

struct ValueCase {
  T_PDU_PT type;
  std::vector<UNUM8> bytes;  // the value's record (scalars) or field data
};

// Each case wraps one value in a PDU_PARAM_ITEM with id 42 and class COM, copies it, checks the
// header fields, and checks that the value sits at a new address with equal contents, then deletes
// it. Signed and unsigned types share the same storage here.
TEST_F(PduItemsTest, ParamItemOfEveryDataTypeIsCopiedDeeplyAndDeleted) {
  UNUM8 u8 = 0xA5;
  UNUM16 u16 = 0xBEEF;
  UNUM32 u32 = 0xDEADBEEF;
  UNUM8 bytes[] = {1, 2, 3};
  UNUM32 longs[] = {10, 20};
  PDU_PARAM_STRUCT_SESS_TIMING sess[] = {{0x1234, 1, 2, 3, 4}};
  PDU_PARAM_STRUCT_ACCESS_TIMING access[] = {{1, 2, 3, 4, 5, 6}, {7, 8, 9, 10, 11, 12}};
  // bf has room for 8 bytes and uses 3; lf has room for 4 longs and uses 2. The checks below
  // expect the copies to keep these maximums.
  PDU_PARAM_BYTEFIELD_DATA bf{8, 3, bytes};
  PDU_PARAM_LONGFIELD_DATA lf{4, 2, longs};
  // Session timing: at most 2 entries, 1 used. Access timing: 2 of 2 used.
  PDU_PARAM_STRUCTFIELD_DATA sfSess{PDU_CPST_SESSION_TIMING, 2, 1, sess};
  PDU_PARAM_STRUCTFIELD_DATA sfAccess{PDU_CPST_ACCESS_TIMING, 2, 2, access};
  struct Case {
    T_PDU_PT type;
    void* value;
  } cases[] = {
      {PDU_PT_UNUM8, &u8},           {PDU_PT_SNUM8, &u8},
      {PDU_PT_UNUM16, &u16},         {PDU_PT_SNUM16, &u16},
      {PDU_PT_UNUM32, &u32},         {PDU_PT_SNUM32, &u32},
      {PDU_PT_BYTEFIELD, &bf},       {PDU_PT_LONGFIELD, &lf},
      {PDU_PT_STRUCTFIELD, &sfSess}, {PDU_PT_STRUCTFIELD, &sfAccess},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    PDU_PARAM_ITEM src{PDU_IT_PARAM, 42, c.type, PDU_PC_COM, c.value};
    PDU_PARAM_ITEM* copy = nullptr;
    ASSERT_EQ(PduItems::deepCopy(PDU_IT_PARAM, &src, &copy), PDU_STATUS_NOERROR);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->ItemType, PDU_IT_PARAM);
    EXPECT_EQ(copy->ComParamId, 42u);
    EXPECT_EQ(copy->ComParamDataType, c.type);
    EXPECT_EQ(copy->ComParamClass, static_cast<T_PDU_PC>(PDU_PC_COM));
    ASSERT_NE(copy->pComParamData, nullptr);
    // A deep copy must own its value, so the pointer must differ from the source's.
    EXPECT_NE(copy->pComParamData, c.value);
    switch (c.type) {
      case PDU_PT_UNUM8:
      case PDU_PT_SNUM8:
        EXPECT_EQ(*static_cast<UNUM8*>(copy->pComParamData), u8);
        break;
      case PDU_PT_UNUM16:
      case PDU_PT_SNUM16:
        EXPECT_EQ(*static_cast<UNUM16*>(copy->pComParamData), u16);
        break;
      case PDU_PT_UNUM32:
      case PDU_PT_SNUM32:
        EXPECT_EQ(*static_cast<UNUM32*>(copy->pComParamData), u32);
        break;
      case PDU_PT_BYTEFIELD: {
        auto* v = static_cast<PDU_PARAM_BYTEFIELD_DATA*>(copy->pComParamData);
        EXPECT_EQ(v->ParamMaxLen, 8u);
        EXPECT_EQ(v->ParamActLen, 3u);
        ASSERT_NE(v->pDataArray, bytes);
        // The copy holds ParamMaxLen bytes: the actual part, then zeros.
        const std::vector<UNUM8> expected{1, 2, 3, 0, 0, 0, 0, 0};
        EXPECT_EQ(std::vector<UNUM8>(v->pDataArray, v->pDataArray + 8), expected);
        break;
      }
      case PDU_PT_LONGFIELD: {
        auto* v = static_cast<PDU_PARAM_LONGFIELD_DATA*>(copy->pComParamData);
        // The long field copy holds all four ParamMaxLen slots, and the two unused ones are zero.
        EXPECT_EQ(std::vector<UNUM32>(v->pDataArray, v->pDataArray + 4), (std::vector<UNUM32>{10, 20, 0, 0}));
        break;
      }
      default: {
        auto* v = static_cast<PDU_PARAM_STRUCTFIELD_DATA*>(copy->pComParamData);
        auto* s = static_cast<PDU_PARAM_STRUCTFIELD_DATA*>(c.value);
        EXPECT_EQ(v->ComParamStructType, s->ComParamStructType);
        EXPECT_EQ(v->ParamMaxEntries, 2u);
        EXPECT_EQ(v->ParamActEntries, s->ParamActEntries);
        ASSERT_NE(v->pStructArray, s->pStructArray);
        // Compares the first 6 × ParamActEntries bytes: 6 bytes for the session case and 12 for
        // the access case.
        EXPECT_EQ(std::memcmp(v->pStructArray, s->pStructArray, 6 * s->ParamActEntries), 0);
        break;
      }
    }
    EXPECT_EQ(PduItems::deepDelete(PDU_IT_PARAM, copy), PDU_STATUS_NOERROR);
  }
}

// An actual length of 9 with a maximum of 8 is refused with FCT_FAILED. The output starts as the
// non-null value 1 to show that a refusal writes null.
TEST_F(PduItemsTest, ByteFieldLongerThanItsMaximumIsRefused) {
  UNUM8 bytes[9] = {};
  PDU_PARAM_BYTEFIELD_DATA bf{8, 9, bytes};
  void* copy = reinterpret_cast<void*>(1);
  EXPECT_EQ(PduItems::deepCopyValue(PDU_PT_BYTEFIELD, &bf, &copy), PDU_ERR_FCT_FAILED);
  EXPECT_EQ(copy, nullptr);
  // The same byte field inside a whole item is refused the same way, and no partial item is
  // returned.
  PDU_PARAM_ITEM item{PDU_IT_PARAM, 3, PDU_PT_BYTEFIELD, PDU_PC_COM, &bf};
  PDU_PARAM_ITEM* itemCopy = nullptr;
  EXPECT_EQ(PduItems::deepCopy(PDU_IT_PARAM, &item, &itemCopy), PDU_ERR_FCT_FAILED);
  EXPECT_EQ(itemCopy, nullptr);
}

// Structure type 3 is refused with INVALID_PARAMETERS. The message names the type in hex and the
// address of the struct array sess, not that of the field record.
TEST_F(PduItemsTest, StructFieldOfUnknownStructureTypeIsRefused) {
  PDU_PARAM_STRUCT_SESS_TIMING sess[1] = {};
  PDU_PARAM_STRUCTFIELD_DATA sf{3, 1, 1, sess};
  void* copy = nullptr;
  EXPECT_EQ(PduItems::deepCopyValue(PDU_PT_STRUCTFIELD, &sf, &copy), PDU_ERR_INVALID_PARAMETERS);
  EXPECT_EQ(copy, nullptr);
  EXPECT_TRUE(logged("deepCopyArray(T_PDU_CPST): unsupported structure type: 0x3@" + addressText(sess)));
}

// A param item whose value pointer is null copies to null and deletes without logging anything
// unsupported.
TEST_F(PduItemsTest, ParamItemWithoutValueIsCopiedAndDeletedAlone) {
  PDU_PARAM_ITEM src{PDU_IT_PARAM, 7, PDU_PT_UNUM32, PDU_PC_TIMING, nullptr};
  PDU_PARAM_ITEM* copy = nullptr;
  ASSERT_EQ(PduItems::deepCopy(PDU_IT_PARAM, &src, &copy), PDU_STATUS_NOERROR);
  EXPECT_EQ(copy->pComParamData, nullptr);
  EXPECT_EQ(PduItems::deepDelete(PDU_IT_PARAM, copy), PDU_STATUS_NOERROR);
  EXPECT_FALSE(logged("unsupported"));
}

// ---- event items ------------------------------------------------------------------

TEST_F(PduItemsTest, EventItemsOfEveryKindAreCopiedDeeply) {
  UNUM8 rx[] = {0x01, 0x02, 0x03, 0x04};
  UNUM8 ts[] = {0x80};
  UNUM8 data[] = {0x62, 0xF1, 0x90, 0x41};
  UNUM8 header[] = {0x7E, 0x8};
  UNUM8 footer[] = {0xCC};
  // Two header bytes and one footer byte; each count matches its array.
  PDU_EXTRA_INFO extra{2, 1, header, footer};
  // Fields in order: RxFlag {4, rx}, response id 5, acceptance id 6, TimestampFlags {1, ts},
  // TxMsgDone 1000, StartMsg 900, extra info, then 4 data bytes.
  PDU_RESULT_DATA result{{4, rx}, 5, 6, {1, ts}, 1000, 900, &extra, 4, data};
  T_PDU_STATUS status = PDU_COPST_FINISHED;
  PDU_ERROR_DATA error{PDU_ERR_EVT_RX_TIMEOUT, 0x22};
  PDU_INFO_DATA info{PDU_INFO_RSC_LOCK_CHG, 0x33};
  int tag = 0;
  struct Case {
    T_PDU_IT type;
    void* data;
  } cases[] = {{PDU_IT_RESULT, &result},
               {PDU_IT_STATUS, &status},
               {PDU_IT_ERROR, &error},
               {PDU_IT_INFO, &info},
               {PDU_IT_STATUS, nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    // The CoP tag is a caller pointer. The check below expects the copy to hold the same address,
    // while pData is copied deeply.
    PDU_EVENT_ITEM src{c.type, 0x11, &tag, 123456, c.data};
    PDU_EVENT_ITEM* copy = nullptr;
    ASSERT_EQ(PduItems::deepCopy(c.type, &src, &copy), PDU_STATUS_NOERROR);
    EXPECT_EQ(copy->ItemType, c.type);
    EXPECT_EQ(copy->hCop, 0x11u);
    EXPECT_EQ(copy->pCoPTag, &tag);
    EXPECT_EQ(copy->Timestamp, 123456u);
    if (c.data == nullptr) {
      EXPECT_EQ(copy->pData, nullptr);
    } else {
      ASSERT_NE(copy->pData, c.data);
    }
    // Every nested array (flags, data, header, footer) must be present in the copy with the
    // source's bytes.
    if (c.type == PDU_IT_RESULT) {
      auto* r = static_cast<PDU_RESULT_DATA*>(copy->pData);
      EXPECT_EQ(r->UniqueRespIdentifier, 5u);
      EXPECT_EQ(r->AcceptanceId, 6u);
      EXPECT_EQ(r->TxMsgDoneTimestamp, 1000u);
      EXPECT_EQ(r->StartMsgTimestamp, 900u);
      ASSERT_EQ(r->RxFlag.NumFlagBytes, 4u);
      EXPECT_NE(r->RxFlag.pFlagData, rx);
      EXPECT_EQ(std::memcmp(r->RxFlag.pFlagData, rx, 4), 0);
      EXPECT_EQ(r->TimestampFlags.pFlagData[0], 0x80);
      ASSERT_EQ(r->NumDataBytes, 4u);
      EXPECT_EQ(std::memcmp(r->pDataBytes, data, 4), 0);
      ASSERT_NE(r->pExtraInfo, nullptr);
      EXPECT_NE(r->pExtraInfo, &extra);
      EXPECT_EQ(r->pExtraInfo->pHeaderBytes[1], 0x8);
      EXPECT_EQ(r->pExtraInfo->pFooterBytes[0], 0xCC);
    } else if (c.type == PDU_IT_ERROR) {
      EXPECT_EQ(static_cast<PDU_ERROR_DATA*>(copy->pData)->ExtraErrorInfoId, 0x22u);
    } else if (c.type == PDU_IT_INFO) {
      EXPECT_EQ(static_cast<PDU_INFO_DATA*>(copy->pData)->InfoCode, static_cast<T_PDU_INFO>(PDU_INFO_RSC_LOCK_CHG));
    } else if (c.data != nullptr) {
      EXPECT_EQ(*static_cast<T_PDU_STATUS*>(copy->pData), static_cast<T_PDU_STATUS>(PDU_COPST_FINISHED));
    }
    EXPECT_EQ(PduItems::deepDelete(c.type, copy), PDU_STATUS_NOERROR);
  }
}

// A nonzero count paired with a null array must be refused with FCT_FAILED and a null output.
// Under LSan, any allocation made before the refusal would show up as a leak.
TEST_F(PduItemsTest, ResultWithCountsButNoBytesIsRefusedWithoutLeaks) {
  UNUM8 one = 1;
  struct Case {
    const char* what;
    PDU_RESULT_DATA result;
  } cases[] = {
      {"data count without data", {{0, nullptr}, 0, 0, {0, nullptr}, 0, 0, nullptr, 5, nullptr}},
      {"flag count without flags", {{4, nullptr}, 0, 0, {0, nullptr}, 0, 0, nullptr, 1, &one}},
      // A count far above any maximum is refused before anything is read.
      {"count above the maximum", {{1, &one}, 0, 0, {0, nullptr}, 0, 0, nullptr, 0xFFFFFFFF, &one}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    PDU_EVENT_ITEM src{PDU_IT_RESULT, 1, nullptr, 0, &c.result};
    PDU_EVENT_ITEM* copy = nullptr;
    EXPECT_EQ(PduItems::deepCopy(PDU_IT_RESULT, &src, &copy), PDU_ERR_FCT_FAILED);
    EXPECT_EQ(copy, nullptr);
  }
}

// ---- lists ---------------------------------------------------------------------------

TEST_F(PduItemsTest, ListsAreCopiedEntryByEntry) {
  UNUM32 ids1[] = {0x30012001, 0x30012002};
  UNUM32 ids2[] = {0x30020001};
  // Two modules, with two and one resource ids; each module's id array must be copied.
  PDU_RSC_ID_ITEM_DATA rscData[] = {{0x10010000, 2, ids1}, {0x10020001, 1, ids2}};
  PDU_RSC_ID_ITEM rscList{PDU_IT_RSC_ID, 2, rscData};
  PDU_RSC_ID_ITEM* rscCopy = nullptr;
  ASSERT_EQ(PduItems::deepCopy(PDU_IT_RSC_ID, &rscList, &rscCopy), PDU_STATUS_NOERROR);
  ASSERT_EQ(rscCopy->NumModules, 2u);
  EXPECT_EQ(rscCopy->pResourceIdDataArray[1].hMod, 0x10020001u);
  EXPECT_NE(rscCopy->pResourceIdDataArray[0].pResourceIdArray, ids1);
  EXPECT_EQ(rscCopy->pResourceIdDataArray[0].pResourceIdArray[1], 0x30012002u);
  EXPECT_EQ(PduItems::deepDelete(PDU_IT_RSC_ID, rscCopy), PDU_STATUS_NOERROR);

  char name[] = "KR7D-VCI 1234";
  char extra[] = "IP=127.0.0.1";
  // The second module has null strings, which must stay null in the copy rather than become empty
  // strings.
  PDU_MODULE_DATA modules[] = {{1, 0x10010000, name, extra, PDU_MODST_AVAIL}, {6, 0x10060001, nullptr, nullptr, 0}};
  PDU_MODULE_ITEM moduleList{PDU_IT_MODULE_ID, 2, modules};
  PDU_MODULE_ITEM* moduleCopy = nullptr;
  ASSERT_EQ(PduItems::deepCopy(PDU_IT_MODULE_ID, &moduleList, &moduleCopy), PDU_STATUS_NOERROR);
  EXPECT_STREQ(moduleCopy->pModuleData[0].pVendorModuleName, name);
  EXPECT_NE(moduleCopy->pModuleData[0].pVendorModuleName, name);
  EXPECT_STREQ(moduleCopy->pModuleData[0].pVendorAdditionalInfo, extra);
  EXPECT_EQ(moduleCopy->pModuleData[0].ModuleStatus, static_cast<T_PDU_STATUS>(PDU_MODST_AVAIL));
  EXPECT_EQ(moduleCopy->pModuleData[1].pVendorModuleName, nullptr);
  EXPECT_EQ(PduItems::deepDelete(PDU_IT_MODULE_ID, moduleCopy), PDU_STATUS_NOERROR);

  // An empty list copies to a list whose array is null.
  PDU_MODULE_ITEM empty{PDU_IT_MODULE_ID, 0, nullptr};
  ASSERT_EQ(PduItems::deepCopy(PDU_IT_MODULE_ID, &empty, &moduleCopy), PDU_STATUS_NOERROR);
  EXPECT_EQ(moduleCopy->pModuleData, nullptr);
  EXPECT_EQ(PduItems::deepDelete(PDU_IT_MODULE_ID, moduleCopy), PDU_STATUS_NOERROR);

  // A count larger than the array it describes cannot be read: a count
  // without an array is refused.
  PDU_MODULE_ITEM lying{PDU_IT_MODULE_ID, 3, nullptr};
  moduleCopy = nullptr;
  EXPECT_EQ(PduItems::deepCopy(PDU_IT_MODULE_ID, &lying, &moduleCopy), PDU_ERR_FCT_FAILED);
  EXPECT_EQ(moduleCopy, nullptr);
}

// Param ids 64 and 67 with class UNIQUE_ID are the ones the check at the end reports as the USDT
// and UUDT ids. 0xFFFFFFFF is the absent value.
TEST_F(PduItemsTest, UniqueRespIdTableCopiesItsParamItemsWithTheirValues) {
  UNUM32 usdt = 0x7E8;
  UNUM32 uudt = 0xFFFFFFFF;
  UNUM8 bytes[] = {9, 8};
  PDU_PARAM_BYTEFIELD_DATA bf{4, 2, bytes};
  PDU_PARAM_ITEM params1[] = {{PDU_IT_PARAM, 64, PDU_PT_UNUM32, PDU_PC_UNIQUE_ID, &usdt},
                              {PDU_IT_PARAM, 67, PDU_PT_UNUM32, PDU_PC_UNIQUE_ID, &uudt}};
  PDU_PARAM_ITEM params2[] = {{PDU_IT_PARAM, 3, PDU_PT_BYTEFIELD, PDU_PC_COM, &bf}};
  PDU_ECU_UNIQUE_RESP_DATA entries[] = {{1, 2, params1}, {2, 1, params2}};
  PDU_UNIQUE_RESP_ID_TABLE_ITEM table{PDU_IT_UNIQUE_RESP_ID_TABLE, 2, entries};
  PDU_UNIQUE_RESP_ID_TABLE_ITEM* copy = nullptr;
  ASSERT_EQ(PduItems::deepCopy(PDU_IT_UNIQUE_RESP_ID_TABLE, &table, &copy), PDU_STATUS_NOERROR);
  ASSERT_EQ(copy->NumEntries, 2u);
  EXPECT_EQ(copy->pUniqueData[0].UniqueRespIdentifier, 1u);
  ASSERT_EQ(copy->pUniqueData[0].NumParamItems, 2u);
  EXPECT_NE(copy->pUniqueData[0].pParams[0].pComParamData, &usdt);
  EXPECT_EQ(*static_cast<UNUM32*>(copy->pUniqueData[0].pParams[0].pComParamData), 0x7E8u);
  // The second entry's byte field is copied with its own data array, holding {9, 8}.
  auto* bfCopy = static_cast<PDU_PARAM_BYTEFIELD_DATA*>(copy->pUniqueData[1].pParams[0].pComParamData);
  EXPECT_EQ(bfCopy->pDataArray[1], 8);
  EXPECT_EQ(PduItems::checkUniqueRespIdTable(copy), PDU_STATUS_NOERROR);
  EXPECT_EQ(PduItems::deepDelete(PDU_IT_UNIQUE_RESP_ID_TABLE, copy), PDU_STATUS_NOERROR);

  // A param of an unknown data type in the second entry: the whole copy is
  // undone (ASan/LSan see no leak of the first entry's values).
  params2[0].ComParamDataType = 0x777;
  copy = nullptr;
  EXPECT_EQ(PduItems::deepCopy(PDU_IT_UNIQUE_RESP_ID_TABLE, &table, &copy), PDU_ERR_INVALID_PARAMETERS);
  EXPECT_EQ(copy, nullptr);
  EXPECT_TRUE(logged("deepCopy(T_PDU_PT): unsupported type: 0x777@" + addressText(&bf)));
}

// Only an entry whose USDT and UUDT ids are equal and present is refused; the first entry is
// always valid.
TEST_F(PduItemsTest, UniqueRespIdTableCheckRefusesEqualUsdtAndUudtIds) {
  struct Case {
    UNUM32 usdt, uudt;
    T_PDU_ERROR expected;
  } cases[] = {
      {0x7E8, 0x7E8, PDU_ERR_INVALID_PARAMETERS},
      {0x7E8, 0x7E9, PDU_STATUS_NOERROR},
      {0xFFFFFFFF, 0xFFFFFFFF, PDU_STATUS_NOERROR},  // both absent
  };
  for (const Case& c : cases) {
    UNUM32 ok = 0x100;
    UNUM32 usdt = c.usdt;
    UNUM32 uudt = c.uudt;
    PDU_PARAM_ITEM good[] = {{PDU_IT_PARAM, 64, PDU_PT_UNUM32, PDU_PC_UNIQUE_ID, &ok}};
    PDU_PARAM_ITEM checked[] = {{PDU_IT_PARAM, 64, PDU_PT_UNUM32, PDU_PC_UNIQUE_ID, &usdt},
                                {PDU_IT_PARAM, 67, PDU_PT_UNUM32, PDU_PC_UNIQUE_ID, &uudt}};
    PDU_ECU_UNIQUE_RESP_DATA entries[] = {{4, 1, good}, {5, 2, checked}};
    PDU_UNIQUE_RESP_ID_TABLE_ITEM table{PDU_IT_UNIQUE_RESP_ID_TABLE, 2, entries};
    EXPECT_EQ(PduItems::checkUniqueRespIdTable(&table), c.expected);
  }
  // Entries are counted from 1, so the second entry is "URID entry:2" with its identifier 5. The
  // value is printed in hex without 0x.
  EXPECT_TRUE(logged("CP_CanRespUSDTId and CP_CanRespUUDTId with same value:7E8 URID entry:2 Identifier:5"));
}

// ---- nested records under their internal codes ------------------------------------

TEST_F(PduItemsTest, NestedRecordsAreCopiedUnderTheirInternalCodes) {
  // TxFlag holds four bytes, of which only the first is checked.
  UNUM8 tx[] = {0x40, 0, 0, 0};
  UNUM8 mask[] = {0xFF, 0x00};
  UNUM8 pattern[] = {0x62, 0x00};
  UNUM32 urids[] = {1, 2, 3};
  // The first expected response has acceptance id 1, two mask and pattern bytes and three URIDs.
  // The second has acceptance id 2 and nothing nested, with null arrays and zero counts.
  PDU_EXP_RESP_DATA expected[] = {{0, 1, 2, mask, pattern, 3, urids}, {1, 2, 0, nullptr, nullptr, 0, nullptr}};
  // A negative receive-cycle count (-2) must survive the copy unchanged.
  PDU_COP_CTRL_DATA ctrl{500, 1, -2, 1, {4, tx}, 2, expected};
  PDU_COP_CTRL_DATA* ctrlCopy = nullptr;
  ASSERT_EQ(PduItems::deepCopy(PDU_ITI_COP_CTRL_DATA, &ctrl, &ctrlCopy), PDU_STATUS_NOERROR);
  EXPECT_EQ(ctrlCopy->Time, 500u);
  EXPECT_EQ(ctrlCopy->NumReceiveCycles, -2);
  EXPECT_EQ(ctrlCopy->TxFlag.pFlagData[0], 0x40);
  ASSERT_EQ(ctrlCopy->NumPossibleExpectedResponses, 2u);
  EXPECT_EQ(ctrlCopy->pExpectedResponseArray[0].pPatternData[0], 0x62);
  EXPECT_NE(ctrlCopy->pExpectedResponseArray[0].pMaskData, mask);
  EXPECT_EQ(ctrlCopy->pExpectedResponseArray[0].pUniqueRespIds[2], 3u);
  EXPECT_EQ(ctrlCopy->pExpectedResponseArray[1].AcceptanceId, 2u);
  EXPECT_EQ(PduItems::deepDelete(PDU_ITI_COP_CTRL_DATA, ctrlCopy), PDU_STATUS_NOERROR);

  PDU_PIN_DATA pins[] = {{6, 0}, {14, 1}};
  // Two DLC pins, which the copy must place at a new address.
  PDU_RSC_DATA rsc{0, 2, 2, pins};
  PDU_RSC_DATA* rscCopy = nullptr;
  ASSERT_EQ(PduItems::deepCopy(PDU_ITI_RSC_DATA, &rsc, &rscCopy), PDU_STATUS_NOERROR);
  EXPECT_NE(rscCopy->pDLCPinData, pins);
  EXPECT_EQ(rscCopy->pDLCPinData[1].DLCPinNumber, 14u);
  EXPECT_EQ(PduItems::deepDelete(PDU_ITI_RSC_DATA, rscCopy), PDU_STATUS_NOERROR);

  // Flat and small records: copy, compare bytes, delete.
  UNUM8 flagBytes[] = {1, 2, 3, 4};
  PDU_FLAG_DATA flag{4, flagBytes};
  UNUM8 h[] = {1};
  PDU_EXTRA_INFO extra{1, 0, h, nullptr};
  UNUM32 ids[] = {7, 8};
  PDU_RSC_ID_ITEM_DATA rscId{0x10010000, 2, ids};
  char name[] = "name";
  PDU_MODULE_DATA module{1, 2, name, nullptr, PDU_MODST_READY};
  PDU_PIN_DATA pin{7, 2};
  // For these records the loop checks only that a new copy appears and can be deleted. Text, pin
  // and flag copies are also compared by content.
  for (auto [type, source] : std::initializer_list<std::pair<T_PDU_IT, const void*>>{
           {PDU_ITI_FLAG_DATA, &flag},
           {PDU_ITI_EXTRA_INFO, &extra},
           {PDU_ITI_RSC_ID_ITEM_DATA, &rscId},
           {PDU_ITI_MODULE_DATA, &module},
           {PDU_ITI_EXP_RESP_DATA, &expected[0]},
           {PDU_ITI_PIN_DATA, &pin},
           {PDU_ITI_TEXT, "a text"},
       }) {
    SCOPED_TRACE(type);
    void* copy = nullptr;
    ASSERT_EQ(PduItems::deepCopy(type, source, &copy), PDU_STATUS_NOERROR);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, source);
    if (type == PDU_ITI_TEXT) {
      EXPECT_STREQ(static_cast<char*>(copy), "a text");
    } else if (type == PDU_ITI_PIN_DATA) {
      EXPECT_EQ(std::memcmp(copy, &pin, sizeof pin), 0);
    } else if (type == PDU_ITI_FLAG_DATA) {
      EXPECT_EQ(static_cast<PDU_FLAG_DATA*>(copy)->pFlagData[3], 4);
    }
    EXPECT_EQ(PduItems::deepDelete(type, copy), PDU_STATUS_NOERROR);
  }
}

// deepCopyArray(type, source, out, max, actual) allocates max elements, copies actual of them and
// zeroes the rest. For example, 5 and 3 give {1, 2, 3, 0, 0}.
TEST_F(PduItemsTest, ArraysAreCopiedWithRoomForTheWholeArray) {
  UNUM8 bytes[] = {1, 2, 3};
  void* out = nullptr;
  ASSERT_EQ(PduItems::deepCopyArray(PDU_ITI_BYTE_ARRAY, bytes, &out, 5, 3), PDU_STATUS_NOERROR);
  EXPECT_EQ(std::vector<UNUM8>(static_cast<UNUM8*>(out), static_cast<UNUM8*>(out) + 5),
            (std::vector<UNUM8>{1, 2, 3, 0, 0}));
  EXPECT_EQ(PduItems::deepDeleteArray(PDU_ITI_BYTE_ARRAY, out, 5), PDU_STATUS_NOERROR);

  // More to copy than the array holds.
  out = nullptr;
  // Three elements to copy into room for two is refused, and the output stays null.
  EXPECT_EQ(PduItems::deepCopyArray(PDU_ITI_BYTE_ARRAY, bytes, &out, 2, 3), PDU_ERR_FCT_FAILED);
  EXPECT_EQ(out, nullptr);
  UNUM32 longs[] = {1, 2, 3};
  PDU_PARAM_LONGFIELD_DATA lf{2, 3, longs};
  // Long and struct fields follow the same rule: three used entries with a maximum of two are
  // refused.
  EXPECT_EQ(PduItems::deepCopyValue(PDU_PT_LONGFIELD, &lf, &out), PDU_ERR_FCT_FAILED);
  PDU_PARAM_STRUCT_ACCESS_TIMING access[3] = {};
  PDU_PARAM_STRUCTFIELD_DATA sf{PDU_CPST_ACCESS_TIMING, 2, 3, access};
  EXPECT_EQ(PduItems::deepCopyValue(PDU_PT_STRUCTFIELD, &sf, &out), PDU_ERR_FCT_FAILED);
  EXPECT_EQ(out, nullptr);
  // An array far above the maximum is refused before allocation.
  EXPECT_EQ(PduItems::deepCopyArray(PDU_ITI_UNUM32_ARRAY, longs, &out, 0xFFFFFFFF, 3), PDU_ERR_FCT_FAILED);

  // Resource table entries: the short name is shared, the pins are copied.
  PDU_PIN_DATA pins[] = {{6, 0}, {14, 1}};
  // rows is zero-initialised, so fields not set below are zero. With a maximum of 3 and 2 used,
  // the third copied entry must be all zero.
  PDU_RSC_TABLE_ENTRY rows[2] = {};
  rows[0].ResourceId = 0x30012001;
  rows[0].pShortName = "LXCONNECT_UDS_ON_CAN1_HS";
  rows[0].RscData = PDU_RSC_DATA{0, 2, 2, pins};
  rows[1].ResourceId = 0x3001F001;
  rows[1].pShortName = "LXCONNECT_CAN_MONITOR";
  rows[1].RscData = PDU_RSC_DATA{0, 200, 0, nullptr};
  ASSERT_EQ(PduItems::deepCopyArray(PDU_ITI_RSC_TABLE_ENTRY, rows, &out, 3, 2), PDU_STATUS_NOERROR);
  auto* table = static_cast<PDU_RSC_TABLE_ENTRY*>(out);
  // The short name pointer is carried over unchanged: the copy points at the same text.
  EXPECT_EQ(table[0].pShortName, rows[0].pShortName);
  EXPECT_NE(table[0].RscData.pDLCPinData, pins);
  EXPECT_EQ(table[0].RscData.pDLCPinData[1].DLCPinNumber, 14u);
  EXPECT_EQ(table[1].ResourceId, 0x3001F001u);
  EXPECT_EQ(table[2].ResourceId, 0u);
  EXPECT_EQ(PduItems::deepDeleteArray(PDU_ITI_RSC_TABLE_ENTRY, out, 3), PDU_STATUS_NOERROR);

  // Sub-copy into caller storage, then sub-delete.
  PDU_RSC_TABLE_ENTRY slot{};
  ASSERT_EQ(PduItems::subCopy(PDU_ITI_RSC_TABLE_ENTRY, &rows[0], &slot), PDU_STATUS_NOERROR);
  EXPECT_EQ(slot.RscData.pDLCPinData[0].DLCPinNumber, 6u);
  EXPECT_EQ(PduItems::subDelete(PDU_ITI_RSC_TABLE_ENTRY, &slot), PDU_STATUS_NOERROR);
  EXPECT_EQ(slot.RscData.pDLCPinData, nullptr);
  PDU_PARAM_STRUCT_SESS_TIMING a{1, 2, 3, 4, 5};
  PDU_PARAM_STRUCT_SESS_TIMING b{};
  // Copies a single session timing record field by field: the first field 1 and the last field 5
  // must both arrive.
  ASSERT_EQ(PduItems::subCopyStruct(PDU_CPST_SESSION_TIMING, &a, &b), PDU_STATUS_NOERROR);
  EXPECT_EQ(b.session, 1);
  EXPECT_EQ(b.P2Star_low, 5);
}

// ---- items built by the library and freed by PDUDestroyItem ------------------------

TEST_F(PduItemsTest, EveryItemTypeIsDeletedWithItsNestedData) {
  // IO items are a PDU_DATA_ITEM wrapper whose data points to the typed record. deepDelete must
  // free wrapper, record and every nested array, and LSan reports anything left over.
  auto ioItem = [](T_PDU_IT type, void* data) { return cnew(PDU_DATA_ITEM{type, data}); };
  std::vector<std::pair<T_PDU_IT, void*>> items;
  items.push_back({PDU_IT_IO_UNUM32, ioItem(PDU_IT_IO_UNUM32, cnew<UNUM32>(5))});
  items.push_back({PDU_IT_IO_PROG_VOLTAGE, ioItem(PDU_IT_IO_PROG_VOLTAGE, cnew(PDU_IO_PROG_VOLTAGE_DATA{5000, 9}))});
  items.push_back(
      {PDU_IT_IO_BYTEARRAY, ioItem(PDU_IT_IO_BYTEARRAY, cnew(PDU_IO_BYTEARRAY_DATA{3, carray<UNUM8>({70, 20, 60})}))});
  items.push_back(
      {PDU_IT_IO_FILTER, ioItem(PDU_IT_IO_FILTER, cnew(PDU_IO_FILTER_LIST{1, carray<PDU_IO_FILTER_DATA>({{}})}))});
  items.push_back({PDU_IT_IO_EVENT_QUEUE_PROPERTY,
                   ioItem(PDU_IT_IO_EVENT_QUEUE_PROPERTY, cnew(PDU_IO_EVENT_QUEUE_PROPERTY_DATA{1, PDU_QUE_LIMITED}))});
  items.push_back(
      {PDU_IT_IO_VEHICLE_ID_REQUEST,
       ioItem(PDU_IT_IO_VEHICLE_ID_REQUEST,
              cnew(PDU_IO_VEHICLE_ID_REQUEST_DATA{
                  1, ctext("WVWZZZ1JZXW000001"), 0, 2000, 2,
                  carray<PDU_IP_ADDR_INFO>({{4, carray<UNUM8>({127, 0, 0, 1})},
                                            {6, carray<UNUM8>({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})}})}))});
  items.push_back(
      {PDU_IT_IO_ETH_SWITCH_STATE, ioItem(PDU_IT_IO_ETH_SWITCH_STATE, cnew(PDU_IO_ETH_SWITCH_STATE_DATA{1, 8}))});
  items.push_back(
      {PDU_IT_IO_ENTITY_ADDRESS, ioItem(PDU_IT_IO_ENTITY_ADDRESS, cnew(PDU_IO_ENTITY_ADDRESS_DATA{0x1001, 2000}))});
  items.push_back(
      {PDU_IT_IO_ENTITY_STATUS, ioItem(PDU_IT_IO_ENTITY_STATUS, cnew(PDU_IO_ENTITY_STATUS_DATA{0, 8, 1, 4096}))});
  items.push_back({PDU_IT_IO_GET_PROXY_COM_PARAMS,
                   ioItem(PDU_IT_IO_GET_PROXY_COM_PARAMS, cnew(PDU_IO_GET_PROXY_COM_PARAMS_DATA{1000}))});
  // Zero-initialised, so every pointer in the proxy record other than the registry URI is null.
  PDU_IO_PROXY_COM_PARAM_DATA proxy{};
  proxy.IpVersion = 4;
  proxy.pServiceRegistryUri = ctext("https://127.0.0.1/registry");
  items.push_back({PDU_IT_IO_PROXY_COM_PARAM, ioItem(PDU_IT_IO_PROXY_COM_PARAM, cnew(proxy))});
  // An IO item with no data must still delete cleanly.
  items.push_back({PDU_IT_IO_UNUM32, ioItem(PDU_IT_IO_UNUM32, nullptr)});
  items.push_back(
      {PDU_IT_RSC_STATUS, cnew(PDU_RSC_STATUS_ITEM{PDU_IT_RSC_STATUS, 1, carray<PDU_RSC_STATUS_DATA>({{1, 2, 3}})})});
  items.push_back({PDU_IT_RSC_CONFLICT, cnew(PDU_RSC_CONFLICT_ITEM{PDU_IT_RSC_CONFLICT, 2,
                                                                   carray<PDU_RSC_CONFLICT_DATA>({{1, 2}, {3, 4}})})});
  items.push_back({PDU_ITI_BYTEARRAY_DATA, cnew(PDU_IO_BYTEARRAY_DATA{1, carray<UNUM8>({1})})});
  items.push_back({PDU_ITI_FILTER_LIST, cnew(PDU_IO_FILTER_LIST{0, nullptr})});
  items.push_back({PDU_ITI_FILTER_DATA_ARRAY, carray<PDU_IO_FILTER_DATA>({{}, {}})});
  items.push_back({PDU_ITI_RSC_STATUS_DATA_ARRAY, carray<PDU_RSC_STATUS_DATA>({{}})});
  items.push_back({PDU_ITI_RSC_CONFLICT_DATA, carray<PDU_RSC_CONFLICT_DATA>({{}})});
  items.push_back({PDU_ITI_PROG_VOLTAGE_DATA, cnew(PDU_IO_PROG_VOLTAGE_DATA{})});
  items.push_back({PDU_ITI_BYTE_ARRAY, carray<UNUM8>({1, 2})});
  items.push_back({PDU_ITI_UNUM32_ARRAY, carray<UNUM32>({1, 2})});
  PDU_RSC_TABLE_ENTRY row{};
  row.RscData = PDU_RSC_DATA{0, 2, 1, carray<PDU_PIN_DATA>({{6, 0}})};
  items.push_back({PDU_ITI_RSC_TABLE_ENTRY, cnew(row)});
  items.push_back({PDU_ITI_ECU_UNIQUE_RESP_DATA,
                   cnew(PDU_ECU_UNIQUE_RESP_DATA{
                       1, 1, carray<PDU_PARAM_ITEM>({{PDU_IT_PARAM, 64, PDU_PT_UNUM32, 6, cnew<UNUM32>(0x7E8)}})})});
  // Each entry was handed over once, so after this loop nothing built above remains allocated.
  for (auto& [type, item] : items) {
    SCOPED_TRACE(type);
    EXPECT_EQ(PduItems::deepDelete(type, item), PDU_STATUS_NOERROR);
  }
  // Deleting a null item succeeds.
  EXPECT_EQ(PduItems::deepDelete(PDU_IT_RESULT, nullptr), PDU_STATUS_NOERROR);
}

// ---- unsupported types and bad arguments --------------------------------------------

TEST_F(PduItemsTest, UnsupportedTypesAreRefusedWithTheirMessage) {
  // The buffer is aligned and zeroed so that any read of a record sees only zeros.
  alignas(8) unsigned char record[64] = {};
  void* out = nullptr;
  const std::string at = "@" + addressText(record);
  struct Case {
    const char* message;
    // Captureless lambdas convert to this plain function pointer.
    T_PDU_ERROR (*call)(void* record, void** out);
  } cases[] = {
      {"deepCopy(T_PDU_IT): unsupported type: 0x1234",
       [](void* r, void** o) { return PduItems::deepCopy(0x1234, r, o); }},
      {"deepCopy(T_PDU_IT): unsupported type: 0x1000",  // IO items are not copied
       [](void* r, void** o) { return PduItems::deepCopy(PDU_IT_IO_UNUM32, r, o); }},
      {"deepCopy(T_PDU_PT): unsupported type: 0x100",
       [](void* r, void** o) { return PduItems::deepCopyValue(0x100, r, o); }},
      {"deepCopyArray(T_PDU_CPST): unsupported structure type: 0x0",
       [](void* r, void** o) { return PduItems::deepCopyStructArray(0, r, o, 1, 1); }},
      {"deepCopyArray(T_PDU_IT): unsupported type: 0x2002",
       [](void* r, void** o) { return PduItems::deepCopyArray(PDU_ITI_TEXT, r, o, 1, 1); }},
      {"deepDelete(T_PDU_IT): unsupported type: 0x1234",
       [](void* r, void**) { return PduItems::deepDelete(0x1234, r); }},
      {"deepDelete(T_PDU_IT): unsupported type: 0x10a",
       [](void* r, void**) { return PduItems::deepDeleteValue(0x10A, r); }},
      {"deepDelete(T_PDU_CPST): unsupported structure type: 0x3",
       [](void* r, void**) { return PduItems::deepDeleteStructArray(3, r); }},
      {"deepDeleteArray(T_PDU_IT): unsupported type: 0x1300",
       [](void* r, void**) { return PduItems::deepDeleteArray(PDU_IT_RESULT, r, 1); }},
      {"subCopy(T_PDU_IT): unsupported type: 0x2008",
       [](void* r, void**) { return PduItems::subCopy(PDU_ITI_FLAG_DATA, r, r); }},
      {"subCopy(T_PDU_CPST): unsupported structure type: 0x9",
       [](void* r, void**) { return PduItems::subCopyStruct(9, r, r); }},
      {"subDelete(T_PDU_IT): unsupported type: 0x2010",
       [](void* r, void**) { return PduItems::subDelete(PDU_ITI_PIN_DATA, r); }},
  };
  // Every entry point must reject its unknown code with INVALID_PARAMETERS, write a null output,
  // and log "<function>(<code kind>): unsupported ...: 0x<hex>@<address>". The hex is lowercase
  // and unpadded, so 0x10A is logged as "0x10a".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    out = nullptr;
    EXPECT_EQ(c.call(record, &out), PDU_ERR_INVALID_PARAMETERS);
    EXPECT_EQ(out, nullptr);
    EXPECT_TRUE(logged(c.message + at));
  }
  // The record was not touched (a stack buffer: freeing it would crash).
  for (unsigned char b : record) EXPECT_EQ(b, 0);
}

// The output starts as the non-null value 1 to show that copying a null source writes null and
// still reports no error.
TEST_F(PduItemsTest, NullSourceAndNullOutput) {
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(PduItems::deepCopy(PDU_IT_RESULT, nullptr, &out), PDU_STATUS_NOERROR);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(PduItems::deepCopyValue(PDU_PT_UNUM32, nullptr, &out), PDU_STATUS_NOERROR);
  EXPECT_EQ(out, nullptr);
  UNUM32 v = 1;
  // A null output pointer is refused with FCT_FAILED rather than written through.
  EXPECT_EQ(PduItems::deepCopy(PDU_ITI_TEXT, "x", static_cast<void**>(nullptr)), PDU_ERR_FCT_FAILED);
  EXPECT_EQ(PduItems::deepCopyValue(PDU_PT_UNUM32, &v, nullptr), PDU_ERR_FCT_FAILED);
  EXPECT_EQ(PduItems::deepCopyArray(PDU_ITI_BYTE_ARRAY, &v, nullptr, 1, 1), PDU_ERR_FCT_FAILED);
  // subCopy with a null source is refused, unlike deepCopy, which accepts one.
  EXPECT_EQ(PduItems::subCopy(PDU_ITI_PIN_DATA, nullptr, &v), PDU_ERR_FCT_FAILED);
  // Deleting null reports no error even for the unknown type 0x1234.
  EXPECT_EQ(PduItems::deepDelete(0x1234, nullptr), PDU_STATUS_NOERROR);
}

}  // namespace
}  // namespace kr7
