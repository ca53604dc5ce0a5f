/*
 * Implements mailslots on Unix datagram sockets. mailslotPath maps a slot name to a socket file;
 * MailslotServer binds that file, replacing a dead reader's socket, publishes its size limit in a
 * hidden ".<name>.max" file beside it, and takes one datagram at a time with the sender's uid.
 * MailslotClient reads that limit when it opens and sends datagrams to the path, retrying for a
 * bounded time while the reader's queue is full. The server must create the slot before a client
 * can open it.
 */
#include "platform/Mailslot.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include "platform/Paths.h"

namespace kr7::platform {
namespace {

constexpr std::string_view kLocalPrefix = "\\\\.\\mailslot\\";

bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// A socket address for a path; paths too long for sun_path go through an
// O_PATH handle of their folder ("/proc/self/fd/N/name").
class UnixAddress {
 public:
  explicit UnixAddress(const std::filesystem::path& path) {
    std::memset(&m_addr, 0, sizeof m_addr);
    m_addr.sun_family = AF_UNIX;
    std::string text = path.string();
    // The test uses >= because the path needs a terminating NUL inside sun_path; the /proc/self/fd
    // form stays valid only while m_dirFd is open, which is why the handle lives in the object.
    if (text.size() >= sizeof m_addr.sun_path) {
      m_dirFd.reset(::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!m_dirFd) return;
      text = "/proc/self/fd/" + std::to_string(m_dirFd.get()) + "/" + path.filename().string();
      // Still too long, or the folder cannot be opened: m_len stays 0 and ok() reports false.
      if (text.size() >= sizeof m_addr.sun_path) return;
    }
    std::memcpy(m_addr.sun_path, text.data(), text.size());
    // The length counts the NUL, which the memset above already put in place.
    m_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + text.size() + 1);
  }

  bool ok() const { return m_len != 0; }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&m_addr); }
  socklen_t size() const { return m_len; }

 private:
  sockaddr_un m_addr;
  socklen_t m_len = 0;
  UniqueFd m_dirFd;
};

std::filesystem::path maxFileFor(const std::filesystem::path& path) {
  return path.parent_path() / ("." + path.filename().string() + ".max");
}

// Whether a live socket is bound at the path.
bool socketIsLive(const std::filesystem::path& path) {
  UnixAddress addr(path);
  if (!addr.ok()) return false;
  const UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  // connect succeeds only while some process has the socket bound; a file left by a dead reader is
  // refused.
  return ::connect(fd.get(), addr.get(), addr.size()) == 0;
}

int waitReadable(int fd, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    // Error and hangup also count as readable so the caller's recv reports the real error; any
    // other event gives EIO.
    if (r > 0) return (p.revents & (POLLIN | POLLERR | POLLHUP)) ? 0 : EIO;
    if (r == 0) return ETIMEDOUT;
    // EINTR loops with the remaining time; a negative timeout means a single poll that does not
    // wait.
    if (errno != EINTR) return errno;
  }
}

}  // namespace

std::filesystem::path mailslotPath(std::string_view name) {
  // Example: "\\.\MailSlot\App\Req" loses its prefix case-insensitively, and "App\Req" becomes the
  // file app_req under mailslotDir().
  if (name.size() >= kLocalPrefix.size() && equalsNoCase(name.substr(0, kLocalPrefix.size()), kLocalPrefix)) {
    name.remove_prefix(kLocalPrefix.size());
  } else if (name.find('\\') != std::string_view::npos) {
    return {};  // another computer's or domain's slot, or a path
  }
  // A leading dot is refused, so no slot name can give "." or ".." or a name of the hidden .max
  // files.
  if (name.empty() || name.size() > 200 || name.front() == '.') return {};
  std::string file;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F || c == '/') return {};
    // Sub-names ("a\b") become one file name.
    file.push_back(c == '\\' ? '_' : static_cast<char>(std::tolower(u)));
  }
  return mailslotDir() / file;
}

MailslotServer::~MailslotServer() { close(); }

int MailslotServer::create(std::string_view name, size_t maxMessageSize, bool everyoneAccess) noexcept {
  close();
  try {
    const std::filesystem::path path = mailslotPath(name);
    if (path.empty()) return EINVAL;
    if (const int rc = createDirectories(path.parent_path(), 0755); rc != 0) return rc;
    struct stat st {};
    // lstat, not stat, so a symbolic link at the path counts as a foreign file (EEXIST) and is not
    // followed.
    if (::lstat(path.c_str(), &st) == 0) {
      if (!S_ISSOCK(st.st_mode)) return EEXIST;
      if (socketIsLive(path)) return EADDRINUSE;
      ::unlink(path.c_str());  // stale socket of a reader that died
    }
    UnixAddress addr(path);
    if (!addr.ok()) return ENAMETOOLONG;
    UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) return errno;
    // Room for two messages of the hard maximum; the setsockopt result is ignored, so the system
    // default or cap then applies.
    const int buffer = static_cast<int>(kMailslotHardMax * 2);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    // The kernel attaches each sender's credentials, so that requests can be told apart by who sent them.
    const int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    if (::bind(fd.get(), addr.get(), addr.size()) != 0) return errno;
    ::chmod(path.c_str(), everyoneAccess ? 0666 : 0600);
    // The socket's device and inode are kept so close() can tell this file from one a later reader
    // bound at the same path.
    if (::lstat(path.c_str(), &st) == 0) {
      m_dev = st.st_dev;
      m_ino = st.st_ino;
    }
    // Example: 0 or 500000 give 196608; 1024 stays 1024.
    m_max = (maxMessageSize == 0 || maxMessageSize > kMailslotHardMax) ? kMailslotHardMax : maxMessageSize;
    {
      const auto maxFile = maxFileFor(path);
      // Written under a temporary name with the pid and renamed into place, so a client never
      // reads a half-written limit; rename reports through ec instead of throwing.
      const auto tmp = maxFile.string() + ".tmp" + std::to_string(::getpid());
      std::ofstream out(tmp, std::ios::trunc);
      out << m_max << "\n";
      out.close();
      ::chmod(tmp.c_str(), 0644);
      std::error_code ec;
      std::filesystem::rename(tmp, maxFile, ec);
    }
    m_fd = std::move(fd);
    m_path = path;
    return 0;
  } catch (...) {
    return ENOMEM;
  }
}

int MailslotServer::nextMessageSize(size_t& size, int timeoutMs) noexcept {
  size = 0;
  if (!m_fd) return EBADF;
  if (const int rc = waitReadable(m_fd.get(), timeoutMs); rc != 0) return rc;
  char probe;
  // With MSG_PEEK and MSG_TRUNC the call returns the full length of the next datagram while
  // leaving it queued; EAGAIN here means it was gone before the peek.
  const ssize_t n = ::recv(m_fd.get(), &probe, 1, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
  if (n < 0) return errno == EAGAIN ? ETIMEDOUT : errno;
  size = static_cast<size_t>(n);
  return 0;
}

int MailslotServer::read(std::vector<uint8_t>& message, int timeoutMs) noexcept {
  return read(message, timeoutMs, nullptr);
}

int MailslotServer::read(std::vector<uint8_t>& message, int timeoutMs, uid_t* senderUid) noexcept {
  if (senderUid) *senderUid = static_cast<uid_t>(-1);
  message.clear();
  size_t size = 0;
  if (const int rc = nextMessageSize(size, timeoutMs); rc != 0) return rc;
  try {
    // An oversized datagram is taken with a one-byte read, which discards it whole, so the next
    // read sees the following message.
    if (size > m_max) {
      char drop;
      (void)::recv(m_fd.get(), &drop, 1, MSG_DONTWAIT);
      return EMSGSIZE;
    }
    message.resize(size);
    char one = 0;
    // An empty datagram is received into a one-byte dummy, since the empty message vector has no
    // storage to point at.
    iovec iov{size == 0 ? static_cast<void*>(&one) : message.data(), size == 0 ? 1 : size};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(m_fd.get(), &msg, MSG_DONTWAIT | MSG_TRUNC);
    if (n >= 0 && senderUid) {
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        // The uid comes from the credentials the kernel attaches because of SO_PASSCRED; if
        // several match, the last one wins.
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
          ucred cred{};
          std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
          *senderUid = cred.uid;
        }
      }
    }
    if (n < 0) {
      message.clear();
      return errno == EAGAIN ? ETIMEDOUT : errno;
    }
    // MSG_TRUNC makes n the datagram's real length, so a datagram other than the peeked one shows
    // up as a mismatch here.
    if (static_cast<size_t>(n) != size) {
      message.clear();
      return EMSGSIZE;
    }
    return 0;
  } catch (...) {
    message.clear();
    return ENOMEM;
  }
}

void MailslotServer::close() noexcept {
  if (!m_fd) return;
  struct stat st {};
  // Remove the socket file only if it is still ours (not replaced by a new reader).
  if (::lstat(m_path.c_str(), &st) == 0 && st.st_dev == m_dev && st.st_ino == m_ino) {
    ::unlink(m_path.c_str());
    ::unlink(maxFileFor(m_path).c_str());
  }
  // The descriptor is released even when the files were left for a newer owner.
  m_fd.reset();
}

MailslotClient::~MailslotClient() { close(); }

int MailslotClient::open(std::string_view name) noexcept {
  close();
  try {
    const std::filesystem::path path = mailslotPath(name);
    if (path.empty()) return EINVAL;
    struct stat st {};
    // stat follows links, unlike the server's lstat; its errno passes through when the path is
    // missing.
    if (::stat(path.c_str(), &st) != 0) return errno;
    if (!S_ISSOCK(st.st_mode)) return ENOENT;
    m_max = kMailslotHardMax;
    std::ifstream in(maxFileFor(path));
    unsigned long long value = 0;
    // A missing, unreadable, zero or out-of-range limit file leaves the hard maximum.
    if (in >> value && value > 0 && value < kMailslotHardMax) m_max = static_cast<size_t>(value);
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    const int buffer = static_cast<int>(kMailslotHardMax * 2);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    m_fd.reset(fd);
    m_path = path;
    return 0;
  } catch (...) {
    return ENOMEM;
  }
}

int MailslotClient::write(const void* data, size_t size, int timeoutMs) noexcept {
  if (!m_fd) return EBADF;
  if (size > m_max) return EMSGSIZE;
  // The address is rebuilt for every write, so a reader that recreated the slot at the same path
  // is still reached.
  UnixAddress addr(m_path);
  if (!addr.ok()) return ENAMETOOLONG;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    const ssize_t n = ::sendto(m_fd.get(), data, size, MSG_DONTWAIT | MSG_NOSIGNAL, addr.get(), addr.size());
    if (n >= 0) return static_cast<size_t>(n) == size ? 0 : EIO;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != ENOBUFS) return errno;
    // Full queue: retry every 2 ms until the deadline; timeoutMs 0 gives a single attempt.
    if (std::chrono::steady_clock::now() >= deadline) return ETIMEDOUT;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void MailslotClient::close() noexcept { m_fd.reset(); }

int MailslotClient::send(std::string_view name, const void* data, size_t size, int timeoutMs) noexcept {
  MailslotClient client;
  if (const int rc = client.open(name); rc != 0) return rc;
  return client.write(data, size, timeoutMs);
}

}  // namespace kr7::platform
