// The dissector checks of the capture tests: tshark and capinfos (Wireshark's
// command-line tools) read a written file independently of our own reader.
#pragma once

#include <string>

namespace kr7::test {

inline constexpr const char* kTshark = "/usr/bin/tshark";
inline constexpr const char* kCapinfos = "/usr/bin/capinfos";

// Standard output of a shell command ("popen failed" when it cannot start).
std::string runCommand(const std::string& cmd);

// True when tshark (and capinfos, when asked) can be run.
bool tsharkAvailable(bool withCapinfos = false);

// capinfos with its arguments before the file, error output included, then
// a line "rc=<exit status>".
std::string capinfos(const std::string& file, const std::string& args = "");

// Lines of the packets of file matching the display filter (options: more
// tshark options, for instance user DLTs); empty when none matches.
std::string tsharkMatches(const std::string& file, const std::string& filter, const std::string& options = "");

// Packets tshark finds malformed or warns about; empty for a clean file.
std::string tsharkProblems(const std::string& file, const std::string& options = "");

// TCP payload on the DoIP port that two-pass dissection does not decode as DoIP.
std::string tsharkUndecodedDoip(const std::string& file);

}  // namespace kr7::test
