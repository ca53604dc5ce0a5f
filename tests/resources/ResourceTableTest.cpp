// The resource table on its own: group capacity, table errors, unavailable
// channels and the physical channel records.
#include <gtest/gtest.h>

#include "pduapi/comparams/ProtocolCatalogue.h"
#include "pduapi/core/AComParamSet.h"
#include "pduapi/core/CResourceTable.h"
#include "tests/support/FakeResources.h"

namespace kr7::test {
namespace {

// The returned data points into pins, so the vector must outlive it and must not grow while it is
// in use.
PDU_RSC_DATA rscOf(UNUM32 bus, UNUM32 protocol, std::vector<PDU_PIN_DATA>& pins) {
  return PDU_RSC_DATA{bus, protocol, static_cast<UNUM32>(pins.size()), pins.data()};
}

TEST(ResourceTable, ResourcesOfOneGroupShareTheirCapacity) {
  CResourceTable t;
  std::vector<PDU_PIN_DATA> pins{{7, 2}};
  // Two protocols on one K-Line in one group with room for one link.
  t.addResource(resourceRow(1, "A", 0, 0, 1, 2, 0, pins));
  t.addResource(resourceRow(2, "B", 0, 0, 1, 2, 102, pins));
  // Same group number on another controller: a group of its own.
  t.addResource(resourceRow(3, "C", 1, 0, 1, 2, 0, pins));
  UNUM32 id = 0;
  // Bus 2 and protocol 0 match rows 1 and 3, and the first added row wins; choosing takes no
  // capacity, so row 2 of the same group still has room.
  PDU_RSC_DATA kwp = rscOf(2, 0, pins);
  ASSERT_EQ(t.chooseResource(kwp, id), PDU_STATUS_NOERROR);
  EXPECT_EQ(id, 1u);
  EXPECT_EQ(t.checkRoom(2), PDU_STATUS_NOERROR);
}

TEST(ResourceTable, GroupWithDifferentMaximaIsATableError) {
  CResourceTable t;
  std::vector<PDU_PIN_DATA> pins{{6, 0}, {14, 1}};
  // Both rows share controller 0 and group 0 but allow 100 and 30 links, so a match in this group
  // yields PDU_ERR_RESOURCE_BUSY instead of an id.
  t.addResource(resourceRow(1, "A", 0, 0, 100, 0, 2, pins));
  t.addResource(resourceRow(2, "B", 0, 0, 30, 0, 1, pins));
  UNUM32 id = 0;
  PDU_RSC_DATA uds = rscOf(0, 2, pins);
  EXPECT_EQ(t.chooseResource(uds, id), PDU_ERR_RESOURCE_BUSY);
  // Protocol 10 matches no row at all, which is an invalid-parameter error rather than a busy one.
  PDU_RSC_DATA none = rscOf(0, 10, pins);
  EXPECT_EQ(t.chooseResource(none, id), PDU_ERR_INVALID_PARAMETERS);
}

TEST(ResourceTable, UnavailableChannelTakesNoLink) {
  CResourceTable t;
  std::vector<PDU_PIN_DATA> pins{{6, 0}, {14, 1}};
  t.addResource(resourceRow(1, "A", 0, 0, 100, 0, 2, pins));
  t.addResource(resourceRow(2, "B", 1, 0, 100, 0, 2, pins));
  // Only the channel of row 1 is marked, so the choice falls to row 2 on controller 1, and row 1
  // reports no further link and refuses room.
  t.markUnavailable(0, 0);
  UNUM32 id = 0;
  PDU_RSC_DATA uds = rscOf(0, 2, pins);
  ASSERT_EQ(t.chooseResource(uds, id), PDU_STATUS_NOERROR);
  EXPECT_EQ(id, 2u);
  UNUM32 st = 0;
  ASSERT_EQ(t.resourceStatus(1, st), PDU_STATUS_NOERROR);
  EXPECT_EQ(st, kRscStatusNoFurtherLink);
  EXPECT_EQ(t.checkRoom(1), PDU_ERR_RESOURCE_BUSY);
}

TEST(ResourceTable, PhysicalSetsByBusType) {
  // The physical class follows the bus type (sixth argument): 0, 1 and 2 give the three named
  // classes, while bus 3, bus 6 and a row without a controller give no set.
  const CProtocolCatalogueSets sets;
  CResourceTable t;
  t.useComParamSetMaker(&sets);
  t.addResource(resourceRow(1, "HS", 0, 0, 1, 0, 2, {{6, 0}, {14, 1}}));
  t.addResource(resourceRow(2, "LS", 1, 0, 1, 1, 2, {{8, 0}, {9, 1}}));
  t.addResource(resourceRow(3, "K", 0, 0, 1, 2, 0, {{7, 2}}));
  t.addResource(resourceRow(4, "ETH", 3, 0, 1, 3, 260, {{12, 0}, {3, 1}}));
  t.addResource(resourceRow(5, "MON", kNoController, 0, 4, 0, 200, {}));
  t.addResource(resourceRow(6, "BAD", 0, 0, 1, 6, 2, {}));
  struct Case {
    UNUM32 id;
    const char* cls;
  };
  for (const Case& c : {Case{1, "CCP_ISO11898_HS"}, Case{2, "CCP_ISO11898_LS"}, Case{3, "CCP_ISO14230_1"},
                        Case{4, nullptr}, Case{5, nullptr}, Case{6, nullptr}}) {
    const auto set = t.physicalSetCopy(c.id);
    if (c.cls == nullptr) {
      EXPECT_EQ(set, nullptr) << c.id;
    } else {
      ASSERT_NE(set, nullptr) << c.id;
      EXPECT_STREQ(set->className(), c.cls);
    }
  }
  std::vector<std::pair<UNUM32, std::string>> names;
  t.resourceNames(names);
  ASSERT_EQ(names.size(), 6u);
  // Names come back in the order the rows were added, so index 3 is the fourth row.
  EXPECT_EQ(names[3].second, "ETH");
}

}  // namespace
}  // namespace kr7::test
