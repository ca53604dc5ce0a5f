#pragma once
// System error codes (errno values) and their texts.

#include <string>

namespace kr7::platform {

// The calling thread's last system error (errno).
int lastSystemError() noexcept;

// The text of an errno value (strerror, thread-safe), e.g. "No such file or directory".
std::string systemErrorText(int err);

// The text of the calling thread's last system error.
inline std::string lastSystemErrorText() { return systemErrorText(lastSystemError()); }

}  // namespace kr7::platform
