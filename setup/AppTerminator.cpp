#include "setup/AppTerminator.h"

#include <dirent.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/UniqueFd.h"

namespace kr7::setup {

namespace fs = std::filesystem;
using platform::UniqueFd;

namespace {

int openPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

bool signalPidfd(int pidfd, int sig) { return ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0; }

// A pidfd becomes readable when its process has ended.
bool waitEnded(int pidfd, std::chrono::milliseconds timeout) {
  pollfd pfd{pidfd, POLLIN, 0};
  for (;;) {
    const int ready = ::poll(&pfd, 1, static_cast<int>(timeout.count()));
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0;
  }
}

std::string exeOf(pid_t pid) {
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::string target(4096, '\0');
  const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  if (n <= 0) return {};
  target.resize(static_cast<size_t>(n));
  return target;
}

std::vector<pid_t> listPids() {
  std::vector<pid_t> pids;
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc"), ::closedir);
  if (!dir) return pids;
  while (const dirent* entry = ::readdir(dir.get())) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (end != entry->d_name && *end == '\0' && pid > 0) pids.push_back(static_cast<pid_t>(pid));
  }
  return pids;
}

bool endProcess(int pidfd, std::chrono::milliseconds grace) {
  if (!signalPidfd(pidfd, SIGTERM)) return errno == ESRCH;
  if (waitEnded(pidfd, grace)) return true;
  if (!signalPidfd(pidfd, SIGKILL)) return errno == ESRCH;
  return waitEnded(pidfd, std::chrono::milliseconds(2000));
}

}  // namespace

std::chrono::milliseconds terminateGrace() {
  const char* text = std::getenv("KR7DVCI_TIME_SCALE");
  if (text == nullptr || *text == '\0') return kTerminateGrace;
  char* end = nullptr;
  const double scale = std::strtod(text, &end);
  if (end == text || *end != '\0' || !(scale > 0.0) || scale > 1000.0) return kTerminateGrace;
  return std::chrono::milliseconds(static_cast<long long>(static_cast<double>(kTerminateGrace.count()) * scale));
}

TerminateResult terminateProgram(const fs::path& program, std::chrono::milliseconds grace) {
  TerminateResult result;
  const std::string wanted = program.string();
  const std::string replaced = wanted + " (deleted)";
  const pid_t self = ::getpid();
  for (const pid_t pid : listPids()) {
    if (pid == self) continue;
    const UniqueFd pidfd(openPidfd(pid));
    if (!pidfd) continue;
    // Checked after the pidfd is open: the fd stays with this process even
    // if the pid is reused later.
    const std::string exe = exeOf(pid);
    if (exe != wanted && exe != replaced) continue;
    ++result.found;
    if (endProcess(pidfd.get(), grace)) {
      ++result.ended;
    } else {
      ++result.failed;
    }
  }
  return result;
}

}  // namespace kr7::setup
