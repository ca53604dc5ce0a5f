/*
 * Tests the process helpers by launching a companion test program in different modes and checking
 * what it leaves behind. Each test starts a child with spawnProcess or spawnDetached, sometimes
 * sending its output to a file under the fixture's temporary root. It then observes the child
 * through waitProcess, processExists, terminateProcess and findProcesses. Every waitable child
 * must be reaped by waitProcess or terminateProcess, because later checks call waitpid to confirm
 * nothing is left to reap.
 */
#include "platform/Process.h"

#include "tests/support/TempRoot.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

namespace kr7::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A missing file gives an empty string: the failed stream supplies no characters, so nothing is
// copied.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Waits (bounded) until the file holds `text`.
bool waitForText(const fs::path& p, const std::string& text) {
  // Polls up to 1000 times at 10 ms, about ten seconds, so a slow child still passes; a substring
  // match is enough.
  for (int i = 0; i < 1000; ++i) {
    if (readFile(p).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class ProcessTest : public ::testing::Test {
 protected:
  // Child output files go under the temporary root's base folder, so tests never share a path
  // outside it.
  fs::path out(const char* name) const { return m_root.base() / name; }
  test::TempRoot m_root;
};

TEST_F(ProcessTest, SpawnPassesArgumentsVerbatimAndReportsTheExitCode) {
  SpawnOptions options;
  options.outputFile = out("args.out");
  // Entries use NAME=value form and reach the child on top of the inherited environment, as the
  // env mode shows below.
  options.extraEnvironment = {"KR7_TEST_VALUE=from parent"};
  pid_t pid = 0;
  // Characters a shell would act on reach the program unchanged.
  ASSERT_EQ(spawnProcess(KR7_TEST_CHILD, {"args", "a b", "$(echo x)", "; rm -rf /", "*"}, pid, options), 0);
  auto st = waitProcess(pid, 30s);
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->exited);
  EXPECT_EQ(st->code, 0);
  // The args mode prints one argument per line, so four arguments give four newline-terminated
  // lines; a shell would have split "a b" and expanded the others.
  EXPECT_EQ(readFile(out("args.out")), "a b\n$(echo x)\n; rm -rf /\n*\n");

  ASSERT_EQ(spawnProcess(KR7_TEST_CHILD, {"env", "KR7_TEST_VALUE"}, pid, options), 0);
  ASSERT_TRUE(waitProcess(pid, 30s).has_value());
  // The same output file is reused, and only the latest child's text remains, so each spawn starts
  // the file afresh.
  EXPECT_EQ(readFile(out("args.out")), "from parent\n");
  // This variable is not in extraEnvironment, so the child can only see the temporary root's path
  // here by inheriting it from the test process.
  ASSERT_EQ(spawnProcess(KR7_TEST_CHILD, {"env", "KR7DVCI_ROOT"}, pid, options), 0);
  ASSERT_TRUE(waitProcess(pid, 30s).has_value());
  EXPECT_EQ(readFile(out("args.out")), m_root.path().string() + "\n");

  // With no options given, the exit mode returns its argument, so waitProcess reports code 7.
  ASSERT_EQ(spawnProcess(KR7_TEST_CHILD, {"exit", "7"}, pid), 0);
  st = waitProcess(pid, 30s);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->code, 7);

  // A missing program is returned as ENOENT instead of a started child that fails; this holds for
  // a full path and for a bare name searched on the path.
  EXPECT_EQ(spawnProcess(m_root.base() / "no-such-program", {}, pid), ENOENT);
  EXPECT_EQ(spawnProcess("kr7-no-such-program-on-path", {}, pid), ENOENT);
}

TEST_F(ProcessTest, WaitHasATimeLimitAndTerminateEndsTheChild) {
  pid_t pid = 0;
  ASSERT_EQ(spawnProcess(KR7_TEST_CHILD, {"sleep", "60000"}, pid), 0);
  // A 20 ms wait on a child that sleeps 60 s must come back empty and leave the child running.
  EXPECT_FALSE(waitProcess(pid, 20ms).has_value());
  EXPECT_TRUE(processExists(pid));
  EXPECT_TRUE(terminateProcess(pid, 5s));
  EXPECT_FALSE(processExists(pid));
  errno = 0;
  // terminateProcess has already reaped the child, so waitpid finds no such child and sets ECHILD.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);  // already reaped
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(ProcessTest, TerminateFallsBackToKillWhenSigtermIsIgnored) {
  SpawnOptions options;
  options.outputFile = out("ignore.out");
  pid_t pid = 0;
  ASSERT_EQ(spawnProcess(KR7_TEST_CHILD, {"ignore-term", "60000"}, pid, options), 0);
  // Waiting for "ready" makes sure SIGTERM is already ignored; otherwise SIGTERM's default action
  // could end the child and the kill fallback would go untested.
  ASSERT_TRUE(waitForText(out("ignore.out"), "ready"));
  // The 100 ms grace period ends with the child still alive, so success here can only come from
  // the forced kill.
  EXPECT_TRUE(terminateProcess(pid, 100ms));
  EXPECT_FALSE(processExists(pid));
}

TEST_F(ProcessTest, FindsRunningProgramsByName) {
  const std::string name = fs::path(KR7_TEST_CHILD).filename().string();
  ASSERT_GT(name.size(), 15u);  // longer than the kernel's comm field
  pid_t pid = 0;
  ASSERT_EQ(spawnProcess(KR7_TEST_CHILD, {"sleep", "60000"}, pid), 0);
  auto pids = findProcesses(name);
  EXPECT_NE(std::find(pids.begin(), pids.end(), pid), pids.end());
  // Matching uses the whole name: a longer name and a 10-character prefix both find nothing, which
  // comparing the 15-character comm field alone could not promise.
  EXPECT_TRUE(findProcesses(name + "x").empty());
  EXPECT_TRUE(findProcesses(name.substr(0, 10)).empty());
  ASSERT_TRUE(terminateProcess(pid, 5s));
  pids = findProcesses(name);
  EXPECT_EQ(std::find(pids.begin(), pids.end(), pid), pids.end());
  // Refuses its own process id and the special ids 0 and -1, which kill would apply to a process
  // group or to every process.
  EXPECT_FALSE(terminateProcess(::getpid(), 1s));
  EXPECT_FALSE(terminateProcess(0, 1s));
  EXPECT_FALSE(terminateProcess(-1, 1s));
}

TEST_F(ProcessTest, DetachedProgramRunsAndLeavesNoChild) {
  const fs::path marker = out("detached.marker");
  ASSERT_EQ(spawnDetached(KR7_TEST_CHILD, {"touch", marker.string()}), 0);
  // Same bounded poll as waitForText, about ten seconds, because the detached program runs on its
  // own schedule.
  for (int i = 0; i < 1000 && !fs::exists(marker); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(fs::exists(marker));
  errno = 0;
  // waitpid on -1 fails with ECHILD only when no children remain, so the detached program must not
  // be a child of this process.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);  // nothing of ours to reap
  EXPECT_EQ(errno, ECHILD);
  EXPECT_EQ(spawnDetached(m_root.base() / "no-such-program", {}), ENOENT);
}

}  // namespace
}  // namespace kr7::platform
