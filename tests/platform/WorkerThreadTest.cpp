/*
 * Tests WorkerThread, which runs one body on its own thread with an optional wake callback that
 * requestStop uses. Waiter stands in for a body blocked on a condition variable: it returns only
 * after the wake callback ran and the worker reports a stop request, so a stop that skipped either
 * step would hang. The tests cover stop and join, a time-limited join that reports a slow body
 * once, join called from the worker's own thread, which must detach instead of deadlocking, and a
 * body that drops the last reference to its own WorkerThread.
 */
#include "platform/WorkerThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>

namespace kr7::platform {
namespace {

using namespace std::chrono_literals;

// A body that waits for its stop request, as the library's workers do.
struct Waiter {
  std::mutex mutex;
  std::condition_variable cv;
  bool woken = false;

  void wake() {
    std::lock_guard lock(mutex);
    woken = true;
    cv.notify_all();
  }
  void waitUntil(const WorkerThread& w) {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return woken && w.stopRequested(); });
  }
};

TEST(WorkerThreadTest, StopWakesAndJoins) {
  Waiter waiter;
  WorkerThread worker;
  std::atomic<bool> ended{false};
  ASSERT_TRUE(worker.start(
      [&] {
        waiter.waitUntil(worker);
        ended = true;
      },
      [&] { waiter.wake(); }));
  EXPECT_TRUE(worker.hasThread());
  EXPECT_FALSE(worker.isOwnThread());
  EXPECT_TRUE(worker.start([] {}));  // already running: kept
  worker.requestStop();
  EXPECT_TRUE(worker.join());
  EXPECT_TRUE(ended);
  EXPECT_FALSE(worker.hasThread());
  EXPECT_TRUE(worker.join());  // nothing left to join
}

TEST(WorkerThreadTest, SlowBodyIsReportedOnceAndStillJoined) {
  WorkerThread worker;
  std::atomic<bool> ended{false};
  ASSERT_TRUE(worker.start([&] {
    std::this_thread::sleep_for(100ms);
    ended = true;
  }));
  int late = 0;
  // The 10 ms limit runs out while the body sleeps 100 ms; the callback runs once, and join still
  // waits for the body to end and returns true.
  EXPECT_TRUE(worker.join(10ms, [&] { ++late; }));
  EXPECT_EQ(late, 1);
  EXPECT_TRUE(ended);
}

TEST(WorkerThreadTest, StopFromItsOwnThreadDoesNotDeadlock) {
  struct Case {
    const char* what;
    bool patient;  // the join with a time limit
  };
  for (const Case c : {Case{"join", false}, Case{"join with patience", true}}) {
    SCOPED_TRACE(c.what);
    auto worker = std::make_shared<WorkerThread>();
    std::promise<bool> joined;
    auto result = joined.get_future();
    ASSERT_TRUE(worker->start(
        [&joined, w = worker.get(), c] { joined.set_value(c.patient ? w->join(1s, [] {}) : w->join()); }));
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(result.get());  // detached, not joined
    EXPECT_FALSE(worker->hasThread());
    std::this_thread::sleep_for(20ms);  // the detached body leaves
  }
}

TEST(WorkerThreadTest, OwnerDestroyedByItsThread) {
  // The body drops the last reference to its owner, as the callback thread does.
  std::promise<void> done;
  auto finished = done.get_future();
  {
    auto worker = std::make_shared<WorkerThread>();
    std::shared_ptr<WorkerThread> self = worker;
    ASSERT_TRUE(worker->start([&done, self]() mutable {
      self.reset();
      done.set_value();
    }));
    // Dropping the outside reference leaves the body's copy as the last one, so the WorkerThread
    // is destroyed on its own thread.
    worker.reset();
  }
  EXPECT_EQ(finished.wait_for(5s), std::future_status::ready);
  // Gives the body time to return before the test ends.
  std::this_thread::sleep_for(20ms);
}

}  // namespace
}  // namespace kr7::platform
