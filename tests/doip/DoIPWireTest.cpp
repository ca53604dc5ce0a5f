// Codec tables per DoIP message type: golden byte vectors written by hand
// from the message layouts, checked in both directions.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "pduapi/doip/DoIPMessages.h"
#include "pduapi/doip/wire/DoIPErrors.h"
#include "pduapi/doip/wire/DoIPWire.h"

namespace kr7 {
namespace {

using doip::Bytes;
namespace PT = doip::PayloadType;

// Turns hex digit pairs into bytes and skips every other character, so spaces may separate bytes;
// "F1" gives 15·16 + 1 = 241. A trailing single digit is dropped.
Bytes hex(const char* text) {
  Bytes b;
  unsigned v = 0;
  int n = 0;
  for (const char* p = text; *p; ++p) {
    const char c = *p;
    int d = -1;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    if (d < 0) continue;
    v = v * 16 + static_cast<unsigned>(d);
    if (++n == 2) {
      b.push_back(static_cast<std::uint8_t>(v));
      v = 0;
      n = 0;
    }
  }
  return b;
}

// Returns the part of a complete frame after its kHeaderLength header bytes.
doip::ByteView payloadOf(const Bytes& frame) { return doip::ByteView(frame).subspan(doip::kHeaderLength); }

// ---------------------------------------------------------------------------
struct HeaderCase {
  const char* name;
  const char* bytes;
  doip::FrameResult result;
  bool inconsistent;
};

TEST(DoIPWire, HeaderCheckTable) {
  // Versions 1 to 3 give Complete and 4 gives BadVersion. The inconsistent flag is expected only
  // for the case with the mismatching inverse byte. Incomplete covers both a short header and a
  // missing payload, MoreData covers bytes beyond one frame, and TooLarge covers lengths over the
  // limit.
  const HeaderCase cases[] = {
      {"short", "02 FD 80 01 00 00 00", doip::FrameResult::Incomplete, false},
      {"v2 complete", "02 FD 00 07 00 00 00 00", doip::FrameResult::Complete, false},
      {"v1 complete", "01 FE 00 07 00 00 00 00", doip::FrameResult::Complete, false},
      {"v3 accepted like v2", "03 FC 00 07 00 00 00 00", doip::FrameResult::Complete, false},
      {"v4 not supported", "04 FB 00 07 00 00 00 00", doip::FrameResult::BadVersion, false},
      {"v2 with inverse 00", "02 00 00 07 00 00 00 00", doip::FrameResult::BadVersion, true},
      {"payload missing", "02 FD 80 01 00 00 00 05 0E 00", doip::FrameResult::Incomplete, false},
      {"more data", "02 FD 00 07 00 00 00 00 02", doip::FrameResult::MoreData, false},
      {"length above maximum", "02 FD 80 01 00 10 00 01", doip::FrameResult::TooLarge, false},
      {"huge length", "02 FD 80 01 FF FF FF FF", doip::FrameResult::TooLarge, false},
  };
  for (const auto& c : cases) {
    const Bytes b = hex(c.bytes);
    const auto r = doip::checkHeader(b);
    EXPECT_EQ(r.result, c.result) << c.name;
    EXPECT_EQ(r.inconsistentComplement, c.inconsistent) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Encoders against golden frames.
struct EncodeCase {
  const char* name;
  Bytes built;
  const char* golden;
};

TEST(DoIPWire, EncodeTable) {
  doip::VehicleAnnouncement ann;
  std::memcpy(ann.vin.data(), "WVWZZZ1JZXW000001", 17);
  ann.logicalAddress = 0x1010;
  ann.eid = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  ann.gid = {0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB};
  ann.furtherAction = 0x10;
  ann.syncStatus = 0;
  doip::VehicleIdRequest byEid;
  byEid.kind = doip::VehicleIdRequest::Kind::ByEid;
  byEid.eid = {1, 2, 3, 4, 5, 6};
  doip::RoutingActivationRequest ra;
  ra.sourceAddress = 0x0E00;
  ra.activationType = 0x01;
  doip::ProxyComParamsResponse proxy;
  proxy.sourceAddress = 0x1001;
  proxy.targetAddress = 0x0E00;
  proxy.status = 7;

  // Each builder runs once while the table is built, and the loop below only compares its bytes
  // with the parsed golden string.
  const EncodeCase cases[] = {
      {"generic nack", doip::encodeGenericNack(2, {4}), "02 FD 00 00 00 00 00 01 04"},
      {"vehicle id all", doip::encodeVehicleIdRequest(1, {}), "01 FE 00 01 00 00 00 00"},
      {"vehicle id eid", doip::encodeVehicleIdRequest(2, byEid), "02 FD 00 02 00 00 00 06 01 02 03 04 05 06"},
      {"announcement", doip::encodeVehicleAnnouncement(2, ann),
       "02 FD 00 04 00 00 00 21 57 56 57 5A 5A 5A 31 4A 5A 58 57 30 30 30 30 30 31 10 10 00 11 22 33 44 55 66 77 88 "
       "99 AA BB 10 00"},
      {"routing v2", doip::encodeRoutingActivationRequest(2, ra),
       "02 FD 00 05 00 00 00 0B 0E 00 01 00 00 00 00 00 00 00 00"},
      {"routing v1", doip::encodeRoutingActivationRequest(1, ra),
       "01 FE 00 05 00 00 00 0C 0E 00 00 01 00 00 00 00 00 00 00 00"},
      {"routing response", doip::encodeRoutingActivationResponse(2, {0x0E00, 0x1010, 0x10, 0, 0u}),
       "02 FD 00 06 00 00 00 0D 0E 00 10 10 10 00 00 00 00 00 00 00 00"},
      {"alive check request", doip::encodeAliveCheckRequest(2), "02 FD 00 07 00 00 00 00"},
      {"alive check response", doip::encodeAliveCheckResponse(2, {0x0E00}), "02 FD 00 08 00 00 00 02 0E 00"},
      {"entity status request", doip::encodeEntityStatusRequest(2), "02 FD 40 01 00 00 00 00"},
      {"entity status response", doip::encodeEntityStatusResponse(2, {1, 4, 2, 4096u}),
       "02 FD 40 02 00 00 00 07 01 04 02 00 00 10 00"},
      {"power mode request", doip::encodePowerModeRequest(2), "02 FD 40 03 00 00 00 00"},
      {"power mode response", doip::encodePowerModeResponse(2, {1}), "02 FD 40 04 00 00 00 01 01"},
      {"diagnostic message", doip::encodeDiagnosticMessage(2, {0x0E00, 0x1001, {0x22, 0xF1, 0x90}}),
       "02 FD 80 01 00 00 00 07 0E 00 10 01 22 F1 90"},
      {"diagnostic ack", doip::encodeDiagnosticAck(2, PT::DiagnosticAck, {0x1001, 0x0E00, 0, {0x22}}),
       "02 FD 80 02 00 00 00 06 10 01 0E 00 00 22"},
      {"diagnostic nack", doip::encodeDiagnosticAck(2, PT::DiagnosticNack, {0x1001, 0x0E00, 3, {}}),
       "02 FD 80 03 00 00 00 05 10 01 0E 00 03"},
      {"transmit comparams", doip::encodeTransmitComParamsRequest(2, {0x0E00, 0x1001, {1, 20}}),
       "02 FD F0 01 00 00 00 0C 0E 00 10 01 00 00 00 01 00 00 00 14"},
      {"transmit comparams ack", doip::encodeTransmitComParamsAck(2, {0x1001, 0x0E00, {1, 0}, true}),
       "02 FD F0 02 00 00 00 0A 10 01 0E 00 00 00 00 01 00 00"},
      {"mirror disable", doip::encodeMirrorModeDisable(2), "02 FD F3 03 00 00 00 00"},
      {"mirror ack", doip::encodeMirrorModeAck(2, {0}), "02 FD F3 01 00 00 00 01 00"},
      {"proxy request", doip::encodeProxyComParamsRequest(2, {0x0E00, 0x1001}), "02 FD F4 00 00 00 00 04 0E 00 10 01"},
      {"proxy response short", doip::encodeProxyComParamsResponse(2, proxy), "02 FD F4 01 00 00 00 05 10 01 0E 00 07"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.built, hex(c.golden)) << c.name;
}

// ---------------------------------------------------------------------------
// Decoders: accepted and refused payload lengths per type.
struct LengthCase {
  const char* name;
  std::uint16_t type;
  std::size_t length;
  bool accepted;
};

// Dispatches to the decoder for type and reports only whether it accepted the payload. A type
// without a case returns false, so a table entry expecting acceptance for it would fail.
bool decodes(std::uint16_t type, const Bytes& p) {
  switch (type) {
    case PT::GenericNack:
      return doip::decodeGenericNack(p).has_value();
    case PT::VehicleAnnouncement:
      return doip::decodeVehicleAnnouncement(p).has_value();
    case PT::RoutingActivationResponse:
      return doip::decodeRoutingActivationResponse(p).has_value();
    case PT::AliveCheckResponse:
      return doip::decodeAliveCheckResponse(p).has_value();
    case PT::EntityStatusResponse:
      return doip::decodeEntityStatusResponse(p).has_value();
    case PT::PowerModeResponse:
      return doip::decodePowerModeResponse(p).has_value();
    case PT::DiagnosticMessage:
      return doip::decodeDiagnosticMessage(p).has_value();
    case PT::DiagnosticAck:
      return doip::decodeDiagnosticAck(p).has_value();
    case PT::TransmitComParamsAck:
      return doip::decodeTransmitComParamsAck(p).has_value();
    case PT::MirrorModeAck:
      return doip::decodeMirrorModeAck(p).has_value();
    case PT::ProxyComParamsResponse:
      return doip::decodeProxyComParamsResponse(p).has_value();
    default:
      return false;
  }
}

TEST(DoIPWire, DecodeLengthTable) {
  // Each payload is zero bytes of the given length, so the cases test only the length limits. For
  // example, an announcement is accepted at 32 and 33 bytes but refused at 31 and 34.
  const LengthCase cases[] = {
      {"nack empty", PT::GenericNack, 0, false},
      {"nack", PT::GenericNack, 1, true},
      {"announcement 31", PT::VehicleAnnouncement, 31, false},
      {"announcement without sync status", PT::VehicleAnnouncement, 32, true},
      {"announcement", PT::VehicleAnnouncement, 33, true},
      {"announcement 34", PT::VehicleAnnouncement, 34, false},
      {"routing response 8", PT::RoutingActivationResponse, 8, false},
      {"routing response", PT::RoutingActivationResponse, 9, true},
      {"routing response with oem", PT::RoutingActivationResponse, 13, true},
      {"alive response 1", PT::AliveCheckResponse, 1, false},
      {"entity status 2", PT::EntityStatusResponse, 2, false},
      {"entity status without max data size", PT::EntityStatusResponse, 3, true},
      {"entity status", PT::EntityStatusResponse, 7, true},
      {"power mode 0", PT::PowerModeResponse, 0, false},
      {"diagnostic 3", PT::DiagnosticMessage, 3, false},
      {"diagnostic 4", PT::DiagnosticMessage, 4, true},
      {"diagnostic ack 4", PT::DiagnosticAck, 4, false},
      {"diagnostic ack 5", PT::DiagnosticAck, 5, true},
      {"transmit ack 3", PT::TransmitComParamsAck, 3, false},
      {"mirror ack 2", PT::MirrorModeAck, 2, false},
      {"proxy response 4", PT::ProxyComParamsResponse, 4, false},
      {"proxy response 5", PT::ProxyComParamsResponse, 5, true},
  };
  for (const auto& c : cases) EXPECT_EQ(decodes(c.type, Bytes(c.length, 0)), c.accepted) << c.name;
}

TEST(DoIPWire, RoutingActivationRequestDependsOnVersion) {
  // One-byte activation type from version 2 on, two bytes in version 1.
  const auto v2 = doip::decodeRoutingActivationRequest(2, hex("0E 00 E0 00 00 00 00"));
  ASSERT_TRUE(v2);
  EXPECT_EQ(v2->activationType, 0xE0);
  EXPECT_FALSE(v2->oem);
  const auto v1 = doip::decodeRoutingActivationRequest(1, hex("0E 00 00 E0 00 00 00 00 12 34 56 78"));
  ASSERT_TRUE(v1);
  EXPECT_EQ(v1->activationType, 0xE0);
  EXPECT_EQ(v1->oem.value_or(0), 0x12345678u);
  // The 8-byte version-1 layout is refused when it is decoded as version 2.
  EXPECT_FALSE(doip::decodeRoutingActivationRequest(2, hex("0E 00 00 E0 00 00 00 00")));
}

TEST(DoIPWire, TransmitComParamsAckChecksEntryLength) {
  // A 10-byte payload yields two entries. One extra byte still decodes, but with wellFormed false
  // instead of failing.
  auto ok = doip::decodeTransmitComParamsAck(hex("10 01 0E 00 00 00 00 01 00 01"));
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->wellFormed);
  EXPECT_EQ(ok->entries, (std::vector<std::uint32_t>{1, 1}));
  auto bad = doip::decodeTransmitComParamsAck(hex("10 01 0E 00 00 00 00 01 00 01 FF"));
  ASSERT_TRUE(bad);
  EXPECT_FALSE(bad->wellFormed);
}

TEST(DoIPWire, ProxyResponseOptionalFields) {
  const auto five = doip::decodeProxyComParamsResponse(hex("10 01 0E 00 07"));
  ASSERT_TRUE(five);
  EXPECT_EQ(five->status, 7);
  EXPECT_FALSE(five->ipVersion);
  EXPECT_FALSE(five->serviceRegistryUri);

  // In this 600-byte payload, byte 5 sets ipVersion to 4 and the URI takes the 542 bytes after the
  // first 58. Re-encoding must reproduce all 600 bytes.
  Bytes big(600, 'u');
  big[5] = 4;
  auto full = doip::decodeProxyComParamsResponse(big);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->ipVersion.value_or(0), 4);
  ASSERT_TRUE(full->serviceRegistryUri);
  EXPECT_EQ(full->serviceRegistryUri->size(), 542u);
  // Written back, the same bytes come out.
  const Bytes again = doip::encodeProxyComParamsResponse(2, *full);
  const auto payload = payloadOf(again);
  EXPECT_EQ(Bytes(payload.begin(), payload.end()), big);
}

// ---------------------------------------------------------------------------
TEST(DoIPWire, IpAddressTextForms) {
  EXPECT_EQ(doip::IpAddress::v4(192, 168, 0, 10).toString(), "192.168.0.10");
  auto v6 = doip::IpAddress::parse("fe80::1%1");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->ipVersion, 6u);
  EXPECT_EQ(v6->zone, 1u);
  // toString writes all eight groups in full, while toSocketText keeps the short form and the
  // zone.
  EXPECT_EQ(v6->toString(), "fe80:0000:0000:0000:0000:0000:0000:0001");
  EXPECT_EQ(v6->toSocketText(), "fe80::1%1");
  doip::IpAddress bad;
  bad.ipVersion = 5;
  EXPECT_EQ(bad.toString(), "unknown IP version 5");
  // An octet above 255 is refused, and so is a zone sign with no number after it.
  EXPECT_FALSE(doip::IpAddress::parse("300.1.1.1"));
  EXPECT_FALSE(doip::IpAddress::parse("fe80::1%"));
  auto v4 = doip::IpAddress::parse("10.0.0.1");
  ASSERT_TRUE(v4);
  EXPECT_EQ(*v4, doip::IpAddress::v4(10, 0, 0, 1));
}

// ---------------------------------------------------------------------------
// Vehicle identification request from the IOCTL input.
struct VehicleIdCase {
  const char* name;
  std::uint32_t mode;
  const char* value;
  int configuredVersion;
  std::uint32_t result;
  const char* golden;  // when result is 0
};

TEST(DoIPMessages, VehicleIdRequestSetupTable) {
  // A configured version of 3 encodes as 1. A VIN shorter than 17 characters is padded with zero
  // bytes (10 + 7), while an 18-character or missing VIN is refused. An EID must be six
  // colon-separated hex pairs, in either letter case.
  const VehicleIdCase cases[] = {
      {"all", 0, nullptr, 1, 0, "01 FE 00 01 00 00 00 00"},
      {"all default version", 0, nullptr, 2, 0, "FF 00 00 01 00 00 00 00"},
      {"version 3 setting reads as 1", 0, nullptr, 3, 0, "01 FE 00 01 00 00 00 00"},
      {"short vin padded", 1, "WVWZZZ1JZX", 1, 0,
       "01 FE 00 03 00 00 00 11 57 56 57 5A 5A 5A 31 4A 5A 58 00 00 00 00 00 00 00"},
      {"vin 18 refused", 1, "WVWZZZ1JZXW0000012", 1, doip::kErrInvalidParameters, nullptr},
      {"vin missing refused", 1, nullptr, 1, doip::kErrInvalidParameters, nullptr},
      {"eid", 2, "00:1a:2B:3c:4d:5e", 1, 0, "01 FE 00 02 00 00 00 06 00 1A 2B 3C 4D 5E"},
      {"eid without colons refused", 2, "001a2b3c4d5e", 1, doip::kErrInvalidParameters, nullptr},
      {"eid bad digit refused", 2, "00:1a:2b:3c:4d:5g", 1, doip::kErrInvalidParameters, nullptr},
  };
  for (const auto& c : cases) {
    VehicleIdRequestInput in;
    in.preselectionMode = c.mode;
    if (c.value) in.preselectionValue = c.value;
    in.discoveryTimeMs = 100;
    CVehicleIDTxMsg msg;
    // Only setups that succeed are serialized and compared with their golden bytes.
    EXPECT_EQ(msg.setup(in, c.configuredVersion), c.result) << c.name;
    if (c.result == 0) {
      EXPECT_EQ(msg.Serialize(), hex(c.golden)) << c.name;
    }
  }
}

TEST(DoIPMessages, RoutingRequestLengthByVersion) {
  CRoutingTxMsg r(0x0E00, 0);
  r.setProtocolVersion(2);
  // 19 bytes are the 8-byte header plus an 11-byte payload. Version 1 adds one byte for its
  // two-byte activation type, and Serialize follows whichever version was set last.
  EXPECT_EQ(r.Serialize().size(), 19u);
  r.setProtocolVersion(1);
  EXPECT_EQ(r.Serialize().size(), 20u);
}

TEST(DoIPMessages, ParseFrameCreatesMessageByType) {
  const Bytes announcement = doip::encodeVehicleAnnouncement(2, {});
  auto p = ParseDoIPFrame(announcement);
  EXPECT_EQ(p.result, doip::FrameResult::Complete);
  ASSERT_TRUE(p.message);
  // 40 is 8 header bytes plus a 32-byte payload.
  EXPECT_EQ(p.occupied, 40u);  // without the optional sync status
  EXPECT_NE(dynamic_cast<CAnnounceRxMsg*>(p.message.get()), nullptr);

  // Power mode uses the one-byte acknowledge class.
  p = ParseDoIPFrame(doip::encodePowerModeResponse(2, {1}));
  // The power mode response is parsed as a CMirrorModeAckRxMsg, and its single byte reads back
  // through getAckCode.
  auto* pm = dynamic_cast<CMirrorModeAckRxMsg*>(p.message.get());
  ASSERT_NE(pm, nullptr);
  EXPECT_EQ(pm->getAckCode(), 1);

  // Unknown payload type and a payload too short for its type are not parsed.
  EXPECT_EQ(ParseDoIPFrame(hex("02 FD 12 34 00 00 00 00")).result, doip::FrameResult::Invalid);
  // A 4-byte diagnostic ack payload is one byte short of the 5 bytes the decode table accepts.
  EXPECT_EQ(ParseDoIPFrame(hex("02 FD 80 02 00 00 00 04 10 01 0E 00")).result, doip::FrameResult::Invalid);
  // Requests the library only sends are not parsed either.
  EXPECT_EQ(ParseDoIPFrame(doip::encodeEntityStatusRequest(2)).result, doip::FrameResult::Invalid);
}

// ---------------------------------------------------------------------------
// Stream reassembly.
TEST(DoIPRxBuffer, TwoFramesInOneReadAndOneSplitOverThree) {
  DoIPRxBuffer buf;
  std::vector<RxMessagePtr> got;
  auto sink = [&](RxMessagePtr m) { got.push_back(std::move(m)); };
  Bytes two = doip::encodeDiagnosticMessage(2, {0x1001, 0x0E00, {0x62, 0xF1, 0x90}});
  const Bytes second = doip::encodeDiagnosticMessage(2, {0x1002, 0x0E00, {0x50, 0x01}});
  two.insert(two.end(), second.begin(), second.end());
  // Both frames in one buffer are delivered, in order, from a single call.
  EXPECT_TRUE(buf.processFrames(two, sink));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(static_cast<CDiagnosticRxMsg&>(*got[1]).getSourceAddress(), 0x1002);

  got.clear();
  const Bytes one = doip::encodeDiagnosticMessage(2, {0x1003, 0x0E00, {0x7E, 0x00}});
  // The frame is 14 bytes long. After 3 bytes and then 9 bytes nothing is delivered yet, and the
  // final 5 bytes complete it. The buffer keeps the partial bytes between calls.
  EXPECT_TRUE(buf.processFrames(doip::ByteView(one).first(3), sink));
  EXPECT_TRUE(buf.processFrames(doip::ByteView(one).subspan(3, 6), sink));
  EXPECT_TRUE(got.empty());
  EXPECT_TRUE(buf.processFrames(doip::ByteView(one).subspan(9), sink));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(static_cast<CDiagnosticRxMsg&>(*got[0]).getUserData(), (Bytes{0x7E, 0x00}));
}

TEST(DoIPRxBuffer, UnknownTypeIsSkippedWithoutLosingTheNextFrame) {
  DoIPRxBuffer buf;
  std::vector<RxMessagePtr> got;
  // An unknown type with a 2-byte payload is skipped by its announced length. The alive check
  // after it is still parsed, and the call returns true.
  Bytes b = hex("02 FD 12 34 00 00 00 02 AA BB");
  const Bytes alive = doip::encodeAliveCheckRequest(2);
  b.insert(b.end(), alive.begin(), alive.end());
  EXPECT_TRUE(buf.processFrames(b, [&](RxMessagePtr m) { got.push_back(std::move(m)); }));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->GetPayloadType(), PT::AliveCheckRequest);
}

TEST(DoIPRxBuffer, BadPatternOrHugeLengthMakesTheStreamUnusable) {
  // A broken inverse byte and an oversized length both make processFrames return false. Nothing is
  // delivered and nothing is reserved for the announced length.
  for (const char* bad : {"02 00 80 01 00 00 00 05", "02 FD 80 01 7F FF FF FF"}) {
    DoIPRxBuffer buf;
    int n = 0;
    EXPECT_FALSE(buf.processFrames(hex(bad), [&](RxMessagePtr) { ++n; })) << bad;
    EXPECT_EQ(n, 0);
    EXPECT_LE(buf.available(), 8u) << "nothing is buffered for the announced length";
    // Later bytes are not interpreted.
    EXPECT_FALSE(buf.processFrames(doip::encodeAliveCheckRequest(2), [&](RxMessagePtr) { ++n; }));
    EXPECT_EQ(n, 0);
  }
}

}  // namespace
}  // namespace kr7
