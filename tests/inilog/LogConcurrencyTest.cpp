/*
 * Stresses the log from several threads at once. Four threads each write 500 lines through
 * KLOG_LINK and now and then read a setting from CIniFile, while LogMaxSize=16k forces rotations.
 * Afterwards every file in the log folder is scanned. Each thread line must match the full line
 * format and carry the 40-letter filler of its own thread, and the total must be 2000. Files max
 * "1000" keeps every rotated file, so a missing line means a lost write, and more than one file
 * proves that rotation happened.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "pduapi/core/CIniFile.h"
#include "pduapi/core/CLog.h"
#include "tests/support/TempRoot.h"

namespace kr7 {
namespace {

namespace fs = std::filesystem;

// Threads write, rotate and read settings at once; every line arrives whole
// and none is lost across the rotation.
TEST(LogConcurrency, LinesStayWholeAcrossThreadsAndRotation) {
  test::TempRoot root;
  const fs::path dir = root.base() / "logs";
  fs::create_directories(dir);
  const fs::path ini = root.base() / "test.INI";
  std::ofstream(ini) << "[Logging]\nLogMaxSize=16k\nLogLevel=INFO\n";
  CIniFile::get().usePath(ini.string());
  CLog& log = CLog::get();
  ASSERT_TRUE(log.openLog((dir / "PDU_API.log").string(), "INFO", "1000", "off", 0));

  constexpr int kThreads = 4;
  constexpr int kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        // The link number 0x20000000 + t appears as the two-digit column matched by \d\d, and the
        // filler letter 'a' + t identifies the writer.
        KLOG_LINK(LogLevel::Info, 0x20000000u + static_cast<unsigned>(t), "thread %d line %d %s", t, i,
                  std::string(40, 'a' + t).c_str());
        if (i % 100 == 0) (void)CIniFile::get().logLevelText();
      }
    });
  }
  for (auto& th : threads) th.join();
  log.close();

  const std::regex line(
      R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} INFO    \[\d+\] \d\d thread (\d) line (\d+) ([a-d]{40})$)");
  int found = 0, files = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    ++files;
    std::ifstream in(e.path());
    for (std::string l; std::getline(in, l);) {
      std::smatch m;
      if (l.find(" thread ") == std::string::npos) continue;
      ASSERT_TRUE(std::regex_match(l, m, line)) << l;
      // The filler must match the thread number in the same line; a line mixed from two writers
      // would fail here or at the regex.
      EXPECT_EQ(m[3].str(), std::string(40, static_cast<char>('a' + std::stoi(m[1].str()))));
      ++found;
    }
  }
  EXPECT_EQ(found, kThreads * kLines);
  EXPECT_GT(files, 1);
  CIniFile::get().usePath({});
}

}  // namespace
}  // namespace kr7
