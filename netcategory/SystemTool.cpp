#include "netcategory/SystemTool.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>

#include "platform/Paths.h"
#include "platform/UniqueFd.h"

extern char** environ;

namespace kr7::netcategory {

namespace fs = std::filesystem;
using platform::UniqueFd;

namespace {

// The system's program folders, in the order Debian puts its tools.
constexpr std::array<std::string_view, 4> kToolDirs{"/usr/sbin", "/usr/bin", "/sbin", "/bin"};

bool isExecutable(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Reads everything from fd until EOF or the deadline.
void drain(int fd, std::string& out, std::chrono::steady_clock::time_point deadline) {
  std::array<char, 4096> buffer{};
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return;
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    out.append(buffer.data(), static_cast<size_t>(n));
  }
}

int waitChild(pid_t pid, bool kill) {
  if (kill) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

fs::path findTool(const SystemTool& tool) {
  const std::string envVar(tool.envVar);
  if (const char* named = std::getenv(envVar.c_str()); named != nullptr && *named != '\0') {
    const std::string_view value(named);
    if (value == "none" || value.front() != '/') return {};
    return fs::path(value);
  }
  if (!tool.followsRoot && platform::machineRoot() != "/") return {};
  for (const auto dir : kToolDirs) {
    fs::path candidate = fs::path(dir) / tool.name;
    if (isExecutable(candidate)) return candidate;
  }
  return {};
}

ToolResult runTool(const SystemTool& tool, const std::vector<std::string>& args, int timeoutMs) {
  const fs::path program = findTool(tool);
  if (program.empty()) return ToolResult{-1, std::string(tool.name) + ": not found"};
  return runProgram(program, args, timeoutMs);
}

ToolResult runProgram(const fs::path& program, const std::vector<std::string>& args, int timeoutMs) {
  ToolResult result;
  int fds[2] = {-1, -1};
  if (::pipe2(fds, O_CLOEXEC) != 0) return result;
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);

  std::vector<std::string> argStrings{program.filename().string()};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDERR_FILENO);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  writeEnd.reset();
  if (rc != 0) {
    result.output = program.string() + ": cannot start";
    return result;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  drain(readEnd.get(), result.output, deadline);
  const bool late = std::chrono::steady_clock::now() >= deadline;
  result.exitCode = waitChild(pid, late);
  return result;
}

}  // namespace kr7::netcategory
