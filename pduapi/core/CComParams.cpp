/*
 * Implements the per-link ComParam store. make builds the application and protocol sets through
 * the set maker and clones the caller's physical set, and copy clones all three sets. The id-based
 * gets and sets look up the id's catalogue entry, take the store's recursive lock and forward to
 * the set of that entry's layer. URID-table queries fetch a whole table item from the protocol
 * set, read one row and free the item again. Changed-flag queries fan out over the three sets plus
 * the URID flag, and checkTempParamUpdate combines them. compareParamItem is a standalone
 * comparison of two items' values by data type.
 */
#include "pduapi/core/CComParams.h"

#include <cstring>
#include <new>

#include "pduapi/core/AComParamSet.h"
#include "pduapi/core/CLog.h"
#include "pduapi/core/IComParamSetMaker.h"
#include "pduapi/core/PduItems.h"

namespace kr7 {

namespace {

// Frees an item handed out by a set.
template <class T>
void freeItem(T_PDU_IT type, T* item) {
  // Skips null, so failure paths can free a table pointer that was never filled; the deepDelete
  // result is discarded.
  if (item != nullptr) (void)PduItems::deepDelete(type, static_cast<void*>(item));
}

// Only the six 8-, 16- and 32-bit integer types count as numeric; bytefields, longfields and
// struct fields do not.
bool isNumberType(T_PDU_PT t) {
  return t == PDU_PT_UNUM8 || t == PDU_PT_SNUM8 || t == PDU_PT_UNUM16 || t == PDU_PT_SNUM16 || t == PDU_PT_UNUM32 ||
         t == PDU_PT_SNUM32;
}

// The value of a numeric item as 32 bits (signed types sign-extended).
bool numberOf(const PDU_PARAM_ITEM& item, UNUM32& value) {
  // Unsigned types are zero-extended and signed ones go through int32 so the sign is kept: an
  // SNUM8 of -2 gives 0xFFFFFFFE, while a UNUM8 of 0xFE gives 0x000000FE. Null data or a
  // non-integer type returns false and leaves value untouched.
  if (item.pComParamData == nullptr) return false;
  switch (item.ComParamDataType) {
    case PDU_PT_UNUM8:
      value = *static_cast<const UNUM8*>(item.pComParamData);
      return true;
    case PDU_PT_SNUM8:
      value = static_cast<UNUM32>(static_cast<std::int32_t>(*static_cast<const SNUM8*>(item.pComParamData)));
      return true;
    case PDU_PT_UNUM16:
      value = *static_cast<const UNUM16*>(item.pComParamData);
      return true;
    case PDU_PT_SNUM16:
      value = static_cast<UNUM32>(static_cast<std::int32_t>(*static_cast<const SNUM16*>(item.pComParamData)));
      return true;
    case PDU_PT_UNUM32:
      value = *static_cast<const UNUM32*>(item.pComParamData);
      return true;
    case PDU_PT_SNUM32:
      value = static_cast<UNUM32>(*static_cast<const SNUM32*>(item.pComParamData));
      return true;
    default:
      return false;
  }
}

}  // namespace

CComParams::CComParams() = default;
CComParams::~CComParams() = default;

std::shared_ptr<CComParams> CComParams::make(const IComParamSetMaker* maker, UNUM32 moduleTypeId, UNUM32 protocolId,
                                             UNUM32 hMod, const AComParamSet* physicalSet,
                                             const std::array<UNUM8, 4>& createFlags) {
  auto store = std::make_shared<CComParams>();
  // The protocol id is stored as signed so that a copied store can carry kCopyProtocolId (-1) in
  // the same field.
  store->m_protocolId = static_cast<std::int32_t>(protocolId);
  store->m_moduleTypeId = moduleTypeId;
  store->m_hMod = hMod;
  // Raw mode (bit 31) and bit 0 of the flags read big-endian.
  const bool monitorLink = (createFlags[0] & 0x80u) != 0 && (createFlags[3] & 0x01u) != 0;
  // With flags {0x80, 0x00, 0x00, 0x01} the link is a monitor link; {0x80, 0, 0, 0x00} or {0x00,
  // 0, 0, 0x01} are not. Without a maker the store is still returned, only logged and left without
  // sets.
  if (maker != nullptr) {
    ComParamSets sets = maker->makeSets(protocolId, monitorLink);
    store->m_pApplication = std::move(sets.application);
    store->m_pProtocol = std::move(sets.transport);
  } else {
    KLOG_ERROR("No ComParam sets for protocol id (%d): set library not registered", static_cast<int>(protocolId));
  }
  // The physical set is cloned only when the maker produced an application or protocol set, so a
  // store without those never carries a physical set either.
  if (physicalSet != nullptr && store->hasSets()) store->m_pPhysical = physicalSet->clone();
  return store;
}

std::shared_ptr<CComParams> CComParams::copy() const {
  std::lock_guard<std::recursive_mutex> g(m_mutex);
  // clone can throw std::bad_alloc; catching it turns an out-of-memory copy into a nullptr result,
  // and the partly built copy is released through its shared_ptr.
  try {
    auto c = std::make_shared<CComParams>();
    // A copy gets kCopyProtocolId rather than the source's protocol id, so protocolId() tells
    // copies apart from stores built by make.
    c->m_protocolId = kCopyProtocolId;
    c->m_moduleTypeId = m_moduleTypeId;
    c->m_hMod = m_hMod;
    if (m_pApplication) c->m_pApplication = m_pApplication->clone();
    if (m_pProtocol) c->m_pProtocol = m_pProtocol->clone();
    if (m_pPhysical) c->m_pPhysical = m_pPhysical->clone();
    return c;
  } catch (const std::bad_alloc&) {
    KLOG_FATAL("out of memory");
    return nullptr;
  }
}

// Takes no lock itself; the members below call it after locking, and any other caller should hold
// lock() while it uses the returned pointer.
AComParamSet* CComParams::set(ComParamLayer layer) const noexcept {
  switch (layer) {
    case ComParamLayer::Application:
      return m_pApplication.get();
    case ComParamLayer::Protocol:
      return m_pProtocol.get();
    case ComParamLayer::Physical:
      return m_pPhysical.get();
    default:
      return nullptr;
  }
}

T_PDU_ERROR CComParams::getComParam(UNUM32 id, PDU_PARAM_ITEM** out) const {
  if (out == nullptr) return PDU_ERR_INVALID_PARAMETERS;
  *out = nullptr;
  // *out was cleared above, so every error return leaves it null. The catalogue lookup runs before
  // locking; only the set access is done under the store lock.
  const ComParamInfo* info = findComParam(id);
  if (info == nullptr) return PDU_ERR_INVALID_PARAMETERS;
  std::lock_guard<std::recursive_mutex> g(m_mutex);
  AComParamSet* s = set(info->layer);
  // A catalogued id whose layer has no set here, such as any id on a store built without a maker,
  // is reported as not supported rather than invalid.
  if (s == nullptr) return PDU_ERR_COMPARAM_NOT_SUPPORTED;
  return s->getComParam(id, out);
}

T_PDU_ERROR CComParams::setComParam(const PDU_PARAM_ITEM* item, bool* changed) {
  // changed is reset before any check so that it reads false on every early error return.
  if (changed != nullptr) *changed = false;
  if (item == nullptr) return PDU_ERR_INVALID_PARAMETERS;
  const ComParamInfo* info = findComParam(item->ComParamId);
  if (info == nullptr) {
    KLOG_ERROR("Invalid ComParam id (%d)", static_cast<int>(item->ComParamId));
    return PDU_ERR_INVALID_PARAMETERS;
  }
  std::lock_guard<std::recursive_mutex> g(m_mutex);
  AComParamSet* s = set(info->layer);
  if (s == nullptr) return PDU_ERR_COMPARAM_NOT_SUPPORTED;
  bool c = false;
  // The set decides whether the value differs. Its flag is copied out even when r is an error, so
  // callers check r first.
  const T_PDU_ERROR r = s->setComParam(item, &c);
  if (changed != nullptr) *changed = c;
  return r;
}

T_PDU_ERROR CComParams::getUniqueRespIdTable(PDU_UNIQUE_RESP_ID_TABLE_ITEM** out) const {
  if (out == nullptr) return PDU_ERR_INVALID_PARAMETERS;
  *out = nullptr;
  std::lock_guard<std::recursive_mutex> g(m_mutex);
  // The URID table lives in the protocol set; without that set both table calls answer not
  // supported.
  if (!m_pProtocol) return PDU_ERR_COMPARAM_NOT_SUPPORTED;
  return m_pProtocol->getUniqueRespIdTable(out);
}

T_PDU_ERROR CComParams::setUniqueRespIdTable(const PDU_UNIQUE_RESP_ID_TABLE_ITEM* table) {
  if (table == nullptr) return PDU_ERR_INVALID_PARAMETERS;
  std::lock_guard<std::recursive_mutex> g(m_mutex);
  if (!m_pProtocol) return PDU_ERR_COMPARAM_NOT_SUPPORTED;
  return m_pProtocol->setUniqueRespIdTable(table);
}

T_PDU_ERROR CComParams::getNumeric(UNUM32 id, UNUM32& value) const {
  const ComParamInfo* info = findComParam(id);
  T_PDU_ERROR r = PDU_ERR_INVALID_PARAMETERS;
  if (info != nullptr) {
    std::lock_guard<std::recursive_mutex> g(m_mutex);
    const AComParamSet* s = set(info->layer);
    if (s == nullptr) {
      r = PDU_ERR_COMPARAM_NOT_SUPPORTED;
    } else {
      r = s->getNumeric(id, value);
    }
  }
  // The warning covers every failure: an unknown id, a missing layer set or the set's own error.
  if (r != PDU_STATUS_NOERROR) KLOG_WARNING("ComParam %d not available for UNUM32", static_cast<int>(id));
  return r;
}

T_PDU_ERROR CComParams::setNumeric(UNUM32 id, UNUM32 value, bool* changed) {
  const ComParamInfo* info = findComParam(id);
  // An unknown id is routed through setComParam with a null item, which resets *changed to false
  // and returns PDU_ERR_INVALID_PARAMETERS without touching any set.
  if (info == nullptr) return setComParam(nullptr, changed);
  if (!isNumberType(info->dataType)) return PDU_ERR_INVALID_PARAMETERS;
  // The zero-initialized union gives the set a buffer of the catalogue width, and value is
  // truncated to that width. For example, 0x1234 becomes 0x34 for an 8-bit id, and -1 passed as
  // 0xFFFFFFFF becomes 0xFF for an SNUM8.
  union {
    UNUM8 u8;
    UNUM16 u16;
    UNUM32 u32;
  } v{};
  switch (info->dataType) {
    case PDU_PT_UNUM8:
    case PDU_PT_SNUM8:
      v.u8 = static_cast<UNUM8>(value);
      break;
    case PDU_PT_UNUM16:
    case PDU_PT_SNUM16:
      v.u16 = static_cast<UNUM16>(value);
      break;
    default:
      v.u32 = value;
      break;
  }
  // The catalogue template supplies the id, data type and class. pComParamData points at the local
  // union, which lives only until this function returns.
  PDU_PARAM_ITEM item = info->templateItem();
  item.pComParamData = &v;
  return setComParam(&item, changed);
}

UNUM32 CComParams::uridEntryCount() const {
  std::lock_guard<std::recursive_mutex> g(m_mutex);
  // Answers 0 without a protocol set, the same as an empty table.
  return m_pProtocol ? m_pProtocol->uridEntryCount() : 0;
}

T_PDU_ERROR CComParams::getUridEntryIdentifier(UNUM32 row, UNUM32& identifier) const {
  // Fetches a whole table item, reads one row and frees the item again. A failed fetch, a row at
  // or past NumEntries, or a null row array each give PDU_ERR_INVALID_PARAMETERS.
  PDU_UNIQUE_RESP_ID_TABLE_ITEM* table = nullptr;
  if (getUniqueRespIdTable(&table) != PDU_STATUS_NOERROR || table == nullptr || row >= table->NumEntries ||
      table->pUniqueData == nullptr) {
    freeItem(PDU_IT_UNIQUE_RESP_ID_TABLE, table);
    KLOG_WARNING("URID Table %d not available", static_cast<int>(row));
    return PDU_ERR_INVALID_PARAMETERS;
  }
  identifier = table->pUniqueData[row].UniqueRespIdentifier;
  freeItem(PDU_IT_UNIQUE_RESP_ID_TABLE, table);
  return PDU_STATUS_NOERROR;
}

T_PDU_ERROR CComParams::getUridEntryValue(UNUM32 row, UNUM32 id, UNUM32& value) const {
  PDU_UNIQUE_RESP_ID_TABLE_ITEM* table = nullptr;
  if (getUniqueRespIdTable(&table) != PDU_STATUS_NOERROR || table == nullptr || row >= table->NumEntries ||
      table->pUniqueData == nullptr) {
    freeItem(PDU_IT_UNIQUE_RESP_ID_TABLE, table);
    KLOG_WARNING("URID Table %d not available", static_cast<int>(row));
    return PDU_ERR_INVALID_PARAMETERS;
  }
  T_PDU_ERROR r = PDU_ERR_COMPARAM_NOT_SUPPORTED;
  const auto& entry = table->pUniqueData[row];
  // Takes the first parameter of the row that has this id and whose data converts to a number; an
  // entry with the id but a non-integer type is skipped. If nothing matches, value is left
  // unchanged and the result is not supported.
  for (UNUM32 i = 0; entry.pParams != nullptr && i < entry.NumParamItems; ++i) {
    const PDU_PARAM_ITEM& p = entry.pParams[i];
    if (p.ComParamId == id && numberOf(p, value)) {
      r = PDU_STATUS_NOERROR;
      break;
    }
  }
  // The table item is freed on both outcomes, after value has been copied out of it.
  freeItem(PDU_IT_UNIQUE_RESP_ID_TABLE, table);
  if (r != PDU_STATUS_NOERROR) KLOG_WARNING("ComParam %d not available for UNUM32", static_cast<int>(id));
  return r;
}

bool CComParams::isChanged(int layer) const {
  std::lock_guard<std::recursive_mutex> g(m_mutex);
  // Layer 4 is not a set of its own: it reads the URID-table flag of the protocol set.
  switch (layer) {
    case kComParamLayerApplication:
      return m_pApplication && m_pApplication->isChanged();
    case kComParamLayerProtocol:
      return m_pProtocol && m_pProtocol->isChanged();
    case kComParamLayerPhysical:
      return m_pPhysical && m_pPhysical->isChanged();
    case kComParamLayerUridTable:
      return m_pProtocol && m_pProtocol->isUridChanged();
    default:
      KLOG_ERROR("Invalid ComParam layer (%d)", layer);
      return false;
  }
}

void CComParams::clearChanged(int layer) {
  std::lock_guard<std::recursive_mutex> g(m_mutex);
  switch (layer) {
    case kComParamLayerApplication:
      if (m_pApplication) m_pApplication->clearChanged();
      break;
    case kComParamLayerProtocol:
      if (m_pProtocol) m_pProtocol->clearChanged();
      break;
    case kComParamLayerPhysical:
      if (m_pPhysical) m_pPhysical->clearChanged();
      break;
    case kComParamLayerUridTable:
      if (m_pProtocol) m_pProtocol->clearUridChanged();
      break;
    default:
      KLOG_ERROR("Invalid ComParam layer (%d)", layer);
      break;
  }
}

void CComParams::clearAllChanged() {
  std::lock_guard<std::recursive_mutex> g(m_mutex);
  // Walks layers 1 to 4; the recursive mutex lets clearChanged take the same lock again inside
  // this loop.
  for (int layer = kComParamLayerApplication; layer <= kComParamLayerUridTable; ++layer) clearChanged(layer);
}

bool CComParams::anyChanged(UNUM32 firstId, UNUM32 lastId) const {
  std::lock_guard<std::recursive_mutex> g(m_mutex);
  // The id range is inclusive at both ends, so 32 and 39 match any changed id from 32 through 39.
  // The URID table is not looked at here.
  for (const AComParamSet* s : {m_pApplication.get(), m_pProtocol.get(), m_pPhysical.get()}) {
    if (s == nullptr) continue;
    for (const std::uint32_t id : s->changedIds())
      if (id >= firstId && id <= lastId) return true;
  }
  return false;
}

bool CComParams::checkIntegrity() const {
  std::lock_guard<std::recursive_mutex> g(m_mutex);
  // Stops at the first set that fails; missing sets are skipped, so a store with no sets passes.
  for (const AComParamSet* s : {m_pApplication.get(), m_pProtocol.get(), m_pPhysical.get()})
    if (s != nullptr && !s->checkIntegrity()) return false;
  return true;
}

bool CComParams::equals(const CComParams& other) const {
  // The self case returns early, so scoped_lock never receives the same mutex twice. scoped_lock
  // takes both mutexes together, so two opposite equals calls cannot deadlock.
  if (&other == this) return true;
  std::scoped_lock g(m_mutex, other.m_mutex);
  const auto same = [](const AComParamSet* a, const AComParamSet* b) {
    // A set present on one side only makes the stores differ; a set missing on both sides counts
    // as equal.
    if (a == nullptr || b == nullptr) return a == b;
    return a->equals(*b);
  };
  return same(m_pApplication.get(), other.m_pApplication.get()) && same(m_pProtocol.get(), other.m_pProtocol.get()) &&
         same(m_pPhysical.get(), other.m_pPhysical.get());
}

T_PDU_ERROR CComParams::checkTempParamUpdate(bool uridTableAllowed) const {
  // The checks run in a fixed order (physical, then URID, then tester-present), and the first
  // violation decides the error. isChanged and anyChanged lock the same recursive mutex again.
  std::lock_guard<std::recursive_mutex> g(m_mutex);
  if (isChanged(kComParamLayerPhysical)) {
    KLOG_ERROR("Change in physical ComParams not allowed for TempParamUpdate ComPrimitives");
    return PDU_ERR_TEMPPARAM_NOT_ALLOWED;
  }
  if (isChanged(kComParamLayerUridTable)) {
    if (!uridTableAllowed) {
      KLOG_ERROR("Change in URID table not allowed for TempParamUpdate ComPrimitives");
      return PDU_ERR_TEMPPARAM_NOT_ALLOWED;
    }
    // An allowed URID change is still logged at WARNING, and the remaining checks go on.
    KLOG_WARNING("Change in URID table allowed for TempParamUpdate ComPrimitives");
  }
  if (anyChanged(CP_TesterPresentAddrMode, CP_TesterPresentTime)) {
    KLOG_ERROR("Change in TesterPresent ComParams not allowed for TempParamUpdate ComPrimitives");
    return PDU_ERR_TEMPPARAM_NOT_ALLOWED;
  }
  return PDU_STATUS_NOERROR;
}

bool CComParams::writePhysicalComParams(AComParamSet* target, bool& changed) const {
  // changed is cleared before the lock and the checks, so it reads false on the early error
  // return.
  changed = false;
  std::lock_guard<std::recursive_mutex> g(m_mutex);
  if (!m_pPhysical || target == nullptr) {
    KLOG_ERROR("Error on writePhysicalComParams");
    return false;
  }
  return target->copyValuesFrom(*m_pPhysical, &changed);
}

bool CComParams::takePhysicalComParams(const AComParamSet* source) {
  std::lock_guard<std::recursive_mutex> g(m_mutex);
  if (!m_pPhysical || source == nullptr) return false;
  // No changed report is needed from the copy. Clearing the flags afterwards keeps values taken
  // from the channel from counting as local changes; the flags are cleared even when the copy
  // fails.
  const bool ok = m_pPhysical->copyValuesFrom(*source, nullptr);
  m_pPhysical->clearChanged();
  return ok;
}

bool CComParams::compareParamItem(const PDU_PARAM_ITEM* a, const PDU_PARAM_ITEM* b) {
  // Identical pointers, two nulls included, are equal; a single null is not.
  if (a == b) return true;
  if (a == nullptr || b == nullptr) return false;
  if (a->ItemType != b->ItemType || a->ComParamId != b->ComParamId || a->ComParamDataType != b->ComParamDataType ||
      a->ComParamClass != b->ComParamClass)
    return false;
  const void* va = a->pComParamData;
  const void* vb = b->pComParamData;
  // For the known data types, a null value equals only another null value. Any other type goes on
  // to the switch and ends in its default.
  if (va == nullptr || vb == nullptr) {
    if (isNumberType(a->ComParamDataType) || a->ComParamDataType == PDU_PT_BYTEFIELD ||
        a->ComParamDataType == PDU_PT_LONGFIELD || a->ComParamDataType == PDU_PT_STRUCTFIELD)
      return va == vb;
  }
  switch (a->ComParamDataType) {
    case PDU_PT_UNUM8:
    case PDU_PT_SNUM8:
      // Signed and unsigned types of one width share a branch and compare the same bits at that
      // width.
      return *static_cast<const UNUM8*>(va) == *static_cast<const UNUM8*>(vb);
    case PDU_PT_UNUM16:
    case PDU_PT_SNUM16:
      return *static_cast<const UNUM16*>(va) == *static_cast<const UNUM16*>(vb);
    case PDU_PT_UNUM32:
    case PDU_PT_SNUM32:
      return *static_cast<const UNUM32*>(va) == *static_cast<const UNUM32*>(vb);
    case PDU_PT_BYTEFIELD: {
      const auto& x = *static_cast<const PDU_PARAM_BYTEFIELD_DATA*>(va);
      const auto& y = *static_cast<const PDU_PARAM_BYTEFIELD_DATA*>(vb);
      if (x.ParamActLen != y.ParamActLen) return false;
      // Equal zero lengths are equal whatever the array pointers hold; otherwise a null array
      // matches only another null array before memcmp runs.
      if (x.ParamActLen == 0) return true;
      if (x.pDataArray == nullptr || y.pDataArray == nullptr) return x.pDataArray == y.pDataArray;
      return std::memcmp(x.pDataArray, y.pDataArray, x.ParamActLen) == 0;
    }
    case PDU_PT_LONGFIELD: {
      const auto& x = *static_cast<const PDU_PARAM_LONGFIELD_DATA*>(va);
      const auto& y = *static_cast<const PDU_PARAM_LONGFIELD_DATA*>(vb);
      if (x.ParamActLen != y.ParamActLen) return false;
      if (x.ParamActLen == 0) return true;
      if (x.pDataArray == nullptr || y.pDataArray == nullptr) return x.pDataArray == y.pDataArray;
      // The length counts UNUM32 elements, so 3 entries compare 12 bytes.
      return std::memcmp(x.pDataArray, y.pDataArray, std::size_t{x.ParamActLen} * sizeof(UNUM32)) == 0;
    }
    case PDU_PT_STRUCTFIELD: {
      const auto& x = *static_cast<const PDU_PARAM_STRUCTFIELD_DATA*>(va);
      const auto& y = *static_cast<const PDU_PARAM_STRUCTFIELD_DATA*>(vb);
      if (x.ComParamStructType != y.ComParamStructType || x.ParamActEntries != y.ParamActEntries) return false;
      // Only session-timing and access-timing structures are compared; any other structure type is
      // logged and counts as different, even against an identical item.
      if (x.ComParamStructType != PDU_CPST_SESSION_TIMING && x.ComParamStructType != PDU_CPST_ACCESS_TIMING) {
        KLOG_ERROR("Unknown ComParamStructType (0x%02X) on compareParamItem", x.ComParamStructType);
        return false;
      }
      if (x.ParamActEntries == 0) return true;
      if (x.pStructArray == nullptr || y.pStructArray == nullptr) return x.pStructArray == y.pStructArray;
      // The entry counts were checked equal above, so both arrays are compared over the same byte
      // length.
      return std::memcmp(x.pStructArray, y.pStructArray, std::size_t{x.ParamActEntries} * 6u) == 0;
    }
    default:
      KLOG_ERROR("Unknown ComParamType (0x%02X) on compareParamItem", a->ComParamDataType);
      return false;
  }
}

}  // namespace kr7
