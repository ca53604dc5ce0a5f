/*
 * Implements the monitor link. deliverMonitorBlock walks each block through BlockSink, which turns
 * CAN records into one result per frame and K-Line records into results or error events, chosen by
 * the link's protocol; the MONITOR protocol gets the whole block as one result. The other methods
 * layer a shared mode over the base link. While shared, the application sees m_sharedState instead
 * of the device state, its primitive becomes m_owner and is fed from the trace's running
 * primitive, and connect, disconnect and cancel act only on that view. Each public entry point
 * takes the link lock; cancelShared and setSharedState expect it already held.
 */
#include "pduapi/core/CMonitorLogicalLink.h"

#include "common/ByteWriter.h"
#include "pduapi/core/AModule.h"
#include "pduapi/core/CCop.h"
#include "pduapi/core/CEvent.h"
#include "pduapi/core/CLog.h"
#include "pduapi/core/CPduApi.h"
#include "pduapi/core/MonitorRecords.h"

namespace kr7 {

namespace {

constexpr UNUM32 kProtocolKLine = 0;
constexpr UNUM32 kProtocolRawCan = 17;
// The same ids the object id catalogue gives ISO_14230_3_on_ISO_14230_2, ISO_11898_RAW and
// MONITOR.
constexpr UNUM32 kProtocolMonitor = 200;
// Extra error info of the K-Line events (fixed by the VCI).
constexpr UNUM32 kKLineResetInfo = 5003;
constexpr UNUM32 kKLineTenEventsInfo = 5004;
constexpr UNUM32 kKLineEventInfo = 5006;
constexpr UNUM32 kKLineEventToggledInfo = 5008;
constexpr UNUM32 kKLineReportFlag = 0x02000000u;

// Serialises v through ByteWriter::u32 into the byte vector used as a result's rx flag.
std::vector<UNUM8> bigEndian(UNUM32 v) {
  std::vector<UNUM8> out;
  ByteWriter(out).u32(v);
  return out;
}

// Each word becomes four bytes, least significant first: {0x201, 0x55} gives 01 02 00 00 55 00 00
// 00.
std::vector<UNUM8> littleEndianWords(std::initializer_list<UNUM32> words) {
  std::vector<UNUM8> out;
  for (UNUM32 w : words)
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<UNUM8>(w >> (8 * i)));
  return out;
}

}  // namespace

// Turns the records of one block into items of one primitive.
class CMonitorLogicalLink::BlockSink : public IMonitorRecordSink {
 public:
  // Lives only inside deliverMonitorBlock under the link lock; m_base is a reference to the
  // caller's values and is copied per item.
  BlockSink(CMonitorLogicalLink& link, CCop& cop, const ResultValues& base) : m_link(link), m_cop(cop), m_base(base) {}

  // Ignored unless the link runs raw CAN. The rx flag is the OR of the bits that match the record,
  // e.g. an extended received frame gives 0x00000100 and any transmitted frame adds 0x00000001.
  // The data is the id bytes followed by the payload.
  void onCan(const MonitorCanRecord& r) override {
    if (m_link.protocolId() != kProtocolRawCan) return;
    UNUM32 flag = 0;
    if (r.isFd()) flag |= 0x01000000u;
    if ((r.flags & kMonCanBrs) != 0) flag |= 0x02000000u;
    if ((r.flags & kMonCanEsi) != 0) flag |= 0x04000000u;
    if (r.isExtended()) flag |= 0x00000100u;
    if (r.isRemote()) flag |= 0x80000000u;
    if (!r.isRx()) flag |= 0x00000001u;
    ResultValues v = m_base;
    v.rxFlag = bigEndian(flag);
    v.startMsgTimestamp = r.timestamp;
    std::vector<UNUM8> data(r.idBytes.begin(), r.idBytes.end());
    data.insert(data.end(), r.data.begin(), r.data.end());
    (void)m_link.CComLogicalLink::deliverResult(m_cop, v, data);
  }

  // Only the first kind bit that matches, in this order, is acted on, so a record with several
  // bits takes one branch. State in m_kline persists across blocks: toggle picks the extra info of
  // the next event, and counter adds a further error on every tenth set or clear event (ten events
  // queue eleven errors and leave counter at 0). A reset clears both.
  void onKLine(const MonitorKLineRecord& r) override {
    if (m_link.protocolId() != kProtocolKLine) return;
    KLineDecoderState& s = m_link.m_kline;
    const std::uint16_t k = r.kind;
    if ((k & kMonKlParameter) != 0) {
      s.parameterCode = monitorParameterCode(r.value);
    } else if ((k & kMonKlReset) != 0) {
      (void)m_link.queueError(PDU_ERR_EVT_RX_ERROR, kKLineResetInfo, r.timestamp, &m_cop);
      s.toggle = 0;
      s.counter = 0;
    } else if ((k & (kMonKlEventSet | kMonKlEventClear)) != 0) {
      (void)m_link.queueError(PDU_ERR_EVT_RX_ERROR, s.toggle != 0 ? kKLineEventToggledInfo : kKLineEventInfo,
                              r.timestamp, &m_cop);
      s.toggle = (k & kMonKlEventSet) != 0 ? 1 : 0;
      if (++s.counter == 10) {
        (void)m_link.queueError(PDU_ERR_EVT_RX_ERROR, kKLineTenEventsInfo, r.timestamp, &m_cop);
        s.counter = 0;
      }
    } else if ((k & kMonKlTimeMark) != 0) {
      deliver(kKLineReportFlag, r.timestamp, littleEndianWords({0x201, 0x55, 0, 0, 0}));
      // Value records that follow carry this time mark's timestamp instead of their own.
      m_link.m_timeMark = r.timestamp;
      s.toggle = 0;
    } else if ((k & kMonKlValue) != 0) {
      deliver(kKLineReportFlag, m_link.m_timeMark,
              littleEndianWords({0x200, r.value, static_cast<UNUM32>(s.parameterCode), 0, 0}));
    } else if ((k & (kMonKlRx | kMonKlTx)) != 0) {
      deliver((k & kMonKlTx) != 0 ? 1u : 0u, r.timestamp, {r.byte});
    }
  }

 private:
  // Gives each K-Line item a fresh copy of the base values with its own flag and timestamp.
  void deliver(UNUM32 flag, UNUM32 timestamp, const std::vector<UNUM8>& data) {
    ResultValues v = m_base;
    v.rxFlag = bigEndian(flag);
    v.startMsgTimestamp = timestamp;
    (void)m_link.CComLogicalLink::deliverResult(m_cop, v, data);
  }

  CMonitorLogicalLink& m_link;
  CCop& m_cop;
  const ResultValues& m_base;
};

CMonitorLogicalLink::CMonitorLogicalLink(AModule& module, const LinkSetup& setup) : CComLogicalLink(module, setup) {}

// The application's view starts OFFLINE with its tag; calling again while shared fails without
// changing anything.
T_PDU_ERROR CMonitorLogicalLink::makeShared(void* cllTag) {
  std::lock_guard<CLinkLock> g(m_linkLock);
  if (isShared()) return PDU_ERR_RESOURCE_BUSY;
  m_shared.store(true, std::memory_order_release);
  m_sharedState.store(PDU_CLLST_OFFLINE, std::memory_order_release);
  setCllTag(cllTag);
  return PDU_STATUS_NOERROR;
}

// The owner's primitive is cancelled first; then the callback, the tag and the queued events are
// dropped, so nothing reaches the departed application.
T_PDU_ERROR CMonitorLogicalLink::unshare() {
  std::lock_guard<CLinkLock> g(m_linkLock);
  if (!isShared()) return PDU_ERR_RESOURCE_BUSY;
  if (m_owner) (void)cancelShared(m_owner->hCoP());
  m_shared.store(false, std::memory_order_release);
  m_callback.store(nullptr, std::memory_order_release);
  setCllTag(nullptr);
  eventQueue()->clear();
  return PDU_STATUS_NOERROR;
}

// Only a real change logs and queues a status event, so setting the same state twice queues one
// event.
void CMonitorLogicalLink::setSharedState(T_PDU_STATUS state) {
  const T_PDU_STATUS old = m_sharedState.exchange(state, std::memory_order_acq_rel);
  if (old == state) return;
  KLOG_LINK(LogLevel::Trace, hCll(), "shared monitor cll status switched to 0x%02X", state);
  (void)queueEvent(CEvent::makeStatus(PDU_HANDLE_UNDEF, nullptr, m_module.currentTime(), state));
}

// A trace link that no application shares drops the block. A shared link routes items to the
// application's owner primitive, or drops the block when there is no owner; an unshared
// application link delivers to the primitive the device runs.
void CMonitorLogicalLink::deliverMonitorBlock(const std::shared_ptr<CCop>& cop, const ResultValues& values,
                                              std::span<const UNUM8> block) {
  std::lock_guard<CLinkLock> g(m_linkLock);
  if (eventsGoToTrace() || !cop) return;  // nobody would see the items
  CCop& target = (isShared() && m_owner) ? *m_owner : *cop;
  if (isShared() && !m_owner) return;
  const UNUM32 p = protocolId();
  if (p == kProtocolMonitor) {
    (void)CComLogicalLink::deliverResult(target, values, block);
    return;
  }
  if (p != kProtocolRawCan && p != kProtocolKLine) {
    KLOG_LINK(LogLevel::Error, hCll(), "unknown ProtocolId = %d for monitoring link", static_cast<int>(p));
    return;
  }
  BlockSink sink(*this, target, values);
  std::size_t used = 0;
  const MonitorWalkEnd end = walkMonitorBlock(block, sink, &used);
  if (end != MonitorWalkEnd::Complete)
    KLOG_LINK(LogLevel::Warning, hCll(), "monitor block dropped after %zu of %zu bytes (%s)", used, block.size(),
              monitorWalkEndName(end));
}

// Shared: only moves the application's view to ONLINE without touching the device; a second
// connect gives PDU_ERR_CLL_CONNECTED.
T_PDU_ERROR CMonitorLogicalLink::connect() {
  std::lock_guard<CLinkLock> g(m_linkLock);
  if (!isShared()) return CComLogicalLink::connect();
  if (m_sharedState.load() != PDU_CLLST_OFFLINE) return PDU_ERR_CLL_CONNECTED;
  setSharedState(PDU_CLLST_ONLINE);  // the device side runs already
  return PDU_STATUS_NOERROR;
}

// Shared: passes through DISCONNECTING, cancels the owner and ends OFFLINE, each change queuing a
// status event, while the device keeps running.
T_PDU_ERROR CMonitorLogicalLink::disconnect() {
  std::lock_guard<CLinkLock> g(m_linkLock);
  if (!isShared()) return CComLogicalLink::disconnect();
  if (m_sharedState.load() == PDU_CLLST_OFFLINE) return PDU_ERR_CLL_NOT_CONNECTED;
  setSharedState(PDU_CLLST_DISCONNECTING);
  if (m_owner) (void)cancelShared(m_owner->hCoP());
  setSharedState(PDU_CLLST_OFFLINE);
  return PDU_STATUS_NOERROR;
}

// A query for the link itself (PDU_HANDLE_UNDEF) on a shared link reports the application's view
// instead of the device state.
T_PDU_ERROR CMonitorLogicalLink::getCopStatus(UNUM32 hCoP, T_PDU_STATUS* status, UNUM32* timestamp, UNUM32* extra) {
  std::lock_guard<CLinkLock> g(m_linkLock);
  const T_PDU_ERROR r = CComLogicalLink::getCopStatus(hCoP, status, timestamp, extra);
  if (r == PDU_STATUS_NOERROR && hCoP == PDU_HANDLE_UNDEF && isShared()) *status = m_sharedState.load();
  return r;
}

T_PDU_ERROR CMonitorLogicalLink::startComPrimitive(const std::shared_ptr<CCop>& cop) {
  std::lock_guard<CLinkLock> g(m_linkLock);
  if (!cop) return PDU_ERR_INVALID_PARAMETERS;
  // While shared, the application's view decides whether the link counts as connected.
  const T_PDU_STATUS appState = isShared() ? m_sharedState.load() : state();
  if (appState == PDU_CLLST_OFFLINE)
    return isShared() ? PDU_ERR_CLL_NOT_CONNECTED : CComLogicalLink::startComPrimitive(cop);
  if (cop->type() != PDU_COPT_SENDRECV) return CComLogicalLink::startComPrimitive(cop);
  const PDU_COP_CTRL_DATA& c = cop->ctrlData();
  // Monitor primitives must not send. One receive cycle goes the normal way; any count other than
  // 1 or -1 is refused.
  if (c.NumSendCycles != 0) return PDU_ERR_INVALID_PARAMETERS;
  if (c.NumReceiveCycles == 1) return CComLogicalLink::startComPrimitive(cop);
  if (c.NumReceiveCycles != -1) return PDU_ERR_INVALID_PARAMETERS;
  // The device is not yet receiving, so this primitive becomes the monitor start through the
  // normal path.
  if (state() != PDU_CLLST_COMM_STARTED) {
    cop->becomeMonitorStart();
    return CComLogicalLink::startComPrimitive(cop);
  }
  // The device side already runs: only a shared link without an owner can attach, and an unshared
  // link or a second owner is refused.
  if (!isShared() || m_owner) {
    KLOG_LINK(LogLevel::Warning, hCll(), "Monitoring link already open");
    return PDU_ERR_INVALID_PARAMETERS;
  }
  // The device side runs for the trace: the application's primitive only
  // receives what the trace's primitive gets.
  cop->becomeMonitorStart();
  cop->setComParams(activeBuffer());
  std::unique_ptr<CCopQueueEntry> entry(new (std::nothrow) CCopQueueEntry(cop));
  // If the entry cannot be made or queued, it falls back to the normal start path.
  if (!entry || m_pExecuteQueue->push(entry) != QueueResult::Ok) return CComLogicalLink::startComPrimitive(cop);
  cop->setQueued();
  // The attached primitive becomes the owner and reports IDLE, then EXECUTING, as a normal start
  // would.
  m_owner = cop;
  cop->setStatusRaw(PDU_COPST_IDLE);
  queueCopStatus(*cop, PDU_COPST_IDLE);
  setCopStatus(*cop, PDU_COPST_EXECUTING);
  return PDU_STATUS_NOERROR;
}

// Searches the waiting queue, then the execute queue; a handle in neither gives
// PDU_ERR_INVALID_HANDLE. The owner is released only when its own handle was cancelled.
T_PDU_ERROR CMonitorLogicalLink::cancelShared(UNUM32 hCoP) {
  std::unique_ptr<CCopQueueEntry> entry;
  if (m_copQueue.removeById(hCoP, &entry) == QueueResult::Ok) {
    finishCancelled(entry->cop());
  } else if (m_pExecuteQueue->removeById(hCoP, &entry) == QueueResult::Ok) {
    finishCancelled(entry->cop());
  } else {
    return PDU_ERR_INVALID_HANDLE;
  }
  if (m_owner && m_owner->hCoP() == hCoP) m_owner.reset();
  return PDU_STATUS_NOERROR;
}

T_PDU_ERROR CMonitorLogicalLink::cancelComPrimitive(UNUM32 hCoP) {
  std::lock_guard<CLinkLock> g(m_linkLock);
  if (isShared()) {
    // While shared, a cancel touches only the application's primitives and needs the view to be
    // connected.
    if (m_sharedState.load() == PDU_CLLST_OFFLINE) return PDU_ERR_CLL_NOT_CONNECTED;
    return cancelShared(hCoP);
  }
  const T_PDU_ERROR r = CComLogicalLink::cancelComPrimitive(hCoP);
  // After a successful cancel, a link that is not OFFLINE goes back to ONLINE.
  if (r == PDU_STATUS_NOERROR && state() != PDU_CLLST_OFFLINE) setState(PDU_CLLST_ONLINE);
  return r;
}

// While the link is not OFFLINE, only a shared link may register, and only when no callback is set
// or when the callback is being cleared. A new callback fires once at once if events are already
// queued, so it does not wait for the next one.
T_PDU_ERROR CMonitorLogicalLink::registerEventCallback(CALLBACKFNC fn) {
  std::lock_guard<CLinkLock> g(m_linkLock);
  if (state() != PDU_CLLST_OFFLINE) {
    const bool allowed = isShared() && (eventCallback() == nullptr || fn == nullptr);
    if (!allowed) return PDU_ERR_CLL_CONNECTED;
  }
  m_callback.store(fn, std::memory_order_release);
  if (fn != nullptr && !eventQueue()->isEmpty())
    CPduApi::triggerEventCallback(fn, nullptr, PDU_EVT_DATA_AVAILABLE, m_module.hMod(), hCll(), cllTag());
  return PDU_STATUS_NOERROR;
}

}  // namespace kr7
