// The q7nCommLib transport: one TCP connection to a VCI (or to a local
// protocol-layer process) carrying length-prefixed frames, one VCI message
// per frame.
//
// Sends go through a 10240-byte staging buffer so that the length prefix and
// a short payload leave in one socket write; Nagle is off. Sends from several
// threads are serialised here as well as by the module's send lock; receive is
// called by one thread (the module's read thread). close() may run while that
// thread waits: it shuts the socket down, which wakes the wait, and the
// descriptor is released when the last user has left.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pduapi/vci/CVciFrameReader.h"

namespace kr7 {

class CCommLibChannel {
 public:
  static constexpr std::size_t kStagingSize = 10240;
  static constexpr int kHeaderWaitMs = 700;    // mode 3 wait for the start of a frame
  static constexpr int kPayloadWaitMs = 6000;  // wait for the rest of an announced payload
  static constexpr int kConnectWaitMs = 5000;  // default time limit of open()
  static constexpr int kSendWaitMs = 5000;     // a peer that takes nothing this long is gone

  // receive modes
  static constexpr int kModePoll = 0;
  static constexpr int kModeNoWait = 1;  // only what has arrived; a partial frame stays buffered
  static constexpr int kModeWait = 3;

  // receive results besides a payload length
  static constexpr int kRecvNothing = 0;
  static constexpr int kRecvError = -1;
  static constexpr int kRecvClosed = -8;

  CCommLibChannel();
  ~CCommLibChannel();
  CCommLibChannel(const CCommLibChannel&) = delete;
  CCommLibChannel& operator=(const CCommLibChannel&) = delete;

  // Connects to host (name or IPv4/IPv6 text) and port, trying the resolved
  // addresses in order, each within connectWaitMs. 0 on success, -1 on failure.
  int open(const std::string& host, unsigned port, int connectWaitMs = kConnectWaitMs);
  // Takes an already connected socket (a server's accepted connection); the
  // channel owns it from now on. 0 on success, -1 (socket closed) otherwise.
  int adopt(int fd);
  // SO_KEEPALIVE with idle and interval times in seconds, linger off.
  // On failure the socket is closed and -1 returned.
  int setKeepAlive(bool on, int idleSeconds, int intervalSeconds);
  // Writes one frame: the 4-byte length, then the payload. 0 when the whole
  // frame was handed to the socket, -1 otherwise (a socket error also closes
  // the channel).
  int send(std::size_t length, const std::uint8_t* data);
  // One frame's payload into `payload`: its length (> 0); 0 when nothing (or
  // a zero-length frame) arrived within the wait; -1 on a read error, a
  // payload that did not arrive in full within kPayloadWaitMs or a length
  // above kVciMaxFrameLength (these close the channel, as the stream position
  // is lost); -8 when the peer closed or reset the connection or the channel
  // is closed. Mode 3 waits kHeaderWaitMs for the start of a frame, any other
  // mode only polls. Header bytes that arrived before a wait ran out are kept.
  // kModeNoWait never waits, not even for the rest of a payload. `reading`,
  // the caller's read lock (one reader at a time), is let go while waiting.
  int receive(int mode, std::vector<std::uint8_t>& payload, std::unique_lock<std::mutex>* reading = nullptr);
  // Shuts the connection down and frees the staging buffer. Always 0.
  int close();

  bool isConnected() const noexcept { return m_connected.load(std::memory_order_acquire); }
  // Local port of the connection (0 when closed); for tests and logs.
  unsigned localPort() const;

 private:
  struct Socket;
  std::shared_ptr<Socket> acquire() const;
  void closeInternal();
  bool flush(const Socket& sock);
  bool attach(int fd);

  mutable std::mutex m_mutex;  // guards m_socket
  std::shared_ptr<Socket> m_socket;
  std::atomic<bool> m_connected{false};
  std::int64_t m_created = 0;

  std::mutex m_sendMutex;  // staging buffer
  std::unique_ptr<std::uint8_t[]> m_staging;
  int m_fill = 0;
  // No spinning read after a send (as the DoIP socket does): a VCI streams
  // monitor blocks besides the answers, and a spinning reader took the
  // processor from the trace writer (round trips with CanTrace on went to
  // 3.7 times those without; polling: 0.9).

  // receive side, used by the one reading thread
  CVciFrameReader m_reader;
  std::vector<std::uint8_t> m_rx;
  std::size_t m_rxBegin = 0;
  std::size_t m_rxEnd = 0;
};

}  // namespace kr7
