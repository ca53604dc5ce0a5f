/*
 * Checks the small platform helpers against a temporary environment: path getters that derive
 * machine and user folders from KR7DVCI_ROOT, the XDG variables and HOME, folder creation and
 * module lookup, the monotonic clocks, thread ids and error texts. Each path test builds a
 * test::TempRoot first, because the getters read the environment at each call and the root points
 * that environment at a scratch tree.
 */
#include "platform/Clock.h"
#include "platform/Paths.h"
#include "platform/SystemError.h"
#include "platform/ThreadId.h"
#include "tests/support/TempRoot.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace kr7::platform {
namespace {

namespace fs = std::filesystem;

TEST(PathsTest, MachineAndUserFoldersFollowTheEnvironment) {
  test::TempRoot root;
  // TempRoot points KR7DVCI_ROOT at its folder, so every machine path hangs below root.path(),
  // while the user paths follow the XDG folders it sets.
  EXPECT_EQ(machineRoot(), root.path());
  EXPECT_EQ(commonAppDataDir(), root.path() / "var/lib");
  EXPECT_EQ(machineHivePath(), root.path() / "var/lib/kr7dvci/registry/machine.reg");
  EXPECT_EQ(runDir(), root.path() / "run/kr7dvci");
  EXPECT_EQ(lockDir(), root.path() / "run/kr7dvci/lock");
  EXPECT_EQ(mailslotDir(), root.path() / "run/kr7dvci/mailslot");
  EXPECT_EQ(userDataDir(), root.dataHome());
  EXPECT_EQ(userHivePath(), root.configHome() / "kr7dvci/registry/user.reg");
  EXPECT_EQ(tempDir(), root.tmp());

  // Without the XDG variables the folders fall back to $HOME; without a root, "/".
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("XDG_CONFIG_HOME");
  ::setenv("KR7DVCI_ROOT", "", 1);
  EXPECT_EQ(userDataDir(), root.home() / ".local/share");
  EXPECT_EQ(userConfigDir(), root.home() / ".config");
  EXPECT_EQ(machineRoot(), fs::path("/"));
  EXPECT_EQ(commonAppDataDir(), fs::path("/var/lib"));
}

TEST(PathsTest, TempRootRestoresTheEnvironment) {
  const char* before = std::getenv("KR7DVCI_ROOT");
  const std::string saved = before != nullptr ? before : "<unset>";
  fs::path base;
  {
    test::TempRoot root;
    // The base is kept past the scope so the test can check that the whole scratch tree, not only
    // root.path(), is removed.
    base = root.base();
    EXPECT_TRUE(fs::is_directory(root.path()));
  }
  const char* after = std::getenv("KR7DVCI_ROOT");
  EXPECT_EQ(after != nullptr ? after : "<unset>", saved);
  EXPECT_FALSE(fs::exists(base));
}

TEST(PathsTest, CreatesFolderTreesAndFindsModules) {
  test::TempRoot root;
  const fs::path deep = root.path() / "a/b/c";
  EXPECT_EQ(createDirectories(deep, 0700), 0);
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_EQ(createDirectories(deep), 0);  // already there
  std::ofstream(root.path() / "file") << "x";
  // Errors come back as the errno value itself rather than -1: a plain file in the path gives
  // ENOTDIR.
  EXPECT_EQ(createDirectories(root.path() / "file/sub"), ENOTDIR);

  // A symbol of this program is found in this program.
  EXPECT_EQ(modulePathOf(reinterpret_cast<const void*>(&machineRoot)), programPath());
  EXPECT_EQ(moduleDirectoryOf(reinterpret_cast<const void*>(&machineRoot)), programPath().parent_path());
  EXPECT_TRUE(modulePathOf(nullptr).empty());
}

TEST(BasicsTest, ClockThreadIdAndErrorText) {
  const uint64_t us = monotonicMicros();
  const uint64_t ms = monotonicMillis();
  EXPECT_GE(monotonicMicros(), us);
  EXPECT_LE(ms, monotonicMillis());

  EXPECT_EQ(currentThreadId(), static_cast<uint32_t>(::getpid()));  // the test runs on the main thread
  uint32_t other = 0;
  // The id is read inside the spawned thread and checked after join, which orders the write to
  // other before the checks.
  std::thread([&] { other = currentThreadId(); }).join();
  EXPECT_NE(other, 0u);
  EXPECT_NE(other, currentThreadId());

  EXPECT_EQ(systemErrorText(ENOENT), "No such file or directory");
  EXPECT_FALSE(systemErrorText(99999).empty());
  // lastSystemErrorText reads errno as it stands, so nothing may run between setting it and the
  // call.
  errno = EACCES;
  EXPECT_EQ(lastSystemErrorText(), "Permission denied");
}

}  // namespace
}  // namespace kr7::platform
