/*
 * Turns DoIP protocol messages into bytes for sending and bytes into typed message objects on
 * receipt. Each sent-message class recomputes its payload length and then hands its fields to the
 * matching DoIPWire encoder. Incoming data reaches the received-message classes through two entry
 * points. ParseDoIPFrame checks the header of the bytes available, picks a message class by
 * payload type and lets it parse. DoIPRxBuffer uses the same parser for each frame its stream
 * framer cuts from a TCP byte stream.
 */
#include "pduapi/doip/DoIPMessages.h"

#include <time.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "pduapi/core/CLog.h"
#include "pduapi/doip/wire/DoIPErrors.h"

namespace kr7 {

namespace PT = doip::PayloadType;

// The monotonic clock does not jump when the wall clock is set, so differences between time stamps
// stay valid; 2 s and 500000 ns give 2000500 µs.
std::uint64_t doIPNowMicros() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

// ---------------------------------------------------------------------------
// Sent messages

std::uint32_t CVehicleIDTxMsg::setup(const VehicleIdRequestInput& in, int configuredVersion) {
  // Cleared first so that calling setup again on the same object replaces the destination list
  // instead of adding to it.
  m_destinations.clear();
  for (const DoIPIpAddress& d : in.destinations) {
    DoIPIpAddress copy;
    copy.ipVersion = d.ipVersion;
    // Only 4 address bytes are copied for IPv4; any other version is treated as a 16-byte address.
    const std::size_t n = d.ipVersion == 4 ? 4 : 16;
    std::memcpy(copy.address.data(), d.address.data(), n);
    copy.zone = d.zone;
    m_destinations.push_back(copy);
  }
  // Only whether a discovery time was given is kept, not its value.
  m_discoveryTime = in.discoveryTimeMs != 0;
  // A configured version of 2 sends the default version; every other setting sends the 2010
  // version.
  setProtocolVersion(configuredVersion == 2 ? doip::kVersionDefault : doip::kVersion2010);
  // Resetting the request clears any VIN or EID left from an earlier setup. Without preselection
  // the plain request payload type stays in effect.
  m_request = doip::VehicleIdRequest{};
  m_payloadType = PT::VehicleIdRequest;
  if (in.preselectionMode == 1) {
    // A VIN is taken as raw text of at most 17 bytes. A shorter one fills the start of the field,
    // and the remaining bytes keep the values from the reset above.
    if (!in.preselectionValue || in.preselectionValue->size() > 17) {
      KLOG_ERROR("Invalid VIN format: %s",
                 in.preselectionValue ? printableText(*in.preselectionValue).c_str() : "(null)");
      return doip::kErrInvalidParameters;
    }
    std::memcpy(m_request.vin.data(), in.preselectionValue->data(), in.preselectionValue->size());
    m_request.kind = doip::VehicleIdRequest::Kind::ByVin;
    m_payloadType = PT::VehicleIdRequestVin;
  } else if (in.preselectionMode == 2) {
    // A missing value and text that eidFromText cannot convert both end as an invalid parameter.
    const auto eid = in.preselectionValue ? doip::eidFromText(*in.preselectionValue) : std::nullopt;
    if (!eid) {
      KLOG_ERROR("Invalid EID format: %s",
                 in.preselectionValue ? printableText(*in.preselectionValue).c_str() : "(null)");
      return doip::kErrInvalidParameters;
    }
    m_request.eid = *eid;
    m_request.kind = doip::VehicleIdRequest::Kind::ByEid;
    m_payloadType = PT::VehicleIdRequestEid;
  }
  // Preselection mode 0 and any unknown mode fall through to here and send the request without VIN
  // or EID.
  m_payloadLength = GetPayloadLength();
  return doip::kOk;
}

// The payload is 17 bytes for a VIN, 6 for an EID and empty for a request to all entities.
std::uint32_t CVehicleIDTxMsg::GetPayloadLength() const {
  switch (m_request.kind) {
    case doip::VehicleIdRequest::Kind::ByVin:
      return 17;
    case doip::VehicleIdRequest::Kind::ByEid:
      return 6;
    case doip::VehicleIdRequest::Kind::All:
      break;
  }
  return 0;
}

Bytes CVehicleIDTxMsg::Serialize() {
  m_payloadLength = GetPayloadLength();
  return doip::encodeVehicleIdRequest(m_version, m_request);
}

std::uint32_t CRoutingTxMsg::GetPayloadLength() const {
  // Version 2 and later carry a one-byte activation type.
  return (m_version >= doip::kVersion2012 && m_version != doip::kVersionDefault) ? 11 : 12;
}

Bytes CRoutingTxMsg::Serialize() {
  m_payloadLength = GetPayloadLength();
  return doip::encodeRoutingActivationRequest(m_version, m_msg);
}

Bytes CAliveCheckTxMsg::Serialize() { return doip::encodeAliveCheckResponse(m_version, m_msg); }

// These requests carry no payload, so only a header announcing length 0 is produced.
Bytes CGenericTxMsg::Serialize() { return doip::encodeHeader(m_version, m_payloadType, 0); }

Bytes CDiagnosticTxMsg::Serialize() {
  m_payloadLength = GetPayloadLength();
  return doip::encodeDiagnosticMessage(m_version, m_msg);
}

Bytes CTransmitComParamsTxMsg::Serialize() {
  m_payloadLength = GetPayloadLength();
  return doip::encodeTransmitComParamsRequest(m_version, m_msg);
}

Bytes CMirrorModeEnableTxMsg::Serialize() {
  m_payloadLength = GetPayloadLength();
  return doip::encodeMirrorModeEnable(m_version, m_config);
}

Bytes CProxyComParamsTxMsg::Serialize() { return doip::encodeProxyComParamsRequest(m_version, m_msg); }

// ---------------------------------------------------------------------------
// Received messages

bool ARxMessage::Parse(ByteView frame) {
  // MoreData is accepted because the buffer may hold bytes of the next frame. The payload is cut
  // to the announced length, so trailing bytes are ignored.
  const doip::HeaderCheck c = doip::checkHeader(frame);
  if (c.result != doip::FrameResult::Complete && c.result != doip::FrameResult::MoreData) return false;
  m_header = c.header;
  // Set on every successful header check, even when the payload later fails to parse.
  m_timestamp = doIPNowMicros();
  return parsePayload(frame.subspan(doip::kHeaderLength, c.header.payloadLength));
}

bool CDoIPHeaderNACKRxMsg::parsePayload(ByteView payload) {
  auto m = doip::decodeGenericNack(payload);
  // The payload must be exactly one byte even when the decoder accepts it.
  if (!m || payload.size() != 1) return false;
  m_msg = *m;
  return true;
}

// Builds an announcement that did not come from a frame, filling the header so the object looks
// like a received one. Its payload length is 33 with a sync status and 32 without.
CAnnounceRxMsg::CAnnounceRxMsg(const doip::VehicleAnnouncement& a, std::uint8_t version) : m_msg(a) {
  m_header.version = version;
  m_header.inverseVersion = static_cast<std::uint8_t>(~version);
  m_header.payloadType = PT::VehicleAnnouncement;
  m_header.payloadLength = a.syncStatus ? 33 : 32;
  m_timestamp = doIPNowMicros();
}

bool CAnnounceRxMsg::parsePayload(ByteView payload) {
  auto m = doip::decodeVehicleAnnouncement(payload);
  if (!m) return false;
  m_msg = *m;
  return true;
}

std::string CAnnounceRxMsg::getLogicalAddressText() const {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%04X", m_msg.logicalAddress);
  return buf;
}

// The IP address record counts too, so the same entity announced from two addresses compares as
// two entities.
bool CAnnounceRxMsg::sameEntity(const CAnnounceRxMsg& o) const noexcept {
  return m_msg.vin == o.m_msg.vin && m_msg.logicalAddress == o.m_msg.logicalAddress && m_msg.eid == o.m_msg.eid &&
         m_msg.gid == o.m_msg.gid && m_ip == o.m_ip;
}

bool CRoutingRxMsg::parsePayload(ByteView payload) {
  auto m = doip::decodeRoutingActivationResponse(payload);
  if (!m) return false;
  m_msg = *m;
  return true;
}

void CEntityStatusData::getValues(std::uint32_t out[4]) const noexcept {
  out[0] = m_msg.nodeType;
  out[1] = m_msg.maxSockets;
  out[2] = m_msg.openSockets;
  // A response without the optional maximum data size reports 0 in the fourth slot.
  out[3] = m_msg.maxDataSize.value_or(0);
}

bool CEntityStatusData::parsePayload(ByteView payload) {
  auto m = doip::decodeEntityStatusResponse(payload);
  if (!m) return false;
  m_msg = *m;
  return true;
}

bool CMirrorModeAckRxMsg::parsePayload(ByteView payload) {
  // Any length other than one byte rejects the message.
  if (payload.size() != 1) return false;
  m_code = payload[0];
  return true;
}

bool CDiagnosticRxMsg::parsePayload(ByteView payload) {
  auto m = doip::decodeDiagnosticMessage(payload);
  if (!m) return false;
  m_msg = std::move(*m);
  return true;
}

bool CDiagnosticACKRxMsg::parsePayload(ByteView payload) {
  auto m = doip::decodeDiagnosticAck(payload);
  if (!m) return false;
  m_msg = std::move(*m);
  return true;
}

bool CTransmitComParamsRxMsg::parsePayload(ByteView payload) {
  auto m = doip::decodeTransmitComParamsAck(payload);
  if (!m) return false;
  m_msg = std::move(*m);
  return true;
}

bool CProxyComParamsRxMsg::parsePayload(ByteView payload) {
  auto m = doip::decodeProxyComParamsResponse(payload);
  if (!m) return false;
  // A URI above the expected maximum is only logged; the response is still accepted whole.
  if (m->serviceRegistryUri && m->serviceRegistryUri->size() > doip::kProxyUriExpectedMax) {
    KLOG_WARNING("ServiceRegistryURI longer:%d than expected 512", static_cast<int>(m->serviceRegistryUri->size()));
  }
  m_msg = std::move(*m);
  return true;
}

// ---------------------------------------------------------------------------
// Frame parser

namespace {

// A payload type not listed here yields null, which ParseDoIPFrame reports as an invalid frame.
RxMessagePtr CreateRxMessage(std::uint16_t payloadType) {
  switch (payloadType) {
    case PT::GenericNack:
      return std::make_shared<CDoIPHeaderNACKRxMsg>();
    case PT::VehicleAnnouncement:
      return std::make_shared<CAnnounceRxMsg>();
    case PT::RoutingActivationResponse:
      return std::make_shared<CRoutingRxMsg>();
    case PT::AliveCheckRequest:
      return std::make_shared<CAliveCheckRxMsg>();
    case PT::EntityStatusResponse:
      return std::make_shared<CEntityStatusData>();
    // The power mode response is also a single byte, so it shares the mirror mode acknowledge
    // class.
    case PT::PowerModeResponse:
    case PT::MirrorModeAck:
      return std::make_shared<CMirrorModeAckRxMsg>();
    case PT::DiagnosticMessage:
      return std::make_shared<CDiagnosticRxMsg>();
    case PT::DiagnosticAck:
      return std::make_shared<CDiagnosticACKRxMsg>();
    case PT::DiagnosticNack:
      return std::make_shared<CDiagnosticNACKRxMsg>();
    case PT::TransmitComParamsAck:
      return std::make_shared<CTransmitComParamsRxMsg>();
    case PT::MirrorModeData:
      return std::make_shared<CMirrorModeDataRxMsg>();
    case PT::ProxyComParamsResponse:
      return std::make_shared<CProxyComParamsRxMsg>();
    default:
      return nullptr;
  }
}

// Only version and length failures are logged; other header results pass silently.
void LogBadHeader(const doip::HeaderCheck& c) {
  if (c.result == doip::FrameResult::BadVersion) {
    if (c.inconsistentComplement) {
      KLOG_WARNING("inconsistent DoIP protocol version %d, complement expected=0x%02x, received=0x%02x)",
                   c.header.version, static_cast<std::uint8_t>(~c.header.version), c.header.inverseVersion);
    } else {
      KLOG_WARNING("DoIP protocol version of incoming message not supported (Protocol version=%d)", c.header.version);
    }
  } else if (c.result == doip::FrameResult::TooLarge) {
    KLOG_WARNING("DoIP payload length %u above maximum %u (payload type 0x%04X)", c.header.payloadLength,
                 doip::kMaxPayloadLength, c.header.payloadType);
  }
}

}  // namespace

ParsedFrame ParseDoIPFrame(ByteView available) {
  ParsedFrame out;
  const doip::HeaderCheck c = doip::checkHeader(available);
  out.result = c.result;
  if (c.result != doip::FrameResult::Complete && c.result != doip::FrameResult::MoreData) {
    LogBadHeader(c);
    return out;
  }
  out.payloadType = c.header.payloadType;
  // Header plus payload, e.g. a payload length of 5 occupies 8 + 5 = 13 bytes; callers use it to
  // advance past the frame.
  out.occupied = doip::kHeaderLength + c.header.payloadLength;
  RxMessagePtr msg;
  // A failed allocation is treated like an unknown type, so the frame is marked invalid instead of
  // the exception leaving the parser.
  try {
    msg = CreateRxMessage(c.header.payloadType);
  } catch (const std::bad_alloc&) {
    msg = nullptr;
  }
  // The message sees only this frame's bytes. On failure, result becomes Invalid while occupied
  // still gives the frame's length.
  if (!msg || !msg->Parse(available.first(out.occupied))) {
    out.result = doip::FrameResult::Invalid;
    return out;
  }
  out.message = std::move(msg);
  return out;
}

RxMessagePtr DoIPRxBuffer::makeMessage(const doip::StreamFramer::Frame& f) {
  // The framer delivers header fields and payload apart, so the header bytes are rebuilt in front
  // of the payload to reuse ParseDoIPFrame unchanged.
  Bytes frame = doip::encodeHeader(f.header.version, f.header.payloadType, f.header.payloadLength);
  frame.insert(frame.end(), f.payload.begin(), f.payload.end());
  ParsedFrame p = ParseDoIPFrame(frame);
  if (!p.message) {
    // The frame's length is known, so only this frame is dropped; the stream
    // position stays right for the frames after it.
    KLOG_ERROR("Failed to Parse incoming rawdata (payload type 0x%04X, payload length %u)", f.header.payloadType,
               f.header.payloadLength);
  }
  return p.message;
}

// The framer's last header check shows why the stream was rejected; a version mismatch gets an
// extra error line.
void DoIPRxBuffer::reportPoisoned(doip::StreamFramer::Status st) {
  LogBadHeader(m_framer.lastCheck());
  if (st == doip::StreamFramer::Status::BadVersion) {
    KLOG_ERROR("Protocol Version and Inverse Protocol version missmatch");
  }
}

}  // namespace kr7
