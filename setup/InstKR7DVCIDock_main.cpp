// InstKR7DVCIDock: installs, removes and rescans the docking station's udev
// rule. Up to four switches; "/h" shows the help and does nothing else;
// otherwise "/u", "/i" and "/r" run in that order. Failure: a message on
// stderr and a non-zero exit code.

#include <strings.h>

#include <cstdio>
#include <string>

#include "platform/Paths.h"
#include "setup/DockRule.h"

namespace {

using namespace kr7::setup;

constexpr int kMaxSwitches = 4;
constexpr int kFailure = 255;

constexpr const char* kHelp =
    "Install KR7D-VCI Docking Station Driver\n"
    "Installs a driver for KR7D-VCI Docking Station Ethernet Adapter.\n\n"
    " InstKR7DVCIDock  [/I]  [/U]  [/R]\n\n"
    "  /H\t\tThis help screen\n"
    "  /I\t\tInstalls the driver\n"
    "  /R\t\tScans for new devices\n"
    "  /U\t\tUninstalls the driver\n";

bool step(const DockResult& result) {
  std::fprintf(result.ok ? stdout : stderr, "InstKR7DVCIDock: %s\n", result.message.c_str());
  return result.ok;
}

}  // namespace

int main(int argc, char** argv) {
  bool help = false, install = false, uninstall = false, rescan = false;
  if (argc - 1 > kMaxSwitches) {
    std::fprintf(stderr, "InstKR7DVCIDock: at most %d switches\n%s", kMaxSwitches, kHelp);
    return kFailure;
  }
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (strcasecmp(arg, "/h") == 0) {
      help = true;
    } else if (strcasecmp(arg, "/i") == 0) {
      install = true;
    } else if (strcasecmp(arg, "/u") == 0) {
      uninstall = true;
    } else if (strcasecmp(arg, "/r") == 0) {
      rescan = true;
    } else {
      std::fprintf(stderr, "InstKR7DVCIDock: unknown switch \"%s\"\n%s", arg, kHelp);
      return kFailure;
    }
  }
  if (help || argc == 1) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  bool ok = true;
  if (uninstall) ok = step(removeDockRule()) && ok;
  if (install) {
    // The rule file ships beside the program, never taken from the working folder.
    const auto self = kr7::platform::programPath();
    ok = step(installDockRule(self.parent_path() / kDockRuleName)) && ok;
  }
  if (rescan) ok = step(rescanDock()) && ok;
  return ok ? 0 : kFailure;
}
