/*
 * Runs the test HTTP server on one background thread: the constructor binds an ephemeral loopback
 * port and starts run, which polls the listening socket and a wake pipe and serves one accepted
 * connection at a time. serve reads up to the blank line ending the headers, records the request
 * line and headers under m_lock for requests(), then writes the handler's answer with
 * Content-Length and Connection: close. The destructor writes a byte to the wake pipe, which ends
 * run and cuts short a silent answer's wait, then joins before closing descriptors.
 */
#include "tests/locate/LoopbackHttpServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace kr7::test {

namespace {

// Port 0 from the zeroed address lets the kernel pick a free port, read back by getsockname; on
// any failure returns -1 and leaves port untouched.
int listenLoopback(unsigned& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

// The port was free a moment ago and has no listener once the socket is closed, so connecting to
// it is refused.
unsigned refusedPort() {
  unsigned port = 0;
  const int fd = listenLoopback(port);
  if (fd >= 0) ::close(fd);
  return port;
}

LoopbackHttpServer::LoopbackHttpServer(Handler handler) : m_handler(std::move(handler)) {
  m_listen = listenLoopback(m_port);
  if (::pipe2(m_wake, O_CLOEXEC) != 0) m_wake[0] = m_wake[1] = -1;
  m_thread = std::thread([this] { run(); });
}

// The thread is joined before closing, so it never polls a closed descriptor.
LoopbackHttpServer::~LoopbackHttpServer() {
  if (m_wake[1] >= 0) [[maybe_unused]]
    auto n = ::write(m_wake[1], "x", 1);
  m_thread.join();
  for (const int fd : {m_listen, m_wake[0], m_wake[1]})
    if (fd >= 0) ::close(fd);
}

// A copy under the lock, since the server thread may append at the same time.
std::vector<HttpExchange> LoopbackHttpServer::requests() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_requests;
}

void LoopbackHttpServer::run() {
  for (;;) {
    pollfd p[2] = {{m_listen, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
    if (::poll(p, 2, 1000) < 0) return;
    if (p[1].revents != 0) return;
    if (p[0].revents == 0) continue;
    const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Counted before serving, so connections that never send a full request still count.
    ++m_connections;
    serve(fd);
    ::close(fd);
  }
}

void LoopbackHttpServer::serve(int fd) {
  std::string data;
  char buffer[4096];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  size_t headerEnd = std::string::npos;
  // The header read is bounded by a 5 s deadline and a 64 KiB cap; incomplete headers close the
  // connection without recording it.
  while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos && data.size() < 65536 &&
         std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) != 1) continue;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    data.append(buffer, static_cast<size_t>(n));
  }
  if (headerEnd == std::string::npos) return;
  HttpExchange exchange;
  size_t at = 0;
  bool first = true;
  while (at < headerEnd) {
    const size_t end = data.find("\r\n", at);
    const std::string line = data.substr(at, end - at);
    if (first)
      exchange.requestLine = line;
    else
      exchange.headers.push_back(line);
    first = false;
    at = end + 2;
  }
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_requests.push_back(exchange);
  }
  const HttpAnswer answer = m_handler(exchange);
  // Stays silent until the client sends or closes, the wake pipe fires, or 10 s pass.
  if (answer.silent) {
    pollfd p[2] = {{fd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
    ::poll(p, 2, 10000);  // until the client gives up or the test ends
    return;
  }
  if (answer.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(answer.delayMs));
  const std::string reply = "HTTP/1.1 " + std::to_string(answer.status) +
                            " X\r\nContent-Length: " + std::to_string(answer.body.size()) +
                            "\r\nConnection: close\r\n\r\n" + answer.body;
  size_t sent = 0;
  while (sent < reply.size()) {
    // MSG_NOSIGNAL keeps a client that has closed from raising SIGPIPE.
    const ssize_t n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
}

}  // namespace kr7::test
