#pragma once
// An interval timer, polled by its owner: it fires whenever at least one
// period has passed since it last fired or was restarted, never in the first
// second after it started, and never with a period of 0. A fire that is not
// polled stays pending until it is.

#include <cstdint>
#include <mutex>

#include "platform/Clock.h"

namespace kr7::discovery {

class CIntervalTimer {
 public:
  explicit CIntervalTimer(uint32_t periodMs = 0) { start(periodMs); }

  void start(uint32_t periodMs) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_period = periodMs;
    m_started = m_last = platform::monotonicMillis();
    m_forced = false;
  }
  // Sets the last-fire time to now and clears a pending fire.
  void restart() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_last = platform::monotonicMillis();
    m_forced = false;
  }
  // Makes the next poll fire.
  void fireNow() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_forced = true;
  }
  // Takes a fire: true once per elapsed period.
  bool poll() {
    std::lock_guard<std::mutex> lock(m_lock);
    const uint64_t now = platform::monotonicMillis();
    if (m_forced || (m_period != 0 && now >= m_started + 1000 && now - m_last >= m_period)) {
      m_forced = false;
      m_last = now;
      return true;
    }
    return false;
  }
  // Milliseconds until the next fire (capped), for waits.
  uint64_t msUntilFire(uint64_t cap) const {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_forced) return 0;
    if (m_period == 0) return cap;
    const uint64_t now = platform::monotonicMillis();
    uint64_t at = m_last + m_period;
    if (at < m_started + 1000) at = m_started + 1000;
    const uint64_t left = at > now ? at - now : 0;
    return left < cap ? left : cap;
  }
  // Milliseconds since the last fire or restart.
  uint64_t sinceLast() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return platform::monotonicMillis() - m_last;
  }

 private:
  mutable std::mutex m_lock;
  uint32_t m_period = 0;
  uint64_t m_started = 0;
  uint64_t m_last = 0;
  bool m_forced = false;
};

}  // namespace kr7::discovery
