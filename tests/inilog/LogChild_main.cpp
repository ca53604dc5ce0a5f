// Second process for the log tests: opens the log named on the command line,
// prints the active file's name, and keeps the log open until its standard
// input is closed.
#include <unistd.h>

#include <cstdio>

#include "pduapi/core/CIniFile.h"
#include "pduapi/core/CLog.h"

int main(int argc, char** argv) {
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
