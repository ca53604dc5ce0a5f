// AModule_CommLib: a module that reaches its VCI (or a local protocol-layer
// process) over one q7nCommLib transport channel. It owns the channel and
// offers connect, close, send with retry, receive and the synchronous
// request/acknowledge handshake to the module kinds built on it.
//
// A synchronous request is answered by the read thread: it offers every
// message to isSyncAnswer() while a request waits, and the answer wakes the
// waiter. A synchronous request must therefore never be issued from the read
// thread itself.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pduapi/core/AModule.h"
#include "pduapi/core/CAppReadWindow.h"
#include "pduapi/vci/CCommLibChannel.h"

namespace kr7 {

class AModule_CommLib : public AModule {
 public:
  // Version number of this transport implementation (checked against the
  // expected firmware version of the module kind).
  static constexpr std::uint32_t kCommLibVersion = 0x03050800;
  static constexpr int kSyncWaitMs = 5000;
  static constexpr int kSendAttempts = 3;
  static constexpr int kSendRetryPauseMs = 100;

  // sync states
  static constexpr int kSyncIdle = 0;
  static constexpr int kSyncWaiting = 1;
  static constexpr int kSyncAcked = 3;
  static constexpr int kSyncNacked = 4;
  static constexpr int kSyncAborted = 5;  // the connection went while waiting

  explicit AModule_CommLib(UNUM32 moduleTypeId);
  ~AModule_CommLib() override;

  bool connectChannel(const std::string& host, unsigned port);
  void closeChannel();
  // One message, up to three attempts; false (and the lost-connection
  // handling) when all failed.
  bool sendMessage(const std::vector<std::uint8_t>& msg);
  // As CCommLibChannel::receive in its waiting mode; `reading` (a lock of
  // m_readMutex) is let go while it waits.
  int receiveMessage(std::vector<std::uint8_t>& out, std::unique_lock<std::mutex>& reading);
  // 0 positive answer, 1 negative answer, PDU_ERR_COMM_PC_TO_VCI_FAILED on
  // time-out, send failure or when the module is not connected.
  T_PDU_ERROR sendSync(const std::vector<std::uint8_t>& msg);

  bool closing() const noexcept { return m_closing.load(std::memory_order_acquire); }
  int syncState() const noexcept { return m_syncState.load(std::memory_order_acquire); }
  std::uint16_t syncLinkHandle() const noexcept { return m_syncLink.load(std::memory_order_acquire); }
  // Local port of the channel (tests).
  unsigned channelLocalPort() const { return m_channel.localPort(); }

 protected:
  // Whether a received message is the awaited synchronous answer; the read
  // thread calls it only while a request waits. Sets the sync state.
  virtual bool isSyncAnswer(const std::vector<std::uint8_t>& msg);
  // The read thread recognised the answer: wake the waiter.
  void signalSyncAnswer(int state);
  // Wakes a waiting synchronous request with a failure (connection gone).
  void abortSync();
  // The connection is gone (three failed sends, a sync time-out, a read
  // failure): module kinds report it.
  virtual void onChannelFailure() = 0;

  CCommLibChannel m_channel;
  std::atomic<bool> m_closing{false};
  // One reader of the channel at a time, so messages are handled in arrival
  // order: the read thread holds it while it reads and handles a message (not
  // while it waits); an application reading its answer only tries it.
  std::mutex m_readMutex;
  // An application polling its links reads what arrives itself (receiveNow).
  CAppReadWindow m_appRead;

 private:
  std::mutex m_sendLock;
  std::mutex m_syncRequestLock;  // one synchronous request at a time
  std::mutex m_syncMutex;
  std::condition_variable m_syncCv;
  std::atomic<int> m_syncState{kSyncIdle};
  std::atomic<std::uint16_t> m_syncLink{0xFFFF};
};

}  // namespace kr7
