/*
 * Tests NamedMutex across handles and processes: existence, name rules, ownership, and release
 * when a holding process dies. Other processes are the KR7_TEST_CHILD program, started by
 * startHolder in a given mode; it writes "ready" as the first line of its output file once it
 * holds the name. The fixture's TempRoot gives lockDir() and the output files a scratch home.
 */
#include "platform/NamedMutex.h"

#include "platform/Paths.h"
#include "platform/Process.h"
#include "tests/support/TempRoot.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace kr7::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Polls up to 1000 times at 10 ms, about 10 s, because the child writes the file while the test
// runs.
bool waitForReady(const fs::path& p) {
  for (int i = 0; i < 1000; ++i) {
    std::ifstream in(p);
    std::string line;
    if (std::getline(in, line) && line == "ready") return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class NamedMutexTest : public ::testing::Test {
 protected:
  // Starts the child program in `mode` for the mutex and waits until it holds it.
  pid_t startHolder(const char* mode, const std::string& name) {
    SpawnOptions options;
    options.outputFile = m_root.base() / (std::string(mode) + ".out");
    pid_t pid = 0;
    if (spawnProcess(KR7_TEST_CHILD, {mode, name, "60000"}, pid, options) != 0) return -1;
    // A child that never reports ready is terminated so it does not outlive the test, and -1 makes
    // the caller's ASSERT_GT fail.
    if (!waitForReady(options.outputFile)) {
      terminateProcess(pid, 1s);
      return -1;
    }
    return pid;
  }
  test::TempRoot m_root;
};

TEST_F(NamedMutexTest, ExistsWhileAnyHandleIsOpen) {
  EXPECT_FALSE(NamedMutex::exists("KR7DVCI-Service"));
  NamedMutex first;
  bool existed = true;
  ASSERT_EQ(first.create("KR7DVCI-Service", &existed), 0);
  EXPECT_FALSE(existed);
  EXPECT_TRUE(NamedMutex::exists("KR7DVCI-Service"));
  EXPECT_TRUE(NamedMutex::exists("Global\\KR7DVCI-Service"));  // one namespace
  EXPECT_FALSE(NamedMutex::exists("kr7dvci-service"));         // names keep their case
  EXPECT_TRUE(fs::exists(lockDir() / "KR7DVCI-Service"));

  NamedMutex second;
  // The prefixed name opens the same mutex as the first handle, which create reports through
  // existed.
  ASSERT_EQ(second.create("Global\\KR7DVCI-Service", &existed), 0);
  EXPECT_TRUE(existed);
  first.close();
  EXPECT_TRUE(NamedMutex::exists("KR7DVCI-Service"));
  second.close();
  EXPECT_FALSE(NamedMutex::exists("KR7DVCI-Service"));

  // Each of these is rejected with EINVAL: empty, a slash, a bare prefix, a dot name, a backslash
  // inside the name, and 261 characters.
  for (const std::string& bad : {std::string(), std::string("a/b"), std::string("Global\\"), std::string(".."),
                                 std::string("x\\y"), std::string(".hidden"), std::string(261, 'n')})
    EXPECT_EQ(first.create(bad), EINVAL) << bad;

  // Long names (as the log's per-file mutexes) are distinct.
  const std::string longA = std::string(250, 'a') + "1";
  // The two 251-character names differ only in their last character, so a pass shows they are not
  // cut short into one lock.
  const std::string longB = std::string(250, 'a') + "2";
  NamedMutex a;
  ASSERT_EQ(a.create(longA), 0);
  EXPECT_TRUE(NamedMutex::exists(longA));
  EXPECT_FALSE(NamedMutex::exists(longB));
  EXPECT_TRUE(a.tryLock());
}

TEST_F(NamedMutexTest, PresenceEndsWhenTheHoldingProcessDies) {
  const std::string name = "KR7DVCI-LOCATOR-IN-USE";
  pid_t pid = startHolder("presence", name);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(NamedMutex::exists(name));
  NamedMutex mine;
  bool existed = false;
  ASSERT_EQ(mine.create(name, &existed), 0);
  EXPECT_TRUE(existed);
  // Closing this handle leaves the child's presence in place.
  mine.close();
  ASSERT_TRUE(terminateProcess(pid, 5s));
  // Here presence ends with the holder's death, with no unlock or close by it.
  EXPECT_FALSE(NamedMutex::exists(name));
}

TEST_F(NamedMutexTest, OwnershipExcludesOtherProcessesAndIsReleasedWhenTheOwnerDies) {
  const std::string name = "D-PDU API VLK RDP J2534 SingleProcessMutex";
  pid_t pid = startHolder("hold-mutex", name);
  ASSERT_GT(pid, 0);
  NamedMutex mine;
  ASSERT_EQ(mine.create(name), 0);
  EXPECT_FALSE(mine.tryLock());
  EXPECT_FALSE(mine.lock(30ms));
  // The owner dies without unlocking: the mutex is free again.
  ASSERT_TRUE(terminateProcess(pid, 5s));
  EXPECT_TRUE(mine.lock(5s));
  EXPECT_TRUE(mine.isLocked());

  // Within a process, another handle is excluded as well; the owner's own is not.
  NamedMutex other;
  ASSERT_EQ(other.create(name), 0);
  EXPECT_FALSE(other.tryLock());
  // The owner's handle may take the lock again, and the single unlock below frees it, as other
  // then succeeds.
  EXPECT_TRUE(mine.tryLock());
  mine.unlock();
  EXPECT_TRUE(other.tryLock());
}

}  // namespace
}  // namespace kr7::platform
