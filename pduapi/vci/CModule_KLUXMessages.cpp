// The message layer of CModule_KLUX: ComPrimitives and ComParam blocks out
// to the VCI (send thread), responses, acknowledgements, errors and ComParam
// reports back into the link's items (read thread).
#include <cstring>

#include "pduapi/core/AComParamSet.h"
#include "pduapi/core/CComLogicalLink.h"
#include "pduapi/core/CComParams.h"
#include "pduapi/core/CCop.h"
#include "pduapi/core/CLog.h"
#include "pduapi/core/CMonitorLogicalLink.h"
#include "pduapi/vci/CModule_KLUX.h"
#include "pduapi/vci/VciCodes.h"
#include "pduapi/vci/VciLinkSlots.h"

namespace kr7 {

using namespace kr7::vci;

namespace {

// Protocol id that handleResponse compares with link.protocolId() to choose slot-list decoding,
// where one VCI response is split into several delivered results.
constexpr UNUM32 kProtocolRawCan = 17;

// Kept as the primitive's backend data by sendRequest. request holds the encoded bytes so
// sendRepeats can resend them without rebuilding, and repeats counts queue-full refusals, which
// handleError compares with kQueueFullRepeatLimit.
struct RequestState {
  std::vector<std::uint8_t> request;
  int repeats = 0;
};

// Splits the flags into four bytes, most significant first: 0x00000100 becomes {0x00, 0x00, 0x01,
// 0x00}.
std::vector<UNUM8> flagBytes(std::uint32_t flags) {
  return {static_cast<UNUM8>(flags >> 24), static_cast<UNUM8>(flags >> 16), static_cast<UNUM8>(flags >> 8),
          static_cast<UNUM8>(flags)};
}

// A value of -1 in either cycle count means the primitive has no cycle limit; errorForCop uses
// this to leave such primitives running after an error.
bool isCyclic(const CCop& cop) {
  const PDU_COP_CTRL_DATA& c = cop.ctrlData();
  return c.NumSendCycles == -1 || c.NumReceiveCycles == -1;
}

// The VCI addresses links by the low 16 bits of the link handle, so 0x00030012 is sent as 0x0012.
std::uint16_t vciHandle(const CComLogicalLink& link) { return static_cast<std::uint16_t>(link.hCll() & 0xFFFFu); }

}  // namespace

// ---- Send thread ---------------------------------------------------------------------------------

void CModule_KLUX::sendPass() {
  // Links that are offline or disconnecting are skipped. Every other link has its queued
  // primitives drained one after another.
  for (const auto& link : linkSnapshot()) {
    const T_PDU_STATUS st = link->state();
    if (st == PDU_CLLST_OFFLINE || st == PDU_CLLST_DISCONNECTING) continue;
    // The connection state is checked again before each primitive, so losing the channel partway
    // through stops sending, and primitives not yet taken stay with their link for a later pass.
    while (connectionState() == kConnChannel) {
      std::shared_ptr<CCop> cop = link->executeNext();
      if (!cop) break;
      sendComPrimitive(*link, cop);
    }
  }
}

// Due entries are moved out under m_repeatMutex and resent after it is released. handleError takes
// this mutex while already holding a link lock, so taking the link lock here only after release
// keeps the two locks from being held in opposite orders.
void CModule_KLUX::sendRepeats() {
  std::vector<Repeat> due;
  {
    std::lock_guard<std::mutex> g(m_repeatMutex);
    const auto now = std::chrono::steady_clock::now();
    // Each entry is queued at now plus the same pause, so the deque is ordered by due time and the
    // scan stops at the first entry that is not due yet.
    while (!m_repeats.empty() && m_repeats.front().due <= now) {
      due.push_back(std::move(m_repeats.front()));
      m_repeats.pop_front();
    }
  }
  for (Repeat& r : due) {
    // The repeat holds only a weak reference; a link destroyed since the entry was queued is
    // skipped.
    const std::shared_ptr<CComLogicalLink> link = r.link.lock();
    if (!link || link->beingDestroyed()) continue;
    std::lock_guard<CComLogicalLink> g(*link);
    if (!link->findExecuting(r.cop->hCoP())) continue;  // cancelled meanwhile
    // A missing RequestState is treated like a failed resend, and the primitive is given up.
    auto state = std::static_pointer_cast<RequestState>(r.cop->backendData());
    KLOG_LINK(LogLevel::Info, link->hCll(), "Repeat request (hCop=0x%02X)", r.cop->hCoP());
    if (state && sendMessage(state->request)) {
      KLOG_LINK(LogLevel::Info, link->hCll(), "Repeat request successfull. (hCop=0x%02X)", r.cop->hCoP());
    } else {
      KLOG_LINK(LogLevel::Error, link->hCll(), "Repeat request (hCop=0x%02X) failed", r.cop->hCoP());
      // The acknowledgement count is cleared before complete, as on the other give-up paths in
      // this file.
      r.cop->setAcknowledgeCount(0);
      link->complete(r.cop);
    }
  }
}

void CModule_KLUX::sendComPrimitive(CComLogicalLink& link, const std::shared_ptr<CCop>& cop) {
  switch (cop->type()) {
    case PDU_COPT_STARTCOMM:
    case PDU_COPT_STOPCOMM:
    case PDU_COPT_SENDRECV:
    case PDU_COPT_DELAY: {
      // Blocks the application changed before the link's last activation go
      // first; the VCI acknowledges each, and the request's own final
      // acknowledgement counts as one more.
      cop->setAcknowledgeCount(0);
      int sent = 0;
      // With tempParamUpdate, changed ComParams travel inside the request itself (see
      // buildRequest) instead of as separate blocks. Example: if the physical block and the
      // application/transport block are sent, sent is 2 and the count becomes 3.
      if (!cop->tempParamUpdate()) sent = sendChangedParams(link, *cop, true, true, true);
      cop->setAcknowledgeCount(sent + 1);
      // When the request cannot be built, sendRequest queues the error and completes the primitive
      // itself.
      if (sendRequest(link, cop)) {
        KLOG_LINK(LogLevel::Profile, link.hCll(), "PROFILE> SendThread: ComPrimitive was sent");
      } else {
        KLOG_LINK(LogLevel::Error, link.hCll(), "SendThread: ComPrimitive was NOT sent");
      }
      break;
    }
    // The acknowledgement count grows by one for each block sent. If no layer changed, nothing is
    // awaited, so the primitive completes at once.
    case PDU_COPT_UPDATEPARAM: {
      cop->setAcknowledgeCount(0);
      const int sent = sendChangedParams(link, *cop, true, true, true);
      if (sent == 0) {
        KLOG_LINK(LogLevel::Debug, link.hCll(), "no update necessary, finish UPDATE Cop without action");
        link.complete(cop);
      }
      break;
    }
    case PDU_COPT_RESTORE_PARAM: {
      // Two restore requests go out and each gets one parameter reply. handleParam completes the
      // primitive once per reply, hence a count of 2.
      cop->setAcknowledgeCount(2);
      const std::uint16_t h = vciHandle(link);
      // The application/transport request goes first. An encode or send failure returns at once,
      // so the second request and the log line are skipped.
      for (std::uint8_t kind : {kVciParamRestoreAppTp, kVciParamRestorePhys}) {
        std::vector<std::uint8_t> msg;
        if (encodeParamRestore(h, cop->hCoP(), kind, msg) != VciStatus::Ok || !sendMessage(msg)) return;
      }
      KLOG_LINK(LogLevel::Debug, link.hCll(), "Parameter restore request sent");
      break;
    }
    default:
      // Nothing goes to the VCI for other types: they end here.
      link.complete(cop);
      break;
  }
}

// Sends up to three ComParam blocks, each only when its layer is enabled and marked changed, and
// returns how many went out. A layer's changed flag is cleared only after its block was sent, so a
// block that failed is tried again on the next call.
int CModule_KLUX::sendChangedParams(CComLogicalLink& link, CCop& cop, bool physical, bool urid, bool appTransport) {
  const std::shared_ptr<CComParams> store = cop.comParams();
  if (!store) return 0;
  // The store stays locked across all three blocks, so the changed flags and the block contents
  // are read consistently.
  std::lock_guard<CComParams> g(*store);
  const std::uint16_t h = vciHandle(link);
  int sent = 0;
  // The count is raised before sending and lowered again only if the send fails, so it already
  // covers the block when the VCI's acknowledgement for it arrives.
  auto send = [&](std::uint8_t kind, std::vector<std::uint8_t> data) -> bool {
    std::vector<std::uint8_t> msg;
    if (encodeParam(VciParam{h, cop.hCoP(), kind, std::move(data)}, msg) != VciStatus::Ok) return false;
    cop.setAcknowledgeCount(cop.acknowledgeCount() + 1);
    if (!sendMessage(msg)) {
      cop.setAcknowledgeCount(cop.acknowledgeCount() - 1);
      return false;
    }
    ++sent;
    return true;
  };

  AComParamSet* phys = store->physicalSet();
  if (physical && phys != nullptr && phys->hasBlock() && store->isChanged(kComParamLayerPhysical)) {
    if (send(kVciParamPhysical, phys->writeBlock())) {
      store->clearChanged(kComParamLayerPhysical);
      KLOG_LINK(LogLevel::Debug, link.hCll(), "ComParams (physical layer) sent (AckCounter=%d)",
                cop.acknowledgeCount());
    }
  } else {
    KLOG_LINK(LogLevel::Trace, link.hCll(), "No Update of physical ComParams");
  }
  AComParamSet* tp = store->protocolSet();
  if (urid && tp != nullptr && store->isChanged(kComParamLayerUridTable) &&
      tp->uridEntryCount() * tp->uridEntrySize() != 0) {
    std::vector<std::uint8_t> data;
    (void)tp->writeUridBlock(data);
    if (send(kVciParamUridTable, std::move(data))) {
      store->clearChanged(kComParamLayerUridTable);
      KLOG_LINK(LogLevel::Debug, link.hCll(), "ComParams (URID table) sent (AckCounter=%d)", cop.acknowledgeCount());
    }
  } else {
    KLOG_LINK(LogLevel::Trace, link.hCll(), "No Update of URID table");
  }
  AComParamSet* app = store->applicationSet();
  // Application and transport parameters share one block, application bytes first, and a change in
  // either layer resends both and clears both flags.
  if (appTransport && (store->isChanged(kComParamLayerApplication) || store->isChanged(kComParamLayerProtocol))) {
    std::vector<std::uint8_t> data;
    if (app != nullptr) app->writeBlock(kAllComParams, data);
    if (tp != nullptr) tp->writeBlock(kAllComParams, data);
    if (send(kVciParamAppTransport, std::move(data))) {
      store->clearChanged(kComParamLayerApplication);
      store->clearChanged(kComParamLayerProtocol);
      KLOG_LINK(LogLevel::Debug, link.hCll(), "ComParams (application + transport layer) sent (AckCounter=%d)",
                cop.acknowledgeCount());
    }
  } else {
    KLOG_LINK(LogLevel::Trace, link.hCll(), "No Update of application and transport ComParams");
  }
  return sent;
}

// Encodes a primitive as one VCI request. With tempParamUpdate, the changed application, protocol
// and URID data are appended to tempParams and flagged as temporary. The changed flags are left
// set here.
bool CModule_KLUX::buildRequest(CComLogicalLink& link, CCop& cop, std::vector<std::uint8_t>& out) const {
  const PDU_COP_CTRL_DATA& c = cop.ctrlData();
  VciRequest r;
  r.hCll = vciHandle(link);
  r.hCoP = cop.hCoP();
  r.time = vciRequestTime(c.Time);
  r.numSendCycles = c.NumSendCycles;
  r.numReceiveCycles = c.NumReceiveCycles;
  bool temp = false;
  if (cop.tempParamUpdate()) {
    const std::shared_ptr<CComParams> store = cop.comParams();
    if (store) {
      std::lock_guard<CComParams> g(*store);
      AComParamSet* app = store->applicationSet();
      AComParamSet* tp = store->protocolSet();
      // Uses the same non-empty URID rule as sendChangedParams: entry count times entry size must
      // not be zero.
      const bool uridChanged =
          tp != nullptr && store->isChanged(kComParamLayerUridTable) && tp->uridEntryCount() * tp->uridEntrySize() != 0;
      if (store->isChanged(kComParamLayerApplication) || store->isChanged(kComParamLayerProtocol) || uridChanged) {
        temp = true;
        if (app != nullptr) app->writeBlock(kAllComParams, r.tempParams);
        if (tp != nullptr) tp->writeBlock(kAllComParams, r.tempParams);
        if (uridChanged) (void)tp->writeUridBlock(r.tempParams);
      }
    }
  }
  r.flags = vciRequestFlags(temp, cop.txFlag(), link.protocolId());
  // Only the low byte of the primitive type is carried in the request.
  r.copType = static_cast<std::uint8_t>(cop.type() & 0xFFu);
  r.data.assign(cop.data().begin(), cop.data().end());
  // Mask and pattern are copied only when both pointers are present, each NumMaskPatternBytes
  // long; unique response ids are copied independently of them.
  if (c.pExpectedResponseArray != nullptr) {
    for (UNUM32 i = 0; i < c.NumPossibleExpectedResponses; ++i) {
      const PDU_EXP_RESP_DATA& e = c.pExpectedResponseArray[i];
      VciExpectedResponse x;
      x.responseType = static_cast<std::uint8_t>(e.ResponseType);
      x.acceptanceId = e.AcceptanceId;
      if (e.pMaskData != nullptr && e.pPatternData != nullptr) {
        x.mask.assign(e.pMaskData, e.pMaskData + e.NumMaskPatternBytes);
        x.pattern.assign(e.pPatternData, e.pPatternData + e.NumMaskPatternBytes);
      }
      if (e.pUniqueRespIds != nullptr) x.uniqueRespIds.assign(e.pUniqueRespIds, e.pUniqueRespIds + e.NumUniqueRespIds);
      r.expected.push_back(std::move(x));
    }
  }
  return encodeRequest(r, out) == VciStatus::Ok;
}

// Returns false on a build failure, after queueing a protocol error and completing the primitive.
// It also returns false on a send failure, where the primitive is not completed here.
bool CModule_KLUX::sendRequest(CComLogicalLink& link, const std::shared_ptr<CCop>& cop) {
  auto state = std::make_shared<RequestState>();
  if (!buildRequest(link, *cop, state->request)) {
    KLOG_LINK(LogLevel::Error, link.hCll(), "Request could not be built (hCop=0x%02X)", cop->hCoP());
    (void)link.queueError(PDU_ERR_EVT_PROT_ERR, 0, currentTime(), cop.get());
    cop->setAcknowledgeCount(0);
    link.complete(cop);
    return false;
  }
  // The backend data is set before sending, so a queue-full refusal and sendRepeats can already
  // find the encoded bytes.
  cop->setBackendData(state);
  if (!sendMessage(state->request)) return false;
  KLOG_LINK(LogLevel::Debug, link.hCll(), "Send Request (hCop=0x%02X)", cop->hCoP());
  return true;
}

// ---- Read thread ----------------------------------------------------------------------------------

bool CModule_KLUX::isTraceLink(const CComLogicalLink& link) {
  // True only for monitor links marked as trace links, and only while the trace writer is tracing.
  const auto* monitor = dynamic_cast<const CMonitorLogicalLink*>(&link);
  return monitor != nullptr && monitor->isTraceLink() && m_pTraceWriter->isTracing();
}

// Used for responses that handleMessage discards during a synchronous exchange, so their payload
// still reaches the trace writer.
void CModule_KLUX::traceBlock(const std::vector<std::uint8_t>& msg) {
  if (!m_pTraceWriter->isTracing()) return;
  std::uint16_t h = kVciNoLink;
  if (!vciPeekLinkHandle(msg, h)) return;
  const std::shared_ptr<CComLogicalLink> link = linkAt(makeLinkHandle(hMod(), h));
  if (!link || !isTraceLink(*link)) return;
  VciResponse r;
  if (decodeResponse(msg, r) == VciStatus::Ok) m_pTraceWriter->process(r.data);
}

void CModule_KLUX::handleMessage(const std::vector<std::uint8_t>& msg) {
  // Expects at least one byte; the echo reply below copies the first three.
  const std::uint8_t type = msg[0];
  switch (type) {
    // These types are handled without looking up a link.
    case VCI_INFO: {
      VciInfo info;
      if (decodeInfo(msg, info) == VciStatus::Ok)
        KLOG(LogLevel::Firmw, "VCI [%u ms, 0x%08X]: %s", info.timeUs / 1000u, info.value, info.text.c_str());
      return;
    }
    case VCI_CMD_ECHO_REQ: {
      // The echo reply repeats the first three bytes and changes only the type byte.
      std::vector<std::uint8_t> answer(msg.begin(), msg.begin() + 3);
      answer[0] = VCI_ECHO_RESP;
      (void)sendMessage(answer);
      return;
    }
    case VCI_CMD_VEHICLE_ID_RESPONSE:
      recvVehicleId(msg);
      return;
    default:
      break;
  }
  std::uint16_t h = kVciNoLink;
  if (!vciPeekLinkHandle(msg, h)) {
    KLOG_WARNING("Invalid VCI Message (Length=%zu)", msg.size());
    return;
  }
  // The recursive message lock is held for the rest of the handling.
  std::lock_guard<std::recursive_mutex> ml(m_messageLock);
  KLOG_TRACE("%d received async Message type: %d(%s)", static_cast<int>(h), static_cast<int>(type),
             vciMsgTypeName(type));
  // Marks responses whose link handle lies in the trace-link range.
  const bool traceLinkResp = type == VCI_CMD_RESP && h >= kVciFirstTraceLink && h <= kVciLastTraceLink;
  // While a synchronous exchange is running on this handle, its asynchronous messages are dropped;
  // only trace responses are still passed to the trace writer.
  if (syncState() > kSyncIdle && syncLinkHandle() == h) {
    if (traceLinkResp) traceBlock(msg);
    KLOG_DEBUG("%d discard async Message type=%d(%s)", static_cast<int>(h), static_cast<int>(type),
               vciMsgTypeName(type));
    return;
  }
  const std::shared_ptr<CComLogicalLink> link = linkAt(makeLinkHandle(hMod(), h));
  if (!link || link->beingDestroyed()) {
    KLOG_WARNING("%d CLL Lock failed", static_cast<int>(h));
    return;
  }
  // The link stays locked while the handlers below run, and they rely on that lock.
  std::lock_guard<CComLogicalLink> g(*link);
  const T_PDU_STATUS st = link->state();
  if (st == PDU_CLLST_OFFLINE || st == PDU_CLLST_DISCONNECTING) {
    KLOG_DEBUG("%d discard async Message type=%d(%s), cll state=%u", static_cast<int>(h), static_cast<int>(type),
               vciMsgTypeName(type), st);
    return;
  }
  switch (type) {
    case VCI_CMD_RESP: {
      VciResponse r;
      const VciStatus s = decodeResponse(msg, r);
      if (s != VciStatus::Ok) {
        KLOG_WARNING("Received VCI Message of type VCI_CMD_RESP invalid (%s, %zu bytes)", vciStatusName(s), msg.size());
        return;
      }
      // A trace response goes to the trace writer and is then handled like any other response.
      if (traceLinkResp && isTraceLink(*link)) m_pTraceWriter->process(r.data);
      handleResponse(*link, r);
      return;
    }
    case VCI_CMD_ERR: {
      VciErr e;
      // Error and IOCTL-result messages must also match a fixed size, in addition to decoding
      // correctly.
      if (msg.size() != kVciErrSize || decodeErr(msg, e) != VciStatus::Ok) {
        KLOG_WARNING("Received VCI Message of type VCI_CMD_ERR with invalid length %zu", msg.size());
        return;
      }
      handleError(*link, e);
      return;
    }
    case VCI_CMD_PARAM: {
      VciParam p;
      if (decodeParam(msg, p) != VciStatus::Ok) {
        KLOG_WARNING("Received VCI Message of type VCI_CMD_PARAM invalid (%zu bytes)", msg.size());
        return;
      }
      handleParam(*link, p);
      return;
    }
    case VCI_CMD_IOR: {
      VciIor r;
      if (msg.size() != kVciIorSize || decodeIor(msg, r) != VciStatus::Ok) {
        KLOG_WARNING("Received VCI Message of type VCI_CMD_IOR with invalid length %zu", msg.size());
        return;
      }
      KLOG_DEBUG("Async IOCTL result received, 0x%x, 0x%x ", r.value1, r.value2);
      return;
    }
    default:
      KLOG_WARNING("VCI message type %d(%s) not handled", static_cast<int>(type), vciMsgTypeName(type));
      return;
  }
}

// Monitor links get the whole block as one monitor result. Raw CAN responses are split into slots,
// each delivered as its own result. All other responses become a single result with their header
// and footer bytes.
void CModule_KLUX::handleResponse(CComLogicalLink& link, const VciResponse& r) {
  const std::shared_ptr<CCop> cop = link.findExecuting(r.hCoP);
  if (!cop) {
    KLOG_LINK(LogLevel::Warning, link.hCll(),
              "received VCI response for hCop=0x%02X invalid , Cop not found for Cll 0x%02X", r.hCoP, link.hCll());
    return;
  }
  const std::uint32_t flags = vciResultFlags(r.rxFlags);
  if (auto* monitor = dynamic_cast<CMonitorLogicalLink*>(&link)) {
    ResultValues v;
    v.rxFlag = flagBytes(flags);
    v.uniqueRespIdentifier = r.uniqueRespId;
    v.acceptanceId = r.acceptanceId;
    v.txMsgDoneTimestamp = r.txDoneTime;
    v.startMsgTimestamp = r.startMsgTime;
    monitor->deliverMonitorBlock(cop, v, r.data);
    return;
  }
  // Slots are decoded before any is delivered, so a bad slot list delivers nothing.
  if (link.protocolId() == kProtocolRawCan) {
    std::vector<VciCanSlot> slots;
    if (decodeCanSlots(r.data, slots) != VciStatus::Ok) {
      KLOG_LINK(LogLevel::Warning, link.hCll(), "raw CAN response with a bad slot list (hCop=0x%02X)", r.hCoP);
      return;
    }
    for (const VciCanSlot& s : slots) {
      noteVciTime(s.timestamp);
      ResultValues v;
      std::uint32_t f = flags;
      v.acceptanceId = s.acceptanceId;
      v.startMsgTimestamp = s.timestamp;
      std::vector<std::uint8_t> data;
      // In raw mode the data starts with the 4-byte CAN id, most significant byte first, with the
      // 29-bit marker removed. An extended id also sets 0x100 in that slot's flags, while the
      // flags shared by all slots stay unchanged.
      if (link.rawMode()) {
        const std::uint32_t id = s.canId & ~kVciCanId29Bit;
        if ((s.canId & kVciCanId29Bit) != 0) f |= 0x100u;
        data = {static_cast<std::uint8_t>(id >> 24), static_cast<std::uint8_t>(id >> 16),
                static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id)};
        v.uniqueRespIdentifier = 0xFFFFFFFEu;
      } else {
        v.uniqueRespIdentifier = s.canId;
      }
      data.insert(data.end(), s.data.begin(), s.data.end());
      v.rxFlag = flagBytes(f);
      (void)link.deliverResult(*cop, v, data);
    }
    return;
  }
  noteVciTime(r.startMsgTime);
  ResultValues v;
  v.rxFlag = flagBytes(flags);
  v.uniqueRespIdentifier = r.uniqueRespId;
  v.acceptanceId = r.acceptanceId;
  v.txMsgDoneTimestamp = r.txDoneTime;
  v.startMsgTimestamp = r.startMsgTime;
  // At most 4 header bytes are copied: a numHeaderBytes of 6 yields 4.
  v.headerBytes.assign(r.header.begin(), r.header.begin() + std::min<std::size_t>(r.numHeaderBytes, 4));
  // The footer is a single byte, added only when numFooterBytes is non-zero.
  if (r.numFooterBytes > 0) v.footerBytes.push_back(r.footer);
  (void)link.deliverResult(*cop, v, r.data);
}

void CModule_KLUX::errorForCop(CComLogicalLink& link, const std::shared_ptr<CCop>& cop, std::uint16_t code,
                               std::uint32_t ts) {
  (void)link.queueError(vciErrorEvent(code), code, ts, cop.get());
  // The VCI ends a primitive with its error: nothing more comes for it, so
  // it finishes here (a cyclic one runs on until cancelled).
  if (!isCyclic(*cop)) {
    cop->setAcknowledgeCount(0);
    link.complete(cop);
  }
}

// One message type carries acknowledgements, link events and errors. The link-result
// acknowledgement is checked first, then link events, then codes for a single primitive.
void CModule_KLUX::handleError(CComLogicalLink& link, const VciErr& e) {
  noteVciTime(e.timestamp);
  // When the VCI sends no timestamp, the queued errors use the current time.
  const std::uint32_t ts = e.timestamp != kVciNoTimestamp ? e.timestamp : currentTime();
  KLOG_LINK(LogLevel::Debug, link.hCll(), "recvError %d (hCop=0x%02X)", static_cast<int>(e.code), e.hCoP);

  // The link-result acknowledgement becomes an empty result flagged as a link result, whatever
  // hCoP it names; this is why the LinkResult case below does nothing.
  if (e.code == kVciAckLinkResult) {
    const std::shared_ptr<CCop> cop = link.findExecuting(e.hCoP);
    if (cop) {
      ResultValues v;
      v.rxFlag = flagBytes(kVciResultLinkResult);
      v.txMsgDoneTimestamp = e.timestamp;
      (void)link.deliverResult(*cop, v, {});
    }
    return;
  }
  // Link events name no primitive. vciLinkEventAction chooses whether an error is queued, whether
  // the link returns to online, and in which order.
  if (e.hCoP == kVciHcopLinkEvent) {
    const T_PDU_ERR_EVT evt = vciErrorEvent(e.code);
    auto toOnline = [&link] {
      // Only COMM_STARTED drops back to ONLINE; other states are left as they are.
      if (link.state() == PDU_CLLST_COMM_STARTED) link.setState(PDU_CLLST_ONLINE);
    };
    switch (vciLinkEventAction(e.code)) {
      case VciLinkEventAction::ToOnline:
        toOnline();
        break;
      case VciLinkEventAction::ErrorEvent:
        (void)link.queueError(evt, e.code, ts, nullptr);
        break;
      case VciLinkEventAction::ErrorThenToOnline:
        (void)link.queueError(evt, e.code, ts, nullptr);
        toOnline();
        break;
      case VciLinkEventAction::ToOnlineThenError:
        toOnline();
        (void)link.queueError(evt, e.code, ts, nullptr);
        break;
      case VciLinkEventAction::ErrorThenSuspendTx:
        (void)link.queueError(evt, e.code, ts, nullptr);
        link.suspendTransmitQueue();
        break;
      case VciLinkEventAction::LogOnly:
        KLOG_LINK(LogLevel::Warning, link.hCll(), "Warning received async recvError %d  is not handled in CModule_KLUX",
                  static_cast<int>(e.code));
        break;
    }
    return;
  }
  const std::shared_ptr<CCop> cop = link.findExecuting(e.hCoP);
  if (!cop) {
    KLOG_LINK(LogLevel::Warning, link.hCll(),
              "received VCI error for hCop=0x%02X invalid (ErrorCode=%d), Cop not found for Cll 0x%02X", e.hCoP,
              static_cast<int>(e.code), link.hCll());
    return;
  }
  // Start and stop acknowledgements on monitor links are handled here and complete nothing. Only a
  // queue-full code goes on to the repeat logic below.
  if (link.isMonitorLink() && (cop->type() == PDU_COPT_STARTCOMM || cop->type() == PDU_COPT_STOPCOMM)) {
    if (e.code == 0 && cop->type() == PDU_COPT_STARTCOMM) {
      link.setState(PDU_CLLST_COMM_STARTED);
      KLOG_LINK(LogLevel::Debug, link.hCll(), "Acknowledge for Monitor StartComm received");
    } else if (e.code == kVciAckExecuting) {
      link.setCopStatus(*cop, PDU_COPST_EXECUTING);
    } else if (e.code != 0 && e.code != kVciAckQueueFull) {
      KLOG_LINK(LogLevel::Warning, link.hCll(), "Unexpected error/acknowledge received during monitoring (ErrorId=%d)",
                static_cast<int>(e.code));
    }
    if (e.code != kVciAckQueueFull) return;
  }
  switch (vciAckAction(e.code)) {
    case VciAckAction::Acknowledge:
      KLOG_LINK(LogLevel::Debug, link.hCll(), "Acknowledge received (hCop=0x%02X), num of leaved responses %d", e.hCoP,
                cop->acknowledgeCount());
      link.complete(cop);
      break;
    case VciAckAction::QueueFull: {
      KLOG_LINK(LogLevel::Warning, link.hCll(), "Firmware Cop-Queue full. (hCop=0x%02X)", e.hCoP);
      auto state = std::static_pointer_cast<RequestState>(cop->backendData());
      // ++repeats counts this refusal first. With a limit of 3, refusals 1 to 3 schedule a repeat
      // and the 4th gives the primitive up.
      if (!state || ++state->repeats > kQueueFullRepeatLimit) {
        // The VCI keeps refusing: give the primitive up instead of repeating for ever.
        KLOG_LINK(LogLevel::Error, link.hCll(), "Repeat request (hCop=0x%02X) failed", e.hCoP);
        (void)link.queueError(vciErrorEvent(e.code), e.code, ts, cop.get());
        cop->setAcknowledgeCount(0);
        link.complete(cop);
        break;
      }
      // The repeat mutex is taken while the link lock is held; sendRepeats releases it before it
      // locks a link.
      std::lock_guard<std::mutex> g(m_repeatMutex);
      m_repeats.push_back(Repeat{link.weak_from_this(), cop,
                                 std::chrono::steady_clock::now() + std::chrono::milliseconds(kQueueFullPauseMs)});
      break;
    }
    case VciAckAction::Executing:
      KLOG_LINK(LogLevel::Debug, link.hCll(), "Acknowledge of type 'EXECUTING' received (hCop=0x%02X)", e.hCoP);
      link.setCopStatus(*cop, PDU_COPST_EXECUTING);
      break;
    case VciAckAction::Waiting:
      KLOG_LINK(LogLevel::Debug, link.hCll(), "Acknowledge of type 'WAITING' received (hCop=0x%02X)", e.hCoP);
      link.setCopStatus(*cop, PDU_COPST_WAITING);
      break;
    case VciAckAction::StartOfMessage:
    case VciAckAction::TxDone:
    case VciAckAction::TimingChange: {
      ResultValues v;
      // The action is worked out again to choose the result flag and which timestamp field carries
      // the time.
      const VciAckAction a = vciAckAction(e.code);
      if (a == VciAckAction::StartOfMessage) {
        v.rxFlag = flagBytes(kVciResultStartOfMessage);
        v.startMsgTimestamp = e.timestamp;
      } else {
        v.rxFlag = flagBytes(a == VciAckAction::TxDone ? kVciResultTxDone : kVciResultTimingChange);
        v.txMsgDoneTimestamp = e.timestamp;
      }
      (void)link.deliverResult(*cop, v, {});
      break;
    }
    case VciAckAction::LinkResult:
      break;  // handled above
    case VciAckAction::MaxTpRequests:
      KLOG_LINK(LogLevel::Error, link.hCll(), "Max Number of TP layer requests reached (hCop=0x%02X)", e.hCoP);
      errorForCop(link, cop, e.code, ts);
      break;
    case VciAckAction::TxErrorToOnline:
      KLOG_LINK(LogLevel::Error, link.hCll(),
                "TX-Error received (hCop=0x%02X, ErrorId=0x%02X, ExtraInfo=0x%02X) -> switch to PDU_CLLST_ONLINE",
                e.hCoP, vciErrorEvent(e.code), static_cast<unsigned>(e.code));
      // Same state rule as the link-event toOnline: only COMM_STARTED drops to ONLINE.
      if (link.state() == PDU_CLLST_COMM_STARTED) link.setState(PDU_CLLST_ONLINE);
      errorForCop(link, cop, e.code, ts);
      break;
    case VciAckAction::ErrorEvent:
      KLOG_LINK(LogLevel::Error, link.hCll(),
                "Error acknowledge received (hCop=0x%02X, ErrorId=0x%02X, ExtraInfo=0x%02X)", e.hCoP,
                vciErrorEvent(e.code), static_cast<unsigned>(e.code));
      errorForCop(link, cop, e.code, ts);
      break;
  }
}

// A value report with the sync hCoP updates both the active and the working buffer and involves no
// primitive. Any other reply is a restore for an executing primitive and is read into the active
// buffer only.
void CModule_KLUX::handleParam(CComLogicalLink& link, const VciParam& p) {
  KLOG_LINK(LogLevel::Trace, link.hCll(), "recvParam entered");
  const std::shared_ptr<CComParams> active = link.activeBuffer();
  if (!active) {
    KLOG_LINK(LogLevel::Warning, link.hCll(), "No Active ComParamSet for Cop 0x%02X", p.hCoP);
    return;
  }
  if (p.kind == kVciParamValueReport && p.hCoP == kVciHcopSyncAnswer) {
    // Each buffer is locked on its own while all three of its layer sets take the report.
    for (const std::shared_ptr<CComParams>& store : {active, link.workingBuffer()}) {
      if (!store) continue;
      std::lock_guard<CComParams> g(*store);
      for (AComParamSet* s : {store->applicationSet(), store->protocolSet(), store->physicalSet()})
        if (s != nullptr) s->applyValueReport(p.data);
    }
    return;
  }
  const std::shared_ptr<CCop> cop = link.findExecuting(p.hCoP);
  if (!cop) {
    KLOG_LINK(LogLevel::Warning, link.hCll(),
              "received VCI params for hCop=0x%02X invalid (type=%d), Cop not found for Cll 0x%02X", p.hCoP,
              static_cast<int>(p.kind), link.hCll());
    return;
  }
  {
    std::lock_guard<CComParams> g(*active);
    const std::span<const std::uint8_t> data(p.data);
    if (p.kind == kVciParamRestoreAppTp) {
      AComParamSet* app = active->applicationSet();
      AComParamSet* tp = active->protocolSet();
      const std::size_t appSize = app != nullptr ? app->blockSize() : 0;
      const std::size_t tpSize = tp != nullptr ? tp->blockSize() : 0;
      // Layout: application block, transport block, then an optional count byte followed by count
      // URID entries. Example: blocks of 10 and 20 bytes with 2 entries of 6 bytes need exactly 10
      // + 20 + 1 + 12 = 43 bytes.
      if (data.size() < appSize + tpSize) {
        KLOG_LINK(LogLevel::Error, link.hCll(), "Invalid length of comparam set");
      } else {
        if (app != nullptr) (void)app->readBlock(data.subspan(0, appSize));
        if (tp != nullptr) (void)tp->readBlock(data.subspan(appSize, tpSize));
        const auto rest = data.subspan(appSize + tpSize);
        if (!rest.empty() && tp != nullptr) {
          const std::uint32_t count = rest[0];
          // Anything after the count byte must be exactly count entries long, otherwise the table
          // is not applied.
          if (rest.size() - 1 != static_cast<std::size_t>(count) * tp->uridEntrySize()) {
            KLOG_LINK(LogLevel::Error, link.hCll(), "Invalid length of URID table");
          } else {
            tp->unmapURIDTable(count, rest.subspan(1));
          }
        }
      }
    } else if (p.kind == kVciParamRestorePhys) {
      AComParamSet* phys = active->physicalSet();
      // The physical block must match the set's block size exactly.
      if (phys == nullptr || data.size() != phys->blockSize()) {
        KLOG_LINK(LogLevel::Error, link.hCll(), "Invalid length of physical comparam set");
      } else {
        (void)phys->readBlock(data);
      }
    } else {
      KLOG_LINK(LogLevel::Error, link.hCll(), "Invalid parameter command type: %d", static_cast<int>(p.kind));
    }
  }
  // complete runs even when the block was rejected or of an unknown kind, so each restore reply
  // counts once against the primitive.
  link.complete(cop);
}

}  // namespace kr7
