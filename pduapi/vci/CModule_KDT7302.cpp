/*
 * Extends the KLUX module with two things: claiming the VCI through the locator around connect and
 * disconnect, and relaying DoIP vehicle identification requests through the VCI. A request
 * registers a collector with a fresh token, sends one encoded message and blocks until the read
 * thread, in recvVehicleId, completes that collector or the wait runs out. Answers carrying token
 * 0 are announcements and go to the relay hooks instead of a collector. Each successful lock or
 * unlock is mirrored into the lock cache.
 */
#include "pduapi/vci/CModule_KDT7302.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "pduapi/core/CIniFile.h"
#include "pduapi/core/CLog.h"
#include "pduapi/core/PduItems.h"
#include "pduapi/vci/CLockCache.h"
#include "pduapi/vci/CToolkit3.h"
#include "pduapi/vci/VciVehicleIdAnswer.h"

namespace kr7 {

using namespace kr7::vci;

CModule_KDT7302::CModule_KDT7302(const VciKindData& data, VehicleIdRelayHooks relayHooks)
    : CModule_KLUX(data), m_relayHooks(std::move(relayHooks)) {}

namespace {

// The version of this library the VCI's modules must match.
constexpr const char* kModuleRequestVersion = "3.5.8";
// Pause between two UpdateStatus polls while the locator reports a module update in progress.
constexpr auto kUpdatePollPause = std::chrono::milliseconds(50);
constexpr std::uint32_t kUpdateTextSize = 81;
// Bounds the wait for a module update (the locator's own watchdogs end it first).
constexpr auto kUpdateWaitLimit = std::chrono::minutes(30);

}  // namespace

std::shared_ptr<CToolkit3> CModule_KDT7302::locator() const {
  // Null when the toolkit bridge is absent or not a CToolkit3; lock handling and the locator's
  // WLAN query are then skipped.
  return std::dynamic_pointer_cast<CToolkit3>(toolkitBridge());
}

T_PDU_ERROR CModule_KDT7302::connect() {
  // Both checks give the same error: a ready module keeps its connection, and any state other than
  // available is refused.
  if (status() == PDU_MODST_READY) return PDU_ERR_FCT_FAILED;
  if (status() != PDU_MODST_AVAIL) return PDU_ERR_FCT_FAILED;
  const std::shared_ptr<CToolkit3> bridge = locator();
  const std::string serial = std::to_string(serialNumber());
  // Without a locator the connect goes straight to the channel, with no lock and no cache entry.
  if (bridge && !claim(*bridge, serial)) return PDU_ERR_FCT_FAILED;
  const T_PDU_ERROR r = CModule_KLUX::connect();
  // A connect that fails after the lock gives the VCI back.
  if (r != PDU_STATUS_NOERROR && bridge) release(*bridge, serial, false);
  return r;
}

bool CModule_KDT7302::claim(CToolkit3& bridge, const std::string& serial) {
  int rc = bridge.LockDevice(serial);
  if (rc != CToolkit3::kSuccess) {
    KLOG_ERROR("KDT7302 LockDevice failed:%d(%s)", rc, bridge.GetErrorStr(rc).c_str());
    return false;
  }
  // Written right after the lock, before the module request, so the module manager sees this
  // host's lock even while an update runs.
  CLockCache::write(serialNumber(), true);
  rc = bridge.RequestModules(serial, CIniFile::get().productName(), kModuleRequestVersion);
  const auto deadline = std::chrono::steady_clock::now() + kUpdateWaitLimit;
  // Each UpdateStatus call replaces rc, so the loop ends on any result other than
  // kUpdateInProgress or at the 30-minute deadline.
  while (rc == CToolkit3::kUpdateInProgress && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kUpdatePollPause);
    std::uint32_t percent = 0;
    char text[kUpdateTextSize] = {};
    rc = bridge.UpdateStatus(serial, percent, text, kUpdateTextSize);
  }
  // A deadline reached while still in progress also lands here, since rc is then still
  // kUpdateInProgress and not kSuccess.
  if (rc != CToolkit3::kSuccess) {
    KLOG_ERROR("KDT7302 RequestModules failed:%d(%s)", rc, bridge.GetErrorStr(rc).c_str());
    // Undoes the lock taken above; release also writes state 0 to the cache when the unlock
    // succeeds.
    release(bridge, serial, false);
    return false;
  }
  return true;
}

void CModule_KDT7302::release(CToolkit3& bridge, const std::string& serial, bool afterDisconnect) {
  const int rc = bridge.UnlockDevice(serial);
  // On a failed unlock the cache keeps its locked entry, which stops counting after 15 s.
  if (rc != CToolkit3::kSuccess) {
    if (afterDisconnect)
      KLOG_ERROR("KDT7302 UnlockDevice failed:%d %s", rc, bridge.GetErrorStr(rc).c_str());
    else
      KLOG_ERROR("KDT7302 UnlockDevice failed:%d(%s)", rc, bridge.GetErrorStr(rc).c_str());
    return;
  }
  CLockCache::write(serialNumber(), false);
}

T_PDU_ERROR CModule_KDT7302::disconnect() {
  const T_PDU_ERROR r = CModule_KLUX::disconnect();
  // A failed disconnect leaves the VCI locked through the locator.
  if (r != PDU_STATUS_NOERROR) return r;
  if (const std::shared_ptr<CToolkit3> bridge = locator()) release(*bridge, std::to_string(serialNumber()), true);
  return r;
}

T_PDU_ERROR CModule_KDT7302::wlanStatus(UNUM32 hCll, PDU_DATA_ITEM** out) {
  if (hCll != PDU_HANDLE_UNDEF) return PDU_ERR_INVALID_HANDLE;
  if (out == nullptr) return PDU_ERR_INVALID_PARAMETERS;
  const std::shared_ptr<CToolkit3> bridge = locator();
  ToolkitWlanInfo info{};
  // bridge is not checked here because ioCtl routes to this method only when locator() returned
  // one.
  const int rc = bridge->GetInfoWLAN(std::to_string(serialNumber()), info);
  if (rc != CToolkit3::kSuccess) {
    KLOG_ERROR("KDT7302 GetInfoWLAN failed:%d %s", rc, bridge->GetErrorStr(rc).c_str());
    return PDU_ERR_FCT_FAILED;
  }
  // Entries 10, 3 and 4 of the locator's WLAN info go out in that order as a 12-byte array of
  // three 32-bit values.
  const std::uint32_t values[3] = {info.values[10], info.values[3], info.values[4]};
  *out = PduItems::newByteArrayItem(std::span(reinterpret_cast<const UNUM8*>(values), sizeof values));
  return *out != nullptr ? PDU_STATUS_NOERROR : PDU_ERR_FCT_FAILED;
}

bool CModule_KDT7302::devicePresent() {
  if (!target().empty()) return true;
  // Without a configured target the serial number is reset to 0 before reporting the device as
  // absent.
  setSerialNumber(0);
  return false;
}

T_PDU_ERROR CModule_KDT7302::ioCtl(UNUM32 hCll, UNUM32 id, PDU_DATA_ITEM* in, PDU_DATA_ITEM** out) {
  // Without a locator the WLAN status falls through to CModule_KLUX, which answers with its fixed
  // values.
  if (id == PDU_IOCTL_GET_WLAN_STATUS && isIoCtlSupported(id) && locator()) return wlanStatus(hCll, out);
  // Every other id, and a vehicle identification request this kind does not list as supported,
  // takes the base handling.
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
  // The hook's result is returned unchanged; this module only validated the handle and the item.
  return m_relayHooks.request(*this, *static_cast<const PDU_IO_VEHICLE_ID_REQUEST_DATA*>(in->pData));
}

std::uint32_t CModule_KDT7302::sendVehicleIdRequest(const std::vector<std::uint8_t>& doipRequest,
                                                    const std::vector<VciIpAddress>& destinations,
                                                    std::uint32_t discoveryTimeMs,
                                                    std::vector<RelayedDoIpMessage>& responses) {
  // Made before the message goes out so that its token is already listed when the first answer
  // arrives; its destructor on every return path takes it out again, after which late answers
  // count as unknown.
  CDoIpRespCollector collector(m_collectors, responses);
  VciVehicleIdRequest req;
  req.token = collector.token();
  req.timeoutMs = discoveryTimeMs;
  req.doipRequest = doipRequest;
  for (const VciIpAddress& a : destinations) {
    // Only families 4 and 6 are accepted; any other address rejects the whole request before
    // anything is sent.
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
  // Discovery time 2000 ms gives a 3000 ms wait; 90000 ms is capped to 60000, giving 61000 ms.
  const std::uint32_t waitMs = std::min(discoveryTimeMs, kMaxDiscoveryTimeMs) + kCompletionGraceMs;
  // On a timeout the result is kFailed, though announcements appended meanwhile stay in responses.
  if (collector.waitForCompletion(std::chrono::milliseconds(waitMs)) == CDoIpRespCollector::Wait::TimedOut) {
    KLOG_ERROR("timeout waiting for completion of VCI VehicleIdRequest");
    return kFailed;
  }
  // kFinished, kFailed or kUnsupportedFamily, as set by recvVehicleId, or kFailed when complete()
  // never changed the default.
  return collector.result();
}

void CModule_KDT7302::recvVehicleId(const std::vector<std::uint8_t>& msg) {
  using Kind = VciVehicleIdAnswer::Kind;
  VciVehicleIdAnswer a = parseVciVehicleIdAnswer(msg);
  // Too short to hold a token: dropped before the collector list is touched.
  if (a.kind == Kind::Short) {
    KLOG_WARNING("Received VCI Message of type VCI_CMD_VEHICLE_ID_RESPONSE short length %ld",
                 static_cast<long>(msg.size()));
    return;
  }
  // The list mutex is held while the collector is used: it cannot go away meanwhile.
  std::unique_lock<std::mutex> g(m_collectors.mutex());
  CDoIpRespCollector* collector = nullptr;
  // Token 0 leaves collector null; such a message is handled as an unsolicited announcement below.
  if (a.token != 0) {
    collector = m_collectors.findLocked(a.token);
    // The token is not (or no longer) listed, for example because its request timed out and its
    // collector was destroyed.
    if (collector == nullptr) {
      KLOG_WARNING("CModule_KDT7302::recvVehicelId: Ignoring response for unknown collector %p",
                   reinterpret_cast<void*>(static_cast<std::uintptr_t>(a.token)));
      return;
    }
  }
  KLOG_INFO("CModule_KDT7302::recvVehicelId(): Result=%d", static_cast<int>(a.result));
  switch (a.kind) {
    case Kind::Result:
      // A result without a token completes nothing.
      if (collector == nullptr) return;
      // Any other result value completes nothing, so the request keeps waiting until its time
      // limit.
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
  // An announcement answering a request is stored in that request's responses while the list mutex
  // is still held.
  if (collector != nullptr) {
    collector->append(std::move(a.message));
    return;
  }
  // The list mutex is released before the hook, so the hook runs without it.
  g.unlock();
  if (m_relayHooks.announcement) m_relayHooks.announcement(a.message);
}

}  // namespace kr7
