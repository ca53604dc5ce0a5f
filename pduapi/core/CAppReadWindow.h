// An application's own read of a connection: PDUGetEventItem on a link with
// nothing queued reads what has arrived on the application's thread. While
// such reads are recent the application is polling and reads what arrives
// itself, so the connection's receive thread stays off it (its wake-ups and
// the read lock would only delay the application); an application that stops
// polling gets the receive thread back after kQuietUs.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/Clock.h"

namespace kr7 {

class CAppReadWindow {
 public:
  static constexpr std::uint64_t kQuietUs = 1000;

  void mark() noexcept { m_lastUs.store(platform::monotonicMicros(), std::memory_order_relaxed); }
  // The connection ended under the application's read: the receive thread is needed at once.
  void clear() noexcept { m_lastUs.store(0, std::memory_order_relaxed); }
  // How much longer the receive thread leaves the connection alone (0: not).
  std::uint64_t quietUs() const noexcept {
    const std::uint64_t last = m_lastUs.load(std::memory_order_relaxed);
    if (last == 0) return 0;
    const std::uint64_t since = platform::monotonicMicros() - last;
    return since < kQuietUs ? kQuietUs - since : 0;
  }

 private:
  std::atomic<std::uint64_t> m_lastUs{0};
};

}  // namespace kr7
