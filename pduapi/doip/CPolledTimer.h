// A timer that is polled instead of firing: it remembers its start time and
// decides expiry when asked (state 0 stopped, 1 running, 3 expired).
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>

#include "pduapi/doip/DoIPMessages.h"

namespace kr7 {

// The earliest due time of the polled timers that the thread started or
// polled while this collector was installed on it. A worker installs one for
// each pass and sleeps until that time instead of polling at a fixed tick; a
// thread that steps a link outside the worker installs one to learn whether
// it started a timer the worker does not know yet.
class CTimerDeadlines {
 public:
  static constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();

  CTimerDeadlines() noexcept : m_outer(s_current) { s_current = this; }
  ~CTimerDeadlines() {
    s_current = m_outer;
    if (m_outer != nullptr) m_outer->m_earliestUs = std::min(m_outer->m_earliestUs, m_earliestUs);
  }
  CTimerDeadlines(const CTimerDeadlines&) = delete;
  CTimerDeadlines& operator=(const CTimerDeadlines&) = delete;

  static void note(std::uint64_t dueUs) noexcept {
    if (s_current != nullptr) s_current->m_earliestUs = std::min(s_current->m_earliestUs, dueUs);
  }
  std::uint64_t earliestUs() const noexcept { return m_earliestUs; }

 private:
  static inline thread_local CTimerDeadlines* s_current = nullptr;
  CTimerDeadlines* const m_outer;
  std::uint64_t m_earliestUs = kNone;
};

class CPolledTimer {
 public:
  enum State : int { Stopped = 0, Running = 1, Expired = 3 };

  void start(std::uint64_t timeoutUs) noexcept {
    m_timeoutUs = timeoutUs;
    m_startUs = doIPNowMicros();
    m_state = Running;
    CTimerDeadlines::note(dueUs());
  }
  void stop() noexcept { m_state = Stopped; }
  // True once the timeout has passed since start; the state then stays Expired.
  // A running timer tells the thread's collector when it is due.
  bool isExpired() noexcept {
    if (m_state == Running) {
      if (doIPNowMicros() - m_startUs >= m_timeoutUs) {
        m_state = Expired;
      } else {
        CTimerDeadlines::note(dueUs());
      }
    }
    return m_state == Expired;
  }
  bool isRunning() noexcept { return !isExpired() && m_state == Running; }
  std::uint64_t dueUs() const noexcept {
    return m_timeoutUs > CTimerDeadlines::kNone - m_startUs ? CTimerDeadlines::kNone : m_startUs + m_timeoutUs;
  }
  State getState() const noexcept { return m_state; }
  std::uint64_t getTimeout() const noexcept { return m_timeoutUs; }
  std::uint64_t elapsed() const noexcept { return m_state == Stopped ? 0 : doIPNowMicros() - m_startUs; }

 private:
  State m_state = Stopped;
  std::uint64_t m_timeoutUs = 0;
  std::uint64_t m_startUs = 0;
};

}  // namespace kr7
