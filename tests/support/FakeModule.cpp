/*
 * Implements the scriptable fake module, a reachability probe and a toolkit bridge for the core
 * tests. Overrides return values the test stored in atomics and count their calls. Modules made by
 * the registered kind stay in a mutex-guarded list until clearFakeModules. The probe and the
 * bridge keep their state behind their own mutexes, and the bridge calls the stored status
 * callback outside its mutex.
 */
#include "tests/support/FakeModule.h"

#include <cstring>

#include "pduapi/core/CModuleKindRegistry.h"

namespace kr7::test {

namespace {
std::mutex g_fakesMutex;
std::vector<std::shared_ptr<CFakeModule>> g_fakes;
}  // namespace

CFakeModule::CFakeModule(UNUM32 moduleTypeId) : AModule(moduleTypeId) {
  m_linkSlotCount = 30;
  setVendorModuleName("VendorName='Test' ModuleName='Fake'");
}

T_PDU_ERROR CFakeModule::open() {
  ++openCount;
  return openResult.load();
}

T_PDU_ERROR CFakeModule::close() {
  ++closeCount;
  return PDU_STATUS_NOERROR;
}

T_PDU_ERROR CFakeModule::settingsAfterConnect(bool remoteLogging, bool kl15ViaCan2) {
  ++settingsCount;
  lastRemoteLogging = remoteLogging;
  lastKl15ViaCan2 = kl15ViaCan2;
  return PDU_STATUS_NOERROR;
}

T_PDU_ERROR CFakeModule::ioCtl(UNUM32 hCll, UNUM32 id, PDU_DATA_ITEM* in, PDU_DATA_ITEM** out) {
  if (ioCtlHandler) return ioCtlHandler(hCll, id, in, out);
  return PDU_ERR_ID_NOT_SUPPORTED;
}

void CFakeModule::giveVersionData(const char* fwName) {
  PDU_VERSION_DATA v{};
  v.MVCI_Part1StandardVersion = 0x02020000;
  v.MVCI_Part2StandardVersion = 0x02020000;
  v.HwSerialNumber = serialNumber();
  // The struct starts zeroed and at most size − 1 bytes are copied, so each name stays terminated.
  std::strncpy(v.HwName, "Fake VCI", sizeof v.HwName - 1);
  std::strncpy(v.FwName, fwName, sizeof v.FwName - 1);
  std::strncpy(v.VendorName, "Test", sizeof v.VendorName - 1);
  setVersionData(v);
}

void registerFakeModuleKind(CModuleKindRegistry& kinds, const std::string& kindName, UNUM32 moduleTypeId) {
  ModuleKind kind;
  kind.name = kindName;
  kind.create = [moduleTypeId]() -> std::shared_ptr<AModule> {
    auto m = std::make_shared<CFakeModule>(moduleTypeId);
    std::lock_guard<std::mutex> g(g_fakesMutex);
    g_fakes.push_back(m);
    return m;
  };
  // Every module of this kind reports the same two resource names.
  kind.resourceNames = [](std::vector<ResourceName>& out) {
    out.push_back({0x1001, "FAKE_CAN_1"});
    out.push_back({0x1002, "FAKE_KLINE_1"});
  };
  kinds.registerKind(std::move(kind));
}

std::vector<std::shared_ptr<CFakeModule>> fakeModules() {
  std::lock_guard<std::mutex> g(g_fakesMutex);
  return g_fakes;
}

void clearFakeModules() {
  std::lock_guard<std::mutex> g(g_fakesMutex);
  g_fakes.clear();
}

bool CFakeProbe::isReachable(const std::string& host) {
  std::lock_guard<std::mutex> g(m_mutex);
  m_asked.push_back(host);
  // Every query is recorded, even with setAll on. A host counts as reachable if all are on or it
  // is in the set.
  return m_all || m_reachable.count(host) != 0;
}

void CFakeProbe::setReachable(const std::string& host, bool on) {
  std::lock_guard<std::mutex> g(m_mutex);
  if (on)
    m_reachable.insert(host);
  else
    m_reachable.erase(host);
}

void CFakeProbe::setAll(bool on) {
  std::lock_guard<std::mutex> g(m_mutex);
  m_all = on;
}

std::vector<std::string> CFakeProbe::asked() const {
  std::lock_guard<std::mutex> g(m_mutex);
  return m_asked;
}

bool CFakeToolkitBridge::initialize(const std::string&, const std::string&, int& error) {
  ++initCount;
  // A failing initialize reports the fixed nonzero code 42, and deinitialize reports 43.
  error = initResult ? 0 : 42;
  return initResult;
}

bool CFakeToolkitBridge::deinitialize(int& error) {
  ++deinitCount;
  error = deinitResult ? 0 : 43;
  return deinitResult;
}

bool CFakeToolkitBridge::initDeviceFamily(int f) {
  family = f;
  return true;
}

void CFakeToolkitBridge::setStatusCallback(std::function<void()> fn) {
  std::lock_guard<std::mutex> g(m_mutex);
  m_statusCallback = std::move(fn);
}

bool CFakeToolkitBridge::getDeviceList(std::vector<ToolkitDeviceEntry>& out) {
  std::lock_guard<std::mutex> g(m_mutex);
  out = m_devices;
  return true;
}

int CFakeToolkitBridge::registerLogCallback(std::function<int(int, const std::string&)> fn) {
  std::lock_guard<std::mutex> g(m_mutex);
  m_logCallback = std::move(fn);
  return 0;
}

void CFakeToolkitBridge::setDevices(std::vector<ToolkitDeviceEntry> devices) {
  std::lock_guard<std::mutex> g(m_mutex);
  m_devices = std::move(devices);
}

void CFakeToolkitBridge::fireStatusChange() {
  std::function<void()> fn;
  {
    std::lock_guard<std::mutex> g(m_mutex);
    // The callback is copied under the lock and called after it is released. The callback may
    // therefore call setStatusCallback or getDeviceList without deadlocking on the non-recursive
    // mutex.
    fn = m_statusCallback;
  }
  if (fn) fn();
}

}  // namespace kr7::test
