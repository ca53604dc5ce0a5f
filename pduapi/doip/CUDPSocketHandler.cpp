/*
 * Drives DoIP discovery over UDP with a request socket, an announcement socket and an optional
 * mirror socket, whose receive threads all feed one dispatcher, onDatagram. Vehicle identification
 * requests are sent and not awaited, and announcements go on through the forward callback. Entity
 * status and power mode requests go through exchange, which records the awaited response type
 * under m_waitMutex, sends, and blocks on m_waitCv until onDatagram stores a matching response or
 * a generic NACK, or the timeout passes. Callbacks are copied out under m_cbMutex and called after
 * the lock is released, so a setter can run meanwhile.
 */
#include "pduapi/doip/CUDPSocketHandler.h"

#include <atomic>
#include <chrono>

#include "pduapi/core/CLog.h"
#include "pduapi/doip/wire/DoIPErrors.h"

namespace kr7 {

namespace PT = doip::PayloadType;

namespace {

// An explicit port in the config wins; otherwise version 2 selects kUdpDiscoveryPort and every
// other version selects kUdpTestEquipmentPort.
std::uint16_t announcementPortFor(const UdpHandlerConfig& c) {
  if (c.announcementPort) return *c.announcementPort;
  return c.protocolVersion == 2 ? doip::kUdpDiscoveryPort : doip::kUdpTestEquipmentPort;
}
}  // namespace

// The announcement socket gets remote port 0 and nothing in this file sends on it.
CUDPSocketHandler::CUDPSocketHandler(UdpHandlerConfig config)
    : m_config(std::move(config)),
      m_request(m_config.requestLocalPort, m_config.remotePort, "request"),
      m_announcement(announcementPortFor(m_config), 0, "announcement") {
  // Only a non-empty provider is passed on, so each socket otherwise keeps its own default
  // interface list.
  if (m_config.interfaces) {
    m_request.setInterfaceProvider(m_config.interfaces);
    m_announcement.setInterfaceProvider(m_config.interfaces);
  }
}

CUDPSocketHandler::~CUDPSocketHandler() { stop(); }

void CUDPSocketHandler::setForward(ForwardCB cb) {
  std::lock_guard lock(m_cbMutex);
  m_forward = std::move(cb);
}

void CUDPSocketHandler::setMirrorDataHandler(MirrorDataCB cb) {
  std::lock_guard lock(m_cbMutex);
  m_mirrorData = std::move(cb);
}

// While started, a second call returns true and does nothing. The announcement socket is opened
// only after the request socket succeeds, and any failure closes both, so no half-open pair
// remains. A failing mirror socket does not fail start, because its result is ignored.
bool CUDPSocketHandler::start() {
  if (m_started.load()) return true;
  const bool req = m_request.open();
  const bool ann = req && m_announcement.open();
  if (!req || !ann) {
    m_request.close();
    m_announcement.close();
    return false;
  }
  auto cb = [this](const UdpDatagram& d) { onDatagram(d); };
  m_request.setReceiveCallback(cb);
  m_announcement.setReceiveCallback(cb);
  m_started = true;
  if (m_config.startMirrorSocket) startMirrorDataSocket(m_config.mirrorPort);
  return true;
}

// The mirror is closed under m_mirrorMutex so that this cannot interleave with
// startMirrorDataSocket replacing it. The destructor also calls this.
void CUDPSocketHandler::stop() {
  m_request.close();
  m_announcement.close();
  {
    std::lock_guard lock(m_mirrorMutex);
    if (m_mirror) m_mirror->close();
    m_mirror.reset();
    m_mirrorRunning = false;
  }
  m_started = false;
}

// An existing mirror is always closed first, so a second call moves it. When the port equals the
// announcement socket's port, the call returns true without opening a socket, and m_mirrorRunning
// stays false. If the open fails, the call returns false and no mirror remains.
bool CUDPSocketHandler::startMirrorDataSocket(std::uint16_t port) {
  if (port == 0) port = doip::kUdpTestEquipmentPort;
  std::lock_guard lock(m_mirrorMutex);
  if (m_mirror) {
    m_mirror->close();
    m_mirror.reset();
    m_mirrorRunning = false;
  }
  // The announcement socket already receives on that port.
  if (port == m_announcement.localPort()) return true;
  auto s = std::make_unique<CUDPSocketEx>(port, 0, "mirror");
  if (m_config.interfaces) s->setInterfaceProvider(m_config.interfaces);
  s->setReceiveCallback([this](const UdpDatagram& d) { onDatagram(d); });
  if (!s->open()) return false;
  m_mirror = std::move(s);
  m_mirrorRunning = true;
  return true;
}

// Returns 1 when the handler is not started. Without destinations, the request is broadcast on
// every interface. Non-IPv4 destinations are skipped, so a list holding only IPv6 entries gives 1.
std::uint32_t CUDPSocketHandler::sendVehicleIdRequest(CVehicleIDTxMsg& request) {
  if (!m_started.load()) return 1;
  const Bytes bytes = request.Serialize();
  bool sent = false;
  if (request.destinations().empty()) {
    sent = m_request.Send(bytes.data(), bytes.size());
  } else {
    for (const DoIPIpAddress& d : request.destinations()) {
      if (d.ipVersion != 4) continue;
      sent = m_request.Send(bytes.data(), bytes.size(), d.toSocketText()) || sent;
    }
  }
  return sent ? 0 : 1;
}

// m_exchangeMutex allows one exchange at a time. The wait state is published before sending, so an
// answer that the receive thread dispatches before wait_for begins is not lost: the predicate sees
// it at once. The awaited type is the request type plus one. An entity reporting protocol version
// 0 is addressed with kVersion2012.
RxMessagePtr CUDPSocketHandler::exchange(const CAnnounceRxMsg& entity, std::uint16_t type, std::uint32_t timeoutMs,
                                         bool* sent) {
  std::lock_guard exchange(m_exchangeMutex);
  CGenericTxMsg msg(type);
  msg.setProtocolVersion(entity.getProtocolVersion() ? entity.getProtocolVersion() : doip::kVersion2012);
  const Bytes bytes = msg.Serialize();
  {
    std::lock_guard lock(m_waitMutex);
    m_waiting = true;
    m_awaitedType = static_cast<std::uint16_t>(type + 1);
    m_response.reset();
  }
  *sent = m_started.load() && m_request.Send(bytes.data(), bytes.size(), entity.getIpAddress().toSocketText());
  std::unique_lock lock(m_waitMutex);
  if (*sent) {
    m_waitCv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return m_response != nullptr; });
  }
  RxMessagePtr r = std::move(m_response);
  m_response.reset();
  m_waiting = false;
  return r;
}

// When nothing could be sent, the call returns kOk and out is left untouched. A NACK gives
// kErrFctFailed. Otherwise the four values are copied from the response.
std::uint32_t CUDPSocketHandler::getEntityStatus(const CAnnounceRxMsg& entity, std::uint32_t timeoutMs,
                                                 std::uint32_t out[4]) {
  bool sent = false;
  const RxMessagePtr r = exchange(entity, PT::EntityStatusRequest, timeoutMs, &sent);
  if (!sent) return doip::kOk;  // the output keeps its initial values
  if (!r) {
    KLOG_ERROR("get entity status: response timeout:%dms", static_cast<int>(timeoutMs));
    return doip::kErrResponseTimeout;
  }
  if (r->GetPayloadType() == PT::GenericNack) {
    KLOG_ERROR("get entity status: 'generic DoIP header negative acknowledge':%d",
               static_cast<const CDoIPHeaderNACKRxMsg&>(*r).getNackCode());
    return doip::kErrFctFailed;
  }
  static_cast<const CEntityStatusData&>(*r).getValues(out);
  return doip::kOk;
}

// A generic NACK is not an error here: mode becomes 2 and kOk is returned.
std::uint32_t CUDPSocketHandler::getDiagnosticPowerMode(const CAnnounceRxMsg& entity, std::uint32_t timeoutMs,
                                                        std::uint32_t* mode) {
  bool sent = false;
  const RxMessagePtr r = exchange(entity, PT::PowerModeRequest, timeoutMs, &sent);
  if (!sent) return doip::kOk;
  if (!r) {
    KLOG_ERROR("diagnostic power mode: response timeout:%dms", static_cast<int>(timeoutMs));
    return doip::kErrResponseTimeout;
  }
  if (r->GetPayloadType() == PT::GenericNack) {
    KLOG_ERROR("diagnostic power mode: 'generic DoIP header negative acknowledge':%d",
               static_cast<const CDoIPHeaderNACKRxMsg&>(*r).getNackCode());
    *mode = 2;
    return doip::kOk;
  }
  *mode = static_cast<const CMirrorModeAckRxMsg&>(*r).getAckCode();
  KLOG_INFO("diagnostic power mode: result:%d", static_cast<int>(*mode));
  return doip::kOk;
}

// Each datagram is parsed once and routed by payload type. An announcement takes its IP address
// from the datagram's sender, not from the frame.
void CUDPSocketHandler::onDatagram(const UdpDatagram& d) {
  KLOG_DEBUG("UDP : Response Received... Validating Response");
  const ParsedFrame p = ParseDoIPFrame(doip::ByteView(d.data, d.length));
  if (!p.message) {
    KLOG_WARNING("Ignoring invalid DoIP frame");
    return;
  }
  switch (p.payloadType) {
    case PT::VehicleAnnouncement: {
      auto rec = std::static_pointer_cast<CAnnounceRxMsg>(p.message);
      rec->setIpAddress(d.sender);
      KLOG_DEBUG("UDP : Valid Response Received...");
      ForwardCB cb;
      {
        std::lock_guard lock(m_cbMutex);
        cb = m_forward;
      }
      if (cb) cb(rec);
      break;
    }
    case PT::EntityStatusResponse:
    case PT::PowerModeResponse:
    case PT::GenericNack: {
      std::lock_guard lock(m_waitMutex);
      // Only the first answer of the running exchange is kept, and only if it has the awaited type
      // or is a NACK. Later answers, and answers arriving with no exchange running, are only
      // logged.
      if (m_waiting && !m_response && (p.payloadType == m_awaitedType || p.payloadType == PT::GenericNack)) {
        m_response = p.message;
        m_waitCv.notify_all();
      } else if (p.payloadType == PT::GenericNack) {
        KLOG_WARNING("Received NACK Response on UDP Port");
      } else {
        KLOG_WARNING("Received DoIP diagnostic power mode/entity status response without request");
      }
      break;
    }
    case PT::MirrorModeData: {
      MirrorDataCB cb;
      {
        std::lock_guard lock(m_cbMutex);
        cb = m_mirrorData;
      }
      // The datagram goes along so that the handler can check the sender.
      if (cb) cb(std::static_pointer_cast<CMirrorModeDataRxMsg>(p.message), d);
      break;
    }
    default:
      KLOG_WARNING("Received Un-Expected Payload Type on UDP Port");
      break;
  }
}

}  // namespace kr7
