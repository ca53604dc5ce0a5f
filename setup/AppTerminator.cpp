/*
 * Finds running processes whose executable is a given program and ends them one at a time.
 * platform::findProcesses supplies candidates by file name. Each candidate is pinned with a pidfd
 * before its /proc/<pid>/exe link is compared with the full path. Only matches are counted and
 * passed to platform::terminateProcess with the grace period. terminateGrace scales the default
 * grace by a factor taken from the environment.
 */
#include "setup/AppTerminator.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/Process.h"

namespace kr7::setup {

namespace fs = std::filesystem;

namespace {

std::string exeOf(pid_t pid) {
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::string target(4096, '\0');
  // readlink adds no terminator and returns the byte count, so the buffer is cut to exactly n
  // bytes. An exited process or an unreadable link gives an empty string, which never equals the
  // wanted path.
  const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  if (n <= 0) return {};
  target.resize(static_cast<size_t>(n));
  return target;
}

}  // namespace

// For example, KR7DVCI_TIME_SCALE=2 turns 5000 ms into 10000 ms, and 0.1 gives 500 ms.
std::chrono::milliseconds terminateGrace() {
  const char* text = std::getenv("KR7DVCI_TIME_SCALE");
  if (text == nullptr || *text == '\0') return kTerminateGrace;
  char* end = nullptr;
  const double scale = std::strtod(text, &end);
  // Trailing text such as "2x", zero, negatives, NaN (for which !(scale > 0.0) is true) and
  // factors above 1000 all fall back to the unscaled default.
  if (end == text || *end != '\0' || !(scale > 0.0) || scale > 1000.0) return kTerminateGrace;
  return std::chrono::milliseconds(static_cast<long long>(static_cast<double>(kTerminateGrace.count()) * scale));
}

TerminateResult terminateProgram(const fs::path& program, std::chrono::milliseconds grace) {
  TerminateResult result;
  const std::string wanted = program.string();
  // readlink reports an executable whose file was deleted or replaced since the process started
  // with this suffix.
  const std::string replaced = wanted + " (deleted)";
  const pid_t self = ::getpid();
  // Candidates by file name; the full path is checked below.
  for (const pid_t pid : platform::findProcesses(program.filename().string())) {
    if (pid == self) continue;
    const platform::UniqueFd pidfd = platform::openPidfd(pid);
    // A process that has already gone or cannot be opened is skipped and not counted.
    if (!pidfd) continue;
    // Checked after the pidfd is open: the fd stays with this process even
    // if the pid is reused later.
    const std::string exe = exeOf(pid);
    if (exe != wanted && exe != replaced) continue;
    // found counts only matching processes, and each of them adds to exactly one of ended and
    // failed.
    ++result.found;
    if (platform::terminateProcess(pidfd, pid, grace)) {
      ++result.ended;
    } else {
      ++result.failed;
    }
  }
  return result;
}

}  // namespace kr7::setup
