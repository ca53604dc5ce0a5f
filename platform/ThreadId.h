#pragma once
// Numeric id of the calling thread, as the kernel knows it (gettid).

#include <cstdint>

namespace kr7::platform {

uint32_t currentThreadId() noexcept;
uint32_t currentProcessId() noexcept;

}  // namespace kr7::platform
