#include "pduapi/library/BuiltInModuleKinds.h"

#include "pduapi/core/CModuleManager.h"
#include "pduapi/doip/CDoIPEntityManager.h"
#include "pduapi/doip/CModule_DOIP.h"
#include "pduapi/library/VciVehicleIdRelayDoIp.h"

namespace kr7 {

void registerBuiltInModuleKinds() {
  // DoIP: the module kinds, the system vehicle identification request, and
  // the UDP sockets stopped when the module manager goes.
  registerDoipModuleKinds();
  CDoIPEntityManager::Register();
  CModuleManager::setTeardownHook([] { CDoIPEntityManager::Instance().Shutdown(); });
  // Vehicle identification relayed by KDT7302-family VCIs feeds the same DoIP modules.
  registerVciVehicleIdRelay();
}

}  // namespace kr7
