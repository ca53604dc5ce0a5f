/*
 * Implements mutexes shared between processes with flock on files in the shared lock folder. An
 * open handle keeps a shared lock on NAME, which exists() detects by failing to take an exclusive
 * lock. Ownership is an exclusive lock on NAME.owner, taken by tryLock() and polled by lock().
 * create() and exists() both run under an exclusive lock on ".guard", so exists() never sees
 * create() between its probe and its shared lock. Locks live in descriptors, so the kernel drops
 * them when a process dies.
 */
#include "platform/NamedMutex.h"

#include "platform/Paths.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <thread>

namespace kr7::platform {

namespace {

// Blocking flock calls can be interrupted by a signal; those are retried.
int retryFlock(int fd, int op) {
  int rc;
  do rc = ::flock(fd, op);
  while (rc != 0 && errno == EINTR);
  return rc;
}

// The lock folder is shared by every user's processes, like /run/lock.
int ensureLockDir() {
  // Builds the parents with 0755 and the lock folder with 01777, and chmod undoes the umask.
  // EEXIST from a racing creator counts as success.
  const auto dir = lockDir();
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return 0;
  if (int err = createDirectories(dir.parent_path(), 0755)) return err;
  if (::mkdir(dir.c_str(), 01777) != 0) return errno == EEXIST ? 0 : errno;
  ::chmod(dir.c_str(), 01777);
  return 0;
}

int openLockFile(const std::string& fileName, bool create) {
  const auto path = lockDir() / fileName;
  // Read access is enough for flock. O_NOFOLLOW refuses a symbolic link as the final component in
  // the shared folder.
  int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0);
  int fd;
  do fd = ::open(path.c_str(), flags, 0644);
  while (fd < 0 && errno == EINTR);
  return fd;
}

// Serialises "does it exist?" against creation, so a creator's change from
// the exclusive test lock to its shared presence lock is never seen half-done.
class GuardLock {
 public:
  // If the guard file cannot be opened, the guard holds no lock.
  GuardLock() : m_fd(openLockFile(".guard", true)) {
    if (m_fd) retryFlock(m_fd.get(), LOCK_EX);
  }

 private:
  UniqueFd m_fd;
};

}  // namespace

std::string NamedMutex::fileNameFor(const std::string& name) {
  std::string n = name;
  for (const char* prefix : {"Global\\", "Local\\"}) {
    const std::string p(prefix);
    if (n.compare(0, p.size(), p) == 0) {
      n.erase(0, p.size());
      break;
    }
  }
  // A leading "." is rejected, which also keeps "." , ".." and ".guard" out of the name space. The
  // prefix match here is case-sensitive.
  if (n.empty() || n.size() > kMaxNameLength || n[0] == '.') return {};
  for (char c : n)
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return {};
  // A file name has at most 255 bytes, and ".owner" is added to it: a long
  // mutex name keeps its start and gets a hash of the whole name.
  constexpr size_t kKeep = 200;
  // For example, a 250-byte name becomes 200 bytes plus "~" and 16 hex digits, 217 bytes. With
  // ".owner" that is 223, under 255. tail holds those 17 characters and the NUL.
  if (n.size() > kKeep) {
    uint64_t hash = 1469598103934665603ull;  // FNV-1a
    for (unsigned char c : n) hash = (hash ^ c) * 1099511628211ull;
    char tail[20];
    std::snprintf(tail, sizeof tail, "~%016llx", static_cast<unsigned long long>(hash));
    n = n.substr(0, kKeep) + tail;
  }
  return n;
}

NamedMutex::~NamedMutex() { close(); }

NamedMutex::NamedMutex(NamedMutex&& other) noexcept
    : m_fd(std::move(other.m_fd)), m_ownerFd(std::move(other.m_ownerFd)), m_name(std::move(other.m_name)) {}

NamedMutex& NamedMutex::operator=(NamedMutex&& other) noexcept {
  if (this != &other) {
    close();
    m_fd = std::move(other.m_fd);
    m_ownerFd = std::move(other.m_ownerFd);
    m_name = std::move(other.m_name);
  }
  return *this;
}

int NamedMutex::create(const std::string& name, bool* alreadyExisted) noexcept {
  try {
    // Drops the locks of any mutex this object held before.
    close();
    const std::string file = fileNameFor(name);
    if (file.empty()) return EINVAL;
    if (int err = ensureLockDir()) return err;
    GuardLock guard;
    UniqueFd fd(openLockFile(file, true));
    if (!fd) return errno;
    // Nobody else holds it when we can lock it exclusively.
    const bool existed = retryFlock(fd.get(), LOCK_EX | LOCK_NB) != 0;
    if (retryFlock(fd.get(), LOCK_SH) != 0) return errno;
    m_fd = std::move(fd);
    m_name = name;
    if (alreadyExisted != nullptr) *alreadyExisted = existed;
    return 0;
  } catch (...) {
    return ENOMEM;
  }
}

bool NamedMutex::exists(const std::string& name) noexcept {
  try {
    const std::string file = fileNameFor(name);
    if (file.empty()) return false;
    struct stat st {};
    // Never creates the lock folder or file, and opens without O_CREAT.
    if (::stat(lockDir().c_str(), &st) != 0) return false;
    GuardLock guard;
    const UniqueFd fd(openLockFile(file, false));
    if (!fd) return false;
    // Only EWOULDBLOCK counts as held; other failures report false.
    return retryFlock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  } catch (...) {
    return false;
  }
}

bool NamedMutex::tryLock() noexcept {
  if (!m_fd) return false;
  // Ownership is not counted: a second tryLock() returns true, and one unlock() releases it.
  if (m_ownerFd) return true;
  try {
    // m_name keeps the caller's form with its prefix, so the file name is derived again here.
    UniqueFd fd(openLockFile(fileNameFor(m_name) + ".owner", true));
    if (!fd) return false;
    if (retryFlock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;
    m_ownerFd = std::move(fd);
    return true;
  } catch (...) {
    return false;
  }
}

bool NamedMutex::lock(std::chrono::milliseconds timeout) noexcept {
  // flock has no time limit of its own: poll, starting fast.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Pauses run 1, 2, 4, 8, 16, then 20 ms until the deadline. A zero timeout makes one attempt.
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (tryLock()) return true;
    if (!m_fd) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

// Closing the descriptor releases the lock; the .owner file stays.
void NamedMutex::unlock() noexcept { m_ownerFd.reset(); }

void NamedMutex::close() noexcept {
  unlock();
  m_fd.reset();
  m_name.clear();
}

}  // namespace kr7::platform
