#pragma once
// Monotonic time (CLOCK_MONOTONIC): the performance counter and tick counts.

#include <cstdint>

namespace kr7::platform {

uint64_t monotonicMicros() noexcept;
uint64_t monotonicMillis() noexcept;

// 32-bit truncations, for time stamps and tick counts that wrap.
inline uint32_t monotonicMicros32() noexcept { return static_cast<uint32_t>(monotonicMicros()); }
inline uint32_t tickCount32() noexcept { return static_cast<uint32_t>(monotonicMillis()); }

}  // namespace kr7::platform
