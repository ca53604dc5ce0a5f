/*
 * Starts, waits for, finds and ends Linux processes. Both starters go through prepare, which
 * resolves the program on $PATH and builds argv and envp in an ExecArgs whose strings must outlive
 * the exec call. spawnProcess hands these to posix_spawn, while spawnDetached forks twice and
 * learns of a failed exec through a close-on-exec pipe. waitProcess and terminateProcess both use
 * reap to collect a child's status. They wait on and signal through a pidfd where the kernel
 * offers one, and otherwise poll the pid. processExists and findProcesses read /proc.
 */
#include "platform/Process.h"
#include "platform/UniqueFd.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <fstream>
#include <thread>

// The live environment is read at each prepare, so setenv changes made earlier show up in later
// children.
extern char** environ;

namespace kr7::platform {

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

// argv / envp storage that outlives the pointer arrays handed to exec.
struct ExecArgs {
  std::string path;
  std::vector<std::string> argStrings;
  std::vector<std::string> envStrings;
  // argv and envp point into argStrings and envStrings, so they are filled only after those
  // vectors stop growing; a reallocation would leave the pointers dangling.
  std::vector<char*> argv;
  std::vector<char*> envp;
};

// stat follows symlinks, so a link to an executable counts; a directory passes X_OK but fails
// S_ISREG.
bool isExecutableFile(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// Resolves a bare name on $PATH (only absolute $PATH entries: never the
// current folder). Empty when not found.
std::string resolveProgram(const fs::path& program) {
  const std::string text = program.string();
  // Any slash makes it a path, absolute or relative to the current folder, returned unchecked;
  // exec reports it when missing.
  if (text.find('/') != std::string::npos) return text;
  const char* path = std::getenv("PATH");
  // Only an unset $PATH takes the default list; a set but empty one yields a single empty entry,
  // which is skipped.
  std::string dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t pos = 0;
  // Using <= lets a trailing colon produce a final empty entry; e.g. "/usr/bin::bin:/bin" tests
  // only /usr/bin and /bin, skipping the empty and relative entries.
  while (pos <= dirs.size()) {
    size_t end = dirs.find(':', pos);
    std::string dir = dirs.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    if (!dir.empty() && dir[0] == '/') {
      fs::path candidate = fs::path(dir) / text;
      if (isExecutableFile(candidate)) return candidate.string();
    }
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return {};
}

int prepare(const fs::path& program, const std::vector<std::string>& args, const SpawnOptions& options, ExecArgs& out) {
  if (program.empty()) return EINVAL;
  out.path = resolveProgram(program);
  if (out.path.empty()) return ENOENT;
  // argv[0] is the base name as the caller gave it, not the resolved path.
  out.argStrings.push_back(program.filename().string());
  out.argStrings.insert(out.argStrings.end(), args.begin(), args.end());
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string entry(*e);
    // The key keeps its '=', so "LANG=C" gives "LANG=": an extra "LANG=en" replaces it, but an
    // extra "LANGUAGE=x" does not.
    const std::string key = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const auto& extra : options.extraEnvironment)
      if (extra.compare(0, key.size(), key) == 0) replaced = true;
    if (!replaced) out.envStrings.push_back(std::move(entry));
  }
  // Extras go after the kept entries, in the caller's order.
  out.envStrings.insert(out.envStrings.end(), options.extraEnvironment.begin(), options.extraEnvironment.end());
  for (auto& s : out.argStrings) out.argv.push_back(s.data());
  out.argv.push_back(nullptr);
  for (auto& s : out.envStrings) out.envp.push_back(s.data());
  out.envp.push_back(nullptr);
  return 0;
}

// Returns -1 with errno set when the kernel lacks the call, or ENOSYS when the headers do.
int pidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

// Waits until the process behind `pidfd` (or `pid`, when no pidfd) has ended
// or the time is up. True when it ended.
bool waitForEnd(int pidfd, pid_t pid, milliseconds timeout) {
  // A pidfd polls readable once the process ends. The poll timeout is clamped to 0 once the
  // deadline has passed, EINTR recomputes the time left, and any other poll error falls back to
  // one processExists check. Without a pidfd the pid is checked every 10 ms.
  const auto deadline = steady_clock::now() + timeout;
  for (;;) {
    const auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      int rc = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
      if (rc > 0) return true;
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) return !processExists(pid);
      return false;
    }
    if (!processExists(pid)) return true;
    if (left.count() <= 0) return false;
    std::this_thread::sleep_for(std::min(left, milliseconds(10)));
  }
}

// WNOHANG keeps this from blocking: a running child gives rc 0, so nullopt with notChild false.
// ECHILD sets notChild so callers stop waiting for a pid that is not ours or is already reaped.
// Example: a child killed by SIGKILL gives exited false and code 9.
std::optional<ExitStatus> reap(pid_t pid, bool& notChild) {
  int status = 0;
  pid_t rc;
  do rc = ::waitpid(pid, &status, WNOHANG);
  while (rc < 0 && errno == EINTR);
  notChild = rc < 0 && errno == ECHILD;
  if (rc != pid) return std::nullopt;
  ExitStatus st;
  st.exited = WIFEXITED(status);
  st.code = st.exited ? WEXITSTATUS(status) : (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  return st;
}

// An unreadable file yields an empty line, since ifstream reports failure through its state rather
// than by throwing.
std::string readFirstLine(const fs::path& p) {
  std::ifstream in(p);
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

int spawnProcess(const fs::path& program, const std::vector<std::string>& args, pid_t& pid,
                 const SpawnOptions& options) noexcept {
  try {
    ExecArgs ea;
    // pid is written only by a successful posix_spawn; the result is posix_spawn's error number.
    if (int err = prepare(program, args, options, ea)) return err;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    if (options.nullStdio) {
      posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    // File actions run in order, so when nullStdio is also set, this open replaces /dev/null on
    // stdout while stdin stays /dev/null.
    if (!options.outputFile.empty()) {
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, options.outputFile.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0600);
      // stderr duplicates the new stdout and shares its file offset, so the two streams interleave
      // instead of overwriting each other.
      posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    } else if (options.outputFd >= 0) {
      posix_spawn_file_actions_adddup2(&actions, options.outputFd, STDOUT_FILENO);
      posix_spawn_file_actions_adddup2(&actions, options.outputFd, STDERR_FILENO);
    }
    if (!options.workingDirectory.empty())
      posix_spawn_file_actions_addchdir_np(&actions, options.workingDirectory.c_str());
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // Descriptors we opened without O_CLOEXEC stay ours.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
    // The child starts with default signal handling and no blocked signals,
    // whatever we ignore or block (SIGPIPE, for one).
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    // A full set resets every signal to its default; the flags below must name both attributes or
    // posix_spawn ignores them.
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    int rc = ::posix_spawn(&pid, ea.path.c_str(), &actions, &attr, ea.argv.data(), ea.envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return rc;
  } catch (...) {
    // Allocation failure while building ExecArgs becomes ENOMEM, keeping the noexcept promise.
    return ENOMEM;
  }
}

int spawnDetached(const fs::path& program, const std::vector<std::string>& args, const SpawnOptions& options) noexcept {
  try {
    ExecArgs ea;
    if (int err = prepare(program, args, options, ea)) return err;
    // Copied before fork so the child reads ready strings.
    const std::string dir = options.workingDirectory.string();
    const std::string output = options.outputFile.string();
    int fds[2];
    // Close-on-exec pipe: a successful exec closes the grandchild's write end and the parent reads
    // EOF, while a failure writes errno into it first.
    if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
    UniqueFd reportIn(fds[0]);
    UniqueFd reportOut(fds[1]);
    // Only async-signal-safe calls below fork(): we may have other threads.
    pid_t middle = ::fork();
    if (middle < 0) return errno;
    if (middle == 0) {
      // The middle process drops the read end, and setsid gives it and its child a new session
      // with no controlling terminal.
      reportIn.reset();
      ::setsid();
      pid_t child = ::fork();
      // The middle exits at once (1 when the second fork failed), so the grandchild is reparented
      // and never becomes our zombie.
      if (child != 0) ::_exit(child < 0 ? 1 : 0);
      // fork keeps our dispositions and mask, unlike posix_spawn with attributes, so both are
      // reset by hand.
      for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      int err = 0;
      if (options.nullStdio) {
        UniqueFd nul(::open("/dev/null", O_RDWR));
        if (nul) {
          ::dup2(nul.get(), STDIN_FILENO);
          ::dup2(nul.get(), STDOUT_FILENO);
          ::dup2(nul.get(), STDERR_FILENO);
          // When /dev/null opened as 0 to 2 because a standard stream was closed, closing it would
          // close a stream just set up, so it is released.
          if (nul.get() <= STDERR_FILENO) nul.release();
        }
      }
      if (!output.empty()) {
        UniqueFd out(::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
        if (!out) {
          // An output file that cannot be opened stops the launch, and its errno is reported to
          // the parent.
          err = errno;
        } else {
          ::dup2(out.get(), STDOUT_FILENO);
          ::dup2(out.get(), STDERR_FILENO);
          if (out.get() <= STDERR_FILENO) out.release();
        }
      }
      if (err == 0 && !dir.empty() && ::chdir(dir.c_str()) != 0) err = errno;
      if (err == 0) {
        // Close inherited descriptors except our report pipe (which
        // closes itself on exec).
        for (int fd = 3; fd < fds[1]; ++fd) UniqueFd(fd).reset();
#ifdef SYS_close_range
        ::syscall(SYS_close_range, fds[1] + 1, ~0U, 0);
#endif
        ::execve(ea.path.c_str(), ea.argv.data(), ea.envp.data());
        // Reached only when execve failed.
        err = errno;
      }
      ssize_t ignored = ::write(fds[1], &err, sizeof err);
      (void)ignored;
      ::_exit(127);
    }
    // The parent must close its write end before reading, or read never sees EOF while a copy
    // stays open here.
    reportOut.reset();
    int status = 0;
    // Only the middle process is waited for; it exits right after its fork, so this does not wait
    // on the program.
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    int childErr = 0;
    ssize_t n;
    // Blocks until the grandchild execs (EOF, n 0) or writes its error; a full int is returned as
    // that error, with a 0 value mapped to EIO.
    do n = ::read(fds[0], &childErr, sizeof childErr);
    while (n < 0 && errno == EINTR);
    reportIn.reset();
    if (n == static_cast<ssize_t>(sizeof childErr)) return childErr != 0 ? childErr : EIO;
    // When the second fork failed, no process held the pipe's write end, so the read got 0 and
    // only the middle's exit status tells.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return EAGAIN;  // the second fork failed
    return 0;
  } catch (...) {
    return ENOMEM;
  }
}

std::optional<ExitStatus> waitProcess(pid_t pid, milliseconds timeout) noexcept {
  if (pid <= 0) return std::nullopt;
  bool notChild = false;
  // Reaping first catches a child that already ended and spots a non-child. While our child is
  // unreaped its pid cannot be reused, so the pidfd opened next names it.
  if (auto st = reap(pid, notChild)) return st;
  if (notChild) return std::nullopt;
  UniqueFd pidfdOwner(pidfdOpen(pid));
  const int pidfd = pidfdOwner.get();
  const auto deadline = steady_clock::now() + timeout;
  // poll only signals the end and each pass then reaps. Without a pidfd, passes are 5 ms sleeps.
  // The deadline is checked after reaping, so even a zero timeout makes two reap attempts.
  for (;;) {
    const auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      int rc = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
      if (rc < 0 && errno == EINTR) continue;
    } else if (left.count() > 0) {
      std::this_thread::sleep_for(std::min(left, milliseconds(5)));
    }
    if (auto st = reap(pid, notChild)) return st;
    if (notChild || steady_clock::now() >= deadline) return std::nullopt;
  }
}

bool processExists(pid_t pid) noexcept {
  if (pid <= 0) return false;
  try {
    // The state follows the last ')' because the name in parentheses may hold ')' or spaces; e.g.
    // "42 (a) b) S 1" gives 'S'. Zombie 'Z' and dead 'X' count as gone; a missing file reads empty
    // and gives false.
    const std::string stat = readFirstLine("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return false;
    const char state = stat[close + 2];
    return state != 'Z' && state != 'X';
  } catch (...) {
    // Reached only on an exception; EPERM means the process exists under another user, and this
    // path counts zombies as alive.
    return ::kill(pid, 0) == 0 || errno == EPERM;
  }
}

std::vector<pid_t> findProcesses(const std::string& name) noexcept {
  std::vector<pid_t> pids;
  try {
    if (name.empty()) return pids;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return pids;
    while (dirent* e = ::readdir(proc)) {
      char* end = nullptr;
      // Non-numeric entries such as "self" give 0 or leave characters after the number, and are
      // skipped.
      long pid = std::strtol(e->d_name, &end, 10);
      if (pid <= 0 || end == nullptr || *end != '\0') continue;
      const fs::path dir = fs::path("/proc") / e->d_name;
      std::string base;
      std::error_code ec;
      // Reading exe fails for other users' processes and kernel threads.
      fs::path exe = fs::read_symlink(dir / "exe", ec);
      if (!ec) {
        base = exe.filename().string();
        // The kernel appends " (deleted)" when the program file was removed or replaced; e.g.
        // "server (deleted)" becomes "server".
        constexpr std::string_view kDeleted = " (deleted)";
        if (base.size() > kDeleted.size() &&
            base.compare(base.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
          base.resize(base.size() - kDeleted.size());
      } else {
        // Another user's process: argv[0], then the (15-character) comm.
        std::ifstream in(dir / "cmdline");
        std::string argv0;
        std::getline(in, argv0, '\0');
        base = fs::path(argv0).filename().string();
        // comm holds at most 15 characters, so longer names can match only through argv[0].
        if (base != name) base = readFirstLine(dir / "comm");
      }
      // The processExists check drops zombies that still have /proc entries.
      if (base == name && processExists(static_cast<pid_t>(pid))) pids.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(proc);
  } catch (...) {
  }
  return pids;
}

// Pids <= 0 get an empty UniqueFd without a syscall.
UniqueFd openPidfd(pid_t pid) noexcept { return UniqueFd(pid > 0 ? pidfdOpen(pid) : -1); }

bool terminateProcess(pid_t pid, milliseconds grace) noexcept {
  // A pidfd pins the process: no signal can reach a newcomer that reused the pid.
  return terminateProcess(openPidfd(pid), pid, grace);
}

bool terminateProcess(const UniqueFd& pidfdOwner, pid_t pid, milliseconds grace) noexcept {
  // Never a process group, everyone, or ourselves.
  if (pid <= 0 || pid == ::getpid()) return false;
  // Pid 0 and negative pids would reach process groups or every process through kill.
  const int pidfd = pidfdOwner.get();
  auto sendSignal = [&](int sig) {
#ifdef SYS_pidfd_send_signal
    // ESRCH counts as sent: the process is already gone, so waitForEnd then reports its end.
    if (pidfd >= 0) return ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0 || errno == ESRCH;
#endif
    return ::kill(pid, sig) == 0 || errno == ESRCH;
  };
  bool notChild = false;
  bool gone = false;
  // When SIGTERM cannot be sent (EPERM, for one), nothing is waited for and false is returned.
  if (sendSignal(SIGTERM)) {
    gone = waitForEnd(pidfd, pid, grace);
    // SIGKILL gets a fixed 5 s, whatever grace was.
    if (!gone && sendSignal(SIGKILL)) gone = waitForEnd(pidfd, pid, milliseconds(5000));
  }
  // Reaping polls up to 100 times, 1 ms apart, stopping once reaped or once ECHILD shows the pid
  // is not our child.
  if (gone) {
    // Our own child: reap it (it may take a moment to become a zombie).
    for (int i = 0; i < 100 && !reap(pid, notChild) && !notChild; ++i) std::this_thread::sleep_for(milliseconds(1));
  }
  return gone;
}

}  // namespace kr7::platform
