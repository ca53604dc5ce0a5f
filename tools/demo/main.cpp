// kr7demo [configuration file]
//
// Reads the D-PDU API configuration file (a sample one written into a fresh
// temporary folder when none is given), opens the log as PDUConstruct does,
// writes a few lines and shows the settings, the files and the log's content.
// Machine-wide folders are taken below $KR7DVCI_ROOT; when that is unset the
// demo points it into its temporary folder, so it never touches the machine.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "pduapi/core/CIniFile.h"
#include "pduapi/core/CLog.h"
#include "pduapi/core/LogSecrets.h"
#include "platform/Paths.h"

namespace {

namespace fs = std::filesystem;

// With no argument, main writes this sample and creates a logs folder in the work folder for its
// relative LogFilename.
constexpr const char* kSampleIni =
    "; Sample configuration of the D-PDU API library, written by kr7demo\n"
    "[Logging]\n"
    "LogLevel=DEBUG\n"
    ";LogLevel=ALL\n"
    "LogFilename=logs/PDU_API.log\n"
    "LogFilesMax=3\n"
    "LogFlush=on\n"
    "LogMaxSize=64k\n"
    "CanTrace=on\n"
    "DoIPTrace=pcapng\n"
    "SocketTraceMaxSize=10m\n"
    "\n"
    "[SETTING]\n"
    "TargetIP1=127.0.0.1\n"
    "DoIPProtocolVersion=2\n"
    "ToolkitChannel=1\n";

// Returns an empty string when mkdtemp fails; main reports that and exits with 1.
std::string makeTempFolder() {
  std::string pattern = (kr7::platform::tempDir() / "kr7demo.XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

// Prints one setting as an indented row, the name padded to 22 columns.
void show(const char* name, const std::string& value) { std::printf("  %-22s %s\n", name, value.c_str()); }

}  // namespace

int main(int argc, char** argv) {
  // More than one argument prints the usage and exits with 2.
  if (argc > 2) {
    std::fprintf(stderr, "usage: %s [configuration file]\n", argv[0]);
    return 2;
  }
  const std::string work = makeTempFolder();
  if (work.empty()) {
    std::perror("kr7demo: temporary folder");
    return 1;
  }
  const char* root = std::getenv("KR7DVCI_ROOT");
  // An empty KR7DVCI_ROOT counts as unset. A value already set is left alone.
  if (root == nullptr || *root == '\0') {
    const std::string ownRoot = work + "/root";
    fs::create_directories(ownRoot);
    ::setenv("KR7DVCI_ROOT", ownRoot.c_str(), 1);
  }

  std::string iniPath;
  if (argc == 2) {
    // The given path is made absolute against the current directory.
    iniPath = fs::absolute(argv[1]).string();
  } else {
    iniPath = work + "/PDUAPI_NORDA_K+LU_QR.INI";
    std::ofstream(iniPath) << kSampleIni;
    fs::create_directories(work + "/logs");
    std::printf("kr7demo: wrote a sample configuration file %s\n", iniPath.c_str());
  }

  kr7::CIniFile& ini = kr7::CIniFile::get();
  ini.usePath(iniPath);
  // An unusable path is reported, and the settings below then show the defaults.
  std::printf("kr7demo: configuration file %s (%s)\n", ini.path().c_str(),
              ini.isPathValid() ? "readable" : "not usable, defaults apply");
  std::printf("kr7demo: machine root %s\n", kr7::platform::machineRoot().c_str());

  std::printf("Settings read:\n");
  show("LogLevel", ini.logLevelText());
  show("LogFilename", ini.logFilename());
  show("LogFilesMax", ini.logFilesMaxText());
  show("LogFlush", ini.logFlushText());
  show("LogMaxSize", std::to_string(ini.logMaxSize()) + " bytes");
  show("LogOverwrite", ini.logOverwrite() ? "on" : "off");
  show("CanTrace", ini.canTrace() ? "on" : "off");
  show("DoIPTrace", std::to_string(ini.doipTrace()) + " (3 pcapng, 2 pcap, 1 asc, 0 off)");
  show("SocketTraceMaxSize", std::to_string(ini.socketTraceMaxSize()) + " bytes");
  show("TargetIP1", ini.targetIp(1));
  show("DoIPProtocolVersion", std::to_string(ini.doipProtocolVersion()));
  show("ToolkitChannel", std::to_string(ini.toolkitChannel()));
  show("data folder", ini.dataDirectory());

  kr7::CLog& log = kr7::CLog::get();
  // A nonzero result from checkFileName refuses the log name and ends the demo with 1.
  const int nameCheck = log.checkFileName(ini.logFilename());
  if (nameCheck != 0) {
    std::printf("kr7demo: log file name '%s' refused (error %d)\n", ini.logFilename().c_str(), nameCheck);
    return 1;
  }
  if (!log.openLog(ini.logFilename(), ini.logLevelText(), ini.logFilesMaxText(), ini.logFlushText().c_str(),
                   ini.deleteLogfilesOlderXHours())) {
    std::printf("kr7demo: the log was not opened (level %s)\n", ini.logLevelText().c_str());
    // Not opening the log counts as success only when the configured level is Off.
    return ini.logLevel() == kr7::LogLevel::Off ? 0 : 1;
  }
  // The trace paths come from the active log file name, so they can only be set after openLog.
  ini.setTracePathsFromLogFile(log.activeFileName());
  std::printf("Log:\n");
  show("file", log.activeFileName());
  show("level", kr7::logLevelName(log.level()));
  show("CAN trace", ini.canTracePath());
  show("DoIP trace base", ini.doipTraceBase());
  show("socket trace", ini.socketTracePath());

  // A few lines as the library writes them.
  KLOG_INFO("kr7demo: PDUConstruct call (OptionStr=%s, pApiTag=0x%02x)", "", 0);
  KLOG_LINK(kr7::LogLevel::Debug, 0x20000001u, "kr7demo: link opened on %s", ini.targetIp(1).c_str());
  const unsigned char key[] = {0x27, 0x02, 0x12, 0x34, 0x56, 0x78};
  // The key bytes are written through formatUdsBytes, and the firmware text through printableText,
  // so its CR and LF do not break the line.
  KLOG_LINK(kr7::LogLevel::Debug, 0x20000001u, "kr7demo: CopData=%s", kr7::formatUdsBytes(key, sizeof key).c_str());
  KLOG_SYSERR(kr7::LogLevel::Error, ENOENT, "kr7demo: fopen(%s,r)", "missing.INI");
  KLOG_FIRMW("kr7demo: %s", kr7::printableText("firmware line\r\nwith a line break").c_str());
  // This line shows up only if the configured level lets TRACE through.
  KLOG_TRACE("kr7demo: this TRACE line is filtered out at level %s", kr7::logLevelName(log.level()));
  // The log is closed before it is read back, so the lines just written are in the file.
  log.close();

  std::printf("Log content (%s):\n", log.activeFileName().c_str());
  std::ifstream in(log.activeFileName());
  for (std::string line; std::getline(in, line);) std::printf("  | %s\n", line.c_str());
  // The work folder is left in place for inspection.
  std::printf("kr7demo: done; files are in %s\n", work.c_str());
  return 0;
}
