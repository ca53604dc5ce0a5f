// The API lock: a shared lock that prefers writers.
//
// Every export holds it shared for its whole call; PDUConstruct, PDUDestruct
// and the work that rebuilds the module table hold it exclusively. A waiting
// writer blocks new readers, so a stream of API calls cannot starve
// PDUDestruct. Not recursive: no path takes it twice.
#pragma once

#include <condition_variable>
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
  std::mutex m_mutex;
  std::condition_variable m_readersCv;
  std::condition_variable m_writersCv;
  unsigned m_readers = 0;
  unsigned m_waitingWriters = 0;
  bool m_writer = false;
};

}  // namespace kr7
