// Every set's block and URID entry sizes against the sizes the catalogue states.
#include <gtest/gtest.h>

#include "ComParamTestUtil.h"
#include "pduapi/comparams/AComParamSetTL.h"

namespace kr7 {
namespace {

// One expected row per set class, looked up by the class name the factory knows; the sentinels in
// the two size fields are explained beside them.
struct SizeRow {
  const char* className;
  int blockSize;      // -1: no block
  int uridEntrySize;  // 0: no URID entries on the wire, -1: not a transport set
};

// Needs exactly one row per class in comParamSetClasses(); a misspelled name makes makeSet return
// null and fail that row. Only the count is compared, so a duplicate row standing in for a missing
// class would not be caught.
const SizeRow kSizes[] = {
    {"CCP_ISO11898_HS", 68, -1},
    {"CCP_ISO11898_LS", 68, -1},
    {"CCP_ISO11898_RAW_2", 8, 16},
    {"CCP_ISO11898_RAW_3", 45, -1},
    {"CCP_ISO13400_2", -1, 0},
    {"CCP_ISO14229_5", -1, -1},
    {"CCP_ISO14230_1", 7, -1},
    {"CCP_ISO15031_5_CAN", 163, -1},
    {"CCP_ISO15765_2", 49, 22},
    {"CCP_ISO15765_3", 163, -1},
    {"CCP_ISO15765_4", 49, 22},
    {"CCP_MONITORING", 418, 0},
    {"CCP_ISO14230_2", 90, 8},
    {"CCP_ISO14230_3", 163, -1},
    {"CCP_KW1281_2", 55, 0},
    {"CCP_KW1281_3", 65, -1},
    {"CCP_KW1281_TP16_2", 82, 22},
    {"CCP_KW1281_TP16_3", 63, -1},
    {"CCP_KW71_2", 55, 0},
    {"CCP_KW71_3", 65, -1},
    {"CCP_KW71_BLINKCODE_2", 33, 5},
    {"CCP_KW71_BLINKCODE_3", 8, -1},
    {"CCP_OBD_KLINE_2", 90, 8},
    {"CCP_OBD_KLINE_3", 163, -1},
    {"CCP_VelkorAnalogSignals_2", -1, 0},
    {"CCP_QB2000_2", 90, 8},
    {"CCP_QB2000_3", 163, -1},
    {"CCP_QB2000_TP16_2", 90, 24},
    {"CCP_QB2000_TP16_3", 101, -1},
    {"CCP_QB2000_TP20_2", 72, 22},
    {"CCP_QB2000_TP20_3", 101, -1},
};

TEST(BlockSize, EveryLayoutHasItsStatedSize) {
  // The count is checked first, so a class added without a row here fails at once instead of going
  // silently unchecked.
  ASSERT_EQ(std::size(kSizes), comParamSetClasses().size());
  for (const SizeRow& r : kSizes) {
    SCOPED_TRACE(r.className);
    auto s = test::makeSet(r.className);
    ASSERT_NE(s, nullptr);
    // A negative size means the set has no block; blockSize() then reports 0, not the -1 of the
    // table.
    if (r.blockSize < 0) {
      EXPECT_FALSE(s->hasBlock());
      EXPECT_EQ(s->blockSize(), 0u);
    } else {
      EXPECT_EQ(s->blockSize(), static_cast<std::size_t>(r.blockSize));
      // writeBlock() must produce exactly as many bytes as blockSize() claims, which keeps the
      // layout size and the encoder in step.
      EXPECT_EQ(s->writeBlock().size(), static_cast<std::size_t>(r.blockSize));
    }
    // Transport sets are recognised by their dynamic type; the table's -1 must match exactly the
    // sets that are not AComParamSetTL.
    const bool transport = dynamic_cast<AComParamSetTL*>(s.get()) != nullptr;
    EXPECT_EQ(transport, r.uridEntrySize >= 0);
    if (transport) {
      EXPECT_EQ(s->uridEntrySize(), static_cast<std::uint32_t>(r.uridEntrySize));
      std::vector<std::uint8_t> entries;
      // mapURIDTable appends the entries to the vector and returns how many it wrote, so the bytes
      // must equal count times entry size.
      const std::uint32_t n = s->mapURIDTable(entries);
      EXPECT_EQ(entries.size(), n * static_cast<std::size_t>(r.uridEntrySize));
      // Sets whose entry size is 0 map no entries; every other transport set maps exactly one
      // entry from its defaults.
      EXPECT_EQ(n, r.uridEntrySize == 0 ? 0u : 1u);
    }
  }
}

TEST(BlockSize, SizeOfOneComParamCountsItsFields) {
  auto s = test::makeSet("CCP_ISO15765_3");
  EXPECT_EQ(s->blockSize(CP_P2Max), 4u);
  // CP_TesterPresentMessage and CP_SessionTimingOverride are laid out with extra bytes for their
  // length and count, as the inline notes say.
  EXPECT_EQ(s->blockSize(CP_TesterPresentMessage), 13u);   // B[12] and its length byte
  EXPECT_EQ(s->blockSize(CP_SessionTimingOverride), 25u);  // S[4] and its count
  // CP_Baudrate is not part of this set's layout, so its size is 0 rather than an error.
  EXPECT_EQ(s->blockSize(CP_Baudrate), 0u);
  std::vector<std::uint8_t> b;
  s->writeBlock(CP_P2Max, b);
  // 150000 divided by 100 is 1500, which is 0x05DC, written big-endian in four bytes.
  EXPECT_EQ(test::toHex(b), "00 00 05 DC");  // 150000 us in 0.1 ms units
}

}  // namespace
}  // namespace kr7
