#pragma once
// A small TCP server for the simulator's faces: one listening socket on the
// bind address, an accept thread, and one thread per connection (bounded).
// stop() wakes every connection (shutdown) and joins all threads; derived
// classes call it in their destructor before their own members go.

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/UniqueFd.h"

namespace kr7::vcisim {

class CTcpServer {
 public:
  static constexpr size_t kMaxConnections = 32;

  CTcpServer() = default;
  virtual ~CTcpServer();
  CTcpServer(const CTcpServer&) = delete;
  CTcpServer& operator=(const CTcpServer&) = delete;

  // Binds an IPv4 address (port 0: any free port) and starts accepting.
  bool listen(const std::string& bindAddress, unsigned port, std::string& error);
  void stop();
  unsigned port() const { return m_port; }
  const std::string& bindAddress() const { return m_bindAddress; }

 protected:
  // Runs on the connection's own thread; the descriptor is closed after it.
  virtual void serve(int fd, const std::string& peer) = 0;
  bool running() const { return m_run.load(); }
  // Waits up to timeoutMs (in short steps, ending early on stop) and reads.
  // Returns the bytes read, 0 when the peer closed, -1 on error, time-out or stop.
  ssize_t receive(int fd, void* buffer, size_t size, int timeoutMs) const;
  static bool sendAll(int fd, const void* data, size_t size);

 private:
  struct Connection {
    platform::UniqueFd fd;
    std::thread thread;
    std::atomic<bool> done{false};
  };
  void acceptLoop();
  void reapFinished();

  platform::UniqueFd m_listen;
  std::string m_bindAddress;
  unsigned m_port = 0;
  std::atomic<bool> m_run{false};
  std::thread m_acceptThread;
  std::mutex m_mutex;
  std::list<std::unique_ptr<Connection>> m_connections;
};

}  // namespace kr7::vcisim
