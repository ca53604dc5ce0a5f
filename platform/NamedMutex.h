#pragma once
// Named mutexes shared between processes: advisory locks (flock) on the file
// <root>/run/kr7dvci/lock/NAME, so whatever a process holds is released when
// it dies, like an abandoned Windows mutex. "Global\" and "Local\" prefixes
// name the same mutex as the bare name.
//
// A Windows named mutex serves two purposes, and so does this class:
//  - Presence: the mutex "exists" while any process holds a handle to it
//    (create()/exists()). Handles hold a shared lock on the file.
//  - Ownership: one holder at a time (tryLock()/lock()/unlock()), an
//    exclusive lock on a second file NAME.owner beside it.

#include <chrono>
#include <cstddef>
#include <string>

#include "platform/UniqueFd.h"

namespace kr7::platform {

class NamedMutex {
 public:
  NamedMutex() noexcept = default;
  ~NamedMutex();
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;
  NamedMutex(NamedMutex&& other) noexcept;
  NamedMutex& operator=(NamedMutex&& other) noexcept;

  // Creates (or opens, if it exists) the mutex and keeps it in existence
  // while this object holds it. `alreadyExisted` tells whether another
  // handle held it before. Returns 0 or an errno value (EINVAL for a name
  // with "/" or an empty name).
  int create(const std::string& name, bool* alreadyExisted = nullptr) noexcept;
  // Whether any process holds a handle to the mutex (OpenMutex succeeds).
  static bool exists(const std::string& name) noexcept;

  // Ownership, on an open handle.
  bool tryLock() noexcept;
  bool lock(std::chrono::milliseconds timeout) noexcept;
  void unlock() noexcept;
  bool isLocked() const noexcept { return m_ownerFd.valid(); }

  // Releases ownership and the handle.
  void close() noexcept;
  bool isOpen() const noexcept { return m_fd.valid(); }
  const std::string& name() const noexcept { return m_name; }

  // Longest name (after the prefix), as on Windows (MAX_PATH).
  static constexpr size_t kMaxNameLength = 260;

  // The file name used for a mutex name ("Global\X" -> "X"); empty when
  // invalid: empty, starting with ".", or holding "/", "\" or a control
  // character.
  static std::string fileNameFor(const std::string& name);

 private:
  UniqueFd m_fd;
  UniqueFd m_ownerFd;
  std::string m_name;
};

}  // namespace kr7::platform
