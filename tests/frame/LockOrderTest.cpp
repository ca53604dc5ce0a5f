// The lock order check: reversals abort in debug builds, the documented order
// and nesting at one level pass.
#include <gtest/gtest.h>

#include <mutex>
#include <shared_mutex>

#include "pduapi/core/LockOrder.h"

namespace kr7 {
namespace {

using TableLock = COrderedMutex<std::shared_mutex, LockLevel::kModuleTable>;
using ModuleLock = COrderedMutex<std::shared_mutex, LockLevel::kModule>;
using QueueLock = COrderedMutex<std::recursive_mutex, LockLevel::kQueue>;

TEST(LockOrder, TheDocumentedOrderAndNestingAtOneLevelPass) {
  TableLock table;
  ModuleLock module;
  QueueLock queueA, queueB;
  {
    std::shared_lock t(table);
    std::unique_lock m(module);
    std::lock_guard a(queueA);
    std::lock_guard again(queueA);  // recursive
    std::lock_guard b(queueB);      // moving between two queues
  }
  EXPECT_EQ(lockorder::heldCount(), 0u);
}

TEST(LockOrder, ATryLockIsNotCheckedButCounted) {
  TableLock table;
  QueueLock queue;
  std::lock_guard q(queue);
  std::unique_lock t(table, std::try_to_lock);
  EXPECT_TRUE(t.owns_lock());
}

#ifndef NDEBUG
TEST(LockOrderDeathTest, AReversalAbortsNamingBothLevels) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        QueueLock queue;
        TableLock table;
        std::lock_guard q(queue);
        std::shared_lock t(table);
      },
      "taking the module table lock while holding the queue lock");
}
#endif

}  // namespace
}  // namespace kr7
