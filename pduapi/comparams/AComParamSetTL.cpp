/*
 * Extends AComParamSet with a unique response id (URID) table whose handling is chosen by
 * UridPolicy. Refused hands get and set to the base class, FixedEmpty reports one empty entry and
 * ignores sets, and Table keeps m_uridTable. initialise indexes the PDU_PC_UNIQUE_ID params in
 * m_uniqueIds and, under Table, seeds the table with one kUridUndefined entry built from their
 * current values. setUniqueRespIdTable validates a caller's table as a whole before replacing
 * m_uridTable, and mapURIDTable encodes that table big-endian per m_uridLayout.
 */
#include "pduapi/comparams/AComParamSetTL.h"

#include <algorithm>
#include <deque>

#include "pduapi/core/CLog.h"
#include "pduapi/core/ComParamItemCopy.h"
#include "pduapi/core/PduItems.h"

namespace kr7 {

namespace {

constexpr std::uint32_t kMaxWireEntries = kMaxUridWireEntries;

void putBE(std::vector<std::uint8_t>& out, std::uint32_t v, std::size_t width) {
  // Writes the low width bytes of v, most significant first: v=0x1234 with width 2 gives 12 34,
  // and with width 1 gives 34.
  for (std::size_t i = width; i-- > 0;) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

bool sameParams(const std::vector<ComParam>& a, const std::vector<ComParam>& b) {
  if (a.size() != b.size()) return false;
  // Params are compared pairwise in order, so the same params in a different order count as
  // different.
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].id != b[i].id || a[i].dataType != b[i].dataType || a[i].comParamClass != b[i].comParamClass ||
        !a[i].value.equals(b[i].value))
      return false;
  return true;
}

}  // namespace

AComParamSetTL::AComParamSetTL(std::span<const BlockField> layout, std::span<const UridField> uridLayout,
                               std::int32_t maxEntries, UridPolicy policy) noexcept
    : AComParamSet(layout),
      m_policy(policy),
      m_maxEntries(maxEntries),
      m_uridEntrySize(uridLayout.empty() ? 0 : static_cast<std::uint32_t>(kr7::uridEntrySize(uridLayout))),
      m_uridLayout(uridLayout) {}

void AComParamSetTL::initialise() {
  AComParamSet::initialise();
  m_uniqueIds.clear();
  // Maps each unique-id ComParam id to its index in m_params; if an id occurs twice, the later
  // index wins.
  for (std::uint32_t i = 0; i < m_params.size(); ++i)
    if (m_params[i].comParamClass == PDU_PC_UNIQUE_ID) m_uniqueIds[m_params[i].id] = i;
  m_uridTable.clear();
  if (m_policy != UridPolicy::Table) return;
  // With no ComParams there is nothing to build the default entry from, so the table stays empty.
  if (m_params.empty()) {
    KLOG_ERROR("Error on URID table init: No ComParams found");
    return;
  }
  m_uridTable.push_back(uniqueIdEntry(kUridUndefined));
}

UridEntry AComParamSetTL::uniqueIdEntry(std::uint32_t uniqueRespIdentifier) const {
  UridEntry e;
  e.uniqueRespIdentifier = uniqueRespIdentifier;
  // push_back copies each param, so the entry keeps the values of this moment even when m_params
  // changes later.
  for (const auto& [id, pos] : m_uniqueIds) e.params.push_back(m_params[pos]);
  return e;
}

bool AComParamSetTL::sameTable(const std::vector<UridEntry>& a, const std::vector<UridEntry>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].uniqueRespIdentifier != b[i].uniqueRespIdentifier || !sameParams(a[i].params, b[i].params)) return false;
  return true;
}

bool AComParamSetTL::copyAllFrom(const AComParamSet& other) {
  // Values are copied first. The table follows only when the other set is also a TL set; otherwise
  // this set keeps its own table. The result of copyValuesFrom is returned either way.
  const bool ok = copyValuesFrom(other);
  if (const auto* tl = dynamic_cast<const AComParamSetTL*>(&other)) {
    // The change flag is raised only when the incoming table differs in content.
    if (!sameTable(m_uridTable, tl->m_uridTable)) m_uridChanged = true;
    m_uridTable = tl->m_uridTable;
  }
  return ok;
}

bool AComParamSetTL::equals(const AComParamSet& other) const {
  if (!AComParamSet::equals(other)) return false;
  const auto* tl = dynamic_cast<const AComParamSetTL*>(&other);
  // A set that is not a TL set is never equal, even when its values match.
  return tl != nullptr && sameTable(m_uridTable, tl->m_uridTable);
}

T_PDU_ERROR AComParamSetTL::copyTableOut(const std::vector<UridEntry>& table, PDU_UNIQUE_RESP_ID_TABLE_ITEM** out) {
  try {
    std::deque<ComParamValue::ItemView> views;  // a deque keeps element addresses
    std::vector<std::vector<PDU_PARAM_ITEM>> items(table.size());
    std::vector<PDU_ECU_UNIQUE_RESP_DATA> entries(table.size());
    for (std::size_t i = 0; i < table.size(); ++i) {
      for (const ComParam& p : table[i].params) {
        views.emplace_back(p.value, p.id, p.comParamClass);
        items[i].push_back(views.back().item());
      }
      // An entry without params gets a null pointer rather than the data of an empty vector.
      entries[i] = PDU_ECU_UNIQUE_RESP_DATA{table[i].uniqueRespIdentifier, static_cast<UNUM32>(items[i].size()),
                                            items[i].empty() ? nullptr : items[i].data()};
    }
    const PDU_UNIQUE_RESP_ID_TABLE_ITEM view{PDU_IT_UNIQUE_RESP_ID_TABLE, static_cast<UNUM32>(entries.size()),
                                             entries.empty() ? nullptr : entries.data()};
    // The view points into local containers that are destroyed on return, so *out must not keep
    // pointers into them.
    return copyUridTable(view, out);
  } catch (...) {
    // Any exception, such as a failed allocation, becomes PDU_ERR_FCT_FAILED instead of leaving
    // the function.
    return PDU_ERR_FCT_FAILED;
  }
}

T_PDU_ERROR AComParamSetTL::getUniqueRespIdTable(PDU_UNIQUE_RESP_ID_TABLE_ITEM** out) const {
  switch (m_policy) {
    case UridPolicy::Refused:
      return AComParamSet::getUniqueRespIdTable(out);
    case UridPolicy::FixedEmpty:
      if (out == nullptr) {
        KLOG_DEBUG("%s::getUniqueRespIdTable() pRespIdTableItem == NULL --> PDU_ERR_INVALID_PARAMETERS", className());
        return PDU_ERR_INVALID_PARAMETERS;
      }
      // FixedEmpty reports one default entry with no params.
      return copyTableOut({UridEntry{}}, out);
    case UridPolicy::Table:
      break;
  }
  if (out == nullptr) {
    KLOG_DEBUG("pRespIdTableItem is NULL");
    return PDU_ERR_INVALID_PARAMETERS;
  }
  return copyTableOut(m_uridTable, out);
}

T_PDU_ERROR AComParamSetTL::setUniqueRespIdTable(const PDU_UNIQUE_RESP_ID_TABLE_ITEM* table) {
  if (m_policy == UridPolicy::Refused) return AComParamSet::setUniqueRespIdTable(table);
  // FixedEmpty accepts any table, even null, and stores nothing.
  if (m_policy == UridPolicy::FixedEmpty) return PDU_STATUS_NOERROR;
  if (table == nullptr) {
    KLOG_ERROR("pRespIdTableItem is NULL");
    return PDU_ERR_INVALID_PARAMETERS;
  }
  if (table->pUniqueData == nullptr) {
    KLOG_ERROR("pRespIdTableItem->pUniqueData is NULL");
    return PDU_ERR_INVALID_PARAMETERS;
  }
  // kUridNoLimit switches the limit off. Otherwise, with m_maxEntries 4, a table of 5 entries is
  // refused before any entry is read.
  if (m_maxEntries != kUridNoLimit && table->NumEntries > static_cast<std::uint32_t>(m_maxEntries)) {
    KLOG_ERROR("Invalid URID table format");
    return PDU_ERR_INVALID_PARAMETERS;
  }

  // status keeps only the first failure, while later errors are still logged, so one call reports
  // every bad item.
  T_PDU_ERROR status = PDU_STATUS_NOERROR;
  auto fail = [&status](T_PDU_ERROR rc) {
    if (status == PDU_STATUS_NOERROR) status = rc;
  };
  std::vector<UridEntry> newTable;
  std::vector<std::uint32_t> responseIds;
  newTable.reserve(table->NumEntries);
  for (std::uint32_t i = 0; i < table->NumEntries; ++i) {
    const PDU_ECU_UNIQUE_RESP_DATA& src = table->pUniqueData[i];
    UridEntry entry;
    entry.uniqueRespIdentifier = src.UniqueRespIdentifier;
    // A null params array with a non-zero count skips the entry and fails the call; a null array
    // with count 0 is a valid empty entry.
    if (src.pParams == nullptr && src.NumParamItems != 0) {
      KLOG_ERROR("Invalid URID table format");
      fail(PDU_ERR_INVALID_PARAMETERS);
      continue;
    }
    std::uint32_t idsInEntry = 0;
    for (std::uint32_t k = 0; k < src.NumParamItems; ++k) {
      const PDU_PARAM_ITEM& item = src.pParams[k];
      // Ids at or above NUMBER_OF_COMPARAMS are refused without a lookup.
      const ComParam* stored = item.ComParamId < NUMBER_OF_COMPARAMS ? find(item.ComParamId) : nullptr;
      if (stored == nullptr) {
        KLOG_ERROR("Invalid ComParamID (%u) for URID table, eResult =%d", item.ComParamId, PDU_ERR_INVALID_PARAMETERS);
        fail(PDU_ERR_INVALID_PARAMETERS);
        continue;
      }
      ComParamValue value;
      // A type, class or value mismatch stops the rest of this entry with break, whereas the other
      // errors skip only the one item.
      if (item.ItemType != PDU_IT_PARAM || item.ComParamDataType != stored->dataType ||
          item.ComParamClass != stored->comParamClass || item.pComParamData == nullptr ||
          ComParamValue::fromItem(item, value) != PDU_STATUS_NOERROR || !inRange(item.ComParamId, value)) {
        KLOG_ERROR("Invalid URID table ComParam. (TableItem=%u, ComParam=%s (%u))", i, comParamLogName(item.ComParamId),
                   item.ComParamId);
        fail(PDU_ERR_INVALID_PARAMETERS);
        break;
      }
      // Only unique-id class params may appear in a URID entry; any other class fails with
      // PDU_ERR_COMPARAM_NOT_SUPPORTED.
      if (stored->comParamClass != PDU_PC_UNIQUE_ID) {
        KLOG_ERROR("Invalid ComParam class (TableItem=%u, ComParam=%s (%u), Class=0x%02X)", i,
                   comParamLogName(item.ComParamId), item.ComParamId, stored->comParamClass);
        fail(PDU_ERR_COMPARAM_NOT_SUPPORTED);
        continue;
      }
      if (item.ComParamId == CP_CanRespUSDTId || item.ComParamId == CP_CanRespUUDTId) {
        // USDT and UUDT ids together may occur at most twice per entry: a USDT, a UUDT and a
        // second USDT make three and fail the call.
        if (++idsInEntry > 2) {
          KLOG_ERROR("Number of response id's per link exceeded");
          fail(PDU_ERR_INVALID_PARAMETERS);
        } else if (value.numberValue() != 0xFFFFFFFFu) {
          // 0xFFFFFFFF means "no identifier" and is no duplicate.
          responseIds.push_back(value.numberValue());
        }
      }
      // The stored type and class are used; after the check above they equal the item's.
      entry.params.push_back(ComParam{item.ComParamId, stored->dataType, stored->comParamClass, std::move(value)});
    }
    newTable.push_back(std::move(entry));
  }
  // On any failure nothing changes, because m_uridTable is replaced only after the whole table has
  // passed.
  if (status != PDU_STATUS_NOERROR) return status;

  // Sorting puts equal ids side by side so adjacent_find catches a duplicate across entries; a
  // duplicate only logs a warning.
  std::sort(responseIds.begin(), responseIds.end());
  if (std::adjacent_find(responseIds.begin(), responseIds.end()) != responseIds.end())
    KLOG_WARNING("Duplicate response Id's found in URID table");

  // Within one entry the physical and the unacknowledged response id must differ.
  if (PduItems::checkUniqueRespIdTable(table) != PDU_STATUS_NOERROR) return PDU_ERR_INVALID_PARAMETERS;

  // The change flag is raised only on a real change, so storing an identical table leaves it as it
  // was.
  if (!sameTable(m_uridTable, newTable)) m_uridChanged = true;
  m_uridTable = std::move(newTable);
  return PDU_STATUS_NOERROR;
}

void AComParamSetTL::writeUridEntry(const UridEntry& entry, std::vector<std::uint8_t>& out) const {
  // Each wire entry is the 4-byte identifier followed by one field per layout item.
  putBE(out, entry.uniqueRespIdentifier, 4);
  for (const UridField& f : m_uridLayout) {
    std::uint32_t v = 0;
    // A field takes the entry's own value when it is numeric, else the set's current value of that
    // ComParam, else 0.
    auto it =
        std::find_if(entry.params.begin(), entry.params.end(), [&](const ComParam& p) { return p.id == f.comParamId; });
    if (it != entry.params.end() && it->value.isNumber())
      v = it->value.numberValue();
    else if (const ComParam* own = find(f.comParamId); own != nullptr && own->value.isNumber())
      v = own->value.numberValue();
    // Encodings other than U8 and U16 are written as 4 bytes; for example, a U16 field holding
    // 0x7E8 gives 07 E8.
    putBE(out, v, f.encoding == BlockEncoding::U8 ? 1 : f.encoding == BlockEncoding::U16 ? 2 : 4);
  }
}

std::uint32_t AComParamSetTL::mapURIDTable(std::vector<std::uint8_t>& out) const {
  if (m_uridLayout.empty()) return 0;
  std::size_t limit = m_uridTable.size();
  // Entries past m_maxEntries are cut. An entry without params is skipped and uses none of the
  // kMaxWireEntries slots, but it still counts toward the m_maxEntries cut.
  if (m_maxEntries != kUridNoLimit) limit = std::min<std::size_t>(limit, static_cast<std::size_t>(m_maxEntries));
  std::uint32_t written = 0;
  for (std::size_t i = 0; i < limit && written < kMaxWireEntries; ++i) {
    if (m_uridTable[i].params.empty()) continue;
    writeUridEntry(m_uridTable[i], out);
    ++written;
  }
  return written;
}

T_PDU_ERROR AComParamSetTL::peekComParam(std::uint32_t id, PDU_PARAM_ITEM& item) const {
  // Id, type and class are filled in even when no data is copied.
  const ComParam* p = find(id);
  if (p == nullptr) return PDU_ERR_INVALID_PARAMETERS;
  item.ItemType = PDU_IT_PARAM;
  item.ComParamId = id;
  item.ComParamDataType = p->dataType;
  item.ComParamClass = p->comParamClass;
  void* dst = item.pComParamData;
  // A null data pointer or an unset value returns success with only the header fields filled.
  if (dst == nullptr || !p->value.present()) return PDU_STATUS_NOERROR;
  const ComParamValue& v = p->value;
  switch (p->dataType) {
    case PDU_PT_UNUM8:
    // Signed and unsigned types share a case, and the number is truncated to the width: 0x1234
    // into UNUM8 gives 0x34.
    case PDU_PT_SNUM8:
      *static_cast<UNUM8*>(dst) = static_cast<UNUM8>(v.numberValue());
      break;
    case PDU_PT_UNUM16:
    case PDU_PT_SNUM16:
      *static_cast<UNUM16*>(dst) = static_cast<UNUM16>(v.numberValue());
      break;
    case PDU_PT_UNUM32:
    case PDU_PT_SNUM32:
      *static_cast<UNUM32*>(dst) = v.numberValue();
      break;
    case PDU_PT_BYTEFIELD: {
      auto& r = *static_cast<PDU_PARAM_BYTEFIELD_DATA*>(dst);
      // The caller's capacity must hold every used element; otherwise nothing is copied and the
      // call fails.
      if (r.pDataArray == nullptr || r.ParamMaxLen < v.used()) return PDU_ERR_INVALID_PARAMETERS;
      std::copy(v.usedBytes().begin(), v.usedBytes().end(), r.pDataArray);
      r.ParamActLen = v.used();
      break;
    }
    case PDU_PT_LONGFIELD: {
      auto& r = *static_cast<PDU_PARAM_LONGFIELD_DATA*>(dst);
      if (r.pDataArray == nullptr || r.ParamMaxLen < v.used()) return PDU_ERR_INVALID_PARAMETERS;
      std::copy(v.usedLongs().begin(), v.usedLongs().end(), r.pDataArray);
      r.ParamActLen = v.used();
      break;
    }
    case PDU_PT_STRUCTFIELD: {
      auto& r = *static_cast<PDU_PARAM_STRUCTFIELD_DATA*>(dst);
      if (r.pStructArray == nullptr || r.ParamMaxEntries < v.used()) return PDU_ERR_INVALID_PARAMETERS;
      for (std::uint32_t i = 0; i < v.used(); ++i)
        std::copy(v.structEntry(i).begin(), v.structEntry(i).end(),
                  static_cast<std::uint8_t*>(r.pStructArray) + 6u * i);
      r.ComParamStructType = v.structType();
      r.ParamActEntries = v.used();
      break;
    }
    default:
      return PDU_ERR_INVALID_PARAMETERS;
  }
  return PDU_STATUS_NOERROR;
}

T_PDU_ERROR AComParamSetTL::storeComParam(const PDU_PARAM_ITEM* item) {
  ComParam* p = nullptr;
  ComParamValue value;
  const T_PDU_ERROR rc = validateItem(item, false, p, value);
  // Nothing is stored when validation fails.
  if (rc != PDU_STATUS_NOERROR) return rc;
  storeValue(*p, std::move(value), nullptr, false);
  return PDU_STATUS_NOERROR;
}

}  // namespace kr7
