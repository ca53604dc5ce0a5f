// The module kinds of the maker's VCIs that a TargetIP setting names, and
// their registration with the module-kind registry.
#pragma once

#include <memory>

#include "pduapi/vci/IVehicleIdRelay.h"

namespace kr7 {

class AModule;
class CModuleKindRegistry;
class CPowerQrToolkit;

// Registers "LXconnect"/"KLUX", "iQAR", "KDT7302", "KR7D-VCI", "LM_QR",
// "LM_QR_24" and "ZandorConnect" with the kinds of a cycle; registering again
// replaces the entries. The KDT7302 family relays DoIP vehicle identification
// through relayHooks (empty: not supported). The modules reach devices on the
// toolkit channel and fetch crash logs through powerQr (none: no toolkit).
void registerVciModuleKinds(CModuleKindRegistry& kinds, const VehicleIdRelayHooks& relayHooks = {},
                            std::shared_ptr<CPowerQrToolkit> powerQr = nullptr);

}  // namespace kr7
