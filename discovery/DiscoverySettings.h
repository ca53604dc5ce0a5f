#pragma once
// The registry settings of the discovery service, under HKEY_LOCAL_MACHINE
// "Software\NORDA K+LU GmbH\KR7D-VCI\Settings". A missing value or one of
// another type takes its default.

#include <cstdint>
#include <string>

namespace kr7::discovery {

inline constexpr char kSettingsKey[] = "Software\\NORDA K+LU GmbH\\KR7D-VCI\\Settings";
inline constexpr char kInterfacesKey[] = "SOFTWARE\\NORDA K+LU GmbH\\KR7D-VCI\\Interfaces";

struct DiscoverySettings {
  uint32_t timeRequest = 5000;
  uint32_t timeMaster = 60000;
  uint32_t timeResponseValid = 10000;
  uint32_t timeResponseValidStatic = 30000;
  uint32_t timeRequestGapStatic = 5000;
  uint32_t timeNetworkChanges = 1000;
  uint32_t timeMulticastRequestAllowed = 0;
  std::string staticDevicesFile;
  uint32_t preferedIpVersion = 4;
  uint32_t ipv6Active = 1;
  uint32_t debugView = 0;
  std::string logPath;  // empty: the temporary folder
};

// Reads every value; returns false when the Settings key cannot be opened
// (the defaults then stay).
bool readDiscoverySettings(DiscoverySettings& out);
uint32_t readPreferedIpVersion();
uint32_t readDebugView();
// "Log Path", or the temporary folder when absent.
std::string readLogPath();

}  // namespace kr7::discovery
