#include "pduapi/vci/CModule_KDT7302.h"

#include <algorithm>

#include "pduapi/core/CLog.h"
#include "pduapi/vci/VciVehicleIdAnswer.h"

namespace kr7 {

using namespace kr7::vci;

CModule_KDT7302::CModule_KDT7302(const VciKindData& data, VehicleIdRelayHooks relayHooks)
    : CModule_KLUX(data), m_relayHooks(std::move(relayHooks)) {}

T_PDU_ERROR CModule_KDT7302::connect() {
  if (status() == PDU_MODST_READY) return PDU_ERR_FCT_FAILED;
  return CModule_KLUX::connect();
}

bool CModule_KDT7302::devicePresent() {
  if (!target().empty()) return true;
  setSerialNumber(0);
  return false;
}

T_PDU_ERROR CModule_KDT7302::ioCtl(UNUM32 hCll, UNUM32 id, PDU_DATA_ITEM* in, PDU_DATA_ITEM** out) {
  if (id != PDU_IOCTL_VEHICLE_ID_REQUEST || !isIoCtlSupported(id)) return CModule_KLUX::ioCtl(hCll, id, in, out);
  if (status() != PDU_MODST_READY) {
    if (connectionLost() || status() == PDU_MODST_NOT_READY) return PDU_ERR_COMM_PC_TO_VCI_FAILED;
    return PDU_ERR_MODULE_NOT_CONNECTED;
  }
  return vehicleIdRequest(hCll, in);
}

T_PDU_ERROR CModule_KDT7302::vehicleIdRequest(UNUM32 hCll, const PDU_DATA_ITEM* in) {
  if (hCll != PDU_HANDLE_UNDEF) return PDU_ERR_INVALID_HANDLE;
  if (in == nullptr || in->ItemType != PDU_IT_IO_VEHICLE_ID_REQUEST || in->pData == nullptr)
    return PDU_ERR_INVALID_PARAMETERS;
  // Without the DoIP discovery in the library there is nothing to relay for.
  if (!m_relayHooks.request) return PDU_ERR_ID_NOT_SUPPORTED;
  return m_relayHooks.request(*this, *static_cast<const PDU_IO_VEHICLE_ID_REQUEST_DATA*>(in->pData));
}

std::uint32_t CModule_KDT7302::sendVehicleIdRequest(const std::vector<std::uint8_t>& doipRequest,
                                                    const std::vector<VciIpAddress>& destinations,
                                                    std::uint32_t discoveryTimeMs,
                                                    std::vector<RelayedDoIpMessage>& responses) {
  CDoIpRespCollector collector(m_collectors, responses);
  VciVehicleIdRequest req;
  req.token = collector.token();
  req.timeoutMs = discoveryTimeMs;
  req.doipRequest = doipRequest;
  for (const VciIpAddress& a : destinations) {
    if (a.family != 4 && a.family != 6) {
      KLOG_ERROR("CModule_KDT7302::sendVehicleIdRequest: Unsupported protocol %d", static_cast<int>(a.family));
      return kUnsupportedFamily;
    }
    req.targets.push_back(a);
  }
  std::vector<std::uint8_t> msg;
  if (encodeVehicleIdRequest(req, msg) != VciStatus::Ok) {
    KLOG_ERROR("CModule_KDT7302::sendVehicleIdRequest: request of %zu bytes to %zu addresses cannot be sent",
               doipRequest.size(), destinations.size());
    return kFailed;
  }
  KLOG_INFO("Send VCI_VEHICLE_ID_REQUEST, col=%p", static_cast<void*>(&collector));
  if (!sendMessage(msg)) {
    KLOG_ERROR("CModule_KDT7302::sendVehicleIdRequest: q7nSend() failed");
    return kSendFailed;
  }
  const std::uint32_t waitMs = std::min(discoveryTimeMs, kMaxDiscoveryTimeMs) + kCompletionGraceMs;
  if (collector.waitForCompletion(std::chrono::milliseconds(waitMs)) == CDoIpRespCollector::Wait::TimedOut) {
    KLOG_ERROR("timeout waiting for completion of VCI VehicleIdRequest");
    return kFailed;
  }
  return collector.result();
}

void CModule_KDT7302::recvVehicleId(const std::vector<std::uint8_t>& msg) {
  using Kind = VciVehicleIdAnswer::Kind;
  VciVehicleIdAnswer a = parseVciVehicleIdAnswer(msg);
  if (a.kind == Kind::Short) {
    KLOG_WARNING("Received VCI Message of type VCI_CMD_VEHICLE_ID_RESPONSE short length %ld",
                 static_cast<long>(msg.size()));
    return;
  }
  // The list mutex is held while the collector is used: it cannot go away meanwhile.
  std::unique_lock<std::mutex> g(m_collectors.mutex());
  CDoIpRespCollector* collector = nullptr;
  if (a.token != 0) {
    collector = m_collectors.findLocked(a.token);
    if (collector == nullptr) {
      KLOG_WARNING("CModule_KDT7302::recvVehicelId: Ignoring response for unknown collector %p",
                   reinterpret_cast<void*>(static_cast<std::uintptr_t>(a.token)));
      return;
    }
  }
  KLOG_INFO("CModule_KDT7302::recvVehicelId(): Result=%d", static_cast<int>(a.result));
  switch (a.kind) {
    case Kind::Result:
      if (collector == nullptr) return;
      if (a.result == kVciVehIdFailed)
        collector->complete(kFailed);
      else if (a.result == kVciVehIdFinished)
        collector->complete(kFinished);
      else if (a.result == kVciVehIdNotSupported)
        collector->complete(kUnsupportedFamily);
      return;
    case Kind::ShortMessage:
      KLOG_WARNING("CDoIpRespCollector::HandleData(): discarding short message (%d bytes)",
                   static_cast<int>(msg.size()));
      return;
    case Kind::Ipv6Sender:
      KLOG_INFO("Ignore DoIP IPv6 announcement, not yet supported");
      return;
    case Kind::Nack:
      KLOG_WARNING("CDoIpRespCollector::HandleData(): Got DoIP NACK");
      return;
    case Kind::Announcement:
      break;
    default:
      return;
  }
  if (collector != nullptr) {
    collector->append(std::move(a.message));
    return;
  }
  g.unlock();
  if (m_relayHooks.announcement) m_relayHooks.announcement(a.message);
}

}  // namespace kr7
