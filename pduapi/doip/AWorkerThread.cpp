#include "pduapi/doip/AWorkerThread.h"

#include <chrono>
#include <functional>

#include "pduapi/core/CLog.h"

namespace kr7 {

AWorkerThread::~AWorkerThread() { CloseThread(); }

bool AWorkerThread::StartThread(void* arg) {
  if (m_thread.joinable()) return true;
  {
    std::lock_guard lock(m_endMutex);
    m_ended = false;
  }
  m_runState.store(kRunning);
  try {
    m_thread = std::thread([this, arg] {
      Execute(arg);
      std::lock_guard lock(m_endMutex);
      m_ended = true;
      m_endCv.notify_all();
    });
  } catch (const std::system_error&) {
    m_runState.store(kStopped);
    return false;
  }
  return true;
}

void AWorkerThread::CloseThread(unsigned timeoutMs) {
  StopRequest();
  if (!m_thread.joinable()) return;
  if (IsOwnThread()) {
    // Called from the thread itself: it ends when Execute returns.
    m_thread.detach();
    return;
  }
  {
    std::unique_lock lock(m_endMutex);
    if (!m_endCv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return m_ended; })) {
      KLOG_ERROR("AWorkerThread::CloseThread(): timeout waiting for termination of thread 0x%zx",
                 std::hash<std::thread::id>{}(m_thread.get_id()));
    }
  }
  m_thread.join();
}

}  // namespace kr7
