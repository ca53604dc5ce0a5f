// The one queue of the D-PDU API library: ComPrimitive, execute and finish
// queues of a link, the event queues, the callback queue and module message
// queues.
//
// A singly linked FIFO of elements derived from IQueueAble, owned by the
// queue while they are in it. Modes: unlimited, limited (a push beyond the
// capacity is refused) and circular (a push at capacity discards the oldest
// element). Every element that leaves without being taken (clear, removeById
// without an output, pushed out of a circular queue) goes to the discard
// callback, or is deleted when there is none. The discard callback and the
// element destructors run after the queue's lock has been released, so they
// may queue elements elsewhere (or here) and take other locks.
//
// "locked" refuses pushes, "suspended" refuses takes. A clear refuses both
// while it runs and then leaves both flags as they were before the clear, so
// a queue that was suspended or locked (a resource lock of another link, a
// link being destroyed) stays so.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include "pduapi/core/IQueueAble.h"
#include "pduapi/core/LockOrder.h"

namespace kr7 {

// Results of the queue operations; the numbers are part of the log lines.
enum class QueueResult : int {
  Ok = 0,
  OkOldestDiscarded = 1,  // circular queue: pushed, the oldest element was discarded
  Full = 2,               // not pushed (limited, or circular with capacity 0)
  NullArgument = 3,
  Empty = 4,        // take from an empty queue
  NotReady = 5,     // suspended, or the head element is not ready to be taken
  Locked = 6,       // pushes are refused
  NotFound = 7,     // find or remove: no element with the id
  EmptySearch = 8,  // find or remove in an empty queue (treat like NotFound)
};

inline constexpr int toInt(QueueResult r) noexcept { return static_cast<int>(r); }

// Values as PDU_QUE_UNLIMITED, PDU_QUE_LIMITED, PDU_QUE_CIRCULAR.
enum class QueueMode : std::uint32_t { Unlimited = 0, Limited = 1, Circular = 2 };

template <class T>
class CQueue {
  static_assert(std::is_base_of_v<IQueueAble, T>, "queue elements derive from IQueueAble");

 public:
  using Ptr = std::unique_ptr<T>;
  using DiscardCallback = std::function<void(Ptr)>;

  explicit CQueue(QueueMode mode = QueueMode::Unlimited, std::size_t capacity = 0, DiscardCallback onDiscard = nullptr)
      : m_mode(mode), m_capacity(capacity), m_onDiscard(std::move(onDiscard)) {}

  CQueue(const CQueue&) = delete;
  CQueue& operator=(const CQueue&) = delete;

  // Elements still queued are deleted, not handed to the discard callback.
  ~CQueue() {
    IQueueAble* p = m_pHead;
    while (p != nullptr) {
      IQueueAble* next = p->m_pNext;
      delete static_cast<T*>(p);
      p = next;
    }
  }

  void setDiscardCallback(DiscardCallback onDiscard) {
    std::lock_guard g(m_mutex);
    m_onDiscard = std::move(onDiscard);
  }

  // Appends the element. On Ok and OkOldestDiscarded the queue owns it and
  // element is null; on any other result element is left with the caller.
  QueueResult push(Ptr& element) {
    if (!element) return QueueResult::NullArgument;
    Ptr discarded;
    DiscardCallback onDiscard;
    QueueResult result = QueueResult::Ok;
    {
      std::lock_guard g(m_mutex);
      if (m_locked || m_clearing > 0) return QueueResult::Locked;
      if (m_mode != QueueMode::Unlimited && m_count.load(std::memory_order_relaxed) >= m_capacity) {
        if (m_mode == QueueMode::Limited || m_pHead == nullptr) return QueueResult::Full;
        discarded = unlinkHead();
        onDiscard = m_onDiscard;
        result = QueueResult::OkOldestDiscarded;
      }
      link(element.release());
    }
    if (discarded) discard(onDiscard, std::move(discarded));
    return result;
  }

  // Convenience for a freshly made element that the caller drops on refusal.
  QueueResult push(Ptr&& element) {
    Ptr local(std::move(element));
    return push(local);
  }

  // Removes the head element when the queue is not suspended and the head is
  // ready to be taken.
  QueueResult take(Ptr& out) {
    std::lock_guard g(m_mutex);
    if (m_suspended || m_clearing > 0) return QueueResult::NotReady;
    if (m_pHead == nullptr) return QueueResult::Empty;
    if (!m_pHead->isReadyToTake()) return QueueResult::NotReady;
    out = unlinkHead();
    return QueueResult::Ok;
  }

  // Finds the element with the id without removing it. The pointer stays valid
  // only as long as the caller prevents its removal (by a lock of its own).
  QueueResult find(std::uint32_t id, T*& out) const {
    out = nullptr;
    std::lock_guard g(m_mutex);
    if (m_pHead == nullptr) return QueueResult::EmptySearch;
    for (IQueueAble* p = m_pHead; p != nullptr; p = p->m_pNext) {
      if (p->queueId() == id) {
        out = static_cast<T*>(p);
        return QueueResult::Ok;
      }
    }
    return QueueResult::NotFound;
  }

  // Removes the first element with the id. With out given the caller gets it;
  // without, it goes to the discard callback.
  QueueResult removeById(std::uint32_t id, Ptr* out = nullptr) {
    Ptr removed;
    DiscardCallback onDiscard;
    {
      std::lock_guard g(m_mutex);
      if (m_pHead == nullptr) return QueueResult::EmptySearch;
      IQueueAble* prev = nullptr;
      IQueueAble* p = m_pHead;
      while (p != nullptr && p->queueId() != id) {
        prev = p;
        p = p->m_pNext;
      }
      if (p == nullptr) return QueueResult::NotFound;
      removed = unlinkAfter(prev);
      if (out != nullptr) {
        *out = std::move(removed);
        return QueueResult::Ok;
      }
      onDiscard = m_onDiscard;
    }
    discard(onDiscard, std::move(removed));
    return QueueResult::Ok;
  }

  // Removes every element for which pred(const T&) is true, handing each to
  // the discard callback; returns how many were removed.
  template <class Pred>
  std::size_t removeIf(Pred pred) {
    std::vector<Ptr> removed;
    DiscardCallback onDiscard;
    {
      std::lock_guard g(m_mutex);
      IQueueAble* prev = nullptr;
      IQueueAble* p = m_pHead;
      while (p != nullptr) {
        IQueueAble* next = p->m_pNext;
        if (pred(static_cast<const T&>(*p))) {
          removed.push_back(unlinkAfter(prev));
        } else {
          prev = p;
        }
        p = next;
      }
      onDiscard = m_onDiscard;
    }
    for (Ptr& e : removed) discard(onDiscard, std::move(e));
    return removed.size();
  }

  // Hands every element to the discard callback and empties the queue. Pushes
  // and takes are refused until the callbacks have run.
  void clear() {
    IQueueAble* list = nullptr;
    DiscardCallback onDiscard;
    {
      std::lock_guard g(m_mutex);
      ++m_clearing;
      list = m_pHead;
      m_pHead = m_pTail = nullptr;
      m_count.store(0, std::memory_order_relaxed);
      onDiscard = m_onDiscard;
    }
    while (list != nullptr) {
      IQueueAble* next = list->m_pNext;
      list->m_pNext = nullptr;
      discard(onDiscard, Ptr(static_cast<T*>(list)));
      list = next;
    }
    std::lock_guard g(m_mutex);
    --m_clearing;
  }

  // Calls fn(T&) for each element from head to tail under the queue's lock;
  // fn must not remove elements. Stops early when fn returns false (if it
  // returns bool).
  template <class Fn>
  void forEach(Fn fn) const {
    std::lock_guard g(m_mutex);
    for (IQueueAble* p = m_pHead; p != nullptr; p = p->m_pNext) {
      if constexpr (std::is_same_v<std::invoke_result_t<Fn, T&>, bool>) {
        if (!fn(static_cast<T&>(*p))) return;
      } else {
        fn(static_cast<T&>(*p));
      }
    }
  }

  void suspend() { setFlag(m_suspended, true); }
  void resume() { setFlag(m_suspended, false); }
  void lock() { setFlag(m_locked, true); }
  void unlock() { setFlag(m_locked, false); }

  bool isSuspended() const {
    std::lock_guard g(m_mutex);
    return m_suspended;
  }
  bool isLocked() const {
    std::lock_guard g(m_mutex);
    return m_locked;
  }
  std::size_t count() const {
    std::lock_guard g(m_mutex);
    return m_count.load(std::memory_order_relaxed);
  }
  // Without the lock: a poller that finds nothing need not take it. An
  // element pushed at the same moment may be missed; the next look sees it.
  bool looksEmpty() const noexcept { return m_count.load(std::memory_order_relaxed) == 0; }
  bool isEmpty() const { return count() == 0; }
  // Limited or circular and at capacity.
  bool isFull() const {
    std::lock_guard g(m_mutex);
    return m_mode != QueueMode::Unlimited && m_count.load(std::memory_order_relaxed) >= m_capacity;
  }
  QueueMode mode() const noexcept { return m_mode; }
  std::size_t capacity() const noexcept { return m_capacity; }

 private:
  void link(T* element) noexcept {
    IQueueAble* e = element;
    e->m_pNext = nullptr;
    if (m_pTail != nullptr) {
      m_pTail->m_pNext = e;
    } else {
      m_pHead = e;
    }
    m_pTail = e;
    m_count.store(m_count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }

  Ptr unlinkHead() noexcept { return unlinkAfter(nullptr); }

  // Unlinks the element after prev (the head when prev is null).
  Ptr unlinkAfter(IQueueAble* prev) noexcept {
    IQueueAble* e = prev != nullptr ? prev->m_pNext : m_pHead;
    if (prev != nullptr) {
      prev->m_pNext = e->m_pNext;
    } else {
      m_pHead = e->m_pNext;
    }
    if (m_pTail == e) m_pTail = prev;
    e->m_pNext = nullptr;
    m_count.store(m_count.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
    return Ptr(static_cast<T*>(e));
  }

  static void discard(const DiscardCallback& onDiscard, Ptr element) {
    if (onDiscard) {
      onDiscard(std::move(element));
    }
    // Without a callback (or when it did not keep it) the element is deleted here.
  }

  void setFlag(bool& flag, bool value) {
    std::lock_guard g(m_mutex);
    flag = value;
  }

  mutable COrderedMutex<std::recursive_mutex, LockLevel::kQueue> m_mutex;
  const QueueMode m_mode;
  const std::size_t m_capacity;
  DiscardCallback m_onDiscard;
  IQueueAble* m_pHead = nullptr;
  IQueueAble* m_pTail = nullptr;
  // Changed only under m_mutex; atomic so that looksEmpty can read it without.
  std::atomic<std::size_t> m_count{0};
  bool m_locked = false;
  bool m_suspended = false;
  int m_clearing = 0;
};

}  // namespace kr7
