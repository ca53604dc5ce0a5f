// The ComParam catalogue: ids, names, layers, types and ranges.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "pduapi/core/ComParamCatalogue.h"

namespace kr7 {
namespace {

TEST(ComParamCatalogue, HoldsTwoHundredFortyEntriesIndexedById) {
  const auto cat = comParamCatalogue();
  ASSERT_EQ(cat.size(), 240u);
  std::set<std::string> names;
  // Each entry's id equals its index, so cat[id] reaches an entry directly.
  for (std::uint32_t i = 0; i < cat.size(); ++i) {
    EXPECT_EQ(cat[i].id, i);
    // insert() returns false in .second when the name is already in the set, which flags a
    // duplicate name.
    EXPECT_TRUE(names.insert(cat[i].name).second) << cat[i].name;
    EXPECT_LE(cat[i].minimum, cat[i].maximum) << cat[i].name;
    // Entry 0 is exempt: it is the sentinel with layer None, and it is not found by name (see the
    // lookup test).
    if (i > 0) {
      EXPECT_NE(cat[i].layer, ComParamLayer::None) << cat[i].name;
      // The name lookup must return the catalogue entry itself, compared by address, not an equal
      // copy.
      EXPECT_EQ(findComParam(cat[i].name), &cat[i]);
    }
  }
  // The sentinel also carries the undefined data type, so it cannot be mistaken for a real
  // ComParam.
  EXPECT_STREQ(cat[0].name, "COM_PARAM_ID_MIN");
  EXPECT_EQ(cat[0].layer, ComParamLayer::None);
  EXPECT_EQ(cat[0].dataType, kComParamTypeUndefined);
}

TEST(ComParamCatalogue, EntriesAsListed) {
  struct Row {
    std::uint32_t id;
    const char* name;
    ComParamLayer layer;
    T_PDU_PC cls;
    T_PDU_PT type;
    std::uint32_t min, max;
  };
  // Rows sample all three layers and several classes; 4294967295u is the full UNUM32 range, and
  // CP_SessionTimingOverride, a struct field, has 0..0 as its range.
  const Row rows[] = {
      {1, "CP_CanTransmissionTime", ComParamLayer::Application, PDU_PC_TIMING, PDU_PT_UNUM32, 0, 4294967295u},
      {3, "CP_ChangeSpeedMessage", ComParamLayer::Application, PDU_PC_COM, PDU_PT_BYTEFIELD, 0, 255},
      {10, "CP_MessageIndicationRate", ComParamLayer::Application, PDU_PC_TIMING, PDU_PT_UNUM32, 1, 4294967295u},
      {12, "CP_P2Max", ComParamLayer::Application, PDU_PC_TIMING, PDU_PT_UNUM32, 0, 125000000},
      {28, "CP_SessionTimingOverride", ComParamLayer::Application, PDU_PC_TIMING, PDU_PT_STRUCTFIELD, 0, 0},
      {64, "CP_CanRespUSDTId", ComParamLayer::Protocol, PDU_PC_UNIQUE_ID, PDU_PT_UNUM32, 0, 4294967295u},
      {67, "CP_CanRespUUDTId", ComParamLayer::Protocol, PDU_PC_UNIQUE_ID, PDU_PT_UNUM32, 0, 4294967295u},
      {91, "CP_J1939TargetName", ComParamLayer::Protocol, PDU_PC_UNIQUE_ID, PDU_PT_BYTEFIELD, 0, 254},
      {106, "CP_StMin", ComParamLayer::Protocol, PDU_PC_TIMING, PDU_PT_UNUM32, 0, 249},
      {118, "CP_W1Max", ComParamLayer::Protocol, PDU_PC_INIT, PDU_PT_UNUM32, 0, 1000000},
      {126, "CP_Baudrate", ComParamLayer::Physical, PDU_PC_BUSTYPE, PDU_PT_UNUM32, 0, 4294967295u},
      {128, "CP_CanBaudrateRecord", ComParamLayer::Physical, PDU_PC_BUSTYPE, PDU_PT_LONGFIELD, 0, 4294967295u},
      {166, "CP_SetCanFilterIds", ComParamLayer::Protocol, PDU_PC_INIT, PDU_PT_LONGFIELD, 0, 4294967295u},
      {208, "CP_DoIPLogicalFunctionalAddress", ComParamLayer::Protocol, PDU_PC_COM, PDU_PT_UNUM32, 58368, 61439},
      {220, "CPM_SFTG_ExtendedMonitorSettings", ComParamLayer::Application, PDU_PC_INIT, PDU_PT_UNUM32, 0, 4294967295u},
      {239, "CP_DoIPConnectionCloseDelay", ComParamLayer::Application, PDU_PC_TIMING, PDU_PT_UNUM32, 0, 4294967295u},
  };
  for (const Row& r : rows) {
    const ComParamInfo* e = findComParam(r.id);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->name, r.name);
    EXPECT_EQ(e->layer, r.layer) << r.name;
    EXPECT_EQ(e->comParamClass, r.cls) << r.name;
    EXPECT_EQ(e->dataType, r.type) << r.name;
    EXPECT_EQ(e->minimum, r.min) << r.name;
    EXPECT_EQ(e->maximum, r.max) << r.name;
    // templateItem() fills id, type and class but leaves the data pointer null, so callers must
    // attach their own data, as NumItem and BytesItem do.
    const PDU_PARAM_ITEM t = e->templateItem();
    EXPECT_EQ(t.ItemType, PDU_IT_PARAM);
    EXPECT_EQ(t.ComParamId, r.id);
    EXPECT_EQ(t.pComParamData, nullptr);
  }
  // The enumerators used across the tests must equal the catalogue ids.
  EXPECT_EQ(static_cast<std::uint32_t>(CP_StMin), 106u);
  EXPECT_EQ(static_cast<std::uint32_t>(CP_DoIPConnectionCloseDelay), 239u);
}

TEST(ComParamCatalogue, LookupsRefuseWhatIsNotThere) {
  // 240 is one past the last id; 0xFFFFFFFF checks that a large id is refused rather than used as
  // an index.
  EXPECT_EQ(findComParam(240u), nullptr);
  EXPECT_EQ(findComParam(0xFFFFFFFFu), nullptr);
  EXPECT_EQ(findComParam("cp_p2max"), nullptr);  // names are case-sensitive
  // A trailing space is enough to miss: names must match exactly.
  EXPECT_EQ(findComParam("CP_P2Max "), nullptr);
  EXPECT_EQ(findComParam(""), nullptr);
  // The sentinel stays hidden from name lookup even though it sits at index 0.
  EXPECT_EQ(findComParam("COM_PARAM_ID_MIN"), nullptr);
  // For an unknown id the log name is "-" rather than null, so it can be streamed directly; a
  // known id gives its catalogue name.
  EXPECT_STREQ(comParamLogName(240), "-");
  EXPECT_STREQ(comParamLogName(12), "CP_P2Max");
}

}  // namespace
}  // namespace kr7
