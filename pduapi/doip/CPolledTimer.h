// A timer that is polled instead of firing: it remembers its start time and
// decides expiry when asked (state 0 stopped, 1 running, 3 expired).
#pragma once

#include <cstdint>

#include "pduapi/doip/DoIPMessages.h"

namespace kr7 {

class CPolledTimer {
 public:
  enum State : int { Stopped = 0, Running = 1, Expired = 3 };

  void start(std::uint64_t timeoutUs) noexcept {
    m_timeoutUs = timeoutUs;
    m_startUs = doIPNowMicros();
    m_state = Running;
  }
  void stop() noexcept { m_state = Stopped; }
  // True once the timeout has passed since start; the state then stays Expired.
  bool isExpired() noexcept {
    if (m_state == Running && doIPNowMicros() - m_startUs >= m_timeoutUs) m_state = Expired;
    return m_state == Expired;
  }
  bool isRunning() noexcept { return !isExpired() && m_state == Running; }
  State getState() const noexcept { return m_state; }
  std::uint64_t getTimeout() const noexcept { return m_timeoutUs; }
  std::uint64_t elapsed() const noexcept { return m_state == Stopped ? 0 : doIPNowMicros() - m_startUs; }

 private:
  State m_state = Stopped;
  std::uint64_t m_timeoutUs = 0;
  std::uint64_t m_startUs = 0;
};

}  // namespace kr7
