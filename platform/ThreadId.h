#pragma once
// Numeric id of the calling thread, as the kernel knows it (gettid), and its
// scheduling class.

#include <cstdint>

namespace kr7::platform {

uint32_t currentThreadId() noexcept;
uint32_t currentProcessId() noexcept;

// Marks the calling thread as background work (trace writers): it still gets
// its share of the CPU, but waking up it does not take the CPU from a thread
// that is running (SCHED_BATCH). False when the system refused.
bool makeCurrentThreadBackground() noexcept;

}  // namespace kr7::platform
