// A scriptable module kind for the D-PDU API core tests: connect results,
// firmware check, device presence, time, IOCTL answers, and events pushed in
// by the test. Register it under any kind name the module manager uses
// ("FAKE", or "KDT7302" to stand in for the locator's devices).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "pduapi/core/AModule.h"
#include "pduapi/core/CModuleKindRegistry.h"
#include "pduapi/core/IReachabilityProbe.h"
#include "pduapi/core/IToolkitBridge.h"
#include "tests/support/TestServices.h"

namespace kr7::test {

class CFakeModule : public AModule {
 public:
  explicit CFakeModule(UNUM32 moduleTypeId = MODULE_TYPE_KDT7302);

  // ---- Script ----
  std::atomic<T_PDU_ERROR> openResult{PDU_STATUS_NOERROR};
  std::atomic<T_PDU_ERROR> firmwareResult{PDU_STATUS_NOERROR};
  std::atomic<bool> present{true};
  std::atomic<UNUM32> time{1000};  // current time; advances by 1 per query
  // Answers ioCtl() (back-end IOCTL); unset: PDU_ERR_ID_NOT_SUPPORTED.
  std::function<T_PDU_ERROR(UNUM32 hCll, UNUM32 id, PDU_DATA_ITEM* in, PDU_DATA_ITEM** out)> ioCtlHandler;

  // ---- Observations ----
  std::atomic<int> openCount{0};
  std::atomic<int> closeCount{0};
  std::atomic<int> settingsCount{0};
  std::atomic<bool> lastRemoteLogging{false};
  std::atomic<bool> lastKl15ViaCan2{false};

  // ---- Actions of the test ----
  void pushStatus(T_PDU_STATUS status) { setStatus(status); }
  void pushError(T_PDU_ERR_EVT code, UNUM32 extra) { (void)queueModuleError(code, extra); }
  void loseConnection() { connectionLostEvent(); }
  void giveVersionData(const char* fwName);

  // ---- Overrides ----
  T_PDU_ERROR open() override;
  T_PDU_ERROR close() override;
  T_PDU_ERROR checkFirmwareVersion() override { return firmwareResult.load(); }
  T_PDU_ERROR settingsAfterConnect(bool remoteLogging, bool kl15ViaCan2) override;
  bool devicePresent() override { return present.load(); }
  UNUM32 currentTime() override { return time.fetch_add(1); }
  T_PDU_ERROR ioCtl(UNUM32 hCll, UNUM32 id, PDU_DATA_ITEM* in, PDU_DATA_ITEM** out) override;
};

// Registers the fake kind with a cycle's kinds under the name (ModuleTypeId
// as given). Every module it creates is remembered (fakeModules()).
void registerFakeModuleKind(CModuleKindRegistry& kinds, const std::string& kindName = "FAKE",
                            UNUM32 moduleTypeId = MODULE_TYPE_KDT7302);
std::vector<std::shared_ptr<CFakeModule>> fakeModules();
void clearFakeModules();

// A reachability probe answering from a set of addresses (or all).
class CFakeProbe : public IReachabilityProbe {
 public:
  bool isReachable(const std::string& host) override;
  void setReachable(const std::string& host, bool on);
  void setAll(bool on);
  std::vector<std::string> asked() const;

 private:
  mutable std::mutex m_mutex;
  std::set<std::string> m_reachable;
  bool m_all = false;
  std::vector<std::string> m_asked;
};

// A toolkit bridge with a scripted device list; fireStatusChange() calls the
// locator status callback as the locator would (from the calling thread).
class CFakeToolkitBridge : public IToolkitBridge {
 public:
  bool initialize(const std::string&, const std::string&, int& error) override;
  bool deinitialize(int& error) override;
  bool initDeviceFamily(int family) override;
  void setStatusCallback(std::function<void()> fn) override;
  int toolkitChannelKind() override { return 0; }
  bool getDeviceList(std::vector<ToolkitDeviceEntry>& out) override;
  int registerLogCallback(std::function<int(int, const std::string&)> fn) override;

  void setDevices(std::vector<ToolkitDeviceEntry> devices);
  void fireStatusChange();
  std::atomic<bool> initResult{true};
  std::atomic<bool> deinitResult{true};
  std::atomic<int> initCount{0};
  std::atomic<int> deinitCount{0};
  std::atomic<int> family{-1};

 private:
  std::mutex m_mutex;
  std::vector<ToolkitDeviceEntry> m_devices;
  std::function<void()> m_statusCallback;
  std::function<int(int, const std::string&)> m_logCallback;
};

}  // namespace kr7::test
