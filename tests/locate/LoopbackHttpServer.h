#pragma once
// A minimal HTTP server on 127.0.0.1 for the web-form client's tests: records
// every request (request line and headers) and answers through a handler.
// One thread; each answer closes its connection.

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kr7::test {

struct HttpExchange {
  std::string requestLine;  // "GET /cgi-bin/... HTTP/1.1"
  std::vector<std::string> headers;
  std::string body;
};

struct HttpAnswer {
  int status = 200;
  std::string body;
  int delayMs = 0;      // wait before answering
  bool silent = false;  // never answer (the client must time out)
};

class LoopbackHttpServer {
 public:
  using Handler = std::function<HttpAnswer(const HttpExchange&)>;
  explicit LoopbackHttpServer(Handler handler);
  ~LoopbackHttpServer();
  unsigned port() const { return m_port; }
  std::vector<HttpExchange> requests() const;
  size_t connections() const { return m_connections.load(); }

 private:
  void run();
  void serve(int fd);

  Handler m_handler;
  int m_listen = -1;
  int m_wake[2] = {-1, -1};
  unsigned m_port = 0;
  std::atomic<size_t> m_connections{0};
  mutable std::mutex m_lock;
  std::vector<HttpExchange> m_requests;
  std::thread m_thread;
};

// A port on 127.0.0.1 that nothing listens on.
unsigned refusedPort();

}  // namespace kr7::test
