/*
 * Tests CLog: level parsing, file creation and permissions, banner and stop lines, name checks,
 * message cleaning, truncation, the link-number column, rotation, age-based cleanup and sharing
 * one log name across processes. The LogTest fixture sets umask 022, creates logs/ in a TempRoot
 * and writes an INI whose [Logging] section a test can fill. open() always targets
 * logs/PDU_API.log, which becomes PDU_API_1.log. The Child helper spawns the KR7_LOG_CHILD program
 * with pipes on its standard input and output.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "pduapi/core/CIniFile.h"
#include "pduapi/core/CLog.h"
#include "pduapi/core/LogSecrets.h"
#include "tests/support/TempRoot.h"

// Passed to posix_spawn so the child inherits this process's environment.
extern char** environ;

namespace kr7 {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> readLines(const fs::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The message part of a line (after "[tid] ").
std::string messageOf(const std::string& line) {
  // Returns an empty string when a line has no "] ", so lines without that marker never match a
  // message.
  const auto pos = line.find("] ");
  return pos == std::string::npos ? std::string() : line.substr(pos + 2);
}

bool containsMessage(const std::vector<std::string>& lines, const std::string& text) {
  for (const auto& l : lines)
    if (messageOf(l) == text) return true;
  return false;
}

// parseLogLevel accepts a non-empty prefix of a level name in any case: "d" gives Debug, "T" gives
// Trace, "o" gives Off. Empty text, unknown names and overlong text such as "INFOX" are Invalid.
// FIRMW has a name but "firmw" still parses as Invalid, and an out-of-range value is named
// "LOG_INVALID".
TEST(LogLevels, PrefixMatchAndNames) {
  const std::pair<const char*, LogLevel> cases[] = {
      {"d", LogLevel::Debug},       {"OFF", LogLevel::Off},         {"e", LogLevel::Error},
      {"p", LogLevel::Profile},     {"w", LogLevel::Warning},       {"i", LogLevel::Info},
      {"T", LogLevel::Trace},       {"a", LogLevel::All},           {"f", LogLevel::Fatal},
      {"o", LogLevel::Off},         {"VERBOSE", LogLevel::Invalid}, {"", LogLevel::Invalid},
      {"INFOX", LogLevel::Invalid}, {"firmw", LogLevel::Invalid},
  };
  for (const auto& [text, level] : cases) EXPECT_EQ(parseLogLevel(text), level) << text;
  EXPECT_STREQ(logLevelName(LogLevel::Firmw), "FIRMW");
  EXPECT_STREQ(logLevelName(static_cast<LogLevel>(42)), "LOG_INVALID");
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::umask(022);
    m_dir = m_root.base() / "logs";
    fs::create_directories(m_dir);
    writeIni("");
  }
  void TearDown() override {
    CLog::get().close();
    CIniFile::get().usePath({});
  }
  void writeIni(const std::string& logging) {
    const fs::path ini = m_root.base() / "test.INI";
    std::ofstream(ini, std::ios::trunc) << "[Logging]\n" << logging;
    CIniFile::get().usePath(ini.string());
  }
  bool open(const char* level, const char* filesMax = "3", unsigned hours = 0) {
    return CLog::get().openLog((m_dir / "PDU_API.log").string(), level, filesMax, "on", hours);
  }
  fs::path active() const { return m_dir / "PDU_API_1.log"; }

  test::TempRoot m_root;
  fs::path m_dir;
};

// At ERROR, an INFO line is dropped while FIRMW and Fatal lines are written. The regex pins the
// line layout: timestamp with milliseconds, the level padded to eight characters, and a thread id
// of at least four digits in brackets.
TEST_F(LogTest, LevelFilterAndFirmwareLines) {
  ASSERT_TRUE(open("ERROR"));
  EXPECT_EQ(CLog::get().activeFileName(), active().string());
  KLOG_INFO("not written %d", 1);
  KLOG_ERROR("written %d", 2);
  KLOG_FIRMW("firmware %s", "line");
  KLOG(LogLevel::Fatal, "fatal");
  const auto lines = readLines(active());
  EXPECT_FALSE(containsMessage(lines, "not written 1"));
  EXPECT_TRUE(containsMessage(lines, "written 2"));
  EXPECT_TRUE(containsMessage(lines, "firmware line"));
  EXPECT_TRUE(containsMessage(lines, "fatal"));
  const std::regex format(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} FIRMW   \[\d{4,}\] firmware line$)");
  bool matched = false;
  for (const auto& l : lines) matched = matched || std::regex_match(l, format);
  EXPECT_TRUE(matched);
  struct stat st {};
  ASSERT_EQ(::stat(active().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// OFF opens nothing and returns false, and logging into a closed log drops the line. An unknown
// level, or files max of 0 or 1001, is refused too, so the accepted range is 1 to 1000.
TEST_F(LogTest, OffOpensNoFileAndClosedLogDropsLines) {
  EXPECT_FALSE(open("OFF"));
  EXPECT_FALSE(CLog::get().isOpen());
  KLOG_ERROR("dropped");
  EXPECT_FALSE(fs::exists(active()));
  EXPECT_FALSE(open("VERBOSE"));
  EXPECT_FALSE(open("ALL", "0"));
  EXPECT_FALSE(open("ALL", "1001"));
  EXPECT_FALSE(fs::exists(active()));
}

// The first line is the start banner naming the library path, and close() writes the stop line
// last.
TEST_F(LogTest, BannerAndStopLine) {
  ASSERT_TRUE(open("INFO"));
  CLog::get().close();
  const auto lines = readLines(active());
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(messageOf(lines.front()).find("PDUAPI LOG STARTED (DLL path="), std::string::npos);
  EXPECT_TRUE(containsMessage(lines, "QR D-PDU-API Version 3.5.8 64 Bit"));
  EXPECT_EQ(messageOf(lines.back()), "PDUAPI LOG STOPPED");
}

// Uses the same result codes as CIniFile::checkPath; here 5 is also given for a missing folder.
// The check only inspects the name and creates nothing.
TEST_F(LogTest, FileNameChecks) {
  const CLog& log = CLog::get();
  EXPECT_EQ(log.checkFileName(""), 2);
  EXPECT_EQ(log.checkFileName((m_dir / "noext").string()), 3);
  EXPECT_EQ(log.checkFileName((m_dir / "a%d.log").string()), 4);
  EXPECT_EQ(log.checkFileName((m_dir / "missing/x.log").string()), 5);
  EXPECT_EQ(log.checkFileName((m_dir / "x.log").string()), 0);
  EXPECT_FALSE(fs::exists(m_dir / "x.log"));  // the check creates nothing
}

// System errors are written as "<text>: <errno> (<strerror text>)", for example EACCES gives "13
// (Permission denied)". A newline and ESC in a message become '.', leaving "[31m"; printableText
// does the same for '\r'.
TEST_F(LogTest, SystemErrorFormAndControlCharacters) {
  ASSERT_TRUE(open("ALL"));
  KLOG_SYSERR(LogLevel::Error, EACCES, "fopen(%s,r)", "x.INI");
  CLog::get().writeError(ENOENT, "open %d", 7);
  KLOG_INFO("outside %s", "a\nb\x1b[31m");
  KLOG_INFO("%s", printableText("c\rd").c_str());
  const auto lines = readLines(active());
  EXPECT_TRUE(containsMessage(lines, "fopen(x.INI,r): 13 (Permission denied)"));
  EXPECT_TRUE(containsMessage(lines, "open 7: 2 (No such file or directory)"));
  EXPECT_TRUE(containsMessage(lines, "outside a.b.[31m"));
  EXPECT_TRUE(containsMessage(lines, "c.d"));
}

// A 10000-character message is cut to kMessageMax - 1 characters, the last three being "...".
TEST_F(LogTest, OverlongMessageIsCut) {
  ASSERT_TRUE(open("ALL"));
  const std::string big(10000, 'x');
  KLOG_INFO("%s", big.c_str());
  const auto lines = readLines(active());
  bool found = false;
  for (const auto& l : lines) {
    const std::string m = messageOf(l);
    if (m.size() > 100 && m[0] == 'x') {
      found = true;
      EXPECT_EQ(m.size(), CLog::kMessageMax - 1);
      EXPECT_EQ(m.substr(m.size() - 3), "...");
    }
  }
  EXPECT_TRUE(found);
}

// Each block runs on a fresh thread so that per-thread link state cannot leak between them. The
// low byte of 0x20000001 prints as "01", and a plain KLOG_INFO reuses the thread's last link ("01
// d"). 0xFFFFFFFF prints no column, and the Receive role prints "Rx" instead of the number.
TEST_F(LogTest, LinkNumberColumn) {
  ASSERT_TRUE(open("ALL"));
  std::string first, second, after, other, rx;
  std::thread([&] {
    KLOG_LINK(LogLevel::Info, 0x20000001u, "a");
    KLOG_LINK(LogLevel::Info, 0x20000002u, "b");
    KLOG_LINK(LogLevel::Info, 0x20000001u, "c");
    KLOG_INFO("d");  // the thread's last link
  }).join();
  std::thread([&] { KLOG_LINK(LogLevel::Info, 0xFFFFFFFFu, "e"); }).join();
  std::thread([&] {
    CLog::get().setThreadRole(CLog::ThreadRole::Receive);
    KLOG_LINK(LogLevel::Info, 0x20000002u, "f");
    CLog::get().clearThreadRole(CLog::ThreadRole::Receive);
  }).join();
  const auto lines = readLines(active());
  const std::vector<std::string> expected = {"01 a", "02 b", "01 c", "01 d", "e", "Rx f"};
  for (const auto& e : expected) EXPECT_TRUE(containsMessage(lines, e)) << e;
}

// With LogMaxSize=1k and files max 3, 200 lines leave exactly three files. Each file begins with
// the version line and stays under 1024 + 200 bytes, so a file rotates before it passes the limit
// by more than about one line.
TEST_F(LogTest, RotationKeepsAtMostFilesMax) {
  writeIni("LogMaxSize=1k\n");
  ASSERT_TRUE(open("ALL"));
  for (int i = 0; i < 200; ++i) KLOG_INFO("line %03d of the rotation test, long enough to fill a file", i);
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(m_dir)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"PDU_API_1.log", "PDU_API_2.log", "PDU_API_3.log"}));
  for (const auto& n : names) {
    const auto lines = readLines(m_dir / n);
    ASSERT_FALSE(lines.empty()) << n;
    EXPECT_EQ(messageOf(lines.front()), "QR D-PDU-API Version 3.5.8") << n;
    EXPECT_LT(fs::file_size(m_dir / n), 1024u + 200u) << n;
  }
  // The newest lines are in file 1, older ones in 2 and 3, none lost in between.
  EXPECT_TRUE(containsMessage(readLines(active()), "line 199 of the rotation test, long enough to fill a file"));
}

// With 24 hours, files carrying this log's own names that are older than that are deleted. Files
// with other names, a different extension (PDU_API.txt) or a recent time are kept.
TEST_F(LogTest, OldOwnFilesDeletedOthersKept) {
  const auto twoDaysAgo = fs::file_time_type::clock::now() - std::chrono::hours(48);
  for (const char* name : {"PDU_API.asc", "PDU_API_SocketTrace.pcapng", "notes.txt", "foreign.log", "PDU_API.txt"}) {
    std::ofstream(m_dir / name) << "x";
    fs::last_write_time(m_dir / name, twoDaysAgo);
  }
  std::ofstream(m_dir / "PDU_API.trc") << "fresh";
  ASSERT_TRUE(open("ALL", "3", 24));
  EXPECT_FALSE(fs::exists(m_dir / "PDU_API.asc"));
  EXPECT_FALSE(fs::exists(m_dir / "PDU_API_SocketTrace.pcapng"));
  EXPECT_TRUE(fs::exists(m_dir / "notes.txt"));
  EXPECT_TRUE(fs::exists(m_dir / "foreign.log"));
  EXPECT_TRUE(fs::exists(m_dir / "PDU_API.txt"));
  EXPECT_TRUE(fs::exists(m_dir / "PDU_API.trc"));
}

// A child process holding the same log open; reads the name it chose.
class Child {
 public:
  // Pipes are created with O_CLOEXEC so that only the ends duplicated onto fd 0 and 1 reach the
  // child. If a pipe fails, the constructor returns with every handle at -1.
  Child(const std::string& ini, const std::string& log) {
    int out[2], in[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<std::string> args = {KR7_LOG_CHILD, ini, log};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // If spawning fails, m_pid is set to -1 so that the destructor and finish() skip waitpid.
    if (posix_spawn(&m_pid, KR7_LOG_CHILD, &fa, nullptr, argv.data(), environ) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    // The child's pipe ends are closed in this process; otherwise the child would never see end of
    // input on its stdin.
    m_stdin = in[1];
    m_stdout = out[0];
  }
  // Closing stdin makes the child leave its read loop and exit, so the following waitpid can
  // return.
  ~Child() {
    if (m_stdin >= 0) ::close(m_stdin);
    if (m_stdout >= 0) ::close(m_stdout);
    if (m_pid > 0) ::waitpid(m_pid, nullptr, 0);
  }
  // The first line the child prints, waiting at most 10 s.
  std::string nameLine() {
    std::string line;
    while (true) {
      pollfd p{m_stdout, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) return line;
      char c = 0;
      if (::read(m_stdout, &c, 1) != 1 || c == '\n') return line;
      line.push_back(c);
    }
  }
  // Closing its input ends the child; returns its exit status.
  int finish() {
    ::close(m_stdin);
    m_stdin = -1;
    int status = -1;
    // status stays -1 unless waitpid reaps the child; clearing m_pid keeps the destructor from
    // waiting a second time.
    if (m_pid > 0 && ::waitpid(m_pid, &status, 0) == m_pid) m_pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t m_pid = -1;
  int m_stdin = -1, m_stdout = -1;
};

// A process reads the .INI file beside its own binary, here named as a library.
TEST_F(LogTest, ConfigurationBesideTheLibraryIsRead) {
  // The child binary is copied under a library-style name, so with --show-ini it finds PDUAPI.INI
  // beside itself and prints three lines: the path, "valid" and the LogLevel.
  const fs::path lib = m_root.base() / "X" / "PDUAPI.so";
  fs::create_directories(lib.parent_path());
  fs::copy_file(KR7_LOG_CHILD, lib);
  std::ofstream(m_root.base() / "X" / "PDUAPI.INI") << "[Logging]\nLogLevel=TRACE\n";
  std::string out;
  {
    FILE* p = ::popen((lib.string() + " --show-ini").c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[512];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    EXPECT_EQ(::pclose(p), 0);
  }
  EXPECT_EQ(out, (m_root.base() / "X" / "PDUAPI.INI").string() + "\nvalid\nTRACE\n");
}

// Two children open the same name at once: one gets PDU_API_1.log and the other P01_PDU_API_1.log.
// Which child gets which is not fixed, so the names are compared as sets. Once both have exited
// and this process holds the base name, a third child again receives the P01 name.
TEST_F(LogTest, TwoProcessesAtOnceGetTwoFileNames) {
  const std::string ini = (m_root.base() / "test.INI").string();
  const std::string log = (m_dir / "PDU_API.log").string();
  Child a(ini, log), b(ini, log);
  const std::string nameA = a.nameLine(), nameB = b.nameLine();
  EXPECT_EQ((std::set<std::string>{nameA, nameB}),
            (std::set<std::string>{(m_dir / "PDU_API_1.log").string(), (m_dir / "P01_PDU_API_1.log").string()}));
  EXPECT_EQ(a.finish(), 0);
  EXPECT_EQ(b.finish(), 0);

  // With this process holding the name, a third process takes P01 again.
  ASSERT_TRUE(open("INFO"));
  EXPECT_EQ(CLog::get().activeFileName(), active().string());
  Child c(ini, log);
  EXPECT_EQ(c.nameLine(), (m_dir / "P01_PDU_API_1.log").string());
  EXPECT_EQ(c.finish(), 0);
}

}  // namespace
}  // namespace kr7

namespace kr7 {
namespace {

// formatUdsBytes prints each byte followed by a space. It masks everything after the first two
// bytes for 0x27 with an even subfunction (0x02 or 0x82) and for 0x29 and 0x69. It leaves a seed
// request (0x27 0x01), its response (0x67 0x01) and other services in full. One-byte and empty
// input are handled. maskedText replaces non-empty text with kMaskedSecret and returns empty text
// unchanged.
TEST(LogSecrets, UdsKeysAndAuthenticationMasked) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    const char* expected;
  };
  const Case cases[] = {
      {{0x27, 0x02, 0xAA, 0xBB}, "0x27 0x02 0x** 0x** "},
      {{0x27, 0x82, 0xAA}, "0x27 0x82 0x** "},
      {{0x27, 0x01, 0xAA}, "0x27 0x01 0xAA "},
      {{0x67, 0x01, 0x12, 0x34}, "0x67 0x01 0x12 0x34 "},
      {{0x29, 0x03, 0x11, 0x22}, "0x29 0x03 0x** 0x** "},
      {{0x69, 0x03, 0x11}, "0x69 0x03 0x** "},
      {{0x22, 0xF1, 0x90}, "0x22 0xF1 0x90 "},
      {{0x27}, "0x27 "},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(formatUdsBytes(c.bytes.data(), c.bytes.size()), c.expected);
  EXPECT_STREQ(maskedText("secret-token"), kMaskedSecret);
  EXPECT_STREQ(maskedText(""), "");
}

}  // namespace
}  // namespace kr7
