// Connects the vehicle identification relayed by KDT7302-family VCIs to the
// DoIP discovery: installs the relay hooks (IVehicleIdRelay.h) so that a
// PDU_IOCTL_VEHICLE_ID_REQUEST on such a module builds the DoIP request,
// runs it through the module's VCI and merges the entities found into the
// DoIP modules, and so that announcements the VCI passes on are entered.
//
// Needs the DoIP library (kr7_doip) besides kr7_vci: call it where both are
// linked (the D-PDU API library's start-up, tests).
#pragma once

namespace kr7 {

void registerVciVehicleIdRelay();

}  // namespace kr7
