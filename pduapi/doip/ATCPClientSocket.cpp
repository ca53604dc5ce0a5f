#include "pduapi/doip/ATCPClientSocket.h"
#include "platform/UniqueFd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "pduapi/core/CLog.h"
#include "pduapi/core/CSocketTrace.h"
#include "platform/Clock.h"

namespace kr7 {

namespace {
// Longest a single send may block on a peer that does not read.
constexpr int kSendTimeoutMs = 5000;
// Receive poll interval: the thread notices a stop request at least this often.
constexpr int kRecvPollMs = 200;
}  // namespace

ATCPClientSocket::ATCPClientSocket(const doip::IpAddress& remote, std::uint16_t remotePort)
    : m_remote(remote), m_remotePort(remotePort) {}

ATCPClientSocket::~ATCPClientSocket() { close(); }

bool ATCPClientSocket::CreateSocket() {
  if (m_socket.load() >= 0) {
    m_lastError = EACCES;
    return false;
  }
  if (m_state.load() == TCP_STATE_CONNECTED) {
    m_lastError = EISCONN;
    return false;
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    m_lastError = errno;
    return false;
  }
  socket_trace::CSocketTrace::get().socketCreated(fd, socket_trace::SocketKind::Tcp);
  KLOG_TRACE("ATCPClientSocket::CreateSocket: opened socket %d", fd);
  int one = 1;
  if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
    KLOG_SYSERR(LogLevel::Error, errno, "setsockopt(TCP_NODELAY)");
  }
  // Linux counterpart of acknowledging every segment.
  if (setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one) != 0) {
    KLOG_SYSERR(LogLevel::Error, errno, "%s: WSAIoctl(SIO_TCP_SET_ACK_FREQUENCY=1) failed",
                "ATCPClientSocket::CreateSocket");
  } else {
    KLOG_DEBUG("%s: WSAIoctl(SIO_TCP_SET_ACK_FREQUENCY=1)", "ATCPClientSocket::CreateSocket");
  }
  timeval tv{kSendTimeoutMs / 1000, (kSendTimeoutMs % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  m_socket = fd;
  m_deferredError = 0;
  m_appRead.clear();
  m_state = TCP_STATE_CREATED;
  return true;
}

bool ATCPClientSocket::Connect(unsigned timeoutMs) {
  const int fd = m_socket.load();
  if (fd < 0) {
    m_lastError = ENOTSOCK;
    return false;
  }
  if (m_state.load() == TCP_STATE_CONNECTED) {
    m_lastError = EISCONN;
    return false;
  }
  if (m_remote.ipVersion != 4) {
    m_lastError = EAFNOSUPPORT;
    return false;
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(m_remotePort);
  sa.sin_addr.s_addr = m_remote.toInAddr();
  const int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  int err = rc == 0 ? 0 : errno;
  if (rc != 0 && err == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) {
        err = ETIMEDOUT;
        break;
      }
      const int pr = ::poll(&p, 1, static_cast<int>(left));
      if (pr < 0 && errno == EINTR) continue;
      if (pr <= 0) {
        err = pr == 0 ? ETIMEDOUT : errno;
        break;
      }
      socklen_t len = sizeof err;
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      break;
    }
  }
  fcntl(fd, F_SETFL, flags);
  socket_trace::CSocketTrace::get().connectPassed(fd, m_remote.toString(), m_remotePort, err == 0 ? 0 : -1);
  if (err != 0) {
    m_lastError = err;
    KLOG_DEBUG("ATCPClientSocket::Connect(%s:%u) failed: %d (%s)", m_remote.toSocketText().c_str(), m_remotePort, err,
               strerror(err));
    return false;
  }
  m_state = TCP_STATE_CONNECTED;
  return true;
}

bool ATCPClientSocket::Send(const std::uint8_t* bytes, std::size_t count) {
  std::lock_guard lock(m_sendMutex);
  const int fd = m_socket.load();
  if (fd < 0) {
    KLOG_ERROR("ATCPClientSocket::Send() failed: socket not (yet) created");
    m_lastError = ENOTSOCK;
    return false;
  }
  if (m_state.load() != TCP_STATE_CONNECTED) {
    KLOG_ERROR("ATCPClientSocket::Send() failed: socket not connected");
    m_lastError = ENOTCONN;
    return false;
  }
  std::size_t done = 0;
  while (done < count) {
    const ssize_t n = ::send(fd, bytes + done, count - done, MSG_NOSIGNAL);
    socket_trace::CSocketTrace::get().sendPassed(fd, bytes + done, count - done, n);
    if (n < 0) {
      if (errno == EINTR) continue;
      m_lastError = errno;
      KLOG_SYSERR(LogLevel::Error, errno, "ATCPClientSocket::Send(): send() failed");
      m_state = TCP_STATE_BROKEN;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  m_sentUs.store(platform::monotonicMicros(), std::memory_order_relaxed);
  return true;
}

namespace {
// Long enough for a round trip on loopback or a LAN at its 99th percentile.
constexpr std::uint64_t kAnswerWindowUs = 200;

bool wouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }
// m_deferredError for a peer that closed the connection.
constexpr int kDeferredEof = -1;
}  // namespace

bool ATCPClientSocket::answerDue() const noexcept {
  const std::uint64_t sent = m_sentUs.load(std::memory_order_relaxed);
  return sent != 0 && platform::monotonicMicros() - sent < kAnswerWindowUs && m_appRead.quietUs() == 0;
}

bool ATCPClientSocket::takeDeferredEnd(int& result) {
  const int deferred = m_deferredError.exchange(0);
  if (deferred == 0) return false;
  if (deferred == kDeferredEof) {
    result = 0;
  } else {
    m_lastError = deferred;
    result = -1;
  }
  return true;
}

int ATCPClientSocket::Recv(std::uint8_t* buffer, std::size_t count, std::unique_lock<std::mutex>& reading) {
  const int fd = m_socket.load();
  if (fd < 0) {
    m_lastError = EBADF;
    return -1;
  }
  if (int ended = 0; takeDeferredEnd(ended)) return ended;
  if (const std::uint64_t quiet = m_appRead.quietUs(); quiet != 0) {
    reading.unlock();
    std::this_thread::sleep_for(std::chrono::microseconds(quiet));
    if (m_appRead.quietUs() == 0) OnApplicationReadsEnded();
    reading.lock();
    m_lastError = ETIMEDOUT;
    return -1;
  }
  // Bytes already waiting are taken at once; the poll is only for an empty
  // socket (a peer that sends fast is read without a poll per chunk). Just
  // after a send the answer is awaited with yields: a peer on the same host or
  // network answers within tens of microseconds, and a wake-up from poll()
  // costs about as much again. While waiting the read lock is let go, so an
  // application may read its answer itself.
  ssize_t n = ::recv(fd, buffer, count, MSG_DONTWAIT);
  while (n < 0 && wouldBlock(errno) && answerDue() && isRunning()) {
    reading.unlock();
    std::this_thread::yield();
    reading.lock();
    n = ::recv(fd, buffer, count, MSG_DONTWAIT);
  }
  if (n < 0 && wouldBlock(errno)) {
    reading.unlock();
    pollfd p{fd, POLLIN, 0};
    const int pr = ::poll(&p, 1, kRecvPollMs);
    const int pollErr = errno;
    reading.lock();
    if (pr == 0) {
      m_lastError = ETIMEDOUT;
      return -1;
    }
    if (pr < 0) {
      m_lastError = pollErr;
      return -1;
    }
    if (int ended = 0; takeDeferredEnd(ended)) return ended;
    n = ::recv(fd, buffer, count, MSG_DONTWAIT);
  }
  const int err = errno;
  // An empty read after the poll: an application took the bytes first.
  if (n < 0 && wouldBlock(err)) {
    m_lastError = ETIMEDOUT;
    return -1;
  }
  socket_trace::CSocketTrace::get().recvPassed(fd, buffer, count, n);
  if (n < 0) {
    m_lastError = err;
    return -1;
  }
  return static_cast<int>(n);
}

namespace {
// Where the work asked for while received bytes are handled on this thread
// goes (null when this thread is not handling received bytes).
thread_local std::vector<std::function<void()>>* t_afterReceive = nullptr;
}  // namespace

bool ATCPClientSocket::runAfterReceive(std::function<void()> work) {
  if (t_afterReceive == nullptr) return false;
  t_afterReceive->push_back(std::move(work));
  return true;
}

void ATCPClientSocket::handleReceived(const std::uint8_t* bytes, std::size_t count) {
  std::vector<std::function<void()>> work;
  t_afterReceive = &work;
  OnData(bytes, count);
  // Wakes asked for while this work runs take the ordinary way.
  t_afterReceive = nullptr;
  for (auto& w : work) w();
}

bool ATCPClientSocket::receiveNow() {
  // Not from within the handling of received bytes (a callback of OnData).
  if (t_afterReceive != nullptr) return false;
  // The end of the connection is the receive thread's to handle.
  if (m_state.load() != TCP_STATE_CONNECTED || m_deferredError.load() != 0 || !isRunning()) return false;
  // Marked even when the receive thread has the connection just now: it
  // leaves it to the polling application after what is in its hands.
  m_appRead.mark();
  std::unique_lock reading(m_readMutex, std::try_to_lock);
  if (!reading.owns_lock() || m_deferredError.load() != 0) return false;
  bool handled = false;
  std::uint8_t buf[kRecvChunk];
  while (m_state.load() == TCP_STATE_CONNECTED) {
    int fd = -1;
    ssize_t n = -1;
    int err = 0;
    {
      std::lock_guard appRead(m_appReadFdMutex);
      fd = m_socket.load();
      if (fd < 0) break;
      n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      err = errno;
    }
    if (n < 0 && (wouldBlock(err) || err == EINTR)) break;
    socket_trace::CSocketTrace::get().recvPassed(fd, buf, sizeof buf, n);
    if (n <= 0) {
      // Passed on to the receive thread (a reset is reported only once).
      m_deferredError.store(n == 0 ? kDeferredEof : err);
      m_appRead.clear();
      break;
    }
    handleReceived(buf, static_cast<std::size_t>(n));
    handled = true;
    if (static_cast<std::size_t>(n) < sizeof buf) break;
  }
  return handled;
}

void ATCPClientSocket::Execute(void*) {
  std::uint8_t buf[kRecvChunk];
  bool peerClosed = false;
  int errorsInRow = 0;
  while (isRunning()) {
    int n = 0;
    {
      std::unique_lock reading(m_readMutex);
      n = Recv(buf, sizeof buf, reading);
      if (n > 0) handleReceived(buf, static_cast<std::size_t>(n));
    }
    if (n > 0) {
      errorsInRow = 0;
      continue;
    }
    if (n == 0) {
      if (isRunning()) KLOG_INFO("ATCPClientSocket::Recv(): recv() returned EOF");
      m_state = TCP_STATE_BROKEN;
      peerClosed = true;
      break;
    }
    const int err = m_lastError.load();
    if (err == ETIMEDOUT) continue;  // poll interval passed; check the run state
    if (err == EINTR) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    KLOG_SYSERR(LogLevel::Error, err, "ATCPClientSocket::Recv(): recv() failed");
    if (err == ENETDOWN || err == ENETRESET || err == ECONNABORTED || err == ECONNRESET || err == ESHUTDOWN ||
        err == ENOTCONN || err == EBADF || err == EPIPE || err == ENOTSOCK) {
      m_state = TCP_STATE_BROKEN;
      break;
    }
    // Any other error: pause, and give up when it persists.
    if (++errorsInRow >= kMaxReceiveErrors) {
      m_state = TCP_STATE_BROKEN;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  OnClosed(peerClosed);
}

void ATCPClientSocket::markBroken(bool shutdownSocket) {
  m_state = TCP_STATE_BROKEN;
  const int fd = m_socket.load();
  if (shutdownSocket && fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

void ATCPClientSocket::close() {
  const int fd = m_socket.load();
  if (fd >= 0 && ::shutdown(fd, SHUT_RDWR) != 0 && errno != ENOTCONN) {
    KLOG_SYSERR(LogLevel::Error, errno, "shutdown(%d, SD_BOTH) failed", fd);
  }
  // The receive thread is woken by the shutdown; only then is the descriptor closed.
  closeThread();
  std::lock_guard lock(m_sendMutex);
  // No application is in a read through receiveNow when the descriptor goes.
  std::lock_guard appRead(m_appReadFdMutex);
  if (platform::UniqueFd old(m_socket.exchange(-1)); old) {
    const int closed = old.get();
    old.reset();
    socket_trace::CSocketTrace::get().closePassed(closed, 0);
    m_lastError = 0;
    m_state = TCP_STATE_CLOSED;
  }
}

void ATCPClientSocket::disconnect() {
  close();
  m_state = TCP_STATE_INIT;
}

}  // namespace kr7
