// The library's lock order, outermost first, and its check in debug builds.
//
// API lock -> module table -> module -> link -> the queue being touched. (The
// callback-queue mutex, which comes before the module lock, waits on condition
// variables of its own and is not checked here.) Two threads that take two of these in opposite orders can
// deadlock, so a thread that takes a lock while it already holds one of a
// deeper level aborts at once in a debug build, naming both levels: the
// reversal shows up in any test that runs the path, not only in the rare run
// where the other thread comes in between. Locks of the same level may nest
// (a recursive lock, or moving an element between two queues). Release builds
// (NDEBUG) compile the check away.
#pragma once

#include <concepts>

namespace kr7 {

enum class LockLevel : unsigned {
  kApi = 10,
  kModuleTable = 20,
  kModule = 30,
  kLink = 40,
  kQueue = 50,
};

const char* lockLevelName(LockLevel level) noexcept;

namespace lockorder {
#ifndef NDEBUG
// Records that this thread takes a lock of `level`; aborts on a reversal.
void acquire(LockLevel level) noexcept;
// Records a lock taken by a successful try: it could not wait, so it cannot
// deadlock, and it is not checked.
void acquired(LockLevel level) noexcept;
void release(LockLevel level) noexcept;
// The number of locks of the checked levels this thread holds (tests).
unsigned heldCount() noexcept;
#else
inline void acquire(LockLevel) noexcept {}
inline void acquired(LockLevel) noexcept {}
inline void release(LockLevel) noexcept {}
inline unsigned heldCount() noexcept { return 0; }
#endif
}  // namespace lockorder

// A mutex of one level of the order: the standard locking interface (and the
// shared one when the underlying mutex has it), checked in debug builds.
template <class Mutex, LockLevel kLevel>
class COrderedMutex {
 public:
  COrderedMutex() = default;
  COrderedMutex(const COrderedMutex&) = delete;
  COrderedMutex& operator=(const COrderedMutex&) = delete;

  void lock() {
    lockorder::acquire(kLevel);
    m_mutex.lock();
  }
  bool try_lock() {
    if (!m_mutex.try_lock()) return false;
    lockorder::acquired(kLevel);
    return true;
  }
  void unlock() {
    m_mutex.unlock();
    lockorder::release(kLevel);
  }

  void lock_shared() requires requires(Mutex& m) { m.lock_shared(); }
  {
    lockorder::acquire(kLevel);
    m_mutex.lock_shared();
  }
  bool try_lock_shared() requires requires(Mutex& m) { m.try_lock_shared(); }
  {
    if (!m_mutex.try_lock_shared()) return false;
    lockorder::acquired(kLevel);
    return true;
  }
  void unlock_shared() requires requires(Mutex& m) { m.unlock_shared(); }
  {
    m_mutex.unlock_shared();
    lockorder::release(kLevel);
  }

 private:
  Mutex m_mutex;
};

}  // namespace kr7
