/*
 * Deep-copies and frees PDU API parameter items and unique response ID tables with calloc and
 * free. The delete functions release exactly the shapes the copy functions build. Each copy
 * allocates a zeroed top-level struct, copies it by value, then replaces each pointer it owns with
 * a fresh copy made by copyValue. Each public copy function either delivers a complete copy or
 * frees everything it allocated, leaves *out null and returns PDU_ERR_FCT_FAILED.
 */
#include "pduapi/comparams/ComParamItemCopy.h"

#include <cstdlib>
#include <cstring>

namespace kr7 {

namespace {

// malloc of n bytes, never of zero (so a null result always means failure).
void* allocate(std::size_t n) noexcept { return std::calloc(1, n == 0 ? 1 : n); }

// Frees the array a field record owns before the record itself; scalar types own nothing beyond
// the record. The type must be the one the value was copied as, or the wrong member is freed.
void freeValue(T_PDU_PT type, void* value) noexcept {
  if (value == nullptr) return;
  switch (type) {
    case PDU_PT_BYTEFIELD: std::free(static_cast<PDU_PARAM_BYTEFIELD_DATA*>(value)->pDataArray); break;
    case PDU_PT_LONGFIELD: std::free(static_cast<PDU_PARAM_LONGFIELD_DATA*>(value)->pDataArray); break;
    case PDU_PT_STRUCTFIELD: std::free(static_cast<PDU_PARAM_STRUCTFIELD_DATA*>(value)->pStructArray); break;
    default: break;
  }
  std::free(value);
}

// Serves byte and long fields through a pointer to their array member. The copy has room for
// ParamMaxLen elements, but only ParamActLen are copied; the rest stay zero from calloc. Example:
// a byte field with max 12 and act 3 gets a 12-byte array holding 3 copied bytes. An act length
// above max yields nullptr, so memcpy cannot run past the new array.
template <typename Record, typename Element>
void* copyArrayRecord(const Record& r, Element* Record::*array) noexcept {
  if (r.ParamActLen > r.ParamMaxLen) return nullptr;
  auto* copy = static_cast<Record*>(allocate(sizeof(Record)));
  if (copy == nullptr) return nullptr;
  *copy = r;
  copy->*array = static_cast<Element*>(allocate(sizeof(Element) * r.ParamMaxLen));
  if (copy->*array == nullptr) {
    std::free(copy);
    return nullptr;
  }
  // Skipped for zero length, so a record with no used elements may carry a null source array
  // without memcpy being handed a null pointer.
  if (r.ParamActLen != 0) std::memcpy(copy->*array, r.*array, sizeof(Element) * r.ParamActLen);
  return copy;
}

// Copies a value; false on failure (nothing left allocated).
bool copyValue(T_PDU_PT type, const void* src, void** out) noexcept {
  *out = nullptr;
  // A null source is a successful copy to a null value, so an item without data copies as one
  // without data.
  if (src == nullptr) return true;
  std::size_t scalar = 0;
  switch (type) {
    case PDU_PT_UNUM8:
    case PDU_PT_SNUM8: scalar = 1; break;
    case PDU_PT_UNUM16:
    case PDU_PT_SNUM16: scalar = 2; break;
    case PDU_PT_UNUM32:
    case PDU_PT_SNUM32: scalar = 4; break;
    case PDU_PT_BYTEFIELD:
      *out = copyArrayRecord(*static_cast<const PDU_PARAM_BYTEFIELD_DATA*>(src), &PDU_PARAM_BYTEFIELD_DATA::pDataArray);
      return *out != nullptr;
    case PDU_PT_LONGFIELD:
      *out = copyArrayRecord(*static_cast<const PDU_PARAM_LONGFIELD_DATA*>(src), &PDU_PARAM_LONGFIELD_DATA::pDataArray);
      return *out != nullptr;
    case PDU_PT_STRUCTFIELD: {
      const auto& r = *static_cast<const PDU_PARAM_STRUCTFIELD_DATA*>(src);
      if (r.ParamActEntries > r.ParamMaxEntries) return false;
      auto* copy = static_cast<PDU_PARAM_STRUCTFIELD_DATA*>(allocate(sizeof(r)));
      if (copy == nullptr) return false;
      *copy = r;
      // Structure entries are taken as 6 bytes each, the same width AComParamSet uses for
      // StructArray entries. Room is made for ParamMaxEntries entries.
      copy->pStructArray = allocate(6u * r.ParamMaxEntries);
      if (copy->pStructArray == nullptr) {
        std::free(copy);
        return false;
      }
      if (r.ParamActEntries != 0) std::memcpy(copy->pStructArray, r.pStructArray, 6u * r.ParamActEntries);
      *out = copy;
      return true;
    }
    // Any other type fails, because the size to copy would be unknown.
    default: return false;
  }
  *out = allocate(scalar);
  if (*out == nullptr) return false;
  std::memcpy(*out, src, scalar);
  return true;
}

// Copies the item header by value, then clears the data pointer before copying. A failed copy
// therefore leaves dst with null data rather than a pointer into the source.
bool copyParamInto(const PDU_PARAM_ITEM& src, PDU_PARAM_ITEM& dst) noexcept {
  dst = src;
  dst.pComParamData = nullptr;
  return copyValue(src.ComParamDataType, src.pComParamData, &dst.pComParamData);
}

// Releases the first count entries. Within each entry, only the first NumParamItems values are
// freed, a count that copyUridTable advances only after each successful copy.
void freeEntries(PDU_ECU_UNIQUE_RESP_DATA* entries, UNUM32 count) noexcept {
  if (entries == nullptr) return;
  for (UNUM32 i = 0; i < count; ++i) {
    for (UNUM32 k = 0; entries[i].pParams != nullptr && k < entries[i].NumParamItems; ++k)
      freeValue(entries[i].pParams[k].ComParamDataType, entries[i].pParams[k].pComParamData);
    std::free(entries[i].pParams);
  }
  std::free(entries);
}

}  // namespace

// On success the caller owns *out and must release it with deleteParamItem.
T_PDU_ERROR copyParamItem(const PDU_PARAM_ITEM& source, PDU_PARAM_ITEM** out) noexcept {
  if (out == nullptr) return PDU_ERR_FCT_FAILED;
  *out = nullptr;
  auto* item = static_cast<PDU_PARAM_ITEM*>(allocate(sizeof(PDU_PARAM_ITEM)));
  if (item == nullptr) return PDU_ERR_FCT_FAILED;
  if (!copyParamInto(source, *item)) {
    std::free(item);
    return PDU_ERR_FCT_FAILED;
  }
  *out = item;
  return PDU_STATUS_NOERROR;
}

T_PDU_ERROR copyUridTable(const PDU_UNIQUE_RESP_ID_TABLE_ITEM& source, PDU_UNIQUE_RESP_ID_TABLE_ITEM** out) noexcept {
  if (out == nullptr) return PDU_ERR_FCT_FAILED;
  *out = nullptr;
  auto* table = static_cast<PDU_UNIQUE_RESP_ID_TABLE_ITEM*>(allocate(sizeof(PDU_UNIQUE_RESP_ID_TABLE_ITEM)));
  if (table == nullptr) return PDU_ERR_FCT_FAILED;
  *table = source;
  table->pUniqueData = nullptr;
  // With zero entries, pUniqueData stays null and nothing else is allocated.
  if (source.NumEntries != 0) {
    table->pUniqueData =
        static_cast<PDU_ECU_UNIQUE_RESP_DATA*>(allocate(sizeof(PDU_ECU_UNIQUE_RESP_DATA) * source.NumEntries));
    if (table->pUniqueData == nullptr) {
      std::free(table);
      return PDU_ERR_FCT_FAILED;
    }
    for (UNUM32 i = 0; i < source.NumEntries; ++i) {
      const PDU_ECU_UNIQUE_RESP_DATA& se = source.pUniqueData[i];
      PDU_ECU_UNIQUE_RESP_DATA& de = table->pUniqueData[i];
      de.UniqueRespIdentifier = se.UniqueRespIdentifier;
      de.NumParamItems = 0;
      de.pParams = nullptr;
      // An entry without parameters keeps pParams null, which freeEntries tolerates.
      if (se.NumParamItems == 0) continue;
      de.pParams = static_cast<PDU_PARAM_ITEM*>(allocate(sizeof(PDU_PARAM_ITEM) * se.NumParamItems));
      bool ok = de.pParams != nullptr;
      for (UNUM32 k = 0; ok && k < se.NumParamItems; ++k) {
        ok = copyParamInto(se.pParams[k], de.pParams[k]);
        // Counting only completed copies lets cleanup free the values made so far and skip the
        // zeroed slot that failed.
        if (ok) de.NumParamItems = k + 1;
      }
      if (!ok) {
        // The i + 1 includes the failing entry, whose partly copied parameters are freed; later
        // entries were never touched.
        freeEntries(table->pUniqueData, i + 1);
        std::free(table);
        return PDU_ERR_FCT_FAILED;
      }
    }
  }
  *out = table;
  return PDU_STATUS_NOERROR;
}

// Null is a no-op, matching the null *out left by a failed copy.
void deleteParamItem(PDU_PARAM_ITEM* item) noexcept {
  if (item == nullptr) return;
  freeValue(item->ComParamDataType, item->pComParamData);
  std::free(item);
}

// Frees every entry, its parameter values and arrays, then the table; null is a no-op.
void deleteUridTable(PDU_UNIQUE_RESP_ID_TABLE_ITEM* table) noexcept {
  if (table == nullptr) return;
  freeEntries(table->pUniqueData, table->NumEntries);
  std::free(table);
}

}  // namespace kr7
