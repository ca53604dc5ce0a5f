// Plain TCP client with its own receive thread: connect with a time limit,
// send everything or fail, and hand received bytes to OnData.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

#include "pduapi/core/CAppReadWindow.h"
#include "pduapi/doip/AWorkerThread.h"
#include "pduapi/doip/wire/DoIPWire.h"

namespace kr7 {

enum TcpState : int {
  TCP_STATE_INIT = 1,
  TCP_STATE_CREATED = 2,
  TCP_STATE_CONNECTED = 3,
  TCP_STATE_CLOSED = 4,
  TCP_STATE_BROKEN = 5,
};

class ATCPClientSocket : public AWorkerThread {
 public:
  static constexpr std::size_t kRecvChunk = 1024;
  static constexpr unsigned kDefaultConnectTimeoutMs = 5000;
  // Consecutive unexpected receive errors after which the connection is given up.
  static constexpr int kMaxReceiveErrors = 100;

  explicit ATCPClientSocket(const doip::IpAddress& remote, std::uint16_t remotePort = doip::kTcpPort);
  ~ATCPClientSocket() override;

  bool CreateSocket();
  // Connects to the remote address within the time limit.
  virtual bool Connect(unsigned timeoutMs = kDefaultConnectTimeoutMs);
  bool Send(const std::uint8_t* bytes, std::size_t count);
  // Starts the receive thread (once).
  bool startReceiving() { return startThread(nullptr); }
  // Shuts the connection down, ends the receive thread, closes the socket.
  void close();
  // close, then back to TCP_STATE_INIT.
  void disconnect();

  // Reads and handles what has arrived, on the calling thread, unless another
  // thread is reading the socket right now. An application that polls for its
  // answer reads it itself this way, without waiting for the receive thread
  // to wake up. True when bytes were handled.
  bool receiveNow();

  // Work that a receive callback asks for, run by the receiving thread once the
  // frames of one read are dispatched and no lock of the socket is held.
  // False (nothing queued) when the caller is not handling received bytes.
  static bool runAfterReceive(std::function<void()> work);

  int getState() const noexcept { return m_state.load(); }
  int getLastError() const noexcept { return m_lastError.load(); }
  int getHandle() const noexcept { return m_socket.load(); }
  const doip::IpAddress& getRemoteAddress() const noexcept { return m_remote; }
  std::uint16_t getRemotePort() const noexcept { return m_remotePort; }

 protected:
  void Execute(void* arg) override;
  virtual void OnData(const std::uint8_t* bytes, std::size_t count) = 0;
  virtual void OnClosed(bool peerClosed) = 0;
  // The receive thread takes the connection back: the application that read
  // it itself has not done so for a while (on the receive thread, no lock held).
  virtual void OnApplicationReadsEnded() {}
  // Marks the connection unusable for sending and wakes the receive thread.
  void markBroken(bool shutdownSocket);
  std::atomic<int> m_state{TCP_STATE_INIT};

 private:
  // One read; `reading` (the read lock) is let go while it waits.
  int Recv(std::uint8_t* buffer, std::size_t count, std::unique_lock<std::mutex>& reading);
  // The end of the connection or the error an application's read met, as the
  // result of Recv (0 or -1); false when there is none.
  bool takeDeferredEnd(int& result);
  // Hands bytes to OnData, then runs the work OnData asked for.
  void handleReceived(const std::uint8_t* bytes, std::size_t count);
  // True for a short time after a send, while the answer usually arrives,
  // unless an application reads its answers itself.
  bool answerDue() const noexcept;

  std::atomic<int> m_socket{-1};
  doip::IpAddress m_remote;
  std::uint16_t m_remotePort;
  std::atomic<int> m_lastError{0};
  std::mutex m_sendMutex;
  // When the last send ended (0: none yet); Recv yields instead of polling
  // for a while after it.
  std::atomic<std::uint64_t> m_sentUs{0};
  // One reader at a time, so the stream is handled in order: the receive
  // thread holds it while it reads and handles bytes (not while it waits),
  // receiveNow only tries it.
  std::mutex m_readMutex;
  // Held around an application's read, so close() never frees the
  // descriptor under it (the receive thread is joined instead).
  std::mutex m_appReadFdMutex;
  // An application polling its links reads what arrives itself (receiveNow).
  CAppReadWindow m_appRead;
  // The end of the connection (-1) or a receive error receiveNow met, for the
  // receive thread to act on (0: none).
  std::atomic<int> m_deferredError{0};
};

}  // namespace kr7
