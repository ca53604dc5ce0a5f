// The trace files: rotation by size over LogFilesMax numbered files, the log
// files' rights, a new file never truncating an earlier one, and the writer
// turning blocks into ASC and TRC files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pduapi/core/CMonitor2Logfile.h"
#include "pduapi/core/CTraceFile.h"
#include "pduapi/core/MonitorRecords.h"
#include "tests/support/TempRoot.h"

namespace kr7 {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Returns the whole file as text, or an empty string when it cannot be opened, so a missing trace
// shows up as a failed find rather than as an exception.
std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Keeps the permission bits plus setuid, setgid and sticky (07777), so the file-type bits of
// st_mode stay out of the comparison; a failed stat is reported as a test failure.
unsigned modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class TraceFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets a fresh temporary root, so numbered files from one test never meet those of
    // another.
    m_root = std::make_unique<test::TempRoot>();
    m_dir = m_root->base() / "logs";
    fs::create_directories(m_dir);
  }
  std::unique_ptr<test::TempRoot> m_root;
  fs::path m_dir;
};

TEST_F(TraceFileTest, NumberedNamesCarryTheNumberBeforeTheExtension) {
  CTraceFile f;
  f.configure((m_dir / "PDU_API.asc").string(), 3, 0);
  // The number goes in front of the last extension of the file name.
  EXPECT_EQ(f.numberedName(1), (m_dir / "PDU_API_1.asc").string());
  // Here the only dot is in a directory name, so the file name has no extension and the number
  // goes at its end.
  f.configure("/x.y/trace", 3, 0);
  EXPECT_EQ(f.numberedName(2), "/x.y/trace_2");
}

TEST_F(TraceFileTest, SizeLimitRotatesOverLogFilesMaxFilesWithTheLogRights) {
  ::umask(022);
  CTraceFile f;
  // Three files at most, with a 1024-byte limit. Under umask 022 a plain 0666 create would end up
  // as 0644, so the 0640 expected below checks rights that do not come from the umask.
  f.configure((m_dir / "PDU_API.asc").string(), 3, 1024);
  const std::string line(100, 'x');
  int opened = 0;
  for (int i = 0; i < 60; ++i) {
    // Counts each pass in which ensureOpen has to open a file: the first one and every switch. At
    // eleven lines a file, 60 lines fill five files and start a sixth.
    if (!f.isOpen()) ++opened;
    ASSERT_TRUE(f.ensureOpen("header\n"));
    f.write(line + "\n");
    f.endRecord(false);
  }
  f.close();
  EXPECT_GE(opened, 5);
  // 1024 bytes are passed by the eleventh line (7 + 11 * 101 bytes): files switch after it.
  EXPECT_EQ(fs::file_size(m_dir / "PDU_API_2.asc"), 7u + 11u * 101u);
  // Even after six files were opened, only three may remain in the directory, and each must carry
  // the log rights.
  int files = 0;
  for (const auto& e : fs::directory_iterator(m_dir)) {
    ++files;
    EXPECT_EQ(modeOf(e.path()), 0640u) << e.path();
  }
  EXPECT_EQ(files, 3);
  EXPECT_FALSE(fs::exists(m_dir / "PDU_API_4.asc"));
}

TEST_F(TraceFileTest, ANewFileNeverTruncatesAnEarlierOne) {
  // File 2 is a directory with something in it: file 1 cannot move, so the
  // new trace goes on after the end of file 1 instead of emptying it.
  std::ofstream(m_dir / "PDU_API_1.asc") << "earlier trace\n";
  fs::create_directories(m_dir / "PDU_API_2.asc" / "keep");
  CTraceFile f;
  f.configure((m_dir / "PDU_API.asc").string(), 2, 0);
  ASSERT_TRUE(f.ensureOpen("header\n"));
  f.write("line\n");
  f.close();
  // The header and the line follow the earlier text in file 1, which keeps its first content.
  EXPECT_EQ(readFile(m_dir / "PDU_API_1.asc"), "earlier trace\nheader\nline\n");
}

TEST_F(TraceFileTest, ALinkNamedLikeTheTraceIsNotFollowed) {
  const fs::path victim = m_root->base() / "victim";
  std::ofstream(victim) << "keep\n";
  // The link takes the name of the first numbered trace and points outside the log directory.
  fs::create_symlink(victim, m_dir / "PDU_API_1.trc");
  CTraceFile f;
  f.configure((m_dir / "PDU_API.trc").string(), 1, 0);
  // With one file the link is deleted as the oldest file; the trace is a new file.
  ASSERT_TRUE(f.ensureOpen("h\n"));
  f.close();
  // The file behind the link keeps its content, and the trace name now holds a regular file.
  EXPECT_EQ(readFile(victim), "keep\n");
  EXPECT_FALSE(fs::is_symlink(m_dir / "PDU_API_1.trc"));
}

// Turns on both traces: CAN goes to the .asc base name and K-line to the .trc base name, both
// inside dir.
CMonitor2Logfile::Settings settings(const fs::path& dir) {
  CMonitor2Logfile::Settings s;
  s.canTrace = true;
  s.klineTrace = true;
  s.canPath = (dir / "PDU_API.asc").string();
  s.klinePath = (dir / "PDU_API.trc").string();
  return s;
}

TEST_F(TraceFileTest, WriterPutsCanRecordsIntoAscAndKLineRecordsIntoTrc) {
  CMonitor2Logfile w;
  CMonitor2Logfile::Settings s = settings(m_dir);
  // The filter drops identifier 0x7DF, so the second record must not reach the file.
  s.canFilter = "block 7DF";
  w.useSettings(s);
  w.setStartTime(0);
  Bytes block;
  appendMonitorCanRecord(block, 0, 0x7E0, 1000, 0, Bytes{0x02, 0x10, 0x03});
  appendMonitorCanRecord(block, 0, 0x7DF, 1100, 0, Bytes{0x02, 0x3E, 0x00});
  appendMonitorCanRecord(block, 1, 0x7E8, 2000, kMonCanRx, Bytes{0x02, 0x50, 0x03});
  MonitorKLineRecord k;
  k.channel = 2;
  k.kind = kMonKlTx;
  k.timestamp = 3000;
  k.byte = 0x81;
  appendMonitorKLineRecord(block, k);
  w.writeBlock(block);
  w.closeFiles();
  const std::string asc = readFile(m_dir / "PDU_API_1.asc");
  EXPECT_NE(asc.find("base hex  timestamps absolute\n"), std::string::npos);
  // Worked trace: timestamp 1000 with start time 0 prints as 0.001000 s. Channel 0 prints as 1 and
  // channel 1 as 2. A record without kMonCanRx is Tx and one with it is Rx, and "d 3" gives the
  // three data bytes.
  EXPECT_NE(asc.find("   0.001000 1 7E0 Tx d 3 02 10 03\n   0.002000 2 7E8 Rx d 3 02 50 03\n"), std::string::npos)
      << asc;
  EXPECT_EQ(asc.find("7DF"), std::string::npos);
  const std::string trc = readFile(m_dir / "PDU_API_1.trc");
  EXPECT_NE(trc.find("[TraceData]\n"), std::string::npos);
  // K-line channel 2 shows as 0003, and the timestamp 3000 appears exactly as it was given.
  EXPECT_NE(trc.find("0003        -       3000 0001 81\n"), std::string::npos) << trc;
}

TEST_F(TraceFileTest, PassFilterOfOneWordStillCreatesTheFile) {
  CMonitor2Logfile w;
  CMonitor2Logfile::Settings s = settings(m_dir);
  // A filter of the single word "pass", with no identifier, lets no record through, yet the file
  // is still created with its header.
  s.canFilter = "pass";
  s.klineTrace = false;
  w.useSettings(s);
  Bytes block;
  appendMonitorCanRecord(block, 0, 0x7E0, 1000, 0, Bytes{0x02, 0x10, 0x03});
  w.writeBlock(block);
  w.closeFiles();
  const std::string asc = readFile(m_dir / "PDU_API_1.asc");
  EXPECT_NE(asc.find("// version 8.5.0\n"), std::string::npos);
  EXPECT_EQ(asc.find("7E0"), std::string::npos);
  // With the K-line trace turned off, no .trc file appears.
  EXPECT_FALSE(fs::exists(m_dir / "PDU_API_1.trc"));
}

}  // namespace
}  // namespace kr7
