#pragma once
// The systemd units the setup helper enables and disables: the network
// category daemon and the discovery service in permanent mode. systemctl
// runs by argument vector; below a machine root other than "/" it gets
// "--root=<root>" and only the unit links change (nothing is started).

#include <string>
#include <vector>

namespace kr7::setup {

inline const std::vector<std::string> kServiceUnits{"KR7DVCINetUpdSvc.service", "KR7DVCIApp.service"};

struct UnitResult {
  bool ok = false;
  std::string message;
};

// Enables the units and, when systemd runs this machine, starts them.
UnitResult installUnits();
// Stops and disables the units whose files exist; none present is success.
UnitResult uninstallUnits();

}  // namespace kr7::setup
