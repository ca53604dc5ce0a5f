#pragma once
// ReplyWindow: the short time after a request in which its answer usually
// arrives. A receive thread that would block in poll() reads with a yield
// instead while the window is open: a peer on the same host or network answers
// within tens of microseconds, and waking a thread from poll() costs about as
// much again. Outside the window the thread blocks as before, so an idle
// connection costs nothing.

#include <atomic>
#include <cstdint>
#include <thread>

#include "platform/Clock.h"

namespace kr7::platform {

class ReplyWindow {
 public:
  // Long enough for a round trip on loopback or a LAN at its 99th percentile.
  static constexpr std::uint64_t kWindowUs = 200;

  // A request went out: the window opens.
  void sent() noexcept { m_sentUs.store(monotonicMicros(), std::memory_order_relaxed); }
  bool isOpen() const noexcept {
    const std::uint64_t sent = m_sentUs.load(std::memory_order_relaxed);
    return sent != 0 && monotonicMicros() - sent < kWindowUs;
  }
  // Gives the processor away once when the window is open; false when it is closed.
  bool yieldIfOpen() const noexcept {
    if (!isOpen()) return false;
    std::this_thread::yield();
    return true;
  }

 private:
  std::atomic<std::uint64_t> m_sentUs{0};
};

}  // namespace kr7::platform
