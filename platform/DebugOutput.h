#pragma once
// The system debugger output ("OutputDebugString"): one writer for the
// process, serialised by one lock, so lines of different threads never mix.
// The sink is chosen by the environment variable KR7DVCI_DEBUG_OUTPUT, read
// at every write: unset or empty = syslog at LOG_DEBUG; "stderr"; otherwise a
// file path to append to (created 0640 when missing).
// Callers keep their own prefixes ("KR7DVCIApp: " ...) in the text.

#include <string_view>

namespace kr7::platform {

// Writes the text as given (a missing final newline is added for file and
// stderr sinks; syslog takes the text without it).
void debugOutput(std::string_view text) noexcept;

// printf-style form.
void debugOutputf(const char* format, ...) noexcept __attribute__((format(printf, 1, 2)));

}  // namespace kr7::platform
