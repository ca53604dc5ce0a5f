/*
 * Tests the INI configuration at three levels. First, readIniValue's line rules on in-memory text.
 * Second, CIniFile's static parsers for sizes, switches, numbers and paths. Third, the CIniFile
 * singleton reading real files in a temporary directory. The IniFileTest fixture writes test.INI
 * into a TempRoot and points CIniFile::get() at it with usePath; TearDown sets an empty path so
 * the next test does not see this file. Several tests depend on which values CIniFile caches
 * between calls, and on the registry and on the path of the running program.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "pduapi/core/CIniFile.h"
#include "pduapi/core/IniReader.h"
#include "platform/Paths.h"
#include "platform/Registry.h"
#include "tests/support/TempRoot.h"

namespace kr7 {
namespace {

namespace fs = std::filesystem;

// One readIniValue case. The name becomes the test suffix through the naming lambda of the suite.
struct ReadCase {
  const char* name;
  const char* text;
  const char* section;
  const char* key;
  // An empty string means the rules find no value for the key.
  const char* expected;
};

class IniReadRules : public ::testing::TestWithParam<ReadCase> {};

TEST_P(IniReadRules, GivesTheValueTheRulesSay) {
  const ReadCase& c = GetParam();
  std::istringstream in(c.text);
  EXPECT_EQ(readIniValue(in, c.section, c.key), c.expected);
}

// Each row pins one rule. "FirstNonEmptyWins" shows that values are trimmed and later duplicates
// ignored. "BracketLineEndsSection" and "HeaderAnywhereInLine" show that any non-comment line
// containing brackets is taken as a section header, so "foo [x]" leaves [Logging] and hides the
// later key.
const ReadCase kReadCases[] = {
    {"CommentedLineSkipped", "[Logging]\n;LogLevel=ALL\nLogLevel=DEBUG\n", "Logging", "LogLevel", "DEBUG"},
    {"BlankBeforeEqualsNotFound", "[Logging]\nLogLevel =ALL\n", "Logging", "LogLevel", ""},
    {"EmptyValueSkipped", "[Logging]\nLogLevel=\nLogFlush=on\nLogLevel=INFO\n", "Logging", "LogLevel", "INFO"},
    {"FirstNonEmptyWins", "[Logging]\nLogLevel= TRACE \nLogLevel=INFO\n", "Logging", "LogLevel", "TRACE"},
    {"OtherSectionHidesKey", "[Logging]\n[Other]\nLogLevel=INFO\n", "Logging", "LogLevel", ""},
    {"BracketLineEndsSection", "[Logging]\nfoo [x]\nLogLevel=INFO\n", "Logging", "LogLevel", ""},
    {"CommentWithBracketKeepsSection", "[Logging]\n; [x]\nLogLevel=INFO\n", "Logging", "LogLevel", "INFO"},
    {"KeyAnyCase", "[Logging]\nloglevel=warning\n", "Logging", "LogLevel", "warning"},
    {"CrLfTolerated", "[Logging]\r\nLogLevel=DEBUG\r\n", "Logging", "LogLevel", "DEBUG"},
    {"ValueWithEqualsNotFound", "[SETTING]\nTargetIP1=a=b\n", "SETTING", "TargetIP1", ""},
    {"HeaderAnywhereInLine", "x [SETTING] y\nToolkitChannel=2\n", "SETTING", "ToolkitChannel", "2"},
    {"SectionNamesCaseSensitive", "[logging]\nLogLevel=INFO\n", "Logging", "LogLevel", ""},
    {"SectionReopened", "[Logging]\n[A]\nLogLevel=X\n[Logging]\nLogLevel=INFO\n", "Logging", "LogLevel", "INFO"},
    {"NoFinalNewline", "[Logging]\nLogLevel=ALL", "Logging", "LogLevel", "ALL"},
    {"KeyBeforeSectionIgnored", "LogLevel=ALL\n[Logging]\n", "Logging", "LogLevel", ""},
};

// The fourth argument names each instance after its case, so a failure reads as
// Cases/IniReadRules.CrLfTolerated.
INSTANTIATE_TEST_SUITE_P(Cases, IniReadRules, ::testing::ValuesIn(kReadCases),
                         [](const auto& param) { return std::string(param.param.name); });

struct SizeCase {
  const char* text;
  std::int64_t expected;  // -1: refused
};

// Unit letters are binary multiples: "10k" = 10 × 1024 = 10240 and "8m" = 8 × 1048576 = 8388608.
// Anything at or above 2^32 is refused: "4G", "4096M" and "4194304K" all reach 4294967296, while
// 4294967295 is the largest value accepted. Unknown suffixes, a bare unit and a 20-digit overflow
// are refused too.
TEST(IniSizes, UnitsAndFourGigabyteLimit) {
  const SizeCase cases[] = {
      {"1G", 1073741824},
      {"10k", 10240},
      {"7", 7},
      {"8m", 8388608},
      {"3G", 3221225472},
      {"4G", -1},
      {"4096M", -1},
      {"4194304K", -1},
      {"4294967295", 4294967295},
      {"4294967296", -1},
      {"4294967294", 4294967294},
      {"abc", -1},
      {"5x", -1},
      {"k", -1},
      {"99999999999999999999", -1},
      {"0", 0},
  };
  for (const auto& c : cases) {
    const auto size = CIniFile::parseSize(c.text);
    // parseSize returns an optional; value_or(-1) turns a refusal into the -1 that the table uses.
    EXPECT_EQ(size.value_or(-1), c.expected) << c.text;
  }
}

// parseSwitch accepts exactly "on" in any letter case, so "onx" and "yes" are false. parseNumber
// reads a leading integer, skipping leading blanks and stopping at the first non-digit, and
// returns 0 when no digits come first.
TEST(IniValues, SwitchesAndNumbers) {
  EXPECT_TRUE(CIniFile::parseSwitch("ON"));
  EXPECT_TRUE(CIniFile::parseSwitch("on"));
  EXPECT_FALSE(CIniFile::parseSwitch("yes"));
  EXPECT_FALSE(CIniFile::parseSwitch("onx"));
  EXPECT_EQ(CIniFile::parseNumber("12abc"), 12);
  EXPECT_EQ(CIniFile::parseNumber("abc"), 0);
  EXPECT_EQ(CIniFile::parseNumber(" -3"), -3);
}

// The extension is replaced by ".INI", or ".INI" is appended when there is no extension. An empty
// path stays empty.
TEST(IniPaths, LibraryPathGivesIniBesideIt) {
  EXPECT_EQ(CIniFile::iniPathForLibrary("/opt/x/PDUAPI_NORDA_K+LU_QR.so"), "/opt/x/PDUAPI_NORDA_K+LU_QR.INI");
  EXPECT_EQ(CIniFile::iniPathForLibrary("/opt/x/program"), "/opt/x/program.INI");
  EXPECT_EQ(CIniFile::iniPathForLibrary(""), "");
}

class IniFileTest : public ::testing::Test {
 protected:
  void SetUp() override { m_file = m_root.base() / "test.INI"; }
  // Clears the singleton's path so that settings from this test's file do not carry into later
  // tests.
  void TearDown() override { CIniFile::get().usePath({}); }

  void writeIni(const std::string& text) {
    std::ofstream out(m_file, std::ios::trunc | std::ios::binary);
    out << text;
  }
  // Writes the file before pointing the singleton at it, so the file already exists when usePath
  // runs.
  CIniFile& useIni(const std::string& text) {
    writeIni(text);
    CIniFile::get().usePath(m_file.string());
    return CIniFile::get();
  }

  test::TempRoot m_root;
  fs::path m_file;
};

// checkPath result codes: 2 for empty, 3 for no extension, 4 for a '%' in the name, 5 for a
// missing file, 0 for usable. writeIni("") runs first so that the 0 case has a file. directory()
// keeps a trailing '/'.
TEST_F(IniFileTest, PathChecks) {
  writeIni("");
  EXPECT_EQ(CIniFile::checkPath(""), 2);
  EXPECT_EQ(CIniFile::checkPath("/tmp/noextension"), 3);
  EXPECT_EQ(CIniFile::checkPath("/tmp/a%b.INI"), 4);
  EXPECT_EQ(CIniFile::checkPath((m_root.base() / "missing.INI").string()), 5);
  EXPECT_EQ(CIniFile::checkPath(m_file.string()), 0);
  CIniFile::get().usePath((m_root.base() / "missing.INI").string());
  EXPECT_FALSE(CIniFile::get().isPathValid());
  CIniFile::get().usePath(m_file.string());
  EXPECT_TRUE(CIniFile::get().isPathValid());
  EXPECT_EQ(CIniFile::get().directory(), m_root.base().string() + "/");
}

// Values read through typed getters. "d" selects Debug by prefix match, "PCAP" maps to 2, and
// DoIPProtocolVersion=3 still reads as 1, so 3 is not taken from the file. targetIp(21) is empty
// because no TargetIP21 key exists.
TEST_F(IniFileTest, TypedGettersAndDefaults) {
  CIniFile& ini = useIni(
      "[Logging]\n"
      "LogLevel=d\n"
      "SocketTraceMaxSize=1G\n"
      "DoIPTrace=PCAP\n"
      "CanKlineTrace=Suspended\n"
      "LogOverwrite=on\n"
      "[SETTING]\n"
      "TargetIP1=192.168.0.10\n"
      "TargetIP20=LOCATOR\n"
      "DoIPProtocolVersion=3\n"
      "ToolkitChannel=2\n");
  EXPECT_EQ(ini.logLevel(), LogLevel::Debug);
  EXPECT_EQ(ini.socketTraceMaxSize(), 1073741824);
  EXPECT_EQ(ini.doipTrace(), 2);
  EXPECT_TRUE(ini.canKlineTraceSuspended());
  EXPECT_TRUE(ini.logOverwrite());
  EXPECT_EQ(ini.targetIp(1), "192.168.0.10");
  EXPECT_EQ(ini.targetIp(20), "LOCATOR");
  EXPECT_EQ(ini.targetIp(21), "");
  EXPECT_EQ(ini.doipProtocolVersion(), 1);
  EXPECT_EQ(ini.toolkitChannel(), 2);
  // Defaults of keys that are not there.
  EXPECT_EQ(ini.logMaxSize(), 8 * 1024 * 1024);
  EXPECT_EQ(ini.logFilesMaxText(), "3");
  EXPECT_TRUE(ini.logFlush());
  EXPECT_EQ(ini.doipTraceMaxSize(), 50 * 1024 * 1024);
  EXPECT_EQ(ini.doipTracePcapFilter(), "port 13400 || udp port 13401");
  EXPECT_TRUE(ini.doipMirrorTrace());
  EXPECT_EQ(ini.socketTraceMaxNum(), 10);
  EXPECT_EQ(ini.pwrJournalDll(), "pwrjournal.dll");
  EXPECT_FALSE(ini.discretizeVBatt());
  EXPECT_EQ(ini.deleteLogfilesOlderXHours(), 0u);
  // Option-string overrides stay for the process.
  ini.setDiscretizeVBatt(true);
  EXPECT_TRUE(ini.discretizeVBatt());
  ini.setLogOverwrite(false);
  EXPECT_FALSE(ini.logOverwrite());
}

// A value read once stays cached: LogLevel remains "INFO" after the file changes to TRACE. An
// unreadable size (-1) is not kept and is read again, giving 10240. After that it too stays fixed,
// even when the file says 20k.
TEST_F(IniFileTest, ValuesStayCachedButUnreadableSizeIsReadAgain) {
  CIniFile& ini = useIni("[Logging]\nLogLevel=INFO\nSocketTraceMaxSize=abc\n");
  EXPECT_EQ(ini.logLevelText(), "INFO");
  EXPECT_EQ(ini.socketTraceMaxSize(), -1);
  writeIni("[Logging]\nLogLevel=TRACE\nSocketTraceMaxSize=10k\n");
  EXPECT_EQ(ini.logLevelText(), "INFO");
  EXPECT_EQ(ini.socketTraceMaxSize(), 10240);
  writeIni("[Logging]\nLogLevel=TRACE\nSocketTraceMaxSize=20k\n");
  EXPECT_EQ(ini.socketTraceMaxSize(), 10240);
}

// With a missing file, logLevelText falls back to "ERROR", and getText returns the caller's
// default with surrounding blanks removed.
TEST_F(IniFileTest, MissingFileGivesDefaults) {
  CIniFile::get().usePath((m_root.base() / "gone.INI").string());
  CIniFile& ini = CIniFile::get();
  EXPECT_EQ(ini.logLevelText(), "ERROR");
  EXPECT_EQ(ini.getText("Logging", "LogLevel", "  x  "), "x");
}

// Before a log file is set, trace paths lie under directory() + "logs/", and a trace switched off
// gives an empty path. After setTracePathsFromLogFile, every trace lies in the log file's folder,
// with a base name taken from "PDU_API_1.log" without the "_1". The dotted folder "x.y" shows that
// only the file's own extension is cut.
TEST_F(IniFileTest, TracePathsFromLogFileAndDefaults) {
  CIniFile& ini = useIni("[Logging]\nCanTrace=on\nSocketTrace=on\n");
  const std::string dir = m_root.base().string() + "/";
  EXPECT_EQ(ini.canTracePath(), dir + "logs/PDU_API.asc");
  EXPECT_EQ(ini.socketTracePath(), dir + "logs/PDU_API_SocketTrace.pcapng");
  EXPECT_EQ(ini.klineTracePath(), "");  // switch off
  ini.setTracePathsFromLogFile("/var/log/x.y/PDU_API_1.log");
  EXPECT_EQ(ini.canTracePath(), "/var/log/x.y/PDU_API.asc");
  EXPECT_EQ(ini.klineTracePath(), "/var/log/x.y/PDU_API.trc");
  EXPECT_EQ(ini.doipTraceBase(), "/var/log/x.y/PDU_API");
  EXPECT_EQ(ini.doipMirrorTracePath(), "/var/log/x.y/PDU_API_DoIPMirror.asc");
  EXPECT_EQ(ini.socketTracePath(), "/var/log/x.y/PDU_API_SocketTrace.pcapng");
}

// Without a product key, the data folder is a fixed folder under commonAppDataDir, and
// dataDirectory() creates its logs subfolder. With two keys, only the one whose LocalPath is this
// program's folder plus '/' gives the product name and a product-specific data folder. usePath is
// called again so the keys are looked up afresh.
TEST_F(IniFileTest, DataFolderWithoutAndWithProductKey) {
  CIniFile& ini = CIniFile::get();
  ini.usePath(m_file.string());
  const fs::path lib = platform::programPath();
  const std::string plain = (platform::commonAppDataDir() / "K+LU Norda GmbH/QR D PDU API 3.5.8").string();
  EXPECT_EQ(ini.productName(), "");
  EXPECT_EQ(ini.dataDirectory(), plain);
  EXPECT_EQ(ini.defaultLogFileName(), plain + "/logs/PDU_API.log");
  EXPECT_TRUE(fs::is_directory(plain + "/logs"));

  // Product keys: one for another folder, then one for ours (any case).
  platform::RegistryKey other, ours;
  ASSERT_EQ(
      platform::RegistryKey::create(platform::Hive::LocalMachine, "Software\\NORDA K+LU GmbH\\A_QR_D_PDU_API", other),
      platform::RegStatus::Ok);
  ASSERT_EQ(other.setString("LocalPath", "/somewhere/else"), platform::RegStatus::Ok);
  ASSERT_EQ(
      platform::RegistryKey::create(platform::Hive::LocalMachine, "Software\\NORDA K+LU GmbH\\B_QR_D_PDU_API", ours),
      platform::RegStatus::Ok);
  ASSERT_EQ(ours.setString("LocalPath", lib.parent_path().string() + "/"), platform::RegStatus::Ok);
  ini.usePath(m_file.string());
  EXPECT_EQ(ini.productName(), "B_QR_D_PDU_API");
  const std::string product = (platform::commonAppDataDir() / "NORDA K+LU GmbH/B_QR_D_PDU_API").string();
  EXPECT_EQ(ini.dataDirectory(), product);
  EXPECT_EQ(ini.logDirectory(), product + "/logs");
  EXPECT_TRUE(fs::is_directory(product + "/logs"));
}

// The program has no INI beside it, so selectDefaultPath falls back to dataDirectory()/<program
// stem>.INI even though that file is missing, which is why isPathValid is false. Once the file
// exists, the same choice becomes valid and its LogLevel is read.
TEST_F(IniFileTest, FileChoiceFallsBackToDataFolder) {
  CIniFile& ini = CIniFile::get();
  // Nothing beside this program in the build tree, nothing in the data folder.
  ASSERT_FALSE(fs::exists(CIniFile::iniPathForLibrary(platform::programPath().string())));
  ini.selectDefaultPath();
  const std::string expected = ini.dataDirectory() + "/" + platform::programPath().stem().string() + ".INI";
  EXPECT_EQ(ini.path(), expected);
  EXPECT_FALSE(ini.isPathValid());
  std::ofstream(expected) << "[Logging]\nLogLevel=ALL\n";
  ini.selectDefaultPath();
  EXPECT_EQ(ini.path(), expected);
  EXPECT_TRUE(ini.isPathValid());
  EXPECT_EQ(ini.logLevel(), LogLevel::All);
}

// iniPathBesideTarget resolves a symlink and returns the INI path beside the link's target.
TEST_F(IniFileTest, LinkedLibraryGivesIniBesideItsTarget) {
  // An installed library loaded through a link elsewhere reads the file beside the installed one.
  const fs::path lib = m_root.base() / "lib" / "PDUAPI_NORDA_K+LU_QR.so";
  const fs::path link = m_root.base() / "app" / "PDUAPI_NORDA_K+LU_QR.so";
  fs::create_directories(lib.parent_path());
  fs::create_directories(link.parent_path());
  std::ofstream(lib) << "";
  fs::create_symlink(lib, link);
  EXPECT_EQ(CIniFile::iniPathBesideTarget(link.string()),
            (m_root.base() / "lib" / "PDUAPI_NORDA_K+LU_QR.INI").string());
  // A canonical path is not a link, so the result is empty, as it is for a missing file or an
  // empty path.
  EXPECT_EQ(CIniFile::iniPathBesideTarget(fs::canonical(lib).string()), "");
  EXPECT_EQ(CIniFile::iniPathBesideTarget((m_root.base() / "missing.so").string()), "");
  EXPECT_EQ(CIniFile::iniPathBesideTarget(""), "");
}

}  // namespace
}  // namespace kr7
