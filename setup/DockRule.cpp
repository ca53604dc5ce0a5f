/*
 * Installs, removes and re-triggers the docking station's udev rule, each returning a DockResult
 * with a flag and a message. Install reads the template whole and writes it below the machine
 * root. Install and remove then have udev reload its rule folders, and where udevadm is not found
 * that counts as success with a note. Rescan replays USB add events for devices with the dock's
 * vendor and product id.
 */
#include "setup/DockRule.h"

#include "netcategory/SystemTool.h"
#include "setup/SetupFiles.h"

namespace kr7::setup {

namespace fs = std::filesystem;
using namespace kr7::netcategory;

namespace {

// Tells udev to read its rule folders again; skipped where udevadm is absent
// (a container, or a scratch root in tests).
DockResult reloadRules(const std::string& done) {
  // The finished step's message is kept and the note appended, so install and remove still report
  // success without udevadm.
  if (findTool(kUdevadm).empty()) return {true, done + " (udev not reloaded: udevadm not used here)"};
  const ToolResult result = runTool(kUdevadm, {"control", "--reload"});
  if (!result.ok()) return {false, "udevadm control --reload failed (" + std::to_string(result.exitCode) + ")"};
  return {true, done};
}

}  // namespace

fs::path installedDockRule() { return rootPath(fs::path("etc/udev/rules.d") / kDockRuleName); }

DockResult installDockRule(const fs::path& templateFile) {
  std::string text;
  // An empty template is refused just like an unreadable one, so an empty rule file is never
  // installed.
  if (!readWholeFile(templateFile, text) || text.empty()) return {false, templateFile.string() + ": cannot read"};
  if (auto error = writeSystemFile(installedDockRule(), text); !error.empty()) return {false, error};
  return reloadRules("rule installed: " + installedDockRule().string());
}

DockResult removeDockRule() {
  // A rule that is already gone counts as removed, because removeSystemFile accepts a missing
  // file, and udev is still reloaded.
  if (auto error = removeSystemFile(installedDockRule()); !error.empty()) return {false, error};
  return reloadRules("rule removed: " + installedDockRule().string());
}

DockResult rescanDock() {
  if (findTool(kUdevadm).empty()) return {true, "rescan skipped: udevadm not used here"};
  // Both attribute matches must hold, so only the dock's adapter (idVendor 103a, idProduct 0015)
  // gets a replayed add event.
  const ToolResult result = runTool(kUdevadm, {"trigger", "--action=add", "--subsystem-match=usb",
                                               std::string("--attr-match=idVendor=") + kDockVendor,
                                               std::string("--attr-match=idProduct=") + kDockProduct});
  if (!result.ok()) return {false, "udevadm trigger failed (" + std::to_string(result.exitCode) + ")"};
  return {true, "docking station adapters rescanned"};
}

}  // namespace kr7::setup
