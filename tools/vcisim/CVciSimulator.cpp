/*
 * Runs the simulator's listening side: start() opens the VCI socket and, when a control port is
 * set, a control socket, each served by its own thread. The accept thread makes one CSimSession
 * per host connection and reaps sessions that have finished; the control thread applies each text
 * line it receives to the shared scenario and answers OK or ERR. The scenario is guarded by
 * m_scenarioMutex and the session list by m_sessionsMutex. stop() raises m_stop, signals the
 * eventfd both loops poll, joins them, then stops and joins every session.
 */
#include "tools/vcisim/CVciSimulator.h"
#include "platform/UniqueFd.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tools/vcisim/CSimSession.h"

namespace kr7::vcisim {
namespace {

// Longest single poll wait, so a loop sees m_stop within this time even without a wake-up.
constexpr int kSliceMs = 200;
// Limit on buffered control bytes that have no newline yet.
constexpr std::size_t kMaxControlLine = 4096;

// A listening TCP socket on exactly the given numeric address.
int listenOn(const std::string& address, unsigned port, unsigned& boundPort, std::string& error) {
  // AI_NUMERICHOST means no name lookup is done; only the first result is used.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  const int gai = ::getaddrinfo(address.c_str(), service.c_str(), &hints, &list);
  if (gai != 0) {
    error = "bad address '" + address + "': " + ::gai_strerror(gai);
    return -1;
  }
  // Non-blocking, so an accept4 after poll fails with EAGAIN instead of blocking if the connection
  // has already gone; owned closes the socket on each failure return below.
  platform::UniqueFd owned(::socket(list->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  const int fd = owned.get();
  if (fd < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    ::freeaddrinfo(list);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Keeps an IPv6 socket from also taking IPv4 connections on the same port.
  if (list->ai_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (::bind(fd, list->ai_addr, list->ai_addrlen) != 0 || ::listen(fd, 16) != 0) {
    error = "bind " + address + ":" + service + ": " + std::strerror(errno);
    ::freeaddrinfo(list);
    return -1;
  }
  ::freeaddrinfo(list);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  // Read back so a requested port 0 reports the port the kernel chose.
  boundPort = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                       : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  // Ownership of the descriptor passes to the caller.
  return owned.release();
}

}  // namespace

CVciSimulator::CVciSimulator(SimConfig config) : m_config(std::move(config)) {}

CVciSimulator::~CVciSimulator() { stop(); }

bool CVciSimulator::start(std::string& error) {
  // Already running: a second start() changes nothing.
  if (m_listenFd.valid()) return true;
  m_stop = false;
  m_listenFd.reset(listenOn(m_config.bindAddress, m_config.port, m_port, error));
  if (!m_listenFd) return false;
  // A negative control port means no control socket.
  if (m_config.controlPort >= 0) {
    m_controlFd.reset(
        listenOn(m_config.bindAddress, static_cast<unsigned>(m_config.controlPort), m_controlPort, error));
    if (!m_controlFd) {
      // Closing the main socket too leaves nothing half started, so start() can be retried.
      m_listenFd.reset();
      return false;
    }
  }
  m_wakeFd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  m_log.writef("vcisim listening on %s port %u", m_config.bindAddress.c_str(), m_port);
  if (m_controlFd.valid())
    m_log.writef("vcisim control socket on %s port %u", m_config.bindAddress.c_str(), m_controlPort);
  m_acceptThread = std::thread([this] { acceptLoop(); });
  if (m_controlFd.valid()) m_controlThread = std::thread([this] { controlLoop(); });
  return true;
}

void CVciSimulator::stop() {
  // Not started or already stopped: nothing to do.
  if (!m_listenFd) return;
  m_stop = true;
  const std::uint64_t one = 1;
  // The eventfd counter is never read back, so after this write it stays readable and every later
  // poll in both loops returns at once and sees m_stop.
  if (m_wakeFd.valid()) [[maybe_unused]]
    auto n = ::write(m_wakeFd.get(), &one, sizeof one);
  if (m_acceptThread.joinable()) m_acceptThread.join();
  if (m_controlThread.joinable()) m_controlThread.join();
  // Runs after both joins so no session can be added while all of them are being stopped.
  reapSessions(true);
  m_listenFd.reset();
  m_controlFd.reset();
  m_wakeFd.reset();
  m_log.write("vcisim stopped");
}

void CVciSimulator::reapSessions(bool all) {
  std::list<std::unique_ptr<CSimSession>> done;
  {
    std::lock_guard<std::mutex> lock(m_sessionsMutex);
    for (auto it = m_sessions.begin(); it != m_sessions.end();) {
      if (all || (*it)->finished()) {
        done.push_back(std::move(*it));
        it = m_sessions.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Stop is requested on every session before any is destroyed, so they wind down together rather
  // than one join at a time.
  for (auto& s : done) s->requestStop();
  done.clear();  // joins
}

void CVciSimulator::acceptLoop() {
  while (!m_stop) {
    pollfd p[2] = {{m_listenFd.get(), POLLIN, 0}, {m_wakeFd.get(), POLLIN, 0}};
    const int rc = ::poll(p, 2, kSliceMs);
    // Reaps on every slice, including time-outs and wake-ups.
    reapSessions(false);
    if (rc <= 0 || m_stop) continue;
    if (!(p[0].revents & POLLIN)) continue;
    const int fd = ::accept4(m_listenFd.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, 1 /* TCP_NODELAY */, &one, sizeof one);
    const auto id = static_cast<unsigned>(++m_accepted);
    auto session = std::make_unique<CSimSession>(*this, fd, id);
    CSimSession* raw = session.get();
    {
      std::lock_guard<std::mutex> lock(m_sessionsMutex);
      m_sessions.push_back(std::move(session));
    }
    // Started only after it is listed, and outside the lock.
    raw->start();
  }
}

std::string CVciSimulator::controlCommand(const std::string& line) {
  std::string error;
  if (!applyScenario(line, error)) return "ERR " + error;
  return "OK";
}

void CVciSimulator::controlLoop() {
  while (!m_stop) {
    pollfd p[2] = {{m_controlFd.get(), POLLIN, 0}, {m_wakeFd.get(), POLLIN, 0}};
    if (::poll(p, 2, kSliceMs) <= 0 || m_stop || !(p[0].revents & POLLIN)) continue;
    // Control clients are served one at a time; another waits in the backlog until this one
    // leaves.
    platform::UniqueFd client(::accept4(m_controlFd.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    const int fd = client.get();
    if (fd < 0) continue;
    m_log.write("control: client connected");
    std::string pending;
    bool open = true;
    while (open && !m_stop) {
      pollfd c[2] = {{fd, POLLIN, 0}, {m_wakeFd.get(), POLLIN, 0}};
      // POLLHUP and POLLERR are let through so recv returns 0 or -1 and ends the client.
      if (::poll(c, 2, kSliceMs) <= 0 || !(c[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[1024];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
      std::size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        // CR is stripped so CRLF lines work; for "a\r\nb" the reply is for "a" and "b" waits for
        // its newline.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::string reply = controlCommand(line) + "\n";
        m_log.writef("control: %s -> %s", line.c_str(), reply.substr(0, reply.size() - 1).c_str());
        // A failed send ends the client, but complete lines already buffered are still applied.
        if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) open = false;
      }
      // Checked after whole lines are taken out, so only an unterminated tail over 4096 bytes
      // drops the client.
      if (pending.size() > kMaxControlLine) {
        m_log.write("control: line too long, client dropped");
        open = false;
      }
    }
    client.reset();
    m_log.write("control: client gone");
  }
}

bool CVciSimulator::applyScenario(const std::string& text, std::string& error) {
  // Each scenario access takes m_scenarioMutex, since sessions and the control thread call these
  // at the same time.
  std::lock_guard<std::mutex> lock(m_scenarioMutex);
  return m_scenario.applyText(text, error);
}

bool CVciSimulator::loadScenarioFile(const std::string& path, std::string& error) {
  std::lock_guard<std::mutex> lock(m_scenarioMutex);
  return m_scenario.loadFile(path, error);
}

SimSettings CVciSimulator::settings() const {
  std::lock_guard<std::mutex> lock(m_scenarioMutex);
  return m_scenario.settings();
}

Bytes CVciSimulator::responseFor(const Bytes& request) const {
  std::lock_guard<std::mutex> lock(m_scenarioMutex);
  return m_scenario.responseFor(request);
}

std::vector<SimFaultRule> CVciSimulator::match(const SimEvent& event) {
  std::lock_guard<std::mutex> lock(m_scenarioMutex);
  return m_scenario.match(event);
}

std::size_t CVciSimulator::openConnections() const {
  std::lock_guard<std::mutex> lock(m_sessionsMutex);
  std::size_t n = 0;
  // Sessions already finished but not yet reaped are not counted.
  for (const auto& s : m_sessions)
    if (!s->finished()) ++n;
  return n;
}

}  // namespace kr7::vcisim
