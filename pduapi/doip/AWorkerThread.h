// Base of the DoIP worker threads: start once, ask to stop, and wait for the
// end with a time limit (5000 ms by default).
#pragma once

#include <atomic>
#include <thread>

#include "platform/WorkerThread.h"

namespace kr7 {

class AWorkerThread {
 public:
  static constexpr int kStopped = 0;
  static constexpr int kRunning = 2;
  static constexpr unsigned kJoinTimeoutMs = 5000;

  AWorkerThread() = default;
  AWorkerThread(const AWorkerThread&) = delete;
  AWorkerThread& operator=(const AWorkerThread&) = delete;
  // Derived classes end their thread in their own destructor (closeThread),
  // because Execute must not run while the derived part is destroyed.
  virtual ~AWorkerThread();

  virtual void stopRequest() noexcept { m_runState.store(kStopped); }

  // Starts the thread once; a second start while it exists returns true.
  bool startThread(void* arg = nullptr);
  // stop request, then waits for the end. A thread that has not ended after
  // timeoutMs is logged and still waited for: abandoning it would leave it
  // running on a destroyed object.
  void closeThread(unsigned timeoutMs = kJoinTimeoutMs);

  bool isRunning() const noexcept { return m_runState.load() == kRunning; }
  bool hasThread() const { return m_worker.hasThread(); }
  bool isOwnThread() const { return m_worker.hasThread() && m_worker.isOwnThread(); }

 protected:
  virtual void Execute(void* arg) = 0;
  std::atomic<int> m_runState{kStopped};

 private:
  platform::WorkerThread m_worker;
};

}  // namespace kr7
