// The module kinds of the maker's VCIs that a TargetIP setting names, and
// their registration with the module-kind registry.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "pduapi/vci/IVehicleIdRelay.h"

namespace kr7 {

class AModule;
class CModuleKindRegistry;
class CPowerQrToolkit;
enum class VciModuleKind;  // VciResourceTables.h

// Cable ids the iQAR and the KDT7302 family report without asking the VCI.
inline constexpr std::int32_t kIqarCableId = 7000;
inline constexpr std::int32_t kKdt7302CableId = 7001;

// What a module kind fixes, for the module description file.
struct VciModuleKindInfo {
  const char* name;  // the kind name the manager uses
  std::uint32_t moduleTypeId;
  VciModuleKind kind;
  const char* vendorModuleName;
  std::vector<std::uint32_t> ioCtls;  // in the order the kind holds them
  std::int32_t fixedCableId;          // -1: the VCI reports it
};

// One entry per module kind ("KLUX" and "LXconnect" name the same kind).
std::vector<VciModuleKindInfo> vciModuleKindInfos();

// Registers "LXconnect"/"KLUX", "iQAR", "KDT7302", "KR7D-VCI", "LM_QR",
// "LM_QR_24" and "ZandorConnect" with the kinds of a cycle; registering again
// replaces the entries. The KDT7302 family relays DoIP vehicle identification
// through relayHooks (empty: not supported). The modules reach devices on the
// toolkit channel and fetch crash logs through powerQr (none: no toolkit).
void registerVciModuleKinds(CModuleKindRegistry& kinds, const VehicleIdRelayHooks& relayHooks = {},
                            std::shared_ptr<CPowerQrToolkit> powerQr = nullptr);

}  // namespace kr7
