/*
 * Keeps the single URID entry of a TP 1.6 or TP 2.0 transport set: the unique-id ComParams held in
 * the set plus a stored UniqueRespIdentifier. Setting one unique-id ComParam or the whole
 * one-entry table validates first and raises m_uridChanged only when a value really changed.
 * mapURIDTable writes that entry for the VCI and unmapURIDTable reads it back in the same layout.
 * copyAllFrom and equals carry the identifier along with the ComParam values, and createDefaults
 * resets it before the base defaults are built.
 */
#include "pduapi/comparams/AComParamSetTLTPX.h"

#include <algorithm>

#include "pduapi/core/CLog.h"

namespace kr7 {

namespace {

// Reads width bytes most significant first, e.g. bytes 0x01 0x02 with width 2 give 0x0102; with
// more than 4 bytes the high bytes would shift out.
std::uint32_t getBE(const std::uint8_t* p, std::size_t width) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

// The identifier is reset before the base builds its defaults, so a reset set reads back one entry
// with kUridUndefined.
void AComParamSetTLTPX::createDefaults() {
  KLOG_DEBUG("%s", m_initText);
  m_uniqueRespIdentifier = kUridUndefined;
  AComParamSetTL::createDefaults();
}

// The refuse flag is ignored and false is always passed, so unique-id ComParams can be read one by
// one like any other.
T_PDU_ERROR AComParamSetTLTPX::getComParam(std::uint32_t id, PDU_PARAM_ITEM** out, bool) const {
  return AComParamSet::getComParam(id, out, false);
}

T_PDU_ERROR AComParamSetTLTPX::setComParam(const PDU_PARAM_ITEM* item, bool* changed) {
  // Cleared first so every error return leaves the caller's flag false.
  if (changed != nullptr) *changed = false;
  if (item == nullptr) {
    KLOG_DEBUG("AComParamSetTLTPX::setComParam pParamItem == NULL --> PDU_ERR_INVALID_PARAMETERS");
    return PDU_ERR_INVALID_PARAMETERS;
  }
  if (item->ItemType != PDU_IT_PARAM) {
    KLOG_DEBUG("AComParamSetTLTPX::setComParam pParamItem->ItemType!= PDU_IT_PARAM --> PDU_ERR_INVALID_PARAMETERS");
    return PDU_ERR_INVALID_PARAMETERS;
  }
  // Anything not of the unique-id class takes the common path; only unique-id ComParams get the
  // checks below.
  if (item->ComParamClass != PDU_PC_UNIQUE_ID) return AComParamSet::setComParam(item, changed, true);

  if (m_uniqueIds.count(item->ComParamId) == 0) {
    KLOG_DEBUG("AComParamSetTLTPX::setComParam ComParamId %u unknown --> PDU_ERR_COMPARAM_NOT_SUPPORTED",
               item->ComParamId);
    return PDU_ERR_COMPARAM_NOT_SUPPORTED;
  }
  ComParam* p = findMutable(item->ComParamId);
  if (item->ComParamDataType != p->dataType) {
    KLOG_DEBUG("AComParamSetTLTPX::setComParam ComParamDataType mismatch --> PDU_ERR_INVALID_PARAMETERS");
    return PDU_ERR_INVALID_PARAMETERS;
  }
  if (item->ComParamClass != p->comParamClass) {
    KLOG_DEBUG("AComParamSetTLTPX::setComParam ComParamClass mismatch --> PDU_ERR_INVALID_PARAMETERS");
    return PDU_ERR_INVALID_PARAMETERS;
  }
  // The value must convert, be present and lie in the ComParam's range; any failure leaves the
  // stored value untouched.
  ComParamValue value;
  if (ComParamValue::fromItem(*item, value) != PDU_STATUS_NOERROR || !value.present() ||
      !inRange(item->ComParamId, value)) {
    KLOG_DEBUG("AComParamSetTLTPX::setComParam ComParam range error --> PDU_ERR_INVALID_PARAMETERS ComParam id (%u)",
               item->ComParamId);
    return PDU_ERR_INVALID_PARAMETERS;
  }
  bool valueChanged = false;
  storeValue(*p, std::move(value), &valueChanged, false);
  // Only a real change marks the URID entry changed, so writing the same value twice raises
  // nothing.
  if (valueChanged) m_uridChanged = true;
  if (changed != nullptr) *changed = valueChanged;
  return PDU_STATUS_NOERROR;
}

T_PDU_ERROR AComParamSetTLTPX::getUniqueRespIdTable(PDU_UNIQUE_RESP_ID_TABLE_ITEM** out) const {
  if (out == nullptr) {
    KLOG_DEBUG("AComParamSetTLTPX::getUniqueRespIdTable() pRespIdTableItem == NULL --> PDU_ERR_INVALID_PARAMETERS");
    return PDU_ERR_INVALID_PARAMETERS;
  }
  // The table is built fresh on each call from the current unique-id values and the kept
  // identifier, so it always has exactly one entry.
  return copyTableOut({uniqueIdEntry(m_uniqueRespIdentifier)}, out);
}

T_PDU_ERROR AComParamSetTLTPX::setUniqueRespIdTable(const PDU_UNIQUE_RESP_ID_TABLE_ITEM* table) {
  if (table == nullptr) {
    KLOG_ERROR("pRespIdTableItem is NULL");
    return PDU_ERR_INVALID_PARAMETERS;
  }
  if (table->pUniqueData == nullptr) {
    KLOG_ERROR("pRespIdTableItem->pUniqueData is NULL");
    return PDU_ERR_INVALID_PARAMETERS;
  }
  // A wrong count fails with PDU_ERR_FCT_FAILED, not an invalid-parameter error.
  if (table->NumEntries != 1) {
    KLOG_ERROR("pRespIdTableItem->NumEntries must be 1");
    return PDU_ERR_FCT_FAILED;
  }
  const PDU_ECU_UNIQUE_RESP_DATA& entry = table->pUniqueData[0];
  // A null parameter list is accepted only with zero items; such a table changes just the
  // identifier.
  if (entry.pParams == nullptr && entry.NumParamItems != 0) {
    KLOG_ERROR("Invalid URID table format");
    return PDU_ERR_INVALID_PARAMETERS;
  }
  // Check everything first: a refused table leaves the set unchanged.
  std::vector<std::pair<ComParam*, ComParamValue>> updates;
  // Each item is checked against the set's own data type, class and range, as in setComParam, and
  // must also carry a non-null data pointer.
  for (std::uint32_t k = 0; k < entry.NumParamItems; ++k) {
    const PDU_PARAM_ITEM& item = entry.pParams[k];
    if (m_uniqueIds.count(item.ComParamId) == 0) {
      KLOG_ERROR("setUniqueRespIdTable::setComParam ComParamId %u unknown --> PDU_ERR_COMPARAM_NOT_SUPPORTED",
                 item.ComParamId);
      return PDU_ERR_COMPARAM_NOT_SUPPORTED;
    }
    ComParam* p = findMutable(item.ComParamId);
    ComParamValue value;
    if (item.ItemType != PDU_IT_PARAM || item.ComParamDataType != p->dataType ||
        item.ComParamClass != p->comParamClass || item.pComParamData == nullptr ||
        ComParamValue::fromItem(item, value) != PDU_STATUS_NOERROR || !inRange(item.ComParamId, value)) {
      KLOG_ERROR("Invalid URID table ComParam. (ComParam=%s (%u))", comParamLogName(item.ComParamId), item.ComParamId);
      return PDU_ERR_INVALID_PARAMETERS;
    }
    // Duplicates are found by ComParam pointer, so the same id twice in one entry is refused even
    // with equal values.
    if (std::any_of(updates.begin(), updates.end(), [&](const auto& u) { return u.first == p; })) {
      KLOG_ERROR("duplicate URID table ComParam. (ComParam=%s (%u))", comParamLogName(item.ComParamId),
                 item.ComParamId);
      return PDU_ERR_INVALID_PARAMETERS;
    }
    updates.emplace_back(p, std::move(value));
  }
  // Nothing is stored until every item has passed; a differing identifier alone also counts as a
  // change.
  bool anyChanged = entry.UniqueRespIdentifier != m_uniqueRespIdentifier;
  m_uniqueRespIdentifier = entry.UniqueRespIdentifier;
  // ComParams not named in the entry keep their current values.
  for (auto& [p, value] : updates) {
    bool changed = false;
    storeValue(*p, std::move(value), &changed, false);
    anyChanged = anyChanged || changed;
  }
  if (anyChanged) m_uridChanged = true;
  return PDU_STATUS_NOERROR;
}

std::uint32_t AComParamSetTLTPX::mapURIDTable(std::vector<std::uint8_t>& out) const {
  // One entry holding every unique-id ComParam, so the count returned for the VCI is always 1.
  writeUridEntry(uniqueIdEntry(m_uniqueRespIdentifier), out);
  return 1;
}

void AComParamSetTLTPX::unmapURIDTable(std::uint32_t count, std::span<const std::uint8_t> data) {
  // A wrong count or short data is only logged; the set stays as it was.
  if (count != 1) {
    KLOG_ERROR("%s::unmapURIDTable NumberOfEntries fetched %u, expected 1", className(), count);
    return;
  }
  if (data.size() < m_uridEntrySize) {
    KLOG_ERROR("%s::unmapURIDTable entry of %zu bytes, expected %u", className(), data.size(), m_uridEntrySize);
    return;
  }
  const std::uint8_t* src = data.data();
  // Each entry starts with a 4-byte big-endian identifier; a layout of u8, u8, u32 then needs 4 +
  // 1 + 1 + 4 = 10 bytes.
  m_uniqueRespIdentifier = getBE(src, 4);
  src += 4;
  for (const UridField& f : m_uridLayout) {
    // Any encoding other than U8 or U16 is read as 4 bytes.
    const std::size_t width = f.encoding == BlockEncoding::U8 ? 1 : f.encoding == BlockEncoding::U16 ? 2 : 4;
    // Only number-valued ComParams are updated, but the cursor advances for every field so later
    // fields stay aligned.
    if (ComParam* p = findMutable(f.comParamId); p != nullptr && p->value.isNumber())
      p->value.setNumber(getBE(src, width));
    src += width;
  }
}

bool AComParamSetTLTPX::copyAllFrom(const AComParamSet& other) {
  // The result reflects the ComParam copy only; the identifier is copied just when the source is
  // also a TP set, and a differing one marks the entry changed.
  const bool ok = copyValuesFrom(other);
  if (const auto* tpx = dynamic_cast<const AComParamSetTLTPX*>(&other)) {
    if (tpx->m_uniqueRespIdentifier != m_uniqueRespIdentifier) m_uridChanged = true;
    m_uniqueRespIdentifier = tpx->m_uniqueRespIdentifier;
  }
  return ok;
}

bool AComParamSetTLTPX::equals(const AComParamSet& other) const {
  // A set of another kind never compares equal, even with equal ComParams.
  const auto* tpx = dynamic_cast<const AComParamSetTLTPX*>(&other);
  return tpx != nullptr && AComParamSet::equals(other) && m_uniqueRespIdentifier == tpx->m_uniqueRespIdentifier;
}

}  // namespace kr7
