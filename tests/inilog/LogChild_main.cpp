// Second process for the log tests: opens the log named on the command line,
// prints the active file's name, and keeps the log open until its standard
// input is closed. With "--show-ini" it prints the configuration file it
// chose by itself and the LogLevel read from it.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "pduapi/core/CIniFile.h"
#include "pduapi/core/CLog.h"

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--show-ini") {
    kr7::CIniFile& ini = kr7::CIniFile::get();
    std::printf("%s\n%s\n%s\n", ini.path().c_str(), ini.isPathValid() ? "valid" : "invalid",
                ini.logLevelText().c_str());
    return 0;
  }
  if (argc != 3) return 2;
  kr7::CIniFile::get().usePath(argv[1]);
  kr7::CLog& log = kr7::CLog::get();
  if (!log.openLog(argv[2], "INFO", "3", "on", 0)) return 1;
  KLOG_INFO("child process %d", static_cast<int>(::getpid()));
  std::printf("%s\n", log.activeFileName().c_str());
  std::fflush(stdout);
  char c = 0;
  while (::read(0, &c, 1) > 0) {
  }
  log.close();
  return 0;
}
