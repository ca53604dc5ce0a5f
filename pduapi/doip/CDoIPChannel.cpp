/*
 * Connects one logical link to a DoIP entity and carries its diagnostic traffic. connect resolves
 * the entity through m_GetDoIPAddressCB, takes a shared connection from the socket manager and
 * registers a receive callback for each of the link's addresses. sendDiagMsg stores one pending
 * message, and transmitPending hands it to the socket. DiagMsgDoneCB acts on the acknowledgement
 * or its timeout. periodic, on the worker thread, passes on confirmations, drains the receive
 * queue into a result, notices a lost connection and resends after retries. The owner collects
 * each response or error with pickUpResult, and until then periodic does nothing.
 */
#include "pduapi/doip/CDoIPChannel.h"
#include "pduapi/doip/DoIPComParamExchanges.h"

#include <cerrno>

#include "pduapi/core/CComParams.h"
#include "pduapi/core/CLog.h"
#include "pduapi/core/ComParamCatalogue.h"
#include "pduapi/doip/wire/DoIPErrors.h"

namespace kr7 {

namespace PT = doip::PayloadType;

const char* doipTxStateName(int state) noexcept {
  switch (state) {
    case DOIP_TX_IDLE:
      return "DOIP_TX_IDLE";
    case DOIP_TX_WAIT_SEND:
      return "DOIP_TX_WAIT_SEND";
    case DOIP_TX_WAIT_ACK:
      return "DOIP_TX_WAIT_ACK";
    case DOIP_TX_WAIT_RETRY:
      return "DOIP_TX_WAIT_RETRY";
    default:
      return "???";
  }
}

namespace {

// While a message waits for a busy connection, the channel is looked at this
// often: a connection that frees up has no wake-up of its own. (A message
// waiting for its acknowledgement has the acknowledgement timer, and a
// connection that ends meanwhile is seen by the worker's next pass; polling
// then would wake the worker for every request.)
constexpr std::uint64_t kActivePollUs = 1000;

// Writes out only when the ComParam reads without error, so a missing one keeps the default. The
// value is narrowed to T, so 0x12345 read into a uint16_t gives 0x2345.
template <typename T>
void readNum(const CComParams& p, UNUM32 id, T& out) {
  UNUM32 v = 0;
  if (p.getNumeric(id, v) == PDU_STATUS_NOERROR) out = static_cast<T>(v);
}

}  // namespace

// Starts from the defaults in DoIPChannelConfig, so every field the ComParams lack keeps its
// default.
DoIPChannelConfig DoIPChannelConfig::read(const CComParams& p) {
  DoIPChannelConfig c;
  readNum(p, CP_DoIPLogicalGatewayAddress, c.gatewayAddress);
  readNum(p, CP_DoIPLogicalTesterAddress, c.testerAddress);
  readNum(p, CP_DoIPLogicalFunctionalAddress, c.functionalAddress);
  readNum(p, CP_DoIPNumberOfRetries, c.numberOfRetries);
  readNum(p, CP_DoIPCtrlTimeout, c.ctrlTimeout);
  readNum(p, CP_DoIPTCPAliveCheckTime, c.aliveCheckTime);
  readNum(p, CP_DoIPDiagnosticAckTimeout, c.diagnosticAckTimeout);
  readNum(p, CP_RepeatReqCountTrans, c.repeatReqCountTrans);
  readNum(p, CP_DoIPRetryPeriod, c.retryPeriod);
  readNum(p, CP_DoIPProcessingTime, c.processingTime);
  readNum(p, CP_DoIPRoutingActivationType, c.activationType);
  readNum(p, CP_RequestAddrMode, c.requestAddrMode);
  readNum(p, CP_TesterPresentAddrMode, c.testerPresentAddrMode);
  // A stored 0xFFFFFFFF becomes -1, the same value as the default; any other value is copied
  // unchanged.
  UNUM32 st = 0xFFFFFFFFu;
  if (p.getNumeric(CP_StMinOverride, st) == PDU_STATUS_NOERROR)
    c.stMinOverride = st == 0xFFFFFFFFu ? -1 : static_cast<std::int64_t>(st);
  readNum(p, CP_DoIPConnectionCloseDelay, c.connectionCloseDelay);
  // Each URID row gives one entry, in row order, even when some of its values fail to read; those
  // values stay 0. The first entry's ECU address is the physical target.
  const UNUM32 rows = p.uridEntryCount();
  for (UNUM32 row = 0; row < rows; ++row) {
    DoIPUridEntry e;
    UNUM32 v = 0;
    if (p.getUridEntryIdentifier(row, v) == PDU_STATUS_NOERROR) e.urid = v;
    if (p.getUridEntryValue(row, CP_DoIPLogicalEcuAddress, v) == PDU_STATUS_NOERROR)
      e.ecuAddress = static_cast<std::uint16_t>(v);
    if (p.getUridEntryValue(row, CP_DoIPSecondaryLogicalECUResponseAddress, v) == PDU_STATUS_NOERROR)
      e.secondaryAddress = static_cast<std::uint16_t>(v);
    c.urids.push_back(e);
  }
  return c;
}

// disconnect does nothing unless the channel is connected; otherwise it unregisters and releases
// the socket.
CDoIPChannel::~CDoIPChannel() { disconnect(); }

// ---------------------------------------------------------------------------
// Configuration

void CDoIPChannel::setConfig(const DoIPChannelConfig& config) {
  std::lock_guard lock(m_configMutex);
  m_config = config;
}

DoIPChannelConfig CDoIPChannel::config() {
  std::lock_guard lock(m_configMutex);
  return m_config;
}

// Uses the first URID entry only, and gives 0 when there are none.
std::uint16_t CDoIPChannel::physicalTarget() {
  std::lock_guard lock(m_configMutex);
  return m_config.urids.empty() ? 0 : m_config.urids.front().ecuAddress;
}

bool CDoIPChannel::isConnected() {
  std::lock_guard lock(m_socketMutex);
  return m_connected;
}

std::shared_ptr<CDoIPSocket> CDoIPChannel::socket() {
  std::lock_guard lock(m_socketMutex);
  return m_socket;
}

DoIPSocketKey CDoIPChannel::key() {
  std::lock_guard lock(m_socketMutex);
  return m_key;
}

int CDoIPChannel::txState() {
  std::lock_guard lock(m_txMutex);
  return m_eTxState;
}

// Changes to the gateway address, the tester address or the activation type need a new connection.
// These are the values open uses to find the entity and build the socket key. Changes to the
// address set only need the receive callbacks registered again. When the channel is not connected,
// the new values are only stored.
std::uint32_t CDoIPChannel::updateComParams(const CComParams& params) {
  const DoIPChannelConfig next = DoIPChannelConfig::read(params);
  bool reopen = false;
  bool reregister = false;
  {
    std::lock_guard lock(m_configMutex);
    const DoIPChannelConfig& cur = m_config;
    reopen = next.gatewayAddress != cur.gatewayAddress || next.testerAddress != cur.testerAddress ||
             next.activationType != cur.activationType;
    reregister = next.requestAddrMode != cur.requestAddrMode ||
                 next.testerPresentAddrMode != cur.testerPresentAddrMode ||
                 next.functionalAddress != cur.functionalAddress || next.urids != cur.urids;
  }
  std::lock_guard socketLock(m_socketMutex);
  const bool connected = m_connected;
  // This must run before m_config is replaced, because unregisterDoIPChannel reads config() and
  // has to remove the addresses that were registered under the old values.
  if (connected && (reopen || reregister)) unregisterDoIPChannel();
  {
    std::lock_guard lock(m_configMutex);
    m_config = next;
  }
  if (!connected || (!reopen && !reregister)) return doip::kOk;
  std::uint32_t result = doip::kOk;
  if (reopen) {
    releaseSocket();
    result = open(false);
    if (result != doip::kOk) {
      // The socket was already released, so a failed reopen leaves the channel disconnected with
      // no socket.
      m_connected = false;
      return result;
    }
  }
  // A failed registration still leaves the channel connected, and the failure is reported as
  // kErrFctFailed.
  if (registerDoIPChannel() != 0) result = doip::kErrFctFailed;
  m_connected = true;
  m_lostReported = false;
  return result;
}

// ---------------------------------------------------------------------------
// Connect and disconnect

void CDoIPChannel::resetLocked() {
  {
    // Empties the receive queue and returns the transmit side to idle. open calls this only for a
    // fresh open, so a reconnect keeps the waiting message and the messages already queued.
    std::lock_guard lock(m_rxMutex);
    m_rxQueue.clear();
  }
  std::lock_guard lock(m_txMutex);
  m_spare = -1;
  m_pendingMsg.reset();
  m_confirmation.reset();
  m_eTxState = DOIP_TX_IDLE;
  m_resultState = RESULT_NONE;
  m_retriesLeft = 0;
  m_timerDiagMsgRetryPeriod.stop();
}

// With reconnect set, queued state is kept and, on failure, m_socket is kept too, so the caller
// can still return the socket to reconnect-idle.
std::uint32_t CDoIPChannel::open(bool reconnect) {
  const DoIPChannelConfig cfg = config();
  EntityRecord entity;
  std::uint32_t r = m_GetDoIPAddressCB ? m_GetDoIPAddressCB(cfg.gatewayAddress, entity) : doip::kErrCommPcToVciFailed;
  // A callback that reports success but fills no record is treated as a failure.
  if (r == doip::kOk && !entity) r = doip::kErrCommPcToVciFailed;
  if (r != doip::kOk) {
    KLOG_ERROR("CDoIPChannel::m_GetDoIPAddressCB(%d, %s)  failed", cfg.gatewayAddress,
               entity ? entity->getIpAddress().toString().c_str() : "-");
    return r;
  }
  // The key is made of the entity's IP address, the tester address and the activation type.
  // Channels whose values give the same key are given their connection by the socket manager under
  // that same key.
  const DoIPSocketKey key = DoIPSocketKey::make(entity->getIpAddress(), cfg.testerAddress, cfg.activationType);
  if (!reconnect) resetLocked();
  r = m_sockets.open(key, entity->getProtocolVersion(), cfg.retryPeriod, cfg.numberOfRetries, m_socket, reconnect);
  if (r != doip::kOk) {
    KLOG_ERROR("CDoIPSocketManager::open(%d, %s)  failed", static_cast<int>(r), key.text().c_str());
    // A routing activation failure is also raised to the owner as a link error event, together
    // with the error code.
    if (r == doip::kErrRoutingActivationFailed && m_LinkErrorCB) m_LinkErrorCB(PDU_ERR_EVT_INIT_ERROR, r);
    if (!reconnect) m_socket.reset();
    return r;
  }
  KLOG_DEBUG("CDoIPSocketManager::open(): m_Socket=%p", static_cast<void*>(m_socket.get()));
  m_key = key;
  applyStMinOverride(*m_socket, cfg);
  return doip::kOk;
}

// Registers one shared functor for each ECU address, for each non-zero secondary address and, when
// requests are functional (mode 2) or tester-present mode is 1, for the functional address. It
// tries every address even after a failure. The result is 1 when there is no socket or any
// registration fails, otherwise 0.
std::uint32_t CDoIPChannel::registerDoIPChannel() {
  if (!m_socket) return 1;
  const DoIPChannelConfig cfg = config();
  // Runs on the socket's side and only queues the message; the message is handled later, in
  // periodic.
  auto functor = [this](const RxMessagePtr& msg) {
    bool first = false;
    {
      std::lock_guard lock(m_rxMutex);
      first = m_rxQueue.empty();
      m_rxQueue.push_back(msg);
    }
    // A pass drains the whole queue: one wake-up per burst is enough.
    if (first) wake();
  };
  std::uint32_t result = 0;
  // Without a callback, the previous reads-ended callback is left as it is.
  if (m_ReadsEndedCB) m_socket->setReadsEndedCB(this, m_ReadsEndedCB);
  for (const DoIPUridEntry& e : cfg.urids) {
    KLOG_DEBUG("CDoIPChannel::registerDoIPChannel EcuAddr:%x", e.ecuAddress);
    if (!m_socket->registerDoIPChannelRxIndicationCB({cfg.testerAddress, e.ecuAddress}, this, functor)) {
      KLOG_DEBUG("registerDoIPChannelRxIndicationCB failed for LTA=0x%04X", e.ecuAddress);
      result = 1;
    }
    if (e.secondaryAddress != 0 &&
        !m_socket->registerDoIPChannelRxIndicationCB({cfg.testerAddress, e.secondaryAddress}, this, functor)) {
      KLOG_DEBUG("registerDoIPChannelRxIndicationCB failed for SLEA=0x%04X", e.secondaryAddress);
      result = 1;
    }
  }
  if (cfg.requestAddrMode == 2 || cfg.testerPresentAddrMode == 1) {
    if (!m_socket->registerDoIPChannelRxIndicationCB({cfg.testerAddress, cfg.functionalAddress}, this, functor)) {
      KLOG_DEBUG("registerDoIPChannelRxIndicationCB failed for LFA=0x%04X", cfg.functionalAddress);
      result = 1;
    }
  }
  return result;
}

// Uses the same address rules as registerDoIPChannel, so it has to see the configuration that was
// in force when registering.
void CDoIPChannel::unregisterDoIPChannel() {
  if (!m_socket) return;
  m_socket->setReadsEndedCB(this, nullptr);
  const DoIPChannelConfig cfg = config();
  for (const DoIPUridEntry& e : cfg.urids) {
    if (!m_socket->unregisterDoIPChannelRxIndicationCB({cfg.testerAddress, e.ecuAddress}, this))
      KLOG_DEBUG("unregisterDoIPChannelRxIndicationCB failed for LTA=0x%04X", e.ecuAddress);
    if (e.secondaryAddress != 0 &&
        !m_socket->unregisterDoIPChannelRxIndicationCB({cfg.testerAddress, e.secondaryAddress}, this))
      KLOG_DEBUG("unregisterDoIPChannelRxIndicationCB failed for SLEA=0x%04X", e.secondaryAddress);
  }
  if (cfg.requestAddrMode == 2 || cfg.testerPresentAddrMode == 1) {
    if (!m_socket->unregisterDoIPChannelRxIndicationCB({cfg.testerAddress, cfg.functionalAddress}, this))
      KLOG_DEBUG("unregisterDoIPChannelRxIndicationCB failed for LFA=0x%04X", cfg.functionalAddress);
  }
}

// Detaches the channel's callbacks before the socket is closed or handed on, then clears the
// transmit state. m_key, the result state and m_retriesLeft are kept.
void CDoIPChannel::releaseSocket() {
  if (!m_socket) return;
  m_socket->cancelCallback(this);
  const std::uint32_t delay = config().connectionCloseDelay;
  // A delay of 0, or no close-delay callback, closes the socket at once through the socket
  // manager.
  if (delay != 0 && m_CloseDelayCB) {
    m_CloseDelayCB(m_key, m_socket, delay);
  } else {
    m_sockets.close(m_key, m_socket);
  }
  m_socket.reset();
  std::lock_guard lock(m_txMutex);
  m_pendingMsg.reset();
  m_confirmation.reset();
  m_eTxState = DOIP_TX_IDLE;
  m_timerDiagMsgRetryPeriod.stop();
}

// Does nothing while already connected. A registration failure undoes both the registration and
// the open, so the channel is not left half connected.
std::uint32_t CDoIPChannel::connect() {
  std::lock_guard lock(m_socketMutex);
  if (m_connected) return doip::kOk;
  const std::uint32_t r = open(false);
  if (r != doip::kOk) return r;
  if (registerDoIPChannel() != 0) {
    unregisterDoIPChannel();
    releaseSocket();
    return doip::kErrFctFailed;
  }
  m_connected = true;
  m_lostReported = false;
  return doip::kOk;
}

// A result the owner has not yet picked up is dropped along with the queued messages.
void CDoIPChannel::disconnect() {
  std::lock_guard lock(m_socketMutex);
  if (!m_connected) return;
  unregisterDoIPChannel();
  releaseSocket();
  m_connected = false;
  {
    std::lock_guard rx(m_rxMutex);
    m_rxQueue.clear();
  }
  std::lock_guard tx(m_txMutex);
  m_resultState = RESULT_NONE;
}

// ---------------------------------------------------------------------------
// Sending

void CDoIPChannel::setErrorLocked(int status, std::int64_t extra) {
  // The caller holds m_txMutex. A positive acknowledgement already stored in m_confirmation is not
  // touched.
  m_status = status;
  m_extra = extra;
  m_resultState = RESULT_ERROR;
  m_pendingMsg.reset();
  m_eTxState = DOIP_TX_IDLE;
}

// The state moves to WAIT_ACK before the send, and a generation number is taken. If the
// acknowledgement, an error or a release changes the state while the socket is sending, the send's
// return value is then ignored. It returns false only when a real send error marks the channel
// failed.
bool CDoIPChannel::transmitPending() {
  std::shared_ptr<CDiagnosticTxMsg> msg;
  std::uint64_t generation = 0;
  // Read before m_txMutex is taken, so the configuration mutex is never held together with the
  // transmit mutex here.
  std::uint32_t ackTimeout = config().diagnosticAckTimeout;
  {
    std::lock_guard lock(m_txMutex);
    // There is nothing to send, which does not count as an error.
    if (m_eTxState != DOIP_TX_WAIT_SEND || !m_pendingMsg) return true;
    msg = m_pendingMsg;
    // The acknowledgement may complete before sendDiagnosticMessage returns.
    m_eTxState = DOIP_TX_WAIT_ACK;
    generation = ++m_sendGeneration;
  }
  const std::shared_ptr<CDoIPSocket> sock = socket();
  // When the connection is busy with another channel's message, this one
  // goes out as soon as that is acknowledged.
  bool noticed = false;
  // Without a socket the result is -ENOTCONN, which ends up as kSendFailed below.
  const int r = sock ? sock->sendDiagnosticMessage(
                           msg, ackTimeout, [this](void*, const RxMessagePtr& ack) { DiagMsgDoneCB(ack); }, this,
                           [this] {
                             m_freeNoticeDue.store(false, std::memory_order_release);
                             wake();
                           },
                           &noticed)
                     : -ENOTCONN;
  // (A notice that came in the meantime woke a step, which tries again after this one.)
  m_freeNoticeDue.store(r == 1 && noticed, std::memory_order_release);
  std::lock_guard lock(m_txMutex);
  // 0 means the message went out. A changed generation or state means a later step or the
  // acknowledgement has already taken over.
  if (r == 0 || generation != m_sendGeneration || m_eTxState != DOIP_TX_WAIT_ACK) return true;
  if (r == 1) {
    m_eTxState = DOIP_TX_WAIT_SEND;  // socket busy: the periodic step tries again
    return true;
  }
  KLOG_ERROR("TCP send failed: %d", r);
  setErrorLocked(ChannelStatus::kSendFailed, 0);
  return false;
}

// Refuses a second request while one is still in progress. The target is the functional address in
// mode 2, otherwise the first URID's ECU address, or 0 when there are none. The payload is copied,
// so a count of 0 sends an empty message. The retry budget starts again from numberOfRetries.
bool CDoIPChannel::sendDiagMsg(const std::uint8_t* data, std::size_t count) {
  const DoIPChannelConfig cfg = config();
  if (const auto s = socket()) applyStMinOverride(*s, cfg);
  {
    std::lock_guard lock(m_txMutex);
    if (m_eTxState != DOIP_TX_IDLE) {
      KLOG_WARNING("DoIPChannel sendDiagMsg is not in 'DOIP_TX_IDLE' state, m_eTxState=%s",
                   doipTxStateName(m_eTxState));
      return false;
    }
    // Set before the send, so a send error can turn it into RESULT_ERROR.
    m_resultState = RESULT_PENDING;
    m_eTxState = DOIP_TX_WAIT_SEND;
    const std::uint16_t target =
        cfg.requestAddrMode == 2 ? cfg.functionalAddress : (cfg.urids.empty() ? 0 : cfg.urids.front().ecuAddress);
    m_pendingMsg = std::make_shared<CDiagnosticTxMsg>(cfg.testerAddress, target, Bytes(data, data + count));
    m_retriesLeft = cfg.numberOfRetries;
  }
  return transmitPending();
}

// Gets the acknowledgement, or null when the acknowledgement timer ran out. A callback that does
// not find WAIT_ACK is logged and ignored. Only a positive acknowledgement with code 0 stores a
// confirmation; every other outcome either waits for a retry or ends in an error result.
void CDoIPChannel::DiagMsgDoneCB(const RxMessagePtr& ack) {
  {
    std::lock_guard lock(m_txMutex);
    if (m_eTxState != DOIP_TX_WAIT_ACK) {
      KLOG_ERROR("CDoIPChannel::DiagMsgDoneCB() bad m_eTxState: %s", doipTxStateName(m_eTxState));
      return;
    }
    if (!ack) {
      setErrorLocked(ChannelStatus::kAckTimeout, 0);
    } else {
      // Positive and negative acknowledgements both have their code read through this view.
      const auto& a = static_cast<const CDiagnosticACKRxMsg&>(*ack);
      if (ack->GetPayloadType() == PT::DiagnosticAck) {
        m_pendingMsg.reset();
        m_eTxState = DOIP_TX_IDLE;
        if (a.getCode() != 0) {
          m_status = ChannelStatus::kAckCodeNonZero;
          m_extra = a.getCode();
          m_resultState = RESULT_ERROR;
        } else {
          m_confirmation = ack;  // handed to the owner in the periodic step
        }
      } else if (a.getCode() == doip::DiagNackCode::OutOfMemory && m_retriesLeft > 0) {
        --m_retriesLeft;
        // periodic moves the state back to WAIT_SEND once this timer has expired.
        m_timerDiagMsgRetryPeriod.start(config().retryPeriod);
        m_eTxState = DOIP_TX_WAIT_RETRY;
      } else {
        const std::uint8_t code = a.getCode();
        // Negative codes 2 to 8 map onto 530 to 536; code 5, for example, gives 530 + 5 - 2 = 533.
        // Any other code gives 537, and the code itself goes to extra.
        const int status = code >= 2 && code <= 8 ? ChannelStatus::kNackFirst + code - 2 : ChannelStatus::kNackOther;
        setErrorLocked(status, code);
      }
    }
  }
  // Called after m_txMutex is released, so the worker can run periodic without waiting on this
  // callback.
  wake();
}

// ---------------------------------------------------------------------------
// Results

int CDoIPChannel::resultState() {
  std::lock_guard lock(m_txMutex);
  return m_resultState;
}

// Only a channel with no result is marked; a response or error still waiting for pickup is kept.
void CDoIPChannel::setResultPending() {
  std::lock_guard lock(m_txMutex);
  if (m_resultState == RESULT_NONE) m_resultState = RESULT_PENDING;
}

// m_spare is always -1 here. The stored message is released after it is handed over. Returning the
// state to RESULT_NONE lets periodic go on with the queued messages.
bool CDoIPChannel::pickUpResult(int& status, std::int64_t& extra, std::int64_t& spare, RxMessagePtr* message) {
  std::lock_guard lock(m_txMutex);
  if (m_resultState != RESULT_RESPONSE && m_resultState != RESULT_ERROR) return false;
  status = m_status;
  extra = m_extra;
  spare = m_spare;
  if (message) *message = m_resultMsg;
  m_resultMsg.reset();
  m_resultState = RESULT_NONE;
  return true;
}

// Primary ECU addresses are searched in all entries before any secondary one, and the first match
// wins. With {urid 1, ecu 0x10, secondary 0x20} and {urid 2, ecu 0x20}, address 0x20 gives urid 2.
// When nothing matches, urid is left unchanged.
bool CDoIPChannel::GetUridFromEcuAddr(std::uint16_t ecuAddress, std::int64_t& urid) {
  std::lock_guard lock(m_configMutex);
  for (const DoIPUridEntry& e : m_config.urids) {
    if (e.ecuAddress == ecuAddress) {
      KLOG_DEBUG("GetUridFromEcuAddr EcuAddr:%x Urid:%d", ecuAddress, static_cast<int>(e.urid));
      urid = e.urid;
      return true;
    }
  }
  for (const DoIPUridEntry& e : m_config.urids) {
    if (e.secondaryAddress != 0 && e.secondaryAddress == ecuAddress) {
      KLOG_DEBUG("GetUridFromEcuAddr2 EcuAddr:%x Urid:%d", ecuAddress, static_cast<int>(e.urid));
      urid = e.urid;
      return true;
    }
  }
  KLOG_DEBUG("GetUridFromEcuAddr not found:%x", ecuAddress);
  return false;
}

// ---------------------------------------------------------------------------
// Periodic processing (module worker thread)

RxMessagePtr CDoIPChannel::takeReceived() {
  // Messages are taken in the order they arrived.
  std::lock_guard lock(m_rxMutex);
  if (m_rxQueue.empty()) return nullptr;
  RxMessagePtr msg = std::move(m_rxQueue.front());
  m_rxQueue.pop_front();
  return msg;
}

bool CDoIPChannel::hasReceived() {
  std::lock_guard lock(m_rxMutex);
  return !m_rxQueue.empty();
}

bool CDoIPChannel::handleReceived(const RxMessagePtr& msg) {
  // Any payload type other than a diagnostic message is logged and dropped, and the pass moves on
  // to the next queued message.
  if (msg->GetPayloadType() != PT::DiagnosticMessage) {
    KLOG_WARNING("Unexpected tcp message received! Payload type 0x%04X", msg->GetPayloadType());
    return false;
  }
  const auto& d = static_cast<const CDiagnosticRxMsg&>(*msg);
  // -2 stays when the source address belongs to none of the link's entries.
  std::int64_t urid = -2;
  GetUridFromEcuAddr(d.getSourceAddress(), urid);
  // Without an owner callback, every diagnostic message becomes the result.
  const bool final = m_RxIndicationCB ? m_RxIndicationCB(msg, urid) : true;
  if (!final) return false;
  std::lock_guard lock(m_txMutex);
  m_status = ChannelStatus::kResponse;
  m_extra = urid;
  m_resultMsg = msg;
  m_resultState = RESULT_RESPONSE;
  return true;
}

// Returns at once while a response or error waits for pickup, so receiving, loss detection and
// sending all stop until the owner collects it. The steps then run in order: confirmation, receive
// queue, connection check, retry timer, send, poll deadline.
void CDoIPChannel::periodic() {
  {
    std::lock_guard lock(m_txMutex);
    if (m_resultState == RESULT_RESPONSE || m_resultState == RESULT_ERROR) return;
  }
  RxMessagePtr confirmation;
  {
    std::lock_guard lock(m_txMutex);
    // Taken out under the lock and passed on without it, so the owner's callback can call back
    // into the channel.
    confirmation = std::move(m_confirmation);
    m_confirmation.reset();
  }
  if (confirmation && m_TxConfirmationCB) m_TxConfirmationCB(confirmation);

  const std::shared_ptr<CDoIPSocket> sock = socket();
  // Every message that has arrived is handled in this pass, up to the one
  // that becomes the result (the rest wait for its pickup): a peer that sends
  // many frames before its answer must not make the answer wait a pass each.
  // Messages that arrived before a connection was lost are still handed on.
  bool handled = false;
  while (RxMessagePtr msg = takeReceived()) {
    handled = true;
    if (handleReceived(msg)) break;
  }
  // A lost connection is only considered in a pass that handled no message, and only while the
  // channel still counts as connected.
  if (!handled && isConnected() && (!sock || sock->getState() != TCP_STATE_CONNECTED)) {
    // When the socket reports hasActiveCops, it is set to wait for an entity announcement instead
    // of the loss being reported; announcementSeen then reconnects it.
    if (!sock || !sock->hasActiveCops()) {
      std::lock_guard socketLock(m_socketMutex);
      // The first detection gives the error kConnectionLost with extra -2. After that, passes only
      // fail a message that is still in progress.
      if (!m_lostReported) {
        m_lostReported = true;
        std::lock_guard lock(m_txMutex);
        setErrorLocked(ChannelStatus::kConnectionLost, -2);
      } else {
        // The loss has been reported once: a message still waiting to go out fails.
        std::lock_guard lock(m_txMutex);
        if (m_eTxState != DOIP_TX_IDLE) setErrorLocked(ChannelStatus::kSendFailed, 0);
      }
    } else {
      sock->setReconnectWaitAnnouncement();
    }
  }

  bool send = false;
  {
    std::lock_guard lock(m_txMutex);
    // The retry timer is polled here rather than firing: an expired timer puts the message back in
    // WAIT_SEND, so the same pass sends it.
    if (m_eTxState == DOIP_TX_WAIT_RETRY && m_timerDiagMsgRetryPeriod.isExpired()) {
      m_timerDiagMsgRetryPeriod.stop();
      m_eTxState = DOIP_TX_WAIT_SEND;
    }
    send = m_eTxState == DOIP_TX_WAIT_SEND;
  }
  if (send) transmitPending();
  // A message still in WAIT_SEND after the send attempt is waiting for a busy connection. Unless a
  // free notice is promised, the next pass is set for kActivePollUs, which is 1000 µs, from now.
  bool waitingForSocket = false;
  {
    std::lock_guard lock(m_txMutex);
    waitingForSocket = m_eTxState == DOIP_TX_WAIT_SEND;
  }
  // Waiting for a busy connection: its next try is when the connection says
  // it is free, or, when it cannot say so (a reconnect), a poll.
  if (waitingForSocket && !m_freeNoticeDue.load(std::memory_order_acquire))
    CTimerDeadlines::note(doIPNowMicros() + kActivePollUs);
}

// Acts only when the socket is waiting for an announcement. It reopens with reconnect set, so
// queued state and m_socket survive a failure, and then registers again. A failure puts the socket
// back to reconnect-idle. A success clears m_lostReported, so a later loss is reported again.
void CDoIPChannel::announcementSeen() {
  std::lock_guard lock(m_socketMutex);
  if (!m_socket || !m_socket->isWaitingForAnnouncement()) return;
  m_socket->setReconnectRunning();
  KLOG_DEBUG("Got announcement, try reconnect");
  std::uint32_t r = open(true);
  if (r == doip::kOk) r = registerDoIPChannel();
  if (r != doip::kOk) {
    KLOG_ERROR("reconnect failed:%d", static_cast<int>(r));
    m_socket->SetReconnectIdle();
  } else {
    m_lostReported = false;
  }
}

}  // namespace kr7
