/*
 * Base of every module kind. It holds the module status and the descriptive data, queues module
 * events and serves the API entry points, each under the module lock. Most entries take that lock
 * shared; connect, disconnect, destroy and a module reset take it exclusively, so no other entry
 * runs during them. Status changes go through setStatus, which queues a status event only when the
 * value really changes. The many virtual hooks default to harmless successes, so a module kind
 * overrides only what its device needs; the link table exists only between a successful connect
 * and the next disconnect.
 */
#include "pduapi/core/AModule.h"

#include <cstdlib>
#include <cstring>

#include "pduapi/core/CLog.h"
#include "pduapi/core/CPduApi.h"
#include "pduapi/core/CPduServices.h"
#include "pduapi/core/CResourceTable.h"
#include "pduapi/core/FrameItems.h"
#include "pduapi/core/PduItems.h"

namespace kr7 {

namespace {}  // namespace

// The services pointer is kept as given; its ComParam set maker is also handed to the resource
// table when one is attached.
void AModule::attachServices(CPduServices& services) {
  m_pServices = &services;
  if (m_pResourceTable) m_pResourceTable->useComParamSetMaker(services.comParamSetMaker);
}

// Null until attachServices has been called.
const IComParamSetMaker* AModule::comParamSetMaker() const noexcept {
  return m_pServices != nullptr ? m_pServices->comParamSetMaker : nullptr;
}

// The module's own event queue is circular with the module capacity.
AModule::AModule(UNUM32 moduleTypeId)
    : m_moduleTypeId(moduleTypeId),
      m_eventQueue(EventQueueKind::Module, QueueMode::Circular, CEventQueue::kModuleCapacity) {}

AModule::~AModule() = default;

// Only READY and NOT_READY count; AVAIL and NOT_AVAIL do not.
bool AModule::isOperational() const noexcept {
  const T_PDU_STATUS s = status();
  return s == PDU_MODST_READY || s == PDU_MODST_NOT_READY;
}

void AModule::setStatus(T_PDU_STATUS newStatus) {
  // The atomic exchange gives the old value, so only a real change queues an event: setting READY
  // twice yields one status event.
  const T_PDU_STATUS old = m_status.exchange(newStatus, std::memory_order_acq_rel);
  if (old == newStatus) return;
  KLOG_TRACE("module 0x%02X status switched to 0x%02X", hMod(), newStatus);
  (void)queueModuleEvent(CEvent::makeStatus(PDU_HANDLE_UNDEF, nullptr, currentTime(), newStatus));
}

// ---- Descriptive data -------------------------------------------------------

void AModule::setVendorModuleName(const std::string& name) {
  // Every descriptive field below is read and written under m_dataMutex, so getters return
  // consistent copies while other threads set them.
  std::lock_guard<std::mutex> g(m_dataMutex);
  m_vendorModuleName = name;
}
std::string AModule::vendorModuleName() const {
  std::lock_guard<std::mutex> g(m_dataMutex);
  return m_vendorModuleName;
}
void AModule::setTarget(const std::string& address) {
  std::lock_guard<std::mutex> g(m_dataMutex);
  m_target = address;
}
std::string AModule::target() const {
  std::lock_guard<std::mutex> g(m_dataMutex);
  return m_target;
}
void AModule::setToolkitBridge(std::shared_ptr<IToolkitBridge> bridge) {
  std::lock_guard<std::mutex> g(m_dataMutex);
  m_toolkitBridge = std::move(bridge);
}
std::shared_ptr<IToolkitBridge> AModule::toolkitBridge() const {
  std::lock_guard<std::mutex> g(m_dataMutex);
  return m_toolkitBridge;
}
void AModule::setSerialNumber(std::uint32_t serial) {
  std::lock_guard<std::mutex> g(m_dataMutex);
  // The separate flag lets a serial number of 0 be told apart from no serial number at all.
  m_serialNumber = serial;
  m_hasSerialNumber = true;
}
std::uint32_t AModule::serialNumber() const {
  std::lock_guard<std::mutex> g(m_dataMutex);
  return m_serialNumber;
}
bool AModule::hasSerialNumber() const {
  std::lock_guard<std::mutex> g(m_dataMutex);
  return m_hasSerialNumber;
}
void AModule::setPersonalVciId(const std::string& id) {
  std::lock_guard<std::mutex> g(m_dataMutex);
  m_personalVciId = id;
}
std::string AModule::personalVciId() const {
  std::lock_guard<std::mutex> g(m_dataMutex);
  return m_personalVciId;
}
void AModule::setInterface(const std::string& text) {
  std::lock_guard<std::mutex> g(m_dataMutex);
  m_interface = text;
}
std::string AModule::interfaceText() const {
  std::lock_guard<std::mutex> g(m_dataMutex);
  return m_interface;
}
void AModule::setStatusText(const std::string& text) {
  std::lock_guard<std::mutex> g(m_dataMutex);
  m_statusText = text;
}
void AModule::addAdditionalInfo(const std::string& entry) {
  std::lock_guard<std::mutex> g(m_dataMutex);
  m_extraInfo.push_back(entry);
}

// Parts after the first start with a space. With interface "USB" and serial 42 this gives
// "Interface='USB' SerialNumber='42' ConnectionType='USB'". With an empty interface the text
// begins with a space. Extra entries are appended as given, with no separator.
std::string AModule::vendorAdditionalInfo() const {
  std::lock_guard<std::mutex> g(m_dataMutex);
  std::string s;
  if (!m_interface.empty()) s += "Interface='" + m_interface + "'";
  if (!m_target.empty()) s += " IP='" + m_target + "'";
  if (m_hasSerialNumber) s += " SerialNumber='" + std::to_string(m_serialNumber) + "'";
  if (!m_personalVciId.empty()) s += " PersonalVciID='" + m_personalVciId + "'";
  if (!m_interface.empty()) s += " ConnectionType='" + m_interface + "'";
  if (!m_statusText.empty()) s += " Status='" + m_statusText + "'";
  for (const std::string& e : m_extraInfo) s += e;
  return s;
}

void AModule::setVersionData(const PDU_VERSION_DATA& data) {
  std::lock_guard<std::mutex> g(m_dataMutex);
  m_versionData = data;
  m_hasVersionData = true;
}
bool AModule::hasVersionData() const {
  std::lock_guard<std::mutex> g(m_dataMutex);
  return m_hasVersionData;
}

// ---- Readiness, events, last error ---------------------------------------------

T_PDU_ERROR AModule::checkReady() const noexcept {
  // A lost connection reports a communication failure unless the module has already fallen to
  // NOT_AVAIL. NOT_AVAIL and AVAIL report not connected.
  const T_PDU_STATUS s = status();
  if (s == PDU_MODST_READY || s == PDU_MODST_NOT_READY) return PDU_STATUS_NOERROR;
  if (connectionLost() && s != PDU_MODST_NOT_AVAIL) return PDU_ERR_COMM_PC_TO_VCI_FAILED;
  return PDU_ERR_MODULE_NOT_CONNECTED;
}

CALLBACKFNC AModule::moduleCallback() const {
  std::lock_guard<std::mutex> g(m_dataMutex);
  return m_moduleCallback;
}

bool AModule::queueModuleEvent(std::unique_ptr<CEvent> item) {
  // A null event means the CEvent factory failed, and it is logged as out of memory.
  if (!item) {
    KLOG_FATAL("out of memory");
    return false;
  }
  const UNUM32 h = hMod();
  // The handle is taken now, but the callback is read again when the queue invokes the lambda, so
  // a callback registered later is used.
  return m_eventQueue.queue(std::move(item), [this, h](T_PDU_EVT evt) {
    CPduApi::triggerEventCallback(nullptr, moduleCallback(), evt, h, PDU_HANDLE_UNDEF, nullptr);
  });
}

void AModule::setLastModuleError(T_PDU_ERR_EVT code, UNUM32 extraInfo, UNUM32 timestamp) {
  std::lock_guard<std::mutex> g(m_dataMutex);
  m_lastErrorCode = code;
  m_lastErrorExtra = extraInfo;
  // When the code is NOERROR, the timestamp is stored as 0xFFFFFFFF rather than the given time.
  m_lastErrorTimestamp = code != PDU_ERR_EVT_NOERROR ? timestamp : 0xFFFFFFFFu;
}

bool AModule::queueModuleError(T_PDU_ERR_EVT code, UNUM32 extraInfo) {
  const UNUM32 now = currentTime();
  setLastModuleError(code, extraInfo, now);
  return queueModuleEvent(CEvent::makeError(PDU_HANDLE_UNDEF, nullptr, now, code, extraInfo));
}

// ---- Entries of the API frame -------------------------------------------------

T_PDU_ERROR AModule::connectEntry() {
  // Lock order is m_moduleLock first, then m_moduleMutex; destroy, disconnectEntry and
  // destroyLinkEntry keep the same order.
  std::unique_lock lock(m_moduleLock);
  std::lock_guard<std::recursive_mutex> m(m_moduleMutex);
  if (isDestroyed()) return PDU_ERR_INVALID_HANDLE;
  return connect();
}

T_PDU_ERROR AModule::disconnectEntry() {
  std::unique_lock lock(m_moduleLock);
  std::lock_guard<std::recursive_mutex> m(m_moduleMutex);
  return disconnect();
}

// Version data is answered only from what setVersionData cached; the device is never asked here.
T_PDU_ERROR AModule::getVersionEntry(PDU_VERSION_DATA* out) {
  std::shared_lock lock(m_moduleLock);
  {
    std::lock_guard<std::mutex> g(m_dataMutex);
    if (m_hasVersionData) {
      std::memcpy(out, &m_versionData, sizeof m_versionData);
      return PDU_STATUS_NOERROR;
    }
  }
  // Without cached data, a module that is connected reports a communication failure instead.
  if (!isOperational() || status() == PDU_MODST_NOT_AVAIL) return PDU_ERR_MODULE_NOT_CONNECTED;
  return PDU_ERR_COMM_PC_TO_VCI_FAILED;
}

T_PDU_ERROR AModule::getTimestampEntry(UNUM32* out) {
  std::shared_lock lock(m_moduleLock);
  return getTimestamp(out);
}

T_PDU_ERROR AModule::getStatusEntry(UNUM32 hCll, UNUM32 hCoP, T_PDU_STATUS* st, UNUM32* timestamp, UNUM32* extra) {
  std::shared_lock lock(m_moduleLock);
  // PDU_HANDLE_UNDEF asks for the module itself; the timestamp and extra outputs are optional
  // there.
  if (hCll == PDU_HANDLE_UNDEF) {
    *st = status();
    if (timestamp != nullptr) *timestamp = currentTime();
    if (extra != nullptr) *extra = 0;
    return PDU_STATUS_NOERROR;
  }
  return linkGetStatus(hCll, hCoP, st, timestamp, extra);
}

T_PDU_ERROR AModule::getLastErrorEntry(UNUM32 hCll, T_PDU_ERR_EVT* code, UNUM32* hCoP, UNUM32* timestamp,
                                       UNUM32* extra) {
  std::shared_lock lock(m_moduleLock);
  // The module's last error has no ComPrimitive, so hCoP is always PDU_HANDLE_UNDEF here.
  if (hCll == PDU_HANDLE_UNDEF) {
    std::lock_guard<std::mutex> g(m_dataMutex);
    *code = m_lastErrorCode;
    *hCoP = PDU_HANDLE_UNDEF;
    *timestamp = m_lastErrorTimestamp;
    *extra = m_lastErrorExtra;
    return PDU_STATUS_NOERROR;
  }
  return linkGetLastError(hCll, code, hCoP, timestamp, extra);
}

T_PDU_ERROR AModule::getEventItemEntry(UNUM32 hCll, PDU_EVENT_ITEM** out) {
  std::shared_lock lock(m_moduleLock);
  if (hCll != PDU_HANDLE_UNDEF) {
    T_PDU_ERROR r = linkGetEventItem(hCll, out);
    // An application polling for its answer reads it itself: no wait for the
    // back end's receive thread to wake up.
    if (r == PDU_ERR_EVENT_QUEUE_EMPTY && isOperational() && receiveNow(hCll)) r = linkGetEventItem(hCll, out);
    return r;
  }
  // The module's own queue can be read while READY, NOT_READY or after a loss.
  if (!isOperational() && !connectionLost()) return checkReady();
  // Null means the queue is empty.
  std::unique_ptr<CEvent> ev = m_eventQueue.take();
  if (!ev) return PDU_ERR_EVENT_QUEUE_EMPTY;
  *out = ev->handToApplication();
  return PDU_STATUS_NOERROR;
}

T_PDU_ERROR AModule::registerEventCallbackEntry(UNUM32 hCll, CALLBACKFNC fn) {
  std::shared_lock lock(m_moduleLock);
  // A link handle registers on that link; only PDU_HANDLE_UNDEF replaces the module callback, and
  // only when the module is ready.
  if (hCll != PDU_HANDLE_UNDEF) return linkRegisterEventCallback(hCll, fn);
  const T_PDU_ERROR ready = checkReady();
  if (ready != PDU_STATUS_NOERROR) return ready;
  {
    std::lock_guard<std::mutex> g(m_dataMutex);
    m_moduleCallback = fn;
  }
  // Events queued before registration would otherwise raise no notification, so DATA_AVAILABLE is
  // sent once right away.
  if (fn != nullptr && !m_eventQueue.isEmpty())
    CPduApi::triggerEventCallback(nullptr, fn, PDU_EVT_DATA_AVAILABLE, hMod(), PDU_HANDLE_UNDEF, nullptr);
  return PDU_STATUS_NOERROR;
}

T_PDU_ERROR AModule::ioCtlEntry(UNUM32 hCll, UNUM32 id, PDU_DATA_ITEM* in, PDU_DATA_ITEM** out) {
  // An id outside the kind's list never reaches the generic handling (a kind
  // without RESET must not be reset by it). A kind without a list takes all.
  if (!m_supportedIoCtls.empty() && !isIoCtlSupported(id)) return PDU_ERR_ID_NOT_SUPPORTED;
  {
    // The kind-specific ioCtl runs first under the shared lock; only PDU_ERR_ID_NOT_SUPPORTED lets
    // the generic handling try.
    std::shared_lock lock(m_moduleLock);
    const T_PDU_ERROR r = ioCtl(hCll, id, in, out);
    if (r != PDU_ERR_ID_NOT_SUPPORTED) return r;
    if (hCll != PDU_HANDLE_UNDEF || id != PDU_IOCTL_RESET) return genericIoCtl(hCll, id, in, out);
  }
  // A module reset disconnects and connects again: exclusively, like connect.
  std::unique_lock lock(m_moduleLock);
  // The shared lock ended with the block above, so taking it exclusively cannot deadlock.
  // resetModule checks readiness again because the status may have changed in between.
  return genericIoCtl(hCll, id, in, out);
}

T_PDU_ERROR AModule::createLinkEntry(PDU_RSC_DATA* rscData, UNUM32 resourceId, void* cllTag, UNUM32* phCll,
                                     PDU_FLAG_DATA* flags) {
  std::shared_lock lock(m_moduleLock);
  // Once destroy has set the flag, no new link can be created.
  if (isDestroyed()) return PDU_ERR_INVALID_HANDLE;
  return createComLogicalLink(rscData, resourceId, cllTag, phCll, flags);
}
T_PDU_ERROR AModule::destroyLinkEntry(UNUM32 hCll) {
  std::shared_lock lock(m_moduleLock);
  // Link destruction also holds m_moduleMutex, so it cannot overlap a disconnect or reset that is
  // walking the link table.
  std::lock_guard<std::recursive_mutex> m(m_moduleMutex);
  return destroyComLogicalLink(hCll);
}
T_PDU_ERROR AModule::connectLinkEntry(UNUM32 hCll) {
  std::shared_lock lock(m_moduleLock);
  return connectComLogicalLink(hCll);
}
T_PDU_ERROR AModule::disconnectLinkEntry(UNUM32 hCll) {
  std::shared_lock lock(m_moduleLock);
  return disconnectComLogicalLink(hCll);
}
T_PDU_ERROR AModule::getComParamEntry(UNUM32 hCll, UNUM32 id, PDU_PARAM_ITEM** out) {
  std::shared_lock lock(m_moduleLock);
  return getComParam(hCll, id, out);
}
T_PDU_ERROR AModule::setComParamEntry(UNUM32 hCll, PDU_PARAM_ITEM* item) {
  std::shared_lock lock(m_moduleLock);
  return setComParam(hCll, item);
}
T_PDU_ERROR AModule::getUridTableEntry(UNUM32 hCll, PDU_UNIQUE_RESP_ID_TABLE_ITEM** out) {
  std::shared_lock lock(m_moduleLock);
  return getUniqueRespIdTable(hCll, out);
}
T_PDU_ERROR AModule::setUridTableEntry(UNUM32 hCll, PDU_UNIQUE_RESP_ID_TABLE_ITEM* table) {
  std::shared_lock lock(m_moduleLock);
  return setUniqueRespIdTable(hCll, table);
}
T_PDU_ERROR AModule::getResourceIdsEntry(PDU_RSC_DATA* rscData, PDU_RSC_ID_ITEM_DATA* out) {
  std::shared_lock lock(m_moduleLock);
  // The cable id is refreshed before resource ids are matched; the base updateCableId does
  // nothing.
  updateCableId();
  return getResourceIds(rscData, out);
}

// ---- Default module operations -------------------------------------------------

void AModule::destroy() {
  std::unique_lock lock(m_moduleLock);
  std::lock_guard<std::recursive_mutex> m(m_moduleMutex);
  // The flag is set under the exclusive lock, so later connectEntry and createLinkEntry calls see
  // it and refuse.
  m_destroyed.store(true, std::memory_order_release);
  // A lost module is still disconnected, so its links and threads are torn down.
  if (isOperational() || connectionLost()) (void)disconnect();
  m_eventQueue.clear();
}

void AModule::refreshStatus() {
  const T_PDU_STATUS s = status();
  const bool present = devicePresent();
  // From NOT_AVAIL, the module comes back to AVAIL only if the device is present and the
  // connection was not lost. Any other state drops to NOT_AVAIL once the device is gone.
  if (s == PDU_MODST_NOT_AVAIL) {
    if (present && !connectionLost()) setStatus(PDU_MODST_AVAIL);
  } else if (!present) {
    setStatus(PDU_MODST_NOT_AVAIL);
  }
}

T_PDU_ERROR AModule::moduleData(PDU_MODULE_DATA& out) {
  out.ModuleTypeId = m_moduleTypeId;
  out.hMod = hMod();
  out.ModuleStatus = status();
  out.pVendorModuleName = PduItems::newText(vendorModuleName());
  out.pVendorAdditionalInfo = PduItems::newText(vendorAdditionalInfo());
  // If either text cannot be allocated, both are freed (std::free on null does nothing) and
  // nulled, so the caller never holds only one of them.
  if (out.pVendorModuleName == nullptr || out.pVendorAdditionalInfo == nullptr) {
    std::free(out.pVendorModuleName);
    std::free(out.pVendorAdditionalInfo);
    out.pVendorModuleName = out.pVendorAdditionalInfo = nullptr;
    return PDU_ERR_FCT_FAILED;
  }
  return PDU_STATUS_NOERROR;
}

T_PDU_ERROR AModule::connect() {
  const T_PDU_STATUS s = status();
  // Connecting an already READY module succeeds without doing anything; any state other than AVAIL
  // is refused.
  if (s == PDU_MODST_READY) return PDU_STATUS_NOERROR;
  if (s != PDU_MODST_AVAIL) return PDU_ERR_FCT_FAILED;
  const T_PDU_ERROR r = open();
  if (r != PDU_STATUS_NOERROR) return r;
  {
    std::lock_guard<std::mutex> g(m_linkTableMutex);
    // One empty slot per possible link; linkAt maps a handle's low 16 bits onto these slots.
    m_linkTable.assign(m_linkSlotCount, nullptr);
    m_linkTableAllocated = true;
  }
  // If the threads fail to start, the device is closed and the table dropped, so the module stays
  // AVAIL.
  if (!startThreads()) {
    (void)close();
    std::lock_guard<std::mutex> g(m_linkTableMutex);
    m_linkTable.clear();
    m_linkTableAllocated = false;
    return PDU_ERR_FCT_FAILED;
  }
  setStatus(PDU_MODST_READY);
  return PDU_STATUS_NOERROR;
}

T_PDU_ERROR AModule::disconnect() {
  // A lost module can still be disconnected, which is how it reaches NOT_AVAIL.
  if (!isOperational() && !connectionLost()) return PDU_ERR_MODULE_NOT_CONNECTED;
  std::vector<UNUM32> handles;
  {
    std::lock_guard<std::mutex> g(m_linkTableMutex);
    // Handles are collected under the table mutex, and the links are destroyed after it is
    // released, so the mutex is not held while each link is destroyed.
    for (std::size_t i = 0; i < m_linkTable.size(); ++i)
      if (m_linkTable[i]) handles.push_back(makeLinkHandle(hMod(), i));
  }
  for (UNUM32 hCll : handles) (void)destroyComLogicalLink(hCll);
  (void)close();
  // A thread that does not stop is only logged; teardown goes on regardless.
  if (!stopThreads()) KLOG_WARNING("Not all Threads were stopped!");
  {
    std::lock_guard<std::mutex> g(m_linkTableMutex);
    m_linkTable.clear();
    m_linkTableAllocated = false;
  }
  // A lost module cannot be connected again; the locator or DoIP discovery
  // replaces it by a new module object.
  setStatus(connectionLost() ? PDU_MODST_NOT_AVAIL : PDU_MODST_AVAIL);
  return PDU_STATUS_NOERROR;
}

// Default hooks for module kinds that need no device work: each simply succeeds.
T_PDU_ERROR AModule::open() { return PDU_STATUS_NOERROR; }
T_PDU_ERROR AModule::close() { return PDU_STATUS_NOERROR; }
T_PDU_ERROR AModule::onCreateCll(CComLogicalLink&) { return PDU_STATUS_NOERROR; }
T_PDU_ERROR AModule::onDestroyCll(CComLogicalLink&) { return PDU_STATUS_NOERROR; }
T_PDU_ERROR AModule::onConnectCll(CComLogicalLink&) { return PDU_STATUS_NOERROR; }
T_PDU_ERROR AModule::onDisconnectCll(CComLogicalLink&) { return PDU_STATUS_NOERROR; }
T_PDU_ERROR AModule::prepareComPrimitive(CComLogicalLink&, CCop&) { return PDU_STATUS_NOERROR; }
T_PDU_ERROR AModule::cancelComPrimitive(CComLogicalLink&, CCop&) { return PDU_STATUS_NOERROR; }

// The base answers ID_NOT_SUPPORTED so that ioCtlEntry falls through to genericIoCtl.
T_PDU_ERROR AModule::ioCtl(UNUM32, UNUM32, PDU_DATA_ITEM*, PDU_DATA_ITEM**) { return PDU_ERR_ID_NOT_SUPPORTED; }

T_PDU_ERROR AModule::getTimestamp(UNUM32* out) {
  *out = currentTime();
  return PDU_STATUS_NOERROR;
}

T_PDU_ERROR AModule::checkFirmwareVersion() { return PDU_STATUS_NOERROR; }
// The base has no clock and always returns 0xFFFFFFFF.
UNUM32 AModule::currentTime() { return 0xFFFFFFFFu; }
void AModule::updateCableId() {}

void AModule::connectionLostEvent() {
  // The hook runs before the state is marked lost. READY drops to NOT_READY, so the event queue
  // stays readable and checkReady reports a communication failure.
  beforeLost();
  setConnectionState(kConnLost);
  if (status() == PDU_MODST_READY) setStatus(PDU_MODST_NOT_READY);
}

void AModule::wake() {}
void AModule::wakeReceive() {}
// A newly queued ComPrimitive wakes the module's worker through the wake hook.
void AModule::comPrimitiveQueued(CComLogicalLink&, const CCop&) { wake(); }
void AModule::beforeLost() {}
T_PDU_ERROR AModule::updateHwSerialNumber() { return PDU_STATUS_NOERROR; }
T_PDU_ERROR AModule::settingsAfterConnect(bool, bool) { return PDU_STATUS_NOERROR; }
void AModule::remoteLoggingChanged(bool) {}
bool AModule::devicePresent() { return true; }
T_PDU_ERROR AModule::moduleKindIoCtl(UNUM32 hCll, UNUM32 id, PDU_DATA_ITEM* in, PDU_DATA_ITEM** out) {
  // The qualified call skips any override, so this always answers ID_NOT_SUPPORTED.
  return AModule::ioCtl(hCll, id, in, out);
}
T_PDU_ERROR AModule::synchroniseClock() { return PDU_STATUS_NOERROR; }
bool AModule::startThreads() { return true; }
bool AModule::receiveNow(UNUM32) { return false; }
bool AModule::stopThreads() { return true; }

// Linear search; ioCtlEntry calls it only when the list is non-empty, so an empty list means every
// id is allowed.
bool AModule::isIoCtlSupported(UNUM32 id) const {
  for (UNUM32 s : m_supportedIoCtls)
    if (s == id) return true;
  return false;
}

std::shared_ptr<CComLogicalLink> AModule::linkAt(UNUM32 hCll) const {
  if (!isLinkHandleInRange(hCll)) return nullptr;
  // For an in-range handle 0x00010003 the slot is 3. Before connect the table is empty, so every
  // handle gives null.
  const std::size_t slot = hCll & 0xFFFFu;
  std::lock_guard<std::mutex> g(m_linkTableMutex);
  if (slot >= m_linkTable.size()) return nullptr;
  // A shared_ptr copy keeps the link alive after the table mutex is released, even if the link is
  // destroyed meanwhile.
  return m_linkTable[slot];
}

T_PDU_ERROR AModule::genericIoCtl(UNUM32 hCll, UNUM32 id, PDU_DATA_ITEM* in, PDU_DATA_ITEM** out) {
  // On the module itself only RESET is handled; every other id stays unsupported.
  if (hCll == PDU_HANDLE_UNDEF) {
    if (id == PDU_IOCTL_RESET) return resetModule();
    return PDU_ERR_ID_NOT_SUPPORTED;
  }
  return linkIoCtl(hCll, id, in, out);
}

T_PDU_ERROR AModule::resetModule() {
  // A reset takes the module back to AVAIL: links and threads go, as on disconnect.
  const T_PDU_ERROR ready = checkReady();
  if (ready != PDU_STATUS_NOERROR) return ready;
  // m_moduleMutex is recursive because disconnect is called while holding it.
  std::lock_guard<std::recursive_mutex> m(m_moduleMutex);
  (void)disconnect();
  // connect needs AVAIL. A lost module ends disconnect in NOT_AVAIL, so here connect returns
  // PDU_ERR_FCT_FAILED and the module stays down.
  return connect();
}

}  // namespace kr7
