// CPduServices: what one PDUConstruct ... PDUDestruct cycle uses from outside
// the core, in one object the cycle owns. The core defines what it needs
// (module kinds, reachability probe, toolkit bridge, ComParam set maker,
// vehicle identification, teardown); the shared library fills it with the
// back ends it brings, a test with its fakes. CPduApi makes it at construct
// through a factory and hands it to the module manager and the modules; it
// goes when the cycle ends, so nothing of one cycle reaches the next.
//
// The members are filled by the factory before the cycle starts and only
// read afterwards; back ends keep their per-cycle state in a derived class.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "pdu_api.h"
#include "pdu_api_ext.h"
#include "pduapi/core/CModuleKindRegistry.h"
#include "pduapi/core/IReachabilityProbe.h"
#include "pduapi/core/IToolkitBridge.h"

namespace kr7 {

class CModuleManager;
class IComParamSetMaker;

class CPduServices {
 public:
  // Handles the system IOCTL PDU_IOCTL_VEHICLE_ID_REQUEST; without one the
  // request is not supported.
  using VehicleIdRequestHandler = std::function<T_PDU_ERROR(CModuleManager&, const PDU_IO_VEHICLE_ID_REQUEST_DATA&)>;
  // Run when the module manager is torn down, before its modules go (a back
  // end stops what serves all its modules, such as the DoIP UDP sockets).
  using TeardownHook = std::function<void()>;

  CPduServices() = default;
  virtual ~CPduServices() = default;
  CPduServices(const CPduServices&) = delete;
  CPduServices& operator=(const CPduServices&) = delete;

  // Back-end state the cycle owns besides (freed last, with the services).
  std::vector<std::shared_ptr<void>> owned;

  // The module kinds the module manager creates modules of.
  CModuleKindRegistry moduleKinds;
  // The reachability test of configured and listed VCIs.
  std::shared_ptr<IReachabilityProbe> reachabilityProbe = std::make_shared<CIcmpReachabilityProbe>();
  // Makes the toolkit bridge; empty: the cycle runs without a toolkit.
  ToolkitBridgeFactory toolkitBridgeFactory;
  // The maker of ComParam sets for new links; without one links have no sets.
  const IComParamSetMaker* comParamSetMaker = nullptr;
  VehicleIdRequestHandler vehicleIdRequest;
  TeardownHook teardown;

  std::shared_ptr<IToolkitBridge> makeToolkitBridge() const {
    return toolkitBridgeFactory ? toolkitBridgeFactory() : nullptr;
  }
};

// Makes the services of a new cycle (nullptr: out of memory).
using ServicesFactory = std::function<std::unique_ptr<CPduServices>()>;

}  // namespace kr7
