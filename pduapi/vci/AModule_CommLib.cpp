/*
 * Carries one module's messages over a length-framed TCP channel, with retrying sends and a
 * blocking request/answer handshake. Sends pass m_sendLock one at a time. When all attempts fail
 * or a sync request times out, onChannelFailure runs unless a close is under way. sendSync arms
 * the sync state and link handle under m_syncMutex and sends. It then sleeps on the condition
 * variable until signalSyncAnswer or abortSync moves the state off waiting, or 5000 ms pass.
 */
#include "pduapi/vci/AModule_CommLib.h"

#include <cerrno>
#include <chrono>

#include "pduapi/core/CLog.h"
#include "pduapi/vci/VciMessage.h"

namespace kr7 {

AModule_CommLib::AModule_CommLib(UNUM32 moduleTypeId) : AModule(moduleTypeId) { setConnectionState(kConnChannel); }

AModule_CommLib::~AModule_CommLib() = default;

bool AModule_CommLib::connectChannel(const std::string& host, unsigned port) {
  KLOG_INFO("connecting to '%s', Port %u via q7nCommLib...", host.c_str(), port);
  // The flag is cleared before opening, so a send after reconnecting is not cut short by an
  // earlier close.
  m_closing.store(false, std::memory_order_release);
  if (m_channel.open(host, port) != 0) {
    KLOG_SYSERR(LogLevel::Error, errno, "q7nOpenChannel(%s, %u) failed", host.c_str(), port);
    return false;
  }
  KLOG_INFO("q7nOpen Handle: 0x%02X", m_channel.localPort());
  if (m_channel.setKeepAlive(true, 5, 5) != 0) {
    KLOG_WARNING("TCP/IP KeepAlive mechanism can't be configured!");
    // setKeepAlive closes the socket when it fails: open it once more without.
    if (m_channel.open(host, port) != 0) return false;
  }
  return true;
}

void AModule_CommLib::closeChannel() {
  // Set before closing, so a send in its retry loop stops and does not report a channel failure.
  m_closing.store(true, std::memory_order_release);
  KLOG_DEBUG("q7nClose...");
  const int r = m_channel.close();
  if (r != 0) KLOG_ERROR("q7nCloseChannel failed (%d)", r);
}

bool AModule_CommLib::sendMessage(const std::vector<std::uint8_t>& msg) {
  if (connectionState() != kConnChannel) {
    KLOG_WARNING("Firmware not connected - send cancelled");
    return false;
  }
  if (msg.empty()) {
    KLOG_ERROR("q7nSend data is NULL");
    return false;
  }
  int failure = 0;
  // With three attempts and 100 ms pauses, a send that keeps failing gives up after two pauses,
  // about 200 ms plus the time of the sends.
  for (int attempt = 1; attempt <= kSendAttempts; ++attempt) {
    {
      std::lock_guard<std::mutex> g(m_sendLock);
      if (m_channel.send(msg.size(), msg.data()) == 0) {
        KLOG_TRACE("Send via q7nCommLib successful.(len: %zu)", msg.size());
        return true;
      }
      failure = errno;
    }
    KLOG_WARNING("Send via q7nCommLib failed (Attempt %d, Failure: %d)", attempt, failure);
    // A closed channel stays closed: no point waiting for the next attempt.
    if (!m_channel.isConnected() || closing()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(kSendRetryPauseMs));
  }
  KLOG_ERROR("Send via q7nCommLib failed, Failure: %d", failure);
  if (!closing()) onChannelFailure();
  return false;
}

int AModule_CommLib::receiveMessage(std::vector<std::uint8_t>& out, std::unique_lock<std::mutex>& reading) {
  return m_channel.receive(CCommLibChannel::kModeWait, out, &reading);
}

bool AModule_CommLib::isSyncAnswer(const std::vector<std::uint8_t>&) { return false; }

void AModule_CommLib::signalSyncAnswer(int state) {
  {
    std::lock_guard<std::mutex> g(m_syncMutex);
    // Only a waiting request takes a state, so a late answer after a time-out, or a second answer,
    // changes nothing.
    if (m_syncState.load(std::memory_order_acquire) != kSyncWaiting) return;
    m_syncState.store(state, std::memory_order_release);
  }
  m_syncCv.notify_all();
}

void AModule_CommLib::abortSync() { signalSyncAnswer(kSyncAborted); }

T_PDU_ERROR AModule_CommLib::sendSync(const std::vector<std::uint8_t>& msg) {
  if (!isOperational() || connectionLost()) return PDU_ERR_COMM_PC_TO_VCI_FAILED;
  // When the message carries no readable link handle, the request is tracked and logged as
  // kVciNoLink.
  std::uint16_t hLink = vci::kVciNoLink;
  (void)vci::vciPeekLinkHandle(msg, hLink);
  std::lock_guard<std::mutex> request(m_syncRequestLock);
  {
    std::lock_guard<std::mutex> g(m_syncMutex);
    // State and link are set before sending, so an answer that arrives at once already finds the
    // request waiting.
    m_syncLink.store(hLink, std::memory_order_release);
    m_syncState.store(kSyncWaiting, std::memory_order_release);
  }
  T_PDU_ERROR result = PDU_ERR_COMM_PC_TO_VCI_FAILED;
  bool timedOut = false;
  if (sendMessage(msg)) {
    KLOG_TRACE("%d sync send link, waiting ...", static_cast<int>(hLink));
    std::unique_lock<std::mutex> lk(m_syncMutex);
    const bool answered = m_syncCv.wait_for(lk, std::chrono::milliseconds(kSyncWaitMs), [this] {
      return m_syncState.load(std::memory_order_acquire) != kSyncWaiting;
    });
    const int state = m_syncState.load(std::memory_order_acquire);
    if (!answered) {
      timedOut = true;
    } else if (state == kSyncAcked) {
      result = PDU_STATUS_NOERROR;
    } else if (state == kSyncNacked) {
      KLOG_ERROR("q7nSendSync sync send failed (%d)", state);
      result = 1;
    }
    m_syncState.store(kSyncIdle, std::memory_order_release);
  } else {
    m_syncState.store(kSyncIdle, std::memory_order_release);
  }
  m_syncLink.store(vci::kVciNoLink, std::memory_order_release);
  // Only a time-out is treated as a lost connection; a negative answer or an abort is not.
  if (timedOut) {
    KLOG_ERROR("COMMLIB_SYNC_SEND_TIMEOUT exceeded for link 0x2%07x", static_cast<unsigned>(hLink));
    onChannelFailure();
  }
  return result;
}

}  // namespace kr7
