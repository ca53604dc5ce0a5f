/*
 * Runs one DoIP TCP connection to an entity on top of ATCPClientSocket. A single request/response
 * slot serves routing activation and the other acknowledged requests. One diagnostic message can
 * be in flight at a time, with an acknowledgement timer and waiters to notify when the socket
 * becomes free. A registry maps address pairs to channel callbacks for incoming diagnostic
 * messages. The receive thread feeds OnData, which parses frames and dispatches each one. That
 * dispatch either fills the waiting slot, completes the pending diagnostic message, answers alive
 * checks or calls channel callbacks. Diagnostic messages are refused until routingActivation has
 * succeeded on the current connection, and Connect resets that state.
 */
#include "pduapi/doip/CDoIPSocket.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>

#include "pduapi/core/CIniFile.h"
#include "pduapi/core/CLog.h"
#include "pduapi/doip/wire/DoIPErrors.h"

namespace kr7 {

namespace PT = doip::PayloadType;

CDoIPSocket::CDoIPSocket(std::uint16_t testerAddress, std::uint16_t activationType, const doip::IpAddress& entity,
                         std::uint8_t protocolVersion, std::uint16_t port)
    : ATCPClientSocket(entity, port),
      m_testerAddress(testerAddress),
      m_activationType(activationType),
      m_protocolVersion(doip::isAcceptedVersion(protocolVersion) ? protocolVersion : doip::kVersion2012) {}

CDoIPSocket::~CDoIPSocket() {
  // End the receive thread while this object is whole.
  close();
}

unsigned CDoIPSocket::configuredConnectTimeoutMs() {
  const std::string text = CIniFile::get().getText(CIniFile::kSectionSetting, "DoIPConnectTimeout", "5000");
  char* end = nullptr;
  const unsigned long v = std::strtoul(text.c_str(), &end, 10);
  // The whole text must be a decimal number from 1 to 600000; "250ms" stops parsing at 'm' and "0"
  // is rejected, and both give kDefaultConnectTimeoutMs.
  if (end == text.c_str() || *end != '\0' || v == 0 || v > 600000) return kDefaultConnectTimeoutMs;
  return static_cast<unsigned>(v);
}

bool CDoIPSocket::Connect(unsigned timeoutMs) {
  {
    std::lock_guard lock(m_pendingMutex);
    // Every per-connection flag is reset before connecting, so leftovers from a broken connection
    // cannot refuse sends or end waits on the new one.
    m_busy = false;
    m_tryLaterLogged = false;
  }
  m_routingActive = false;
  m_streamFailed = false;
  m_rxBuffer.reset();
  {
    std::lock_guard lock(m_waitMutex);
    m_connectionEnded = false;
  }
  return ATCPClientSocket::Connect(timeoutMs);
}

bool CDoIPSocket::sendTxMessage(ATxMessage& message) {
  if (getHandle() < 0 || getState() != TCP_STATE_CONNECTED) return false;
  // Each message is stamped with this connection's protocol version just before it is serialised.
  message.setProtocolVersion(m_protocolVersion);
  const Bytes bytes = message.Serialize();
  if (bytes.empty()) return false;
  return Send(bytes.data(), bytes.size());
}

// ---------------------------------------------------------------------------
// request/response waiter

RxMessagePtr CDoIPSocket::requestResponse(ATxMessage& request, unsigned timeoutMs, bool* sent) {
  // m_requestMutex lets only one exchange use the single response slot at a time.
  std::lock_guard exchange(m_requestMutex);
  {
    std::lock_guard lock(m_waitMutex);
    // The slot is opened before sending, so a response that arrives before the wait starts is
    // still kept; offerResponse refuses anything while m_waiting is false.
    m_waiting = true;
    m_response.reset();
  }
  const bool ok = sendTxMessage(request);
  if (sent) *sent = ok;
  RxMessagePtr response;
  std::unique_lock lock(m_waitMutex);
  if (ok) {
    // The wait also ends when the connection ends, so a lost connection returns at once with no
    // response instead of waiting out the whole timeout.
    m_waitCv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                      [this] { return m_response != nullptr || connectionEnded(); });
  }
  response = std::move(m_response);
  m_response.reset();
  // The slot is closed under the same lock, so a late response after a timeout is refused by
  // offerResponse instead of being left for the next exchange.
  m_waiting = false;
  return response;
}

bool CDoIPSocket::connectionEnded() const {
  // A connect clears the flag before the old connection's receive thread has
  // ended, and that thread may still set it: it counts only while this
  // socket is not connected.
  return m_connectionEnded && getState() != TCP_STATE_CONNECTED;
}

void CDoIPSocket::endWaits() {
  std::lock_guard lock(m_waitMutex);
  m_connectionEnded = true;
  // Wakes requestResponse and the confirmation pause in routingActivation.
  m_waitCv.notify_all();
}

bool CDoIPSocket::offerResponse(const RxMessagePtr& msg) {
  std::lock_guard lock(m_waitMutex);
  // Only the first response while a request waits is kept; callers log a false result as a
  // response without a request.
  if (!m_waiting || m_response) return false;
  m_response = msg;
  m_waitCv.notify_all();
  return true;
}

// ---------------------------------------------------------------------------
// Routing activation

int CDoIPSocket::PerformRoutingActivation(std::uint64_t timeoutUs, std::uint8_t* responseCode) {
  *responseCode = 255;
  CRoutingTxMsg request(m_testerAddress, m_activationType);
  bool sent = false;
  // The microsecond timeout is cut to whole milliseconds, so 1500 µs waits 1 ms and anything below
  // 1000 µs does not wait at all.
  const RxMessagePtr response = requestResponse(request, static_cast<unsigned>(timeoutUs / 1000), &sent);
  // The response code stays 255 on every path that returns 0.
  if (!sent) {
    KLOG_WARNING("CDoIPSocket::PerformRoutingActivation: sendTxMessage failed");
    return 0;
  }
  if (!response) {
    if (getState() != TCP_STATE_CONNECTED) {
      KLOG_WARNING("CDoIPSocket::PerformRoutingActivation: connection ended while waiting for the response");
    } else {
      KLOG_WARNING("CDoIPSocket::PerformRoutingActivation: receive Timeout failed");
    }
    return 0;
  }
  // A generic NACK fills the response slot too (see dispatch), so it ends the routing wait early.
  if (response->GetPayloadType() == PT::GenericNack) {
    KLOG_ERROR("CDoIPSocket::PerformRoutingActivation: 'Generic DoIP Header Negative Acknowledge':%d",
               static_cast<const CDoIPHeaderNACKRxMsg&>(*response).getNackCode());
    return 0;
  }
  if (response->GetPayloadType() != PT::RoutingActivationResponse) {
    KLOG_TRACE(
        "CDoIPSocket::PerformRoutingActivation:  Unexpected DoIP response during routing activation. "
        "(PayloadType=0x%04X)",
        response->GetPayloadType());
    return 0;
  }
  const auto& r = static_cast<const CRoutingRxMsg&>(*response).response();
  // A response for another tester address is only logged; its code is still used.
  if (r.testerAddress != m_testerAddress) {
    KLOG_WARNING(
        "CDoIPSocket::PerformRoutingActivation: Routing Message Received with Incorrect Logical "
        "Target/Source Address");
  }
  *responseCode = r.code;
  // The result 1 means a routing response arrived; whether routing was granted is in responseCode.
  return 1;
}

std::uint32_t CDoIPSocket::routingActivation(std::uint64_t timeoutUs, std::uint32_t retryMax) {
  // Any outcome not set below, such as no response or a denial code, stays a routing activation
  // failure.
  std::uint32_t result = doip::kErrRoutingActivationFailed;
  std::uint32_t confirmations = 0;
  for (;;) {
    std::uint8_t code = 255;
    const int got = PerformRoutingActivation(timeoutUs, &code);
    KLOG_DEBUG("(timeout=%d,retrymax=%d) PerformRoutingActivation returns:%d %s", static_cast<int>(timeoutUs),
               static_cast<int>(retryMax), got, got ? "OK" : "failed");
    if (!got) break;
    if (code == doip::RoutingCode::Activated) {
      result = doip::kOk;
    } else if (code == doip::RoutingCode::MissingAuthentication) {
      result = doip::kErrRoutingActivationAuthFailed;
    } else if (code == doip::RoutingCode::ConfirmationRequired) {
      // With retryMax 2, a third "confirmation required" answer leaves result as failed; each
      // retry first pauses for timeoutUs.
      if (++confirmations <= retryMax) {
        // The pause ends early when the connection does.
        std::unique_lock lock(m_waitMutex);
        // wait_for returns false when the pause timed out with the connection still up, so the
        // request is sent again; an ended connection stops with failure.
        if (!m_waitCv.wait_for(lock, std::chrono::microseconds(timeoutUs), [this] { return connectionEnded(); }))
          continue;
        break;
      }
    } else if (code == doip::RoutingCode::NoResources) {
      result = doip::kRoutingNoResourcesMarker;
    }
    break;
  }
  // Only a full activation allows sendDiagnosticMessage, and any other result clears a previous
  // activation.
  m_routingActive = result == doip::kOk;
  return result;
}

// ---------------------------------------------------------------------------
// Diagnostic messages

int CDoIPSocket::sendDiagnosticMessage(const std::shared_ptr<CDiagnosticTxMsg>& msg, std::uint64_t ackTimeoutUs,
                                       MsgDoneCB done, void* context, std::function<void()> whenFree, bool* noticed) {
  // Returns 0 when sent, 1 when the caller must try again later, or a negative errno;
  // m_pendingMutex keeps one diagnostic message in flight.
  std::lock_guard lock(m_pendingMutex);
  if (noticed != nullptr) *noticed = false;
  if (!msg) return -EINVAL;
  if (!m_routingActive.load()) {
    // An entity drops diagnostic messages on a connection without routing.
    KLOG_ERROR("CDoIPSocket::SendDiagnosticMessage(%04X->%04X) refused: routing not activated", msg->getSourceAddress(),
               msg->getTargetAddress());
    return -ENOTCONN;
  }
  // A send is also postponed while a reconnect is in progress or awaited, not only while a message
  // is unacknowledged.
  if (m_busy || getReconnectState() != RECONNECT_IDLE) {
    if (!m_tryLaterLogged) {
      KLOG_INFO("%s(%s) returns 1, try to send later", "CDoIPSocket::SendDiagnosticMessage",
                getRemoteAddress().toString().c_str());
      m_tryLaterLogged = true;
    }
    // A waiter is kept only when a pending message will free the socket, and there is at most one
    // per context, the newest replacing the older; noticed tells the caller that it will be called
    // back.
    if (whenFree && m_busy) {
      const auto it = std::find_if(m_freeWaiters.begin(), m_freeWaiters.end(),
                                   [context](const auto& w) { return w.first == context; });
      if (it != m_freeWaiters.end()) {
        it->second = std::move(whenFree);
      } else {
        m_freeWaiters.emplace_back(context, std::move(whenFree));
      }
      if (noticed != nullptr) *noticed = true;
    }
    return 1;
  }
  m_tryLaterLogged = false;
  m_busy = true;
  m_msgDone = std::move(done);
  m_msgContext = context;
  m_pendingSource = msg->getSourceAddress();
  m_pendingTarget = msg->getTargetAddress();
  // On a failed send the pending state is undone, so the socket is free at once and no ack timer
  // runs.
  if (!sendTxMessage(*msg)) {
    const int err = getLastError() ? getLastError() : ENOTCONN;
    KLOG_ERROR("%s() failed, error=%d", "CDoIPSocket::SendDiagnosticMessage", err);
    m_busy = false;
    m_msgDone = nullptr;
    m_msgContext = nullptr;
    return -err;
  }
  // The timer is started only after a successful send; pollAckTimer ends the wait when it expires.
  m_DiagMsgAckTimer.start(ackTimeoutUs);
  return 0;
}

void CDoIPSocket::cancelCallback(void* context) {
  std::lock_guard lock(m_pendingMutex);
  std::erase_if(m_freeWaiters, [context](const auto& w) { return w.first == context; });
  // A null context is never matched here, and the message stays pending until its ack or timeout,
  // so later sends still wait.
  if (m_msgContext == context && context != nullptr) {
    KLOG_INFO("%s() cancelled callback for 0x%p", "CDoIPSocket::CancelCallback", context);
    m_msgContext = nullptr;
    m_msgDone = nullptr;
  }
}

void CDoIPSocket::pollAckTimer() {
  std::lock_guard lock(m_pendingMutex);
  if (!m_busy || !m_DiagMsgAckTimer.isExpired()) return;
  // An expired timer completes the message with a null ack, which the callback sees as no
  // acknowledgement.
  completePending(nullptr);
}

// Callers hold m_pendingMutex. The pending state is cleared before the callbacks run, and the
// waiter list is swapped out, so each waiter runs once.
void CDoIPSocket::completePending(const RxMessagePtr& ack) {
  m_DiagMsgAckTimer.stop();
  MsgDoneCB cb = std::move(m_msgDone);
  void* ctx = m_msgContext;
  m_msgDone = nullptr;
  m_msgContext = nullptr;
  m_busy = false;
  if (cb) cb(ctx, ack);
  for (const auto& w : std::exchange(m_freeWaiters, {})) w.second();
}

bool CDoIPSocket::isBusy() {
  std::lock_guard lock(m_pendingMutex);
  return m_busy;
}

void CDoIPSocket::completeAck(const RxMessagePtr& msg) {
  const auto& ack = static_cast<const CDiagnosticACKRxMsg&>(*msg);
  KLOG_TRACE("Received DoIP message of type: 0x%02X, %04X->%04x", msg->GetPayloadType(), ack.getSourceAddress(),
             ack.getTargetAddress());
  std::lock_guard lock(m_pendingMutex);
  // The acknowledgement reverses the addresses: a message sent 0E00->1001 is matched by an ack
  // 1001->0E00, and any other ack is ignored.
  if (!m_busy || ack.getTargetAddress() != m_pendingSource || ack.getSourceAddress() != m_pendingTarget) return;
  completePending(msg);
}

// ---------------------------------------------------------------------------
// Channel registry

bool CDoIPSocket::registerDoIPChannelRxIndicationCB(AddressPair pair, const void* owner, RxIndicationCB cb) {
  if (!cb) return false;
  std::lock_guard lock(m_registryMutex);
  const auto range = m_registry.equal_range(pair);
  for (auto it = range.first; it != range.second; ++it) {
    // A second registration by the same owner for the same pair keeps the first callback and still
    // reports success.
    if (it->second.first == owner) return true;
  }
  m_registry.emplace(pair, std::make_pair(owner, std::move(cb)));
  return true;
}

bool CDoIPSocket::unregisterDoIPChannelRxIndicationCB(AddressPair pair, const void* owner) {
  std::lock_guard lock(m_registryMutex);
  const auto range = m_registry.equal_range(pair);
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second.first == owner) {
      m_registry.erase(it);
      return true;
    }
  }
  return false;
}

void CDoIPSocket::setReadsEndedCB(const void* owner, std::function<void()> cb) {
  std::lock_guard lock(m_registryMutex);
  if (cb) {
    m_readsEnded[owner] = std::move(cb);
  } else {
    m_readsEnded.erase(owner);
  }
}

void CDoIPSocket::OnApplicationReadsEnded() {
  // Under the registry lock, as the receive indications: an owner that
  // removes itself waits for a call in progress.
  std::lock_guard lock(m_registryMutex);
  // Every registered owner is told, in owner order.
  for (const auto& [owner, cb] : m_readsEnded) cb();
}

// ---------------------------------------------------------------------------
// Receiving

void CDoIPSocket::OnData(const std::uint8_t* bytes, std::size_t count) {
  // The buffer calls dispatch for each complete frame in the received bytes.
  const bool usable = m_rxBuffer.processFrames(ByteView(bytes, count), [this](RxMessagePtr msg) { dispatch(msg); });
  if (!usable) {
    // The position of the next frame is lost: end the connection.
    KLOG_ERROR("CDoIPSocket: unusable DoIP stream from %s, closing the connection",
               getRemoteAddress().toString().c_str());
    m_streamFailed = true;
    // Marking the socket broken and ending the waits lets pending requests return at once instead
    // of timing out.
    markBroken(true);
    endWaits();
  }
}

void CDoIPSocket::dispatch(const RxMessagePtr& msg) {
  switch (msg->GetPayloadType()) {
    case PT::GenericNack: {
      const std::uint8_t code = static_cast<const CDoIPHeaderNACKRxMsg&>(*msg).getNackCode();
      // These two codes mean the entity could not follow the stream, so the connection state is
      // set to broken.
      if (code == doip::NackCode::IncorrectPattern || code == doip::NackCode::InvalidPayloadLength) {
        m_state = TCP_STATE_BROKEN;
      } else if (code > doip::NackCode::InvalidPayloadLength) {
        KLOG_WARNING("Received DoIP NACK header with unknown NACK code (0x%02X)", code);
      }
      // The NACK is offered without a log when no request waits, since it may answer a message
      // with no pending response.
      offerResponse(msg);
      break;
    }
    case PT::RoutingActivationResponse:
      if (!offerResponse(msg)) KLOG_WARNING("Received DoIP Routing Response without request");
      break;
    case PT::AliveCheckRequest: {
      // Alive checks are answered at once with the tester address, with no caller involved.
      CAliveCheckTxMsg answer(m_testerAddress);
      if (sendTxMessage(answer)) ++m_aliveChecksAnswered;
      break;
    }
    case PT::DiagnosticMessage: {
      const auto& d = static_cast<const CDiagnosticRxMsg&>(*msg);
      if (!m_routingActive.load()) {
        KLOG_WARNING("Received DoIP message %04X->%04x before routing activation, ignored", d.getSourceAddress(),
                     d.getTargetAddress());
        break;
      }
      std::lock_guard lock(m_registryMutex);
      // The key has the received target first: a message 1001->0E00 is looked up as the pair
      // (0E00, 1001), so registrations use (tester, entity) order.
      const auto range = m_registry.equal_range(AddressPair(d.getTargetAddress(), d.getSourceAddress()));
      if (range.first == range.second) {
        KLOG_ERROR("Received DoIP message with unknown address %04X->%04x", d.getSourceAddress(), d.getTargetAddress());
      }
      // The callbacks run under the registry lock, so an owner that unregisters waits for a call
      // already in progress.
      for (auto it = range.first; it != range.second; ++it) it->second.second(msg);
      break;
    }
    case PT::DiagnosticAck:
    case PT::DiagnosticNack:
      completeAck(msg);
      break;
    case PT::TransmitComParamsAck:
      if (!offerResponse(msg)) KLOG_WARNING("Received DoIP %s Ack without request", "Transmit ComParams");
      break;
    case PT::MirrorModeAck:
      if (!offerResponse(msg)) KLOG_WARNING("Received DoIP %s Ack without request", "Mirror Mode");
      break;
    case PT::ProxyComParamsResponse:
      if (!offerResponse(msg)) KLOG_WARNING("Received DoIP ProxyComParam response without request");
      break;
    default:
      KLOG_WARNING("Received DoIP message with invalid Payload Type (0x%02X)", msg->GetPayloadType());
      break;
  }
}

void CDoIPSocket::OnClosed(bool) {
  endWaits();
  std::lock_guard lock(m_pendingMutex);
  // The pending message is no longer busy, so the first send on the next connection is not
  // refused.
  m_busy = false;
  m_tryLaterLogged = false;
  m_freeWaiters.clear();  // the channels learn of the loss their own way
}

// ---------------------------------------------------------------------------
// Reconnect bookkeeping

void CDoIPSocket::SetReconnectIdle() {
  KLOG_TRACE("CDoIPSocket::SetReconnectIdle");
  std::lock_guard lock(m_reconnectMutex);
  m_reconnectState = RECONNECT_IDLE;
}

void CDoIPSocket::setReconnectWaitAnnouncement() {
  std::lock_guard lock(m_reconnectMutex);
  // Only an idle socket starts waiting, so a reconnect already running is not set back to waiting.
  if (m_reconnectState != RECONNECT_IDLE) return;
  KLOG_TRACE("Active Cops while socket closed by peer, wait for announcement, then reconnect");
  m_reconnectState = RECONNECT_WAIT_ANNOUNCEMENT;
}

void CDoIPSocket::setReconnectRunning() {
  std::lock_guard lock(m_reconnectMutex);
  m_reconnectState = RECONNECT_RUNNING;
}

bool CDoIPSocket::isWaitingForAnnouncement() {
  std::lock_guard lock(m_reconnectMutex);
  return m_reconnectState == RECONNECT_WAIT_ANNOUNCEMENT;
}

int CDoIPSocket::getReconnectState() {
  std::lock_guard lock(m_reconnectMutex);
  return m_reconnectState;
}

void CDoIPSocket::addActiveCop(std::uint32_t token) {
  std::lock_guard lock(m_reconnectMutex);
  m_activeCops.insert(token);
  // After the insert the set is never empty, so any non-idle reconnect state goes back to idle.
  if (m_reconnectState != RECONNECT_IDLE && !m_activeCops.empty()) m_reconnectState = RECONNECT_IDLE;
}

void CDoIPSocket::removeActiveCop(std::uint32_t token) {
  std::lock_guard lock(m_reconnectMutex);
  if (auto it = m_activeCops.find(token); it != m_activeCops.end()) m_activeCops.erase(it);
  // The state returns to idle only while other cops remain; removing the last one leaves the state
  // unchanged.
  if (m_reconnectState != RECONNECT_IDLE && !m_activeCops.empty()) m_reconnectState = RECONNECT_IDLE;
}

bool CDoIPSocket::hasActiveCops() {
  std::lock_guard lock(m_reconnectMutex);
  return !m_activeCops.empty();
}

}  // namespace kr7
