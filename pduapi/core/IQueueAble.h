// Base of every element of a CQueue (ComPrimitives, event items, callback
// entries, module messages). The queue links its elements through m_pNext, so
// an element sits in at most one queue at a time.
#pragma once

#include <cstdint>

namespace kr7 {

template <class T>
class CQueue;

class IQueueAble {
 public:
  // Id that CQueue::find and CQueue::removeById look for (the hCoP of a
  // ComPrimitive, for example).
  static constexpr std::uint32_t kNoId = 0xFFFFFFFFu;

  IQueueAble() = default;
  IQueueAble(const IQueueAble&) = delete;
  IQueueAble& operator=(const IQueueAble&) = delete;
  virtual ~IQueueAble() = default;

  virtual std::uint32_t queueId() const noexcept { return kNoId; }

  // Whether the element may leave the queue's head through take(). Called
  // under the queue's lock, so it must not call back into that queue and must
  // read only state that is safe to read from any thread.
  virtual bool isReadyToTake() const noexcept { return true; }

 private:
  template <class T>
  friend class CQueue;
  IQueueAble* m_pNext = nullptr;
};

}  // namespace kr7
