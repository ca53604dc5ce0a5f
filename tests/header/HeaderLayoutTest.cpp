// The public headers as C++ sees them: the 64-bit sizes the wire and the
// applications rely on, agreement with the C99 view, and the name tables.
#include <gtest/gtest.h>

#include <cstddef>
#include <set>
#include <string>

#include "pdu_api.h"
#include "pdu_api_ext.h"
#include "pduapi/core/PduNames.h"
#include "tests/header/HeaderC99.h"

// The fixed numbers below assume 8-byte pointers. This assertion makes a 32-bit build stop here
// with a clear message instead of failing every size check.
static_assert(sizeof(void*) == 8, "the library is built for 64-bit hosts");
// Compile-time checks of record sizes, so changing a public record breaks the build. Example:
// pData sits at offset 24 (see the offset test), and adding one 8-byte pointer gives the 32
// asserted here.
static_assert(sizeof(PDU_EVENT_ITEM) == 32);
static_assert(sizeof(PDU_RESULT_DATA) == 72);
static_assert(sizeof(PDU_VERSION_DATA) == 296);
static_assert(sizeof(PDU_RSC_TABLE_ENTRY) == 56);
// RscData at 32 within a 56-byte entry leaves 24 bytes from that offset to the end of the record.
static_assert(offsetof(PDU_RSC_TABLE_ENTRY, RscData) == 32);
static_assert(sizeof(PDU_PIN_DATA) == 8);
static_assert(sizeof(PDU_PARAM_STRUCT_SESS_TIMING) == 6 && sizeof(PDU_PARAM_STRUCT_ACCESS_TIMING) == 6);
static_assert(sizeof(PDU_MODULE_ITEM) == 16 && sizeof(PDU_RSC_ID_ITEM) == 16 &&
              sizeof(PDU_UNIQUE_RESP_ID_TABLE_ITEM) == 16);

namespace kr7 {
namespace {

// Compares the C99 compiler's view, returned by the C translation unit, with this compiler's view
// built by expanding the same list. Any difference in padding or type size between the two
// languages shows up as a mismatch at the same index.
TEST(HeaderLayout, CAndCppAgreeOnEveryRecord) {
  HeaderLayout c[KR7_HEADER_LAYOUT_MAX];
  const std::size_t n = kr7HeaderC99Layout(c);
  HeaderLayout cpp[KR7_HEADER_LAYOUT_MAX];
  std::size_t m = 0;
#define KR7_LAYOUT(record, value) cpp[m++] = HeaderLayout{record, value};
  KR7_HEADER_LAYOUT_LIST(KR7_LAYOUT)
#undef KR7_LAYOUT
  ASSERT_EQ(n, m);
  for (std::size_t i = 0; i < n; ++i) {
    EXPECT_STREQ(c[i].name, cpp[i].name);
    // The record name is streamed so that a failure names the record that differs.
    EXPECT_EQ(c[i].size, cpp[i].size) << cpp[i].name;
  }
}

// Pins single field offsets that the size checks alone would not catch. Example: hCop at 4 leaves
// four bytes for the first member, and pCoPTag at 8 is the next 8-aligned slot for a pointer.
TEST(HeaderLayout, FixedOffsetsOfTheEventAndResultRecords) {
  EXPECT_EQ(offsetof(PDU_EVENT_ITEM, hCop), 4u);
  EXPECT_EQ(offsetof(PDU_EVENT_ITEM, pCoPTag), 8u);
  EXPECT_EQ(offsetof(PDU_EVENT_ITEM, Timestamp), 16u);
  EXPECT_EQ(offsetof(PDU_EVENT_ITEM, pData), 24u);
  EXPECT_EQ(offsetof(PDU_RESULT_DATA, TimestampFlags), 24u);
  EXPECT_EQ(offsetof(PDU_RESULT_DATA, pExtraInfo), 48u);
  EXPECT_EQ(offsetof(PDU_RESULT_DATA, pDataBytes), 64u);
  EXPECT_EQ(offsetof(PDU_VERSION_DATA, HwName), 12u);
  EXPECT_EQ(offsetof(PDU_VERSION_DATA, PDUApiSwName), 224u);
}

// One name-table check: the table as a span, one value with its expected name, and the lookup
// function for that table.
struct TableCase {
  const char* label;
  std::span<const PduName> table;
  std::uint32_t value;
  const char* expected;
  // Declared noexcept, so only lookup functions declared noexcept can be stored here.
  const char* (*nameOf)(std::uint32_t) noexcept;
};

// The item type table is used three times because it holds standard, internal and DoIP codes
// together. That is also why its size in the next test is a sum of three counts.
TEST(PduNames, EveryTableNamesItsValuesAndHasNoDuplicates) {
  const TableCase cases[] = {
      {"item types", itemTypeNames(), 0x1700, "PDU_IT_UNIQUE_RESP_ID_TABLE", itemTypeName},
      {"internal codes", itemTypeNames(), 0x2011, "PDU_ITI_RSC_TABLE_ENTRY", itemTypeName},
      {"DoIP items", itemTypeNames(), 0x10001806, "PDU_IT_IO_PROXY_COM_PARAM", itemTypeName},
      {"errors", errorNames(), 0x71, "PDU_ERR_EVENT_QUEUE_EMPTY", errorName},
      {"errors", errorNames(), 0xBC, "PDU_ERR_DOIP_RESPONSE_TIMEOUT", errorName},
      {"status", statusNames(), 0x8063, "PDU_MODST_AVAIL", statusName},
      {"info", infoNames(), 0x8072, "PDU_INFO_PHYS_COMPARAM_CHG", infoName},
      {"event errors", eventErrorNames(), 0x109, "PDU_ERR_EVT_RSC_LOCKED", eventErrorName},
      {"param types", paramTypeNames(), 0xFFFFFFFF, "PDU_PT_UNDEFINED", paramTypeName},
      {"param classes", paramClassNames(), 7, "PDU_PC_TESTER_PRESENT", paramClassName},
      {"struct types", structTypeNames(), 2, "PDU_CPST_ACCESS_TIMING", structTypeName},
      {"callback levels", callbackLevelNames(), 1, "MODULE", callbackLevelName},
      {"cop types", copTypeNames(), 0x8006, "PDU_COPT_RESTORE_PARAM", copTypeName},
      {"event types", eventTypeNames(), 0x802, "PDU_EVT_DATA_LOST", eventTypeName},
      {"object types", objectTypeNames(), 0x8026, "PDU_OBJT_RESOURCE", objectTypeName},
      {"queue modes", queueModeNames(), 2, "PDU_QUE_CIRCULAR", queueModeName},
      {"filter types", filterTypeNames(), 0x12, "PDU_FLT_BLOCK_UUDT", filterTypeName},
      {"ioctls", ioctlNames(), 134, "PDU_IOCTL_GET_ETH_SWITCH_STATE", ioctlName},
  };
  // For each table: the known value must resolve to its name, and values and names must be unique.
  // A value absent from every table, 0x7FFF1234, must give kUnknownName from the lookup function
  // and nullptr from findPduName.
  for (const TableCase& tc : cases) {
    SCOPED_TRACE(tc.label);
    EXPECT_STREQ(tc.nameOf(tc.value), tc.expected);
    std::set<std::uint32_t> values;
    std::set<std::string> names;
    for (const PduName& e : tc.table) {
      // std::set::insert sets .second to false when the element is already present, which flags a
      // duplicate.
      EXPECT_TRUE(values.insert(e.value).second) << "value twice: " << e.value;
      EXPECT_TRUE(names.insert(e.name).second) << "name twice: " << e.name;
    }
    EXPECT_STREQ(tc.nameOf(0x7FFF1234), kUnknownName);
    EXPECT_EQ(findPduName(tc.table, 0x7FFF1234), nullptr);
  }
}

// Each expected size is written as the sum of its value groups. Example: item types are 15 + 6 +
// 19 = 40 entries.
TEST(PduNames, TableSizesMatchTheValueLists) {
  EXPECT_EQ(itemTypeNames().size(), 15u + 6u + 19u);
  EXPECT_EQ(errorNames().size(), 45u + 1u);
  EXPECT_EQ(statusNames().size(), 12u);
  EXPECT_EQ(eventErrorNames().size(), 11u);
  EXPECT_EQ(paramTypeNames().size(), 10u);
  EXPECT_EQ(paramClassNames().size(), 8u);
  EXPECT_EQ(ioctlNames().size(), 17u + 10u);
}

}  // namespace
}  // namespace kr7
