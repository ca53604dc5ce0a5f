/*
 * Works out the program's folders from environment variables, with fixed defaults, and creates
 * chains of folders. All machine-wide paths hang off machineRoot(), so setting KR7DVCI_ROOT moves
 * the run, lock, mailslot and registry locations together. Per-user paths follow HOME and the XDG
 * variables. modulePathOf() and programPath() find loaded binaries through dladdr and
 * /proc/self/exe.
 */
#include "platform/Paths.h"

#include <dlfcn.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>

#include <system_error>

namespace kr7::platform {

namespace fs = std::filesystem;

namespace {
// Treats a variable set to an empty value as unset.
const char* env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}
}  // namespace

fs::path machineRoot() {
  const char* root = env("KR7DVCI_ROOT");
  return root != nullptr ? fs::path(root) : fs::path("/");
}

fs::path commonAppDataDir() { return machineRoot() / "var/lib"; }

fs::path homeDir() {
  if (const char* home = env("HOME")) return home;
  passwd pw{};
  passwd* result = nullptr;
  char buf[4096];
  // If the passwd record does not fit in buf, getpwuid_r fails, and the result is "/".
  if (getpwuid_r(::getuid(), &pw, buf, sizeof buf, &result) == 0 && result != nullptr && result->pw_dir != nullptr)
    return result->pw_dir;
  return "/";
}

fs::path userDataDir() {
  if (const char* data = env("XDG_DATA_HOME")) return data;
  return homeDir() / ".local/share";
}

fs::path userConfigDir() {
  if (const char* config = env("XDG_CONFIG_HOME")) return config;
  return homeDir() / ".config";
}

fs::path machineHivePath() { return commonAppDataDir() / "kr7dvci/registry/machine.reg"; }

fs::path userHivePath() { return userConfigDir() / "kr7dvci/registry/user.reg"; }

fs::path runDir() { return machineRoot() / "run/kr7dvci"; }

fs::path lockDir() { return runDir() / "lock"; }

fs::path mailslotDir() { return runDir() / "mailslot"; }

fs::path tempDir() {
  if (const char* tmp = env("TMPDIR")) return tmp;
  return "/tmp";
}

// Creates the missing folders from the top down, each with mode minus the umask. A path that
// exists but is not a folder gives ENOTDIR.
int createDirectories(const fs::path& dir, mode_t mode) {
  if (dir.empty()) return EINVAL;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  const fs::path parent = dir.parent_path();
  // The recursion stops at "/", whose parent is itself, and at a relative path's first component,
  // whose parent is empty.
  if (!parent.empty() && parent != dir) {
    if (int err = createDirectories(parent, mode)) return err;
  }
  // EEXIST covers another process creating the folder after the stat.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return errno;
  return 0;
}

fs::path modulePathOf(const void* address) {
  Dl_info info{};
  // Returns an empty path for a null or unknown address.
  if (address == nullptr || ::dladdr(address, &info) == 0 || info.dli_fname == nullptr || *info.dli_fname == '\0')
    return {};
  fs::path path(info.dli_fname);
  // For the main program dladdr reports argv[0], which may be relative to
  // a folder we have left since; /proc/self/exe is exact.
  if (!path.is_absolute()) return programPath();
  // Keep the name it was loaded by (a symlink stays a symlink): files that
  // belong beside the library are looked for beside that name.
  return path.lexically_normal();
}

fs::path moduleDirectoryOf(const void* address) { return modulePathOf(address).parent_path(); }

fs::path programPath() {
  std::error_code ec;
  fs::path path = fs::read_symlink("/proc/self/exe", ec);
  // Any error yields an empty path.
  return ec ? fs::path() : path;
}

}  // namespace kr7::platform
