/*
 * Finds DoIP entities over UDP and keeps the DoIP modules of the module manager in step with them.
 * vehicleIdRequest checks the application's input and sends a vehicle identification request. With
 * a discovery time, it then collects the answers that onRecord appends, and merge removes entities
 * that did not answer and enters the rest. Without a discovery time, and for announcements,
 * onRecord posts each record to the API's I/O service thread, where enter adds it to a matching or
 * new module. m_mutex guards the lists and the module-manager pointer, and m_requestMutex allows
 * one request at a time.
 */
#include "pduapi/doip/CDoIPEntityManager.h"
#include "pduapi/doip/CDoIP2Logfile.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "pduapi/core/CIniFile.h"
#include "pduapi/core/CLog.h"
#include "pduapi/core/CModuleManager.h"
#include "pduapi/core/CPduApi.h"
#include "pduapi/doip/CDoIPModuleBase.h"
#include "platform/Clock.h"

namespace kr7 {

namespace {

// The largest discovery time honoured (one minute): the request holds the
// entity-manager mutex while it collects.
constexpr std::uint32_t kMaxDiscoveryTimeMs = 60000;

// Modes up to DOIP_KIND_COLLECTION are used as the kind directly; any larger mode gives
// DOIP_KIND_ENTITY.
int moduleKindFor(std::uint32_t combinationMode) {
  return combinationMode <= DOIP_KIND_COLLECTION ? static_cast<int>(combinationMode) : DOIP_KIND_ENTITY;
}

// Keeps only modules whose type id is a DoIP type and that really are CDoIPModuleBase objects.
std::vector<std::shared_ptr<CDoIPModuleBase>> doipModules(CModuleManager& mm) {
  std::vector<std::shared_ptr<CDoIPModuleBase>> out;
  for (const auto& m : mm.modules()) {
    if (!isDoipModuleType(m->moduleTypeId())) continue;
    if (auto d = std::dynamic_pointer_cast<CDoIPModuleBase>(m)) out.push_back(std::move(d));
  }
  return out;
}

// Compares with sameEntity, so two records count as one entity whenever sameEntity says so.
bool contains(const std::vector<EntityRecord>& list, const CAnnounceRxMsg& rec) {
  for (const auto& e : list)
    if (e->sameEntity(rec)) return true;
  return false;
}

}  // namespace

CDoIPEntityManager::~CDoIPEntityManager() { shutdown(); }

CPduServices::VehicleIdRequestHandler CDoIPEntityManager::RequestHandler() {
  return [this](CModuleManager& mm, const PDU_IO_VEHICLE_ID_REQUEST_DATA& in) { return vehicleIdRequest(mm, in); };
}

void CDoIPEntityManager::setModuleFactory(ModuleFactory factory) {
  std::lock_guard lock(m_mutex);
  m_factory = std::move(factory);
}

void CDoIPEntityManager::setUdpConfig(const UdpHandlerConfig& config) {
  std::lock_guard lock(m_mutex);
  m_udpConfig = config;
}

// Clearing m_moduleManager makes any announcement posted earlier return without entering anything.
void CDoIPEntityManager::shutdown() {
  std::unique_ptr<CUDPSocketHandler> udp;
  {
    std::lock_guard lock(m_mutex);
    udp = std::move(m_udp);
    m_moduleManager = nullptr;
    m_known.clear();
    m_collected.clear();
    m_collecting = false;
  }
  // Stopped outside the mutex: its receive threads may be waiting for it.
  if (udp) udp->stop();
}

// The handler is created once. It uses the configured UDP settings or, failing that, the defaults
// with the protocol version from the ini file. The forward callback is set again after each
// successful start.
bool CDoIPEntityManager::startUdpLocked() {
  if (m_udp && m_udp->isStarted()) return true;
  CDoIP2Logfile::startOnDoIPActivity();
  if (!m_udp) {
    UdpHandlerConfig cfg = m_udpConfig.value_or(UdpHandlerConfig{});
    if (!m_udpConfig) cfg.protocolVersion = CIniFile::get().doipProtocolVersion();
    m_udp = std::make_unique<CUDPSocketHandler>(cfg);
  }
  if (!m_udp->start()) {
    KLOG_ERROR("ModuleManager : Error Initializing UDP Sockets");
    return false;
  }
  m_udp->setForward([this](const EntityRecord& rec) { onRecord(rec); });
  return true;
}

bool CDoIPEntityManager::startUdp() {
  std::lock_guard lock(m_mutex);
  return startUdpLocked();
}

CUDPSocketHandler* CDoIPEntityManager::udp() {
  std::lock_guard lock(m_mutex);
  return m_udp.get();
}

std::vector<EntityRecord> CDoIPEntityManager::knownEntities() {
  std::lock_guard lock(m_mutex);
  return m_known;
}

// Accepts preselection modes 0 to 2. A destination count above zero needs a list. At most 256
// destinations are read, and each must be IPv4 or IPv6 with an address; 4 or 16 bytes are copied.
// out is written only on success.
T_PDU_ERROR CDoIPEntityManager::requestInputFromApi(const PDU_IO_VEHICLE_ID_REQUEST_DATA& in,
                                                    VehicleIdRequestInput& out) {
  if (in.PreselectionMode > 2) {
    KLOG_ERROR("Invalid Preselection Mode %d", static_cast<int>(in.PreselectionMode));
    return PDU_ERR_INVALID_PARAMETERS;
  }
  VehicleIdRequestInput input;
  input.preselectionMode = in.PreselectionMode;
  if (in.PreselectionValue) input.preselectionValue = std::string(in.PreselectionValue);
  input.combinationMode = in.CombinationMode;
  input.discoveryTimeMs = in.VehicleDiscoveryTime;
  // The destination list comes from the application: checked before use.
  if (in.NumDestinationAddresses > 0 && !in.pDestinationAddress) return PDU_ERR_INVALID_PARAMETERS;
  for (UNUM32 i = 0; i < in.NumDestinationAddresses && i < 256; ++i) {
    const PDU_IP_ADDR_INFO& a = in.pDestinationAddress[i];
    if ((a.IpVersion != 4 && a.IpVersion != 6) || !a.pAddress) return PDU_ERR_INVALID_PARAMETERS;
    DoIPIpAddress ip;
    ip.ipVersion = a.IpVersion;
    std::memcpy(ip.address.data(), a.pAddress, a.IpVersion == 4 ? 4 : 16);
    input.destinations.push_back(ip);
  }
  out = std::move(input);
  return PDU_STATUS_NOERROR;
}

// A non-zero setup result is returned directly as the API error.
T_PDU_ERROR CDoIPEntityManager::vehicleIdRequest(CModuleManager& mm, const PDU_IO_VEHICLE_ID_REQUEST_DATA& in) {
  VehicleIdRequestInput input;
  const T_PDU_ERROR checked = requestInputFromApi(in, input);
  if (checked != PDU_STATUS_NOERROR) return checked;

  // The mutex of the lists is let go while collecting, so the receive threads
  // can append; the request mutex keeps a second request out meanwhile.
  std::lock_guard oneRequest(m_requestMutex);
  std::unique_lock lock(m_mutex);
  m_combinationMode = input.combinationMode;
  m_moduleManager = &mm;
  CVehicleIDTxMsg request;
  const std::uint32_t setup = request.setup(input, CIniFile::get().doipProtocolVersion());
  if (setup != 0) return static_cast<T_PDU_ERROR>(setup);
  if (!startUdpLocked()) return PDU_ERR_FCT_FAILED;

  // A discovery time of 120000 ms, for example, is cut to 60000. A time of 0 sends the request
  // without collecting.
  const std::uint32_t waitMs = std::min(input.discoveryTimeMs, kMaxDiscoveryTimeMs);
  m_collected.clear();
  m_collecting = waitMs != 0;
  (void)m_udp->sendVehicleIdRequest(request);
  if (waitMs == 0) return PDU_STATUS_NOERROR;  // answers arrive as announcements
  // Collect without holding the mutex, so the receive threads can append.
  lock.unlock();
  std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
  lock.lock();
  std::vector<EntityRecord> responses = std::move(m_collected);
  m_collected.clear();
  m_collecting = false;
  // Entities that were known but did not answer in this window are removed. The change notice goes
  // out after m_mutex is released.
  const bool changed = merge(mm, responses, m_combinationMode);
  lock.unlock();
  if (changed) CModuleManager::notifyModuleListChanged(platform::monotonicMicros32());
  return PDU_STATUS_NOERROR;
}

// During collection, a record is only appended, once per entity. Otherwise only IPv4 records are
// entered, and only after a request has set a module manager.
void CDoIPEntityManager::onRecord(const EntityRecord& rec) {
  {
    std::lock_guard lock(m_mutex);
    if (m_collecting) {
      // The same entity answering twice is collected once.
      if (!contains(m_collected, *rec)) m_collected.push_back(rec);
      return;
    }
    if (rec->getIpAddress().ipVersion != 4 || !m_moduleManager) return;
  }
  // The module table is changed on the I/O service thread under the API
  // lock, never on this receive thread, and only while the API is constructed.
  CPduApi::postExclusive([this, rec](CPduApi& api) {
    CModuleManager* mm = api.moduleManager();
    if (!mm) return;
    bool changed = false;
    {
      std::lock_guard lock(m_mutex);
      // A shutdown, or a later request with a different manager, makes the posted record obsolete.
      if (m_moduleManager != mm) return;
      changed = enter(*mm, rec, kStoredCombinationMode);
      if (changed && !contains(m_known, *rec)) m_known.push_back(rec);
    }
    if (changed) CModuleManager::notifyModuleListChanged(platform::monotonicMicros32());
  });
}

bool CDoIPEntityManager::mergeResponses(CModuleManager& mm, const std::vector<EntityRecord>& responses,
                                        std::uint32_t combinationMode) {
  std::lock_guard lock(m_mutex);
  m_combinationMode = combinationMode;
  m_moduleManager = &mm;
  return merge(mm, responses, combinationMode);
}

bool CDoIPEntityManager::enterAnnouncement(CModuleManager& mm, const EntityRecord& rec) {
  std::lock_guard lock(m_mutex);
  const bool changed = enter(mm, rec, kStoredCombinationMode);
  if (changed && !contains(m_known, *rec)) m_known.push_back(rec);
  return changed;
}

// Every known entity missing from responses is removed from each module holding it, and a module
// left without a device is deleted. Each response is then entered, and m_known becomes exactly
// responses. The result is true when anything was removed or entered.
bool CDoIPEntityManager::merge(CModuleManager& mm, const std::vector<EntityRecord>& responses,
                               std::uint32_t combinationMode) {
  bool changed = false;
  for (const auto& gone : m_known) {
    if (contains(responses, *gone)) continue;
    for (const auto& m : doipModules(mm)) {
      if (!m->removeEntity(*gone)) continue;
      changed = true;
      // A module without entities has gone with them.
      if (!m->devicePresent()) (void)mm.deleteModule(m->hMod());
    }
  }
  for (const auto& rec : responses) changed = enter(mm, rec, combinationMode) || changed;
  m_known = responses;
  return changed;
}

// kStoredCombinationMode means the mode of the last request. The first module with the matching
// kind and key takes the record. The same entity at the same IP only counts as announced and is no
// change; another entity at that IP is replaced, and an unknown IP is added. With no matching
// module, a new one is built through the factory, or by default, and added; a failure there is
// logged and gives false.
bool CDoIPEntityManager::enter(CModuleManager& mm, const EntityRecord& rec, std::uint32_t combinationMode) {
  const std::uint32_t mode = combinationMode == kStoredCombinationMode ? m_combinationMode : combinationMode;
  const int kind = moduleKindFor(mode);
  for (const auto& m : doipModules(mm)) {
    if (m->getKind() != kind || !m->matchesKey(*rec)) continue;
    const EntityRecord present = m->findByIp(rec->getIpAddress());
    if (present && present->sameEntity(*rec)) {
      m->entityAnnounced(*rec);
      return false;
    }
    if (present) {
      m->replaceEntity(rec);
    } else {
      m->addEntity(rec);
    }
    return true;
  }
  std::shared_ptr<CDoIPModuleBase> module =
      m_factory ? m_factory(kind, rec) : std::make_shared<CDoIPModuleBase>(kind, rec);
  if (!module || !mm.addModule(module)) {
    KLOG_ERROR("ModuleManager : DoIP module for %s not added", rec->getIpAddress().toString().c_str());
    return false;
  }
  return true;
}

}  // namespace kr7
