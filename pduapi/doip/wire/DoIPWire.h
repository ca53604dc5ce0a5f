// DoIP (ISO 13400-2) wire format: the generic header, one plain record per
// payload type, and pure encode/decode functions (bytes in, record or error
// out). Nothing here touches sockets, threads or the log, so the library, the
// vehicle simulator and the fuzzers share one codec.
//
// Every decoder checks the number of bytes it was given before it reads a
// field; a payload shorter than the fixed fields of its type is refused.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kr7::doip {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::size_t kHeaderLength = 8;
inline constexpr std::uint16_t kTcpPort = 13400;
inline constexpr std::uint16_t kUdpDiscoveryPort = 13400;
inline constexpr std::uint16_t kUdpTestEquipmentPort = 13401;
// Largest payload a peer may announce. A UDS message of the largest transfer
// block an entity offers fits many times over; a header announcing more ends
// the TCP connection before anything is allocated for it.
inline constexpr std::uint32_t kMaxPayloadLength = 1u << 20;
// Largest UDP datagram the discovery sockets read.
inline constexpr std::size_t kMaxDatagram = 2048;

// Protocol version bytes.
inline constexpr std::uint8_t kVersion2010 = 0x01;
inline constexpr std::uint8_t kVersion2012 = 0x02;
inline constexpr std::uint8_t kVersion2019 = 0x03;
inline constexpr std::uint8_t kVersionDefault = 0xFF;  // vehicle identification request only

namespace PayloadType {
inline constexpr std::uint16_t GenericNack = 0x0000;
inline constexpr std::uint16_t VehicleIdRequest = 0x0001;
inline constexpr std::uint16_t VehicleIdRequestEid = 0x0002;
inline constexpr std::uint16_t VehicleIdRequestVin = 0x0003;
inline constexpr std::uint16_t VehicleAnnouncement = 0x0004;
inline constexpr std::uint16_t RoutingActivationRequest = 0x0005;
inline constexpr std::uint16_t RoutingActivationResponse = 0x0006;
inline constexpr std::uint16_t AliveCheckRequest = 0x0007;
inline constexpr std::uint16_t AliveCheckResponse = 0x0008;
inline constexpr std::uint16_t EntityStatusRequest = 0x4001;
inline constexpr std::uint16_t EntityStatusResponse = 0x4002;
inline constexpr std::uint16_t PowerModeRequest = 0x4003;
inline constexpr std::uint16_t PowerModeResponse = 0x4004;
inline constexpr std::uint16_t DiagnosticMessage = 0x8001;
inline constexpr std::uint16_t DiagnosticAck = 0x8002;
inline constexpr std::uint16_t DiagnosticNack = 0x8003;
inline constexpr std::uint16_t TransmitComParamsRequest = 0xF001;
inline constexpr std::uint16_t TransmitComParamsAck = 0xF002;
inline constexpr std::uint16_t MirrorModeEnable = 0xF300;
inline constexpr std::uint16_t MirrorModeAck = 0xF301;
inline constexpr std::uint16_t MirrorModeData = 0xF302;
inline constexpr std::uint16_t MirrorModeDisable = 0xF303;
inline constexpr std::uint16_t ProxyComParamsRequest = 0xF400;
inline constexpr std::uint16_t ProxyComParamsResponse = 0xF401;
}  // namespace PayloadType

// Generic header NACK codes.
namespace NackCode {
inline constexpr std::uint8_t IncorrectPattern = 0x00;
inline constexpr std::uint8_t UnknownPayloadType = 0x01;
inline constexpr std::uint8_t MessageTooLarge = 0x02;
inline constexpr std::uint8_t OutOfMemory = 0x03;
inline constexpr std::uint8_t InvalidPayloadLength = 0x04;
}  // namespace NackCode

// Routing activation response codes.
namespace RoutingCode {
inline constexpr std::uint8_t UnknownSourceAddress = 0x00;
inline constexpr std::uint8_t NoFreeSocket = 0x01;
inline constexpr std::uint8_t SourceAddressChanged = 0x02;
inline constexpr std::uint8_t SourceAddressInUse = 0x03;
inline constexpr std::uint8_t MissingAuthentication = 0x04;
inline constexpr std::uint8_t ConfirmationRejected = 0x05;
inline constexpr std::uint8_t UnsupportedActivationType = 0x06;
inline constexpr std::uint8_t TlsRequired = 0x07;
inline constexpr std::uint8_t Activated = 0x10;
inline constexpr std::uint8_t ConfirmationRequired = 0x11;
inline constexpr std::uint8_t NoResources = 0xE0;  // maker-specific
}  // namespace RoutingCode

// Diagnostic message NACK codes.
namespace DiagNackCode {
inline constexpr std::uint8_t InvalidSourceAddress = 0x02;
inline constexpr std::uint8_t UnknownTargetAddress = 0x03;
inline constexpr std::uint8_t MessageTooLarge = 0x04;
inline constexpr std::uint8_t OutOfMemory = 0x05;
inline constexpr std::uint8_t TargetUnreachable = 0x06;
inline constexpr std::uint8_t UnknownNetwork = 0x07;
inline constexpr std::uint8_t TransportProtocolError = 0x08;
}  // namespace DiagNackCode

// True for the version bytes accepted on incoming frames (1, 2 and, as a
// later edition of the standard, 3).
constexpr bool isAcceptedVersion(std::uint8_t v) noexcept { return v >= kVersion2010 && v <= kVersion2019; }

struct Header {
  std::uint8_t version = kVersion2010;
  std::uint8_t inverseVersion = static_cast<std::uint8_t>(~kVersion2010);
  std::uint16_t payloadType = 0;
  std::uint32_t payloadLength = 0;
};

enum class FrameResult {
  Incomplete,  // FRAME_INCOMPLETE: fewer bytes than header + payload
  Complete,    // FRAME_COMPLETE: exactly one frame
  MoreData,    // FRAME_MORE_DATA: one frame and more bytes after it
  BadVersion,  // FRAME_BAD_VERSION: complement wrong or version not accepted
  TooLarge,    // announced payload length above kMaxPayloadLength
  Invalid,     // FRAME_INVALID: unknown payload type or payload refused by its type
};
const char* frameResultName(FrameResult r) noexcept;

struct HeaderCheck {
  FrameResult result = FrameResult::Incomplete;
  Header header{};
  // Why a BadVersion was given: true when the complement did not match.
  bool inconsistentComplement = false;
};

// Checks the header at the start of the given bytes (CheckDoIPHeader).
HeaderCheck checkHeader(ByteView bytes) noexcept;

// Writes a header for the given type and payload length in front of nothing:
// returns 8 bytes.
Bytes encodeHeader(std::uint8_t version, std::uint16_t payloadType, std::uint32_t payloadLength);

// ---------------------------------------------------------------------------
// IP address record: IP version (4 or 6) and 16 address bytes (IPv4 in the
// first 4). IPv6 link-local addresses keep their zone (interface index).
struct IpAddress {
  std::uint32_t ipVersion = 4;
  std::array<std::uint8_t, 16> address{};
  std::uint32_t zone = 0;  // IPv6 scope id; 0 when none

  static IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) noexcept;
  // From a network-order IPv4 address (struct in_addr::s_addr).
  static IpAddress fromInAddr(std::uint32_t networkOrder) noexcept;
  std::uint32_t toInAddr() const noexcept;  // network order; IPv4 only
  // Parses "a.b.c.d", an IPv6 text, or an IPv6 text with "%zone" (name or number).
  static std::optional<IpAddress> parse(const std::string& text);

  // The record's own text form: "%d.%d.%d.%d", eight "%02x%02x" groups joined
  // by ":", or "unknown IP version %d".
  std::string toString() const;
  // Text for socket calls and people: dotted IPv4, compressed IPv6 with "%zone".
  std::string toSocketText() const;

  bool operator==(const IpAddress& o) const noexcept;
};

// ---------------------------------------------------------------------------
// Payload records. Encoders return header + payload; decoders take the
// payload alone (after the 8 header bytes) and return nothing when the
// payload is too short (or, where the standard fixes it, of the wrong length).

using Eid = std::array<std::uint8_t, 6>;
using Gid = std::array<std::uint8_t, 6>;
using Vin = std::array<std::uint8_t, 17>;

struct GenericNack {
  std::uint8_t code = 0;
};

struct VehicleIdRequest {
  enum class Kind { All, ByEid, ByVin } kind = Kind::All;
  Eid eid{};
  Vin vin{};
};

struct VehicleAnnouncement {
  Vin vin{};
  std::uint16_t logicalAddress = 0;
  Eid eid{};
  Gid gid{};
  std::uint8_t furtherAction = 0;
  std::optional<std::uint8_t> syncStatus;  // optional in the standard
};

struct RoutingActivationRequest {
  std::uint16_t sourceAddress = 0;
  std::uint16_t activationType = 0;  // one byte on the wire from version 2 on
  std::uint32_t reserved = 0;
  std::optional<std::uint32_t> oem = 0u;
};

struct RoutingActivationResponse {
  std::uint16_t testerAddress = 0;
  std::uint16_t entityAddress = 0;
  std::uint8_t code = 0;
  std::uint32_t reserved = 0;
  std::optional<std::uint32_t> oem;
};

struct AliveCheckResponse {
  std::uint16_t sourceAddress = 0;
};

struct EntityStatusResponse {
  std::uint8_t nodeType = 0;
  std::uint8_t maxSockets = 0;
  std::uint8_t openSockets = 0;
  std::optional<std::uint32_t> maxDataSize;  // optional in the standard
};

struct PowerModeResponse {
  std::uint8_t powerMode = 0;
};

struct DiagnosticMessage {
  std::uint16_t sourceAddress = 0;
  std::uint16_t targetAddress = 0;
  Bytes userData;
};

// Positive (0x8002) and negative (0x8003) acknowledgement share one layout.
struct DiagnosticAck {
  std::uint16_t sourceAddress = 0;
  std::uint16_t targetAddress = 0;
  std::uint8_t code = 0;
  Bytes previousData;
};

struct TransmitComParamsRequest {
  std::uint16_t sourceAddress = 0;
  std::uint16_t targetAddress = 0;
  std::vector<std::uint32_t> values;  // pairs of ComParam number and value
};

struct TransmitComParamsAck {
  std::uint16_t sourceAddress = 0;
  std::uint16_t targetAddress = 0;
  std::vector<std::uint32_t> entries;  // alternating ComParam number and code
  bool wellFormed = true;              // (payload length - 4) is a multiple of 6
};

struct MirrorModeAck {
  std::uint8_t code = 0;
};

struct ProxyComParamsRequest {
  std::uint16_t sourceAddress = 0;
  std::uint16_t targetAddress = 0;
};

struct ProxyComParamsResponse {
  std::uint16_t sourceAddress = 0;
  std::uint16_t targetAddress = 0;
  std::uint8_t status = 0;
  std::optional<std::uint8_t> ipVersion;
  std::optional<std::array<std::uint8_t, 16>> ipAddress;
  std::optional<std::uint16_t> value1;
  std::optional<std::uint16_t> value2;
  std::optional<std::array<std::uint8_t, 32>> block;
  std::optional<std::string> serviceRegistryUri;
};

inline constexpr std::size_t kProxyUriExpectedMax = 512;

// Encoders (header + payload).
Bytes encodeGenericNack(std::uint8_t version, const GenericNack& m);
Bytes encodeVehicleIdRequest(std::uint8_t version, const VehicleIdRequest& m);
Bytes encodeVehicleAnnouncement(std::uint8_t version, const VehicleAnnouncement& m);
Bytes encodeRoutingActivationRequest(std::uint8_t version, const RoutingActivationRequest& m);
Bytes encodeRoutingActivationResponse(std::uint8_t version, const RoutingActivationResponse& m);
Bytes encodeAliveCheckRequest(std::uint8_t version);
Bytes encodeAliveCheckResponse(std::uint8_t version, const AliveCheckResponse& m);
Bytes encodeEntityStatusRequest(std::uint8_t version);
Bytes encodeEntityStatusResponse(std::uint8_t version, const EntityStatusResponse& m);
Bytes encodePowerModeRequest(std::uint8_t version);
Bytes encodePowerModeResponse(std::uint8_t version, const PowerModeResponse& m);
Bytes encodeDiagnosticMessage(std::uint8_t version, const DiagnosticMessage& m);
Bytes encodeDiagnosticAck(std::uint8_t version, std::uint16_t payloadType, const DiagnosticAck& m);
Bytes encodeTransmitComParamsRequest(std::uint8_t version, const TransmitComParamsRequest& m);
Bytes encodeTransmitComParamsAck(std::uint8_t version, const TransmitComParamsAck& m);
Bytes encodeMirrorModeEnable(std::uint8_t version, ByteView config);
Bytes encodeMirrorModeAck(std::uint8_t version, const MirrorModeAck& m);
Bytes encodeMirrorModeDisable(std::uint8_t version);
Bytes encodeMirrorModeData(std::uint8_t version, ByteView data);
Bytes encodeProxyComParamsRequest(std::uint8_t version, const ProxyComParamsRequest& m);
Bytes encodeProxyComParamsResponse(std::uint8_t version, const ProxyComParamsResponse& m);

// Decoders of the payload alone. The version matters only where the layout
// depends on it (routing activation request).
std::optional<GenericNack> decodeGenericNack(ByteView payload);
std::optional<VehicleIdRequest> decodeVehicleIdRequest(std::uint16_t payloadType, ByteView payload);
std::optional<VehicleAnnouncement> decodeVehicleAnnouncement(ByteView payload);
std::optional<RoutingActivationRequest> decodeRoutingActivationRequest(std::uint8_t version, ByteView payload);
std::optional<RoutingActivationResponse> decodeRoutingActivationResponse(ByteView payload);
std::optional<AliveCheckResponse> decodeAliveCheckResponse(ByteView payload);
std::optional<EntityStatusResponse> decodeEntityStatusResponse(ByteView payload);
std::optional<PowerModeResponse> decodePowerModeResponse(ByteView payload);
std::optional<DiagnosticMessage> decodeDiagnosticMessage(ByteView payload);
std::optional<DiagnosticAck> decodeDiagnosticAck(ByteView payload);
std::optional<TransmitComParamsRequest> decodeTransmitComParamsRequest(ByteView payload);
std::optional<TransmitComParamsAck> decodeTransmitComParamsAck(ByteView payload);
std::optional<MirrorModeAck> decodeMirrorModeAck(ByteView payload);
std::optional<ProxyComParamsRequest> decodeProxyComParamsRequest(ByteView payload);
std::optional<ProxyComParamsResponse> decodeProxyComParamsResponse(ByteView payload);

// Payload length rule of the standard payload types, used by an entity to
// answer NACK code 4: true when the length is allowed for the type (for
// unknown or maker types, always true). Routing activation depends on version.
bool payloadLengthAllowed(std::uint8_t version, std::uint16_t payloadType, std::uint32_t length) noexcept;
bool isKnownPayloadType(std::uint16_t payloadType) noexcept;

// Text helpers used by records and logs.
std::string eidToText(const Eid& eid);                    // "%02X:%02X:%02X:%02X:%02X:%02X"
std::optional<Eid> eidFromText(const std::string& text);  // exactly 17 characters, "%hhx:...:%hhx"
std::string vinToText(const Vin& vin);                    // 17 characters, NULs cut
std::string hexDump(ByteView bytes, std::size_t max = 64);

// ---------------------------------------------------------------------------
// Cutting a TCP byte stream into frames. Bytes are appended as they arrive;
// next() yields one complete frame at a time. A bad header or an announced
// length above the maximum poisons the stream: the position of the next
// frame is lost, and the owner should end the connection.
class StreamFramer {
 public:
  struct Frame {
    Header header;
    Bytes payload;
  };
  enum class Status { NeedMore, Frame, BadVersion, TooLarge };

  void append(ByteView bytes);
  // Takes the next complete frame into *out when Status::Frame.
  Status next(Frame* out);
  std::size_t buffered() const noexcept { return m_data.size() - m_read; }
  bool poisoned() const noexcept { return m_poisoned; }
  // The header check that poisoned the stream.
  const HeaderCheck& lastCheck() const noexcept { return m_last; }
  void reset() noexcept;

 private:
  HeaderCheck m_last{};
  Bytes m_data;
  std::size_t m_read = 0;
  bool m_poisoned = false;
};

}  // namespace kr7::doip
