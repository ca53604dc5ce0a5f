/*
 * Builds numbered names from a configured trace path and moves earlier trace files aside before a
 * new one is opened. rotateNumberedTraceFiles removes the highest kept number and shifts the lower
 * numbers up by one. moveTraceFileAside instead renames the file at the plain path to the first
 * unused number. openTraceFileForAppend then opens the chosen name without truncating it. Rename
 * failures are logged through KLOG_ERROR with the system error text.
 */
#include "pduapi/core/NumberedTraceFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "pduapi/core/CLog.h"
#include "platform/SystemError.h"

namespace kr7 {

namespace {
// Owner read/write and group read; the process umask can still clear bits at creation.
constexpr mode_t kTraceFileMode = 0640;
}

// The extension starts at the last dot, unless that dot comes straight after the last slash, as in
// a hidden file name. Examples: "logs/can.asc" with 2 gives "logs/can_2.asc", "logs/.trace" gives
// "logs/.trace_2", and ".trace" with no slash gives "_2.trace".
std::string numberedTraceName(const std::string& path, int n) {
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  const bool hasExt = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
  const std::string stem = hasExt ? path.substr(0, dot) : path;
  const std::string ext = hasExt ? path.substr(dot) : std::string();
  return stem + "_" + std::to_string(n) + ext;
}

// Works from the top down so no rename overwrites a file that has not moved yet. With keep 3 it
// removes _3, then renames _2 to _3 and _1 to _2, leaving _1 free. A keep below 1 is treated as 1,
// which only removes _1. A failure to remove is ignored.
void rotateNumberedTraceFiles(const std::string& path, int keep) {
  if (keep < 1) keep = 1;
  ::unlink(numberedTraceName(path, keep).c_str());
  for (int k = keep - 1; k >= 1; --k) {
    const std::string from = numberedTraceName(path, k);
    const std::string to = numberedTraceName(path, k + 1);
    // ENOENT only means that number does not exist yet, which is normal while fewer files exist.
    if (::rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT) {
      const int err = errno;
      KLOG_ERROR("renaming of log file '%s' to '%s' failed: %d(%s)", from.c_str(), to.c_str(), err,
                 platform::systemErrorText(err).c_str());
      return;
    }
  }
}

bool moveTraceFileAside(const std::string& path) {
  // When nothing exists at the path there is nothing to move.
  if (::access(path.c_str(), F_OK) != 0) return true;
  // Bounded: a folder with this many earlier traces gets its newest appended to.
  constexpr int kMaxNumber = 10000;
  for (int n = 1; n <= kMaxNumber; ++n) {
    const std::string to = numberedTraceName(path, n);
    // Numbers already in use are skipped, so earlier numbered traces keep their names.
    if (::access(to.c_str(), F_OK) == 0) continue;
    if (::rename(path.c_str(), to.c_str()) == 0) return true;
    const int err = errno;
    KLOG_ERROR("renaming of log file '%s' to '%s' failed: %d(%s)", path.c_str(), to.c_str(), err,
               platform::systemErrorText(err).c_str());
    return false;
  }
  // When every number up to the bound is taken, false is returned and the file stays where it is.
  return false;
}

std::FILE* openTraceFileForAppend(const std::string& name) {
  std::error_code ec;
  const std::filesystem::path parent = std::filesystem::path(name).parent_path();
  // A failure to create the folders is ignored, because open then reports the outcome.
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);
  // O_APPEND keeps earlier content and sends each write to the end. O_CLOEXEC keeps the descriptor
  // out of child processes.
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, kTraceFileMode);
  if (fd < 0) return nullptr;
  std::FILE* f = ::fdopen(fd, "ab");
  // If fdopen fails, the descriptor is closed here. errno is then restored so the caller sees the
  // error from fdopen rather than one from close.
  if (f == nullptr) {
    const int err = errno;
    ::close(fd);
    errno = err;
  }
  return f;
}

}  // namespace kr7
