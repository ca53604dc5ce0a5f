// AModule: one module (VCI, pass-thru device, CAN interface, DoIP entity) as
// the application sees it, and the interface between the D-PDU API core and
// the back ends.
//
// The virtual operations are grouped by what they serve; each has the
// default behaviour of the module base, which a module kind overrides. The
// non-virtual "entry" functions are what the API frame calls: they take the
// module lock (shared for operations that use links, exclusive for connect
// and disconnect) and then run the operation. Operations never take the
// module lock themselves, so one may call another (disconnect destroys links).
//
// Locks, outermost first: module lock -> module mutex -> link-table lock ->
// a link's own lock -> the queue being touched.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "pdu_api.h"
#include "pdu_api_ext.h"
#include "pduapi/core/CEventQueue.h"
#include "pduapi/core/LockOrder.h"

namespace kr7 {

class CComLogicalLink;
class CCop;
class CResourceTable;
class CModuleManager;
class CPduServices;
class IComParamSetMaker;
class IToolkitBridge;

// ModuleTypeIds of the module kinds.
enum ModuleTypeId : UNUM32 {
  MODULE_TYPE_LXCONNECT = 1,
  MODULE_TYPE_IQAR = 2,
  MODULE_TYPE_LMQR = 4,
  MODULE_TYPE_ZANDOR_CONNECT = 5,
  MODULE_TYPE_DOIP_ENTITY = 6,
  MODULE_TYPE_DOIP_VEHICLE = 7,
  MODULE_TYPE_DOIP_GROUP = 8,
  MODULE_TYPE_DOIP_COLLECTION = 9,
  MODULE_TYPE_LMQR24 = 10,
  MODULE_TYPE_KDT7302 = 11,  // also KR7D-VCI
  MODULE_TYPE_PASSTHRU = 12,
  MODULE_TYPE_VECTOR = 13,
};

inline bool isDoipModuleType(UNUM32 typeId) noexcept { return typeId >= 6 && typeId <= 9; }
// DoIP, pass-thru and the other vendor's CAN modules: not in the locator's list.
inline bool isLocalModuleType(UNUM32 typeId) noexcept {
  return isDoipModuleType(typeId) || typeId == 12 || typeId == 13;
}

// Link handle of a module's link slot.
inline UNUM32 makeLinkHandle(UNUM32 hMod, std::size_t slot) noexcept {
  return 0x20000000u + ((hMod & 0xFFu) << 16) + static_cast<UNUM32>(slot & 0xFFFFu);
}
inline bool isLinkHandleInRange(UNUM32 hCll) noexcept { return hCll >= 0x20000000u && hCll <= 0x2FFFFFFFu; }

class AModule : public std::enable_shared_from_this<AModule> {
 public:
  // Connection states.
  static constexpr int kConnNone = 0;  // module kinds without a channel of their own (DoIP)
  static constexpr int kConnChannel = 1;
  static constexpr int kConnLost = 2;  // never cleared

  explicit AModule(UNUM32 moduleTypeId);
  virtual ~AModule();
  AModule(const AModule&) = delete;
  AModule& operator=(const AModule&) = delete;

  // ---- Identity and descriptive data --------------------------------------
  UNUM32 hMod() const noexcept { return m_hMod.load(std::memory_order_relaxed); }
  UNUM32 moduleTypeId() const noexcept { return m_moduleTypeId; }
  T_PDU_STATUS status() const noexcept { return m_status.load(std::memory_order_acquire); }
  int connectionState() const noexcept { return m_connectionState.load(std::memory_order_acquire); }
  bool connectionLost() const noexcept { return connectionState() == kConnLost; }
  // READY or NOT_READY.
  bool isOperational() const noexcept;
  // Removed from the module table and destroyed (destroy()); callers that still
  // hold the module get PDU_ERR_INVALID_HANDLE from connect and link creation.
  bool isDestroyed() const noexcept { return m_destroyed.load(std::memory_order_acquire); }

  // Changes the status; a change queues a PDU_IT_STATUS item on the module's
  // event queue (time stamp: the module's current time).
  void setStatus(T_PDU_STATUS status);
  void setConnectionState(int state) noexcept { m_connectionState.store(state, std::memory_order_release); }

  void setVendorModuleName(const std::string& name);
  std::string vendorModuleName() const;
  // The additional information: entries of the module (interface, address,
  // serial number, personal VCI id, connection type, status) in that order.
  std::string vendorAdditionalInfo() const;
  void setTarget(const std::string& address);
  std::string target() const;
  // The locator bridge of a module found through it; none when configured.
  void setToolkitBridge(std::shared_ptr<IToolkitBridge> bridge);
  std::shared_ptr<IToolkitBridge> toolkitBridge() const;
  void setSerialNumber(std::uint32_t serial);
  std::uint32_t serialNumber() const;
  bool hasSerialNumber() const;
  void setPersonalVciId(const std::string& id);
  std::string personalVciId() const;
  void setInterface(const std::string& text);  // also the connection type
  std::string interfaceText() const;
  void setStatusText(const std::string& text);  // " Status='...'"; empty: none
  // Further entries appended as given (module kinds: "J2534 Standard Version", ...).
  void addAdditionalInfo(const std::string& entry);

  void setVersionData(const PDU_VERSION_DATA& data);
  bool hasVersionData() const;
  int expectedFirmwareVersion() const noexcept { return m_expectedFirmwareVersion; }

  // ---- Entries of the API frame (take the module lock) ---------------------
  T_PDU_ERROR connectEntry();     // connect(), module lock exclusive
  T_PDU_ERROR disconnectEntry();  // disconnect(), module lock exclusive
  T_PDU_ERROR getVersionEntry(PDU_VERSION_DATA* out);
  T_PDU_ERROR getTimestampEntry(UNUM32* out);
  T_PDU_ERROR getStatusEntry(UNUM32 hCll, UNUM32 hCoP, T_PDU_STATUS* status, UNUM32* timestamp, UNUM32* extra);
  T_PDU_ERROR getLastErrorEntry(UNUM32 hCll, T_PDU_ERR_EVT* code, UNUM32* hCoP, UNUM32* timestamp, UNUM32* extra);
  T_PDU_ERROR getEventItemEntry(UNUM32 hCll, PDU_EVENT_ITEM** out);
  T_PDU_ERROR registerEventCallbackEntry(UNUM32 hCll, CALLBACKFNC fn);
  T_PDU_ERROR ioCtlEntry(UNUM32 hCll, UNUM32 id, PDU_DATA_ITEM* in, PDU_DATA_ITEM** out);
  T_PDU_ERROR createLinkEntry(PDU_RSC_DATA* rscData, UNUM32 resourceId, void* cllTag, UNUM32* phCll,
                              PDU_FLAG_DATA* flags);
  T_PDU_ERROR destroyLinkEntry(UNUM32 hCll);
  T_PDU_ERROR connectLinkEntry(UNUM32 hCll);
  T_PDU_ERROR disconnectLinkEntry(UNUM32 hCll);
  T_PDU_ERROR getComParamEntry(UNUM32 hCll, UNUM32 id, PDU_PARAM_ITEM** out);
  T_PDU_ERROR setComParamEntry(UNUM32 hCll, PDU_PARAM_ITEM* item);
  T_PDU_ERROR getUridTableEntry(UNUM32 hCll, PDU_UNIQUE_RESP_ID_TABLE_ITEM** out);
  T_PDU_ERROR setUridTableEntry(UNUM32 hCll, PDU_UNIQUE_RESP_ID_TABLE_ITEM* table);
  T_PDU_ERROR getResourceIdsEntry(PDU_RSC_DATA* rscData, PDU_RSC_ID_ITEM_DATA* out);
  T_PDU_ERROR getResourceStatusEntry(PDU_RSC_STATUS_DATA* entry);
  T_PDU_ERROR lockResourceEntry(UNUM32 hCll, UNUM32 mask);
  T_PDU_ERROR unlockResourceEntry(UNUM32 hCll, UNUM32 mask);
  T_PDU_ERROR startComPrimitiveEntry(UNUM32 hCll, T_PDU_COPT type, UNUM32 size, const UNUM8* data,
                                     const PDU_COP_CTRL_DATA* ctrl, void* copTag, UNUM32* phCoP);
  T_PDU_ERROR cancelComPrimitiveEntry(UNUM32 hCll, UNUM32 hCoP);

  // ---- Readiness, events, last error ----------------------------------------
  // 0 when READY or NOT_READY; else 0x11 after a loss (not yet NOT_AVAIL), else 0xA3.
  T_PDU_ERROR checkReady() const noexcept;
  // Queues an item on the module's event queue (callback: module, else system).
  bool queueModuleEvent(std::unique_ptr<CEvent> item);
  // Queues a PDU_IT_ERROR item for the module and records it as the last error.
  bool queueModuleError(T_PDU_ERR_EVT code, UNUM32 extraInfo);
  void setLastModuleError(T_PDU_ERR_EVT code, UNUM32 extraInfo, UNUM32 timestamp);
  CALLBACKFNC moduleCallback() const;
  std::size_t moduleEventCount() const { return m_eventQueue.count(); }

  // ---- Module operations ------------------------------------------------------
  // Life cycle. Disconnect if needed and free everything of the module.
  virtual void destroy();
  // NOT_AVAIL -> AVAIL when the device is present again (and the
  // connection was never lost); not NOT_AVAIL -> NOT_AVAIL when it is absent.
  virtual void refreshStatus();
  // A copy of the module data record into caller-owned storage (texts malloc'ed).
  virtual T_PDU_ERROR moduleData(PDU_MODULE_DATA& out);
  // AVAIL: open, allocate the link table, start threads -> READY; READY: 0; else 1.
  virtual T_PDU_ERROR connect();
  // Destroy links, close, stop threads, free the link table -> AVAIL.
  virtual T_PDU_ERROR disconnect();
  // Back-end connection set-up and tear-down.
  virtual T_PDU_ERROR open();
  virtual T_PDU_ERROR close();
  // Links (link layer).
  virtual T_PDU_ERROR createComLogicalLink(PDU_RSC_DATA* rscData, UNUM32 resourceId, void* cllTag, UNUM32* phCll,
                                           PDU_FLAG_DATA* flags);
  virtual T_PDU_ERROR destroyComLogicalLink(UNUM32 hCll);
  virtual T_PDU_ERROR connectComLogicalLink(UNUM32 hCll);
  virtual T_PDU_ERROR disconnectComLogicalLink(UNUM32 hCll);
  // Back-end side of a link.
  virtual T_PDU_ERROR onCreateCll(CComLogicalLink& link);
  virtual T_PDU_ERROR onDestroyCll(CComLogicalLink& link);
  virtual T_PDU_ERROR onConnectCll(CComLogicalLink& link);
  virtual T_PDU_ERROR onDisconnectCll(CComLogicalLink& link);
  // ComPrimitives.
  virtual T_PDU_ERROR startComPrimitive(UNUM32 hCll, const std::shared_ptr<CCop>& cop);
  virtual T_PDU_ERROR prepareComPrimitive(CComLogicalLink& link, CCop& cop);
  virtual T_PDU_ERROR cancelComPrimitive(CComLogicalLink& link, CCop& cop);
  // ComParams and URID tables.
  virtual T_PDU_ERROR getComParam(UNUM32 hCll, UNUM32 id, PDU_PARAM_ITEM** out);
  virtual T_PDU_ERROR setComParam(UNUM32 hCll, PDU_PARAM_ITEM* item);
  virtual T_PDU_ERROR getUniqueRespIdTable(UNUM32 hCll, PDU_UNIQUE_RESP_ID_TABLE_ITEM** out);
  virtual T_PDU_ERROR setUniqueRespIdTable(UNUM32 hCll, PDU_UNIQUE_RESP_ID_TABLE_ITEM* table);
  // IOCTL of the back end; PDU_ERR_ID_NOT_SUPPORTED hands it to genericIoCtl.
  virtual T_PDU_ERROR ioCtl(UNUM32 hCll, UNUM32 id, PDU_DATA_ITEM* in, PDU_DATA_ITEM** out);
  // The module's resource ids matching RscData, into out (hMod, count, ids).
  virtual T_PDU_ERROR getResourceIds(PDU_RSC_DATA* rscData, PDU_RSC_ID_ITEM_DATA* out);
  // The value of currentTime().
  virtual T_PDU_ERROR getTimestamp(UNUM32* out);
  // Firmware version check after connect.
  virtual T_PDU_ERROR checkFirmwareVersion();
  // The module's current time in microseconds; default 0xFFFFFFFF.
  virtual UNUM32 currentTime();
  // Cable id update.
  virtual void updateCableId();
  // A free link slot (true), or false: slot left at kNoLinkSlot when none is
  // free, else the slot of an existing trace link the new monitor link shares.
  static constexpr std::size_t kNoLinkSlot = SIZE_MAX;
  virtual bool findLinkSlot(UNUM32 resourceId, const PDU_FLAG_DATA* flags, std::size_t& slot);
  // The back end lost its connection.
  virtual void connectionLostEvent();
  // Wake the module's worker / receive side.
  virtual void wake();
  virtual void wakeReceive();
  // A ComPrimitive was queued on the link; the caller holds the link's lock.
  // A back end may start it from the calling thread; the default wakes the worker.
  virtual void comPrimitiveQueued(CComLogicalLink& link, const CCop& cop);
  // The application polls the link and nothing is queued: the back end may
  // read what has arrived for it on the calling thread (the caller holds the
  // module's lock shared, no link lock). True when something was handled.
  virtual bool receiveNow(UNUM32 hCll);
  // Fetch diagnostic data before the status changes on a loss.
  virtual void beforeLost();
  // Hardware serial number update.
  virtual T_PDU_ERROR updateHwSerialNumber();
  // Settings after connect.
  virtual T_PDU_ERROR settingsAfterConnect(bool remoteLogging, bool kl15ViaCan2);
  // Remote logging started (the module's traces resume) or stopped (they are
  // suspended and their files closed).
  virtual void remoteLoggingChanged(bool on);
  // Whether the device is present.
  virtual bool devicePresent();
  // Second IOCTL stage of the module kind.
  virtual T_PDU_ERROR moduleKindIoCtl(UNUM32 hCll, UNUM32 id, PDU_DATA_ITEM* in, PDU_DATA_ITEM** out);
  // Clock synchronisation.
  virtual T_PDU_ERROR synchroniseClock();

  // Threads of the module kind, started by connect and stopped by disconnect
  // (false: not every thread could be joined).
  virtual bool startThreads();
  virtual bool stopThreads();

  // Generic IOCTL handling (module reset, link queue commands).
  T_PDU_ERROR genericIoCtl(UNUM32 hCll, UNUM32 id, PDU_DATA_ITEM* in, PDU_DATA_ITEM** out);

  // ---- Link table --------------------------------------------------------
  // The link of a handle, or nullptr (handle out of range, slot beyond the
  // table, empty slot).
  std::shared_ptr<CComLogicalLink> linkAt(UNUM32 hCll) const;
  std::size_t linkSlotCount() const noexcept { return m_linkSlotCount; }
  std::size_t executeQueueCapacity() const noexcept { return m_executeQueueCapacity; }
  bool isIoCtlSupported(UNUM32 id) const;
  std::shared_ptr<CResourceTable> resourceTable() const { return m_pResourceTable; }

  // The services of the cycle whose module table holds the module (nullptr
  // before it joins one), and their ComParam set maker.
  CPduServices* services() const noexcept { return m_pServices; }
  const IComParamSetMaker* comParamSetMaker() const noexcept;

 protected:
  friend class CModuleManager;
  // The manager gives the module its handle when it is added to the table.
  void assignHandle(UNUM32 hMod) noexcept { m_hMod.store(hMod, std::memory_order_relaxed); }
  // The manager hands the module the services of its cycle when it joins the table.
  void attachServices(CPduServices& services);

  // Set by the module kind at construction.
  std::size_t m_linkSlotCount = 0;
  std::size_t m_executeQueueCapacity = 1;
  std::vector<UNUM32> m_supportedIoCtls;
  std::shared_ptr<CResourceTable> m_pResourceTable;
  int m_expectedFirmwareVersion = -2;  // -2 disables the check

  mutable COrderedMutex<std::shared_mutex, LockLevel::kModule> m_moduleLock;
  std::recursive_mutex m_moduleMutex;  // connect, disconnect, link creation
  mutable std::mutex m_linkTableMutex;
  std::vector<std::shared_ptr<CComLogicalLink>> m_linkTable;  // allocated at connect, freed at disconnect
  bool m_linkTableAllocated = false;

 private:
  T_PDU_ERROR linkGetStatus(UNUM32 hCll, UNUM32 hCoP, T_PDU_STATUS* status, UNUM32* timestamp, UNUM32* extra);
  T_PDU_ERROR linkGetLastError(UNUM32 hCll, T_PDU_ERR_EVT* code, UNUM32* hCoP, UNUM32* timestamp, UNUM32* extra);
  T_PDU_ERROR linkGetEventItem(UNUM32 hCll, PDU_EVENT_ITEM** out);
  T_PDU_ERROR linkRegisterEventCallback(UNUM32 hCll, CALLBACKFNC fn);
  T_PDU_ERROR linkIoCtl(UNUM32 hCll, UNUM32 id, PDU_DATA_ITEM* in, PDU_DATA_ITEM** out);
  T_PDU_ERROR resetModule();
  // An application monitor link on a channel a trace link monitors shares it.
  T_PDU_ERROR shareMonitorLink(std::size_t slot, void* cllTag, UNUM32* phCll);

  const UNUM32 m_moduleTypeId;
  CPduServices* m_pServices = nullptr;
  std::atomic<UNUM32> m_hMod{PDU_HANDLE_UNDEF};
  std::atomic<T_PDU_STATUS> m_status{PDU_MODST_AVAIL};
  std::atomic<int> m_connectionState{kConnChannel};
  std::atomic<bool> m_destroyed{false};

  mutable std::mutex m_dataMutex;  // descriptive data, version data, last error, callback
  std::string m_vendorModuleName;
  std::string m_target;
  std::shared_ptr<IToolkitBridge> m_toolkitBridge;
  std::uint32_t m_serialNumber = 0;
  bool m_hasSerialNumber = false;
  std::string m_personalVciId;
  std::string m_interface;
  std::string m_statusText;
  std::vector<std::string> m_extraInfo;
  PDU_VERSION_DATA m_versionData{};
  bool m_hasVersionData = false;
  T_PDU_ERR_EVT m_lastErrorCode = PDU_ERR_EVT_NOERROR;
  UNUM32 m_lastErrorTimestamp = 0xFFFFFFFFu;
  UNUM32 m_lastErrorExtra = 0;
  CALLBACKFNC m_moduleCallback = nullptr;

  CEventQueue m_eventQueue;
};

}  // namespace kr7
