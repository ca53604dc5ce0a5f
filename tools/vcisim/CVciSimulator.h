// The VCI simulator: answers on the VCI message protocol as a VCI must
// (links, ComParam blocks, requests by a rule table, the IoCtls the module
// base uses) and injects the faults its scenario names. It binds only to the
// address it is given; port 0 takes an ephemeral port (tests).
//
// Threads: one accept thread, one thread per connection, and one for the
// control socket when it is on. stop() ends and joins them all.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/UniqueFd.h"
#include "tools/vcisim/CSimLog.h"
#include "tools/vcisim/CSimScenario.h"

namespace kr7::vcisim {

class CSimSession;

struct SimConfig {
  std::string bindAddress = "127.0.0.1";
  unsigned port = 4500;
  // Control socket (scenario lines at run time) on the same address; -1 off,
  // 0 an ephemeral port.
  int controlPort = -1;
};

class CVciSimulator {
 public:
  explicit CVciSimulator(SimConfig config);
  ~CVciSimulator();
  CVciSimulator(const CVciSimulator&) = delete;
  CVciSimulator& operator=(const CVciSimulator&) = delete;

  // Binds and starts listening; false with a reason.
  bool start(std::string& error);
  // Closes every connection and joins every thread.
  void stop();

  unsigned port() const noexcept { return m_port; }
  unsigned controlPort() const noexcept { return m_controlPort; }
  CSimLog& log() noexcept { return m_log; }

  // Scenario statements, applied at once (also to open connections).
  bool applyScenario(const std::string& text, std::string& error);
  bool loadScenarioFile(const std::string& path, std::string& error);

  // Used by the connections.
  SimSettings settings() const;
  Bytes responseFor(const Bytes& request) const;
  std::vector<SimFaultRule> match(const SimEvent& event);

  // Connections open now, and accepted since start.
  std::size_t openConnections() const;
  std::size_t acceptedConnections() const noexcept { return m_accepted.load(); }

 private:
  void acceptLoop();
  void controlLoop();
  void reapSessions(bool all);
  std::string controlCommand(const std::string& line);

  SimConfig m_config;
  CSimLog m_log;
  mutable std::mutex m_scenarioMutex;
  CSimScenario m_scenario;

  platform::UniqueFd m_listenFd;
  platform::UniqueFd m_controlFd;
  platform::UniqueFd m_wakeFd;  // eventfd that wakes the accept and control threads
  unsigned m_port = 0;
  unsigned m_controlPort = 0;
  std::atomic<bool> m_stop{false};
  std::atomic<std::size_t> m_accepted{0};
  std::thread m_acceptThread;
  std::thread m_controlThread;

  mutable std::mutex m_sessionsMutex;
  std::list<std::unique_ptr<CSimSession>> m_sessions;
};

}  // namespace kr7::vcisim
