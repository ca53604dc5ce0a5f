/*
 * Checks the debug-output sink named by KR7DVCI_DEBUG_OUTPUT: lines written at once from several
 * threads must land whole, one per call, and the sink must be re-read at each call, including the
 * "stderr" setting. A SinkGuard is built before the variable is changed so the runner's own
 * setting comes back afterwards.
 */
#include "platform/DebugOutput.h"

#include "tests/support/TempRoot.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kr7::platform {
namespace {

// Restores the runner's KR7DVCI_DEBUG_OUTPUT after a test.
class SinkGuard {
 public:
  SinkGuard() {
    const char* v = std::getenv("KR7DVCI_DEBUG_OUTPUT");
    m_had = v != nullptr;
    m_value = m_had ? v : "";
  }
  ~SinkGuard() {
    if (m_had)
      ::setenv("KR7DVCI_DEBUG_OUTPUT", m_value.c_str(), 1);
    else
      ::unsetenv("KR7DVCI_DEBUG_OUTPUT");
  }

 private:
  // Kept apart from m_value so that an unset variable is unset again rather than set to an empty
  // string.
  bool m_had = false;
  std::string m_value;
};

TEST(DebugOutputTest, LinesOfManyThreadsArriveWholeInTheFile) {
  SinkGuard sink;
  test::TempRoot root;
  const auto file = root.base() / "debug.log";
  ::setenv("KR7DVCI_DEBUG_OUTPUT", file.c_str(), 1);
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        // Even lines go through the formatted call without a newline, odd ones through the string
        // call with one; both must come out as exactly one line.
        if (i % 2 == 0)
          debugOutputf("KR7DVCIApp: thread %d line %d %s", t, i, std::string(100, 'x').c_str());
        else
          debugOutput("KR7DVCIApp: thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                      std::string(100, 'x') + "\n");
      }
    });
  for (auto& th : threads) th.join();

  std::ifstream in(file);
  std::string line;
  std::set<std::string> seen;
  while (std::getline(in, line)) {
    EXPECT_EQ(line.rfind("KR7DVCIApp: thread ", 0), 0u) << line;
    EXPECT_EQ(line.substr(line.size() - 101), " " + std::string(100, 'x')) << line;
    seen.insert(line);
  }
  // t and i make all 4 × 200 = 800 lines distinct, so 800 entries in the set means none were lost
  // or merged, and the prefix and suffix checks catch split ones.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

TEST(DebugOutputTest, FollowsTheSinkSetting) {
  SinkGuard sink;
  test::TempRoot root;
  const auto first = root.base() / "first.log";
  const auto second = root.base() / "second.log";
  ::setenv("KR7DVCI_DEBUG_OUTPUT", first.c_str(), 1);
  debugOutput("KR7DVCI_BASE one");
  ::setenv("KR7DVCI_DEBUG_OUTPUT", second.c_str(), 1);
  debugOutput("KR7DVCI_DIAG two\n");
  ::setenv("KR7DVCI_DEBUG_OUTPUT", "stderr", 1);
  testing::internal::CaptureStderr();
  debugOutput("KR7DVCITray: three");
  // The missing newline is added, as the line read back from the first file also shows.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "KR7DVCITray: three\n");
  std::ifstream a(first), b(second);
  std::string la, lb;
  std::getline(a, la);
  std::getline(b, lb);
  EXPECT_EQ(la, "KR7DVCI_BASE one");
  EXPECT_EQ(lb, "KR7DVCI_DIAG two");
}

}  // namespace
}  // namespace kr7::platform
