// CPduApi: the process-wide D-PDU API object behind the 29 exports.
//
// One object per construct/destruct cycle: PDUConstruct makes it, PDUDestruct
// tears it down and drops it, so every cycle starts fresh (empty system event
// queue, no system callback, no stored API tag). The static functions are the
// exports' implementations; they take the API lock (shared, or exclusive for
// construct and destruct) and check the construction before anything else.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pdu_api.h"
#include "pdu_api_ext.h"
#include "pduapi/core/CEventQueue.h"
#include "pduapi/core/CModuleKindRegistry.h"
#include "pduapi/core/CPduServices.h"

namespace boost::asio {
class io_context;
}

namespace kr7 {

class AModule;
class CCallbackDispatcher;
class CIoService;
class CModuleManager;
class IToolkitBridge;

class CPduApi : public std::enable_shared_from_this<CPduApi> {
 public:
  ~CPduApi();
  CPduApi(const CPduApi&) = delete;
  CPduApi& operator=(const CPduApi&) = delete;

  // ---- Services for the rest of the library (any thread) ----------------------
  // The current object (also while it is being constructed or destructed), or nullptr.
  static std::shared_ptr<CPduApi> current();
  // Queues a callback entry: the link's function (level LINK), else the
  // module's (MODULE), else the system callback (SYSTEM). Without any, a
  // warning and nothing queued.
  static void triggerEventCallback(CALLBACKFNC linkFn, CALLBACKFNC moduleFn, T_PDU_EVT eventType, UNUM32 hMod,
                                   UNUM32 hCll, void* pCllTag);
  // Removes the queued callbacks of a link (the link is being destroyed).
  static void removeLinkCallbacks(UNUM32 hMod, UNUM32 hCll);
  // Queues an item on the system event queue.
  static bool queueSystemEvent(std::unique_ptr<CEvent> item);
  // Runs fn on the I/O service thread under the exclusive API lock, only while
  // the API is constructed (work that arrives on foreign threads).
  static void postExclusive(std::function<void(CPduApi&)> fn);
  // Runs fn on the calling thread when the module IOCTL it is part of has released
  // the module's lock, still under the API lock: the module table must not change
  // while a module's lock is held (the table lock comes first).
  static void afterModuleCall(std::function<void()> fn);
  // The I/O service of the current object, or nullptr.
  static boost::asio::io_context* ioContext();

  CModuleManager* moduleManager() const noexcept { return m_pModuleManager.get(); }
  // The services of this cycle, made by the factory given to construct.
  CPduServices& services() const noexcept { return *m_pServices; }
  std::shared_ptr<CCallbackDispatcher> dispatcher() const { return m_pDispatcher; }
  void* apiTag() const noexcept { return m_pApiTag; }
  bool isConstructed() const noexcept { return m_constructed.load(std::memory_order_acquire); }
  std::size_t systemEventCount() const { return m_systemQueue.count(); }

  // ---- Exports -------------------------------------------------------------------
  // services makes the services of the new cycle (empty: none, no module kinds).
  static T_PDU_ERROR construct(const char* optionStr, void* apiTag, const ServicesFactory& services);
  static T_PDU_ERROR destruct();
  static T_PDU_ERROR moduleConnect(UNUM32 hMod);
  static T_PDU_ERROR moduleDisconnect(UNUM32 hMod);
  static T_PDU_ERROR getModuleIds(PDU_MODULE_ITEM** out);
  static T_PDU_ERROR getVersion(UNUM32 hMod, PDU_VERSION_DATA* out);
  static T_PDU_ERROR getStatus(UNUM32 hMod, UNUM32 hCll, UNUM32 hCoP, T_PDU_STATUS* status, UNUM32* timestamp,
                               UNUM32* extra);
  static T_PDU_ERROR getLastError(UNUM32 hMod, UNUM32 hCll, T_PDU_ERR_EVT* code, UNUM32* hCoP, UNUM32* timestamp,
                                  UNUM32* extra);
  static T_PDU_ERROR getResourceIds(UNUM32 hMod, PDU_RSC_DATA* rscData, PDU_RSC_ID_ITEM** out);
  static T_PDU_ERROR getResourceStatus(PDU_RSC_STATUS_ITEM* item);
  static T_PDU_ERROR getConflictingResources(UNUM32 resourceId, PDU_MODULE_ITEM* modules, PDU_RSC_CONFLICT_ITEM** out);
  static T_PDU_ERROR lockResource(UNUM32 hMod, UNUM32 hCll, UNUM32 mask);
  static T_PDU_ERROR unlockResource(UNUM32 hMod, UNUM32 hCll, UNUM32 mask);
  static T_PDU_ERROR createComLogicalLink(UNUM32 hMod, PDU_RSC_DATA* rscData, UNUM32 resourceId, void* cllTag,
                                          UNUM32* phCll, PDU_FLAG_DATA* flags);
  static T_PDU_ERROR destroyComLogicalLink(UNUM32 hMod, UNUM32 hCll);
  static T_PDU_ERROR connectLink(UNUM32 hMod, UNUM32 hCll);
  static T_PDU_ERROR disconnectLink(UNUM32 hMod, UNUM32 hCll);
  static T_PDU_ERROR getComParam(UNUM32 hMod, UNUM32 hCll, UNUM32 id, PDU_PARAM_ITEM** out);
  static T_PDU_ERROR setComParam(UNUM32 hMod, UNUM32 hCll, PDU_PARAM_ITEM* item);
  static T_PDU_ERROR getUniqueRespIdTable(UNUM32 hMod, UNUM32 hCll, PDU_UNIQUE_RESP_ID_TABLE_ITEM** out);
  static T_PDU_ERROR setUniqueRespIdTable(UNUM32 hMod, UNUM32 hCll, PDU_UNIQUE_RESP_ID_TABLE_ITEM* table);
  static T_PDU_ERROR startComPrimitive(UNUM32 hMod, UNUM32 hCll, T_PDU_COPT type, UNUM32 size, UNUM8* data,
                                       PDU_COP_CTRL_DATA* ctrl, void* copTag, UNUM32* phCoP);
  static T_PDU_ERROR cancelComPrimitive(UNUM32 hMod, UNUM32 hCll, UNUM32 hCoP);
  static T_PDU_ERROR getEventItem(UNUM32 hMod, UNUM32 hCll, PDU_EVENT_ITEM** out);
  static T_PDU_ERROR registerEventCallback(UNUM32 hMod, UNUM32 hCll, CALLBACKFNC fn);
  static T_PDU_ERROR ioCtl(UNUM32 hMod, UNUM32 hCll, UNUM32 id, PDU_DATA_ITEM* in, PDU_DATA_ITEM** out);
  static T_PDU_ERROR getTimestamp(UNUM32 hMod, UNUM32* out);
  static T_PDU_ERROR getObjectId(T_PDU_OBJT type, const char* name, UNUM32* out);
  static T_PDU_ERROR destroyItem(PDU_ITEM* item);

 private:
  CPduApi();
  T_PDU_ERROR startServices(const std::string& optionStr, void* apiTag);
  void stopServices();
  bool lookupResourceName(const std::string& name, UNUM32& id);
  T_PDU_ERROR connectOne(AModule& module);
  void onRemoteLogging(int mode, const std::string& directory);

  std::unique_ptr<CPduServices> m_pServices;  // first in, last out: everything below uses it
  std::atomic<bool> m_constructed{false};
  void* m_pApiTag = nullptr;
  std::mutex m_callbackMutex;  // guards the system callback
  CALLBACKFNC m_systemCallback = nullptr;
  CEventQueue m_systemQueue;
  std::shared_ptr<CCallbackDispatcher> m_pDispatcher;
  std::unique_ptr<CIoService> m_pIoService;
  std::shared_ptr<IToolkitBridge> m_pBridge;
  bool m_bridgeInitialized = false;
  std::unique_ptr<CModuleManager> m_pModuleManager;
  std::mutex m_catalogueMutex;
  bool m_catalogueBuilt = false;
  std::vector<ResourceName> m_resourceNames;
};

}  // namespace kr7
