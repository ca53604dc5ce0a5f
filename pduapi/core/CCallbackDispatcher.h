// The callback queue and the callback thread: every application event
// callback runs here, one at a time, never on the thread that made the event.
//
// The callback-queue mutex is not held while an application callback runs, so
// a callback may call any export (PDUGetEventItem, PDUDestroyComLogicalLink,
// even PDUDestruct). Instead, a fence keeps the callbacks of one link (or of
// all of a module's links) from starting and waits for one that is running:
// PDUDestroyComLogicalLink and PDUModuleDisconnect fence their link or module
// before they take the API lock, so no callback of a destroyed link runs after
// the call returns, and a callback that itself destroys its link does not wait
// for itself.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "pduapi/core/CCallback.h"
#include "pduapi/core/CQueue.h"
#include "platform/WorkerThread.h"

namespace kr7 {

class CCallbackDispatcher : public std::enable_shared_from_this<CCallbackDispatcher> {
 public:
  static std::shared_ptr<CCallbackDispatcher> create();
  ~CCallbackDispatcher();
  CCallbackDispatcher(const CCallbackDispatcher&) = delete;
  CCallbackDispatcher& operator=(const CCallbackDispatcher&) = delete;

  // Starts the callback thread; false when it cannot be started.
  bool start();
  // Sets the stop flag and wakes the thread (entries still queued are dropped).
  void requestStop();
  // Waits for the thread to end: 1000 ms, then without limit. On the callback
  // thread itself (PDUDestruct from a callback) the thread is left to end by
  // itself right after the callback returns. False only when the wait failed.
  bool waitStopped();

  // Queues an entry and wakes the thread.
  void push(std::unique_ptr<CCallback> entry);
  // Removes the queued entries of one link, or of all links of a module
  // (hCll = PDU_HANDLE_UNDEF removes the module's link entries, not its own).
  std::size_t removeLink(UNUM32 hMod, UNUM32 hCll);
  std::size_t count() const { return m_queue.count(); }

  // Blocks callbacks of the link (or of the whole module for
  // hCll = PDU_HANDLE_UNDEF) from starting and waits until none of them runs,
  // unless the caller is the callback thread. Pair with unfence().
  void fence(UNUM32 hMod, UNUM32 hCll);
  void unfence(UNUM32 hMod, UNUM32 hCll);

  bool isCallbackThread() const noexcept;
  // Number of entries started so far (tests).
  std::uint64_t executedCount() const;

  class Fence {
   public:
    Fence(std::shared_ptr<CCallbackDispatcher> d, UNUM32 hMod, UNUM32 hCll)
        : m_d(std::move(d)), m_hMod(hMod), m_hCll(hCll) {
      if (m_d) m_d->fence(m_hMod, m_hCll);
    }
    ~Fence() {
      if (m_d) m_d->unfence(m_hMod, m_hCll);
    }
    Fence(const Fence&) = delete;
    Fence& operator=(const Fence&) = delete;

   private:
    std::shared_ptr<CCallbackDispatcher> m_d;
    UNUM32 m_hMod;
    UNUM32 m_hCll;
  };

 private:
  CCallbackDispatcher() = default;
  void run();
  bool fencedLocked(UNUM32 hMod, UNUM32 hCll) const;
  static bool matches(UNUM32 fMod, UNUM32 fCll, UNUM32 hMod, UNUM32 hCll) noexcept;

  struct FenceEntry {
    UNUM32 hMod;
    UNUM32 hCll;
  };

  mutable std::mutex m_mutex;  // the callback-queue mutex
  std::condition_variable m_wakeCv;
  std::condition_variable m_idleCv;
  CQueue<CCallback> m_queue;
  std::vector<FenceEntry> m_fences;
  bool m_stop = false;
  bool m_started = false;
  bool m_ended = false;
  bool m_running = false;
  UNUM32 m_runningMod = PDU_HANDLE_UNDEF;
  UNUM32 m_runningCll = PDU_HANDLE_UNDEF;
  std::uint32_t m_nextSeq = 1;
  std::uint64_t m_executed = 0;
  platform::WorkerThread m_thread;
  std::thread::id m_threadId;
};

}  // namespace kr7
