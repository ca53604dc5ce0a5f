// The module kinds of the maker's VCIs that a TargetIP setting names, and
// their registration with the module-kind registry.
#pragma once

#include <memory>

namespace kr7 {

class AModule;

// Registers "LXconnect"/"KLUX", "iQAR", "KDT7302", "KR7D-VCI", "LM_QR",
// "LM_QR_24" and "ZandorConnect". Called by the shared library at load time
// and by tests; registering again replaces the entries.
void registerVciModuleKinds();

}  // namespace kr7
