// CQueue: result codes of every mode, flags, discard callback and ownership.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <vector>

#include "pduapi/core/CQueue.h"

namespace kr7 {
namespace {

// Each Elem constructor adds one and each destructor takes one away, so this is the number of
// elements still alive anywhere: in the queue, with a caller or inside a callback.
std::atomic<int> g_live{0};

struct Elem : IQueueAble {
  explicit Elem(std::uint32_t id, bool ready = true) : m_id(id), m_ready(ready) { ++g_live; }
  ~Elem() override { --g_live; }
  std::uint32_t queueId() const noexcept override { return m_id; }
  // Readiness is an atomic flag so that a test can change it on an element that is already queued,
  // through a raw pointer kept before the push.
  bool isReadyToTake() const noexcept override { return m_ready.load(); }
  std::uint32_t m_id;
  std::atomic<bool> m_ready;
};

using Queue = CQueue<Elem>;

class QueueTest : public ::testing::Test {
 protected:
  // The counter is global, so it is reset here so that elements from an earlier test do not change
  // this test's count.
  void SetUp() override { g_live = 0; }
  void TearDown() override { EXPECT_EQ(g_live.load(), 0) << "elements leaked or deleted twice"; }

  // A discard callback that records the ids it received (and then drops them).
  Queue::DiscardCallback recorder() {
    // The lambda keeps only the id and not the element, which lets TearDown's zero count hold; it
    // captures this, so it must not be used after the fixture is gone.
    return [this](Queue::Ptr e) { m_discarded.push_back(e->m_id); };
  }
  std::vector<std::uint32_t> m_discarded;
};

// Stops at the first result other than Ok, which means an empty queue, a suspended queue or a
// not-ready head; the ids come back in take order.
std::vector<std::uint32_t> drain(Queue& q) {
  std::vector<std::uint32_t> ids;
  Queue::Ptr out;
  while (q.take(out) == QueueResult::Ok) ids.push_back(out->m_id);
  return ids;
}

TEST_F(QueueTest, PushResultsOfEveryMode) {
  struct Case {
    QueueMode mode;
    std::size_t capacity;
    std::vector<QueueResult> results;  // for pushes of ids 1, 2, 3
    std::vector<std::uint32_t> taken;
    std::vector<std::uint32_t> discarded;
    bool fullAfter;
  };
  // Worked case: Circular with capacity 2 accepts ids 1 and 2, then queues 3 by dropping the
  // oldest (1) into the callback, leaving {2, 3}. Limited refuses 3 with Full instead. With
  // capacity 0, both bounded modes refuse every push and report full from the start.
  const Case cases[] = {
      {QueueMode::Unlimited, 0, {QueueResult::Ok, QueueResult::Ok, QueueResult::Ok}, {1, 2, 3}, {}, false},
      {QueueMode::Limited, 2, {QueueResult::Ok, QueueResult::Ok, QueueResult::Full}, {1, 2}, {}, true},
      {QueueMode::Circular, 2, {QueueResult::Ok, QueueResult::Ok, QueueResult::OkOldestDiscarded}, {2, 3}, {1}, true},
      {QueueMode::Limited, 0, {QueueResult::Full, QueueResult::Full, QueueResult::Full}, {}, {}, true},
      {QueueMode::Circular, 0, {QueueResult::Full, QueueResult::Full, QueueResult::Full}, {}, {}, true},
  };
  for (const Case& c : cases) {
    // The same checks run on five queues, so the mode and capacity are attached to any failure
    // inside this iteration.
    SCOPED_TRACE(testing::Message() << "mode " << static_cast<int>(c.mode) << " capacity " << c.capacity);
    // m_discarded belongs to the fixture and is shared by all cases, so it is emptied here;
    // otherwise id 1 from the Circular case would show up in the later cases.
    m_discarded.clear();
    Queue q(c.mode, c.capacity, recorder());
    for (std::uint32_t id = 1; id <= 3; ++id) {
      auto e = std::make_unique<Elem>(id);
      const QueueResult r = q.push(e);
      EXPECT_EQ(r, c.results[id - 1]);
      // The element stays with the caller exactly when it was not queued.
      const bool queued = r == QueueResult::Ok || r == QueueResult::OkOldestDiscarded;
      EXPECT_EQ(e == nullptr, queued);
    }
    EXPECT_EQ(q.isFull(), c.fullAfter);
    EXPECT_EQ(q.count(), c.taken.size());
    EXPECT_EQ(m_discarded, c.discarded);
    // count is read before drain, so it shows what was queued; drain then checks the FIFO order.
    EXPECT_EQ(drain(q), c.taken);
  }
}

TEST_F(QueueTest, NullEmptyNotFoundAndSearchResults) {
  Queue q;
  Queue::Ptr none;
  EXPECT_EQ(q.push(none), QueueResult::NullArgument);
  Queue::Ptr out;
  EXPECT_EQ(q.take(out), QueueResult::Empty);
  Elem* found = nullptr;
  // A search on an empty queue reports EmptySearch, which is kept apart from NotFound on a queue
  // that has elements, as the checks below show.
  EXPECT_EQ(q.find(5, found), QueueResult::EmptySearch);
  EXPECT_EQ(q.removeById(5), QueueResult::EmptySearch);

  ASSERT_EQ(q.push(std::make_unique<Elem>(5)), QueueResult::Ok);
  ASSERT_EQ(q.push(std::make_unique<Elem>(6)), QueueResult::Ok);
  EXPECT_EQ(q.find(7, found), QueueResult::NotFound);
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(q.removeById(7), QueueResult::NotFound);
  ASSERT_EQ(q.find(6, found), QueueResult::Ok);
  EXPECT_EQ(found->m_id, 6u);
  EXPECT_EQ(q.count(), 2u);  // find does not remove
}

TEST_F(QueueTest, SuspendedOrNotReadyHeadRefusesTakes) {
  Queue q;
  auto first = std::make_unique<Elem>(1, false);
  // The raw pointer is taken before the push, because a successful push leaves first null.
  Elem* head = first.get();
  ASSERT_EQ(q.push(first), QueueResult::Ok);
  ASSERT_EQ(q.push(std::make_unique<Elem>(2)), QueueResult::Ok);
  Queue::Ptr out;
  EXPECT_EQ(q.take(out), QueueResult::NotReady);  // head not ready; the element behind it waits too
  // With the head now ready, the next NotReady can only come from the suspend.
  head->m_ready = true;
  q.suspend();
  EXPECT_TRUE(q.isSuspended());
  EXPECT_EQ(q.take(out), QueueResult::NotReady);
  EXPECT_EQ(q.push(std::make_unique<Elem>(3)), QueueResult::Ok);  // pushes still accepted
  q.resume();
  EXPECT_EQ(drain(q), (std::vector<std::uint32_t>{1, 2, 3}));
}

TEST_F(QueueTest, LockedQueueRefusesPushesAndLeavesTheElementWithTheCaller) {
  Queue q;
  ASSERT_EQ(q.push(std::make_unique<Elem>(1)), QueueResult::Ok);
  q.lock();
  EXPECT_TRUE(q.isLocked());
  auto e = std::make_unique<Elem>(2);
  EXPECT_EQ(q.push(e), QueueResult::Locked);
  ASSERT_NE(e, nullptr);
  Queue::Ptr out;
  EXPECT_EQ(q.take(out), QueueResult::Ok);  // takes still work
  q.unlock();
  // The element refused while locked stayed with the caller, so the same pointer can be pushed
  // again.
  EXPECT_EQ(q.push(e), QueueResult::Ok);
  EXPECT_EQ(drain(q), (std::vector<std::uint32_t>{2}));
}

TEST_F(QueueTest, RemoveByIdHandsTheElementToTheCallerOrTheDiscardCallback) {
  Queue q(QueueMode::Unlimited, 0, recorder());
  for (std::uint32_t id = 1; id <= 4; ++id) ASSERT_EQ(q.push(std::make_unique<Elem>(id)), QueueResult::Ok);
  Queue::Ptr out;
  // With an out pointer, the removed element goes to the caller and the discard callback is not
  // called, as the empty m_discarded shows.
  EXPECT_EQ(q.removeById(4, &out), QueueResult::Ok);  // the tail
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->m_id, 4u);
  EXPECT_TRUE(m_discarded.empty());
  EXPECT_EQ(q.removeById(1), QueueResult::Ok);  // the head
  EXPECT_EQ(m_discarded, (std::vector<std::uint32_t>{1}));
  // removeIf returns how many elements it removed and passes each of them to the discard callback.
  EXPECT_EQ(q.removeIf([](const Elem& e) { return e.m_id == 3; }), 1u);
  EXPECT_EQ(m_discarded, (std::vector<std::uint32_t>{1, 3}));
  ASSERT_EQ(q.push(std::make_unique<Elem>(5)), QueueResult::Ok);  // the tail pointer is still right
  EXPECT_EQ(drain(q), (std::vector<std::uint32_t>{2, 5}));
}

TEST_F(QueueTest, ClearDiscardsEverythingInOrderAndKeepsTheFlags) {
  Queue q(QueueMode::Unlimited, 0, recorder());
  for (std::uint32_t id = 1; id <= 3; ++id) ASSERT_EQ(q.push(std::make_unique<Elem>(id)), QueueResult::Ok);
  q.suspend();
  q.clear();
  // The elements reach the callback in head-to-tail order.
  EXPECT_EQ(m_discarded, (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(q.count(), 0u);
  // A queue suspended before the clear (another link's transmit lock) stays suspended.
  EXPECT_TRUE(q.isSuspended());
  EXPECT_FALSE(q.isLocked());
  q.resume();
  ASSERT_EQ(q.push(std::make_unique<Elem>(4)), QueueResult::Ok);
  q.lock();
  // clear keeps whichever flag was set before it, whether that is suspended or locked.
  q.clear();
  EXPECT_TRUE(q.isLocked());  // a link being destroyed keeps its queue closed
  EXPECT_FALSE(q.isSuspended());
}

TEST_F(QueueTest, WhileClearingPushesAndTakesAreRefused) {
  // The callback is built before q exists, so it reaches the queue through self, which is set just
  // after construction.
  Queue* self = nullptr;
  std::vector<QueueResult> seen;
  Queue q(QueueMode::Unlimited, 0, [&](Queue::Ptr e) {
    auto again = std::make_unique<Elem>(e->m_id + 100);
    // This push is refused, so again still owns its element and frees it when the callback
    // returns; TearDown's zero count relies on that.
    seen.push_back(self->push(again));
    Queue::Ptr out;
    seen.push_back(self->take(out));
  });
  self = &q;
  ASSERT_EQ(q.push(std::make_unique<Elem>(1)), QueueResult::Ok);
  q.clear();
  EXPECT_EQ(seen, (std::vector<QueueResult>{QueueResult::Locked, QueueResult::NotReady}));
  EXPECT_EQ(q.push(std::make_unique<Elem>(2)), QueueResult::Ok);
  EXPECT_EQ(drain(q), (std::vector<std::uint32_t>{2}));
}

TEST_F(QueueTest, DiscardCallbackRunsWithoutTheQueueLock) {
  // The callback asks another thread to use the queue; with the lock still
  // held that thread would block and the bounded wait would fail.
  Queue q(QueueMode::Circular, 1);
  Queue* self = &q;
  bool otherThreadGotThrough = false;
  ASSERT_EQ(q.push(std::make_unique<Elem>(1)), QueueResult::Ok);
  // Pushing 2 discards 1; inside that callback another thread pushes 9, which
  // discards 2 in a nested callback on that thread. Only 9 remains.
  q.setDiscardCallback([&](Queue::Ptr e) {
    // Only the discard of id 1 starts the other thread; the nested discard of id 2 on that thread
    // returns here, so no further thread is started.
    if (e->m_id != 1) return;
    auto f = std::async(std::launch::async, [&] { return self->push(std::make_unique<Elem>(9)); });
    // Records whether the other thread's push finished within 30 seconds.
    otherThreadGotThrough = f.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (otherThreadGotThrough) {
      // At that point the queue of capacity 1 holds 2, so pushing 9 drops 2.
      EXPECT_EQ(f.get(), QueueResult::OkOldestDiscarded);
    }
  });
  EXPECT_EQ(q.push(std::make_unique<Elem>(2)), QueueResult::OkOldestDiscarded);
  ASSERT_TRUE(otherThreadGotThrough);
  EXPECT_EQ(drain(q), (std::vector<std::uint32_t>{9}));
}

TEST_F(QueueTest, WithoutCallbackDiscardedElementsAreDeletedAndTheDestructorFreesTheRest) {
  {
    Queue q(QueueMode::Circular, 2);
    // Traced: pushes 3, 4 and 5 each drop the oldest element, leaving 4 and 5. With no callback
    // the dropped elements are deleted, so the live count is 2.
    for (std::uint32_t id = 1; id <= 5; ++id) q.push(std::make_unique<Elem>(id));
    EXPECT_EQ(g_live.load(), 2);
    EXPECT_EQ(q.removeById(4), QueueResult::Ok);
    // Without a callback, removeById deletes the element; the queue's destructor then frees 5,
    // which the check after the block shows.
    EXPECT_EQ(g_live.load(), 1);
  }
  EXPECT_EQ(g_live.load(), 0);
}

TEST_F(QueueTest, ForEachVisitsHeadToTailAndCanStopEarly) {
  Queue q;
  for (std::uint32_t id = 1; id <= 4; ++id) q.push(std::make_unique<Elem>(id));
  std::vector<std::uint32_t> seen;
  // A visitor that returns nothing visits every element.
  q.forEach([&](Elem& e) { seen.push_back(e.m_id); });
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{1, 2, 3, 4}));
  seen.clear();
  // A visitor that returns bool stops at the first false: 1 < 2 continues, 2 < 2 stops, so only 1
  // and 2 are seen.
  q.forEach([&](Elem& e) {
    seen.push_back(e.m_id);
    return e.m_id < 2;
  });
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{1, 2}));
}

}  // namespace
}  // namespace kr7
