/*
 * Holds one TCP connection to a VCI and runs time-limited request and answer exchanges over it.
 * connect resolves the host and tries each address with a non-blocking socket until one connects,
 * keeping it in m_fd. It closes any earlier descriptor first. exchange sends a whole command with
 * sendAll, reads a whole reply with readAll and checks the reply with decodeAnswer.
 */
#include "locate/DeviceConnection.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace kr7::locate {

namespace {

using Clock = std::chrono::steady_clock;

// Returns the milliseconds left before the deadline, clamped to 0 once it has passed, so that a
// poll with this value only checks readiness and does not wait.
int leftMs(Clock::time_point deadline) noexcept {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// On failure returns an empty descriptor and sets error to the errno of socket or connect, to
// SO_ERROR after the wait, or to ETIMEDOUT when poll does not report the socket ready. limitMs
// applies to each address separately.
platform::UniqueFd connectOne(const addrinfo* ai, int limitMs, int& error) noexcept {
  platform::UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
  if (!fd) {
    error = errno;
    return {};
  }
  if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) == 0) return fd;
  if (errno == EINPROGRESS) {
    pollfd p{fd.get(), POLLOUT, 0};
    if (::poll(&p, 1, limitMs) == 1) {
      int soError = 0;
      socklen_t len = sizeof soError;
      ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soError, &len);
      if (soError == 0) return fd;
      error = soError;
    } else {
      error = ETIMEDOUT;
    }
  } else {
    error = errno;
  }
  return {};
}

}  // namespace

DeviceConnection::~DeviceConnection() { close(); }

int DeviceConnection::connect(const std::string& host, uint16_t port, int limitMs) noexcept {
  close();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  // A failed name resolution becomes EHOSTUNREACH. Otherwise error ends up holding the failure of
  // the last address tried.
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &list) != 0 || list == nullptr) return EHOSTUNREACH;
  int error = ECONNREFUSED;
  for (const addrinfo* ai = list; ai != nullptr && !m_fd; ai = ai->ai_next) m_fd = connectOne(ai, limitMs, error);
  ::freeaddrinfo(list);
  if (!m_fd) return error;
  const int one = 1;
  ::setsockopt(m_fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return 0;
}

bool DeviceConnection::sendAll(const uint8_t* data, size_t size, int limitMs) noexcept {
  const auto deadline = Clock::now() + std::chrono::milliseconds(limitMs);
  size_t done = 0;
  while (done < size) {
    pollfd p{m_fd.get(), POLLOUT, 0};
    if (::poll(&p, 1, leftMs(deadline)) != 1) return false;
    // MSG_NOSIGNAL makes a peer that has gone away produce an error return instead of SIGPIPE.
    const ssize_t n = ::send(m_fd.get(), data + done, size - done, MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool DeviceConnection::readAll(uint8_t* data, size_t size, int limitMs) noexcept {
  const auto deadline = Clock::now() + std::chrono::milliseconds(limitMs);
  size_t done = 0;
  while (done < size) {
    const int left = leftMs(deadline);
    if (left <= 0) return false;
    pollfd p{m_fd.get(), POLLIN, 0};
    const int rc = ::poll(&p, 1, left);
    if (rc < 0 && errno == EINTR) continue;
    if (rc != 1) return false;
    const ssize_t n = ::recv(m_fd.get(), data + done, size - done, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    // A return of 0 means the peer closed the connection before the whole reply arrived.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool DeviceConnection::exchange(const CommandMessage& request, CommandAnswer& answer, int limitMs) noexcept {
  if (!m_fd) return false;
  if (!sendAll(request.data(), request.size(), limitMs)) return false;
  CommandMessage reply{};
  if (!readAll(reply.data(), reply.size(), limitMs)) return false;
  // The command word sits big-endian at bytes 4 to 7. Example: command 3 expects 0x80000003 in the
  // answer. sendAll and readAll each get the full limitMs.
  const uint32_t expected = loadBe32(request.data() + 4) | kAnswerBit;
  return decodeAnswer(reply.data(), reply.size(), expected, answer) == AnswerStatus::Ok;
}

void DeviceConnection::shutdown() noexcept {
  if (m_fd) ::shutdown(m_fd.get(), SHUT_RDWR);
}

void DeviceConnection::close() noexcept { m_fd.reset(); }

}  // namespace kr7::locate
