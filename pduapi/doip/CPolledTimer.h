// A timer that is polled instead of firing: it remembers its start time and
// decides expiry when asked (state 0 stopped, 1 running, 3 expired).
#pragma once

#include <cstdint>

#include "pduapi/doip/DoIPMessages.h"

namespace kr7 {

class CPolledTimer {
 public:
  enum State : int { Stopped = 0, Running = 1, Expired = 3 };

  void Start(std::uint64_t timeoutUs) noexcept {
    m_timeoutUs = timeoutUs;
    m_startUs = DoIPNowMicros();
    m_state = Running;
  }
  void Stop() noexcept { m_state = Stopped; }
  // True once the timeout has passed since Start; the state then stays Expired.
  bool IsExpired() noexcept {
    if (m_state == Running && DoIPNowMicros() - m_startUs >= m_timeoutUs) m_state = Expired;
    return m_state == Expired;
  }
  bool IsRunning() noexcept { return !IsExpired() && m_state == Running; }
  State GetState() const noexcept { return m_state; }
  std::uint64_t GetTimeout() const noexcept { return m_timeoutUs; }
  std::uint64_t Elapsed() const noexcept { return m_state == Stopped ? 0 : DoIPNowMicros() - m_startUs; }

 private:
  State m_state = Stopped;
  std::uint64_t m_timeoutUs = 0;
  std::uint64_t m_startUs = 0;
};

}  // namespace kr7
