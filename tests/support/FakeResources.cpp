/*
 * Builds fake resource modules: each is a fake link module with an execute capacity of one and its
 * own resource table filled from the rows given at registration. The kind copies the rows into
 * both its create and resourceNames callbacks, so every created module and the name catalogue see
 * the same rows. Created modules stay in a list until clearFakeResourceModules.
 */
#include "tests/support/FakeResources.h"

#include <mutex>

#include "pduapi/core/CModuleKindRegistry.h"

namespace kr7::test {

namespace {
std::mutex g_mutex;
std::vector<std::shared_ptr<CFakeResourceModule>> g_modules;
}  // namespace

CFakeResourceModule::CFakeResourceModule(UNUM32 moduleTypeId, const std::vector<ResourceRow>& rows)
    : CFakeLinkModule(moduleTypeId, 1) {
  auto table = std::make_shared<CResourceTable>();
  for (const ResourceRow& r : rows) table->addResource(r);
  // The handler captures this and counts each physical change the table reports; the module owns
  // the table.
  table->setPhysicalChangeHandler([this](UNUM32, UNUM32) { physicalChanges.fetch_add(1); });
  m_pResourceTable = std::move(table);
}

void registerFakeResourceKind(CModuleKindRegistry& kinds, const std::string& kindName, std::vector<ResourceRow> rows,
                              UNUM32 moduleTypeId) {
  ModuleKind kind;
  kind.name = kindName;
  // The rows are captured by value, so they live as long as the kind, not the caller's vector.
  kind.create = [moduleTypeId, rows]() -> std::shared_ptr<AModule> {
    auto m = std::make_shared<CFakeResourceModule>(moduleTypeId, rows);
    std::lock_guard<std::mutex> g(g_mutex);
    g_modules.push_back(m);
    return m;
  };
  kind.resourceNames = [rows](std::vector<ResourceName>& out) {
    for (const ResourceRow& r : rows) out.push_back(ResourceName{r.resourceId, r.name});
  };
  kinds.registerKind(std::move(kind));
}

std::vector<std::shared_ptr<CFakeResourceModule>> fakeResourceModules() {
  std::lock_guard<std::mutex> g(g_mutex);
  return g_modules;
}

void clearFakeResourceModules() {
  std::lock_guard<std::mutex> g(g_mutex);
  g_modules.clear();
}

ResourceRow resourceRow(UNUM32 resourceId, std::string name, UNUM32 controller, UNUM32 group, UNUM32 maxLinks,
                        UNUM32 busTypeId, UNUM32 protocolId, std::vector<PDU_PIN_DATA> pins) {
  ResourceRow r;
  r.resourceId = resourceId;
  r.name = std::move(name);
  r.controller = controller;
  r.group = group;
  r.maxLinks = maxLinks;
  r.busTypeId = busTypeId;
  r.protocolId = protocolId;
  r.pins = std::move(pins);
  return r;
}

}  // namespace kr7::test
