/*
 * Reads and writes this host's pairing record as one binary registry value under the current
 * user's settings key, and cuts host names to the stored length. readPairingData accepts the value
 * only when it is exactly sizeof(PairingData) bytes, then ends each text field with a NUL.
 * writePairingData stores the struct's raw bytes and afterwards sets the user hive file to mode
 * 0600.
 */
#include "locate/PairingStore.h"

#include <sys/stat.h>

#include <cstring>
#include <vector>

#include "platform/Paths.h"
#include "platform/Registry.h"

namespace kr7::locate {

namespace {
constexpr char kSettingsKey[] = "Software\\NORDA K+LU GmbH\\KR7D-VCI\\Settings";
constexpr char kPairingValue[] = "Pairing Data";
}  // namespace

std::optional<PairingData> readPairingData() {
  platform::RegistryKey key;
  if (platform::RegistryKey::open(platform::Hive::CurrentUser, kSettingsKey, key) != platform::RegStatus::Ok)
    return std::nullopt;
  std::vector<uint8_t> bytes;
  // A missing key or value, or one of any other size, gives nullopt rather than a partly filled
  // struct.
  if (key.getBinary(kPairingValue, bytes) != platform::RegStatus::Ok || bytes.size() != sizeof(PairingData))
    return std::nullopt;
  PairingData data;
  std::memcpy(&data, bytes.data(), sizeof data);
  // Every text ends inside its field, whatever the hive holds.
  data.szHostname[sizeof data.szHostname - 1] = '\0';
  data.szSerialNumber[sizeof data.szSerialNumber - 1] = '\0';
  data.szPairingId[sizeof data.szPairingId - 1] = '\0';
  data.szVCIIdent[sizeof data.szVCIIdent - 1] = '\0';
  return data;
}

bool writePairingData(const PairingData& data) {
  // The hive path is taken before the write, so the chmod below targets the file the write just
  // replaced.
  const auto hive = platform::userHivePath();
  platform::RegistryKey key;
  bool ok = platform::RegistryKey::create(platform::Hive::CurrentUser, kSettingsKey, key) == platform::RegStatus::Ok &&
            key.setBinary(kPairingValue, &data, sizeof data) == platform::RegStatus::Ok;
  // Every write replaces the hive file, so its mode is set after each one.
  if (ok && ::chmod(hive.c_str(), 0600) != 0) ok = false;
  return ok;
}

// substr from position 0 never throws: a 10-character name comes back whole, and a 40-character
// name keeps its first 31 characters.
std::string pairingHostName(std::string_view hostName) { return std::string(hostName.substr(0, kPairingHostChars)); }

}  // namespace kr7::locate
