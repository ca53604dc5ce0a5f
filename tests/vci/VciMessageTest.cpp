// Golden byte vectors of every VCI message type, written by hand from the
// message tables, checked in both directions; then malformed messages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pduapi/vci/VciMessage.h"

namespace kr7::vci {
namespace {

// One message three ways: a label for failure output, its exact wire bytes and the decoded record
// it must equal; both golden tests and the truncation test walk the same list.
struct Golden {
  const char* name;
  Bytes bytes;
  VciMessage record;
};

std::vector<Golden> goldenVectors() {
  std::vector<Golden> g;

  // Open layout: type byte, 16-bit big-endian hCll, two pin bytes, flags, channel, then 4-byte bus
  // type and 4-byte protocol, 15 bytes in all.
  g.push_back({"open UDS on CAN1",
               {0x00, 0x00, 0x05, 6, 14, 0x04, 0x00, 0, 0, 0, 0, 0, 0, 0, 2},
               VciOpen{5, 6, 14, kVciOpenHighSpeedCan, 0, 0, 2}});
  // hCll 321 encodes as 0x01 0x41, and kVciNoPin is written as 255 in the second pin byte.
  g.push_back({"open K-Line without second pin, raw",
               {0x00, 0x01, 0x41, 7, 255, 0x01, 1, 0, 0, 0, 2, 0, 0, 0, 0},
               VciOpen{321, 7, kVciNoPin, kVciOpenRawMode, 1, 2, 0}});
  // The remote open shares type 0x00 with the full open and is told apart only by its 3-byte
  // length.
  g.push_back({"remote open", {0x00, 0x00, 0x00}, VciRemoteOpen{0, 0}});
  // Short messages carry just the type and one 16-bit big-endian value, here 0x0105.
  g.push_back({"close", {0x01, 0x01, 0x05}, VciShort{VCI_CMD_CLOSE, 0x0105}});

  {
    VciRequest r;
    r.hCll = 7;
    r.hCoP = 0x12;
    // The time field is written as given, so 1000 appears as 0x000003E8 in the bytes below.
    r.time = 1000;
    r.numSendCycles = 1;
    r.numReceiveCycles = 1;
    r.flags = 0;
    r.copType = 0x04;
    r.data = {0x22, 0xF1, 0x90};
    // Expected response: type 0, acceptance id 1, one mask byte and one matching pattern byte, one
    // URID; the wire counts M and U are taken from these sizes.
    r.expected.push_back(VciExpectedResponse{0, 1, {0xFF}, {0x62}, {0x00000101}});
    g.push_back({"request 22 F1 90 with one expected response",
                 {0x02, 0x00, 0x07,                                // type, hCll
                  0x00, 0x00, 0x00, 0x12,                          // hCoP
                  0x00, 0x00, 0x03, 0xE8,                          // time x10
                  0x00, 0x00, 0x00, 0x01,                          // send cycles
                  0x00, 0x00, 0x00, 0x01,                          // receive cycles
                  0x00,                                            // flags
                  0x04,                                            // SENDRECV
                  0x00, 0x00, 0x00, 0x03,                          // D
                  0x00, 0x00, 0x00, 0x00,                          // T
                  0x01,                                            // expected responses
                  0x22, 0xF1, 0x90,                                // data
                  0x00, 0x00, 0x00, 0x00, 0x01,                    // type, AcceptanceId
                  0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01,  // M, U
                  0xFF, 0x62,                                      // mask, pattern
                  0x00, 0x00, 0x01, 0x01},                         // URID
                 r});
  }
  {
    VciRequest r;
    r.hCll = 0x0140;
    r.hCoP = 1;
    // Negative cycle counts go out as two's complement words: -1 becomes FF FF FF FF and -2
    // becomes FF FF FF FE.
    r.numSendCycles = -1;
    r.numReceiveCycles = -2;
    // The three request flags OR together to the single flags byte 0x07 seen in the vector.
    r.flags = kVciReqTempParams | kVciReqSuppressPosResp | kVciReqTxFlag100;
    r.copType = 0x01;
    // With no data and no expected responses, D and the response count are zero and the two
    // temporary ComParam bytes follow the count byte, counted by T = 2.
    r.tempParams = {0xAA, 0xBB};
    g.push_back({"request with temporary ComParams and negative cycles",
                 {0x02, 0x01, 0x40, 0,    0,    0, 1, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                  0xFF, 0xFF, 0xFE, 0x07, 0x01, 0, 0, 0, 0, 0, 0, 0,    2,    0x00, 0xAA, 0xBB},
                 r});
  }
  {
    VciResponse r;
    r.hCll = 7;
    r.hCoP = 0x12;
    r.uniqueRespId = 0x101;
    r.acceptanceId = 1;
    r.txDoneTime = 0x11223344;
    r.startMsgTime = 0x55667788;
    r.rxFlags = 0x05;
    r.numHeaderBytes = 2;
    // The header field is always four bytes on the wire, of which numHeaderBytes says how many
    // count; a count of 5 is refused both ways further down.
    r.header = {1, 2, 0, 0};
    r.numFooterBytes = 1;
    r.footer = 0x99;
    r.data = {0x62, 0xF1, 0x90};
    // After the fixed fields come rxFlags, the header count and four header bytes, the footer
    // count and footer byte, then a 4-byte data length of 3 and the data.
    g.push_back({"response",
                 {0x03, 0x00, 0x07, 0,    0,    0,    0x12, 0, 0, 0x01, 0x01, 0,    0, 0, 1, 0x11, 0x22, 0x33, 0x44,
                  0x55, 0x66, 0x77, 0x88, 0x05, 0x02, 1,    2, 0, 0,    0x01, 0x99, 0, 0, 0, 3,    0x62, 0xF1, 0x90},
                 r});
  }
  // Error messages are exactly 13 bytes, ending with the 16-bit code; 0x0546 is 1350, which the
  // code tables map to an RX timeout.
  g.push_back({"error RX timeout",
               {0x04, 0x00, 0x07, 0, 0, 0, 0x12, 0, 0, 0xAB, 0xCD, 0x05, 0x46},
               VciErr{7, 0x12, 0xABCD, 1350}});
  // kVciHcopSyncAnswer and kVciNoTimestamp both appear on the wire as all-ones words, and code 0
  // marks the answer as positive.
  g.push_back({"positive answer to a synchronous request",
               {0x04, 0x00, 0x05, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00},
               VciErr{5, kVciHcopSyncAnswer, kVciNoTimestamp, 0}});
  // Param layout: hCll, hCoP, a kind byte, a 4-byte payload length and that many payload bytes.
  g.push_back({"physical ComParams",
               {0x05, 0x00, 0x07, 0, 0, 0, 0x12, 0x01, 0, 0, 0, 4, 1, 2, 3, 4},
               VciParam{7, 0x12, kVciParamPhysical, {1, 2, 3, 4}}});
  g.push_back({"URID table",
               {0x05, 0x00, 0x07, 0, 0, 0, 0x13, 0x02, 0, 0, 0, 3, 1, 0xAA, 0xBB},
               VciParam{7, 0x13, kVciParamUridTable, {1, 0xAA, 0xBB}}});
  // The 8-byte payload is one id/value pair, 15 and 0x1388 = 5000, as decodeParamValues shows
  // below.
  g.push_back({"value report",
               {0x05, 0x00, 0x07, 0xFF, 0xFF, 0xFF, 0xFF, 0x06, 0, 0, 0, 8, 0, 0, 0, 0x0F, 0, 0, 0x13, 0x88},
               VciParam{7, kVciHcopSyncAnswer, kVciParamValueReport, {0, 0, 0, 0x0F, 0, 0, 0x13, 0x88}}});
  // IOC messages use 0xFFFF for kVciNoLink, a command byte and two 4-byte arguments, 12 bytes in
  // all.
  g.push_back({"read firmware version",
               {0x06, 0xFF, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0, 0},
               VciIoc{kVciNoLink, kVciIocReadVersion, 0, 0}});
  // The arguments 0x5F5E1000 and 500000 = 0x0007A120 are written big-endian.
  g.push_back({"set clock",
               {0x06, 0xFF, 0xFF, 0x83, 0x5F, 0x5E, 0x10, 0x00, 0x00, 0x07, 0xA1, 0x20},
               VciIoc{kVciNoLink, kVciIocSetClock, 0x5F5E1000, 500000}});
  // The IOR result reuses the IOC layout under type 0x07.
  g.push_back({"firmware version result",
               {0x07, 0xFF, 0xFF, 0x80, 0x03, 0x05, 0x08, 0x00, 0x36, 0x01, 0x10, 0x00},
               VciIor{kVciNoLink, kVciIocReadVersion, 0x03050800, 0x36011000}});
  {
    VciFilter f;
    f.filterType = 0;
    f.filterNumber = 1;
    f.compareSize = 3;
    f.mask = {0xFF, 0xFF, 0xFF};
    f.pattern = {0x62, 0xF1, 0x90};
    // The 36-byte record holds two zero-padded 12-byte fields after three 4-byte words; VciData
    // keeps it raw, and decodeFilters parses such records.
    Bytes record = {0, 0, 0, 0, 0, 0, 0,    1,    0,    0, 0, 3, 0xFF, 0xFF, 0xFF, 0, 0, 0,
                    0, 0, 0, 0, 0, 0, 0x62, 0xF1, 0x90, 0, 0, 0, 0,    0,    0,    0, 0, 0};
    // Data header: type, hCll, kind byte kVciDataMsgFilters, then the record length 36 as a 4-byte
    // word.
    Bytes msg = {0x08, 0x00, 0x07, 0x00, 0, 0, 0, 36};
    msg.insert(msg.end(), record.begin(), record.end());
    g.push_back({"message filter", msg, VciData{7, kVciDataMsgFilters, record}});
  }
  // Info: a zero byte, 4-byte value 42, 4-byte time 0x000F4240 = 1000000, then the text with a
  // terminating zero.
  g.push_back(
      {"info", {0x09, 0x00, 0, 0, 0, 42, 0x00, 0x0F, 0x42, 0x40, 'h', 'i', 0x00}, VciInfo{0, 42, 1000000, "hi"}});
  // Echo request and response are short messages that carry the same 16-bit value back.
  g.push_back({"echo request", {0x0A, 0x00, 0x07}, VciShort{VCI_CMD_ECHO_REQ, 7}});
  g.push_back({"echo response", {0x0B, 0x00, 0x07}, VciShort{VCI_ECHO_RESP, 7}});
  {
    VciVehicleIdRequest r;
    r.token = 0x0102030405060708ull;
    r.timeoutMs = 2000;
    // The 8 request bytes are copied through unchanged; their length, not their content, reaches
    // the header.
    r.doipRequest = {0x02, 0xFD, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00};
    VciIpAddress a;
    a.family = 4;
    a.bytes[0] = 192;
    a.bytes[1] = 168;
    a.bytes[2] = 0;
    a.bytes[3] = 10;
    r.targets.push_back(a);
    // Layout: type, 0xFFFF, 8-byte token, 16-bit request length 8, 16-bit target count 1, 4-byte
    // timeout 0x07D0 = 2000, the request bytes, then per target a family byte and its address
    // bytes.
    g.push_back({"vehicle id request",
                 {0x0C, 0xFF, 0xFF, 1,    2,    3,    4,    5,    6,    7,    8,    0x00, 0x08, 0x00, 0x01, 0x00,
                  0x00, 0x07, 0xD0, 0x02, 0xFD, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x04, 192,  168,  0,    10},
                 r});
  }
  {
    VciVehicleIdResponse r;
    r.token = 0x0102030405060708ull;
    r.result = kVciVehIdMessage;
    r.doipMessage = {0xAA, 0xBB, 0xCC};
    r.hasSender = true;
    r.sender.family = 6;
    r.sender.bytes = {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    // The response has no hCll: token, 16-bit message length 3, result byte, the message, then an
    // optional family byte with 16 IPv6 address bytes.
    g.push_back({"vehicle id response with IPv6 sender",
                 {0x0D, 1,    2, 3, 4, 5, 6, 7, 8, 0x00, 0x03, 0x03, 0xAA, 0xBB, 0xCC, 0x06,
                  0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0,    0,    0,    0,    0,    0,    1},
                 r});
  }
  // A finished result carries no message and no sender, so the message ends after its 12-byte
  // header.
  g.push_back({"vehicle id finished",
               {0x0D, 0, 0, 0, 0, 0, 0, 0, 9, 0x00, 0x00, 0x04},
               VciVehicleIdResponse{9, kVciVehIdFinished, {}, false, {}}});
  g.push_back({"remote close notice", {0x0E, 0x00, 0x00}, VciShort{VCI_CMD_RDP_CLOSE_NOTICE, 0}});
  g.push_back({"remote device lost", {0x0F, 0x00, 0x00}, VciShort{VCI_CMD_J2534_VCI_LOST, 0}});
  return g;
}

// Each encoder must succeed and produce exactly the golden bytes.
TEST(VciMessage, GoldenVectorsEncode) {
  for (const auto& g : goldenVectors()) {
    // The sentinel byte checks that encoders append after existing content instead of clearing the
    // buffer; the comparison skips it.
    Bytes out = {0xEE};  // encoders append
    ASSERT_EQ(encodeMessage(g.record, out), VciStatus::Ok) << g.name;
    EXPECT_EQ(Bytes(out.begin() + 1, out.end()), g.bytes) << g.name;
  }
}

TEST(VciMessage, GoldenVectorsDecode) {
  for (const auto& g : goldenVectors()) {
    VciMessage m;
    // Decoding the golden bytes must rebuild the record; describeMessage prints what was actually
    // decoded when the comparison fails.
    ASSERT_EQ(decodeMessage(g.bytes, m), VciStatus::Ok) << g.name;
    EXPECT_TRUE(m == g.record) << g.name << ": " << describeMessage(m);
  }
}

// No strict prefix of a fixed or counted message decodes: every field is
// checked against the bytes present (an address sanitizer build checks that
// nothing is read past them).
TEST(VciMessage, EveryTruncationIsRejected) {
  // Every shorter prefix of each golden vector, from 0 bytes up, must fail to decode.
  for (const auto& g : goldenVectors()) {
    // Remote open is skipped because its 3 bytes are themselves a prefix of the full open's
    // layout.
    if (std::holds_alternative<VciInfo>(g.record)) continue;  // the text may end with the message
    if (std::holds_alternative<VciRemoteOpen>(g.record)) continue;
    for (std::size_t n = 0; n < g.bytes.size(); ++n) {
      VciMessage m;
      // The decode runs before the exceptions below, so even the skipped prefixes are read under
      // the sanitizer.
      const VciStatus s = decodeMessage(ByteView(g.bytes.data(), n), m);
      // A 3-byte prefix of an OPEN is the remote channel's short OPEN.
      if (n == 3 && g.bytes[0] == VCI_CMD_OPEN) continue;
      // The sender address of a vehicle id response is optional.
      if (const auto* v = std::get_if<VciVehicleIdResponse>(&g.record); v && n == 12 + v->doipMessage.size()) continue;
      EXPECT_NE(s, VciStatus::Ok) << g.name << " cut to " << n;
    }
  }
}

// A restore request is a param message with a zero-length payload, 13 bytes in all, and it decodes
// back with an empty payload.
TEST(VciMessage, RestoreRequestIsThirteenBytes) {
  Bytes out;
  ASSERT_EQ(encodeParamRestore(7, 0x20, kVciParamRestoreAppTp, out), VciStatus::Ok);
  EXPECT_EQ(out, (Bytes{0x05, 0x00, 0x07, 0, 0, 0, 0x20, 0x04, 0, 0, 0, 0, 0}));
  VciParam p;
  ASSERT_EQ(decodeParam(out, p), VciStatus::Ok);
  EXPECT_EQ(p, (VciParam{7, 0x20, kVciParamRestoreAppTp, {}}));
  // encodeParamRestore answers kVciParamPhysical with BadValue.
  EXPECT_EQ(encodeParamRestore(7, 0x20, kVciParamPhysical, out), VciStatus::BadValue);
}

TEST(VciMessage, RawCanSlots) {
  VciCanSlot a{100, 2, 0x800007E8u, {1, 2, 3}};
  VciCanSlot b{200, 3, 0x7E8, Bytes(64, 0x55)};
  Bytes slots;
  ASSERT_EQ(encodeCanSlot(a, slots), VciStatus::Ok);
  ASSERT_EQ(encodeCanSlot(b, slots), VciStatus::Ok);
  // Slots have a fixed size of 77 bytes: the first byte counts used bytes, 13 of header plus the
  // data; slot a uses 16 and is padded, slot b's 64 data bytes fill it, so two slots make 154.
  ASSERT_EQ(slots.size(), 154u);
  EXPECT_EQ(Bytes(slots.begin(), slots.begin() + 16),
            (Bytes{16, 0, 0, 0, 100, 0, 0, 0, 2, 0x80, 0, 0x07, 0xE8, 1, 2, 3}));
  std::vector<VciCanSlot> decoded;
  ASSERT_EQ(decodeCanSlots(slots, decoded), VciStatus::Ok);
  ASSERT_EQ(decoded.size(), 2u);  // N = 154 gives exactly two results
  EXPECT_EQ(decoded[0], a);
  EXPECT_EQ(decoded[1], b);

  // 76 bytes is not a whole number of 77-byte slots, so the length is rejected.
  EXPECT_EQ(decodeCanSlots(ByteView(slots.data(), 76), decoded), VciStatus::BadLength);
  Bytes bad = slots;
  // A used length of 12 is shorter than the 13-byte slot header and 78 exceeds the slot, so both
  // are BadValue.
  bad[0] = 12;
  EXPECT_EQ(decodeCanSlots(bad, decoded), VciStatus::BadValue);
  bad[0] = 78;
  EXPECT_EQ(decodeCanSlots(bad, decoded), VciStatus::BadValue);
  // 65 data bytes cannot fit a slot, which holds at most 64.
  EXPECT_EQ(encodeCanSlot(VciCanSlot{0, 0, 0, Bytes(65, 0)}, slots), VciStatus::TooLarge);
}

TEST(VciMessage, FiltersAndValueReports) {
  std::vector<VciFilter> filters;
  // Filter records are 36 bytes each: 72 zero bytes give two filters and 35 bytes are a BadLength.
  EXPECT_EQ(decodeFilters(Bytes(72, 0), filters), VciStatus::Ok);
  EXPECT_EQ(filters.size(), 2u);
  EXPECT_EQ(decodeFilters(Bytes(35, 0), filters), VciStatus::BadLength);

  std::vector<VciParamValue> values;
  // Each value entry is a 4-byte id and a 4-byte value, so 0x0F and 0x1388 decode to 15 and 5000
  // and encode back to the same bytes; 7 bytes cannot hold an entry.
  ASSERT_EQ(decodeParamValues(Bytes{0, 0, 0, 0x0F, 0, 0, 0x13, 0x88}, values), VciStatus::Ok);
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0], (VciParamValue{15, 5000}));
  Bytes enc;
  encodeParamValues(values, enc);
  EXPECT_EQ(enc, (Bytes{0, 0, 0, 0x0F, 0, 0, 0x13, 0x88}));
  EXPECT_EQ(decodeParamValues(Bytes(7, 0), values), VciStatus::BadLength);
}

TEST(VciMessage, MalformedMessages) {
  struct Case {
    const char* name;
    Bytes bytes;
    VciStatus expected;
  };
  // Truncated means the bytes end before a field or an announced count is satisfied; BadLength
  // means bytes are left over or the length fits no layout of the type; BadValue means a field
  // holds a value it may not.
  const Case cases[] = {
      {"empty", {}, VciStatus::Truncated},
      {"unknown type", {0x10, 0, 0}, VciStatus::WrongType},
      {"type 255", {0xFF}, VciStatus::WrongType},
      {"error of 12 bytes", {0x04, 0, 7, 0, 0, 0, 0x12, 0, 0, 0, 0, 0}, VciStatus::Truncated},
      {"error of 14 bytes", {0x04, 0, 7, 0, 0, 0, 0x12, 0, 0, 0, 0, 0, 0, 0}, VciStatus::BadLength},
      {"IOR of 11 bytes", {0x07, 0xFF, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0}, VciStatus::Truncated},
      {"open of 16 bytes", Bytes(16, 0), VciStatus::BadLength},
      {"close with a trailing byte", {0x01, 0, 1, 0}, VciStatus::BadLength},
      {"request data length 4 GB",
       {0x02, 0, 7, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 4, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0},
       VciStatus::Truncated},
      {"request announcing an expected response it lacks",
       {0x02, 0, 7, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 1},
       VciStatus::Truncated},
      {"expected response with a forged mask count",
       {0x02, 0, 7, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0,    1,    0,    0,    0, 1, 0, 4, 0,
        0,    0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0x7F, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0},
       VciStatus::Truncated},
      {"request with a trailing byte",
       {0x02, 0, 7, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xAB},
       VciStatus::BadLength},
      {"response with five header bytes",
       {0x03, 0, 7, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       VciStatus::BadValue},
      {"response with two footer bytes",
       {0x03, 0, 7, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0},
       VciStatus::BadValue},
      {"response announcing more data",
       {0x03, 0, 7, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
        0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0x62},
       VciStatus::Truncated},
      {"response announcing less data",
       {0x03, 0, 7, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
        0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x62},
       VciStatus::BadLength},
      {"param announcing more data", {0x05, 0, 7, 0, 0, 0, 1, 1, 0, 0, 0, 5, 1, 2}, VciStatus::Truncated},
      {"param kind 1 with a pad byte", {0x05, 0, 7, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0}, VciStatus::BadLength},
      {"data announcing less", {0x08, 0, 7, 0, 0, 0, 0, 1, 1, 2}, VciStatus::BadLength},
      {"info shorter than its header", {0x09, 0, 0, 0, 0, 0, 0, 0, 0}, VciStatus::Truncated},
      {"vehicle id request with address family 5",
       {0x0C, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 5, 1, 2, 3, 4},
       VciStatus::BadValue},
      {"vehicle id request with a forged address count",
       {0x0C, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0},
       VciStatus::Truncated},
      {"vehicle id response with half an IPv4 sender",
       {0x0D, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 3, 4, 127, 0},
       VciStatus::Truncated},
      {"vehicle id response announcing more", {0x0D, 0, 0, 0, 0, 0, 0, 0, 1, 0, 9, 3, 1}, VciStatus::Truncated},
  };
  for (const auto& c : cases) {
    VciMessage m;
    // Each case decodes into a fresh message and only the returned status is checked.
    EXPECT_EQ(decodeMessage(c.bytes, m), c.expected) << c.name;
  }
}

TEST(VciMessage, EncoderRefusesWhatTheFieldsCannotHold) {
  Bytes out;
  VciResponse r;
  // The header field holds four bytes, so a count of 5 cannot be encoded.
  r.numHeaderBytes = 5;
  EXPECT_EQ(encodeResponse(r, out), VciStatus::BadValue);
  VciRequest q;
  // Mask and pattern share a single count on the wire, so a 2-byte mask with a 1-byte pattern is
  // refused.
  q.expected.push_back(VciExpectedResponse{0, 0, {1, 2}, {1}, {}});
  EXPECT_EQ(encodeRequest(q, out), VciStatus::BadValue);
  VciVehicleIdRequest v;
  v.targets.push_back(VciIpAddress{5, {}});
  EXPECT_EQ(encodeVehicleIdRequest(v, out), VciStatus::BadValue);
  // Each refused encode leaves the buffer as it was, so three failures still leave it empty.
  EXPECT_TRUE(out.empty());  // nothing appended on failure
  // encodeShort accepts only the short types, and VCI_CMD_REQ is not one of them.
  EXPECT_EQ(encodeShort(VciShort{VCI_CMD_REQ, 0}, out), VciStatus::WrongType);
}

TEST(VciMessage, NamesAndFlags) {
  EXPECT_STREQ(vciMsgTypeName(VCI_CMD_OPEN), "VCI_CMD_OPEN");
  EXPECT_STREQ(vciMsgTypeName(VCI_CMD_VEHICLE_ID_RESPONSE), "VCI_CMD_VEHICLE_ID_RESPONSE");
  EXPECT_STREQ(vciMsgTypeName(14), "unknown");
  EXPECT_STREQ(vciMsgTypeName(200), "unknown");
  // vciResultFlags maps each input bit separately: 0x01 to 0x100, 0x02 to 0x20000, 0x04 to
  // 0x80000000, and 0x07 to the OR of all three.
  EXPECT_EQ(vciResultFlags(0x01), 0x100u);
  EXPECT_EQ(vciResultFlags(0x02), 0x20000u);
  EXPECT_EQ(vciResultFlags(0x04), 0x80000000u);
  EXPECT_EQ(vciResultFlags(0x07), 0x80020100u);

  EXPECT_EQ(describeMessage(VciOpen{12, 6, 14, kVciOpenHighSpeedCan, 0, 0, 2}),
            "VCI_CMD_OPEN hCll=12 pins=6,14 flags=0x04 channel=0 bus=0 protocol=2");
  // SecurityAccess keys never reach a log line.
  VciRequest key;
  key.hCll = 1;
  key.data = {0x27, 0x02, 0xDE, 0xAD, 0xBE, 0xEF};
  const std::string line = describeMessage(key);
  // The service byte and the one after it are printed, and every later data byte is replaced with
  // **.
  EXPECT_NE(line.find("data=[27 02 ** ** ** **]"), std::string::npos) << line;
  VciInfo info{0, 1, 2, "line\nforged"};
  // Text is quoted and the newline is printed as '.', so one message cannot break into two log
  // lines.
  EXPECT_EQ(describeMessage(info), "VCI_INFO value=1 time=2 text=\"line.forged\"");
}

}  // namespace
}  // namespace kr7::vci
