#include "pduapi/core/CApiLock.h"

#include "pduapi/core/LockOrder.h"

namespace kr7 {

void CApiLock::lock() {
  lockorder::acquire(LockLevel::kApi);
  std::unique_lock<std::mutex> guard(m_mutex);
  // Announced first: from now on no new reader gets in.
  m_state.fetch_add(kWaitingWriter, std::memory_order_acq_rel);
  m_writersCv.wait(guard, [this] { return (m_state.load(std::memory_order_acquire) & (kWriter | kReaderMask)) == 0; });
  m_state.fetch_add(kWriter - kWaitingWriter, std::memory_order_acq_rel);
}

void CApiLock::unlock() {
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_state.fetch_and(~kWriter, std::memory_order_release);
  }
  // Writers first; readers wake when no writer waits any more.
  m_writersCv.notify_one();
  m_readersCv.notify_all();
  lockorder::release(LockLevel::kApi);
}

void CApiLock::lock_shared() {
  lockorder::acquire(LockLevel::kApi);
  std::uint64_t s = m_state.load(std::memory_order_relaxed);
  while ((s & (kWriter | kWaitingMask)) == 0) {
    if (m_state.compare_exchange_weak(s, s + kReader, std::memory_order_acquire, std::memory_order_relaxed)) return;
  }
  // A writer holds the lock or waits for it.
  std::unique_lock<std::mutex> guard(m_mutex);
  m_readersCv.wait(guard, [this] { return (m_state.load(std::memory_order_relaxed) & (kWriter | kWaitingMask)) == 0; });
  // Writer bits change only under m_mutex, which is held: the check stands.
  m_state.fetch_add(kReader, std::memory_order_acquire);
}

void CApiLock::unlock_shared() {
  const std::uint64_t before = m_state.fetch_sub(kReader, std::memory_order_release);
  if ((before & kReaderMask) == kReader && (before & kWaitingMask) != 0) {
    // The last reader out with a writer waiting: wake it. Taking the mutex
    // first means the writer is either before its check (and sees no
    // readers) or inside its wait (and gets the notification).
    { std::lock_guard<std::mutex> guard(m_mutex); }
    m_writersCv.notify_one();
  }
  lockorder::release(LockLevel::kApi);
}

}  // namespace kr7
