/*
 * Stores, per VCI serial number, a one-line file holding a hex timestamp, the serial and a lock
 * state, and reads it back within 15 seconds to correct a busy flag. write creates or truncates
 * the file with owner-only permissions and refuses to follow a symbolic link. read parses the
 * line, checks serial and age, and deletes every entry it does not use to change the flag. Neither
 * function reports an error to its caller: failures are only logged.
 */
#include "pduapi/vci/CLockCache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "pduapi/core/CLog.h"
#include "platform/Paths.h"
#include "platform/SystemError.h"
#include "platform/UniqueFd.h"

namespace kr7 {

namespace {

// The longest line write produces and the longest content read accepts; a file of 32 bytes or more
// counts as damaged.
constexpr std::size_t kMaxLine = 31;

std::filesystem::path cacheDir() { return platform::runDir() / "lockcache"; }

// "<what> <path>: <system text>"
void logSystemError(const char* what, const std::string& path) {
  const std::string text = platform::lastSystemErrorText();
  KLOG_ERROR("%s %s: %s", what, path.c_str(), text.c_str());
}

}  // namespace

std::filesystem::path CLockCache::pathFor(std::uint32_t serial) {
  char name[32];
  // Serial 42 gives "KDT7302_0000042"; the seven digits are zero-padded, and a serial above
  // 9999999 widens the name.
  std::snprintf(name, sizeof name, "KDT7302_%07u", serial);
  return cacheDir() / name;
}

void CLockCache::write(std::uint32_t serial, bool locked) {
  const std::string path = pathFor(serial).string();
  // Owner-only: another user can neither read nor plant an entry.
  (void)platform::createDirectories(cacheDir(), 0700);
  char line[kMaxLine + 1];
  // For serial 42, locked, the line is "0x", at least eight hex digits of the current time, then "
  // 0000042 1\r\n"; with eight time digits that is 22 bytes.
  const int n = std::snprintf(line, sizeof line, "0x%08llx %07u %d\r\n",
                              static_cast<unsigned long long>(std::time(nullptr)), serial, locked ? 1 : 0);
  // snprintf returns the untruncated length, so it is capped at the 31 bytes the buffer actually
  // kept; a negative result writes nothing.
  const std::size_t len = n < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(n), kMaxLine);
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    logSystemError("unable to create cache file", path);
    return;
  }
  const ssize_t written = ::write(fd.get(), line, len);
  if (written < 0) {
    logSystemError("unable to write cache file", path);
  } else if (static_cast<std::size_t>(written) != len) {
    KLOG_ERROR("only %d of %d bytes written to cache file %s", static_cast<int>(written), static_cast<int>(len),
               path.c_str());
  }
  if (::close(fd.release()) != 0) logSystemError("unable to close cache file", path);
}

bool CLockCache::read(std::uint32_t serial, bool& busy) {
  const std::string path = pathFor(serial).string();
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno != ENOENT) logSystemError("unable to open cache file", path);
    return false;
  }
  char buffer[kMaxLine + 2] = {};
  // Asking for one byte beyond kMaxLine detects an oversized file; the extra zeroed byte keeps the
  // buffer terminated for sscanf.
  const ssize_t got = ::read(fd.get(), buffer, kMaxLine + 1);
  if (got < 0) logSystemError("unable to read cache file", path);
  if (::close(fd.release()) != 0) logSystemError("unable to close cache file", path);
  // Empty, oversized or unreadable content skips parsing and goes straight to deletion below.
  if (got >= 1 && got <= static_cast<ssize_t>(kMaxLine)) {
    unsigned long long written = 0;
    unsigned cachedSerial = 0;
    int state = 0;
    if (std::sscanf(buffer, "%llx %u %d", &written, &cachedSerial, &state) != 3) {
      KLOG_INFO("Bad cache file content: %s", printableText(buffer).c_str());
    } else if (cachedSerial != serial) {
      KLOG_INFO("Bad cache file serial number: %d read, %d expected", static_cast<int>(cachedSerial),
                static_cast<int>(serial));
    } else {
      // A timestamp in the future gives a negative age and counts as outdated, like one older than
      // 15 seconds.
      const long long age = static_cast<long long>(std::time(nullptr)) - static_cast<long long>(written);
      if (age < 0 || age > kValiditySeconds) {
        KLOG_INFO("Outdated cache entry, Age=%lld", age);
      } else if ((state != 0) == busy) {
        KLOG_INFO("consistent cache entry");
      } else {
        busy = state != 0;
        KLOG_INFO("Locked from cache: %s", busy ? "locked" : "available");
        // Only this path keeps the file, so another read within the 15 s still corrects the flag.
        return true;
      }
    }
  }
  if (::unlink(path.c_str()) != 0) logSystemError("unable to delete cache file", path);
  return false;
}

}  // namespace kr7
