// Connects the vehicle identification relayed by KDT7302-family VCIs to the
// DoIP discovery: the hooks given to the VCI module kinds make a
// PDU_IOCTL_VEHICLE_ID_REQUEST on such a module build the DoIP request, run
// it through the module's VCI and merge the entities found into the DoIP
// modules, and enter the announcements the VCI passes on.
#pragma once

#include "pduapi/doip/CDoIPEntityManager.h"
#include "pduapi/vci/IVehicleIdRelay.h"

namespace kr7 {

// The relay hooks for the entity manager of a cycle (it must outlive the modules).
VehicleIdRelayHooks vciVehicleIdRelay(CDoIPEntityManager& entities);

}  // namespace kr7
