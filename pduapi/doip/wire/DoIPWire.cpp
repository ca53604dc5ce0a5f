/*
 * Encodes and decodes DoIP frames and provides the text helpers around them. Each encoder builds a
 * whole frame: an 8-byte header (version, its complement, a 16-bit payload type and a 32-bit
 * payload length, all big-endian) followed by the payload. Each decoder takes only the payload,
 * checks its size and returns nullopt when it does not fit the layout. StreamFramer collects bytes
 * from a stream in one buffer. It uses checkHeader to cut frames off the front one at a time, and
 * stops for good once a header fails the version or size checks.
 */
#include "pduapi/doip/wire/DoIPWire.h"

#include "common/ByteReader.h"
#include "common/ByteWriter.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace kr7::doip {

namespace {

// A frame: the header, whose payload length the writer fills in take().
class Writer {
 public:
  // The constructor writes the header at once: for version 0x02 the second byte is 0xFD. The four
  // length bytes are only reserved here, because the payload size is known only when the payload
  // is complete.
  Writer(std::uint8_t version, std::uint16_t type) : m_w(m_out) {
    m_out.reserve(kHeaderLength + 64);
    m_w.u8(version);
    m_w.u8(static_cast<std::uint8_t>(~version));
    m_w.u16(type);
    m_length = m_w.reserveLength(4);
  }
  void u8(std::uint8_t v) { m_w.u8(v); }
  void u16(std::uint16_t v) { m_w.u16(v); }
  void u32(std::uint32_t v) { m_w.u32(v); }
  void bytes(ByteView b) { m_w.bytes(b); }
  // The buffer is moved out, so each Writer yields exactly one frame; a second take() would act on
  // a moved-from buffer.
  Bytes take() {
    m_w.fill(m_length);
    return std::move(m_out);
  }

 private:
  Bytes m_out;
  ByteWriter m_w;
  ByteWriter::LengthField m_length;
};

// Copies everything the reader has not consumed yet; the result is empty when the reader is at the
// end.
Bytes restBytes(ByteReader& r) {
  const ByteView rest = r.rest();
  return Bytes(rest.begin(), rest.end());
}

}  // namespace

const char* frameResultName(FrameResult r) noexcept {
  switch (r) {
    case FrameResult::Incomplete:
      return "FRAME_INCOMPLETE";
    case FrameResult::Complete:
      return "FRAME_COMPLETE";
    case FrameResult::MoreData:
      return "FRAME_MORE_DATA";
    case FrameResult::BadVersion:
      return "FRAME_BAD_VERSION";
    case FrameResult::TooLarge:
      return "FRAME_TOO_LARGE";
    case FrameResult::Invalid:
      return "FRAME_INVALID";
  }
  // Reached only for values outside the enumerators, for example a number cast into FrameResult.
  return "???";
}

// The checks run in a fixed order: complement, then accepted version, then size limit, and only
// then completeness. A broken header is therefore reported even when the frame is still
// incomplete. Input shorter than the header comes back as a default-constructed HeaderCheck.
HeaderCheck checkHeader(ByteView bytes) noexcept {
  HeaderCheck c;
  if (bytes.size() < kHeaderLength) return c;
  Header& h = c.header;
  h.version = bytes[0];
  h.inverseVersion = bytes[1];
  h.payloadType = static_cast<std::uint16_t>((bytes[2] << 8) | bytes[3]);
  h.payloadLength = (std::uint32_t{bytes[4]} << 24) | (std::uint32_t{bytes[5]} << 16) | (std::uint32_t{bytes[6]} << 8) |
                    std::uint32_t{bytes[7]};
  // A complement mismatch is flagged apart from an unaccepted version, so callers can tell a
  // garbled header from a well-formed one with a version they do not support.
  if (h.inverseVersion != static_cast<std::uint8_t>(~h.version)) {
    c.result = FrameResult::BadVersion;
    c.inconsistentComplement = true;
    return c;
  }
  if (!isAcceptedVersion(h.version)) {
    c.result = FrameResult::BadVersion;
    return c;
  }
  if (h.payloadLength > kMaxPayloadLength) {
    c.result = FrameResult::TooLarge;
    return c;
  }
  // This sum is formed only after the size limit has held. For payloadLength 5: exactly
  // kHeaderLength+5 bytes gives Complete, one byte fewer gives Incomplete, and any extra bytes
  // give MoreData.
  const std::size_t need = kHeaderLength + h.payloadLength;
  if (bytes.size() < need)
    c.result = FrameResult::Incomplete;
  else if (bytes.size() == need)
    c.result = FrameResult::Complete;
  else
    c.result = FrameResult::MoreData;
  return c;
}

// Used when the payload is written separately. The caller must pass the exact length of the bytes
// that follow, because nothing here checks it.
Bytes encodeHeader(std::uint8_t version, std::uint16_t payloadType, std::uint32_t payloadLength) {
  // The header of a payload that follows separately: its length is given.
  Bytes b;
  b.reserve(kHeaderLength);
  ByteWriter w(b);
  w.u8(version);
  w.u8(static_cast<std::uint8_t>(~version));
  w.u16(payloadType);
  w.u32(payloadLength);
  return b;
}

// ---------------------------------------------------------------------------
// IP address record

IpAddress IpAddress::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) noexcept {
  IpAddress r;
  r.address[0] = a;
  r.address[1] = b;
  r.address[2] = c;
  r.address[3] = d;
  return r;
}

// memcpy keeps network byte order, so address[0] holds the first dotted octet.
IpAddress IpAddress::fromInAddr(std::uint32_t networkOrder) noexcept {
  IpAddress r;
  std::memcpy(r.address.data(), &networkOrder, 4);
  return r;
}

std::uint32_t IpAddress::toInAddr() const noexcept {
  std::uint32_t v = 0;
  std::memcpy(&v, address.data(), 4);
  return v;
}

// Tries IPv4 first; anything else must be IPv6, optionally followed by %zone.
std::optional<IpAddress> IpAddress::parse(const std::string& text) {
  IpAddress r;
  in_addr a4{};
  if (inet_pton(AF_INET, text.c_str(), &a4) == 1) {
    r = fromInAddr(a4.s_addr);
    return r;
  }
  std::string host = text;
  std::uint32_t zone = 0;
  if (const auto pct = text.find('%'); pct != std::string::npos) {
    host = text.substr(0, pct);
    const std::string z = text.substr(pct + 1);
    if (z.empty()) return std::nullopt;
    // A zone of up to nine digits is taken as a number ("fe80::1%3" gives 3). Any other zone is
    // looked up as an interface name, and an unknown name (index 0) rejects the whole text.
    if (std::all_of(z.begin(), z.end(), [](char ch) { return ch >= '0' && ch <= '9'; }) && z.size() < 10) {
      zone = static_cast<std::uint32_t>(std::stoul(z));
    } else {
      zone = if_nametoindex(z.c_str());
      if (zone == 0) return std::nullopt;
    }
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, host.c_str(), &a6) != 1) return std::nullopt;
  r.ipVersion = 6;
  std::memcpy(r.address.data(), &a6, 16);
  r.zone = zone;
  return r;
}

// IPv6 is written as eight uncompressed groups without the zone; for example ::1 becomes
// 0000:0000:0000:0000:0000:0000:0000:0001.
std::string IpAddress::toString() const {
  char buf[64];
  if (ipVersion == 4) {
    std::snprintf(buf, sizeof buf, "%d.%d.%d.%d", address[0], address[1], address[2], address[3]);
  } else if (ipVersion == 6) {
    std::string s;
    for (int g = 0; g < 8; ++g) {
      std::snprintf(buf, sizeof buf, "%s%02x%02x", g ? ":" : "", address[2 * g], address[2 * g + 1]);
      s += buf;
    }
    return s;
  } else {
    std::snprintf(buf, sizeof buf, "unknown IP version %d", static_cast<int>(ipVersion));
  }
  return buf;
}

// Unlike toString, this uses inet_ntop's compressed form and appends a nonzero zone as "%<index>",
// which makes the text fit for socket calls.
std::string IpAddress::toSocketText() const {
  char buf[INET6_ADDRSTRLEN + 16] = {};
  if (ipVersion == 4) {
    inet_ntop(AF_INET, address.data(), buf, sizeof buf);
    return buf;
  }
  if (ipVersion == 6) {
    inet_ntop(AF_INET6, address.data(), buf, sizeof buf);
    std::string s = buf;
    if (zone != 0) s += "%" + std::to_string(zone);
    return s;
  }
  return toString();
}

bool IpAddress::operator==(const IpAddress& o) const noexcept {
  if (ipVersion != o.ipVersion) return false;
  // For IPv4 only the first four bytes count, so leftover bytes in the array never make two equal
  // addresses differ. IPv6 compares all bytes and the zone.
  if (ipVersion == 4) return std::memcmp(address.data(), o.address.data(), 4) == 0;
  return address == o.address && zone == o.zone;
}

// ---------------------------------------------------------------------------
// Encoders

Bytes encodeGenericNack(std::uint8_t version, const GenericNack& m) {
  Writer w(version, PayloadType::GenericNack);
  w.u8(m.code);
  return w.take();
}

Bytes encodeVehicleIdRequest(std::uint8_t version, const VehicleIdRequest& m) {
  switch (m.kind) {
    case VehicleIdRequest::Kind::ByEid: {
      Writer w(version, PayloadType::VehicleIdRequestEid);
      w.bytes(m.eid);
      return w.take();
    }
    case VehicleIdRequest::Kind::ByVin: {
      Writer w(version, PayloadType::VehicleIdRequestVin);
      w.bytes(m.vin);
      return w.take();
    }
    // An All request has an empty payload.
    case VehicleIdRequest::Kind::All:
      break;
  }
  return Writer(version, PayloadType::VehicleIdRequest).take();
}

Bytes encodeVehicleAnnouncement(std::uint8_t version, const VehicleAnnouncement& m) {
  Writer w(version, PayloadType::VehicleAnnouncement);
  w.bytes(m.vin);
  w.u16(m.logicalAddress);
  w.bytes(m.eid);
  w.bytes(m.gid);
  w.u8(m.furtherAction);
  // The optional sync status is a trailing byte, giving 32 or 33 payload bytes, the two sizes
  // decodeVehicleAnnouncement accepts.
  if (m.syncStatus) w.u8(*m.syncStatus);
  return w.take();
}

// The activation type takes one byte for versions from kVersion2012 onwards, except
// kVersionDefault, which keeps the two-byte form. The OEM word is appended only when present.
Bytes encodeRoutingActivationRequest(std::uint8_t version, const RoutingActivationRequest& m) {
  const bool oneByteType = version >= kVersion2012 && version != kVersionDefault;
  Writer w(version, PayloadType::RoutingActivationRequest);
  w.u16(m.sourceAddress);
  if (oneByteType)
    w.u8(static_cast<std::uint8_t>(m.activationType));
  else
    w.u16(m.activationType);
  w.u32(m.reserved);
  if (m.oem) w.u32(*m.oem);
  return w.take();
}

Bytes encodeRoutingActivationResponse(std::uint8_t version, const RoutingActivationResponse& m) {
  Writer w(version, PayloadType::RoutingActivationResponse);
  w.u16(m.testerAddress);
  w.u16(m.entityAddress);
  w.u8(m.code);
  w.u32(m.reserved);
  if (m.oem) w.u32(*m.oem);
  return w.take();
}

Bytes encodeAliveCheckRequest(std::uint8_t version) { return Writer(version, PayloadType::AliveCheckRequest).take(); }

Bytes encodeAliveCheckResponse(std::uint8_t version, const AliveCheckResponse& m) {
  Writer w(version, PayloadType::AliveCheckResponse);
  w.u16(m.sourceAddress);
  return w.take();
}

Bytes encodeEntityStatusRequest(std::uint8_t version) {
  return Writer(version, PayloadType::EntityStatusRequest).take();
}

Bytes encodeEntityStatusResponse(std::uint8_t version, const EntityStatusResponse& m) {
  Writer w(version, PayloadType::EntityStatusResponse);
  w.u8(m.nodeType);
  w.u8(m.maxSockets);
  w.u8(m.openSockets);
  if (m.maxDataSize) w.u32(*m.maxDataSize);
  return w.take();
}

Bytes encodePowerModeRequest(std::uint8_t version) { return Writer(version, PayloadType::PowerModeRequest).take(); }

Bytes encodePowerModeResponse(std::uint8_t version, const PowerModeResponse& m) {
  Writer w(version, PayloadType::PowerModeResponse);
  w.u8(m.powerMode);
  return w.take();
}

Bytes encodeDiagnosticMessage(std::uint8_t version, const DiagnosticMessage& m) {
  Writer w(version, PayloadType::DiagnosticMessage);
  w.u16(m.sourceAddress);
  w.u16(m.targetAddress);
  w.bytes(m.userData);
  return w.take();
}

// The caller picks the payload type, so the same layout serves both the positive and the negative
// acknowledge.
Bytes encodeDiagnosticAck(std::uint8_t version, std::uint16_t payloadType, const DiagnosticAck& m) {
  Writer w(version, payloadType);
  w.u16(m.sourceAddress);
  w.u16(m.targetAddress);
  w.u8(m.code);
  w.bytes(m.previousData);
  return w.take();
}

Bytes encodeTransmitComParamsRequest(std::uint8_t version, const TransmitComParamsRequest& m) {
  Writer w(version, PayloadType::TransmitComParamsRequest);
  w.u16(m.sourceAddress);
  w.u16(m.targetAddress);
  for (const std::uint32_t v : m.values) w.u32(v);
  return w.take();
}

// entries is a flat list of (number, code) pairs, and each code is cut to 16 bits. With five
// entries only two pairs are written (12 bytes), and the odd last entry is dropped.
Bytes encodeTransmitComParamsAck(std::uint8_t version, const TransmitComParamsAck& m) {
  const std::size_t pairs = m.entries.size() / 2;
  Writer w(version, PayloadType::TransmitComParamsAck);
  w.u16(m.sourceAddress);
  w.u16(m.targetAddress);
  for (std::size_t i = 0; i < pairs; ++i) {
    w.u32(m.entries[2 * i]);
    w.u16(static_cast<std::uint16_t>(m.entries[2 * i + 1]));
  }
  return w.take();
}

Bytes encodeMirrorModeEnable(std::uint8_t version, ByteView config) {
  Writer w(version, PayloadType::MirrorModeEnable);
  w.bytes(config);
  return w.take();
}

Bytes encodeMirrorModeAck(std::uint8_t version, const MirrorModeAck& m) {
  Writer w(version, PayloadType::MirrorModeAck);
  w.u8(m.code);
  return w.take();
}

Bytes encodeMirrorModeDisable(std::uint8_t version) { return Writer(version, PayloadType::MirrorModeDisable).take(); }

Bytes encodeMirrorModeData(std::uint8_t version, ByteView data) {
  Writer w(version, PayloadType::MirrorModeData);
  w.bytes(data);
  return w.take();
}

Bytes encodeProxyComParamsRequest(std::uint8_t version, const ProxyComParamsRequest& m) {
  Writer w(version, PayloadType::ProxyComParamsRequest);
  w.u16(m.sourceAddress);
  w.u16(m.targetAddress);
  return w.take();
}

// Each optional field is written only when every field before it is present; a field that is set
// after a missing one is silently left out.
Bytes encodeProxyComParamsResponse(std::uint8_t version, const ProxyComParamsResponse& m) {
  // Optional fields are written up to the first missing one.
  Writer p(version, PayloadType::ProxyComParamsResponse);
  p.u16(m.sourceAddress);
  p.u16(m.targetAddress);
  p.u8(m.status);
  if (m.ipVersion) {
    p.u8(*m.ipVersion);
    if (m.ipAddress) {
      p.bytes(*m.ipAddress);
      if (m.value1) {
        p.u16(*m.value1);
        if (m.value2) {
          p.u16(*m.value2);
          if (m.block) {
            p.bytes(*m.block);
            if (m.serviceRegistryUri) {
              p.bytes(ByteView(reinterpret_cast<const std::uint8_t*>(m.serviceRegistryUri->data()),
                               m.serviceRegistryUri->size()));
            }
          }
        }
      }
    }
  }
  return p.take();
}

// ---------------------------------------------------------------------------
// Decoders

std::optional<GenericNack> decodeGenericNack(ByteView payload) {
  ByteReader r(payload);
  GenericNack m;
  if (!r.u8(m.code)) return std::nullopt;
  return m;
}

// The size must match the kind exactly: 0, 6 (EID) or 17 (VIN) bytes. Unknown payload types give
// nullopt.
std::optional<VehicleIdRequest> decodeVehicleIdRequest(std::uint16_t payloadType, ByteView payload) {
  VehicleIdRequest m;
  ByteReader r(payload);
  switch (payloadType) {
    case PayloadType::VehicleIdRequest:
      if (!payload.empty()) return std::nullopt;
      return m;
    case PayloadType::VehicleIdRequestEid:
      if (payload.size() != 6 || !r.array(m.eid)) return std::nullopt;
      m.kind = VehicleIdRequest::Kind::ByEid;
      return m;
    case PayloadType::VehicleIdRequestVin:
      if (payload.size() != 17 || !r.array(m.vin)) return std::nullopt;
      m.kind = VehicleIdRequest::Kind::ByVin;
      return m;
    default:
      return std::nullopt;
  }
}

// 32 bytes is VIN 17 + address 2 + EID 6 + GID 6 + further action 1; a 33rd byte is the sync
// status.
std::optional<VehicleAnnouncement> decodeVehicleAnnouncement(ByteView payload) {
  if (payload.size() != 32 && payload.size() != 33) return std::nullopt;
  ByteReader r(payload);
  VehicleAnnouncement m;
  if (!r.array(m.vin) || !r.u16(m.logicalAddress) || !r.array(m.eid) || !r.array(m.gid) || !r.u8(m.furtherAction))
    return std::nullopt;
  std::uint8_t s = 0;
  if (r.u8(s)) m.syncStatus = s;
  return m;
}

// 7 bytes is source 2 + type 1 + reserved 4, and 8 bytes with a two-byte type; a further 4 bytes
// carry the OEM word. Here every version from kVersion2012 onwards takes the one-byte type.
std::optional<RoutingActivationRequest> decodeRoutingActivationRequest(std::uint8_t version, ByteView payload) {
  const bool oneByteType = version >= kVersion2012;
  const std::size_t base = oneByteType ? 7 : 8;
  if (payload.size() != base && payload.size() != base + 4) return std::nullopt;
  ByteReader r(payload);
  RoutingActivationRequest m;
  m.oem.reset();
  if (!r.u16(m.sourceAddress)) return std::nullopt;
  if (oneByteType) {
    std::uint8_t t = 0;
    if (!r.u8(t)) return std::nullopt;
    m.activationType = t;
  } else if (!r.u16(m.activationType)) {
    return std::nullopt;
  }
  if (!r.u32(m.reserved)) return std::nullopt;
  std::uint32_t oem = 0;
  if (r.u32(oem)) m.oem = oem;
  return m;
}

// 9 bytes is tester 2 + entity 2 + code 1 + reserved 4; 13 bytes adds the OEM word.
std::optional<RoutingActivationResponse> decodeRoutingActivationResponse(ByteView payload) {
  if (payload.size() != 9 && payload.size() != 13) return std::nullopt;
  ByteReader r(payload);
  RoutingActivationResponse m;
  if (!r.u16(m.testerAddress) || !r.u16(m.entityAddress) || !r.u8(m.code) || !r.u32(m.reserved)) return std::nullopt;
  std::uint32_t oem = 0;
  if (r.u32(oem)) m.oem = oem;
  return m;
}

std::optional<AliveCheckResponse> decodeAliveCheckResponse(ByteView payload) {
  if (payload.size() != 2) return std::nullopt;
  ByteReader r(payload);
  AliveCheckResponse m;
  if (!r.u16(m.sourceAddress)) return std::nullopt;
  return m;
}

// 3 bytes of node type and socket counts; 7 bytes adds the maximum data size.
std::optional<EntityStatusResponse> decodeEntityStatusResponse(ByteView payload) {
  if (payload.size() != 3 && payload.size() != 7) return std::nullopt;
  ByteReader r(payload);
  EntityStatusResponse m;
  if (!r.u8(m.nodeType) || !r.u8(m.maxSockets) || !r.u8(m.openSockets)) return std::nullopt;
  std::uint32_t mds = 0;
  if (r.u32(mds)) m.maxDataSize = mds;
  return m;
}

std::optional<PowerModeResponse> decodePowerModeResponse(ByteView payload) {
  if (payload.size() != 1) return std::nullopt;
  return PowerModeResponse{payload[0]};
}

// Only the two addresses are required, so userData may come back empty; payloadLengthAllowed is
// where a minimum of 5 bytes is enforced.
std::optional<DiagnosticMessage> decodeDiagnosticMessage(ByteView payload) {
  ByteReader r(payload);
  DiagnosticMessage m;
  if (!r.u16(m.sourceAddress) || !r.u16(m.targetAddress)) return std::nullopt;
  m.userData = restBytes(r);
  return m;
}

std::optional<DiagnosticAck> decodeDiagnosticAck(ByteView payload) {
  ByteReader r(payload);
  DiagnosticAck m;
  if (!r.u16(m.sourceAddress) || !r.u16(m.targetAddress) || !r.u8(m.code)) return std::nullopt;
  m.previousData = restBytes(r);
  return m;
}

std::optional<TransmitComParamsRequest> decodeTransmitComParamsRequest(ByteView payload) {
  ByteReader r(payload);
  TransmitComParamsRequest m;
  // After the two addresses the rest must split into whole 32-bit values, otherwise the message is
  // rejected.
  if (!r.u16(m.sourceAddress) || !r.u16(m.targetAddress) || r.left() % 4 != 0) return std::nullopt;
  std::uint32_t v = 0;
  while (r.u32(v)) m.values.push_back(v);
  return m;
}

// A remainder that is not a multiple of 6 is not rejected. wellFormed records it, and the partial
// tail is ignored: 14 bytes after the addresses yield two pairs and wellFormed false.
std::optional<TransmitComParamsAck> decodeTransmitComParamsAck(ByteView payload) {
  ByteReader r(payload);
  TransmitComParamsAck m;
  if (!r.u16(m.sourceAddress) || !r.u16(m.targetAddress)) return std::nullopt;
  m.wellFormed = r.left() % 6 == 0;
  std::uint32_t number = 0;
  std::uint16_t code = 0;
  while (r.left() >= 6 && r.u32(number) && r.u16(code)) {
    m.entries.push_back(number);
    m.entries.push_back(code);
  }
  return m;
}

std::optional<MirrorModeAck> decodeMirrorModeAck(ByteView payload) {
  if (payload.size() != 1) return std::nullopt;
  return MirrorModeAck{payload[0]};
}

// The exact size check guarantees both reads succeed, which is why their results are not tested.
std::optional<ProxyComParamsRequest> decodeProxyComParamsRequest(ByteView payload) {
  if (payload.size() != 4) return std::nullopt;
  ByteReader r(payload);
  ProxyComParamsRequest m;
  r.u16(m.sourceAddress);
  r.u16(m.targetAddress);
  return m;
}

// Each threshold is the running size of the fields up to and including the one it guards: 5 fixed
// bytes, then ip version (6), address (22), value1 (24), value2 (26), block (58) and the URI after
// that. Because the reader moves forward in order, a field that is set implies all earlier ones
// are set. For example, n = 24 sets the ip version, address and value1.
std::optional<ProxyComParamsResponse> decodeProxyComParamsResponse(ByteView payload) {
  ByteReader r(payload);
  ProxyComParamsResponse m;
  if (!r.u16(m.sourceAddress) || !r.u16(m.targetAddress) || !r.u8(m.status)) return std::nullopt;
  const std::size_t n = payload.size();
  std::uint8_t ipv = 0;
  if (n > 5 && r.u8(ipv)) m.ipVersion = ipv;
  std::array<std::uint8_t, 16> addr{};
  if (n > 21 && r.array(addr)) m.ipAddress = addr;
  std::uint16_t v = 0;
  if (n > 23 && r.u16(v)) m.value1 = v;
  if (n > 25 && r.u16(v)) m.value2 = v;
  std::array<std::uint8_t, 32> block{};
  if (n > 57 && r.array(block)) m.block = block;
  // The URI takes every remaining byte as text and has no terminator or length prefix.
  if (n > 58) {
    const Bytes uri = restBytes(r);
    m.serviceRegistryUri = std::string(uri.begin(), uri.end());
  }
  return m;
}

bool isKnownPayloadType(std::uint16_t t) noexcept {
  switch (t) {
    case PayloadType::GenericNack:
    case PayloadType::VehicleIdRequest:
    case PayloadType::VehicleIdRequestEid:
    case PayloadType::VehicleIdRequestVin:
    case PayloadType::VehicleAnnouncement:
    case PayloadType::RoutingActivationRequest:
    case PayloadType::RoutingActivationResponse:
    case PayloadType::AliveCheckRequest:
    case PayloadType::AliveCheckResponse:
    case PayloadType::EntityStatusRequest:
    case PayloadType::EntityStatusResponse:
    case PayloadType::PowerModeRequest:
    case PayloadType::PowerModeResponse:
    case PayloadType::DiagnosticMessage:
    case PayloadType::DiagnosticAck:
    case PayloadType::DiagnosticNack:
    case PayloadType::TransmitComParamsRequest:
    case PayloadType::TransmitComParamsAck:
    case PayloadType::MirrorModeEnable:
    case PayloadType::MirrorModeAck:
    case PayloadType::MirrorModeData:
    case PayloadType::MirrorModeDisable:
    case PayloadType::ProxyComParamsRequest:
    case PayloadType::ProxyComParamsResponse:
      return true;
    default:
      return false;
  }
}

// Types with a fixed layout are held to their exact sizes. Diagnostic messages and acks need the
// two addresses plus at least one more byte.
bool payloadLengthAllowed(std::uint8_t version, std::uint16_t t, std::uint32_t n) noexcept {
  switch (t) {
    case PayloadType::GenericNack:
      return n == 1;
    case PayloadType::VehicleIdRequest:
      return n == 0;
    case PayloadType::VehicleIdRequestEid:
      return n == 6;
    case PayloadType::VehicleIdRequestVin:
      return n == 17;
    case PayloadType::VehicleAnnouncement:
      return n == 32 || n == 33;
    case PayloadType::RoutingActivationRequest:
      return version >= kVersion2012 ? (n == 7 || n == 11) : (n == 8 || n == 12);
    case PayloadType::RoutingActivationResponse:
      return n == 9 || n == 13;
    case PayloadType::AliveCheckRequest:
      return n == 0;
    case PayloadType::AliveCheckResponse:
      return n == 2;
    case PayloadType::EntityStatusRequest:
      return n == 0;
    case PayloadType::EntityStatusResponse:
      return n == 3 || n == 7;
    case PayloadType::PowerModeRequest:
      return n == 0;
    case PayloadType::PowerModeResponse:
      return n == 1;
    case PayloadType::DiagnosticMessage:
      return n >= 5;
    case PayloadType::DiagnosticAck:
    case PayloadType::DiagnosticNack:
      return n >= 5;
    // Payload types not listed here are not length-checked at this point and are left to their
    // decoders.
    default:
      return true;
  }
}

// Writes six upper-case hex pairs separated by colons, 17 characters in all, which is the form
// eidFromText reads back.
std::string eidToText(const Eid& eid) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02X:%02X:%02X:%02X:%02X:%02X", eid[0], eid[1], eid[2], eid[3], eid[4], eid[5]);
  return buf;
}

// Expects exactly "XX:XX:XX:XX:XX:XX" with either letter case. A colon is required after each of
// the first five pairs only.
std::optional<Eid> eidFromText(const std::string& text) {
  if (text.size() != 17) return std::nullopt;
  Eid eid{};
  for (std::size_t i = 0; i < 6; ++i) {
    const std::size_t at = i * 3;
    if (i < 5 && text[at + 2] != ':') return std::nullopt;
    unsigned v = 0;
    for (std::size_t k = 0; k < 2; ++k) {
      const char ch = text[at + k];
      v <<= 4;
      if (ch >= '0' && ch <= '9')
        v |= static_cast<unsigned>(ch - '0');
      else if (ch >= 'a' && ch <= 'f')
        v |= static_cast<unsigned>(ch - 'a' + 10);
      else if (ch >= 'A' && ch <= 'F')
        v |= static_cast<unsigned>(ch - 'A' + 10);
      else
        return std::nullopt;
    }
    eid[i] = static_cast<std::uint8_t>(v);
  }
  return eid;
}

// Stops at the first zero byte, so a zero-padded VIN comes out shorter. Any byte that is not
// printable ASCII shows as '.'.
std::string vinToText(const Vin& vin) {
  std::string s;
  for (const std::uint8_t c : vin) {
    if (c == 0) break;
    s.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '.');
  }
  return s;
}

// Prints at most max bytes, separated by spaces, and appends " ..." when bytes were cut. With max
// 0 and nonempty input the result is only " ...".
std::string hexDump(ByteView bytes, std::size_t max) {
  std::string s;
  char buf[4];
  const std::size_t n = std::min(bytes.size(), max);
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", bytes[i]);
    s += buf;
  }
  if (bytes.size() > max) s += " ...";
  return s;
}

// ---------------------------------------------------------------------------
// StreamFramer

void StreamFramer::append(ByteView bytes) {
  // Once poisoned, incoming bytes are dropped until reset().
  if (m_poisoned || bytes.empty()) return;
  // Fully consumed data is cleared cheaply. Otherwise the consumed prefix is erased only when it
  // is over 4096 bytes and more than half the buffer (m_read 5000 of 8000 bytes, for example), so
  // most appends avoid moving data.
  if (m_read > 0 && m_read == m_data.size()) {
    m_data.clear();
    m_read = 0;
  } else if (m_read > 4096 && m_read * 2 > m_data.size()) {
    m_data.erase(m_data.begin(), m_data.begin() + static_cast<std::ptrdiff_t>(m_read));
    m_read = 0;
  }
  m_data.insert(m_data.end(), bytes.begin(), bytes.end());
}

StreamFramer::Status StreamFramer::next(Frame* out) {
  // Every call after poisoning reports BadVersion, even when a size fault caused it; m_last keeps
  // the header check that actually failed.
  if (m_poisoned) return Status::BadVersion;
  const ByteView view(m_data.data() + m_read, m_data.size() - m_read);
  const HeaderCheck c = checkHeader(view);
  // An incomplete frame consumes nothing, so the same header is checked again after the next
  // append().
  switch (c.result) {
    case FrameResult::Incomplete:
      return Status::NeedMore;
    case FrameResult::BadVersion:
      m_poisoned = true;
      m_last = c;
      return Status::BadVersion;
    case FrameResult::TooLarge:
      m_poisoned = true;
      m_last = c;
      return Status::TooLarge;
    default:
      break;
  }
  // Complete and MoreData both reach this point; with MoreData the bytes after this frame stay for
  // the next call.
  const std::size_t len = kHeaderLength + c.header.payloadLength;
  // A null out still consumes the frame, which lets a caller skip frames without copying them.
  if (out) {
    out->header = c.header;
    out->payload.assign(view.begin() + kHeaderLength, view.begin() + static_cast<std::ptrdiff_t>(len));
  }
  m_read += len;
  return Status::Frame;
}

// The only way out of the poisoned state; it also discards any bytes buffered so far.
void StreamFramer::reset() noexcept {
  m_data.clear();
  m_read = 0;
  m_poisoned = false;
}

}  // namespace kr7::doip
