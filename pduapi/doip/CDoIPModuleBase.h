// What every DoIP module (CModule_DOIP) has from vehicle discovery: one
// module per entity, vehicle, group or the whole collection, by the
// combination mode of the identification that found its entities. This base
// holds the kind, the key, the entity list and the module data texts; the
// DoIP module adds links, the worker thread and the IOCTLs, and registers its
// constructor with CDoIPEntityManager::setModuleFactory.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "pduapi/core/AModule.h"
#include "pduapi/doip/CUDPSocketHandler.h"

namespace kr7 {

enum DoIPModuleKind : int {
  DOIP_KIND_ENTITY = 0,
  DOIP_KIND_VEHICLE = 1,
  DOIP_KIND_GROUP = 2,
  DOIP_KIND_COLLECTION = 3,
};

class CDoIPModuleBase : public AModule {
 public:
  static constexpr std::size_t kLinkSlots = 30;
  static constexpr std::size_t kExecuteCapacity = 100;

  CDoIPModuleBase(int kind, const EntityRecord& first);

  int getKind() const noexcept { return m_kind; }
  static const char* kindName(int kind) noexcept;  // "MVCI_ISO_13400_DoIP_Entity", ...
  // True when the record has this module's key (any record for a collection).
  bool matchesKey(const CAnnounceRxMsg& rec) const;

  // Entity list (in the order added).
  void addEntity(const EntityRecord& rec);
  bool removeEntity(const CAnnounceRxMsg& rec);  // by equality
  EntityRecord findByIp(const DoIPIpAddress& ip) const;
  bool replaceEntity(const EntityRecord& rec);  // same IP address record
  // 0 and the record, PDU_ERR_COMM_PC_TO_VCI_FAILED for none, or
  // PDU_ERR_DOIP_AMBIGUOUS_LOGICAL_ADDRESS for more than one.
  std::uint32_t findByLogicalAddress(std::uint16_t address, EntityRecord* out) const;
  std::vector<EntityRecord> entities() const;
  // The entity announced itself unchanged: the links may reconnect.
  virtual void entityAnnounced(const CAnnounceRxMsg& rec);

  // The module data texts.
  std::string vendorModuleNameText() const;
  std::string vendorAdditionalInfoText() const;

  T_PDU_ERROR moduleData(PDU_MODULE_DATA& out) override;
  bool devicePresent() override;

 private:
  const int m_kind;
  doip::Vin m_vin{};
  doip::Gid m_gid{};
  doip::Eid m_eid{};
  mutable std::mutex m_entityMutex;
  std::vector<EntityRecord> m_entities;
};

}  // namespace kr7
