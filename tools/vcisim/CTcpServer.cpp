/*
 * Implements the base server's socket work: listen() binds and starts the accept thread, which
 * polls in short steps, reaps finished connections and gives each accepted socket its own thread
 * running the derived serve(). Each connection thread shuts its socket down and sets done when
 * serve() returns, so a later accept step can join it and drop it. stop() clears the run flag
 * first, which ends the accept loop and every receive() within one step, then shuts down and joins
 * the remaining connections.
 */
#include "tools/vcisim/CTcpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace kr7::vcisim {

namespace {
// Poll step: how quickly a blocked thread notices stop().
constexpr int kStepMs = 100;
}  // namespace

CTcpServer::~CTcpServer() { stop(); }

bool CTcpServer::listen(const std::string& bindAddress, unsigned port, std::string& error) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, bindAddress.c_str(), &addr.sin_addr) != 1) {
    error = "not an IPv4 address: " + bindAddress;
    return false;
  }
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int one = 1;
  if (fd.get() < 0 || ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), 16) != 0) {
    error = "cannot listen on " + bindAddress + ":" + std::to_string(port) + ": " + std::strerror(errno);
    return false;
  }
  // With port 0 the kernel picks a free port; reading it back here makes port() report the real
  // one.
  socklen_t len = sizeof addr;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  m_port = ntohs(addr.sin_port);
  m_bindAddress = bindAddress;
  m_listen = std::move(fd);
  // Set before the thread starts, since acceptLoop exits at once while the flag is false.
  m_run = true;
  m_acceptThread = std::thread(&CTcpServer::acceptLoop, this);
  return true;
}

void CTcpServer::stop() {
  m_run = false;
  // Joining the accept thread first means no connection can be added after the list is taken
  // below.
  if (m_acceptThread.joinable()) m_acceptThread.join();
  std::list<std::unique_ptr<Connection>> connections;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Shutdown wakes a serve() blocked in a read; the joins happen after the lock is released.
    for (auto& c : m_connections) ::shutdown(c->fd.get(), SHUT_RDWR);
    connections.swap(m_connections);
  }
  for (auto& c : connections)
    if (c->thread.joinable()) c->thread.join();
  m_listen.reset();
}

void CTcpServer::reapFinished() {
  std::list<std::unique_ptr<Connection>> finished;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_connections.begin(); it != m_connections.end();) {
      // done is set only after serve() has returned, so the join below waits at most for the
      // thread's last steps.
      if ((*it)->done.load()) {
        finished.push_back(std::move(*it));
        it = m_connections.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : finished) c->thread.join();
}

void CTcpServer::acceptLoop() {
  while (m_run.load()) {
    reapFinished();
    pollfd p{m_listen.get(), POLLIN, 0};
    if (::poll(&p, 1, kStepMs) <= 0) continue;
    sockaddr_in peerAddr{};
    socklen_t len = sizeof peerAddr;
    platform::UniqueFd fd(::accept4(m_listen.get(), reinterpret_cast<sockaddr*>(&peerAddr), &len, SOCK_CLOEXEC));
    if (fd.get() < 0) continue;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &peerAddr.sin_addr, text, sizeof text);
    const std::string peer = std::string(text) + ":" + std::to_string(ntohs(peerAddr.sin_port));
    std::lock_guard<std::mutex> lock(m_mutex);
    // At the limit the accepted socket is dropped at once.
    if (m_connections.size() >= kMaxConnections) continue;  // closed by fd's owner
    auto c = std::make_unique<Connection>();
    c->fd = std::move(fd);
    Connection* raw = c.get();
    // raw stays valid because the Connection is held in m_connections until its thread has been
    // joined.
    c->thread = std::thread([this, raw, peer] {
      serve(raw->fd.get(), peer);
      ::shutdown(raw->fd.get(), SHUT_RDWR);
      raw->done = true;
    });
    m_connections.push_back(std::move(c));
  }
}

ssize_t CTcpServer::receive(int fd, void* buffer, size_t size, int timeoutMs) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (m_run.load()) {
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, kStepMs);
    if (r < 0 && errno != EINTR) return -1;
    if (r > 0) {
      const ssize_t n = ::recv(fd, buffer, size, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      return n;
    }
    // The deadline is checked only after an empty step, so with timeoutMs 250 the call returns -1
    // after the third 100 ms step, and timeoutMs 0 still waits one step.
    if (std::chrono::steady_clock::now() >= deadline) return -1;
  }
  return -1;
}

bool CTcpServer::sendAll(int fd, const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE; partial sends
    // loop until every byte is out.
    const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace kr7::vcisim
