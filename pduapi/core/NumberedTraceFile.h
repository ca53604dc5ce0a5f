// Numbered trace files as the log numbers its files: "<dir><base>_<n><ext>",
// the newest is number 1. A new file never truncates an earlier one: the
// older files move one number up (the highest is removed) and number 1 is
// opened for appending, owner read/write, group read.
#pragma once

#include <cstdio>
#include <string>

namespace kr7 {

// "<dir><base>_<n><ext>" for the configured path "<dir><base><ext>".
std::string numberedTraceName(const std::string& path, int n);

// Moves the numbered files up and removes the highest (of keep files). A
// rename failure other than a missing file is logged with the log's text
// and ends the shifting.
void rotateNumberedTraceFiles(const std::string& path, int keep);

// Moves an existing file at path aside to the first free numbered name, so
// a trace that starts anew under a fixed name keeps the earlier one. True
// when nothing is in the way any more.
bool moveTraceFileAside(const std::string& path);

// Opens a file for appending with the trace files' rights (0640); the parent
// folder is created when missing. Null with errno on failure.
std::FILE* openTraceFileForAppend(const std::string& name);

}  // namespace kr7
