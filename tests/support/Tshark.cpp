/*
 * Runs Wireshark's command-line tools through the shell and returns their text output for tests to
 * inspect. Commands are built by joining strings, with the display filter put in single quotes.
 */
#include "tests/support/Tshark.h"

#include <unistd.h>

#include <cstdio>

namespace kr7::test {

std::string runCommand(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return "popen failed";
  char buf[4096];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  ::pclose(p);
  return out;
}

bool tsharkAvailable(bool withCapinfos) {
  if (::access(kTshark, X_OK) != 0) return false;
  return !withCapinfos || ::access(kCapinfos, X_OK) == 0;
}

std::string capinfos(const std::string& file, const std::string& args) {
  // 2>&1 merges error output into the text, and the trailing echo appends rc= with capinfos' exit
  // status.
  return runCommand(std::string(kCapinfos) + " " + (args.empty() ? "" : args + " ") + file + " 2>&1; echo rc=$?");
}

std::string tsharkMatches(const std::string& file, const std::string& filter, const std::string& options) {
  return runCommand(std::string(kTshark) + " -r " + file + options + " -Y '" + filter + "' 2>/dev/null");
}

std::string tsharkProblems(const std::string& file, const std::string& options) {
  // Matches packets the dissectors mark malformed or flag with an expert warning or error.
  return tsharkMatches(file, "_ws.malformed || _ws.expert.severity >= warning", options);
}

std::string tsharkUndecodedDoip(const std::string& file) {
  // -2 runs two passes, so segments whose reassembly completes later are marked reassembled_in and
  // excluded; what remains on port 13400 with payload but no doip layer is listed.
  return runCommand(std::string(kTshark) + " -2 -r " + file +
                    " -Y 'tcp.port==13400 && tcp.len>0 && !doip && !tcp.reassembled_in' 2>/dev/null");
}

}  // namespace kr7::test
