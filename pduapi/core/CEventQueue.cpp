/*
 * Wraps a CQueue of event items with a push mutex, so the empty check and the push form one step.
 * It then turns the queue's result into a callback and a log line. Producers call queue(), and the
 * consumer polls take(), which holds the same mutex.
 */
#include "pduapi/core/CEventQueue.h"

#include "pduapi/core/CLog.h"

namespace kr7 {

CEventQueue::CEventQueue(EventQueueKind kind, QueueMode mode, std::size_t capacity)
    : m_kind(kind), m_queue(mode, capacity) {}

const char* CEventQueue::kindText() const noexcept {
  switch (m_kind) {
    case EventQueueKind::Link:
      return "cll";
    case EventQueueKind::Module:
      return "module";
    default:
      return "system";
  }
}

bool CEventQueue::queue(std::unique_ptr<CEvent> item, const Trigger& trigger) {
  if (!item) return false;
  QueueResult result;
  bool becameNonEmpty = false;
  {
    std::lock_guard<std::mutex> guard(m_pushMutex);
    // This is checked under m_pushMutex, which take() also holds, so among several producers
    // exactly one sees the queue turn non-empty and raises PDU_EVT_DATA_AVAILABLE.
    const bool wasEmpty = m_queue.isEmpty();
    result = m_queue.push(item);
    becameNonEmpty = wasEmpty && !m_queue.isEmpty();
  }
  // The callback runs after the mutex is released, so a callback that calls take() does not block
  // on the non-recursive mutex.
  switch (result) {
    case QueueResult::Ok:
      if (becameNonEmpty && trigger) {
        trigger(PDU_EVT_DATA_AVAILABLE);
        if (m_kind == EventQueueKind::Link) KLOG_DEBUG("Event item was successfully queued, callback was triggered!");
      }
      return true;
    // The new item is kept, so true is returned even though PDU_EVT_DATA_LOST is raised.
    case QueueResult::OkOldestDiscarded:
      if (trigger) trigger(PDU_EVT_DATA_LOST);
      KLOG_WARNING("%s event item queue full; oldest event item was discarded (Result=0x%02X)", kindText(),
                   toInt(result));
      return true;
    case QueueResult::Full:
      if (trigger) trigger(PDU_EVT_DATA_LOST);
      KLOG_WARNING("%s event item queue full; new event item was discarded (Result=0x%02X)", kindText(), toInt(result));
      return false;
    case QueueResult::Locked:
      KLOG_TRACE("Event item queue locked, item discarded");
      return false;
    default:
      KLOG_ERROR("queuing of %s event item failed with unknown error (Result=0x%02X)", kindText(), toInt(result));
      return false;
  }
}

std::unique_ptr<CEvent> CEventQueue::take() {
  // The check is made before the mutex is taken, so an empty poll never waits on producers.
  if (m_queue.looksEmpty()) return nullptr;  // the common answer to a polling application
  std::lock_guard<std::mutex> guard(m_pushMutex);
  std::unique_ptr<CEvent> out;
  if (m_queue.take(out) != QueueResult::Ok) return nullptr;
  return out;
}

}  // namespace kr7
