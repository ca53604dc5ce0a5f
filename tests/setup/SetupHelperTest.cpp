// KR7DVCISet, InstKR7DVCIDock, the systemd units, the log snippets and the
// publisher certificate. Every path lies below a temporary machine root;
// the firewall tools are fakes, or the real nft inside a network namespace.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "netcategory/SystemTool.h"
#include "platform/UniqueFd.h"
#include "setup/FirewallRules.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/TempRoot.h"

namespace kr7::setup {
namespace {

namespace fs = std::filesystem;
using netcategory::runProgram;
using netcategory::ToolResult;

// Resolves against KR7_BUILD_DIR, or against the current directory when that variable is unset.
fs::path buildPath(const std::string& relative) {
  const char* dir = std::getenv("KR7_BUILD_DIR");
  return fs::path(dir ? dir : ".") / relative;
}
fs::path sourcePath(const std::string& relative) {
  const char* dir = std::getenv("KR7_SOURCE_DIR");
  return fs::path(dir ? dir : ".") / relative;
}
// Built during static initialisation, so KR7_BUILD_DIR must already be set when the test binary
// starts.
const fs::path kSet = buildPath("setup/KR7DVCISet");
const fs::path kDock = buildPath("setup/InstKR7DVCIDock");

// Returns an empty string for a missing file, because the stream just yields nothing.
std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// owner_all replaces the file's permissions, which makes the script executable for its owner.
void writeScript(const fs::path& path, const std::string& text) {
  std::ofstream(path) << text;
  fs::permissions(path, fs::perms::owner_all);
}

// The search resumes one character past each hit, so overlapping matches count: "aaa" holds "aa"
// twice.
size_t countOf(const std::string& text, const std::string& word) {
  size_t n = 0;
  for (size_t pos = text.find(word); pos != std::string::npos; pos = text.find(word, pos + 1)) ++n;
  return n;
}

// Checks every 50 ms and once more after the deadline, so a condition that becomes true right at
// the end still passes.
bool eventually(const std::function<bool()>& condition, int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return condition();
}

class SetupHelperTest : public ::testing::Test {
 protected:
  // Tool overrides set with setenv persist across tests in this process. Clearing them here makes
  // each test start with the real tools unless it sets its own.
  void SetUp() override {
    for (const char* var :
         {"KR7DVCI_SYSTEMCTL", "KR7DVCI_NFT", "KR7DVCI_FIREWALL_CMD", "KR7DVCI_UFW", "KR7DVCI_UDEVADM"})
      ::unsetenv(var);
  }
  // A fake tool that appends its arguments to <base>/<name>.log and answers
  // "running" to --state.
  fs::path fakeTool(const std::string& name) {
    const fs::path script = m_root.base() / ("fake-" + name);
    const fs::path log = m_root.base() / (name + ".log");
    // Each call appends one line with its arguments joined by spaces, so toolLog() shows the calls
    // in order. Every call exits 0.
    writeScript(script,
                "#!/bin/sh\necho \"$*\" >> '" + log.string() + "'\n[ \"$1\" = --state ] && echo running\nexit 0\n");
    return script;
  }
  std::string toolLog(const std::string& name) { return readFile(m_root.base() / (name + ".log")); }

  test::TempRoot m_root;
};

TEST_F(SetupHelperTest, WrongSwitchExitsNonZeroWithMessage) {
  // A missing slash, an extra argument and an empty argument list all count as unknown switches,
  // with exit code 255.
  for (const auto& args : std::vector<std::vector<std::string>>{{"/bogus"}, {"/termapp", "now"}, {}, {"install"}}) {
    const ToolResult result = runProgram(kSet, args);
    EXPECT_EQ(result.exitCode, 255);
    EXPECT_NE(result.output.find("unknown switch"), std::string::npos) << result.output;
  }
  EXPECT_EQ(runProgram(kDock, {"/x"}).exitCode, 255);
  // Repeating /i makes the dock helper fail, even though each switch on its own is valid.
  EXPECT_EQ(runProgram(kDock, {"/i", "/u", "/r", "/h", "/i"}).exitCode, 255);
}

TEST_F(SetupHelperTest, TermappEndsOnlyTheInstalledServiceAndSucceedsWhenNoneRuns) {
  // An "installed" folder with the helper and a dummy service beside it, and
  // a program of the same name elsewhere that must survive.
  const fs::path installed = m_root.base() / "usr/lib/kr7dvci";
  const fs::path elsewhere = m_root.base() / "other";
  fs::create_directories(installed);
  fs::create_directories(elsewhere);
  fs::copy_file(kSet, installed / "KR7DVCISet");
  fs::copy_file("/bin/sleep", installed / "KR7DVCIApp");
  fs::copy_file("/bin/sleep", elsewhere / "KR7DVCIApp");

  // With no service running, /termapp still exits 0.
  EXPECT_EQ(runProgram(installed / "KR7DVCISet", {"/termapp"}).exitCode, 0);

  test::ChildProcess service = test::startProgram({(installed / "KR7DVCIApp").string(), "60"});
  test::ChildProcess stranger = test::startProgram({(elsewhere / "KR7DVCIApp").string(), "60"});
  // Waits until /proc shows the service's executable, so /termapp finds a running process to
  // match.
  ASSERT_TRUE(eventually([&] { return fs::exists("/proc/" + std::to_string(service.pid()) + "/exe"); }, 2000));
  // The switch is accepted in upper case as well.
  const ToolResult result = runProgram(installed / "KR7DVCISet", {"/TERMAPP"});
  EXPECT_EQ(result.exitCode, 0) << result.output;
  EXPECT_NE(result.output.find("1 KR7DVCIApp ended"), std::string::npos) << result.output;
  EXPECT_EQ(service.wait(2000), 128 + SIGTERM) << "the service still runs";
  // A -2 from the short wait is what this check reads as still running.
  EXPECT_EQ(stranger.wait(100), -2) << "a program of the same name elsewhere was ended";

  // Once the service is gone, both switch spellings succeed again.
  EXPECT_EQ(runProgram(installed / "KR7DVCISet", {"/termapp"}).exitCode, 0);
  EXPECT_EQ(runProgram(installed / "KR7DVCISet", {"/termapp64"}).exitCode, 0);
}

TEST_F(SetupHelperTest, TermappKillsAServiceThatIgnoresSigtermAfterTheGrace) {
  const fs::path installed = m_root.base() / "usr/lib/kr7dvci";
  fs::create_directories(installed);
  fs::copy_file(kSet, installed / "KR7DVCISet");
  // This program's SIGTERM handler keeps it alive, so only SIGKILL can end it.
  fs::copy_file(buildPath("tests/setup/kr7_stubborn_service"), installed / "KR7DVCIApp");
  test::ChildProcess service = test::startProgram({(installed / "KR7DVCIApp").string()});
  ASSERT_TRUE(eventually([&] { return fs::exists("/proc/" + std::to_string(service.pid()) + "/exe"); }, 2000));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // its SIGTERM handler is set

  // 5000 ms scaled to 500 ms.
  ::setenv("KR7DVCI_TIME_SCALE", "0.1", 1);
  const auto start = std::chrono::steady_clock::now();
  const ToolResult result = runProgram(installed / "KR7DVCISet", {"/termapp"});
  const auto took = std::chrono::steady_clock::now() - start;
  ::unsetenv("KR7DVCI_TIME_SCALE");
  EXPECT_EQ(result.exitCode, 0) << result.output;
  // Somewhat below the scaled 500 ms grace, to leave room for timer slack.
  EXPECT_GE(took, std::chrono::milliseconds(450));
  EXPECT_EQ(service.wait(2000), 128 + SIGKILL);
}

TEST_F(SetupHelperTest, InstallAndUninstallEnableAndDisableTheUnits) {
  const fs::path unitDir = m_root.path() / "lib/systemd/system";
  // With no unit files below the root, /install must fail and name the missing unit.
  const ToolResult missing = runProgram(kSet, {"/install"});
  EXPECT_NE(missing.exitCode, 0);
  EXPECT_NE(missing.output.find("is not installed"), std::string::npos) << missing.output;

  fs::create_directories(unitDir);
  fs::copy_file(buildPath("setup/KR7DVCIApp.service"), unitDir / "KR7DVCIApp.service");
  fs::copy_file(buildPath("netcategory/KR7DVCINetUpdSvc.service"), unitDir / "KR7DVCINetUpdSvc.service");

  // The real systemctl, offline below the root: only the links change.
  const fs::path wants = m_root.path() / "etc/systemd/system/multi-user.target.wants";
  // KR7DVCI_SYSTEMCTL is unset here, so the real systemctl runs against the temp root.
  ToolResult result = runProgram(kSet, {"/install"});
  ASSERT_EQ(result.exitCode, 0) << result.output;
  EXPECT_TRUE(fs::is_symlink(wants / "KR7DVCIApp.service"));
  EXPECT_TRUE(fs::is_symlink(wants / "KR7DVCINetUpdSvc.service"));
  result = runProgram(kSet, {"/uninstall"});
  ASSERT_EQ(result.exitCode, 0) << result.output;
  EXPECT_FALSE(fs::exists(wants / "KR7DVCIApp.service"));
  EXPECT_FALSE(fs::exists(wants / "KR7DVCINetUpdSvc.service"));

  // The argument vector systemctl gets.
  ::setenv("KR7DVCI_SYSTEMCTL", fakeTool("systemctl").c_str(), 1);
  EXPECT_EQ(runProgram(kSet, {"/install"}).exitCode, 0);
  EXPECT_EQ(runProgram(kSet, {"/uninstall"}).exitCode, 0);
  const std::string root = "--root=" + m_root.path().string();
  // Enable and disable both name the network daemon's unit before the discovery unit, each behind
  // --root.
  EXPECT_EQ(toolLog("systemctl"), root + " enable KR7DVCINetUpdSvc.service KR7DVCIApp.service\n" + root +
                                      " disable KR7DVCINetUpdSvc.service KR7DVCIApp.service\n");

  // A failing systemctl is reported.
  const fs::path failing = m_root.base() / "failing-systemctl";
  // The script prints to stderr and exits 3; the helper must pass that text on and exit 255.
  writeScript(failing, "#!/bin/sh\necho broken >&2\nexit 3\n");
  ::setenv("KR7DVCI_SYSTEMCTL", failing.c_str(), 1);
  result = runProgram(kSet, {"/install"});
  EXPECT_EQ(result.exitCode, 255);
  EXPECT_NE(result.output.find("broken"), std::string::npos) << result.output;
}

TEST_F(SetupHelperTest, NetworkCategoryDaemonInstallEnablesItsUnit) {
  ::setenv("KR7DVCI_SYSTEMCTL", fakeTool("systemctl").c_str(), 1);
  // The daemon's INSTALL argument enables only its own unit, through the same KR7DVCI_SYSTEMCTL
  // override.
  const ToolResult result = runProgram(buildPath("netcategory/KR7DVCINetUpdSvc"), {"INSTALL"});
  EXPECT_EQ(result.exitCode, 0) << result.output;
  EXPECT_EQ(result.output, "Service installed successfully\n");
  EXPECT_EQ(toolLog("systemctl"), "--root=" + m_root.path().string() + " enable KR7DVCINetUpdSvc.service\n");
}

TEST_F(SetupHelperTest, UnitsPassSystemdAnalyzeVerify) {
  if (netcategory::findTool({"systemd-analyze", "KR7DVCI_SYSTEMD_ANALYZE", true}).empty())
    GTEST_SKIP() << "systemd-analyze missing";
  // The installed paths do not exist here: point ExecStart at the built programs.
  const std::vector<std::pair<std::string, std::string>> units{
      {"setup/KR7DVCIApp.service", "discovery/KR7DVCIApp"},
      {"netcategory/KR7DVCINetUpdSvc.service", "netcategory/KR7DVCINetUpdSvc"}};
  std::vector<std::string> args{"verify"};
  for (const auto& [unit, program] : units) {
    std::string text = readFile(buildPath(unit));
    const size_t start = text.find("ExecStart=");
    ASSERT_NE(start, std::string::npos);
    // Replaces only the first ExecStart line, up to its newline, so verify does not reject the
    // unit over a missing installed binary.
    text.replace(start, text.find('\n', start) - start, "ExecStart=" + buildPath(program).string());
    const fs::path copy = m_root.base() / fs::path(unit).filename();
    std::ofstream(copy) << text;
    args.push_back(copy.string());
  }
  const ToolResult result = runProgram("/usr/bin/systemd-analyze", args);
  EXPECT_EQ(result.exitCode, 0) << result.output;
  // verify is expected to print nothing at all on success.
  EXPECT_EQ(result.output, "");
  // Hardening: both stay in systemd's "OK" exposure band (below 2.5 of 10).
  for (size_t i = 1; i < args.size(); ++i) {
    const ToolResult security =
        runProgram("/usr/bin/systemd-analyze", {"security", "--offline=yes", "--threshold=25", args[i]});
    EXPECT_EQ(security.exitCode, 0) << security.output;
  }
}

TEST_F(SetupHelperTest, DiscoveryUnitRunsAsItsOwnUserWithoutCapabilities) {
  const std::string text = readFile(buildPath("setup/KR7DVCIApp.service"));
  // Each pattern ends in a newline, so the value must match exactly; an empty
  // CapabilityBoundingSet= grants no capabilities. "ExecStart=/" requires an absolute path.
  for (const char* line : {"User=kr7dvci\n", "Group=kr7dvci\n", "CapabilityBoundingSet=\n", "AmbientCapabilities=\n",
                           "NoNewPrivileges=yes\n", "ProtectSystem=strict\n", "ExecStart=/"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  // A path that starts directly with the program name means the install folder was left empty.
  EXPECT_EQ(text.find("ExecStart=/KR7DVCIApp"), std::string::npos) << "program folder missing";
}

TEST_F(SetupHelperTest, LogrotateSnippetPassesLogrotateDebug) {
  const fs::path logrotate = "/usr/sbin/logrotate";
  if (!fs::exists(logrotate)) GTEST_SKIP() << "logrotate missing";
  // -d only simulates the rotation, and -s keeps the state file inside the temp folder.
  const ToolResult result = runProgram(
      logrotate, {"-d", "-s", (m_root.base() / "logrotate.state").string(), sourcePath("setup/log/kr7dvci.logrotate")});
  EXPECT_EQ(result.exitCode, 0) << result.output;
  EXPECT_EQ(result.output.find("error"), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("/var/log/kr7dvci/kr7dvci.log"), std::string::npos) << result.output;
}

TEST_F(SetupHelperTest, RsyslogSnippetRoutesEveryIdentOfTheServices) {
  const fs::path rsyslogd = "/usr/sbin/rsyslogd";
  if (!fs::exists(rsyslogd)) GTEST_SKIP() << "rsyslogd missing";
  // A private rsyslogd: its own socket, the snippet with its file moved into
  // the scratch folder, everything else into a second file.
  const fs::path dir = m_root.base();
  std::string snippet = readFile(sourcePath("setup/log/30-kr7dvci.conf"));
  const std::string logFile = "/var/log/kr7dvci/kr7dvci.log";
  ASSERT_NE(snippet.find(logFile), std::string::npos);
  // Only the first occurrence of the log path is replaced by the scratch file.
  snippet.replace(snippet.find(logFile), logFile.size(), (dir / "kr7dvci.log").string());
  std::ofstream(dir / "snippet.conf") << snippet;
  // Lines the snippet does not take fall through to the catch-all omfile action, which writes them
  // to other.log.
  std::ofstream(dir / "rsyslog.conf") << "global(workDirectory=\"" << dir.string() << "\")\n"
                                      << "module(load=\"imuxsock\" SysSock.Use=\"off\")\n"
                                      << "input(type=\"imuxsock\" Socket=\"" << (dir / "log.sock").string() << "\")\n"
                                      << "include(file=\"" << (dir / "snippet.conf").string() << "\")\n"
                                      << "action(type=\"omfile\" file=\"" << (dir / "other.log").string() << "\")\n";
  // -N1 only checks the configuration, so a syntax error fails here rather than as a daemon that
  // never starts.
  const ToolResult check = runProgram(rsyslogd, {"-N1", "-f", (dir / "rsyslog.conf").string()});
  ASSERT_EQ(check.exitCode, 0) << check.output;

  test::ChildProcess daemon = test::startProgram(
      {rsyslogd.string(), "-n", "-f", (dir / "rsyslog.conf").string(), "-i", (dir / "rsyslogd.pid").string()});
  // The socket appears only once rsyslogd has read its configuration and is ready to receive.
  ASSERT_TRUE(eventually([&] { return fs::exists(dir / "log.sock"); }, 5000));
  // Lines as the event log writes them: "<prio>stamp ident[pid]: [id] text".
  const std::vector<std::string> ours{"KR7DVCI",       "EXCHANGE",         "CAST REQUEST", "CAST RECEIVE",
                                      "CAST RESPONSE", "KR7DVCINetUpdSvc", "KR7DVCIApp"};
  // Near misses that must not be routed: a foreign ident, a prefix of two of ours, and one of ours
  // with a suffix.
  const std::vector<std::string> others{"sshd", "CAST", "KR7DVCIAppX"};
  const platform::UniqueFd sock(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, (dir / "log.sock").c_str(), sizeof addr.sun_path - 1);
  for (const auto* list : {&ours, &others}) {
    for (const auto& ident : *list) {
      // Priority 30 is facility daemon with severity info.
      const std::string line = "<30>Dec 15 01:52:00 " + ident + "[42]: [1000] line of " + ident;
      ASSERT_GE(
          ::sendto(sock.get(), line.data(), line.size(), 0, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    }
  }
  const auto lines = [&](const fs::path& file) {
    std::vector<std::string> found;
    std::ifstream in(file);
    // Keeps the text after "line of ", which is 8 characters, so the lines can be compared by
    // ident.
    for (std::string line; std::getline(in, line);) found.push_back(line.substr(line.find("line of ") + 8));
    return found;
  };
  // 10 is the 7 idents of ours plus the 3 others.
  EXPECT_TRUE(
      eventually([&] { return lines(dir / "kr7dvci.log").size() + lines(dir / "other.log").size() == 10; }, 5000));
  daemon.stop();
  EXPECT_EQ(lines(dir / "kr7dvci.log"), ours);
  EXPECT_EQ(lines(dir / "other.log"), others);
}

TEST_F(SetupHelperTest, InstalledCertificateMatchesItsFingerprint) {
  const fs::path dest = m_root.base() / "dest";
  ::setenv("DESTDIR", dest.c_str(), 1);
  const ToolResult install =
      runProgram(KR7_CMAKE_COMMAND, {"--install", buildPath("setup").string(), "--prefix", "/usr"});
  ::unsetenv("DESTDIR");
  ASSERT_EQ(install.exitCode, 0) << install.output;
  const fs::path pem = dest / "etc/kr7dvci/kr7dvci-publisher.pem";
  const fs::path sha = dest / "etc/kr7dvci/kr7dvci-publisher.sha256";
  ASSERT_TRUE(fs::exists(pem));
  ASSERT_TRUE(fs::exists(sha));
  // Nothing goes into a TLS trust store.
  for (const auto& entry : fs::recursive_directory_iterator(dest)) {
    EXPECT_EQ(entry.path().string().find("ca-certificates"), std::string::npos) << entry.path();
    EXPECT_EQ(entry.path().string().find("/ssl/"), std::string::npos) << entry.path();
  }
  const ToolResult fingerprint =
      runProgram("/usr/bin/openssl", {"x509", "-in", pem.string(), "-noout", "-fingerprint", "-sha256"});
  ASSERT_EQ(fingerprint.exitCode, 0) << fingerprint.output;
  std::string hex;
  // Keeps the hex digits after "=" in lower case and drops the colons. A SHA-256 fingerprint is 32
  // bytes, which makes 64 digits.
  for (char c : fingerprint.output.substr(fingerprint.output.find('=') + 1)) {
    if (std::isxdigit(static_cast<unsigned char>(c))) hex.push_back(static_cast<char>(std::tolower(c)));
  }
  EXPECT_EQ(hex.size(), 64u);
  EXPECT_EQ(readFile(sha), hex + "\n");
}

TEST_F(SetupHelperTest, DockRuleInstallRemoveAndHelp) {
  const fs::path rule = m_root.path() / "etc/udev/rules.d/70-kr7dvci-dock.rules";
  // When /h is present, only the help is printed, even with /i alongside it.
  ToolResult result = runProgram(kDock, {"/h", "/i"});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_NE(result.output.find("/U\t\tUninstalls the driver"), std::string::npos);
  EXPECT_FALSE(fs::exists(rule)) << "help must do nothing else";

  // Switches are case-insensitive; the installed rule must match the source file byte for byte,
  // with mode 0644.
  result = runProgram(kDock, {"/I", "/R"});
  ASSERT_EQ(result.exitCode, 0) << result.output;
  EXPECT_EQ(readFile(rule), readFile(sourcePath("setup/udev/70-kr7dvci-dock.rules")));
  EXPECT_EQ((fs::status(rule).permissions() & fs::perms::all),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

  // udevadm is driven by argument vector: a fake records it.
  ::setenv("KR7DVCI_UDEVADM", fakeTool("udevadm").c_str(), 1);
  // Uninstall and install each reload udev, and /r then triggers the dock's USB device.
  result = runProgram(kDock, {"/u", "/i", "/r"});
  ASSERT_EQ(result.exitCode, 0) << result.output;
  EXPECT_EQ(toolLog("udevadm"),
            "control --reload\ncontrol --reload\n"
            "trigger --action=add --subsystem-match=usb --attr-match=idVendor=103a --attr-match=idProduct=0015\n");
  result = runProgram(kDock, {"/u"});
  ASSERT_EQ(result.exitCode, 0) << result.output;
  EXPECT_FALSE(fs::exists(rule));
  // Uninstalling twice also exits 0.
  EXPECT_EQ(runProgram(kDock, {"/u"}).exitCode, 0) << "removing twice is fine";
}

TEST_F(SetupHelperTest, RulesGoToFirewalldWhileItRuns) {
  ::setenv("KR7DVCI_FIREWALL_CMD", fakeTool("firewall-cmd").c_str(), 1);
  ToolResult result = runProgram(kSet, {"/addrules"});
  ASSERT_EQ(result.exitCode, 0) << result.output;
  const fs::path service = m_root.path() / "etc/firewalld/services/kr7dvci.xml";
  const fs::path zone = m_root.path() / "etc/firewalld/zones/kr7dvci.xml";
  const std::string xml = readFile(service);
  EXPECT_NE(xml.find("<port protocol=\"udp\" port=\"7302\"/>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<port protocol=\"udp\" port=\"13400\"/>"), std::string::npos) << xml;
  EXPECT_NE(readFile(zone).find("<service name=\"kr7dvci\"/>"), std::string::npos);
  if (fs::exists("/usr/bin/xmllint")) {
    EXPECT_EQ(runProgram("/usr/bin/xmllint", {"--noout", service.string(), zone.string()}).exitCode, 0);
  }
  // The helper checks the state first, then reloads once after writing both XML files.
  EXPECT_EQ(toolLog("firewall-cmd"), "--state\n--reload\n");
  result = runProgram(kSet, {"/RemoveRules"});
  ASSERT_EQ(result.exitCode, 0) << result.output;
  EXPECT_FALSE(fs::exists(service));
  EXPECT_FALSE(fs::exists(zone));
}

TEST_F(SetupHelperTest, RulesGoToAUfwProfileWithoutFirewalld) {
  ::setenv("KR7DVCI_FIREWALL_CMD", "none", 1);
  ::setenv("KR7DVCI_UFW", fakeTool("ufw").c_str(), 1);
  ASSERT_EQ(runProgram(kSet, {"/AddRules"}).exitCode, 0);
  const fs::path profile = m_root.path() / "etc/ufw/applications.d/kr7dvci";
  EXPECT_EQ(readFile(profile),
            "[KR7D-VCI]\ntitle=KR7D-VCI\ndescription=KR7D-VCI discovery and DoIP vehicle announcements\n"
            "ports=7302/udp|13400/udp\n");
  ASSERT_EQ(runProgram(kSet, {"/RemoveRules"}).exitCode, 0);
  EXPECT_FALSE(fs::exists(profile));
  EXPECT_EQ(toolLog("ufw"), "allow KR7D-VCI\ndelete allow KR7D-VCI\n");
}

// With firewall-cmd, ufw and nft all disabled, /AddRules must fail.
TEST_F(SetupHelperTest, NoFirewallToolIsAFailure) {
  ::setenv("KR7DVCI_FIREWALL_CMD", "none", 1);
  ::setenv("KR7DVCI_UFW", "none", 1);
  ::setenv("KR7DVCI_NFT", "none", 1);
  const ToolResult result = runProgram(kSet, {"/AddRules"});
  EXPECT_EQ(result.exitCode, 255);
  EXPECT_NE(result.output.find("no firewall tool"), std::string::npos) << result.output;
}

TEST_F(SetupHelperTest, RuleTableOpensTheWebFormPortAndSpellsTheDoipNames) {
  std::vector<std::string> names;
  for (const auto& rule : firewallRules()) names.emplace_back(rule.name);
  // Eight rules in fixed order; the fourth, HTTP, uses port 8080.
  EXPECT_EQ(names, (std::vector<std::string>{"KR7D-VCI CAST-IN", "KR7D-VCI CAST-OUT", "KR7D-VCI DIRECT",
                                             "KR7D-VCI HTTP", "KR7D-VCI D-PDU-API", "KR7D-VCI DoIP UDP-IN",
                                             "KR7D-VCI DoIP UDP-OUT", "KR7D-VCI DoIP TCP"}));
  EXPECT_EQ(firewallRules()[3].port, 8080);
}

// The nftables table, with the real nft inside a namespace of the test's own.
TEST_F(SetupHelperTest, NftablesTableOnlyForVciInterfacesAndIdempotent) {
  if (!test::netNamespacesAvailable() || !fs::exists("/usr/sbin/nft")) GTEST_SKIP() << "needs root, ip and nft";
  test::NetNamespace ns("kr7setup");
  ASSERT_TRUE(ns.ok());
  ::setenv("KR7DVCI_FIREWALL_CMD", "none", 1);
  ::setenv("KR7DVCI_UFW", "none", 1);
  ::setenv("KR7DVCI_NFT", "/usr/sbin/nft", 1);
  // Runs a command inside the namespace through ip netns exec, so the real nft changes only that
  // namespace.
  const auto inNs = [&](const std::vector<std::string>& argv) {
    std::vector<std::string> args{"netns", "exec", ns.name()};
    args.insert(args.end(), argv.begin(), argv.end());
    return runProgram("/usr/sbin/ip", args);
  };
  // Two runs in a row must both succeed, and the second must not duplicate any rules.
  for (int round = 0; round < 2; ++round) {
    const ToolResult result = inNs({kSet.string(), "/AddRules"});
    ASSERT_EQ(result.exitCode, 0) << result.output;
  }
  const std::string table = inNs({"nft", "list", "table", "inet", "kr7dvci"}).output;
  // One accept rule per rule name: 2 match on incoming VCI interfaces and 6 on outgoing ones, 8 in
  // total.
  EXPECT_EQ(countOf(table, " accept comment "), 8u) << table;
  EXPECT_EQ(countOf(table, "iifname @vci_ifaces"), 2u) << table;
  EXPECT_EQ(countOf(table, "oifname @vci_ifaces"), 6u) << table;
  EXPECT_NE(table.find("tcp dport 8080 accept comment \"KR7D-VCI HTTP\""), std::string::npos) << table;
  EXPECT_NE(table.find("\"KR7D-VCI DoIP UDP-OUT\""), std::string::npos) << table;
  // No rule opens port 80; the web form port is 8080.
  EXPECT_EQ(table.find("dport 80 "), std::string::npos) << table;

  const ToolResult removed = inNs({kSet.string(), "/RemoveRules"});
  ASSERT_EQ(removed.exitCode, 0) << removed.output;
  const std::string after = inNs({"nft", "list", "table", "inet", "kr7dvci"}).output;
  // /RemoveRules deletes the chains but keeps the vci_ifaces set, which the message says belongs
  // to the daemon.
  EXPECT_EQ(after.find("chain"), std::string::npos) << after;
  EXPECT_NE(after.find("set vci_ifaces"), std::string::npos) << "the daemon's set stays";
}

}  // namespace
}  // namespace kr7::setup
