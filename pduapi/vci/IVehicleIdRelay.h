// DoIP vehicle identification relayed by a VCI: the module kinds whose VCI
// runs the identification on its own vehicle network offer IVehicleIdRelay;
// the library gives such modules, through their kind, the hooks of the
// cycle's DoIP discovery: a PDU_IOCTL_VEHICLE_ID_REQUEST goes there, and so
// do the announcements the VCI passes on.
//
// The VCI back end knows DoIP messages only as bytes; building the request
// and turning the answers into entity records belong to the DoIP discovery.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "pdu_api.h"
#include "pdu_api_ext.h"
#include "pduapi/vci/VciMessage.h"

namespace kr7 {

// One vehicle identification response or announcement (DoIP payload type
// 0x0004, whole frame with its generic header) that the VCI received, with
// the IPv4 address of its sender.
struct RelayedDoIpMessage {
  std::vector<std::uint8_t> message;
  std::array<std::uint8_t, 4> senderIpv4{};
};

class IVehicleIdRelay {
 public:
  // Results of sendVehicleIdRequest.
  static constexpr std::uint32_t kFinished = 0;
  static constexpr std::uint32_t kFailed = 1;
  static constexpr std::uint32_t kSendFailed = 17;  // PDU_ERR_COMM_PC_TO_VCI_FAILED
  static constexpr std::uint32_t kUnsupportedFamily = PDU_ERR_IP_PROTOCOL_NOT_SUPPORTED;

  virtual ~IVehicleIdRelay() = default;

  // Sends the serialised DoIP vehicle identification request through the
  // VCI to the destinations (none: the VCI broadcasts), waits at most the
  // discovery time plus one second and appends what the VCI received.
  virtual std::uint32_t sendVehicleIdRequest(const std::vector<std::uint8_t>& doipRequest,
                                             const std::vector<vci::VciIpAddress>& destinations,
                                             std::uint32_t discoveryTimeMs,
                                             std::vector<RelayedDoIpMessage>& responses) = 0;
};

struct VehicleIdRelayHooks {
  // PDU_IOCTL_VEHICLE_ID_REQUEST addressed to a relaying module: build the
  // request, run it through the relay, merge the answers into the DoIP
  // modules. Called on the API thread under the module lock held shared.
  std::function<T_PDU_ERROR(IVehicleIdRelay& relay, const PDU_IO_VEHICLE_ID_REQUEST_DATA& in)> request;
  // An announcement the VCI passed on that answers no request (read thread).
  std::function<void(const RelayedDoIpMessage& announcement)> announcement;
};

}  // namespace kr7
