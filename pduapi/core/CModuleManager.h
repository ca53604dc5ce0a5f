// CModuleManager: the table of modules. It creates modules from the
// configuration (TargetIP1..20), from the toolkit channel and from the
// locator's device list, hands out module handles, lists, connects and
// disconnects the modules and removes those that have gone away.
//
// The table is an ordered map from a 16-bit index to the module; lookups take
// the table lock shared and hand out a shared reference, so a module removed
// by another thread stays valid for a caller that still uses it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "pdu_api.h"
#include "pdu_api_ext.h"
#include "pduapi/core/IToolkitBridge.h"
#include "pduapi/core/LockOrder.h"

namespace kr7 {

class AModule;
class CPduServices;

class CModuleManager {
 public:
  static constexpr std::uint16_t kIndexLimit = 0xFFFF;  // never given

  // The services of the cycle give the module kinds, the reachability probe,
  // the handler of the system vehicle identification request and the
  // teardown of the back ends (run before the modules go); they outlive the manager.
  CModuleManager(CPduServices& services, std::shared_ptr<IToolkitBridge> bridge);
  ~CModuleManager();
  CModuleManager(const CModuleManager&) = delete;
  CModuleManager& operator=(const CModuleManager&) = delete;

  // Creation steps during PDUConstruct: toolkit device family, then discovery.
  void create(const std::string& optionStr);
  // Module discovery: toolkit channel, TargetIP1..20, locator device list.
  void discover();

  // The module of a handle, or nullptr (out of range, not in the table).
  std::shared_ptr<AModule> getModule(UNUM32 hMod) const;
  // All modules in table order.
  std::vector<std::shared_ptr<AModule>> modules() const;
  std::size_t moduleCount() const;

  // PDUGetModuleIds: a new PDU_IT_MODULE_ID item (NumEntries 0, null array for none).
  T_PDU_ERROR listModules(PDU_MODULE_ITEM** out);
  // Connects every module with connectOne; the first failure is the result.
  T_PDU_ERROR connectAll(const std::function<T_PDU_ERROR(AModule&)>& connectOne);
  T_PDU_ERROR disconnectAll();

  // Adds a module; its handle is assigned here. False when the next index is in use.
  bool addModule(const std::shared_ptr<AModule>& module);
  T_PDU_ERROR deleteModule(UNUM32 hMod);
  void deleteAll();

  // System-level IOCTL (hMod = PDU_HANDLE_UNDEF).
  T_PDU_ERROR systemIoCtl(UNUM32 id, PDU_DATA_ITEM* in, PDU_DATA_ITEM** out);

  // PDUGetResourceIds over all modules.
  T_PDU_ERROR resourceIdsAll(PDU_RSC_DATA* rscData, PDU_RSC_ID_ITEM** out);
  // PDUGetConflictingResources.
  T_PDU_ERROR conflictingResources(UNUM32 resourceId, PDU_MODULE_ITEM* modules, PDU_RSC_CONFLICT_ITEM** out);

  // Reconciles the table with the locator's device list; true when a module
  // was added or removed. fromStatusCallback: queue PDU_INFO_MODULE_LIST_CHG
  // on a change.
  bool updateFromDeviceList(bool fromStatusCallback);
  // Queues PDU_INFO_MODULE_LIST_CHG on the system event queue.
  static void notifyModuleListChanged(UNUM32 timestamp);

  bool vehicleIdUnavailable() const;
  void setVehicleIdUnavailable(bool on);
  std::shared_ptr<IToolkitBridge> toolkitBridge() const { return m_bridge; }
  CPduServices& services() const noexcept { return m_services; }

  // Next table index (tests of the wrap and of a full table).
  void setNextIndex(std::uint16_t index);
  std::uint16_t nextIndex() const;

 private:
  void createStaticModules();
  void createToolkitChannelModule();
  std::shared_ptr<AModule> createKind(const std::string& kind) const;

  CPduServices& m_services;
  std::shared_ptr<IToolkitBridge> m_bridge;
  mutable COrderedMutex<std::shared_mutex, LockLevel::kModuleTable> m_tableLock;
  std::map<std::uint16_t, std::shared_ptr<AModule>> m_table;
  std::uint16_t m_nextIndex = 0;
  mutable std::mutex m_mutex;  // device-list reconciliation, flags
  bool m_vehicleIdUnavailable = false;
};

}  // namespace kr7
