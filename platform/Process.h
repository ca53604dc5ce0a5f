#pragma once
// Starting, finding and ending processes. Programs start with posix_spawn and
// an argument vector, never through a shell.

#include <sys/types.h>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/UniqueFd.h"

namespace kr7::platform {

struct SpawnOptions {
  // Folder the child starts in; empty keeps ours.
  std::filesystem::path workingDirectory;
  // Redirect the child's stdin/stdout/stderr to /dev/null.
  bool nullStdio = false;
  // When set, the child's stdout and stderr go to this file (created or
  // truncated, mode 0600); stdin stays /dev/null when nullStdio is set.
  std::filesystem::path outputFile;
  // When >= 0 (and no outputFile), the child's stdout and stderr are this
  // descriptor of ours, a pipe's write end for one (spawnProcess only).
  int outputFd = -1;
  // Extra "NAME=value" entries added to (or replacing in) our environment.
  std::vector<std::string> extraEnvironment;
};

// Starts `program` (an absolute path, or a name searched on $PATH) with
// argv[0] = its base name and the given arguments. The caller must reap the
// child (waitProcess / terminateProcess). Returns 0 and the pid, or an errno
// value (ENOENT when the program does not exist).
int spawnProcess(const std::filesystem::path& program, const std::vector<std::string>& args, pid_t& pid,
                 const SpawnOptions& options = {}) noexcept;

// Starts a program that outlives us and that we never wait for (the
// "ShellExecute ... open" of a program): an intermediate child spawns it and
// exits at once, so no zombie is left behind. Returns 0 or an errno value.
int spawnDetached(const std::filesystem::path& program, const std::vector<std::string>& args,
                  const SpawnOptions& options = {}) noexcept;

// The way a child ended.
struct ExitStatus {
  bool exited = false;  // normal exit, code in `code`
  int code = 0;         // exit code, or the signal number when !exited
};

// Waits up to `timeout` for our child `pid` to end and reaps it. Returns the
// status, or nothing when it is still running after the time limit (or the pid
// is not our child).
std::optional<ExitStatus> waitProcess(pid_t pid, std::chrono::milliseconds timeout) noexcept;

// Pids of the running processes whose program base name (of /proc/PID/exe,
// else /proc/PID/comm) equals `name` exactly. Our own process is included.
std::vector<pid_t> findProcesses(const std::string& name) noexcept;

// Whether a process exists (and is not a zombie).
bool processExists(pid_t pid) noexcept;

// Ends a process: SIGTERM, then SIGKILL when it has not ended after `grace`.
// Our own child is reaped. Returns true when the process is gone; refuses
// (false) our own pid and pids <= 0.
bool terminateProcess(pid_t pid, std::chrono::milliseconds grace) noexcept;

// A pidfd of the process (none where the kernel offers none). Opened before
// the caller checks what the pid is, it keeps naming that process even when
// the pid is reused later.
UniqueFd openPidfd(pid_t pid) noexcept;

// terminateProcess for a process the caller already holds a pidfd of; every
// signal goes through that pidfd.
bool terminateProcess(const UniqueFd& pidfd, pid_t pid, std::chrono::milliseconds grace) noexcept;

}  // namespace kr7::platform
