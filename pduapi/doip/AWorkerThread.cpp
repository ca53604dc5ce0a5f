/*
 * Starts the worker once and stops it by clearing the run state and joining, logging when the join
 * outlasts its time limit.
 */
#include "pduapi/doip/AWorkerThread.h"

#include <chrono>
#include <functional>

#include "pduapi/core/CLog.h"

namespace kr7 {

AWorkerThread::~AWorkerThread() { closeThread(); }

bool AWorkerThread::startThread(void* arg) {
  if (m_worker.hasThread()) return true;
  // Set before the thread starts so Execute's first isRunning check sees kRunning; a failed start
  // resets it.
  m_runState.store(kRunning);
  if (!m_worker.start([this, arg] { Execute(arg); })) {
    m_runState.store(kStopped);
    return false;
  }
  return true;
}

void AWorkerThread::closeThread(unsigned timeoutMs) {
  stopRequest();
  const std::thread::id id = m_worker.id();
  m_worker.join(std::chrono::milliseconds(timeoutMs), [id] {
    KLOG_ERROR("AWorkerThread::CloseThread(): timeout waiting for termination of thread 0x%zx",
               std::hash<std::thread::id>{}(id));
  });
}

}  // namespace kr7
