// The DoIP message objects the library exchanges: one class per payload type
// it sends (ATxMessage family) or receives (ARxMessage family), the frame
// parser that turns bytes into a received message, and the vehicle
// identification request built from the application's IOCTL input.
//
// The byte layouts live in DoIPWire; these classes carry the header fields,
// the receive time stamp and the sharing (received messages are shared by the
// socket's dispatch and every waiting requester).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pduapi/doip/wire/DoIPWire.h"

namespace kr7 {

using doip::Bytes;
using doip::ByteView;
using DoIPIpAddress = doip::IpAddress;

// ---------------------------------------------------------------------------
// Sent messages

class ATxMessage {
 public:
  explicit ATxMessage(std::uint16_t payloadType) : m_payloadType(payloadType) {}
  virtual ~ATxMessage() = default;

  // Header and payload; the payload length is recomputed first.
  virtual Bytes Serialize() = 0;
  virtual std::uint32_t GetPayloadLength() const = 0;

  void setProtocolVersion(std::uint8_t version) noexcept {
    m_version = version;
    m_inverseVersion = static_cast<std::uint8_t>(~version);
  }
  std::uint8_t getProtocolVersion() const noexcept { return m_version; }
  std::uint16_t GetPayloadType() const noexcept { return m_payloadType; }

 protected:
  std::uint8_t m_version = doip::kVersion2010;
  std::uint8_t m_inverseVersion = static_cast<std::uint8_t>(~doip::kVersion2010);
  std::uint16_t m_payloadType;
  std::uint32_t m_payloadLength = 0;
};

// Input of a vehicle identification request (PDU_IT_IO_VEHICLE_ID_REQUEST).
struct VehicleIdRequestInput {
  std::uint32_t preselectionMode = 0;  // 0 none, 1 VIN, 2 EID
  std::optional<std::string> preselectionValue;
  std::uint32_t combinationMode = 0;
  std::uint32_t discoveryTimeMs = 0;
  std::vector<DoIPIpAddress> destinations;
};

class CVehicleIDTxMsg : public ATxMessage {
 public:
  CVehicleIDTxMsg() : ATxMessage(doip::PayloadType::VehicleIdRequest) {}
  // Takes the request input; configuredVersion is the DoIPProtocolVersion
  // setting (2 sends the default version 0xFF). Returns 0 or
  // PDU_ERR_INVALID_PARAMETERS.
  std::uint32_t setup(const VehicleIdRequestInput& in, int configuredVersion);
  Bytes Serialize() override;
  std::uint32_t GetPayloadLength() const override;

  const std::vector<DoIPIpAddress>& destinations() const noexcept { return m_destinations; }
  bool hasDiscoveryTime() const noexcept { return m_discoveryTime; }
  const doip::VehicleIdRequest& request() const noexcept { return m_request; }

 private:
  doip::VehicleIdRequest m_request;
  std::vector<DoIPIpAddress> m_destinations;
  bool m_discoveryTime = false;
};

class CRoutingTxMsg : public ATxMessage {
 public:
  CRoutingTxMsg(std::uint16_t sourceAddress, std::uint16_t activationType)
      : ATxMessage(doip::PayloadType::RoutingActivationRequest) {
    m_msg.sourceAddress = sourceAddress;
    m_msg.activationType = activationType;
  }
  Bytes Serialize() override;
  std::uint32_t GetPayloadLength() const override;

 private:
  doip::RoutingActivationRequest m_msg;
};

class CAliveCheckTxMsg : public ATxMessage {
 public:
  explicit CAliveCheckTxMsg(std::uint16_t sourceAddress) : ATxMessage(doip::PayloadType::AliveCheckResponse) {
    m_msg.sourceAddress = sourceAddress;
  }
  Bytes Serialize() override;
  std::uint32_t GetPayloadLength() const override { return 2; }

 private:
  doip::AliveCheckResponse m_msg;
};

// Requests without payload: entity status (0x4001), power mode (0x4003),
// mirror mode disable (0xF303).
class CGenericTxMsg : public ATxMessage {
 public:
  explicit CGenericTxMsg(std::uint16_t payloadType) : ATxMessage(payloadType) {}
  Bytes Serialize() override;
  std::uint32_t GetPayloadLength() const override { return 0; }
};

class CMirrorModeDisableTxMsg : public CGenericTxMsg {
 public:
  CMirrorModeDisableTxMsg() : CGenericTxMsg(doip::PayloadType::MirrorModeDisable) {}
};

class CDiagnosticTxMsg : public ATxMessage {
 public:
  CDiagnosticTxMsg(std::uint16_t sourceAddress, std::uint16_t targetAddress, Bytes userData)
      : ATxMessage(doip::PayloadType::DiagnosticMessage) {
    m_msg.sourceAddress = sourceAddress;
    m_msg.targetAddress = targetAddress;
    m_msg.userData = std::move(userData);
  }
  Bytes Serialize() override;
  std::uint32_t GetPayloadLength() const override { return static_cast<std::uint32_t>(4 + m_msg.userData.size()); }
  std::uint16_t getSourceAddress() const noexcept { return m_msg.sourceAddress; }
  std::uint16_t getTargetAddress() const noexcept { return m_msg.targetAddress; }
  const Bytes& getUserData() const noexcept { return m_msg.userData; }

 private:
  doip::DiagnosticMessage m_msg;
};

class CTransmitComParamsTxMsg : public ATxMessage {
 public:
  CTransmitComParamsTxMsg(std::uint16_t sourceAddress, std::uint16_t targetAddress, std::vector<std::uint32_t> values)
      : ATxMessage(doip::PayloadType::TransmitComParamsRequest) {
    m_msg.sourceAddress = sourceAddress;
    m_msg.targetAddress = targetAddress;
    m_msg.values = std::move(values);
  }
  Bytes Serialize() override;
  std::uint32_t GetPayloadLength() const override { return static_cast<std::uint32_t>(4 + 4 * m_msg.values.size()); }

 private:
  doip::TransmitComParamsRequest m_msg;
};

class CMirrorModeEnableTxMsg : public ATxMessage {
 public:
  static constexpr std::size_t kMinLength = 21;
  explicit CMirrorModeEnableTxMsg(Bytes config)
      : ATxMessage(doip::PayloadType::MirrorModeEnable), m_config(std::move(config)) {}
  Bytes Serialize() override;
  std::uint32_t GetPayloadLength() const override { return static_cast<std::uint32_t>(m_config.size()); }

 private:
  Bytes m_config;
};

class CProxyComParamsTxMsg : public ATxMessage {
 public:
  CProxyComParamsTxMsg(std::uint16_t sourceAddress, std::uint16_t targetAddress)
      : ATxMessage(doip::PayloadType::ProxyComParamsRequest) {
    m_msg.sourceAddress = sourceAddress;
    m_msg.targetAddress = targetAddress;
  }
  Bytes Serialize() override;
  std::uint32_t GetPayloadLength() const override { return 4; }

 private:
  doip::ProxyComParamsRequest m_msg;
};

// ---------------------------------------------------------------------------
// Received messages

class ARxMessage {
 public:
  virtual ~ARxMessage() = default;
  // Reads header and payload from a complete frame (header first). Returns
  // false when the payload does not fit the type.
  virtual bool Parse(ByteView frame);
  std::uint16_t GetPayloadType() const noexcept { return m_header.payloadType; }
  std::uint32_t GetPayloadLength() const noexcept { return m_header.payloadLength; }
  std::uint8_t getProtocolVersion() const noexcept { return m_header.version; }
  std::uint64_t getTimestamp() const noexcept { return m_timestamp; }

 protected:
  virtual bool parsePayload(ByteView payload) = 0;
  doip::Header m_header{};
  std::uint64_t m_timestamp = 0;  // microseconds, taken when the header is read
};

using RxMessagePtr = std::shared_ptr<ARxMessage>;

class CDoIPHeaderNACKRxMsg : public ARxMessage {
 public:
  std::uint8_t getNackCode() const noexcept { return m_msg.code; }

 protected:
  bool parsePayload(ByteView payload) override;

 private:
  doip::GenericNack m_msg;
};

class CAnnounceRxMsg : public ARxMessage {
 public:
  CAnnounceRxMsg() = default;
  explicit CAnnounceRxMsg(const doip::VehicleAnnouncement& a, std::uint8_t version = doip::kVersion2012);

  const doip::VehicleAnnouncement& announcement() const noexcept { return m_msg; }
  std::string getEIDText() const { return doip::eidToText(m_msg.eid); }
  std::string getGIDText() const { return doip::eidToText(m_msg.gid); }
  std::string getLogicalAddressText() const;
  std::string getVINText() const { return doip::vinToText(m_msg.vin); }
  std::uint16_t getLogicalAddress() const noexcept { return m_msg.logicalAddress; }
  const DoIPIpAddress& getIpAddress() const noexcept { return m_ip; }
  void setIpAddress(const DoIPIpAddress& ip) noexcept { m_ip = ip; }

  // Same entity: VIN, logical address, EID, GID and IP address record.
  bool sameEntity(const CAnnounceRxMsg& o) const noexcept;

 protected:
  bool parsePayload(ByteView payload) override;

 private:
  doip::VehicleAnnouncement m_msg;
  DoIPIpAddress m_ip;
};

class CRoutingRxMsg : public ARxMessage {
 public:
  const doip::RoutingActivationResponse& response() const noexcept { return m_msg; }

 protected:
  bool parsePayload(ByteView payload) override;

 private:
  doip::RoutingActivationResponse m_msg;
};

class CAliveCheckRxMsg : public ARxMessage {
 protected:
  bool parsePayload(ByteView payload) override { return payload.empty(); }
};

class CEntityStatusData : public ARxMessage {
 public:
  // Node type, maximum sockets, open sockets, maximum data size.
  void getValues(std::uint32_t out[4]) const noexcept;
  const doip::EntityStatusResponse& status() const noexcept { return m_msg; }

 protected:
  bool parsePayload(ByteView payload) override;

 private:
  doip::EntityStatusResponse m_msg;
};

// One-byte acknowledge: mirror mode acknowledge (0xF301) and power mode (0x4004).
class CMirrorModeAckRxMsg : public ARxMessage {
 public:
  std::uint8_t getAckCode() const noexcept { return m_code; }

 protected:
  bool parsePayload(ByteView payload) override;

 private:
  std::uint8_t m_code = 0;
};

class CDiagnosticRxMsg : public ARxMessage {
 public:
  std::uint16_t getSourceAddress() const noexcept { return m_msg.sourceAddress; }
  std::uint16_t getTargetAddress() const noexcept { return m_msg.targetAddress; }
  const Bytes& getUserData() const noexcept { return m_msg.userData; }

 protected:
  bool parsePayload(ByteView payload) override;

 private:
  doip::DiagnosticMessage m_msg;
};

class CDiagnosticACKRxMsg : public ARxMessage {
 public:
  std::uint16_t getSourceAddress() const noexcept { return m_msg.sourceAddress; }
  std::uint16_t getTargetAddress() const noexcept { return m_msg.targetAddress; }
  std::uint8_t getCode() const noexcept { return m_msg.code; }
  const Bytes& getPreviousData() const noexcept { return m_msg.previousData; }

 protected:
  bool parsePayload(ByteView payload) override;

 private:
  doip::DiagnosticAck m_msg;
};

class CDiagnosticNACKRxMsg : public CDiagnosticACKRxMsg {};

class CTransmitComParamsRxMsg : public ARxMessage {
 public:
  const doip::TransmitComParamsAck& ack() const noexcept { return m_msg; }
  // False when (payload length - 4) is not a multiple of 6.
  bool isWellFormed() const noexcept { return m_msg.wellFormed; }

 protected:
  bool parsePayload(ByteView payload) override;

 private:
  doip::TransmitComParamsAck m_msg;
};

class CMirrorModeDataRxMsg : public ARxMessage {
 public:
  const Bytes& getData() const noexcept { return m_data; }

 protected:
  bool parsePayload(ByteView payload) override {
    m_data.assign(payload.begin(), payload.end());
    return true;
  }

 private:
  Bytes m_data;
};

class CProxyComParamsRxMsg : public ARxMessage {
 public:
  const doip::ProxyComParamsResponse& response() const noexcept { return m_msg; }

 protected:
  bool parsePayload(ByteView payload) override;

 private:
  doip::ProxyComParamsResponse m_msg;
};

// ---------------------------------------------------------------------------
// Frame parser (ParseDoIPFrame): checks the header of the bytes available and,
// for a complete frame of a known type, creates and parses the message.
struct ParsedFrame {
  doip::FrameResult result = doip::FrameResult::Incomplete;
  RxMessagePtr message;
  std::size_t occupied = 0;  // 8 + payload length when the header was good
  std::uint16_t payloadType = 0;
};
ParsedFrame ParseDoIPFrame(ByteView available);

// Monotonic microseconds for receive time stamps.
std::uint64_t doIPNowMicros() noexcept;

// Reassembly of one TCP connection's byte stream (DoIPRxBuffer). Append the
// bytes of each read, then call processFrames, which hands on every complete
// message. Returns false when the stream is unusable (bad header pattern or
// announced length above the maximum); the owner ends the connection.
class DoIPRxBuffer {
 public:
  template <typename Handler>
  bool processFrames(ByteView bytes, Handler&& handOn) {
    m_framer.append(bytes);
    for (;;) {
      doip::StreamFramer::Frame f;
      const auto st = m_framer.next(&f);
      if (st == doip::StreamFramer::Status::NeedMore) return true;
      if (st != doip::StreamFramer::Status::Frame) {
        reportPoisoned(st);
        return false;
      }
      if (RxMessagePtr msg = makeMessage(f)) handOn(std::move(msg));
    }
  }
  std::size_t available() const noexcept { return m_framer.buffered(); }
  void reset() noexcept { m_framer.reset(); }

 private:
  static RxMessagePtr makeMessage(const doip::StreamFramer::Frame& f);
  void reportPoisoned(doip::StreamFramer::Status st);
  doip::StreamFramer m_framer;
};

}  // namespace kr7
