#include "pduapi/core/CApiLock.h"

#include "pduapi/core/LockOrder.h"

namespace kr7 {

void CApiLock::lock() {
  lockorder::acquire(LockLevel::kApi);
  std::unique_lock<std::mutex> guard(m_mutex);
  ++m_waitingWriters;
  m_writersCv.wait(guard, [this] { return !m_writer && m_readers == 0; });
  --m_waitingWriters;
  m_writer = true;
}

void CApiLock::unlock() {
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_writer = false;
  }
  // Writers first; readers wake when no writer waits any more.
  m_writersCv.notify_one();
  m_readersCv.notify_all();
  lockorder::release(LockLevel::kApi);
}

void CApiLock::lock_shared() {
  lockorder::acquire(LockLevel::kApi);
  std::unique_lock<std::mutex> guard(m_mutex);
  m_readersCv.wait(guard, [this] { return !m_writer && m_waitingWriters == 0; });
  ++m_readers;
}

void CApiLock::unlock_shared() {
  bool last = false;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    last = --m_readers == 0;
  }
  if (last) m_writersCv.notify_one();
  lockorder::release(LockLevel::kApi);
}

}  // namespace kr7
