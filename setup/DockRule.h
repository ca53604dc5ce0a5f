#pragma once
// The docking station's udev rule: binds its USB network adapter (an ASIX
// AX88772A behind the maker's own USB id 103a:0015) to the kernel's asix
// driver and names the interface "kr7dvci<n>" with the alias "KR7D-VCI
// Docking Station", so the network category daemon recognises it. The rule
// file ships beside InstKR7DVCIDock; install copies it into the
// administrator's rule folder, remove deletes it again, rescan replays the
// adapter's add event.

#include <filesystem>
#include <string>

namespace kr7::setup {

inline constexpr const char* kDockRuleName = "70-kr7dvci-dock.rules";
inline constexpr const char* kDockVendor = "103a";
inline constexpr const char* kDockProduct = "0015";

struct DockResult {
  bool ok = false;
  std::string message;
};

// <root>/etc/udev/rules.d/70-kr7dvci-dock.rules
std::filesystem::path installedDockRule();

DockResult installDockRule(const std::filesystem::path& templateFile);
DockResult removeDockRule();
DockResult rescanDock();

}  // namespace kr7::setup
