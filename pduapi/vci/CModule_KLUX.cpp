/*
 * Implements the KLUX family's VCI module on top of the q7nCommLib module base: connecting
 * directly by target address or through the PowerQR toolkit, the send and read threads,
 * synchronous answers, loss handling, firmware IoCtls, clock mapping, link slots and module-level
 * IoCtls. The read thread takes messages off the channel and hands each either to a waiting
 * synchronous request (acknowledgements and IoCtl results) or to the generic message handling. The
 * send thread, woken by wake(), sends repeats and queued primitives under the message lock, which
 * comPrimitiveQueued may also take to send inline. Synchronous firmware IoCtls go out through
 * sendSync and read the values the read thread stored before signalling.
 */
#include "pduapi/vci/CModule_KLUX.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "pduapi/core/AComParamSet.h"
#include "pduapi/core/CComLogicalLink.h"
#include "pduapi/core/CComParams.h"
#include "pduapi/core/CCop.h"
#include "pduapi/core/CIniFile.h"
#include "pduapi/core/CLog.h"
#include "pduapi/core/CModuleManager.h"
#include "pduapi/core/CResourceTable.h"
#include "pduapi/core/PduItems.h"
#include "pduapi/vci/CPowerQrToolkit.h"
#include "pduapi/vci/VciCodes.h"
#include "pduapi/vci/VciIoCtls.h"
#include "pduapi/vci/VciLinkSlots.h"
#include "pduapi/vci/VciModuleKinds.h"
#include "platform/Clock.h"

namespace kr7 {

using namespace kr7::vci;

namespace {

// Protocol id that ioCtl treats as a monitor link, for which stopping or clearing a message filter
// is not supported.
constexpr UNUM32 kProtocolMonitor = 200;

// Copies at most 63 characters and always terminates, so a longer text is cut off.
void copyText(CHAR8 (&dst)[64], const char* src) {
  std::strncpy(reinterpret_cast<char*>(dst), src, sizeof dst - 1);
  dst[sizeof dst - 1] = 0;
}

// False on a null item, null data or any item type other than PDU_IT_IO_UNUM32; value is then left
// untouched.
bool readUnum32(const PDU_DATA_ITEM* in, UNUM32& value) {
  if (in == nullptr || in->pData == nullptr || in->ItemType != PDU_IT_IO_UNUM32) return false;
  value = *static_cast<const UNUM32*>(in->pData);
  return true;
}

}  // namespace

PDU_DATA_ITEM* newUnum32Item(UNUM32 value) { return PduItems::newUnum32Item(value); }

// Version data, supported IoCtls and the resource table all come from the kind's data, so each
// KLUX family member differs only by that table.
CModule_KLUX::CModule_KLUX(const VciKindData& data) : AModule_CommLib(data.moduleTypeId), m_kind(data) {
  m_linkSlotCount = kLinkSlots;
  m_executeQueueCapacity = kExecuteCapacity;
  m_supportedIoCtls = data.ioCtls;
  m_expectedFirmwareVersion = static_cast<int>(kApiSwVersion);
  setVendorModuleName(data.vendorModuleName);
  setInterface("Ethernet");

  PDU_VERSION_DATA v{};
  v.MVCI_Part1StandardVersion = 0x02020000;
  v.MVCI_Part2StandardVersion = 0x02020000;
  copyText(v.HwName, data.hwName);
  v.HwVersion = 0x01000000;
  v.HwDate = data.hwDate;
  v.HwInterface = 1;
  copyText(v.FwName, data.fwName);
  copyText(v.VendorName, "NORDA K+LU GmbH");
  copyText(v.PDUApiSwName, data.apiSwName);
  v.PDUApiSwVersion = kApiSwVersion;
  v.PDUApiSwDate = kApiSwDate;
  setVersionData(v);

  m_pResourceTable = std::make_shared<CResourceTable>();
  fillVciResourceTable(data.kind, *m_pResourceTable);
  // A change of a physical resource wakes the send thread, so queued work is retried with the new
  // resource state.
  m_pResourceTable->setPhysicalChangeHandler([this](UNUM32, UNUM32) { wake(); });
}

CModule_KLUX::~CModule_KLUX() {
  // The threads hold `this`: they must be gone before the members are.
  (void)stopThreads();
  // Closed after the threads have been joined, so neither thread can still be inside the channel.
  m_channel.close();
}

bool CModule_KLUX::isKdt7302Family() const noexcept {
  return m_kind.kind == VciModuleKind::KDT7302 || m_kind.kind == VciModuleKind::KR7D_VCI ||
         m_kind.kind == VciModuleKind::LM_QR || m_kind.kind == VciModuleKind::LM_QR_24;
}

// Linear search of this kind's table; null when the id is not listed, and callers then fall back
// to the base handling.
const VciResourceRow* CModule_KLUX::resourceRow(UNUM32 resourceId) const {
  for (const VciResourceRow& r : vciResourceTable(m_kind.kind))
    if (r.resourceId == resourceId) return &r;
  return nullptr;
}

// Copies the live links under the table mutex and skips empty slots and links being destroyed, so
// callers iterate without holding that mutex.
std::vector<std::shared_ptr<CComLogicalLink>> CModule_KLUX::linkSnapshot() const {
  std::vector<std::shared_ptr<CComLogicalLink>> out;
  std::lock_guard<std::mutex> g(m_linkTableMutex);
  for (const auto& l : m_linkTable)
    if (l && !l->beingDestroyed()) out.push_back(l);
  return out;
}

// ---- Connect, disconnect, threads -----------------------------------------------------------

T_PDU_ERROR CModule_KLUX::open() {
  // A module whose connection was lost does not reconnect through open().
  if (connectionLost()) return PDU_ERR_FCT_FAILED;
  std::string host = target();
  const bool viaToolkit = usesToolkit();
  // KDT7302 family modules never use the toolkit, so without a target address they cannot connect
  // at all.
  if (host.empty() && !viaToolkit) {
    KLOG_ERROR("CommLib connect failed! no target address configured for %s", m_kind.kindClass);
    return PDU_ERR_FCT_FAILED;
  }
  // toolkitHost overwrites host with the address it obtains, or with the default host when the
  // PowerQR library is missing.
  if (viaToolkit && !toolkitHost(host)) return PDU_ERR_FCT_FAILED;
  if (!connectChannel(host, kVciPort)) {
    KLOG_ERROR("CommLib connect failed! (%s)", printableText(host).c_str());
    // The toolkit connection opened by toolkitHost is given back when the channel cannot be
    // opened.
    if (viaToolkit) {
      const int released = toolkitDisconnect();
      KLOG_ERROR("CommLib connect failed! PowerQR disconnect performed (%d)", released);
    }
    return PDU_ERR_FCT_FAILED;
  }
  return PDU_STATUS_NOERROR;
}

// Always reports success; the toolkit's disconnect result is ignored.
T_PDU_ERROR CModule_KLUX::close() {
  closeChannel();
  if (usesToolkit()) (void)toolkitDisconnect();
  return PDU_STATUS_NOERROR;
}

bool CModule_KLUX::usesToolkit() const { return target().empty() && !isKdt7302Family(); }

// Connect, then ask for the IP address; each step runs only when the one before returned 0. A
// missing library (kNotLoaded, also when m_powerQr is null) is not an error: the default host is
// used. Any other failure disconnects the toolkit and fails the open.
bool CModule_KLUX::toolkitHost(std::string& host) {
  const int channel = CIniFile::get().toolkitChannel();
  int r = m_powerQr ? m_powerQr->PduApiPowerQR_Connect(m_kind.fwName, channel) : powerqr::kNotLoaded;
  if (r == 0) r = m_powerQr->PduApiPowerQR_GetIpAddress(host, channel);
  if (r == 0) {
    KLOG_INFO("Toolkit connection successful");
    return true;
  }
  if (r == powerqr::kNotLoaded) {
    KLOG_WARNING("PowerQR library not found - default IP-Address will be used");
    host = kToolkitDefaultHost;
    return true;
  }
  KLOG_ERROR("PowerQR connect failed. (connectResult=%d)", r);
  const int released = toolkitDisconnect();
  KLOG_ERROR("CommLib connect failed! PowerQR disconnect performed (%d)", released);
  return false;
}

// Returns the toolkit's own result, or kNotLoaded without a PowerQR library.
int CModule_KLUX::toolkitDisconnect() {
  return m_powerQr ? m_powerQr->PduApiPowerQR_Disconnect(CIniFile::get().toolkitChannel()) : powerqr::kNotLoaded;
}

T_PDU_ERROR CModule_KLUX::connect() {
  // Captured before the base connect, so connecting an already ready module does not start the
  // trace writer a second time.
  const bool wasReady = status() == PDU_MODST_READY;
  const T_PDU_ERROR r = AModule_CommLib::connect();
  // The traces start with every connect; a trace failure never fails it.
  if (r == PDU_STATUS_NOERROR && !wasReady && bindsTraceWriter()) m_pTraceWriter->start(*this);
  return r;
}

T_PDU_ERROR CModule_KLUX::disconnect() {
  // The trace writer stops before the channel goes, and the repeat list is cleared whatever the
  // base disconnect returns.
  m_pTraceWriter->stop();
  const T_PDU_ERROR r = AModule_CommLib::disconnect();
  std::lock_guard<std::mutex> g(m_repeatMutex);
  m_repeats.clear();
  return r;
}

bool CModule_KLUX::startThreads() {
  // Both stop flags are reset first, or threads started after an earlier stopThreads would end at
  // once.
  m_stopSend.store(false, std::memory_order_release);
  m_stopRead.store(false, std::memory_order_release);
  try {
    m_readThread = std::thread([this] { readThread(); });
  } catch (const std::exception&) {
    KLOG_ERROR("CreateThread(Read thread) failed");
    return false;
  }
  try {
    m_sendThread = std::thread([this] { sendThread(); });
  } catch (const std::exception&) {
    KLOG_ERROR("CreateThread(Send thread) failed");
    m_stopRead.store(true, std::memory_order_release);
    // Closing the channel wakes the read thread out of its receive wait, so the join below cannot
    // hang.
    m_channel.close();
    m_readThread.join();
    return false;
  }
  return true;
}

bool CModule_KLUX::stopThreads() {
  m_stopSend.store(true, std::memory_order_release);
  m_stopRead.store(true, std::memory_order_release);
  // The send thread may be asleep on its event; wake() lets it see the stop flag at once.
  wake();
  bool ok = true;
  const auto self = std::this_thread::get_id();
  if (m_sendThread.joinable()) {
    // A thread cannot join itself: stopping from one of the module's own threads leaves that
    // thread running and returns false, while the other thread is still joined.
    if (m_sendThread.get_id() == self) {
      KLOG_ERROR("WaitForSingleObject(Send thread) failed");
      ok = false;
    } else {
      m_sendThread.join();
      KLOG_DEBUG("Send thread ended normal");
    }
  }
  if (m_readThread.joinable()) {
    if (m_readThread.get_id() == self) {
      KLOG_ERROR("WaitForSingleObject(Read thread) failed");
      ok = false;
    } else {
      m_readThread.join();
      KLOG_DEBUG("Read thread ended normal");
    }
  }
  return ok;
}

void CModule_KLUX::wake() {
  {
    // The flag is set under the mutex, so a send thread between its predicate check and its sleep
    // cannot miss the wake.
    std::lock_guard<std::mutex> g(m_sendEventMutex);
    m_sendEvent = true;
  }
  m_sendEventCv.notify_one();
}

void CModule_KLUX::comPrimitiveQueued(CComLogicalLink& link, const CCop&) {
  // A hand-over to the send thread costs a thread switch per request. When no
  // send pass or message handling runs, the caller (who holds the link's lock)
  // sends the link's queued primitives itself; otherwise the send thread does.
  // The message lock is only tried, so this cannot wait on another link.
  if (std::this_thread::get_id() != m_readThread.get_id() && connectionState() == kConnChannel && !closing()) {
    std::unique_lock<std::recursive_mutex> ml(m_messageLock, std::try_to_lock);
    // Starts as true so that a failed try-lock also falls through to wake().
    bool repeatsWaiting = true;
    if (ml.owns_lock()) {
      std::lock_guard<std::mutex> g(m_repeatMutex);
      // Pending repeats must go first, and the send thread sends repeats before new primitives, so
      // any pending repeat hands the work to it.
      repeatsWaiting = !m_repeats.empty();
    }
    if (ml.owns_lock() && !repeatsWaiting) {
      const T_PDU_STATUS st = link.state();
      // Offline or disconnecting links are left to the send thread.
      if (st != PDU_CLLST_OFFLINE && st != PDU_CLLST_DISCONNECTING) {
        // Sends the link's queue until it is empty or the connection leaves the channel state.
        while (connectionState() == kConnChannel) {
          std::shared_ptr<CCop> cop = link.executeNext();
          if (!cop) break;
          sendComPrimitive(link, cop);
        }
        return;
      }
    }
  }
  wake();
}

// Sleeps until woken or for kSendWakeMs at most, so queued work is also picked up without a wake.
// After a wake it sends repeats first, then a pass over the queued primitives, under the message
// lock that comPrimitiveQueued only tries.
void CModule_KLUX::sendThread() {
  KLOG_DEBUG("Send thread 0x%lx started",
             static_cast<unsigned long>(std::hash<std::thread::id>{}(std::this_thread::get_id())));
  while (!m_stopSend.load(std::memory_order_acquire)) {
    {
      std::unique_lock<std::mutex> lk(m_sendEventMutex);
      m_sendEventCv.wait_for(lk, std::chrono::milliseconds(kSendWakeMs),
                             [this] { return m_sendEvent || m_stopSend.load(std::memory_order_acquire); });
      // Cleared after every wait, so wakes that arrived during the previous pass collapse into
      // this one pass.
      m_sendEvent = false;
    }
    if (m_stopSend.load(std::memory_order_acquire)) break;
    // No sending while the channel is down or closing; the thread keeps waiting until stopped.
    if (connectionState() != kConnChannel || closing()) continue;
    std::lock_guard<std::recursive_mutex> g(m_messageLock);
    sendRepeats();
    sendPass();
  }
}

void CModule_KLUX::readThread() {
  // Recorded so synchroniseClock can refuse to run on this thread.
  m_readThreadId = std::this_thread::get_id();
  KLOG_DEBUG("Read thread 0x%lx started", static_cast<unsigned long>(std::hash<std::thread::id>{}(m_readThreadId)));
  std::vector<std::uint8_t> msg;
  while (!m_stopRead.load(std::memory_order_acquire)) {
    // While an application polls through receiveNow, this thread stays away from the channel for
    // the quiet time it reports.
    if (const std::uint64_t quiet = m_appRead.quietUs(); quiet != 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(quiet));
      continue;
    }
    // The read lock is held across the receive; the channel lets it go while waiting, so
    // receiveNow can try to take it meanwhile.
    std::unique_lock<std::mutex> reading(m_readMutex);
    const int n = receiveMessage(msg, reading);
    if (n == 0) continue;
    // A negative result means the channel is closed or has closed itself; the failure is reported
    // only when no close was requested and no loss was reported yet, and the thread ends either
    // way.
    if (n < 0) {
      reading.unlock();
      if (!closing() && !connectionLost()) {
        KLOG_ERROR("Communication FAILURE (%d)", n);
        onChannelFailure();
      }
      break;  // the channel is closed now; nothing more can arrive
    }
    handleReceived(msg);
  }
}

// True when at least one message was handled. Returns false without reading when the read thread
// holds the read lock; the mark set first still makes that thread step aside afterwards.
bool CModule_KLUX::receiveNow(UNUM32 hCll) {
  if (connectionState() != kConnChannel || closing() || !m_channel.isConnected()) return false;
  // Marked even when the read thread has the connection just now: it leaves
  // it to the polling application after the message in its hands.
  m_appRead.mark();
  std::unique_lock<std::mutex> reading(m_readMutex, std::try_to_lock);
  if (!reading.owns_lock()) return false;
  bool handled = false;
  std::shared_ptr<CComLogicalLink> polled;
  std::vector<std::uint8_t> msg;
  // What has arrived, a bounded amount: the rest is the read thread's. As
  // soon as the polling link has an item the application gets it; what else
  // has arrived (the acknowledgement behind an answer) waits for its next poll.
  for (int i = 0; i < kMaxMessagesPerRead; ++i) {
    // kModeNoWait never blocks, so this loop only drains what has already arrived.
    const int n = m_channel.receive(CCommLibChannel::kModeNoWait, msg);
    if (n == 0) break;
    if (n < 0) {
      // The read thread reports the failure once it finds the channel closed.
      m_appRead.clear();
      if (m_channel.isConnected()) m_channel.close();
      break;
    }
    handleReceived(msg);
    handled = true;
    // The polled link is looked up once, on the first message handled.
    if (!polled) polled = linkAt(hCll);
    if (polled && polled->hasEvents()) break;
  }
  return handled;
}

// Messages of 0 or 1 byte are rejected, as every message needs its type byte and more. While a
// synchronous request waits (sync state above idle) its answer is consumed here; everything else
// goes to handleMessage.
void CModule_KLUX::handleReceived(const std::vector<std::uint8_t>& msg) {
  if (msg.size() <= 1) {
    KLOG_ERROR("Invalid VCI Message (Length=%zu)", msg.size());
    return;
  }
  if (syncState() > kSyncIdle && isSyncAnswer(msg)) {
    KLOG_TRACE("%d (0x2%07x) sync Message assigned", static_cast<int>(msg[0]), static_cast<unsigned>(syncLinkHandle()));
    return;
  }
  handleMessage(msg);
}

// ---- Synchronous answers ------------------------------------------------------------------------

bool CModule_KLUX::isSyncAnswer(const std::vector<std::uint8_t>& msg) {
  const std::uint8_t type = msg[0];
  if (type == VCI_CMD_ERR) {
    VciErr e;
    if (msg.size() != kVciErrSize || decodeErr(msg, e) != VciStatus::Ok) {
      KLOG_WARNING("VCI message type VCI_CMD_ERR received with invalid length (len=%zu)", msg.size());
      return false;
    }
    if (e.hCoP == kVciHcopSyncAnswer) {
      KLOG_DEBUG("Acknowledge received (ErrorCode=%d)", static_cast<int>(e.code));
      signalSyncAnswer(e.code == 0 ? kSyncAcked : kSyncNacked);
      return true;
    }
    if (e.code == 0 && static_cast<std::int64_t>(e.hCoP) == m_monitorStopHandle.load(std::memory_order_acquire)) {
      // The handle is cleared before signalling, so a second acknowledgement with the same handle
      // is not taken as a sync answer.
      m_monitorStopHandle.store(kNoMonitorStop, std::memory_order_release);
      KLOG_DEBUG("Acknowledge for Monitor StopComm received");
      signalSyncAnswer(kSyncAcked);
      return true;
    }
    KLOG_TRACE("async Acknowledge received (ErrorCode=%d)", static_cast<int>(e.code));
    return false;
  }
  if (type == VCI_CMD_IOR) {
    VciIor r;
    if (msg.size() != kVciIorSize || decodeIor(msg, r) != VciStatus::Ok) {
      KLOG_WARNING("VCI message type VCI_CMD_IOR received with invalid length (len=%zu)", msg.size());
      return false;
    }
    // Stored before signalling, so firmwareIoCtl reads these values once its sendSync returns.
    m_lastIor1.store(r.value1, std::memory_order_release);
    m_lastIor2.store(r.value2, std::memory_order_release);
    KLOG_DEBUG("IOCTL result received, 0x%x, 0x%x ", r.value1, r.value2);
    signalSyncAnswer(kSyncAcked);
    return true;
  }
  KLOG_TRACE("async message (%d) received", static_cast<int>(type));
  return false;
}

// ---- Lost connection ----------------------------------------------------------------------------

void CModule_KLUX::onChannelFailure() { connectionLostEvent(); }

void CModule_KLUX::connectionLostEvent() {
  // Checked without and again with the mutex, so only the first thread to see the loss reports it.
  // The mutex is a function-level static, shared by all modules; the recheck of connectionLost()
  // keeps the report once per module.
  if (connectionLost()) return;
  static std::mutex lostMutex;  // one report per module, whichever thread sees the loss first
  {
    std::lock_guard<std::mutex> g(lostMutex);
    if (connectionLost()) return;
    // The crash log is fetched while the status still shows the module as usable.
    beforeLost();
    setStatus(PDU_MODST_NOT_READY);
    setConnectionState(kConnLost);
  }
  // A synchronous request waiting for an answer gets its failure now.
  abortSync();
  KLOG_ERROR("Communication to VCI (hMod=0x%02X) was lost; module status switched to PDU_MODST_NOT_AVAIL", hMod());
  const std::string info = vendorAdditionalInfo();
  UNUM32 extra = 0;
  // 'USB' in the connection type gives 0x1702, a type starting with 'WLAN' gives 0x1701, anything
  // else 0.
  if (info.find("ConnectionType='USB'") != std::string::npos)
    extra = 0x1702;
  else if (info.find("ConnectionType='WLAN") != std::string::npos)
    extra = 0x1701;
  if (!queueModuleError(PDU_ERR_EVT_LOST_COMM_TO_VCI, extra))
    KLOG_ERROR("Error on queuing error data (ErrorCode=%d)", PDU_ERR_EVT_LOST_COMM_TO_VCI);
  const UNUM32 now = currentTime();
  // Each executing primitive gets the loss error; a link with nothing executing and nothing
  // pending gets one link-level error; a link with only pending work gets none. Every link's
  // transmit queues are then cleared.
  for (const auto& link : linkSnapshot()) {
    std::lock_guard<CComLogicalLink> g(*link);
    for (const auto& cop : link->executing())
      (void)link->queueError(PDU_ERR_EVT_LOST_COMM_TO_VCI, extra, now, cop.get());
    if (link->executing().empty() && link->pendingCount() == 0)
      (void)link->queueError(PDU_ERR_EVT_LOST_COMM_TO_VCI, extra, now, nullptr);
    link->clearTransmitQueues();
  }
  {
    std::lock_guard<std::mutex> g(m_repeatMutex);
    m_repeats.clear();
  }
  // Moved from not ready to not available only after every link has its errors, and the module
  // list change is announced last.
  setStatus(PDU_MODST_NOT_AVAIL);
  CModuleManager::notifyModuleListChanged(now);
}

// ---- Firmware IoCtls ------------------------------------------------------------------------------

T_PDU_ERROR CModule_KLUX::firmwareIoCtl(std::uint16_t hLink, std::uint8_t code, std::uint32_t in1, std::uint32_t in2,
                                        std::uint32_t& value1, std::uint32_t& value2) {
  if (status() != PDU_MODST_READY) return PDU_ERR_COMM_PC_TO_VCI_FAILED;
  std::vector<std::uint8_t> msg;
  if (encodeIoc(VciIoc{hLink, code, in1, in2}, msg) != VciStatus::Ok) return PDU_ERR_FCT_FAILED;
  KLOG_DEBUG("sending IOCTL (%d) with input1=%u input2=%u ...", static_cast<int>(code), in1, in2);
  const T_PDU_ERROR r = sendSync(msg);
  if (r == 1) return PDU_ERR_FCT_FAILED;
  if (r != PDU_STATUS_NOERROR) return r;
  value1 = m_lastIor1.load(std::memory_order_acquire);
  value2 = m_lastIor2.load(std::memory_order_acquire);
  return PDU_STATUS_NOERROR;
}

// Sends and returns without waiting for an answer; false only when the module is not ready,
// encoding fails or sending fails.
bool CModule_KLUX::firmwareIoCtlAsync(std::uint16_t hLink, std::uint8_t code, std::uint32_t in1, std::uint32_t in2) {
  if (status() != PDU_MODST_READY) return false;
  std::vector<std::uint8_t> msg;
  if (encodeIoc(VciIoc{hLink, code, in1, in2}, msg) != VciStatus::Ok) return false;
  KLOG_DEBUG("sending async IOCTL (%d) with input1=%u input2=%u ...", static_cast<int>(code), in1, in2);
  if (!sendMessage(msg)) {
    KLOG_ERROR("sending async IoCtl failed");
    return false;
  }
  return true;
}

T_PDU_ERROR CModule_KLUX::checkFirmwareVersion() {
  // Not ready: nothing to check, and no error.
  if (status() != PDU_MODST_READY) return PDU_STATUS_NOERROR;
  const int expected = m_expectedFirmwareVersion;
  // An expected version of -2 disables both checks; otherwise it must equal the local q7nCommLib
  // version before the firmware is even asked.
  if (expected != -2 && static_cast<std::uint32_t>(expected) != kCommLibVersion) {
    KLOG_ERROR("Invalid local q7nCommLib version, expected 0x%08x, fetched 0x%08x", static_cast<unsigned>(expected),
               kCommLibVersion);
    return PDU_ERR_API_SW_OUT_OF_DATE;
  }
  std::uint32_t fw = 0, date = 0;
  const T_PDU_ERROR r = firmwareIoCtl(kVciNoLink, kVciIocReadVersion, 0, 0, fw, date);
  // Not supported is passed on unchanged; every other IoCtl failure becomes PDU_ERR_FCT_FAILED.
  if (r == PDU_ERR_ID_NOT_SUPPORTED) return r;
  if (r != PDU_STATUS_NOERROR) {
    KLOG_ERROR("Update of Firmware version data failed; ");
    return PDU_ERR_FCT_FAILED;
  }
  // The firmware version and date are stored in the version data even when the check below then
  // fails.
  PDU_VERSION_DATA v{};
  (void)getVersionEntry(&v);
  v.FwVersion = fw;
  v.FwDate = date;
  setVersionData(v);
  KLOG_INFO("CModule_KLUX::checkFirmwareVersion: VersionData.FwVersion = 0x%08x, VersionData.FwDate = 0x%08x", fw,
            date);
  if (expected == -2) {
    KLOG_INFO("Version check disabled");
    return PDU_STATUS_NOERROR;
  }
  const std::uint32_t exp = static_cast<std::uint32_t>(expected);
  // This firmware value is logged as different module versions on the VCI and fails the check.
  if (fw == 0xFFFFFFFEu) {
    KLOG_ERROR("Version check failed: Different module versions found on Firmware");
    return PDU_ERR_MODULE_FW_OUT_OF_DATE;
  }
  // Firmware older than expected means the firmware is out of date; newer means this library is,
  // and only equality passes.
  if (fw < exp) {
    KLOG_ERROR("Version check failed: Firmware out of date! (Firmware=0x%08X, Date=0x%08X, Expected: 0x%08X)", fw, date,
               exp);
    return PDU_ERR_MODULE_FW_OUT_OF_DATE;
  }
  if (fw > exp) {
    KLOG_ERROR("Version check failed: PDUAPI out of date! (Firmware=0x%08X, Date=0x%08X, Expected: 0x%08X)", fw, date,
               exp);
    return PDU_ERR_API_SW_OUT_OF_DATE;
  }
  KLOG_INFO("Firmware version check succeeded (Firmware Version=0x%08X, Date=0x%08X)", fw, date);
  return PDU_STATUS_NOERROR;
}

// The trace writer follows the remote logging switch: resumed when on, suspended when off.
void CModule_KLUX::remoteLoggingChanged(bool on) {
  CMonitor2Logfile::setRemoteLogging(on);
  if (on)
    m_pTraceWriter->resume();
  else
    m_pTraceWriter->suspend();
}

T_PDU_ERROR CModule_KLUX::settingsAfterConnect(bool remoteLogging, bool kl15ViaCan2) {
  if (status() != PDU_MODST_READY) return PDU_STATUS_NOERROR;
  std::uint32_t v1 = 0, v2 = 0;
  // Bit 0 carries remote logging and bit 1 KL15 via CAN2, so both on gives 3.
  const std::uint32_t in1 = (remoteLogging ? 1u : 0u) | (kl15ViaCan2 ? 2u : 0u);
  const T_PDU_ERROR r = firmwareIoCtl(kVciNoLink, kVciIocModuleSettings, in1, 0, v1, v2);
  // A first result of 1 from the VCI takes resource (1, 0) out of use; KL15 via CAN2 always takes
  // out both (1, 0) and (1, 1).
  if (r == PDU_STATUS_NOERROR && v1 == 1) m_pResourceTable->markUnavailable(1, 0);
  if (kl15ViaCan2) {
    m_pResourceTable->markUnavailable(1, 0);
    m_pResourceTable->markUnavailable(1, 1);
  }
  (void)synchroniseClock();
  // Clock sync errors are ignored, and only a communication failure of the settings IoCtl is
  // passed on; any other failure still reports success.
  return r == PDU_ERR_COMM_PC_TO_VCI_FAILED ? r : PDU_STATUS_NOERROR;
}

T_PDU_ERROR CModule_KLUX::updateHwSerialNumber() {
  std::uint32_t v1 = 0, v2 = 0;
  const T_PDU_ERROR r = firmwareIoCtl(kVciNoLink, kVciIocReadSerial, 0, 0, v1, v2);
  if (r != PDU_STATUS_NOERROR) {
    KLOG_ERROR("%s::updateHWSerial() --> sendFirmWareIoCtl failed", m_kind.kindClass);
    return r;
  }
  // The first IoCtl result value becomes the serial number.
  setSerialNumber(v1);
  KLOG_TRACE("%s::updateHWSerial succeeded (determined serial number=0x%02X)", m_kind.kindClass, v1);
  return PDU_STATUS_NOERROR;
}

void CModule_KLUX::updateCableId() {
  // IQAR and the KDT7302 family have fixed cable ids and never ask the VCI.
  if (m_kind.kind == VciModuleKind::IQAR) {
    m_cableId.store(kIqarCableId, std::memory_order_release);
    return;
  }
  if (isKdt7302Family()) {
    m_cableId.store(kKdt7302CableId, std::memory_order_release);
    return;
  }
  const int kept = m_cableId.load(std::memory_order_acquire);
  // Other kinds ask only while the cached id is -2 or -1 and the module is ready; once a real id
  // is read it is kept, and a failed query leaves the cached value.
  if ((kept != -2 && kept != -1) || status() != PDU_MODST_READY) return;
  std::uint32_t v1 = 0, v2 = 0;
  if (firmwareIoCtl(kVciNoLink, PDU_IOCTL_GET_CABLE_ID, 0, 0, v1, v2) == PDU_STATUS_NOERROR) {
    m_cableId.store(static_cast<int>(v1), std::memory_order_release);
    KLOG_DEBUG("Update of CableId succeeded (CableId=%d)", static_cast<int>(v1));
  } else {
    KLOG_ERROR("Update of CableId failed");
  }
}

bool CModule_KLUX::devicePresent() {
  // A configured target counts as present without asking the toolkit.
  if (!target().empty()) return true;
  const bool iqar = m_kind.kind == VciModuleKind::IQAR;
  std::int32_t serial = 0;
  const int r = m_powerQr ? m_powerQr->PduApiPowerQR_GetSerialnumber(serial, CIniFile::get().toolkitChannel())
                          : powerqr::kNotLoaded;
  if (r == 0) {
    setSerialNumber(static_cast<std::uint32_t>(serial));
  } else {
    if (!iqar) KLOG_ERROR("Call of PowerQRAccess::GetSerialNumber failed for KLUX module");
    // A failed serial query is logged (except for IQAR) and treated as serial 0.
    serial = 0;
  }
  // Present only when the serial's class matches the kind: 3 for IQAR, 1 for the other KLUX kinds.
  return CPowerQrToolkit::serialClass(serial) == (iqar ? 3 : 1);
}

void CModule_KLUX::beforeLost() {
  // Runs only with a loaded PowerQR library; its result is ignored.
  if (m_powerQr && m_powerQr->isLoaded()) (void)m_powerQr->PduApiPowerQR_LoadCrashLog(CIniFile::get().toolkitChannel());
}

void CModule_KLUX::recvVehicleId(const std::vector<std::uint8_t>&) {
  KLOG_DEBUG("VCI_CMD_VEHICLE_ID_RESPONSE without a waiting request ignored");
}

// ---- Clock --------------------------------------------------------------------------------------

T_PDU_ERROR CModule_KLUX::synchroniseClock() {
  // Refused on the read thread, because the IoCtl below waits for an answer that only the read
  // thread can deliver.
  if (status() != PDU_MODST_READY || std::this_thread::get_id() == m_readThreadId) return PDU_ERR_FCT_FAILED;
  // Wait for the start of the next local-time second (at most one second).
  const std::time_t start = std::time(nullptr);
  std::time_t now = start;
  // At most 1100 sleeps of 1 ms; leaves as soon as time() moves to the next second.
  for (int i = 0; i < 1100 && now == start; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    now = std::time(nullptr);
  }
  m_pTraceWriter->setStartTime(now);
  std::tm local{};
  (void)::localtime_r(&now, &local);
  // timegm on the local broken-down time yields local wall-clock seconds: in a zone two hours
  // ahead of UTC the value is 7200 more than time() returned.
  const std::uint32_t seconds = static_cast<std::uint32_t>(::timegm(&local));
  std::uint32_t v1 = 0, v2 = 0;
  const T_PDU_ERROR r = firmwareIoCtl(kVciNoLink, kVciIocSetClock, seconds, 0, v1, v2);
  std::lock_guard<std::mutex> g(m_clockMutex);
  // On success the VCI's answer and the host's monotonic time become the reference pair that
  // currentTime extrapolates from.
  if (r == PDU_STATUS_NOERROR && v1 != kVciIorFailed) {
    m_vciRef = v1;
    m_hostRefMs = platform::monotonicMillis();
  } else {
    KLOG_ERROR("VCI time sync failed");
  }
  m_clockValid = true;
  return r;
}

void CModule_KLUX::noteVciTime(std::uint32_t vciTime) {
  // Messages without a timestamp leave the reference unchanged; every stamped one rebases it.
  if (vciTime == kVciNoTimestamp) return;
  std::lock_guard<std::mutex> g(m_clockMutex);
  m_vciRef = vciTime;
  m_hostRefMs = platform::monotonicMillis();
  m_clockValid = true;
}

UNUM32 CModule_KLUX::currentTime() {
  std::lock_guard<std::mutex> g(m_clockMutex);
  // No reference yet: the all-ones value.
  if (!m_clockValid) return 0xFFFFFFFFu;
  const std::uint64_t now = platform::monotonicMillis();
  // The host clock has not moved since the reference, so one below it is returned.
  if (now <= m_hostRefMs) return m_vciRef - 1;
  // Host milliseconds since the reference, times 1000, added to the VCI value: reference 1000000
  // and 5 ms later gives 1005000. The result wraps at 32 bits.
  return static_cast<UNUM32>((now - m_hostRefMs) * 1000u + m_vciRef);
}

// ---- Links on the VCI ----------------------------------------------------------------------------

bool CModule_KLUX::findLinkSlot(UNUM32 resourceId, const PDU_FLAG_DATA* flags, std::size_t& slot) {
  const VciResourceRow* row = resourceRow(resourceId);
  // Resources outside this kind's table are left to the base class.
  if (row == nullptr) return AModule_CommLib::findLinkSlot(resourceId, flags, slot);
  // The allowed slot range depends on protocol, controller and whether this is a KDT7302 family
  // module; no range means no slot.
  const auto range = vciLinkSlotRange(row->protocol, row->controller, isKdt7302Family());
  if (!range) return false;
  std::lock_guard<std::mutex> g(m_linkTableMutex);
  if (!m_linkTableAllocated) {
    KLOG_FATAL("Internal error: Invalid LogicalLink table");
    return false;
  }
  // A monitor on raw CAN or the K-Line has one fixed slot per channel; when
  // it is taken (by the trace), the new link shares it.
  const bool monitorFlags = flags != nullptr && flags->pFlagData != nullptr && flags->NumFlagBytes >= 4 &&
                            (flags->pFlagData[0] & 0x80u) != 0 && (flags->pFlagData[3] & 0x01u) != 0;
  if (monitorFlags && (row->protocol == 17 || row->protocol == 0)) {
    // Controller 1 takes the second fixed slot; every other controller takes the first.
    const std::size_t channel = row->controller == 1 ? 1 : 0;
    const std::size_t fixed = row->protocol == 17 ? kVciCanTraceLink[channel] : kVciKLineTraceLink[channel];
    if (fixed >= m_linkTable.size()) return false;
    slot = fixed;
    // The fixed slot is reported even when taken; false then tells the caller it is occupied
    // rather than that no slot exists.
    return !m_linkTable[fixed];
  }
  // Otherwise the first empty slot in the range, never beyond the table's size.
  for (std::size_t i = range->first; i <= range->last && i < m_linkTable.size(); ++i) {
    if (!m_linkTable[i]) {
      slot = i;
      return true;
    }
  }
  return false;
}

T_PDU_ERROR CModule_KLUX::onConnectCll(CComLogicalLink& link) {
  const VciResourceRow* row = resourceRow(link.resourceId());
  VciOpen o;
  // Only the low 16 bits of the link handle travel in VCI messages.
  o.hCll = static_cast<std::uint16_t>(link.hCll() & 0xFFFFu);
  if (row != nullptr) {
    if (row->numPins > 0) o.pin1 = static_cast<std::uint8_t>(row->pins[0].number);
    if (row->numPins > 1) o.pin2 = static_cast<std::uint8_t>(row->pins[1].number);
    o.channel = row->controller;
  }
  const auto& f = link.createFlags();
  const std::uint32_t createFlag =
      (std::uint32_t{f[0]} << 24) | (std::uint32_t{f[1]} << 16) | (std::uint32_t{f[2]} << 8) | f[3];
  o.busType = link.busTypeId();
  o.protocol = link.protocolId();
  o.flags = vciOpenFlags(createFlag, o.protocol, o.busType);
  std::vector<std::uint8_t> msg;
  if (encodeOpen(o, msg) != VciStatus::Ok) return PDU_ERR_FCT_FAILED;
  KLOG_LINK(LogLevel::Debug, link.hCll(), "%d 0x%02x sync open", static_cast<int>(o.hCll),
            static_cast<unsigned>(o.hCll));
  const T_PDU_ERROR r = sendSync(msg);
  // A sendSync result of 1 becomes PDU_ERR_FCT_FAILED; other results pass through.
  return r == 1 ? PDU_ERR_FCT_FAILED : r;
}

T_PDU_ERROR CModule_KLUX::onDisconnectCll(CComLogicalLink& link) {
  // After a loss the VCI has forgotten the link: it goes offline here only.
  if (connectionLost() || !isOperational()) return PDU_STATUS_NOERROR;
  std::vector<std::uint8_t> msg;
  const std::uint16_t h = static_cast<std::uint16_t>(link.hCll() & 0xFFFFu);
  if (encodeShort(VciShort{VCI_CMD_CLOSE, h}, msg) != VciStatus::Ok) return PDU_ERR_FCT_FAILED;
  KLOG_LINK(LogLevel::Debug, link.hCll(), "%d 0x%02x sync close", static_cast<int>(h), static_cast<unsigned>(h));
  const T_PDU_ERROR r = sendSync(msg);
  // A sendSync result of 1 becomes PDU_ERR_FCT_FAILED; other results pass through.
  if (r == 1) return PDU_ERR_FCT_FAILED;
  return r;
}

T_PDU_ERROR CModule_KLUX::stopMonitor(CComLogicalLink& link) {
  // The VCI ends a monitor's receiving primitive with a STOPCOMM of its own.
  const std::shared_ptr<CCop> stop = CCop::createInternal(PDU_COPT_STOPCOMM);
  if (!stop) return PDU_ERR_FCT_FAILED;
  VciRequest r;
  r.hCll = static_cast<std::uint16_t>(link.hCll() & 0xFFFFu);
  r.hCoP = stop->hCoP();
  r.copType = static_cast<std::uint8_t>(PDU_COPT_STOPCOMM & 0xFFu);
  std::vector<std::uint8_t> msg;
  if (encodeRequest(r, msg) != VciStatus::Ok) return PDU_ERR_FCT_FAILED;
  // Set before sending, so the read thread recognises this stop's acknowledgement; cleared
  // afterwards whatever the result.
  m_monitorStopHandle.store(stop->hCoP(), std::memory_order_release);
  const T_PDU_ERROR result = sendSync(msg);
  m_monitorStopHandle.store(kNoMonitorStop, std::memory_order_release);
  // Any failure of the synchronous stop becomes PDU_ERR_FCT_FAILED.
  return result == PDU_STATUS_NOERROR ? PDU_STATUS_NOERROR : PDU_ERR_FCT_FAILED;
}

T_PDU_ERROR CModule_KLUX::cancelComPrimitive(CComLogicalLink& link, CCop& cop) {
  {
    // Repeats of this primitive are removed first, even when the module is not ready.
    std::lock_guard<std::mutex> g(m_repeatMutex);
    for (auto it = m_repeats.begin(); it != m_repeats.end();) {
      if (it->cop.get() == &cop)
        it = m_repeats.erase(it);
      else
        ++it;
    }
  }
  if (status() != PDU_MODST_READY) return PDU_STATUS_NOERROR;
  // A monitor's receiving STARTCOMM is ended synchronously with a STOPCOMM; any other primitive
  // gets an asynchronous cancel IoCtl whose outcome is not awaited.
  if (link.isMonitorLink() && cop.type() == PDU_COPT_STARTCOMM) return stopMonitor(link);
  (void)firmwareIoCtlAsync(kVciNoLink, kVciIocCancelCop, cop.hCoP(), 0);
  return PDU_STATUS_NOERROR;
}

// ---- IoCtl ------------------------------------------------------------------------------------------

T_PDU_ERROR CModule_KLUX::ioCtl(UNUM32 hCll, UNUM32 id, PDU_DATA_ITEM* in, PDU_DATA_ITEM** out) {
  // Checked in this order: supported id, module ready (loss and not ready give a communication
  // failure), then per-id handle and item checks.
  if (!isIoCtlSupported(id)) return PDU_ERR_ID_NOT_SUPPORTED;
  if (status() != PDU_MODST_READY) {
    if (connectionLost() || status() == PDU_MODST_NOT_READY) return PDU_ERR_COMM_PC_TO_VCI_FAILED;
    return PDU_ERR_MODULE_NOT_CONNECTED;
  }
  const bool moduleLevel = hCll == PDU_HANDLE_UNDEF;
  std::uint32_t v1 = 0, v2 = 0;
  switch (id) {
    case PDU_IOCTL_READ_VBATT: {
      if (!moduleLevel) return PDU_ERR_INVALID_HANDLE;
      if (out == nullptr) return PDU_ERR_INVALID_PARAMETERS;
      const T_PDU_ERROR r = firmwareIoCtl(kVciNoLink, 5, 0, 0, v1, v2);
      if (r != PDU_STATUS_NOERROR) return r;
      // The VCI's failure marker in the first value becomes PDU_ERR_FCT_FAILED.
      if (v1 == kVciIorFailed) return PDU_ERR_FCT_FAILED;
      // Discretisation of the battery voltage follows the ini setting.
      if (CIniFile::get().discretizeVBatt()) v1 = vciDiscretiseVbatt(v1);
      *out = newUnum32Item(v1);
      return *out != nullptr ? PDU_STATUS_NOERROR : PDU_ERR_FCT_FAILED;
    }
    case 6: {  // PDU_IOCTL_SET_PROG_VOLTAGE
      if (!moduleLevel) return PDU_ERR_INVALID_HANDLE;
      if (in == nullptr || in->pData == nullptr || in->ItemType != PDU_IT_IO_PROG_VOLTAGE)
        return PDU_ERR_INVALID_PARAMETERS;
      const auto* pv = static_cast<const PDU_IO_PROG_VOLTAGE_DATA*>(in->pData);
      const T_PDU_ERROR r = firmwareIoCtl(kVciNoLink, 6, pv->ProgVoltage_mv, pv->PinOnDLC, v1, v2);
      // The VCI's first result value is returned as the PDU error code.
      return r != PDU_STATUS_NOERROR ? r : static_cast<T_PDU_ERROR>(v1);
    }
    case 7:     // PDU_IOCTL_READ_PROG_VOLTAGE
    case 16: {  // PDU_IOCTL_READ_IGNITION_SENSE_STATE
      if (!moduleLevel) return PDU_ERR_INVALID_HANDLE;
      if (out == nullptr) return PDU_ERR_INVALID_PARAMETERS;
      UNUM32 pin = 0;
      // Id 16 needs a UNUM32 pin number as input; id 7 sends pin 0.
      if (id == 16 && !readUnum32(in, pin)) return PDU_ERR_INVALID_PARAMETERS;
      const T_PDU_ERROR r = firmwareIoCtl(kVciNoLink, static_cast<std::uint8_t>(id), pin, 0, v1, v2);
      if (r != PDU_STATUS_NOERROR) return r;
      if (v1 == kVciIorFailed) return PDU_ERR_FCT_FAILED;
      *out = newUnum32Item(v1);
      return *out != nullptr ? PDU_STATUS_NOERROR : PDU_ERR_FCT_FAILED;
    }
    case 8:  // PDU_IOCTL_GENERIC
      // No firmware call: accepted at module level, refused for a link handle.
      return moduleLevel ? PDU_STATUS_NOERROR : PDU_ERR_INVALID_HANDLE;
    case PDU_IOCTL_START_MSG_FILTER:
      return vciStartMsgFilter(*this, hCll, in);
    case PDU_IOCTL_SEND_BREAK:
      return vciSendBreak(*this, hCll);
    case PDU_IOCTL_SERVICE_ORIENTED_DIAG_CFG:
      return vciServiceOrientedDiagCfg(*this, hCll, in);
    case 11:    // PDU_IOCTL_STOP_MSG_FILTER
    case 12: {  // PDU_IOCTL_CLEAR_MSG_FILTER
      // Filter stop and clear work on links only, and never on a monitor link.
      if (moduleLevel) return PDU_ERR_INVALID_HANDLE;
      const auto link = linkAt(hCll);
      if (!link) return PDU_ERR_INVALID_HANDLE;
      if (link->protocolId() == kProtocolMonitor) return PDU_ERR_ID_NOT_SUPPORTED;
      UNUM32 number = 0;
      // Id 11 takes the filter number from the input; id 12 sends 0.
      if (id == 11 && !readUnum32(in, number)) return PDU_ERR_INVALID_PARAMETERS;
      return firmwareIoCtl(static_cast<std::uint16_t>(hCll & 0xFFFFu), static_cast<std::uint8_t>(id), number, 0, v1,
                           v2);
    }
    case PDU_IOCTL_GET_CABLE_ID: {
      if (!moduleLevel) return PDU_ERR_INVALID_HANDLE;
      if (out == nullptr) return PDU_ERR_INVALID_PARAMETERS;
      updateCableId();
      const int cable = m_cableId.load(std::memory_order_acquire);
      // -2 and -1 are the cached cable id's unknown and no-cable states.
      if (cable == -2) return PDU_ERR_CABLE_UNKNOWN;
      if (cable == -1) return PDU_ERR_NO_CABLE_DETECTED;
      KLOG_TRACE("IoCtl PDU_IOCTL_GET_CABLE_ID OutputData=0x%02X, CableId=%d", cable, cable);
      *out = newUnum32Item(static_cast<UNUM32>(cable));
      return *out != nullptr ? PDU_STATUS_NOERROR : PDU_ERR_FCT_FAILED;
    }
    case PDU_IOCTL_GET_WLAN_STATUS: {
      if (!moduleLevel) return PDU_ERR_INVALID_HANDLE;
      if (out == nullptr) return PDU_ERR_INVALID_PARAMETERS;
      // Configured by target address: no locator to ask, the fixed answer.
      const std::uint32_t values[3] = {70, 20, 60};
      *out = PduItems::newByteArrayItem(std::span(reinterpret_cast<const UNUM8*>(values), sizeof values));
      return *out != nullptr ? PDU_STATUS_NOERROR : PDU_ERR_FCT_FAILED;
    }
    case PDU_IOCTL_SET_ETH_SWITCH_STATE: {
      if (!moduleLevel) return PDU_ERR_INVALID_HANDLE;
      if (in == nullptr || in->pData == nullptr) return PDU_ERR_INVALID_PARAMETERS;
      UNUM32 value = 0;
      // Accepts either a bare UNUM32 or a switch state item whose pin must be 8; either way the
      // value must be 0 or 1.
      if (in->ItemType == PDU_IT_IO_UNUM32) {
        value = *static_cast<const UNUM32*>(in->pData);
      } else if (in->ItemType == PDU_IT_IO_ETH_SWITCH_STATE) {
        const auto* s = static_cast<const PDU_IO_ETH_SWITCH_STATE_DATA*>(in->pData);
        if (s->EthernetActPinNumber != 8) {
          KLOG_ERROR("PDU_IOCTL_SET_ETH_SWITCH_STATE EthernetActPinNumber:%u invalid", s->EthernetActPinNumber);
          return PDU_ERR_INVALID_PARAMETERS;
        }
        value = s->EthernetSenseState;
      } else {
        KLOG_ERROR("PDU_IOCTL_SET_ETH_SWITCH_STATE invalid param type:%u", in->ItemType);
        return PDU_ERR_INVALID_PARAMETERS;
      }
      if (value > 1) {
        KLOG_ERROR("PDU_IOCTL_SET_ETH_SWITCH_STATE with invalid input value (%u)", value);
        return PDU_ERR_INVALID_PARAMETERS;
      }
      const T_PDU_ERROR r = firmwareIoCtl(kVciNoLink, 130, value, 0, v1, v2);
      // The VCI's first result value is returned as the PDU error code.
      return r != PDU_STATUS_NOERROR ? r : static_cast<T_PDU_ERROR>(v1);
    }
    case PDU_IOCTL_GET_ETH_SWITCH_STATE: {
      if (!moduleLevel) return PDU_ERR_INVALID_HANDLE;
      // Input must be absent and an output pointer given; the item reports the VCI's state with
      // pin 8.
      if (in != nullptr || out == nullptr) {
        KLOG_ERROR("PDU_IOCTL_GET_ETH_SWITCH_STATE need input==NULL and output!=NULL");
        return PDU_ERR_INVALID_PARAMETERS;
      }
      const T_PDU_ERROR r = firmwareIoCtl(kVciNoLink, kVciIocGetEthSwitch, 0, 0, v1, v2);
      if (r != PDU_STATUS_NOERROR) return r;
      PDU_IO_ETH_SWITCH_STATE_DATA state{};
      state.EthernetSenseState = v1;
      state.EthernetActPinNumber = 8;
      PDU_DATA_ITEM* item = PduItems::newDataItem(PDU_IT_IO_ETH_SWITCH_STATE, &state, sizeof state);
      if (item == nullptr) return PDU_ERR_FCT_FAILED;
      *out = item;
      return PDU_STATUS_NOERROR;
    }
    default:
      // Reset, queue commands, event queue properties: the generic handling.
      return PDU_ERR_ID_NOT_SUPPORTED;
  }
}

}  // namespace kr7
