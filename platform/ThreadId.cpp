#include "platform/ThreadId.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace kr7::platform {

uint32_t currentThreadId() noexcept {
  // gettid() is a system call; the id never changes, so keep it per thread.
  thread_local const uint32_t id = static_cast<uint32_t>(::syscall(SYS_gettid));
  return id;
}

uint32_t currentProcessId() noexcept { return static_cast<uint32_t>(::getpid()); }

}  // namespace kr7::platform
