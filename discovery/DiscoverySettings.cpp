/*
 * Loads the service settings from the Settings registry key into a DiscoverySettings. A value is
 * overwritten only when it is read successfully, so missing values keep their defaults. Each read
 * helper reopens the key and reads every value.
 */
#include "discovery/DiscoverySettings.h"

#include "platform/Paths.h"
#include "platform/Registry.h"

namespace kr7::discovery {
namespace {

using platform::Hive;
using platform::RegistryKey;
using platform::RegStatus;

void dword(const RegistryKey& key, const char* name, uint32_t& value) {
  uint32_t v = 0;
  // On a missing value or a failed read, the default stays.
  if (key.getDword(name, v) == RegStatus::Ok) value = v;
}

std::string tempFolder() {
  const std::filesystem::path dir = platform::tempDir();
  // An empty temporary directory falls back to "/".
  return dir.empty() ? std::string("/") : dir.string();
}

}  // namespace

bool readDiscoverySettings(DiscoverySettings& out) {
  out = DiscoverySettings{};
  // The log path is set before the key is opened, so it holds even when the key is missing.
  out.logPath = tempFolder();
  RegistryKey key;
  if (RegistryKey::open(Hive::LocalMachine, kSettingsKey, key) != RegStatus::Ok) return false;
  dword(key, "Time Request", out.timeRequest);
  dword(key, "Time Master", out.timeMaster);
  dword(key, "Time Response Valid", out.timeResponseValid);
  dword(key, "Time Response Valid IFSTATIC", out.timeResponseValidStatic);
  dword(key, "Time Request Gap IFSTATIC", out.timeRequestGapStatic);
  dword(key, "Time Network Changes", out.timeNetworkChanges);
  dword(key, "Time Multicast Request Allowed", out.timeMulticastRequestAllowed);
  dword(key, "Prefered IP Version", out.preferedIpVersion);
  dword(key, "IPv6 Active", out.ipv6Active);
  dword(key, "DebugView", out.debugView);
  std::string text;
  // A string longer than the limit is ignored and the previous value stays.
  if (key.getString("KR7D-VCI INI-File Static Devices", text) == RegStatus::Ok && text.size() <= 1023) {
    out.staticDevicesFile = text;
  }
  if (key.getString("Log Path", text) == RegStatus::Ok && text.size() <= 1024) out.logPath = text;
  return true;
}

uint32_t readPreferedIpVersion() {
  DiscoverySettings s;
  readDiscoverySettings(s);
  return s.preferedIpVersion;
}

uint32_t readDebugView() {
  DiscoverySettings s;
  readDiscoverySettings(s);
  return s.debugView;
}

std::string readLogPath() {
  DiscoverySettings s;
  readDiscoverySettings(s);
  return s.logPath;
}

}  // namespace kr7::discovery
