/*
 * Runs one body on its own thread and lets other threads stop, wake and join it. start clears the
 * stop flag and launches the thread, then records its id, the wake callback and an EndState shared
 * with the thread. requestStop sets the flag and runs the wake callback. Both joins take the
 * std::thread through takeForJoin under the mutex, so only one caller gets to join it; a join from
 * the worker itself detaches it and returns false. The timed join waits on EndState for up to
 * patience, calls onLate if the body has not ended by then, and then joins anyway.
 */
#include "platform/WorkerThread.h"

#include <system_error>

namespace kr7::platform {

WorkerThread::~WorkerThread() { join(); }

bool WorkerThread::start(Body body, Wake wake) {
  std::lock_guard lock(m_mutex);
  // A second start while a thread is held does nothing and reports success.
  if (m_thread.joinable()) return true;
  auto end = std::make_shared<EndState>();
  m_stop.store(false, std::memory_order_release);
  try {
    // The end state is shared with the thread: a detached thread may
    // outlive this owner.
    m_thread = std::thread([end, body = std::move(body)]() mutable {
      body();
      // The body and its captures are destroyed before ended is signalled.
      body = nullptr;
      std::lock_guard endLock(end->mutex);
      end->ended = true;
      end->cv.notify_all();
    });
  } catch (const std::system_error&) {
    // On failure m_id, m_wake and m_end stay as they were.
    return false;
  }
  m_id = m_thread.get_id();
  m_wake = std::move(wake);
  m_end = std::move(end);
  return true;
}

void WorkerThread::requestStop() {
  m_stop.store(true, std::memory_order_release);
  wake();
}

void WorkerThread::wake() const {
  // The callback is copied under the lock and called outside it, so it may call back into this
  // object.
  Wake wake;
  {
    std::lock_guard lock(m_mutex);
    wake = m_wake;
  }
  if (wake) wake();
}

std::thread WorkerThread::takeForJoin(bool& own) {
  std::lock_guard lock(m_mutex);
  own = m_thread.joinable() && m_thread.get_id() == std::this_thread::get_id();
  if (own) {
    // It ends when its body returns; its id stays ours until then.
    m_thread.detach();
    return {};
  }
  // m_id is cleared only when the thread is handed out for joining; after a self-join it stays
  // set, so isOwnThread stays true on the worker.
  if (m_thread.joinable()) m_id = {};
  return std::move(m_thread);
}

bool WorkerThread::join() {
  bool own = false;
  std::thread thread = takeForJoin(own);
  if (thread.joinable()) thread.join();
  return !own;
}

bool WorkerThread::join(std::chrono::milliseconds patience, const std::function<void()>& onLate) {
  std::shared_ptr<EndState> end;
  {
    std::lock_guard lock(m_mutex);
    end = m_end;
  }
  bool own = false;
  std::thread thread = takeForJoin(own);
  if (!thread.joinable()) return !own;
  if (end) {
    std::unique_lock endLock(end->mutex);
    if (!end->cv.wait_for(endLock, patience, [&end] { return end->ended; }) && onLate) onLate();
  }
  thread.join();
  // True even when onLate ran: the thread was joined in the end.
  return true;
}

bool WorkerThread::hasThread() const {
  std::lock_guard lock(m_mutex);
  return m_thread.joinable();
}

bool WorkerThread::isOwnThread() const {
  std::lock_guard lock(m_mutex);
  return m_id != std::thread::id{} && m_id == std::this_thread::get_id();
}

std::thread::id WorkerThread::id() const {
  std::lock_guard lock(m_mutex);
  return m_id;
}

}  // namespace kr7::platform
