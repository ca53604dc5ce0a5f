#include "platform/ThreadId.h"

#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kr7::platform {

uint32_t currentThreadId() noexcept {
  // gettid() is a system call; the id never changes, so keep it per thread.
  thread_local const uint32_t id = static_cast<uint32_t>(::syscall(SYS_gettid));
  return id;
}

uint32_t currentProcessId() noexcept { return static_cast<uint32_t>(::getpid()); }

bool makeCurrentThreadBackground() noexcept {
  const sched_param none{};  // SCHED_BATCH has no static priority
  return ::pthread_setschedparam(::pthread_self(), SCHED_BATCH, &none) == 0;
}

}  // namespace kr7::platform
