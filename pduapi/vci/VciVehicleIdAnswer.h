// What one VCI_CMD_VEHICLE_ID_RESPONSE from a VCI says, taken apart without
// trusting its length field: the bytes are checked before every read.
#pragma once

#include <cstdint>

#include "pduapi/vci/IVehicleIdRelay.h"
#include "pduapi/vci/VciMessage.h"

namespace kr7 {

struct VciVehicleIdAnswer {
  enum class Kind {
    Short,         // 11 bytes or fewer
    Result,        // a result without a DoIP message (2, 4, 5 or another value)
    ShortMessage,  // result 3 with fewer bytes than its message and sender need
    Ipv6Sender,    // result 3 from an IPv6 sender (not taken)
    OtherFamily,   // result 3 with an address family byte other than 4 or 6
    BadFrame,      // result 3 whose DoIP generic header does not hold together
    Nack,          // result 3 carrying a DoIP generic header negative acknowledgement
    OtherPayload,  // result 3 carrying another DoIP payload type
    Announcement,  // result 3 carrying a vehicle identification response or announcement
  };
  Kind kind = Kind::Short;
  std::uint64_t token = 0;
  std::uint8_t result = 0;
  RelayedDoIpMessage message;  // Announcement
};

VciVehicleIdAnswer parseVciVehicleIdAnswer(vci::ByteView msg);

}  // namespace kr7
