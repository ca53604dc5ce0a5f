// An event queue (system, module or link) with the queuing rule shared by all
// three: callback on the first item and on every loss, overflow handling by
// mode, and the log lines that name the queue's kind.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

#include "pdu_api.h"
#include "pduapi/core/CEvent.h"
#include "pduapi/core/CQueue.h"

namespace kr7 {

enum class EventQueueKind { Link, Module, System };

class CEventQueue {
 public:
  static constexpr std::size_t kSystemCapacity = 100;
  static constexpr std::size_t kModuleCapacity = 100;

  // Queues callback `trigger(eventType)` asks for; it runs outside every lock
  // of this queue.
  using Trigger = std::function<void(T_PDU_EVT eventType)>;

  CEventQueue(EventQueueKind kind, QueueMode mode, std::size_t capacity);
  CEventQueue(const CEventQueue&) = delete;
  CEventQueue& operator=(const CEventQueue&) = delete;

  // Queues the item; returns whether it was kept. PDU_EVT_DATA_AVAILABLE when
  // the queue was empty before, PDU_EVT_DATA_LOST when an item was lost.
  bool queue(std::unique_ptr<CEvent> item, const Trigger& trigger);
  // The oldest item, or nullptr when the queue is empty.
  std::unique_ptr<CEvent> take();

  std::size_t count() const { return m_queue.count(); }
  bool isEmpty() const { return m_queue.isEmpty(); }
  bool looksEmpty() const noexcept { return m_queue.looksEmpty(); }
  void clear() { m_queue.clear(); }
  void lock() { m_queue.lock(); }
  void unlock() { m_queue.unlock(); }
  QueueMode mode() const noexcept { return m_queue.mode(); }
  std::size_t capacity() const noexcept { return m_queue.capacity(); }
  EventQueueKind kind() const noexcept { return m_kind; }

 private:
  const char* kindText() const noexcept;

  const EventQueueKind m_kind;
  // Makes "empty before, one item now" one step for concurrent producers.
  std::mutex m_pushMutex;
  CQueue<CEvent> m_queue;
};

}  // namespace kr7
