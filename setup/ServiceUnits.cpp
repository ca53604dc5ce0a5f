/*
 * Enables or disables the two service units through systemctl after checking which unit files
 * exist below the machine root. Each call builds one argument vector: --root when the root is not
 * "/", then the verb, then --now only when systemd manages the running machine and no other root
 * is used, then the units. A non-zero exit becomes a message that carries the exit code and the
 * tool's output.
 */
#include "setup/ServiceUnits.h"

#include <system_error>

#include "netcategory/SystemTool.h"
#include "platform/Paths.h"

namespace kr7::setup {

namespace fs = std::filesystem;
using netcategory::kSystemctl;
using netcategory::runTool;

namespace {

// Folders systemd reads system units from, below the machine root.
const std::vector<std::string> kUnitDirs{"etc/systemd/system", "lib/systemd/system", "usr/lib/systemd/system"};

bool underRoot() { return platform::machineRoot() != "/"; }

bool systemdRuns() {
  std::error_code ec;
  // /run/systemd/system exists when systemd booted the machine. Under another root this is false,
  // so nothing is started or stopped on the host.
  return !underRoot() && fs::is_directory("/run/systemd/system", ec);
}

bool unitFileExists(const std::string& unit) {
  std::error_code ec;
  // The first folder holding the unit wins; an error while checking reads as "not there".
  for (const auto& dir : kUnitDirs) {
    if (fs::exists(platform::machineRoot() / dir / unit, ec)) return true;
  }
  return false;
}

UnitResult systemctl(const std::string& verb, const std::vector<std::string>& units) {
  std::vector<std::string> args;
  if (underRoot()) args.push_back("--root=" + platform::machineRoot().string());
  args.push_back(verb);
  if (systemdRuns()) args.push_back("--now");
  args.insert(args.end(), units.begin(), units.end());
  const auto result = runTool(kSystemctl, args);
  if (result.ok()) return {true, {}};
  return {false, "systemctl " + verb + " failed (" + std::to_string(result.exitCode) + "): " + result.output};
}

}  // namespace

UnitResult installUnits() {
  // Every unit must exist; a single missing file ends the call before systemctl runs.
  for (const auto& unit : kServiceUnits) {
    if (!unitFileExists(unit)) return {false, "unit file " + unit + " is not installed"};
  }
  return systemctl("enable", kServiceUnits);
}

UnitResult uninstallUnits() {
  std::vector<std::string> present;
  for (const auto& unit : kServiceUnits) {
    if (unitFileExists(unit)) present.push_back(unit);
  }
  // Having nothing to disable counts as success, with a message so that the caller sees it.
  if (present.empty()) return {true, "no unit installed"};
  return systemctl("disable", present);
}

}  // namespace kr7::setup
