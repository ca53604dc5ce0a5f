#pragma once
// Ends running copies of an installed program (the discovery service) by
// pidfd: a process is chosen only when /proc/<pid>/exe is exactly that
// program's file, and it is signalled through a pidfd opened before the
// check, so a pid that is reused meanwhile is never hit.

#include <chrono>
#include <filesystem>

namespace kr7::setup {

// Time a copy gets to end after SIGTERM before SIGKILL: the 5000 ms every
// worker thread of the service is given to join.
inline constexpr std::chrono::milliseconds kTerminateGrace{5000};

// kTerminateGrace multiplied by $KR7DVCI_TIME_SCALE (a factor, default 1).
std::chrono::milliseconds terminateGrace();

struct TerminateResult {
  int found = 0;   // matching processes
  int ended = 0;   // of those, ended
  int failed = 0;  // could not be signalled or did not end
};

// Ends every process whose executable is `program` (also one whose file was
// replaced or deleted since it started: "<program> (deleted)").
TerminateResult terminateProgram(const std::filesystem::path& program,
                                 std::chrono::milliseconds grace = terminateGrace());

}  // namespace kr7::setup
