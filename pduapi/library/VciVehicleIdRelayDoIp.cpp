/*
 * Turns the vehicle identification traffic a VCI relays into DoIP discovery results.
 * vciVehicleIdRelay builds two hooks around one entity manager. The request hook checks and
 * converts the API request, sends the serialized DoIP request through the relay and parses and
 * de-duplicates the answers. It then defers their merge into the module table until the module
 * call ends. The announcement hook parses one relayed message and posts its entry to the I/O
 * service thread. Both paths notify a module list change only when the manager reports one.
 */
#include "pduapi/library/VciVehicleIdRelayDoIp.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pduapi/core/CIniFile.h"
#include "pduapi/core/CLog.h"
#include "pduapi/core/CModuleManager.h"
#include "pduapi/core/CPduApi.h"
#include "pduapi/doip/CDoIPEntityManager.h"
#include "pduapi/doip/DoIPMessages.h"
#include "pduapi/vci/IVehicleIdRelay.h"
#include "platform/Clock.h"

namespace kr7 {

namespace {

// Parses one relayed message as a DoIP announcement and stamps it with the sender's IPv4 address
// given by the relay; a message that does not parse gives nullptr, which both callers skip.
EntityRecord toEntity(const RelayedDoIpMessage& m) {
  auto rec = std::make_shared<CAnnounceRxMsg>();
  if (!rec->Parse(m.message)) return nullptr;
  rec->setIpAddress(DoIPIpAddress::v4(m.senderIpv4[0], m.senderIpv4[1], m.senderIpv4[2], m.senderIpv4[3]));
  return rec;
}

T_PDU_ERROR relayRequest(CDoIPEntityManager& entities, std::mutex& oneAtATime, IVehicleIdRelay& relay,
                         const PDU_IO_VEHICLE_ID_REQUEST_DATA& in) {
  // A relayed request refuses a list the VCI message cannot carry, rather than cutting it.
  if (in.NumDestinationAddresses > 256) return PDU_ERR_INVALID_PARAMETERS;
  VehicleIdRequestInput input;
  const T_PDU_ERROR checked = CDoIPEntityManager::requestInputFromApi(in, input);
  if (checked != PDU_STATUS_NOERROR) return checked;
  std::vector<vci::VciIpAddress> destinations;
  // Each destination keeps its IP version as the VCI family; an IPv4 address copies 4 bytes, any
  // other version 16.
  for (const DoIPIpAddress& ip : input.destinations) {
    vci::VciIpAddress v;
    v.family = static_cast<std::uint8_t>(ip.ipVersion);
    std::memcpy(v.bytes.data(), ip.address.data(), ip.ipVersion == 4 ? 4 : 16);
    destinations.push_back(v);
  }
  CVehicleIDTxMsg request;
  // A non-zero setup result is passed back as the PDU error code itself.
  const std::uint32_t setup = request.setup(input, CIniFile::get().doipProtocolVersion());
  if (setup != 0) return static_cast<T_PDU_ERROR>(setup);

  // The lock is held through the whole relayed exchange, so a second request waits until the first
  // has its answers.
  std::lock_guard<std::mutex> one(oneAtATime);
  std::vector<RelayedDoIpMessage> answers;
  const std::uint32_t r = relay.sendVehicleIdRequest(request.Serialize(), destinations, input.discoveryTimeMs, answers);
  if (r != IVehicleIdRelay::kFinished) return static_cast<T_PDU_ERROR>(r);
  std::vector<EntityRecord> responses;
  for (const auto& a : answers) {
    EntityRecord rec = toEntity(a);
    if (!rec) continue;
    bool seen = false;
    // An answer naming an entity already kept is dropped, so each entity enters the merge once.
    for (const auto& e : responses) seen = seen || e->sameEntity(*rec);
    if (!seen) responses.push_back(std::move(rec));
  }
  const auto api = CPduApi::current();
  if (!api || !api->moduleManager()) return PDU_ERR_FCT_FAILED;
  // This runs inside the module's IOCTL, under its lock: the answers join the module table after it.
  const std::uint32_t combinationMode = input.combinationMode;
  // The entity manager is captured by reference and used after this function returns, so it must
  // outlive the deferred merge; the responses are moved into the lambda.
  CPduApi::afterModuleCall([api, &entities, responses = std::move(responses), combinationMode] {
    CModuleManager* mm = api->moduleManager();
    if (mm && entities.mergeResponses(*mm, responses, combinationMode))
      CModuleManager::notifyModuleListChanged(platform::monotonicMicros32());
  });
  return PDU_STATUS_NOERROR;
}

void relayAnnouncement(CDoIPEntityManager& entities, const RelayedDoIpMessage& m) {
  EntityRecord rec = toEntity(m);
  if (!rec) return;
  // The module table changes on the I/O service thread under the API lock.
  CPduApi::postExclusive([rec, &entities](CPduApi& api) {
    CModuleManager* mm = api.moduleManager();
    if (!mm) return;
    if (entities.enterAnnouncement(*mm, rec)) CModuleManager::notifyModuleListChanged(platform::monotonicMicros32());
  });
}

}  // namespace

VehicleIdRelayHooks vciVehicleIdRelay(CDoIPEntityManager& entities) {
  // Relayed requests run one at a time, as the discovery's own requests do.
  auto oneAtATime = std::make_shared<std::mutex>();
  VehicleIdRelayHooks hooks;
  // Every copy of the hooks shares the one mutex through the shared pointer.
  hooks.request = [&entities, oneAtATime](IVehicleIdRelay& relay, const PDU_IO_VEHICLE_ID_REQUEST_DATA& in) {
    return relayRequest(entities, *oneAtATime, relay, in);
  };
  hooks.announcement = [&entities](const RelayedDoIpMessage& m) { relayAnnouncement(entities, m); };
  return hooks;
}

}  // namespace kr7
