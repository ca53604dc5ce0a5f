#include "pduapi/core/LockOrder.h"

#include <cstdio>
#include <cstdlib>

namespace kr7 {

const char* lockLevelName(LockLevel level) noexcept {
  switch (level) {
    case LockLevel::kApi:
      return "API lock";
    case LockLevel::kModuleTable:
      return "module table";
    case LockLevel::kModule:
      return "module";
    case LockLevel::kLink:
      return "link";
    case LockLevel::kQueue:
      return "queue";
  }
  return "?";
}

#ifndef NDEBUG
namespace lockorder {
namespace {

// The levels this thread holds, in the order taken. A thread rarely holds more
// than a handful; deeper nesting than the array is counted but not checked.
constexpr unsigned kMaxHeld = 32;
struct HeldLocks {
  LockLevel levels[kMaxHeld];
  unsigned count = 0;
};
thread_local HeldLocks t_held;

}  // namespace

void acquired(LockLevel level) noexcept {
  if (t_held.count < kMaxHeld) t_held.levels[t_held.count] = level;
  ++t_held.count;
}

void acquire(LockLevel level) noexcept {
  const unsigned n = t_held.count < kMaxHeld ? t_held.count : kMaxHeld;
  for (unsigned i = 0; i < n; ++i) {
    if (t_held.levels[i] > level) {
      std::fprintf(stderr, "lock order reversed: taking the %s lock while holding the %s lock\n", lockLevelName(level),
                   lockLevelName(t_held.levels[i]));
      std::abort();
    }
  }
  acquired(level);
}

void release(LockLevel level) noexcept {
  // Beyond the array only the count is kept.
  if (t_held.count > kMaxHeld) {
    --t_held.count;
    return;
  }
  // Locks are not always released in the reverse order: remove the newest of that level.
  const unsigned n = t_held.count;
  for (unsigned i = n; i-- > 0;) {
    if (t_held.levels[i] == level) {
      for (unsigned j = i + 1; j < n; ++j) t_held.levels[j - 1] = t_held.levels[j];
      --t_held.count;
      return;
    }
  }
  if (t_held.count > 0) --t_held.count;
}

unsigned heldCount() noexcept { return t_held.count; }

}  // namespace lockorder
#endif

}  // namespace kr7
