// VCI_CMD_VEHICLE_ID_RESPONSE as a KDT7302-family module takes it apart:
// each kind of answer from golden bytes.
#include <gtest/gtest.h>

#include <vector>

#include "pduapi/vci/VciVehicleIdAnswer.h"

namespace kr7 {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Kind = VciVehicleIdAnswer::Kind;

// Type 13, token 0x0102030405060708, R, result, then the tail.
Bytes answer(std::uint16_t r, std::uint8_t result, const Bytes& tail) {
  // Message type 13, the 8-byte token 01..08, the 2-byte big-endian R, then the result byte: 12
  // bytes before the tail.
  Bytes b = {13, 1, 2, 3, 4, 5, 6, 7, 8, static_cast<std::uint8_t>(r >> 8), static_cast<std::uint8_t>(r), result};
  b.insert(b.end(), tail.begin(), tail.end());
  return b;
}

// A DoIP frame of version 2 with the payload type and n payload bytes.
Bytes doip(std::uint16_t type, std::size_t n) {
  // Version 0x02 with its inverse 0xFD, the type, then a 4-byte length with only the low byte set,
  // so n must stay below 256; the payload is filled with 0x5A.
  Bytes b = {0x02, 0xFD, static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type), 0,
             0,    0,    static_cast<std::uint8_t>(n)};
  b.resize(8 + n, 0x5A);
  return b;
}

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Case {
  const char* name;
  Bytes msg;
  Kind kind;
  std::uint8_t result;
};

TEST(VciVehicleIdAnswer, EachKind) {
  // 8 header bytes plus 32 payload bytes make 40, the R used by the well-formed cases.
  const Bytes announcement = doip(0x0004, 32);
  // A sender is a family byte followed by the address: 4 and four bytes for IPv4, 6 and sixteen
  // bytes for IPv6.
  const Bytes ipv4 = {4, 192, 0, 2, 10};
  Bytes ipv6(17, 0);
  ipv6[0] = 6;
  Bytes badHeader = announcement;
  badHeader[1] = 0xFE;
  // "short" has 11 bytes, one less than the fixed part. R 400 runs beyond the bytes given, and R
  // 39 matches a 39-byte frame whose header still announces 32.
  const Case cases[] = {
      {"short", Bytes(11, 13), Kind::Short, 0},
      {"finished", answer(0, 4, {}), Kind::Result, 4},
      {"failed", answer(0, 2, {}), Kind::Result, 2},
      {"not supported", answer(0, 5, {}), Kind::Result, 5},
      {"message without sender", answer(40, 3, announcement), Kind::ShortMessage, 3},
      {"length beyond the bytes", answer(400, 3, cat(announcement, ipv4)), Kind::ShortMessage, 3},
      {"truncated IPv4 sender", answer(40, 3, cat(announcement, {4, 192, 0})), Kind::ShortMessage, 3},
      {"IPv6 sender", answer(40, 3, cat(announcement, ipv6)), Kind::Ipv6Sender, 3},
      {"other family", answer(40, 3, cat(announcement, {5, 1, 2, 3, 4})), Kind::OtherFamily, 3},
      {"bad header", answer(40, 3, cat(badHeader, ipv4)), Kind::BadFrame, 3},
      {"header length disagrees", answer(39, 3, cat(Bytes(announcement.begin(), announcement.end() - 1), ipv4)),
       Kind::BadFrame, 3},
      {"NACK", answer(9, 3, cat(doip(0x0000, 1), ipv4)), Kind::Nack, 3},
      {"other payload", answer(8, 3, cat(doip(0x4002, 0), ipv4)), Kind::OtherPayload, 3},
      {"announcement", answer(40, 3, cat(announcement, ipv4)), Kind::Announcement, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const VciVehicleIdAnswer a = parseVciVehicleIdAnswer(c.msg);
    EXPECT_EQ(a.kind, c.kind);
    // A Short answer carries no token or result to compare.
    if (c.kind == Kind::Short) continue;
    EXPECT_EQ(a.token, 0x0102030405060708u);
    EXPECT_EQ(a.result, c.result);
  }
  const VciVehicleIdAnswer a = parseVciVehicleIdAnswer(answer(40, 3, cat(announcement, ipv4)));
  // The message field holds the DoIP frame without the sender bytes, which are parsed into
  // senderIpv4.
  EXPECT_EQ(a.message.message, announcement);
  EXPECT_EQ(a.message.senderIpv4, (std::array<std::uint8_t, 4>{192, 0, 2, 10}));
}

}  // namespace
}  // namespace kr7
