// KR7DVCISet: the setup helper the package's maintainer scripts run with one
// switch at a time. Every switch reports failure with a message on stderr
// and a non-zero exit code.

#include <strings.h>

#include <cstdio>
#include <string>

#include "platform/Paths.h"
#include "setup/AppTerminator.h"
#include "setup/FirewallRules.h"
#include "setup/ServiceUnits.h"

namespace {

using namespace kr7::setup;

// The exit code of a failed switch or a wrong command line (-1).
constexpr int kFailure = 255;

int finish(bool ok, const std::string& message) {
  if (!ok) {
    std::fprintf(stderr, "KR7DVCISet: %s\n", message.c_str());
    return kFailure;
  }
  if (!message.empty()) std::printf("KR7DVCISet: %s\n", message.c_str());
  return 0;
}

// The discovery service ships beside this program.
int terminateApps(const char* programName) {
  const auto self = kr7::platform::programPath();
  if (self.empty()) return finish(false, "cannot find the program's own folder");
  const auto program = self.parent_path() / programName;
  const TerminateResult result = terminateProgram(program);
  if (result.failed > 0) {
    return finish(false, std::to_string(result.failed) + " of " + std::to_string(result.found) + " " +
                             program.string() + " could not be ended");
  }
  return finish(true, std::to_string(result.ended) + " " + programName + " ended");
}

int usage(const std::string& line) {
  std::fprintf(stderr,
               "KR7DVCISet: unknown switch \"%s\"\n"
               "usage: KR7DVCISet /install | /uninstall | /termapp | /termapp64 | /AddRules | /RemoveRules\n",
               line.c_str());
  return kFailure;
}

}  // namespace

int main(int argc, char** argv) {
  std::string line;
  for (int i = 1; i < argc; ++i) line += (i > 1 ? " " : "") + std::string(argv[i]);
  const auto is = [&line](const char* word) { return strcasecmp(line.c_str(), word) == 0; };
  if (is("/install")) {
    const auto result = installUnits();
    return finish(result.ok, result.ok ? "units enabled" : result.message);
  }
  if (is("/uninstall")) {
    const auto result = uninstallUnits();
    return finish(result.ok, result.message.empty() ? "units disabled" : result.message);
  }
  if (is("/termapp")) return terminateApps("KR7DVCIApp");
  if (is("/termapp64")) return terminateApps("KR7DVCIApp64");
  if (is("/AddRules")) {
    const auto result = addFirewallRules();
    return finish(result.ok, result.message);
  }
  if (is("/RemoveRules")) {
    const auto result = removeFirewallRules();
    return finish(result.ok, result.message);
  }
  return usage(line);
}
