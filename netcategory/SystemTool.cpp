/*
 * Finds and runs the external tools. findTool prefers the tool's environment variable. Otherwise
 * it picks the first executable regular file of that name in kToolDirs, unless the machine root is
 * not "/" and the tool does not follow it. runProgram sends the child's stdout and stderr into one
 * pipe and reads it until end of file or the deadline. It then waits with the time left and kills
 * the child once that time is used up.
 */
#include "netcategory/SystemTool.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "platform/Paths.h"
#include "platform/Process.h"
#include "platform/UniqueFd.h"

namespace kr7::netcategory {

namespace fs = std::filesystem;
using platform::UniqueFd;

namespace {

// The system's program folders, in the order Debian puts its tools.
constexpr std::array<std::string_view, 4> kToolDirs{"/usr/sbin", "/usr/bin", "/sbin", "/bin"};

bool isExecutable(const fs::path& path) {
  struct stat st {};
  // stat follows symlinks, so a link to an executable file counts.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Reads everything from fd until EOF or the deadline.
void drain(int fd, std::string& out, std::chrono::steady_clock::time_point deadline) {
  std::array<char, 4096> buffer{};
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The time left is recomputed on each pass, so the deadline bounds the whole read rather than
    // each single read.
    if (left.count() <= 0) return;
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return;
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    out.append(buffer.data(), static_cast<size_t>(n));
  }
}

}  // namespace

fs::path findTool(const SystemTool& tool) {
  const std::string envVar(tool.envVar);
  if (const char* named = std::getenv(envVar.c_str()); named != nullptr && *named != '\0') {
    const std::string_view value(named);
    // A set variable ends the search: "none" or a relative value such as "./nft" makes the tool
    // absent, with no fallback to the folders.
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

std::string ToolResult::trimmedOutput() const {
  std::string text = output;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

ToolResult runTool(const SystemTool& tool, const std::vector<std::string>& args, int timeoutMs) {
  const fs::path program = findTool(tool);
  if (program.empty()) return ToolResult{-1, std::string(tool.name) + ": not found"};
  return runProgram(program, args, timeoutMs);
}

ToolResult runProgram(const fs::path& program, const std::vector<std::string>& args, int timeoutMs) {
  using namespace std::chrono;
  ToolResult result;
  int fds[2] = {-1, -1};
  if (::pipe2(fds, O_CLOEXEC) != 0) return result;
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);
  platform::SpawnOptions options;
  options.nullStdio = true;  // stdin stays /dev/null; stdout and stderr go to the pipe
  options.outputFd = writeEnd.get();
  pid_t pid = -1;
  const int rc = platform::spawnProcess(program, args, pid, options);
  // The parent's copy of the write end must close here, or drain would never see end of file and
  // would always run to the deadline.
  writeEnd.reset();
  if (rc != 0) {
    result.output = program.string() + ": cannot start";
    return result;
  }
  const auto deadline = steady_clock::now() + milliseconds(timeoutMs);
  drain(readEnd.get(), result.output, deadline);
  // Clamped at zero so waitProcess never gets a negative wait.
  const auto left = std::max(milliseconds(0), duration_cast<milliseconds>(deadline - steady_clock::now()));
  const auto status = platform::waitProcess(pid, left);
  if (!status) {
    // Too late: killed at once (and reaped), reported as not ended by itself.
    platform::terminateProcess(pid, milliseconds(0));
    return result;
  }
  // A child ended by a signal reports -1, the same as one that never started.
  result.exitCode = status->exited ? status->code : -1;
  return result;
}

}  // namespace kr7::netcategory
