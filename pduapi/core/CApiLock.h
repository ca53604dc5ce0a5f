// The API lock: a shared lock that prefers writers.
//
// Every export holds it shared for its whole call; PDUConstruct, PDUDestruct
// and the work that rebuilds the module table hold it exclusively. A waiting
// writer blocks new readers, so a stream of API calls cannot starve
// PDUDestruct. Not recursive: no path takes it twice.
//
// One word holds the state (readers, waiting writers, the writer), so a
// reader with no writer about takes and leaves the lock with one atomic
// operation each; the mutex and condition variables are only for waiting.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace kr7 {

class CApiLock {
 public:
  CApiLock() = default;
  CApiLock(const CApiLock&) = delete;
  CApiLock& operator=(const CApiLock&) = delete;

  void lock();
  void unlock();
  void lock_shared();
  void unlock_shared();

 private:
  static constexpr std::uint64_t kReader = 1;
  static constexpr std::uint64_t kReaderMask = 0xFFFFFFFFu;
  static constexpr std::uint64_t kWaitingWriter = std::uint64_t{1} << 32;
  static constexpr std::uint64_t kWaitingMask = std::uint64_t{0x7FFFFFFF} << 32;
  static constexpr std::uint64_t kWriter = std::uint64_t{1} << 63;

  // Writers change their bits only with m_mutex held; readers change their
  // count without it, and wake a waiting writer through it.
  std::atomic<std::uint64_t> m_state{0};
  std::mutex m_mutex;
  std::condition_variable m_readersCv;
  std::condition_variable m_writersCv;
};

}  // namespace kr7
