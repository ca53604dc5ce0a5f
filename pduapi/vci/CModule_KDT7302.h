// CModule_KDT7302: the KDT7302 family (KDT7302, KR7D-VCI, LM QR, LM QR 24).
// On top of CModule_KLUX it relays DoIP vehicle identification through its
// VCI: PDU_IOCTL_VEHICLE_ID_REQUEST goes to the DoIP discovery with this
// module as the relay, and the VCI's VCI_CMD_VEHICLE_ID_RESPONSE messages
// complete the waiting request or become announcements.
//
// A module found through the locator is claimed through it: locked on
// connect (with the firmware modules requested before the channel opens) and
// released on disconnect or on a connect that fails after the lock; the lock
// cache tells the module manager what the locator's list does not show yet.
#pragma once

#include "pduapi/vci/CDoIpRespCollector.h"
#include "pduapi/vci/CModule_KLUX.h"
#include "pduapi/vci/IVehicleIdRelay.h"

namespace kr7 {

class CToolkit3;

class CModule_KDT7302 : public CModule_KLUX, public IVehicleIdRelay {
 public:
  // The longest discovery time waited for (the entity manager's own limit).
  static constexpr std::uint32_t kMaxDiscoveryTimeMs = 60000;
  static constexpr std::uint32_t kCompletionGraceMs = 1000;

  // relayHooks: the DoIP discovery of the cycle (empty: no relayed identification).
  CModule_KDT7302(const VciKindData& data, VehicleIdRelayHooks relayHooks);

  // A module that holds its connection refuses a second connect and keeps it.
  T_PDU_ERROR connect() override;
  T_PDU_ERROR disconnect() override;
  // Present when a target address is configured; otherwise the serial number
  // is forgotten and the device counts as absent.
  bool devicePresent() override;
  T_PDU_ERROR ioCtl(UNUM32 hCll, UNUM32 id, PDU_DATA_ITEM* in, PDU_DATA_ITEM** out) override;

  std::uint32_t sendVehicleIdRequest(const std::vector<std::uint8_t>& doipRequest,
                                     const std::vector<vci::VciIpAddress>& destinations, std::uint32_t discoveryTimeMs,
                                     std::vector<RelayedDoIpMessage>& responses) override;

 protected:
  void recvVehicleId(const std::vector<std::uint8_t>& msg) override;

 private:
  T_PDU_ERROR vehicleIdRequest(UNUM32 hCll, const PDU_DATA_ITEM* in);
  T_PDU_ERROR wlanStatus(UNUM32 hCll, PDU_DATA_ITEM** out);
  // The locator bridge when the module came from its list; null otherwise.
  std::shared_ptr<CToolkit3> locator() const;
  // Lock and module request through the locator; false fails the connect.
  bool claim(CToolkit3& locator, const std::string& serial);
  void release(CToolkit3& locator, const std::string& serial, bool afterDisconnect);

  CDoIpCollectorList m_collectors;
  const VehicleIdRelayHooks m_relayHooks;
};

}  // namespace kr7
