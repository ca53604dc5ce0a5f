/*
 * Takes one vehicle-id answer apart and checks the length before every read. The layout, as read
 * here: byte 0 is skipped, bytes 1 to 8 hold a big-endian token, bytes 9 and 10 hold the message
 * length r, and byte 11 holds the result. Byte 12 starts r bytes of DoIP frame, followed by an
 * address family byte and four IPv4 sender bytes.
 */
#include "pduapi/vci/VciVehicleIdAnswer.h"

#include <algorithm>

namespace kr7 {

using namespace kr7::vci;

namespace {

constexpr std::uint16_t kDoIpGenericNack = 0x0000;
constexpr std::uint16_t kDoIpVehicleAnnouncement = 0x0004;
constexpr std::size_t kDoIpHeaderSize = 8;

}  // namespace

VciVehicleIdAnswer parseVciVehicleIdAnswer(ByteView msg) {
  using Kind = VciVehicleIdAnswer::Kind;
  VciVehicleIdAnswer a;
  const std::size_t len = msg.size();
  // Returns with the default kind Short; a 12-byte message is the shortest that gets past this
  // check.
  if (len <= 11) return a;
  for (std::size_t i = 1; i <= 8; ++i) a.token = (a.token << 8) | msg[i];
  const std::size_t r = vciGet16(&msg[9]);
  a.result = msg[11];
  if (a.result != kVciVehIdMessage) {
    a.kind = Kind::Result;
    return a;
  }
  // The DoIP frame and the family byte need 12 + r + 1 bytes; with r = 40, at least 53.
  if (len < r + 13) {
    a.kind = Kind::ShortMessage;
    return a;
  }
  const std::uint8_t family = msg[12 + r];
  if (family == 6) {
    a.kind = Kind::Ipv6Sender;
    return a;
  }
  if (family != 4) {
    a.kind = Kind::OtherFamily;
    return a;
  }
  // The four IPv4 sender bytes raise the minimum to r + 17, which is 57 for r = 40.
  if (len < r + 17) {
    a.kind = Kind::ShortMessage;
    return a;
  }
  // The generic header must hold together; the DoIP discovery parses the rest.
  const std::uint8_t* doip = &msg[12];
  // Byte 1 must be the bitwise inverse of byte 0, and the payload length at offset 4 must equal r
  // minus the 8 header bytes: r = 41 needs 33.
  if (r < kDoIpHeaderSize || static_cast<std::uint8_t>(doip[0] ^ doip[1]) != 0xFF ||
      vciGet32(doip + 4) != r - kDoIpHeaderSize) {
    a.kind = Kind::BadFrame;
    return a;
  }
  const std::uint16_t payloadType = vciGet16(doip + 2);
  if (payloadType == kDoIpGenericNack) {
    a.kind = Kind::Nack;
    return a;
  }
  if (payloadType != kDoIpVehicleAnnouncement) {
    a.kind = Kind::OtherPayload;
    return a;
  }
  a.kind = Kind::Announcement;
  a.message.message.assign(doip, doip + r);
  std::copy(&msg[13 + r], &msg[13 + r] + 4, a.message.senderIpv4.begin());
  return a;
}

}  // namespace kr7
