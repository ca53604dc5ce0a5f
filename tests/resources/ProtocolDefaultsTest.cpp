// A link of each protocol of the protocol catalogue is made on its resource
// and every ComParam and its URID table read back through the exports equal
// the defaults of fresh ComParam sets of that protocol.
#include <set>

#include "pduapi/comparams/ProtocolCatalogue.h"
#include "pduapi/core/CComParams.h"
#include "tests/resources/ResourceTestSupport.h"

namespace kr7::test {
namespace {

// Skips null pointers, which stay null when a getter returned an error, so only items actually
// handed out are destroyed, and each must go with no error.
void freeItem(void* item) {
  if (item != nullptr) {
    EXPECT_EQ(PDUDestroyItem(static_cast<PDU_ITEM*>(item)), PDU_STATUS_NOERROR);
  }
}

TEST_F(ResourceTest, ALinkOfEachProtocolReadsBackTheDefaultsOfItsSets) {
  start();
  const std::vector<ResourceRow> rows = fakeRows();
  std::set<UNUM32> seen;
  for (const ProtocolEntry& p : protocolCatalogue()) {
    // Several catalogue entries can carry one protocol id under different names; only the first
    // entry of each id is checked, and the set also yields the count asserted at the end.
    if (!seen.insert(p.protocolId).second) continue;  // alias names
    const ResourceRow* row = nullptr;
    // Takes the first fake resource row of the protocol, so a protocol with several rows is linked
    // on one of them only.
    for (const ResourceRow& r : rows)
      if (r.protocolId == p.protocolId && row == nullptr) row = &r;
    ASSERT_NE(row, nullptr) << "no resource for protocol " << p.protocolId;
    SCOPED_TRACE(p.name);

    const UNUM32 hCll = linkById(row->resourceId);
    ASSERT_NE(hCll, PDU_HANDLE_UNDEF);
    const ComParamSets fresh = makeComParamSets(p.protocolId, false);
    ASSERT_TRUE(fresh.transport);
    EXPECT_EQ(fresh.application != nullptr, p.makeApplicationSet != nullptr);
    // Rows without a controller get no physical set, so every physical-layer ComParam of their
    // link must come back as PDU_ERR_COMPARAM_NOT_SUPPORTED.
    const std::unique_ptr<AComParamSet> physical =
        row->controller != kNoController ? makePhysicalComParamSet(row->busTypeId) : nullptr;

    int compared = 0;
    // Ids run from 1 to NUMBER_OF_COMPARAMS - 1; the export must return the same status as the set
    // of the ComParam's layer, and any other layer or a missing set means not supported.
    for (UNUM32 id = 1; id < NUMBER_OF_COMPARAMS; ++id) {
      const AComParamSet* set = nullptr;
      switch (findComParam(id)->layer) {
        case ComParamLayer::Application:
          set = fresh.application.get();
          break;
        case ComParamLayer::Protocol:
          set = fresh.transport.get();
          break;
        case ComParamLayer::Physical:
          set = physical.get();
          break;
        default:
          break;
      }
      PDU_PARAM_ITEM* expected = nullptr;
      const T_PDU_ERROR expectedResult =
          set != nullptr ? set->getComParam(id, &expected) : PDU_ERR_COMPARAM_NOT_SUPPORTED;
      PDU_PARAM_ITEM* got = nullptr;
      EXPECT_EQ(PDUGetComParam(hMod(), hCll, id, &got), expectedResult) << comParamLogName(id);
      // Items are compared only when both sides should exist; on an error status the export's item
      // is merely freed if one was returned.
      if (expectedResult == PDU_STATUS_NOERROR) {
        EXPECT_TRUE(CComParams::compareParamItem(expected, got)) << comParamLogName(id);
        ++compared;
      }
      freeItem(expected);
      freeItem(got);
    }
    // Every set with parameters answered some of them (the analog-signal set has none).
    const bool anyParams =
        !fresh.transport->parameters().empty() || (fresh.application && !fresh.application->parameters().empty());
    // Physical answers raise compared too, so a protocol whose sets have no parameters passes only
    // on a row without a physical set.
    EXPECT_EQ(compared > 0, anyParams);

    PDU_UNIQUE_RESP_ID_TABLE_ITEM* expectedTable = nullptr;
    const T_PDU_ERROR tableResult = fresh.transport->getUniqueRespIdTable(&expectedTable);
    PDU_UNIQUE_RESP_ID_TABLE_ITEM* gotTable = nullptr;
    EXPECT_EQ(PDUGetUniqueRespIdTable(hMod(), hCll, &gotTable), tableResult);
    // Equal entry and item counts are asserted before indexing, so a shorter table from the export
    // stops the test instead of reading past its arrays.
    if (tableResult == PDU_STATUS_NOERROR && expectedTable != nullptr && gotTable != nullptr) {
      ASSERT_EQ(gotTable->NumEntries, expectedTable->NumEntries);
      for (UNUM32 e = 0; e < gotTable->NumEntries; ++e) {
        const PDU_ECU_UNIQUE_RESP_DATA& x = expectedTable->pUniqueData[e];
        const PDU_ECU_UNIQUE_RESP_DATA& y = gotTable->pUniqueData[e];
        EXPECT_EQ(y.UniqueRespIdentifier, x.UniqueRespIdentifier);
        ASSERT_EQ(y.NumParamItems, x.NumParamItems);
        for (UNUM32 k = 0; k < x.NumParamItems; ++k)
          EXPECT_TRUE(CComParams::compareParamItem(&x.pParams[k], &y.pParams[k]));
      }
    }
    freeItem(expectedTable);
    freeItem(gotTable);
    // Each link is destroyed before the next protocol, so no link holds a resource's capacity for
    // later iterations.
    EXPECT_EQ(PDUDestroyComLogicalLink(hMod(), hCll), PDU_STATUS_NOERROR);
  }
  // 16 is the number of distinct protocol ids listed: five single ids, nine from 100 to 108, and
  // 200 and 260.
  EXPECT_EQ(seen.size(), 16u);  // 0, 1, 2, 10, 17, 100 to 108, 200, 260
}

}  // namespace
}  // namespace kr7::test
