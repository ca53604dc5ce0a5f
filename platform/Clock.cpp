/*
 * Reads CLOCK_MONOTONIC and scales seconds plus nanoseconds to microseconds or milliseconds,
 * dropping the finer remainder.
 */
#include "platform/Clock.h"

#include <ctime>

namespace kr7::platform {

uint64_t monotonicMicros() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

uint64_t monotonicMillis() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

}  // namespace kr7::platform
