// The process's DoIP discovery over UDP: the request socket (identification,
// entity status and power mode requests and their answers), the announcement
// socket and the mirror-data socket, and the dispatch of what arrives.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "pduapi/doip/CUDPSocketEx.h"
#include "pduapi/doip/DoIPMessages.h"

namespace kr7 {

using EntityRecord = std::shared_ptr<CAnnounceRxMsg>;

struct UdpHandlerConfig {
  int protocolVersion = 1;                             // DoIPProtocolVersion setting
  std::uint16_t remotePort = doip::kUdpDiscoveryPort;  // where entities listen
  std::uint16_t requestLocalPort = 0;
  // announcement port; none = by protocol version (13401 for 1, else 13400).
  std::optional<std::uint16_t> announcementPort;
  bool startMirrorSocket = true;
  std::uint16_t mirrorPort = doip::kUdpTestEquipmentPort;
  CUDPSocketEx::InterfaceProvider interfaces;  // empty: the system's interfaces
};

class CUDPSocketHandler {
 public:
  using ForwardCB = std::function<void(const EntityRecord&)>;
  // The datagram tells the sender, which the mirror trace checks.
  using MirrorDataCB = std::function<void(const std::shared_ptr<CMirrorModeDataRxMsg>&, const UdpDatagram& from)>;

  explicit CUDPSocketHandler(UdpHandlerConfig config = {});
  ~CUDPSocketHandler();
  CUDPSocketHandler(const CUDPSocketHandler&) = delete;
  CUDPSocketHandler& operator=(const CUDPSocketHandler&) = delete;

  bool start();
  void stop();
  bool isStarted() const noexcept { return m_started.load(); }

  void setForward(ForwardCB cb);
  void setMirrorDataHandler(MirrorDataCB cb);

  // 0 when the request went out at least once, else 1.
  std::uint32_t sendVehicleIdRequest(CVehicleIDTxMsg& request);
  // 0, PDU_ERR_FCT_FAILED on a generic header NACK, or PDU_ERR_DOIP_RESPONSE_TIMEOUT.
  std::uint32_t getEntityStatus(const CAnnounceRxMsg& entity, std::uint32_t timeoutMs, std::uint32_t out[4]);
  // 0 or PDU_ERR_DOIP_RESPONSE_TIMEOUT; a generic header NACK gives 0 with power mode 2.
  std::uint32_t getDiagnosticPowerMode(const CAnnounceRxMsg& entity, std::uint32_t timeoutMs, std::uint32_t* mode);

  // Mirror-data socket on a port (0 = 13401); a second start moves it.
  bool startMirrorDataSocket(std::uint16_t port);
  void resetMirrorDataSocket() { startMirrorDataSocket(doip::kUdpTestEquipmentPort); }

  // The UDP port entities send from (and listen on).
  std::uint16_t entityPort() const noexcept { return m_config.remotePort; }
  std::uint16_t requestPort() const noexcept { return m_request.localPort(); }
  std::uint16_t announcementPort() const noexcept { return m_announcement.localPort(); }
  bool mirrorSocketRunning() const noexcept { return m_mirrorRunning.load(); }

  // dispatch of one datagram (exposed for tests and the fuzzer).
  void onDatagram(const UdpDatagram& d);

 private:
  RxMessagePtr exchange(const CAnnounceRxMsg& entity, std::uint16_t type, std::uint32_t timeoutMs, bool* sent);

  UdpHandlerConfig m_config;
  CUDPSocketEx m_request;
  CUDPSocketEx m_announcement;
  std::unique_ptr<CUDPSocketEx> m_mirror;
  std::mutex m_mirrorMutex;
  std::atomic<bool> m_started{false};
  std::atomic<bool> m_mirrorRunning{false};

  std::mutex m_cbMutex;
  ForwardCB m_forward;
  MirrorDataCB m_mirrorData;

  std::mutex m_exchangeMutex;  // one entity-status / power-mode exchange at a time
  std::mutex m_waitMutex;
  std::condition_variable m_waitCv;
  bool m_waiting = false;
  std::uint16_t m_awaitedType = 0;  // the response type of the running exchange
  RxMessagePtr m_response;
};

}  // namespace kr7
