/*
 * Sends debug text to one sink, chosen anew on each call from the KR7DVCI_DEBUG_OUTPUT environment
 * variable. If it is unset or empty, the text goes to syslog at LOG_DEBUG; "stderr" selects
 * standard error, and any other value is taken as a file path to append to. g_mutex serializes
 * every debugOutput call and guards the cached descriptor and its path. Errors and exceptions are
 * swallowed.
 */
#include "platform/DebugOutput.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include "platform/UniqueFd.h"

namespace kr7::platform {

namespace {

std::mutex g_mutex;
std::string g_filePath;  // the file g_fd is open on
UniqueFd g_fd;

// Keeps writing after partial writes and retries on EINTR. Any other error, or a zero-byte write,
// silently drops the rest.
void writeAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// The open descriptor is reused only for the same path; a new path closes it through reset. After
// a failed open, g_filePath is empty, so the next call tries to open again.
int fileFor(const char* path) {
  if (g_fd && g_filePath == path) return g_fd.get();
  g_fd.reset(::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640));
  g_filePath = g_fd ? path : "";
  return g_fd.get();
}

}  // namespace

void debugOutput(std::string_view text) noexcept {
  try {
    std::lock_guard lock(g_mutex);
    // Read on each call, so changing the variable at run time switches the sink.
    const char* sink = std::getenv("KR7DVCI_DEBUG_OUTPUT");
    if (sink == nullptr || *sink == '\0') {
      std::string_view line = text;
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
      ::syslog(LOG_DEBUG, "%.*s", static_cast<int>(line.size()), line.data());
      return;
    }
    std::string line(text);
    // File and stderr output always end with a newline, so consecutive calls do not run together.
    if (line.empty() || line.back() != '\n') line += '\n';
    if (std::string_view(sink) == "stderr") {
      writeAll(STDERR_FILENO, line);
      return;
    }
    // One write per line on an O_APPEND file: lines of several processes
    // sharing the file do not mix either.
    if (int fd = fileFor(sink); fd >= 0) writeAll(fd, line);
  } catch (...) {
    // Debug output must never disturb the caller.
  }
}

void debugOutputf(const char* format, ...) noexcept {
  try {
    char buf[1024];
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    if (n < 0) return;
    // vsnprintf returns the length the full text needs, without its NUL. For 1500 characters, the
    // text is formatted again into a 1501-byte string that is then cut back to 1500.
    if (static_cast<size_t>(n) < sizeof buf) {
      debugOutput(std::string_view(buf, static_cast<size_t>(n)));
      return;
    }
    std::string big(static_cast<size_t>(n) + 1, '\0');
    // The first vsnprintf used up ap, so it is started again before the second pass.
    va_start(ap, format);
    std::vsnprintf(big.data(), big.size(), format, ap);
    va_end(ap);
    big.resize(static_cast<size_t>(n));
    debugOutput(big);
  } catch (...) {
  }
}

}  // namespace kr7::platform
