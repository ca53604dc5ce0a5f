/*
 * Runs the DoIP control exchanges that sit beside diagnostic traffic on a socket: mirror mode
 * enable and disable, the proxy ComParams query and transmit ComParams (used for the StMin
 * override). Each exchange sends one request through the socket's requestResponse, which takes
 * milliseconds, so microsecond timeouts are divided by 1000 first. mirrorModeIoCtl dispatches the
 * three IoCtls by id to helpers that check the data item, take the channel's current socket and
 * build the output item. applyStMinOverride keeps its state on the socket (last StMin sent,
 * refusing targets, enabled flag), so a repeated call with an unchanged value sends nothing.
 */
#include "pduapi/doip/DoIPComParamExchanges.h"

#include <cstdlib>
#include <cstring>

#include "pduapi/core/CLog.h"
#include "pduapi/core/PduItems.h"
#include "pduapi/doip/CDoIPMirrorTrace.h"
#include "pduapi/doip/CUDPSocketHandler.h"
#include "pduapi/doip/wire/DoIPErrors.h"

namespace kr7 {

namespace PT = doip::PayloadType;

namespace {

// ComParam number sent as the first word of the single pair in the StMin override request.
constexpr std::uint32_t kStMinOverrideNumber = 1;
// The one non-zero acknowledge code that checkTransmitAck tolerates: it records the target instead
// of failing.
constexpr std::uint32_t kAckNotSupported = 1;
constexpr std::uint32_t kAckGenericFailure = 255;

// The caller must already have checked that the payload type is GenericNack, since the cast is
// unchecked.
std::uint8_t nackCode(const ARxMessage& m) { return static_cast<const CDoIPHeaderNACKRxMsg&>(m).getNackCode(); }

// One mirror mode exchange: the acknowledge code or a result of our own.
std::uint32_t mirrorExchange(CDoIPSocket& socket, ATxMessage& request, std::uint32_t timeoutUs, const char* what) {
  const RxMessagePtr answer = socket.requestResponse(request, timeoutUs / 1000);
  if (!answer) {
    KLOG_ERROR("%s mirror mode: response timeout:%dus", what, static_cast<int>(timeoutUs));
    return mirror_mode::kResultTimeout;
  }
  if (answer->GetPayloadType() == PT::GenericNack) {
    KLOG_ERROR("%s mirror mode: 'Generic DoIP Header Negative Acknowledge':%d", what, nackCode(*answer));
    return mirror_mode::kResultNack;
  }
  if (answer->GetPayloadType() != PT::MirrorModeAck) return mirror_mode::kResultTimeout;
  return static_cast<const CMirrorModeAckRxMsg&>(*answer).getAckCode();
}

const char* ackCodeText(std::uint32_t code) {
  if (code == kAckNotSupported) return "ComParam not supported";
  if (code == kAckGenericFailure) return "generic failure";
  return "unknown";
}

// Checks a transmit ComParams acknowledge: 0 when it passes, else 1.
std::uint32_t checkTransmitAck(CDoIPSocket& socket, const doip::TransmitComParamsAck& ack, std::uint16_t source,
                               std::uint16_t target, const std::vector<std::uint32_t>& pairs,
                               std::uint32_t payloadLength) {
  if (ack.sourceAddress != target) {
    KLOG_ERROR("TransmitComParamsAck SrcAddr:%x not expected:%x", ack.sourceAddress, target);
    return 1;
  }
  if (ack.targetAddress != source) {
    KLOG_ERROR("TransmitComParamsAck TgtAddr:%x not expected:%x", ack.targetAddress, source);
    return 1;
  }
  if (!ack.wellFormed) {
    KLOG_ERROR("TransmitComParamsAck number of entries:%d is not even", static_cast<int>(payloadLength - 4));
    return 1;
  }
  const std::size_t returned = ack.entries.size() / 2;
  const std::size_t sent = pairs.size() / 2;
  if (returned != sent) {
    KLOG_ERROR("TransmitComParamsAck number of entries:%d not expect:%d", static_cast<int>(returned),
               static_cast<int>(sent));
    return 1;
  }
  for (std::size_t i = 0; i < returned; ++i) {
    const std::uint32_t number = ack.entries[2 * i];
    const std::uint32_t code = ack.entries[2 * i + 1];
    if (number != pairs[2 * i]) {
      KLOG_ERROR("TransmitComParamsAck entry:%d requested returned entry:%d", static_cast<int>(pairs[2 * i]),
                 static_cast<int>(number));
      return 1;
    }
    if (code == 0) continue;
    KLOG_ERROR("TransmitComParamsAck entry:%d ack code:%s", static_cast<int>(number), ackCodeText(code));
    if (code != kAckNotSupported) return 1;
    KLOG_ERROR("TransmitComParamsAck NotSupportedTargets insert:%x", target);
    socket.m_comParamsNotSupported.insert(target);
  }
  return 0;
}

// An output item is made only for values 0..6, 255 and kResultNack. If making it fails, the result
// is PDU_ERR_FCT_FAILED even for value 0. Otherwise 0 maps to no error, kResultTimeout to
// PDU_ERR_COMM_PC_TO_VCI_FAILED and every other value to PDU_ERR_FCT_FAILED.
T_PDU_ERROR resultOf(std::uint32_t value, PDU_DATA_ITEM** out) {
  const bool giveOutput = value <= 6 || value == 255 || value == mirror_mode::kResultNack;
  if (giveOutput && out != nullptr) {
    *out = PduItems::newUnum32Item(value);
    if (*out == nullptr) return PDU_ERR_FCT_FAILED;
  }
  if (value == 0) return PDU_STATUS_NOERROR;
  if (value == mirror_mode::kResultTimeout) return PDU_ERR_COMM_PC_TO_VCI_FAILED;
  return PDU_ERR_FCT_FAILED;
}

// The whole input byte array, at least kMinEnableInput bytes long, is forwarded unchanged as the
// enable request payload. The helper only reads fields from it for logging and to pick the UDP
// port.
T_PDU_ERROR enableIoCtl(const MirrorIoCtlContext& c, const PDU_DATA_ITEM* in, PDU_DATA_ITEM** out) {
  if (in == nullptr || in->ItemType != PDU_IT_IO_BYTEARRAY || in->pData == nullptr) return PDU_ERR_INVALID_PARAMETERS;
  const auto* array = static_cast<const PDU_IO_BYTEARRAY_DATA*>(in->pData);
  if (array->DataSize < mirror_mode::kMinEnableInput || array->pData == nullptr) return PDU_ERR_INVALID_PARAMETERS;
  const std::shared_ptr<CDoIPSocket> socket = c.channel->socket();
  if (!socket) return PDU_ERR_COMM_PC_TO_VCI_FAILED;
  const UNUM8* d = array->pData;
  if (d[0] == 4) KLOG_DEBUG("IP:%d.%d.%d.%d", d[13], d[14], d[15], d[16]);
  // Bytes 17 and 18 give a big-endian port: 0x34, 0x56 gives 0x3456 = 13398. A zero port falls
  // back to the default test equipment UDP port.
  std::uint16_t port = static_cast<std::uint16_t>((d[17] << 8) | d[18]);
  KLOG_DEBUG("UDP Port:%d Param_Mirrormode_SourceBus:%d", port, (d[19] << 8) | d[20]);
  if (port == 0) port = doip::kUdpTestEquipmentPort;
  // The handler is installed and the UDP socket started before the enable request goes out, so the
  // port is already listening when the entity acknowledges.
  if (c.udp != nullptr) {
    if (c.trace != nullptr) {
      c.udp->setMirrorDataHandler(
          [trace = c.trace](const std::shared_ptr<CMirrorModeDataRxMsg>& m, const UdpDatagram& from) {
            trace->onDatagram(from.sender, from.senderPort, m->getData());
          });
      // Only the entity of this connection, from its UDP port, may write into the trace.
      c.trace->acceptFrom(socket->getRemoteAddress(), c.udp->entityPort());
    }
    c.udp->startMirrorDataSocket(port);
  }
  CMirrorModeEnableTxMsg request(doip::Bytes(d, d + array->DataSize));
  const std::uint32_t value = mirrorExchange(*socket, request, c.channel->config().ctrlTimeout, "enable");
  return resultOf(value, out);
}

// Takes no input item. Trace filtering and the UDP socket are reset after the exchange whatever
// its result, so local mirror reception stops even if the entity refused or did not answer.
T_PDU_ERROR disableIoCtl(const MirrorIoCtlContext& c, const PDU_DATA_ITEM* in, PDU_DATA_ITEM** out) {
  if (in != nullptr) return PDU_ERR_INVALID_PARAMETERS;
  const std::shared_ptr<CDoIPSocket> socket = c.channel->socket();
  if (!socket) return PDU_ERR_COMM_PC_TO_VCI_FAILED;
  CMirrorModeDisableTxMsg request;
  const std::uint32_t value = mirrorExchange(*socket, request, c.channel->config().ctrlTimeout, "disable");
  if (c.trace != nullptr) c.trace->acceptNone();
  if (c.udp != nullptr) c.udp->resetMirrorDataSocket();
  return resultOf(value, out);
}

// Optional fields that are absent stay 0 or zeroed. The service registry URI is cut to
// PDU_PROXY_URI_MAX characters and copied into a zero-filled, NUL-terminated buffer whose pointer
// goes into the item. That buffer is freed here only when the item could not be made.
PDU_DATA_ITEM* proxyItem(const doip::ProxyComParamsResponse& r) {
  PDU_IO_PROXY_COM_PARAM_DATA data{};
  data.IpVersion = r.ipVersion.value_or(0);
  if (r.ipAddress) std::memcpy(data.IpAddress, r.ipAddress->data(), sizeof data.IpAddress);
  data.NonTlsPort = r.value1.value_or(0);
  data.TlsPort = r.value2.value_or(0);
  if (r.block) std::memcpy(data.SessionPSK, r.block->data(), sizeof data.SessionPSK);
  data.AckValue = r.status;
  const std::string uri = r.serviceRegistryUri.value_or(std::string()).substr(0, PDU_PROXY_URI_MAX);
  auto* text = static_cast<CHAR8*>(std::calloc(uri.size() + 1, 1));
  if (text == nullptr) return nullptr;
  std::memcpy(text, uri.c_str(), uri.size());
  data.pServiceRegistryUri = text;
  PDU_DATA_ITEM* item = PduItems::newDataItem(PDU_IT_IO_PROXY_COM_PARAM, &data, sizeof data);
  if (item == nullptr) std::free(text);
  return item;
}

// The timeout comes from the input item already in milliseconds and is passed on without
// conversion. No answer or a wrong payload type both count as a response timeout. Mismatched
// addresses or an IP version other than 4 or 6 are only logged, and the item is still built.
T_PDU_ERROR proxyIoCtl(const MirrorIoCtlContext& c, const PDU_DATA_ITEM* in, PDU_DATA_ITEM** out) {
  if (in == nullptr || in->ItemType != PDU_IT_IO_GET_PROXY_COM_PARAMS || in->pData == nullptr || out == nullptr)
    return PDU_ERR_INVALID_PARAMETERS;
  const std::shared_ptr<CDoIPSocket> socket = c.channel->socket();
  if (!socket) return PDU_ERR_COMM_PC_TO_VCI_FAILED;
  const UNUM32 timeoutMs = static_cast<const PDU_IO_GET_PROXY_COM_PARAMS_DATA*>(in->pData)->DoIPCtrlTimout;
  const DoIPChannelConfig cfg = c.channel->config();
  CProxyComParamsTxMsg request(cfg.testerAddress, cfg.gatewayAddress);
  const RxMessagePtr answer = socket->requestResponse(request, timeoutMs);
  if (!answer ||
      (answer->GetPayloadType() != PT::GenericNack && answer->GetPayloadType() != PT::ProxyComParamsResponse)) {
    KLOG_ERROR("ProxyComParams: response timeout:%dms", static_cast<int>(timeoutMs));
    return PDU_ERR_DOIP_RESPONSE_TIMEOUT;
  }
  if (answer->GetPayloadType() == PT::GenericNack) {
    KLOG_ERROR("ProxyComParams: 'Generic DoIP Header Negative Acknowledge':%d", nackCode(*answer));
    return PDU_ERR_FCT_FAILED;
  }
  const auto& r = static_cast<const CProxyComParamsRxMsg&>(*answer).response();
  if (r.sourceAddress != cfg.gatewayAddress)
    KLOG_WARNING("TransmitComParamsAck SrcAddr:%x not expected:%x", r.sourceAddress, cfg.gatewayAddress);
  if (r.targetAddress != cfg.testerAddress)
    KLOG_WARNING("TransmitComParamsAck TgtAddr:%x not expected:%x", r.targetAddress, cfg.testerAddress);
  const int ipVersion = r.ipVersion.value_or(0);
  if (ipVersion != 4 && ipVersion != 6) KLOG_WARNING("Invalid IP version:%d", ipVersion);
  *out = proxyItem(r);
  return *out == nullptr ? PDU_ERR_FCT_FAILED : PDU_STATUS_NOERROR;
}

}  // namespace

// Sends raw configuration bytes as they are, with none of the UDP or trace setup that the IoCtl
// path does.
std::uint32_t enableMirrorMode(CDoIPSocket& socket, const doip::Bytes& config, std::uint32_t timeoutUs) {
  CMirrorModeEnableTxMsg request(config);
  return mirrorExchange(socket, request, timeoutUs, "enable");
}

std::uint32_t disableMirrorMode(CDoIPSocket& socket, std::uint32_t timeoutUs) {
  CMirrorModeDisableTxMsg request;
  return mirrorExchange(socket, request, timeoutUs, "disable");
}

// Returns 0 when the acknowledge passes, 1 on a header NACK or a rejected acknowledge, and
// doip::kErrResponseTimeout when no fitting answer arrives.
std::uint32_t TransmitComParams(CDoIPSocket& socket, std::uint16_t source, std::uint16_t target,
                                const std::vector<std::uint32_t>& pairs, std::uint32_t timeoutUs) {
  CTransmitComParamsTxMsg request(source, target, pairs);
  const RxMessagePtr answer = socket.requestResponse(request, timeoutUs / 1000);
  if (!answer ||
      (answer->GetPayloadType() != PT::GenericNack && answer->GetPayloadType() != PT::TransmitComParamsAck)) {
    KLOG_ERROR("TransmitComParams: response timeout:%dus", static_cast<int>(timeoutUs));
    return doip::kErrResponseTimeout;
  }
  if (answer->GetPayloadType() == PT::GenericNack) {
    KLOG_ERROR("TransmitComParams: 'Generic DoIP Header Negative Acknowledge':%d", nackCode(*answer));
    return 1;
  }
  const auto& ack = static_cast<const CTransmitComParamsRxMsg&>(*answer).ack();
  return checkTransmitAck(socket, ack, source, target, pairs, answer->GetPayloadLength());
}

void applyStMinOverride(CDoIPSocket& socket, const DoIPChannelConfig& config) {
  // A negative override means no override. The early return also skips sending when this socket
  // already carries the same value, or when an earlier failure cleared m_transmitComParamsEnabled.
  if (config.stMinOverride < 0 || !socket.m_transmitComParamsEnabled || socket.m_lastStMinSent == config.stMinOverride)
    return;
  const auto stMin = static_cast<std::uint32_t>(config.stMinOverride);
  for (const DoIPUridEntry& urid : config.urids) {
    const std::uint16_t ecu = urid.ecuAddress;
    if (socket.m_comParamsNotSupported.count(ecu) != 0) {
      KLOG_INFO("TransmitComParams Ecu:%x ignored, because returned 0x01 'ComParam not supported' before", ecu);
      continue;
    }
    KLOG_INFO("TransmitComParams StMinOverride:%d Src:%x Ecu:%x", static_cast<int>(stMin), config.testerAddress, ecu);
    const std::uint32_t r =
        TransmitComParams(socket, config.testerAddress, ecu, {kStMinOverrideNumber, stMin}, config.ctrlTimeout);
    // The first failure turns transmit ComParams off for the socket and leaves m_lastStMinSent
    // unchanged, so later calls return at once.
    if (r != 0) {
      KLOG_INFO("TransmitComParams StMinOverride error:%d", static_cast<int>(r));
      socket.m_transmitComParamsEnabled = false;
      return;
    }
  }
  // The value is recorded only after every ECU accepted it or was skipped. A later change, for
  // example from 20 to 30, therefore sends again to every supporting ECU.
  socket.m_lastStMinSent = config.stMinOverride;
}

T_PDU_ERROR mirrorModeIoCtl(const MirrorIoCtlContext& context, UNUM32 id, const PDU_DATA_ITEM* in,
                            PDU_DATA_ITEM** out) {
  // A missing channel fails every id before dispatch, including ids that would otherwise be
  // unsupported.
  if (context.channel == nullptr) return PDU_ERR_COMM_PC_TO_VCI_FAILED;
  switch (id) {
    case PDU_IOCTL_ENABLE_MIRRORMODE:
      return enableIoCtl(context, in, out);
    case PDU_IOCTL_DISABLE_MIRRORMODE:
      return disableIoCtl(context, in, out);
    case PDU_IOCTL_GET_PROXY_COM_PARAMS:
      return proxyIoCtl(context, in, out);
    default:
      return PDU_ERR_ID_NOT_SUPPORTED;
  }
}

}  // namespace kr7
