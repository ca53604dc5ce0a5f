#pragma once
// The simulated VCI's command protocol (TCP, 175-byte messages): the lock
// state machine (one SID holds the lock; another is refused; the lock is
// dropped when its life signs stop for the lock time; RELEASE ends it), the
// clock, the module inventory, the WLAN information and the status query
// (command 6), which shares the port with the discovery's TCP status query.
// One thread per connection; a watchdog thread drops stale locks. The lock
// belongs to the SID, not to a connection.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/VciCommandMessage.h"
#include "tools/vcisim/CTcpServer.h"

namespace kr7::vcisim {

class CSimLog;

// Refusals carry the command word with bits 31 and 30 set and this parameter
// (the host's code for a VCI locked by another host).
inline constexpr uint32_t kRefusedFlag = 0x40000000u;
inline constexpr uint32_t kRefusedLocked = 5;
inline constexpr uint32_t kRefusedUnknown = 9;

struct CommandServerConfig {
  std::string bindAddress = "127.0.0.1";
  unsigned port = 7302;
  // When set, replaces the lock time named in the lock request.
  std::optional<uint32_t> lockTimeoutMs;
  // Used when a lock request names no time.
  uint32_t defaultLockTimeoutMs = 2000;
  std::string imageVersion = "3.5.8";
  std::string appVersion = "3.5.8";
  std::array<uint32_t, kWlanInfoCount> wlanInfo{1, 2, 11, 20, 60, static_cast<uint32_t>(-55), 54, 0, 1, 3, 70};
  int idleTimeoutMs = 600000;  // a host may stay connected between commands for long
};

// Builds the status reply for the address the query came in on; empty: no
// answer is possible (the connection gets a refusal instead).
using StatusReplyMaker = std::function<std::vector<uint8_t>(const std::string& ownIpv4, bool locked)>;

class CCommandServer : public CTcpServer {
 public:
  explicit CCommandServer(CSimLog& log) : m_log(log) {}
  ~CCommandServer() override;

  bool start(const CommandServerConfig& config, StatusReplyMaker statusReply, std::string& error);
  void shutdown();

  bool locked() const;
  std::string holder() const;
  // Answers one decoded message: the bytes to send back.
  std::vector<uint8_t> answer(const VciCommandMessage& message, const std::string& ownIpv4);

 protected:
  void serve(int fd, const std::string& peer) override;

 private:
  std::vector<uint8_t> lockRequest(const std::string& sid, uint32_t parameter);
  std::vector<uint8_t> lockRelease(const std::string& sid);
  std::vector<uint8_t> lockSign(const std::string& sid, uint32_t parameter);
  void watchdog();

  using Clock = std::chrono::steady_clock;
  CSimLog& m_log;
  CommandServerConfig m_config;
  StatusReplyMaker m_statusReply;
  mutable std::mutex m_mutex;
  std::condition_variable m_wake;
  bool m_stopping = false;
  std::string m_holder;  // empty: free
  uint32_t m_timeoutMs = 0;
  Clock::time_point m_grantedAt;
  Clock::time_point m_lastSign;
  std::thread m_watchdog;
};

}  // namespace kr7::vcisim
