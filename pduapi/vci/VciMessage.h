// Messages of the VCI message protocol: one message per transport frame.
//
// Byte 0 is the message type, bytes 1-2 the link handle (0xFFFF when no link
// is concerned), every further multi-byte field big-endian. The functions here
// are pure: encoders append one message to a byte vector, decoders take the
// bytes of one message and fill a record or return an error without reading
// past the end. Decoders are strict: a length field that disagrees with the
// bytes received rejects the whole message.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace kr7::vci {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

enum VciMsgType : std::uint8_t {
  VCI_CMD_OPEN = 0,
  VCI_CMD_CLOSE = 1,
  VCI_CMD_REQ = 2,
  VCI_CMD_RESP = 3,
  VCI_CMD_ERR = 4,
  VCI_CMD_PARAM = 5,
  VCI_CMD_IOC = 6,
  VCI_CMD_IOR = 7,
  VCI_CMD_DATA = 8,
  VCI_INFO = 9,
  VCI_CMD_ECHO_REQ = 10,
  VCI_ECHO_RESP = 11,
  VCI_CMD_VEHICLE_ID_REQUEST = 12,
  VCI_CMD_VEHICLE_ID_RESPONSE = 13,
  // Only on the remote desktop channel of the pass-thru back end.
  VCI_CMD_RDP_CLOSE_NOTICE = 14,
  VCI_CMD_J2534_VCI_LOST = 15,
};

// Name for the log: "VCI_CMD_OPEN" ... "VCI_CMD_VEHICLE_ID_RESPONSE"; types 14
// and 15 and every other value give "unknown".
const char* vciMsgTypeName(std::uint8_t type) noexcept;

inline constexpr std::uint16_t kVciNoLink = 0xFFFF;
inline constexpr std::uint32_t kVciHcopSyncAnswer = 0xFFFFFFFFu;  // answers a synchronous link request
inline constexpr std::uint32_t kVciHcopLinkEvent = 0xFFFFFFFEu;   // link event not tied to a ComPrimitive
inline constexpr std::uint32_t kVciNoTimestamp = 0xFFFFFFFFu;
inline constexpr std::uint8_t kVciNoPin = 255;
inline constexpr std::uint8_t kVciNoChannel = 255;

// Fixed sizes and limits.
inline constexpr std::size_t kVciHeaderSize = 3;
inline constexpr std::size_t kVciOpenSize = 15;
inline constexpr std::size_t kVciReqHeaderSize = 30;
inline constexpr std::size_t kVciRespHeaderSize = 35;
inline constexpr std::size_t kVciErrSize = 13;
inline constexpr std::size_t kVciParamHeaderSize = 12;
inline constexpr std::size_t kVciIocSize = 12;
inline constexpr std::size_t kVciIorSize = 12;
inline constexpr std::size_t kVciDataHeaderSize = 8;
inline constexpr std::size_t kVciInfoHeaderSize = 10;
inline constexpr std::size_t kVciVehicleIdRequestHeaderSize = 19;
inline constexpr std::size_t kVciVehicleIdResponseHeaderSize = 12;
inline constexpr std::size_t kVciExpectedResponseHeaderSize = 13;
inline constexpr std::size_t kVciRawCanSlotSize = 77;
inline constexpr std::size_t kVciRawCanSlotHeaderSize = 13;
inline constexpr std::size_t kVciFilterRecordSize = 36;
inline constexpr std::size_t kVciFilterBytes = 12;
inline constexpr std::size_t kVciMaxHeaderBytes = 4;
inline constexpr std::size_t kVciMaxFooterBytes = 1;

// Every decoder refuses more than this many entries in a counted list, so a
// forged count cannot make the reader reserve much memory before its bytes
// are found missing.
inline constexpr std::uint32_t kVciMaxListEntries = 65536;

enum class VciStatus : int {
  Ok = 0,
  Truncated,  // fewer bytes than the fields or a length field need
  BadLength,  // a length field disagrees with the bytes received, or trailing bytes
  WrongType,  // byte 0 is not the type the decoder handles
  BadValue,   // a field value the format does not allow
  TooLarge,   // a value does not fit its field (encoders) or exceeds a limit
};
const char* vciStatusName(VciStatus s) noexcept;

// ---------------------------------------------------------------- records

// VCI_CMD_OPEN flags.
inline constexpr std::uint8_t kVciOpenRawMode = 0x01;
inline constexpr std::uint8_t kVciOpenObdOnCan = 0x02;
inline constexpr std::uint8_t kVciOpenHighSpeedCan = 0x04;

struct VciOpen {
  std::uint16_t hCll = 0;
  std::uint8_t pin1 = kVciNoPin;
  std::uint8_t pin2 = kVciNoPin;
  std::uint8_t flags = 0;
  std::uint8_t channel = kVciNoChannel;
  std::uint32_t busType = 0;
  std::uint32_t protocol = 0;
  bool operator==(const VciOpen&) const = default;
};

// The 3-byte VCI_CMD_OPEN that the remote side of the pass-thru channel sends
// first; byte 1 is 0 when its device is present.
struct VciRemoteOpen {
  std::uint8_t state = 0;
  std::uint8_t reserved = 0;
  bool operator==(const VciRemoteOpen&) const = default;
};

// Header-only messages: VCI_CMD_CLOSE, VCI_CMD_ECHO_REQ, VCI_ECHO_RESP and the
// two remote-channel notices (14, 15).
struct VciShort {
  std::uint8_t type = VCI_CMD_CLOSE;
  std::uint16_t hCll = 0;
  bool operator==(const VciShort&) const = default;
};

// VCI_CMD_REQ request flags.
inline constexpr std::uint8_t kVciReqTempParams = 0x01;
inline constexpr std::uint8_t kVciReqSuppressPosResp = 0x02;
inline constexpr std::uint8_t kVciReqTxFlag100 = 0x04;

struct VciExpectedResponse {
  std::uint8_t responseType = 0;
  std::uint32_t acceptanceId = 0;
  Bytes mask;  // mask and pattern have the same length M
  Bytes pattern;
  std::vector<std::uint32_t> uniqueRespIds;
  bool operator==(const VciExpectedResponse&) const = default;
};

struct VciRequest {
  std::uint16_t hCll = 0;
  std::uint32_t hCoP = 0;
  std::uint32_t time = 0;  // control-data Time times ten
  std::int32_t numSendCycles = 0;
  std::int32_t numReceiveCycles = 0;
  std::uint8_t flags = 0;
  std::uint8_t copType = 0;  // low byte of the PDU_COPT_* value
  Bytes data;
  Bytes tempParams;  // application block, transport block, optional URID count and table
  std::vector<VciExpectedResponse> expected;
  bool operator==(const VciRequest&) const = default;
};

// VCI_CMD_RESP receive flags and the result flags they stand for.
inline constexpr std::uint8_t kVciRxFlag100 = 0x01;
inline constexpr std::uint8_t kVciRxFlag20000 = 0x02;
inline constexpr std::uint8_t kVciRxFlag80000000 = 0x04;
std::uint32_t vciResultFlags(std::uint8_t rxFlags) noexcept;

struct VciResponse {
  std::uint16_t hCll = 0;
  std::uint32_t hCoP = 0;
  std::uint32_t uniqueRespId = 0;
  std::uint32_t acceptanceId = 0;
  std::uint32_t txDoneTime = 0;
  std::uint32_t startMsgTime = 0;
  std::uint8_t rxFlags = 0;
  std::uint8_t numHeaderBytes = 0;  // 0..4
  std::array<std::uint8_t, 4> header{};
  std::uint8_t numFooterBytes = 0;  // 0..1
  std::uint8_t footer = 0;
  Bytes data;  // result data, or the raw CAN slot list on a raw CAN link
  bool operator==(const VciResponse&) const = default;
};

// One frame of a raw CAN response (a 77-byte slot of VciResponse::data).
inline constexpr std::uint32_t kVciCanId29Bit = 0x80000000u;
inline constexpr std::size_t kVciMaxCanData = kVciRawCanSlotSize - kVciRawCanSlotHeaderSize;  // 64

struct VciCanSlot {
  std::uint32_t timestamp = 0;
  std::uint32_t acceptanceId = 0;
  std::uint32_t canId = 0;  // bit 31 set for a 29-bit identifier
  Bytes data;               // up to 64 bytes
  bool operator==(const VciCanSlot&) const = default;
};

// Acknowledgement and error codes with a meaning of their own.
inline constexpr std::uint16_t kVciAckPositive = 0;
inline constexpr std::uint16_t kVciAckQueueFull = 30;
inline constexpr std::uint16_t kVciAckExecuting = 201;
inline constexpr std::uint16_t kVciAckWaiting = 202;
inline constexpr std::uint16_t kVciAckStartOfMessage = 203;
inline constexpr std::uint16_t kVciAckTxDone = 204;
inline constexpr std::uint16_t kVciAckTimingChange = 205;
inline constexpr std::uint16_t kVciAckLinkResult = 206;

struct VciErr {
  std::uint16_t hCll = 0;
  std::uint32_t hCoP = kVciHcopSyncAnswer;
  std::uint32_t timestamp = kVciNoTimestamp;
  std::uint16_t code = 0;
  bool operator==(const VciErr&) const = default;
};

enum VciParamKind : std::uint8_t {
  kVciParamAppTransport = 0,  // host -> VCI: application block then transport block
  kVciParamPhysical = 1,      // host -> VCI: physical block
  kVciParamUridTable = 2,     // host -> VCI: count byte, then the URID table
  kVciParamRestoreAppTp = 4,  // host -> VCI empty (restore); VCI -> host values in force
  kVciParamRestorePhys = 5,   // likewise for the physical block
  kVciParamValueReport = 6,   // VCI -> host: {ComParamId, value} pairs
};

struct VciParam {
  std::uint16_t hCll = 0;
  std::uint32_t hCoP = kVciHcopSyncAnswer;
  std::uint8_t kind = 0;
  Bytes data;
  bool operator==(const VciParam&) const = default;
};

struct VciParamValue {
  std::uint32_t comParamId = 0;
  std::uint32_t value = 0;
  bool operator==(const VciParamValue&) const = default;
};

// Firmware IoCtl codes of the VCI_CMD_IOC code byte that are not D-PDU API IoCtls.
inline constexpr std::uint8_t kVciIocReadVersion = 128;
inline constexpr std::uint8_t kVciIocCancelCop = 129;
inline constexpr std::uint8_t kVciIocSetClock = 131;
inline constexpr std::uint8_t kVciIocReadSerial = 132;
inline constexpr std::uint8_t kVciIocModuleSettings = 133;
inline constexpr std::uint8_t kVciIocGetEthSwitch = 134;
inline constexpr std::uint32_t kVciIorFailed = 0xFFFFFFFEu;  // value 1 meaning "failed"

struct VciIoc {
  std::uint16_t hCll = kVciNoLink;
  std::uint8_t code = 0;
  std::uint32_t input1 = 0;
  std::uint32_t input2 = 0;
  bool operator==(const VciIoc&) const = default;
};

struct VciIor {
  std::uint16_t hCll = kVciNoLink;
  std::uint8_t code = 0;
  std::uint32_t value1 = 0;
  std::uint32_t value2 = 0;
  bool operator==(const VciIor&) const = default;
};

inline constexpr std::uint8_t kVciDataMsgFilters = 0;

struct VciData {
  std::uint16_t hCll = 0;
  std::uint8_t subCommand = kVciDataMsgFilters;
  Bytes data;
  bool operator==(const VciData&) const = default;
};

struct VciFilter {
  std::uint32_t filterType = 0;
  std::uint32_t filterNumber = 0;
  std::uint32_t compareSize = 0;
  std::array<std::uint8_t, kVciFilterBytes> mask{};
  std::array<std::uint8_t, kVciFilterBytes> pattern{};
  bool operator==(const VciFilter&) const = default;
};

struct VciInfo {
  std::uint8_t unused = 0;   // byte 1
  std::uint32_t value = 0;   // bytes 2-5
  std::uint32_t timeUs = 0;  // bytes 6-9
  std::string text;          // zero-terminated on the wire
  bool operator==(const VciInfo&) const = default;
};

struct VciIpAddress {
  std::uint8_t family = 4;               // 4 or 6
  std::array<std::uint8_t, 16> bytes{};  // the first 4 for IPv4
  bool operator==(const VciIpAddress&) const = default;
};

struct VciVehicleIdRequest {
  std::uint64_t token = 0;  // opaque, echoed by the VCI
  std::uint32_t timeoutMs = 0;
  Bytes doipRequest;
  std::vector<VciIpAddress> targets;
  bool operator==(const VciVehicleIdRequest&) const = default;
};

enum VciVehicleIdResult : std::uint8_t {
  kVciVehIdFailed = 2,
  kVciVehIdMessage = 3,
  kVciVehIdFinished = 4,
  kVciVehIdNotSupported = 5,
};

struct VciVehicleIdResponse {
  std::uint64_t token = 0;  // 0 for an announcement that answers no request
  std::uint8_t result = 0;
  Bytes doipMessage;
  bool hasSender = false;
  VciIpAddress sender;
  bool operator==(const VciVehicleIdResponse&) const = default;
};

// ---------------------------------------------------------------- header access

inline std::uint16_t vciGet16(const std::uint8_t* p) noexcept { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
inline std::uint32_t vciGet32(const std::uint8_t* p) noexcept {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Type byte and link handle of a message, if it has them.
bool vciPeekType(ByteView msg, std::uint8_t& type) noexcept;
bool vciPeekLinkHandle(ByteView msg, std::uint16_t& hCll) noexcept;

// ---------------------------------------------------------------- encoders
// Each appends one message to out and returns Ok, or an error and leaves out
// as it was.

VciStatus encodeOpen(const VciOpen& m, Bytes& out);
VciStatus encodeRemoteOpen(const VciRemoteOpen& m, Bytes& out);
VciStatus encodeShort(const VciShort& m, Bytes& out);
VciStatus encodeRequest(const VciRequest& m, Bytes& out);
VciStatus encodeResponse(const VciResponse& m, Bytes& out);
VciStatus encodeErr(const VciErr& m, Bytes& out);
VciStatus encodeParam(const VciParam& m, Bytes& out);
// The host's restore request (kind 4 or 5): a 13-byte message whose length
// field is 0, the last byte a zero pad.
VciStatus encodeParamRestore(std::uint16_t hCll, std::uint32_t hCoP, std::uint8_t kind, Bytes& out);
VciStatus encodeIoc(const VciIoc& m, Bytes& out);
VciStatus encodeIor(const VciIor& m, Bytes& out);
VciStatus encodeData(const VciData& m, Bytes& out);
VciStatus encodeInfo(const VciInfo& m, Bytes& out);
VciStatus encodeVehicleIdRequest(const VciVehicleIdRequest& m, Bytes& out);
VciStatus encodeVehicleIdResponse(const VciVehicleIdResponse& m, Bytes& out);

// Data parts.
VciStatus encodeCanSlot(const VciCanSlot& slot, Bytes& out);                     // one 77-byte slot
VciStatus encodeFilter(const VciFilter& filter, Bytes& out);                     // one 36-byte record
VciStatus encodeParamValues(std::span<const VciParamValue> values, Bytes& out);  // kind 6 data
// Kind 2 data (and the tail of a kind 4 report): count byte, then the table.
VciStatus encodeUridTable(std::uint8_t count, ByteView table, Bytes& out);

// ---------------------------------------------------------------- decoders

VciStatus decodeOpen(ByteView msg, VciOpen& out);
VciStatus decodeRemoteOpen(ByteView msg, VciRemoteOpen& out);
VciStatus decodeShort(ByteView msg, VciShort& out);  // any header-only type
VciStatus decodeRequest(ByteView msg, VciRequest& out);
VciStatus decodeResponse(ByteView msg, VciResponse& out);
VciStatus decodeErr(ByteView msg, VciErr& out);
// Accepts the 13-byte restore form (kind 4 or 5, length 0, one pad byte).
VciStatus decodeParam(ByteView msg, VciParam& out);
VciStatus decodeIoc(ByteView msg, VciIoc& out);
VciStatus decodeIor(ByteView msg, VciIor& out);
VciStatus decodeData(ByteView msg, VciData& out);
VciStatus decodeInfo(ByteView msg, VciInfo& out);
VciStatus decodeVehicleIdRequest(ByteView msg, VciVehicleIdRequest& out);
VciStatus decodeVehicleIdResponse(ByteView msg, VciVehicleIdResponse& out);

// Data parts. The slot list must be whole 77-byte slots; each slot's length
// byte must lie in 13..77.
VciStatus decodeCanSlots(ByteView slots, std::vector<VciCanSlot>& out);
VciStatus decodeFilters(ByteView data, std::vector<VciFilter>& out);
VciStatus decodeParamValues(ByteView data, std::vector<VciParamValue>& out);

// ---------------------------------------------------------------- any message

using VciMessage = std::variant<VciOpen, VciRemoteOpen, VciShort, VciRequest, VciResponse, VciErr, VciParam, VciIoc,
                                VciIor, VciData, VciInfo, VciVehicleIdRequest, VciVehicleIdResponse>;

// Decodes by the type byte. A 3-byte VCI_CMD_OPEN is the remote channel's form.
VciStatus decodeMessage(ByteView msg, VciMessage& out);
VciStatus encodeMessage(const VciMessage& m, Bytes& out);

// One line describing the message for the log, e.g.
// "VCI_CMD_OPEN hCll=12 pins=6,14 flags=0x04 channel=0 bus=0 protocol=2".
// Data bytes are shown in hex, cut after maxDataBytes.
std::string describeMessage(const VciMessage& m, std::size_t maxDataBytes = 32);

}  // namespace kr7::vci
