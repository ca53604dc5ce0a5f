// A fake module kind with a resource table, for the resource and ComParam
// tests: the fake link back end of the link tests plus the rows the test
// gives. Physical ComParam changes the table reports are counted.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "pduapi/core/CResourceTable.h"
#include "tests/support/FakeLinkBackend.h"

namespace kr7::test {

class CFakeResourceModule : public CFakeLinkModule {
 public:
  CFakeResourceModule(UNUM32 moduleTypeId, const std::vector<ResourceRow>& rows);
  std::shared_ptr<CResourceTable> table() const { return resourceTable(); }
  std::atomic<int> physicalChanges{0};
};

// Registers the kind with a cycle's kinds; every module it creates gets the rows and is remembered
// (fakeResourceModules()). The names feed the resource-name catalogue.
void registerFakeResourceKind(CModuleKindRegistry& kinds, const std::string& kindName, std::vector<ResourceRow> rows,
                              UNUM32 moduleTypeId = MODULE_TYPE_KDT7302);
std::vector<std::shared_ptr<CFakeResourceModule>> fakeResourceModules();
void clearFakeResourceModules();

// A resource row (pins as number and type pairs).
ResourceRow resourceRow(UNUM32 resourceId, std::string name, UNUM32 controller, UNUM32 group, UNUM32 maxLinks,
                        UNUM32 busTypeId, UNUM32 protocolId, std::vector<PDU_PIN_DATA> pins);

}  // namespace kr7::test
