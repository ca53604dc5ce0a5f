#pragma once
// This host's pairing with a VCI: the 120-byte value "Pairing Data" under
// HKCU "Software\NORDA K+LU GmbH\KR7D-VCI\Settings". The user hive that holds
// it is kept owner-only (0600): the pairing id is a secret.

#include <optional>
#include <string>

#include "locate/KR7DVCILocate.h"

namespace kr7::locate {

inline constexpr size_t kPairingHostChars = 31;  // szHostname holds 31 characters and its NUL

static_assert(sizeof(PairingData) == 120);

std::optional<PairingData> readPairingData();
bool writePairingData(const PairingData& data);
// The host name as it is stored and sent to the VCI: at most 31 characters.
std::string pairingHostName(std::string_view hostName);

}  // namespace kr7::locate
