// CQueue under several producer and consumer threads, with clears, removals
// and flag changes running at the same time (built for ThreadSanitizer too).
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "pduapi/core/CQueue.h"

namespace kr7 {
namespace {

std::atomic<long> g_live{0};

struct Item : IQueueAble {
  explicit Item(std::uint32_t id) : m_id(id) { ++g_live; }
  ~Item() override { --g_live; }
  std::uint32_t queueId() const noexcept override { return m_id; }
  std::uint32_t m_id;
};

using Queue = CQueue<Item>;

struct Counters {
  std::atomic<long> pushed{0}, refused{0}, taken{0}, discarded{0}, removed{0};
};

void runStress(QueueMode mode, std::size_t capacity) {
  constexpr int kProducers = 3;
  constexpr int kConsumers = 2;
  constexpr std::uint32_t kPerProducer = 4000;
  Counters c;
  g_live = 0;
  {
    Queue q(mode, capacity);
    q.setDiscardCallback([&](Queue::Ptr e) {
      ++c.discarded;
      // A discard callback may use the queue again (its lock is not held).
      (void)q.count();
      e.reset();
    });
    std::atomic<bool> producing{true};
    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p) {
      threads.emplace_back([&, p] {
        for (std::uint32_t i = 0; i < kPerProducer; ++i) {
          auto e = std::make_unique<Item>(static_cast<std::uint32_t>(p) * kPerProducer + i);
          const QueueResult r = q.push(e);
          if (r == QueueResult::Ok || r == QueueResult::OkOldestDiscarded) {
            ++c.pushed;
          } else {
            ASSERT_NE(e, nullptr);
            ++c.refused;
          }
        }
      });
    }
    for (int k = 0; k < kConsumers; ++k) {
      threads.emplace_back([&] {
        Queue::Ptr out;
        while (producing.load() || !q.isEmpty()) {
          const QueueResult r = q.take(out);
          if (r == QueueResult::Ok) {
            ++c.taken;
            out.reset();
          } else {
            std::this_thread::yield();
          }
        }
      });
    }
    // A meddler: clears, removes by id (both ways), suspends and locks.
    threads.emplace_back([&] {
      std::uint32_t id = 0;
      while (producing.load()) {
        Queue::Ptr out;
        if (q.removeById(id, &out) == QueueResult::Ok) ++c.removed;
        if (q.removeById(id + 1) == QueueResult::Ok) {
          // counted by the discard callback
        }
        id = (id + 37) % (kProducers * kPerProducer);
        Item* found = nullptr;
        (void)q.find(id, found);
        q.suspend();
        q.resume();
        q.lock();
        q.unlock();
        if (id % 11 == 0) q.clear();
        std::this_thread::yield();
      }
    });
    for (int p = 0; p < kProducers; ++p) threads[p].join();
    producing = false;
    for (std::size_t t = kProducers; t < threads.size(); ++t) threads[t].join();
    // Whatever is left goes out through a final clear.
    q.clear();
    EXPECT_EQ(q.count(), 0u);
  }
  EXPECT_EQ(c.pushed + c.refused, static_cast<long>(kProducers) * kPerProducer);
  EXPECT_EQ(c.pushed.load(), c.taken + c.discarded + c.removed);
  EXPECT_EQ(g_live.load(), 0);
}

TEST(QueueStress, Unlimited) { runStress(QueueMode::Unlimited, 0); }
TEST(QueueStress, Limited) { runStress(QueueMode::Limited, 16); }
TEST(QueueStress, Circular) { runStress(QueueMode::Circular, 16); }

}  // namespace
}  // namespace kr7
