/*
 * Writes, removes and reads files for the setup helpers, with relative system paths placed below
 * the machine root. A write goes to a sibling ".kr7new" file, which gets its mode set, is written
 * and synced, and is then renamed over the target. Errors come back as "path: reason" strings, and
 * an empty string means success.
 */
#include "setup/SetupFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/Paths.h"
#include "platform/UniqueFd.h"

namespace kr7::setup {

namespace fs = std::filesystem;

// relative_path drops a leading "/", so "/etc/x" and "etc/x" both land at <root>/etc/x.
fs::path rootPath(const fs::path& relative) { return platform::machineRoot() / relative.relative_path(); }

std::string writeSystemFile(const fs::path& path, const std::string& text) {
  if (const int rc = platform::createDirectories(path.parent_path(), 0755); rc != 0) {
    return path.parent_path().string() + ": " + std::strerror(rc);
  }
  const fs::path temporary = path.string() + ".kr7new";
  // O_NOFOLLOW refuses a symlink at the temporary name, and O_TRUNC empties a leftover from an
  // earlier failed run.
  platform::UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd) return temporary.string() + ": " + std::strerror(errno);
  // The mode is set explicitly because the mode given to open is reduced by the umask and ignored
  // for a file that already exists.
  const bool written = ::fchmod(fd.get(), 0644) == 0 &&
                       ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                       ::fsync(fd.get()) == 0;
  // errno is saved before the descriptor is closed, since closing may overwrite it.
  const int writeError = errno;
  fd.reset();
  if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
    // The error reported is the one from the step that failed: the rename's errno, or the one
    // saved from writing.
    const int error = written ? errno : writeError;
    ::unlink(temporary.c_str());
    return path.string() + ": " + std::strerror(error);
  }
  return {};
}

std::string removeSystemFile(const fs::path& path) {
  // A missing file (ENOENT) is success, so removing twice does no harm.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return path.string() + ": " + std::strerror(errno);
}

bool readWholeFile(const fs::path& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  text = buffer.str();
  return true;
}

}  // namespace kr7::setup
