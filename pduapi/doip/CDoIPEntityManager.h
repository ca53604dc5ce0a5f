// DoIP entity bookkeeping of the module manager: the system-level vehicle
// identification request, the collection of identification responses, the
// unsolicited announcements, and the merge of the entities found into the
// DoIP modules of the module table. One per cycle, owned by the cycle's services.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "pdu_api.h"
#include "pdu_api_ext.h"
#include "pduapi/core/CPduServices.h"
#include "pduapi/doip/CUDPSocketHandler.h"

namespace kr7 {

class CModuleManager;
class CDoIPModuleBase;

class CDoIPEntityManager {
 public:
  static constexpr std::uint32_t kStoredCombinationMode = 1000;

  CDoIPEntityManager() = default;
  ~CDoIPEntityManager();
  CDoIPEntityManager(const CDoIPEntityManager&) = delete;
  CDoIPEntityManager& operator=(const CDoIPEntityManager&) = delete;

  // The system IOCTL PDU_IOCTL_VEHICLE_ID_REQUEST of the cycle's module manager.
  CPduServices::VehicleIdRequestHandler RequestHandler();

  // Makes the module for a new entity (kind 0..3); the default makes a
  // CDoIPModuleBase. The DoIP module kind installs its own.
  using ModuleFactory = std::function<std::shared_ptr<CDoIPModuleBase>(int kind, const EntityRecord& first)>;
  void setModuleFactory(ModuleFactory factory);

  // Settings of the UDP handler for the next start (tests; the library
  // takes DoIPProtocolVersion from the configuration file).
  void setUdpConfig(const UdpHandlerConfig& config);
  // Stops the UDP handler and forgets the module manager and the entities
  // (the module manager is going away).
  void shutdown();

  // PDU_IOCTL_VEHICLE_ID_REQUEST at system level.
  T_PDU_ERROR vehicleIdRequest(CModuleManager& mm, const PDU_IO_VEHICLE_ID_REQUEST_DATA& in);
  // The application's request item as request input; its first 256 destinations
  // are taken. PDU_ERR_INVALID_PARAMETERS for a bad mode or address.
  static T_PDU_ERROR requestInputFromApi(const PDU_IO_VEHICLE_ID_REQUEST_DATA& in, VehicleIdRequestInput& out);
  // Starts the UDP handler on first use (also for the first DoIP module that connects).
  bool startUdp();
  CUDPSocketHandler* udp();

  // The answers of a vehicle identification that another path ran (a VCI
  // relaying it) are merged as the manager's own; true when the module list changed.
  bool mergeResponses(CModuleManager& mm, const std::vector<EntityRecord>& responses, std::uint32_t combinationMode);
  // An announcement that reached the host another way (relayed by a VCI);
  // true when the module list changed. Call on the I/O service thread under the API lock.
  bool enterAnnouncement(CModuleManager& mm, const EntityRecord& rec);

  std::vector<EntityRecord> knownEntities();

 private:
  void onRecord(const EntityRecord& rec);
  bool startUdpLocked();
  // merge of a request's responses; true when the module list changed. Callers hold m_mutex.
  bool merge(CModuleManager& mm, const std::vector<EntityRecord>& responses, std::uint32_t combinationMode);
  // Enters one record; true when the module list changed. Callers hold m_mutex.
  bool enter(CModuleManager& mm, const EntityRecord& rec, std::uint32_t combinationMode);

  std::mutex m_requestMutex;  // one vehicle identification request at a time
  std::mutex m_mutex;         // collecting list, known list, stored mode
  bool m_collecting = false;
  std::vector<EntityRecord> m_collected;
  std::vector<EntityRecord> m_known;
  std::uint32_t m_combinationMode = 0;
  CModuleManager* m_moduleManager = nullptr;
  std::optional<UdpHandlerConfig> m_udpConfig;
  std::unique_ptr<CUDPSocketHandler> m_udp;
  ModuleFactory m_factory;
};

}  // namespace kr7
