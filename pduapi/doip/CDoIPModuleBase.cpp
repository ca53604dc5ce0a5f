/*
 * Holds what a DoIP module learns from vehicle discovery: its kind, the key taken from the first
 * entity, and the list of entities found. It renders these as the vendor texts of the PDU module
 * data. The constructor fixes the kind and key, and matchesKey tests incoming announcements
 * against that key. The list functions all lock m_entityMutex, so discovery can change the list
 * while other threads read it. The text builders work on a snapshot copy of the list.
 */
#include "pduapi/doip/CDoIPModuleBase.h"
#include "pduapi/core/PduItems.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pduapi/doip/wire/DoIPErrors.h"

namespace kr7 {

namespace {

// Builds one "key='value' " item; an index of -1 leaves the index out, so entry("LA", 2, "0x1001")
// gives "LA2='0x1001' ".
std::string entry(const char* key, int index, const std::string& value) {
  std::string s = key;
  if (index >= 0) s += std::to_string(index);
  return s + "='" + value + "' ";
}

}  // namespace

CDoIPModuleBase::CDoIPModuleBase(int kind, const EntityRecord& first)
    : AModule(static_cast<UNUM32>(kind + MODULE_TYPE_DOIP_ENTITY)), m_kind(kind) {
  m_linkSlotCount = kLinkSlots;
  m_executeQueueCapacity = kExecuteCapacity;
  setConnectionState(kConnNone);
  // With a null first record the key stays zero-initialised and the list starts empty.
  if (first) {
    const auto& a = first->announcement();
    // All three identifiers are copied, but matchesKey and the name text use only the one that
    // belongs to this kind.
    m_vin = a.vin;
    m_gid = a.gid;
    m_eid = a.eid;
    m_entities.push_back(first);
  }
}

const char* CDoIPModuleBase::kindName(int kind) noexcept {
  switch (kind) {
    case DOIP_KIND_ENTITY:
      return "MVCI_ISO_13400_DoIP_Entity";
    case DOIP_KIND_VEHICLE:
      return "MVCI_ISO_13400_DoIP_Vehicle";
    case DOIP_KIND_GROUP:
      return "MVCI_ISO_13400_DoIP_Group";
    case DOIP_KIND_COLLECTION:
      return "MVCI_ISO_13400_DoIP_Collection";
    default:
      return "???";
  }
}

bool CDoIPModuleBase::matchesKey(const CAnnounceRxMsg& rec) const {
  const auto& a = rec.announcement();
  switch (m_kind) {
    case DOIP_KIND_ENTITY:
      return a.eid == m_eid;
    case DOIP_KIND_VEHICLE:
      return a.vin == m_vin;
    case DOIP_KIND_GROUP:
      return a.gid == m_gid;
    default:
      // A collection, and any kind outside 1..3, accepts every record.
      return true;
  }
}

void CDoIPModuleBase::addEntity(const EntityRecord& rec) {
  std::lock_guard lock(m_entityMutex);
  m_entities.push_back(rec);
}

bool CDoIPModuleBase::removeEntity(const CAnnounceRxMsg& rec) {
  std::lock_guard lock(m_entityMutex);
  for (auto it = m_entities.begin(); it != m_entities.end(); ++it) {
    // Only the first matching entry is removed, so a record entered twice leaves one copy behind.
    if ((*it)->sameEntity(rec)) {
      m_entities.erase(it);
      return true;
    }
  }
  return false;
}

EntityRecord CDoIPModuleBase::findByIp(const DoIPIpAddress& ip) const {
  std::lock_guard lock(m_entityMutex);
  for (const auto& e : m_entities)
    if (e->getIpAddress() == ip) return e;
  return nullptr;
}

bool CDoIPModuleBase::replaceEntity(const EntityRecord& rec) {
  std::lock_guard lock(m_entityMutex);
  for (auto& e : m_entities) {
    if (e->getIpAddress() == rec->getIpAddress()) {
      // The new record takes the old one's position, so the indexes in the additional info text
      // stay stable.
      e = rec;
      return true;
    }
  }
  return false;
}

std::uint32_t CDoIPModuleBase::findByLogicalAddress(std::uint16_t address, EntityRecord* out) const {
  std::lock_guard lock(m_entityMutex);
  EntityRecord found;
  for (const auto& e : m_entities) {
    if (e->getLogicalAddress() != address) continue;
    // The scan does not stop at the first match, so a second entity with the same logical address
    // gives the ambiguous-address error instead of a silent pick; out is written only on success.
    if (found) return doip::kErrAmbiguousLogicalAddress;
    found = e;
  }
  if (!found) return doip::kErrCommPcToVciFailed;
  if (out) *out = found;
  return doip::kOk;
}

std::vector<EntityRecord> CDoIPModuleBase::entities() const {
  std::lock_guard lock(m_entityMutex);
  // Returns a copy so that callers can iterate without holding the lock while discovery changes
  // the list.
  return m_entities;
}

void CDoIPModuleBase::entityAnnounced(const CAnnounceRxMsg&) {
  // The channels of the links reconnect on this (built with the links).
}

std::string CDoIPModuleBase::vendorModuleNameText() const {
  // For example, a vehicle module gives "Type='MVCI_ISO_13400_DoIP_Vehicle' VIN='…'", while a
  // collection gives the Type item alone.
  std::string s = std::string("Type='") + kindName(m_kind) + "' ";
  switch (m_kind) {
    case DOIP_KIND_ENTITY:
      s += "EID='" + doip::eidToText(m_eid) + "'";
      break;
    case DOIP_KIND_VEHICLE:
      s += "VIN='" + doip::vinToText(m_vin) + "'";
      break;
    case DOIP_KIND_GROUP:
      s += "GroupID='" + doip::eidToText(m_gid) + "'";
      break;
    default:
      break;
  }
  return s;
}

std::string CDoIPModuleBase::vendorAdditionalInfoText() const {
  const std::vector<EntityRecord> list = entities();
  std::string s;
  // Each entity lists its logical address and IP address plus the identifiers that are not the
  // module's key, so a vehicle module with two entities gives "Count='2' LA0=… IP0=… EID0=…
  // GroupID0=… LA1=…". An entity module has one entry and uses no indexes.
  if (m_kind != DOIP_KIND_ENTITY) s += entry("Count", -1, std::to_string(list.size()));
  int index = 0;
  for (const auto& e : list) {
    const int i = m_kind == DOIP_KIND_ENTITY ? -1 : index;
    s += entry("LA", i, e->getLogicalAddressText());
    s += entry("IP", i, e->getIpAddress().toString());
    switch (m_kind) {
      case DOIP_KIND_ENTITY:
        s += entry("VIN", -1, e->getVINText());
        s += entry("GroupID", -1, e->getGIDText());
        break;
      case DOIP_KIND_VEHICLE:
        s += entry("EID", i, e->getEIDText());
        s += entry("GroupID", i, e->getGIDText());
        break;
      case DOIP_KIND_GROUP:
        s += entry("EID", i, e->getEIDText());
        s += entry("VIN", i, e->getVINText());
        break;
      default:
        s += entry("EID", i, e->getEIDText());
        s += entry("VIN", i, e->getVINText());
        s += entry("GroupID", i, e->getGIDText());
        break;
    }
    ++index;
  }
  return s;
}

T_PDU_ERROR CDoIPModuleBase::moduleData(PDU_MODULE_DATA& out) {
  out.ModuleTypeId = moduleTypeId();
  out.hMod = hMod();
  out.ModuleStatus = status();
  out.pVendorModuleName = PduItems::newText(vendorModuleNameText());
  out.pVendorAdditionalInfo = PduItems::newText(vendorAdditionalInfoText());
  // Both texts are freed and nulled if either allocation failed, so the caller never receives
  // half-filled module data.
  if (!out.pVendorModuleName || !out.pVendorAdditionalInfo) {
    std::free(out.pVendorModuleName);
    std::free(out.pVendorAdditionalInfo);
    out.pVendorModuleName = out.pVendorAdditionalInfo = nullptr;
    return PDU_ERR_FCT_FAILED;
  }
  return PDU_STATUS_NOERROR;
}

bool CDoIPModuleBase::devicePresent() {
  std::lock_guard lock(m_entityMutex);
  // The module counts as present while at least one entity is in its list.
  return !m_entities.empty();
}

}  // namespace kr7
