/*
 * Carries messages over one TCP connection, each framed by a length header. open resolves the host
 * and connects within a time limit, and adopt takes a connected descriptor; both end in attach,
 * which publishes the socket. Sends are staged in a buffer and flushed with non-blocking writes
 * under m_sendMutex. Receives read into a 64 KiB buffer that CVciFrameReader cuts into frames. The
 * socket is shared through counted handles from acquire(), so closeInternal from any thread only
 * unhooks it and shuts it down. Any send, receive or keep-alive failure that closes the channel
 * leaves isConnected false.
 */
#include "pduapi/vci/CCommLibChannel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "pduapi/core/CLog.h"
#include "platform/Clock.h"
#include "platform/UniqueFd.h"

namespace kr7 {

// One connected socket. Users hold a reference while they work on it; the
// descriptor is closed when the last reference goes, so a thread waiting in
// poll() never sees its descriptor number reused under it.
struct CCommLibChannel::Socket {
  // fd copies the descriptor once, so it can be read without touching the owner; it stays valid
  // until the owner goes with the last reference.
  explicit Socket(platform::UniqueFd f) : owner(std::move(f)), fd(owner.get()) {}
  platform::UniqueFd owner;
  const int fd;
};

namespace {

constexpr std::size_t kRxBufferSize = 64 * 1024;

using SteadyClock = std::chrono::steady_clock;

// Clamps to 0 once the deadline has passed, so the result can go straight to poll() and never
// becomes a negative, unlimited time-out.
int msLeft(SteadyClock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for one event on fd; 1 ready, 0 time-out, -1 error.
int waitFor(int fd, short events, int timeoutMs) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int rc = ::poll(&p, 1, timeoutMs);
    // An interrupted poll() starts over with the full time-out, so signals can lengthen the wait.
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return -1;
    // Any ready descriptor counts, including one that reports only an error or hang-up; the recv
    // or getsockopt that follows shows which.
    return rc == 1 ? 1 : 0;
  }
}

bool setNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL, 0);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Non-blocking connect within the time limit; keeps errno of the failure.
bool connectWithin(int fd, const sockaddr* addr, socklen_t len, int waitMs) {
  // A non-blocking connect normally gives EINPROGRESS; writability then means the attempt has
  // ended and SO_ERROR tells how, e.g. a refused port leaves ECONNREFUSED in errno.
  if (::connect(fd, addr, len) == 0) return true;
  if (errno != EINPROGRESS) return false;
  const int ready = waitFor(fd, POLLOUT, waitMs);
  if (ready <= 0) {
    if (ready == 0) errno = ETIMEDOUT;
    return false;
  }
  int err = 0;
  socklen_t errLen = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errLen) != 0) return false;
  if (err != 0) {
    errno = err;
    return false;
  }
  return true;
}

}  // namespace

CCommLibChannel::CCommLibChannel() : m_rx(kRxBufferSize) {}

CCommLibChannel::~CCommLibChannel() { close(); }

std::shared_ptr<CCommLibChannel::Socket> CCommLibChannel::acquire() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_socket;
}

bool CCommLibChannel::attach(int fd) {
  // Ownership is taken at once, so the descriptor is closed on the failing path as well.
  platform::UniqueFd owned(fd);
  if (!setNonBlocking(fd)) return false;
  const int one = 1;
  // A failed TCP_NODELAY or SO_LINGER option is only logged; the socket is used anyway.
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)
    KLOG_SYSERR(LogLevel::Debug, errno, "setsockopt(TCP_NODELAY)");
  const linger noLinger{0, 0};
  if (::setsockopt(fd, SOL_SOCKET, SO_LINGER, &noLinger, sizeof noLinger) != 0)
    KLOG_SYSERR(LogLevel::Debug, errno, "setsockopt(SO_LINGER)");
  auto sock = std::make_shared<Socket>(std::move(owned));
  // Buffered bytes and a half-read frame from an earlier connection are discarded before the new
  // socket is published.
  m_reader.reset();
  m_rxBegin = m_rxEnd = 0;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_socket = std::move(sock);
    // Socket and connected flag change together under m_mutex, as closeInternal clears them.
    m_connected.store(true, std::memory_order_release);
  }
  return true;
}

int CCommLibChannel::open(const std::string& host, unsigned port, int connectWaitMs) {
  // Any earlier connection is closed first, even when the new one then fails.
  close();
  m_created = static_cast<std::int64_t>(platform::monotonicMillis());
  addrinfo hints{};
  // AF_UNSPEC lets the name resolve to IPv4 and IPv6 addresses; they are tried in resolver order
  // until one connects.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  const int gai = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (gai != 0) {
    KLOG_ERROR("getaddrinfo error:: [%s]", ::gai_strerror(gai));
    return -1;
  }
  platform::UniqueFd fd;
  int lastErr = 0;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    fd.reset(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
    if (!fd) {
      lastErr = errno;
      continue;
    }
    if (connectWithin(fd.get(), ai->ai_addr, ai->ai_addrlen, connectWaitMs)) break;
    // Only the last failure's errno is kept and reported, e.g. ETIMEDOUT when the last address did
    // not answer in time.
    lastErr = errno;
    fd.reset();
  }
  ::freeaddrinfo(list);
  if (!fd) {
    errno = lastErr;
    return -1;
  }
  return attach(fd.release()) ? 0 : -1;
}

int CCommLibChannel::adopt(int fd) {
  close();
  m_created = static_cast<std::int64_t>(platform::monotonicMillis());
  // A negative descriptor still leaves the channel closed.
  if (fd < 0) return -1;
  return attach(fd) ? 0 : -1;
}

int CCommLibChannel::setKeepAlive(bool on, int idleSeconds, int intervalSeconds) {
  const auto sock = acquire();
  if (!sock) return -1;
  const int enable = on ? 1 : 0;
  const linger noLinger{0, 0};
  // With on false, only SO_KEEPALIVE and SO_LINGER are set and the idle and interval times are
  // skipped.
  const bool ok =
      ::setsockopt(sock->fd, SOL_SOCKET, SO_KEEPALIVE, &enable, sizeof enable) == 0 &&
      ::setsockopt(sock->fd, SOL_SOCKET, SO_LINGER, &noLinger, sizeof noLinger) == 0 &&
      (!on || (::setsockopt(sock->fd, IPPROTO_TCP, TCP_KEEPIDLE, &idleSeconds, sizeof idleSeconds) == 0 &&
               ::setsockopt(sock->fd, IPPROTO_TCP, TCP_KEEPINTVL, &intervalSeconds, sizeof intervalSeconds) == 0));
  if (!ok) {
    KLOG_SYSERR(LogLevel::Debug, errno, "setsockopt(SO_KEEPALIVE)");
    // Any failed option closes the channel, so it must be opened again before further use.
    closeInternal();
    return -1;
  }
  return 0;
}

bool CCommLibChannel::flush(const Socket& sock) {
  int done = 0;
  // One deadline covers the whole flush, not each write.
  const auto deadline = SteadyClock::now() + std::chrono::milliseconds(kSendWaitMs);
  bool ok = true;
  while (done < m_fill) {
    const ssize_t n =
        ::send(sock.fd, m_staging.get() + done, static_cast<std::size_t>(m_fill - done), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      if (n > m_fill - done) {
        KLOG_ERROR("SOCKET ERROR - bufferLen %d becomes less then bytes send %d [%d]", m_fill - done,
                   static_cast<int>(n), 0);
        break;
      }
      done += static_cast<int>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const int left = msLeft(deadline);
      if (left > 0 && waitFor(sock.fd, POLLOUT, left) == 1) continue;
      // A socket that stays full until the deadline is reported as ETIMEDOUT.
      errno = ETIMEDOUT;
    }
    KLOG_ERROR("SOCKET ERROR - trying to send %d bytes - error:%d %d", m_fill - done, static_cast<int>(n), errno);
    ok = false;
    break;
  }
  // The staged bytes are dropped even on failure; send then closes the channel.
  m_fill = 0;
  return ok;
}

int CCommLibChannel::send(std::size_t length, const std::uint8_t* data) {
  if (!isConnected()) return -1;
  const auto sock = acquire();
  if (!sock) return -1;
  // The length must fit the 32-bit header; a zero-length message needs no data and sends the
  // header alone.
  if (length > 0xFFFFFFFFu || (length > 0 && data == nullptr)) return -1;
  // Held across header and payload, so the bytes of two messages never interleave on the wire.
  std::lock_guard<std::mutex> lock(m_sendMutex);
  if (!m_staging) m_staging = std::make_unique<std::uint8_t[]>(kStagingSize);
  // Most significant byte first: a length of 300 gives 00 00 01 2C.
  const std::uint8_t header[kVciFrameHeaderSize] = {
      static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
      static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  // Header then payload, in pieces that fit the staging buffer.
  const std::uint8_t* parts[2] = {header, data};
  const std::size_t sizes[2] = {sizeof header, length};
  bool ok = true;
  for (int p = 0; p < 2 && ok; ++p) {
    std::size_t off = 0;
    while (off < sizes[p] && ok) {
      // The buffer is flushed when full and once more at the end, so a message longer than
      // kStagingSize goes out in several flushes.
      if (m_fill == static_cast<int>(kStagingSize)) ok = flush(*sock);
      if (!ok) break;
      const std::size_t room = kStagingSize - static_cast<std::size_t>(m_fill);
      const std::size_t n = std::min(room, sizes[p] - off);
      std::memcpy(m_staging.get() + m_fill, parts[p] + off, n);
      m_fill += static_cast<int>(n);
      off += n;
    }
  }
  if (ok) ok = flush(*sock);
  if (!ok) {
    closeInternal();
    return -1;
  }
  return 0;
}

int CCommLibChannel::receive(int mode, std::vector<std::uint8_t>& payload, std::unique_lock<std::mutex>* reading) {
  const auto sock = acquire();
  // Returns the payload size for a frame, otherwise one of the kRecv codes; a closed channel gives
  // kRecvClosed at once.
  if (!sock || !isConnected()) return kRecvClosed;
  const int headerWait = mode == kModeWait ? kHeaderWaitMs : 0;
  SteadyClock::time_point payloadDeadline{};
  bool payloadTimed = false;
  for (;;) {
    // Frames already buffered come first.
    if (m_rxBegin < m_rxEnd || m_reader.failed()) {
      std::size_t used = 0;
      const auto r =
          m_reader.consume(std::span<const std::uint8_t>(m_rx.data() + m_rxBegin, m_rxEnd - m_rxBegin), used);
      m_rxBegin += used;
      // When every buffered byte is used, both indexes go back to 0 so the next recv has the whole
      // buffer.
      if (m_rxBegin == m_rxEnd) m_rxBegin = m_rxEnd = 0;
      if (r == CVciFrameReader::Result::TooLarge) {
        KLOG_ERROR("CCommLibChannel::receive: frame length %u exceeds the maximum %u, connection closed",
                   m_reader.announcedLength(), kVciMaxFrameLength);
        closeInternal();
        return kRecvError;
      }
      if (r == CVciFrameReader::Result::Frame) {
        m_reader.take(payload);
        return static_cast<int>(payload.size());
      }
    }
    // Bytes already waiting are taken at once; the wait is only for an empty
    // socket, so a peer that sends fast is read without a poll per chunk.
    const ssize_t n = ::recv(sock->fd, m_rx.data() + m_rxEnd, m_rx.size() - m_rxEnd, MSG_DONTWAIT);
    if (n > 0) {
      m_rxEnd += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) {
      KLOG_DEBUG("Socket closed normally");
      closeInternal();
      return kRecvClosed;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      // Another thread already closed the channel: this counts as closed, not as an error.
      if (!isConnected()) return kRecvClosed;
      if (errno == ECONNRESET || errno == EPIPE) {
        KLOG_DEBUG("Socket reset by peer");
        closeInternal();
        return kRecvClosed;
      }
      // Other errors are returned with the connection left open.
      return kRecvError;
    }
    if (mode == kModeNoWait) return kRecvNothing;
    int waitMs = headerWait;
    // Between frames each wait gets kHeaderWaitMs; once a payload has begun, all waits in this
    // call share one kPayloadWaitMs deadline set at the first of them.
    if (m_reader.inPayload()) {
      if (!payloadTimed) {
        payloadDeadline = SteadyClock::now() + std::chrono::milliseconds(kPayloadWaitMs);
        payloadTimed = true;
      }
      waitMs = msLeft(payloadDeadline);
    }
    // The caller's read lock is released only for a real wait, so others can read meanwhile; with
    // no time left poll() checks once while it is held.
    if (reading != nullptr && waitMs > 0) reading->unlock();
    const int ready = waitMs >= 0 ? waitFor(sock->fd, POLLIN, waitMs) : 0;
    if (reading != nullptr && !reading->owns_lock()) reading->lock();
    // A poll() error after the channel has closed is reported as nothing received.
    if (ready < 0) return isConnected() ? kRecvError : kRecvNothing;
    if (ready == 0) {
      if (!m_reader.inPayload()) return kRecvNothing;
      // A payload cut off midway leaves the stream inside a frame, so the channel is closed.
      KLOG_ERROR("CCommLibChannel::receive: payload incomplete after %d ms (%u bytes announced)", kPayloadWaitMs,
                 m_reader.announcedLength());
      closeInternal();
      return kRecvError;
    }
  }
}

void CCommLibChannel::closeInternal() {
  std::shared_ptr<Socket> sock;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // After the swap acquire() finds no socket, while holders keep their reference until they
    // finish.
    sock.swap(m_socket);
    m_connected.store(false, std::memory_order_release);
  }
  // Wakes a thread waiting on the socket; the descriptor itself is closed by
  // whoever drops the last reference.
  if (sock) ::shutdown(sock->fd, SHUT_RDWR);
}

int CCommLibChannel::close() {
  closeInternal();
  // Taking the send lock waits for a send in progress before its staging buffer is freed.
  std::lock_guard<std::mutex> lock(m_sendMutex);
  m_staging.reset();
  m_fill = 0;
  return 0;
}

unsigned CCommLibChannel::localPort() const {
  const auto sock = acquire();
  if (!sock) return 0;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(sock->fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  // Only IPv4 and IPv6 sockets give a port; anything else, or no socket, gives 0.
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

}  // namespace kr7
