/*
 * Implements events shared between processes as a folder under the run directory, holding a
 * two-byte state file and one Unix datagram socket per waiting thread. create() builds the state
 * file under a temporary name and renames it into place, so readers never see it half-written, and
 * open() waits briefly for it to appear. set(), reset() and pulse() rewrite the signalled byte
 * while StateFile holds an exclusive flock. set() and pulse() then send one byte to every "w-"
 * socket in the folder. wait() binds its socket before it checks the state, so a signal sent in
 * between is still received.
 */
#include "platform/NamedEvent.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include "platform/UniqueFd.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "platform/Paths.h"

namespace kr7::platform {
namespace {

namespace fs = std::filesystem;

// Gives each wait() in this process a distinct socket name, since threads share getpid().
std::atomic<unsigned> g_waiterCounter{0};

fs::path eventRoot() { return runDir() / "event"; }

// A datagram socket address for a path; long paths go through an O_PATH
// handle of the folder.
struct Address {
  sockaddr_un addr{};
  socklen_t len = 0;
  UniqueFd dirFd;

  // Leaves len at 0 whenever the path cannot be expressed, and callers read len == 0 as "no
  // address". A path too long for sun_path (its NUL must fit too, hence >=) is reached through
  // /proc/self/fd/N/name on an open handle of its folder. dirFd is a member so that the handle
  // stays open until bind or sendto has used the address.
  explicit Address(const fs::path& path) {
    addr.sun_family = AF_UNIX;
    std::string text = path.string();
    if (text.size() >= sizeof addr.sun_path) {
      dirFd.reset(::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!dirFd) return;
      text = "/proc/self/fd/" + std::to_string(dirFd.get()) + "/" + path.filename().string();
      if (text.size() >= sizeof addr.sun_path) return;
    }
    std::memcpy(addr.sun_path, text.data(), text.size());
    // The length counts the terminating NUL, which memcpy did not copy but the zero-initialised
    // addr already holds.
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + text.size() + 1);
  }
};

// State file: byte 0 'M' manual or 'A' automatic reset, byte 1 '1' signalled or '0'.
class StateFile {
 public:
  // The flock is held from construction until destruction, so all calls on one StateFile form one
  // critical section. When open fails, ok() is false and errno is left from open.
  explicit StateFile(const fs::path& dir) {
    m_fd.reset(::open((dir / "state").c_str(), O_RDWR | O_CLOEXEC));
    if (m_fd) ::flock(m_fd.get(), LOCK_EX);
  }

  bool ok() const { return m_fd.valid(); }
  bool read(bool& manual, bool& signalled) const {
    // Only a full two-byte read returns true and writes the outputs; a short or failed read leaves
    // them untouched.
    char b[2] = {'M', '0'};
    if (::pread(m_fd.get(), b, 2, 0) != 2) return false;
    manual = b[0] == 'M';
    signalled = b[1] == '1';
    return true;
  }
  // Writes byte 1 only, so the reset mode in byte 0 is kept.
  void writeSignalled(bool signalled) const {
    const char c = signalled ? '1' : '0';
    (void)::pwrite(m_fd.get(), &c, 1, 1);
  }

 private:
  UniqueFd m_fd;
};

// Any entry that cannot be addressed is skipped. A failure to create the sending socket ends the
// whole round.
void notifyWaiters(const fs::path& dir, char what) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("w-", 0) != 0) continue;
    Address addr(entry.path());
    if (addr.len == 0) continue;
    const UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) return;
    // MSG_DONTWAIT keeps a waiter with a full queue from blocking the signaller; that send just
    // fails.
    if (::sendto(fd.get(), &what, 1, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr.addr),
                 addr.len) < 0 &&
        errno == ECONNREFUSED) {
      ::unlink(entry.path().c_str());  // left by a waiter that died
    }
  }
}

}  // namespace

// Strips at most one prefix, compared case-insensitively, so "global\X" and "X" share a folder.
// The result is always a single path component, for example "Global\Local\X" becomes "Local\X",
// which is rejected for its backslash.
std::string NamedEvent::fileNameFor(const std::string& name) {
  std::string_view n = name;
  for (std::string_view prefix : {"Global\\", "Local\\"}) {
    if (n.size() >= prefix.size()) {
      bool same = true;
      for (size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(n[i])) != std::tolower(static_cast<unsigned char>(prefix[i]))) {
          same = false;
        }
      }
      if (same) {
        n.remove_prefix(prefix.size());
        break;
      }
    }
  }
  if (n.empty() || n.size() > 200 || n == "." || n == "..") return {};
  for (char c : n) {
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return {};
  }
  return std::string(n);
}

int NamedEvent::create(const std::string& name, bool manualReset, bool initialState, bool* alreadyExisted) noexcept {
  try {
    if (alreadyExisted) *alreadyExisted = false;
    const std::string file = fileNameFor(name);
    if (file.empty()) return EINVAL;
    const fs::path dir = eventRoot() / file;
    if (const int rc = createDirectories(eventRoot(), 0755); rc != 0) return rc;
    // mkdir is the creation test, and only one caller wins it. Every other caller gets EEXIST and
    // goes to open(), ignoring manualReset and initialState.
    if (::mkdir(dir.c_str(), 0777) != 0) {
      if (errno != EEXIST) return errno;
      if (alreadyExisted) *alreadyExisted = true;
      return open(name);
    }
    ::chmod(dir.c_str(), 01777);
    // The state file appears only by rename, complete, which is what open() and exists() look for.
    const fs::path tmp = dir / ".state.tmp";
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd) return errno;
    ::fchmod(fd.get(), 0666);
    const char b[2] = {manualReset ? 'M' : 'A', initialState ? '1' : '0'};
    const bool written = ::write(fd.get(), b, 2) == 2;
    fd.reset();
    if (!written || ::rename(tmp.c_str(), (dir / "state").c_str()) != 0) return EIO;
    m_dir = dir.string();
    return 0;
  } catch (...) {
    return ENOMEM;
  }
}

// Polls for the state file up to 50 times at 1 ms. A folder without it belongs to a creator
// between mkdir and rename, and a missing folder returns ENOENT at once.
int NamedEvent::open(const std::string& name) noexcept {
  try {
    const std::string file = fileNameFor(name);
    if (file.empty()) return EINVAL;
    const fs::path dir = eventRoot() / file;
    struct stat st {};
    // The folder is made before its state file: wait briefly for a creator.
    for (int i = 0; i < 50; ++i) {
      if (::stat((dir / "state").c_str(), &st) == 0) {
        m_dir = dir.string();
        return 0;
      }
      if (::stat(dir.c_str(), &st) != 0) return ENOENT;
      ::usleep(1000);
    }
    return ENOENT;
  } catch (...) {
    return ENOMEM;
  }
}

// Tests for the state file, so an event still being created counts as absent.
bool NamedEvent::exists(const std::string& name) noexcept {
  try {
    const std::string file = fileNameFor(name);
    struct stat st {};
    return !file.empty() && ::stat((eventRoot() / file / "state").c_str(), &st) == 0;
  } catch (...) {
    return false;
  }
}

void NamedEvent::remove(const std::string& name) noexcept {
  try {
    const std::string file = fileNameFor(name);
    if (file.empty()) return;
    std::error_code ec;
    // Errors are ignored, so removing a missing event does nothing.
    fs::remove_all(eventRoot() / file, ec);
  } catch (...) {
  }
}

int NamedEvent::set() noexcept {
  if (m_dir.empty()) return EBADF;
  try {
    {
      // The scope releases the state lock before notifying, so woken waiters can take it in
      // takeSignal().
      StateFile state(m_dir);
      // errno comes from the open inside StateFile; EIO covers errno being 0.
      if (!state.ok()) return errno ? errno : EIO;
      state.writeSignalled(true);
    }
    notifyWaiters(m_dir, 'S');
    return 0;
  } catch (...) {
    return ENOMEM;
  }
}

int NamedEvent::reset() noexcept {
  if (m_dir.empty()) return EBADF;
  StateFile state(m_dir);
  if (!state.ok()) return errno ? errno : EIO;
  state.writeSignalled(false);
  return 0;
}

// Clears the signalled byte and sends 'P', which wait() accepts without reading the state. Only
// threads whose socket is bound now return true; later waiters see a non-signalled event.
int NamedEvent::pulse() noexcept {
  if (m_dir.empty()) return EBADF;
  try {
    {
      StateFile state(m_dir);
      if (!state.ok()) return errno ? errno : EIO;
      state.writeSignalled(false);
    }
    notifyWaiters(m_dir, 'P');
    return 0;
  } catch (...) {
    return ENOMEM;
  }
}

// Reads without writing, so an automatic-reset signal is not consumed.
bool NamedEvent::isSet() const noexcept {
  if (m_dir.empty()) return false;
  StateFile state(m_dir);
  bool manual = true;
  bool signalled = false;
  return state.ok() && state.read(manual, signalled) && signalled;
}

bool NamedEvent::wait(int timeoutMs) noexcept {
  if (m_dir.empty()) return false;
  try {
    // Takes the signal: a manual-reset event stays set, an automatic one is consumed.
    auto takeSignal = [this]() {
      StateFile state(m_dir);
      bool manual = true;
      bool signalled = false;
      if (!state.ok() || !state.read(manual, signalled) || !signalled) return false;
      if (!manual) state.writeSignalled(false);
      return true;
    };
    const fs::path socketPath =
        fs::path(m_dir) / ("w-" + std::to_string(::getpid()) + "-" + std::to_string(g_waiterCounter.fetch_add(1)));
    Address addr(socketPath);
    UniqueFd socketOwner(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const int fd = socketOwner.get();
    // Without a usable socket the call reduces to one immediate check.
    if (fd < 0 || addr.len == 0) return takeSignal();
    ::unlink(socketPath.c_str());
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr.addr), addr.len) == 0;
    // Lets processes of other users send to this socket.
    if (bound) ::chmod(socketPath.c_str(), 0666);
    // Registered first, then checked: a set() in between still reaches us.
    bool result = takeSignal();
    // A negative timeout becomes 0: the loop polls nothing, and the result is the single check
    // above.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    while (!result && bound) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) break;
      pollfd p{fd, POLLIN, 0};
      const int r = ::poll(&p, 1, static_cast<int>(left));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      char what = 0;
      // A failed receive goes back to poll with the time remaining.
      if (::recv(fd, &what, 1, MSG_DONTWAIT) != 1) continue;
      // An 'S' still goes through takeSignal(). For an automatic-reset event another waiter may
      // already have consumed it, and then this one keeps waiting.
      result = what == 'P' || takeSignal();
    }
    socketOwner.reset();
    if (bound) ::unlink(socketPath.c_str());
    return result;
  } catch (...) {
    return false;
  }
}

}  // namespace kr7::platform
