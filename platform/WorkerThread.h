#pragma once
// WorkerThread: the one owner of a worker thread. It starts the thread once,
// carries the stop request and the wake-up the body listens to, and joins.
// Stopping from the thread itself (a callback that tears its owner down) is
// handled here once: the thread is detached and ends when its body returns,
// so the body must hold whatever it still touches after that point.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace kr7::platform {

class WorkerThread {
 public:
  using Body = std::function<void()>;
  using Wake = std::function<void()>;

  WorkerThread() = default;
  // Joins (or detaches, on the thread itself).
  ~WorkerThread();
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  // Runs body on a new thread; wake is what requestStop() and wake() call to
  // rouse the body from its wait. True when the thread runs (also when it was
  // already running); false when no thread could be started.
  bool start(Body body, Wake wake = {});

  // Asks the body to end and wakes it; stopRequested() tells the body.
  void requestStop();
  bool stopRequested() const noexcept { return m_stop.load(std::memory_order_acquire); }
  void wake() const;

  // Waits for the end. On the thread itself the thread is detached and false
  // is returned; otherwise true (also when there is no thread).
  bool join();
  // Waits up to patience for the body to end, calls onLate once when it has
  // not, then still waits for it: abandoning a running body would leave it
  // on a destroyed owner.
  bool join(std::chrono::milliseconds patience, const std::function<void()>& onLate);

  bool hasThread() const;
  bool isOwnThread() const;
  // The id of the running (or detached) thread; a default id when none.
  std::thread::id id() const;

 private:
  struct EndState {
    std::mutex mutex;
    std::condition_variable_any cv;
    bool ended = false;
  };

  std::thread takeForJoin(bool& own);

  mutable std::mutex m_mutex;  // guards m_thread, m_id, m_wake, m_end
  std::thread m_thread;
  std::thread::id m_id;
  Wake m_wake;
  std::shared_ptr<EndState> m_end;
  std::atomic<bool> m_stop{false};
};

}  // namespace kr7::platform
