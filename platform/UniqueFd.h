#pragma once
// UniqueFd: the one owner of a file descriptor. Move-only; the descriptor is
// closed exactly once, by reset() or the destructor. A socket another thread
// blocks on is woken (shutdown or an eventfd) by its owner before the close.

#include <unistd.h>

namespace kr7::platform {

class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : m_fd(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : m_fd(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }

  int get() const noexcept { return m_fd; }
  bool valid() const noexcept { return m_fd >= 0; }
  explicit operator bool() const noexcept { return valid(); }

  // Closes what is held and takes fd (or nothing).
  void reset(int fd = -1) noexcept {
    const int old = m_fd;
    m_fd = fd;
    if (old >= 0 && old != fd) ::close(old);
  }

  // Gives the descriptor up without closing it.
  int release() noexcept {
    const int fd = m_fd;
    m_fd = -1;
    return fd;
  }

 private:
  int m_fd = -1;
};

}  // namespace kr7::platform
