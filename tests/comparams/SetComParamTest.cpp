// Getting and setting ComParams on a set: checks, result codes, changed marks.
#include <gtest/gtest.h>

#include "ComParamTestUtil.h"

namespace kr7 {
namespace {

using test::num;
using test::NumItem;

// Each malformed item is refused with PDU_ERR_INVALID_PARAMETERS. The flag starts true, so the
// first check also shows that a refusal clears it.
TEST(SetComParam, RefusesMalformedItems) {
  auto s = test::makeSet("CCP_ISO15765_3");
  bool changed = true;
  EXPECT_EQ(s->setComParam(nullptr, &changed), PDU_ERR_INVALID_PARAMETERS);
  EXPECT_FALSE(changed);

  // Only the item type differs from a valid P2Max item, so this refusal comes from the type alone.
  NumItem wrongType(CP_P2Max, 1000);
  wrongType.item.ItemType = PDU_IT_UNIQUE_RESP_ID_TABLE;
  EXPECT_EQ(s->setComParam(&wrongType.item, &changed), PDU_ERR_INVALID_PARAMETERS);

  NumItem badId(CP_P2Max, 1000);
  // The id 240 is refused here, and getComParam refuses it too in GetComParamResults.
  badId.item.ComParamId = 240;
  EXPECT_EQ(s->setComParam(&badId.item, &changed), PDU_ERR_INVALID_PARAMETERS);

  NumItem notHere(CP_Baudrate, 500000);  // physical, not in an application set
  EXPECT_EQ(s->setComParam(&notHere.item, &changed), PDU_ERR_INVALID_PARAMETERS);

  // The declared data type and class must match the ComParam's own. A mismatch in either is
  // refused even when the value fits.
  NumItem dataType(CP_P2Max, 1000);
  dataType.item.ComParamDataType = PDU_PT_UNUM16;
  EXPECT_EQ(s->setComParam(&dataType.item, &changed), PDU_ERR_INVALID_PARAMETERS);

  NumItem cls(CP_P2Max, 1000);
  cls.item.ComParamClass = PDU_PC_COM;
  EXPECT_EQ(s->setComParam(&cls.item, &changed), PDU_ERR_INVALID_PARAMETERS);

  // An item without a data pointer has no value to read, so it is refused before any range check.
  NumItem noValue(CP_P2Max, 1000);
  noValue.item.pComParamData = nullptr;
  EXPECT_EQ(s->setComParam(&noValue.item, &changed), PDU_ERR_INVALID_PARAMETERS);

  // 125000001 is refused as out of range. setNumeric in InternalAccess refuses the same value.
  NumItem range(CP_P2Max, 125000001);
  EXPECT_EQ(s->setComParam(&range.item, &changed), PDU_ERR_INVALID_PARAMETERS);
  EXPECT_EQ(num(*s, CP_P2Max), 150000u);  // a refused value leaves the set unchanged
}

// Accepted values are 0x00..0x7F and 0xF1..0xF9; refused values are 0x80, 0xF0 and 0xFA. The rows
// run in order on one set, so the final 0xF9 shows that the refused 0xFA after it left the last
// accepted value in place.
TEST(SetComParam, StMinTakesMillisecondsAndTheMicrosecondCodes) {
  auto s = test::makeSet("CCP_ISO15765_2");
  const struct {
    std::uint32_t value;
    T_PDU_ERROR rc;
  } rows[] = {{0x00, 0}, {0x7F, 0}, {0x80, PDU_ERR_INVALID_PARAMETERS}, {0xF0, PDU_ERR_INVALID_PARAMETERS}, {0xF1, 0},
              {0xF5, 0}, {0xF9, 0}, {0xFA, PDU_ERR_INVALID_PARAMETERS}};
  for (const auto& r : rows) {
    NumItem item(CP_StMin, r.value);
    bool changed = false;
    EXPECT_EQ(s->setComParam(&item.item, &changed), r.rc) << r.value;
  }
  EXPECT_EQ(num(*s, CP_StMin), 0xF9u);
}

// Setting P2Max to its current 150000 succeeds but marks nothing. A real change sets the out flag
// and the set's mark, and records the id.
TEST(SetComParam, ChangedMarksOnlyRealChanges) {
  auto s = test::makeSet("CCP_ISO15765_3");
  s->clearChanged();
  NumItem same(CP_P2Max, 150000);
  bool changed = true;
  EXPECT_EQ(s->setComParam(&same.item, &changed), PDU_STATUS_NOERROR);
  EXPECT_FALSE(changed);
  EXPECT_FALSE(s->isChanged());
  EXPECT_TRUE(s->changedIds().empty());

  NumItem other(CP_P2Max, 250000);
  EXPECT_EQ(s->setComParam(&other.item, &changed), PDU_STATUS_NOERROR);
  EXPECT_TRUE(changed);
  EXPECT_TRUE(s->isChanged());
  // A second change to the same id adds no second entry to the changed ids.
  NumItem again(CP_P2Max, 300000);
  EXPECT_EQ(s->setComParam(&again.item, &changed), PDU_STATUS_NOERROR);
  ASSERT_EQ(s->changedIds().size(), 1u);  // each id at most once
  EXPECT_EQ(s->changedIds()[0], static_cast<std::uint32_t>(CP_P2Max));
  s->clearChanged();
  EXPECT_FALSE(s->isChanged());
  EXPECT_TRUE(s->changedIds().empty());
}

TEST(SetComParam, ByteFieldsAreRangeCheckedPerByte) {
  auto s = test::makeSet("CCP_ISO15765_3");
  test::BytesItem ok(CP_TesterPresentMessage, {0x3E, 0x00});
  bool changed = false;
  EXPECT_EQ(s->setComParam(&ok.item, &changed), PDU_STATUS_NOERROR);
  EXPECT_TRUE(changed);
  test::BytesItem tooLong(CP_TesterPresentMessage, {0x3E});
  // This makes the actual length one more than the maximum the item declares, so the length check
  // fails whatever the byte values are.
  tooLong.data.ParamActLen = tooLong.data.ParamMaxLen + 1;
  EXPECT_EQ(s->setComParam(&tooLong.item, &changed), PDU_ERR_INVALID_PARAMETERS);
}

// Unique-id ComParams of this transport set are refused by setComParam and by the default
// getComParam. Passing false as the third argument reads the stored value, here 2024, the same
// value the initial URID table holds.
TEST(SetComParam, UniqueIdComParamsOnlyThroughTheUridTable) {
  auto s = test::makeSet("CCP_ISO15765_2");
  NumItem usdt(CP_CanRespUSDTId, 0x7E9);
  bool changed = false;
  EXPECT_EQ(s->setComParam(&usdt.item, &changed), PDU_ERR_COMPARAM_NOT_SUPPORTED);
  test::ParamItemPtr out;
  EXPECT_EQ(s->getComParam(CP_CanRespUSDTId, &out.p), PDU_ERR_COMPARAM_NOT_SUPPORTED);
  EXPECT_EQ(out.p, nullptr);
  EXPECT_EQ(s->getComParam(CP_CanRespUSDTId, &out.p, false), PDU_STATUS_NOERROR);
  ASSERT_NE(out.p, nullptr);
  EXPECT_EQ(*static_cast<UNUM32*>(out.p->pComParamData), 2024u);
}

// A null output, an unknown id and a ComParam absent from the set are parameter errors. A set that
// lacks P2Max answers not supported instead.
TEST(SetComParam, GetComParamResults) {
  auto s = test::makeSet("CCP_ISO14230_3");
  test::ParamItemPtr out;
  EXPECT_EQ(s->getComParam(CP_P2Max, nullptr), PDU_ERR_INVALID_PARAMETERS);
  EXPECT_EQ(s->getComParam(240, &out.p), PDU_ERR_INVALID_PARAMETERS);
  EXPECT_EQ(s->getComParam(CP_Baudrate, &out.p), PDU_ERR_INVALID_PARAMETERS);
  // The returned item carries the ComParam's full descriptor. 50000 is this protocol's P2Max,
  // unlike the 150000 of CCP_ISO15765_3.
  ASSERT_EQ(s->getComParam(CP_P2Max, &out.p), PDU_STATUS_NOERROR);
  EXPECT_EQ(out.p->ItemType, PDU_IT_PARAM);
  EXPECT_EQ(out.p->ComParamId, static_cast<UNUM32>(CP_P2Max));
  EXPECT_EQ(out.p->ComParamDataType, PDU_PT_UNUM32);
  EXPECT_EQ(out.p->ComParamClass, PDU_PC_TIMING);
  EXPECT_EQ(*static_cast<UNUM32*>(out.p->pComParamData), 50000u);

  auto none = test::makeSet("CCP_VelkorAnalogSignals_2");
  test::ParamItemPtr nothing;
  EXPECT_EQ(none->getComParam(CP_P2Max, &nothing.p), PDU_ERR_COMPARAM_NOT_SUPPORTED);
}

// clone yields an equal but separate set, since changing b leaves a at 150000. copyValuesFrom
// reports through anyChanged whether any value differed, so a second copy reports false.
TEST(SetComParam, CloneCopyAndCompare) {
  auto a = test::makeSet("CCP_ISO15765_3");
  auto b = a->clone();
  EXPECT_TRUE(a->equals(*b));
  test::setNum(*b, CP_P2Max, 99900);
  EXPECT_FALSE(a->equals(*b));
  EXPECT_EQ(num(*a, CP_P2Max), 150000u);
  bool anyChanged = false;
  EXPECT_TRUE(a->copyValuesFrom(*b, &anyChanged));
  EXPECT_TRUE(anyChanged);
  EXPECT_TRUE(a->equals(*b));
  EXPECT_TRUE(a->copyValuesFrom(*b, &anyChanged));
  EXPECT_FALSE(anyChanged);
  // Another protocol's set lacks most ComParams: the copy reports it.
  auto k = test::makeSet("CCP_ISO14230_3");
  // Copying from a set of another protocol returns false and leaves the sets unequal.
  EXPECT_FALSE(a->copyValuesFrom(*k));
  EXPECT_FALSE(a->equals(*k));
}

// getBytes reads len as the buffer size and writes back the actual length. When the buffer is too
// small it still reports the needed 2. getNumeric refuses byte ComParams and ComParams absent from
// the set.
TEST(SetComParam, InternalAccess) {
  auto s = test::makeSet("CCP_ISO15765_3");
  std::uint8_t buf[12];
  std::uint32_t len = sizeof buf;
  ASSERT_EQ(s->getBytes(CP_TesterPresentMessage, buf, len), PDU_STATUS_NOERROR);
  EXPECT_EQ(len, 2u);
  EXPECT_EQ(buf[0], 0x3E);
  len = 1;
  EXPECT_EQ(s->getBytes(CP_TesterPresentMessage, buf, len), PDU_ERR_INVALID_PARAMETERS);
  EXPECT_EQ(len, 2u);
  std::uint32_t v = 0;
  EXPECT_EQ(s->getNumeric(CP_TesterPresentMessage, v), PDU_ERR_COMPARAM_NOT_SUPPORTED);
  EXPECT_EQ(s->getNumeric(CP_Baudrate, v), PDU_ERR_COMPARAM_NOT_SUPPORTED);
  EXPECT_EQ(s->setNumeric(CP_P2Max, 125000001), PDU_ERR_INVALID_PARAMETERS);
}

}  // namespace
}  // namespace kr7
