// Deep copy and deep delete of the D-PDU API's C records.
//
// Copies are built bottom-up into zeroed records, so a copy that fails half
// way is undone by the matching delete. Every count is checked against its
// maximum before anything is allocated.
#include "pduapi/core/PduItems.h"

#include <cstdlib>
#include <cstring>

#include "pduapi/core/CLog.h"

namespace kr7 {
namespace {

constexpr T_PDU_ERROR kOk = PDU_STATUS_NOERROR;
constexpr T_PDU_ERROR kFailed = PDU_ERR_FCT_FAILED;
// Returned for types these routines do not handle.
constexpr T_PDU_ERROR kUnsupported = PDU_ERR_INVALID_PARAMETERS;

constexpr std::size_t kStructSize = 6;  // session and access timing records

// ---- allocation -------------------------------------------------------------

bool fits(std::uint64_t count, std::size_t elementSize) noexcept {
  // Divides instead of multiplying count by elementSize, so the check itself cannot overflow.
  return count <= PduItems::kMaxArrayBytes / elementSize;
}

template <class T>
T* newRecord() noexcept {
  // The record comes zeroed, so every pointer in it is null until it is filled, and a delete can
  // run on a half-filled copy.
  return static_cast<T*>(std::calloc(1, sizeof(T)));
}

// A zeroed array of count elements; null for count 0 (and on failure, which
// ok reports).
void* newArray(std::uint64_t count, std::size_t elementSize, bool& ok) noexcept {
  // ok is set before any return, so a caller can tell the null for count 0 apart from a failure.
  ok = true;
  if (count == 0) return nullptr;
  if (!fits(count, elementSize)) {
    ok = false;
    return nullptr;
  }
  void* p = std::calloc(static_cast<std::size_t>(count), elementSize);
  if (p == nullptr) {
    // Only a failed allocation is logged; a count over the limit fails quietly.
    KLOG_FATAL("PduItems: out of memory (%llu x %zu bytes)", static_cast<unsigned long long>(count), elementSize);
    ok = false;
  }
  return p;
}

// Copies a flat array of count elements. A null source is allowed only for
// count 0.
template <class T>
bool copyFlat(const T* source, UNUM32 count, T*& out) noexcept {
  // out is nulled first, so a failed copy leaves nothing to free.
  out = nullptr;
  if (count == 0) return true;
  // A non-zero count without a source is an error.
  if (source == nullptr) return false;
  bool ok = false;
  out = static_cast<T*>(newArray(count, sizeof(T), ok));
  if (!ok) return false;
  std::memcpy(out, source, static_cast<std::size_t>(count) * sizeof(T));
  return true;
}

bool copyText(const CHAR8* source, CHAR8*& out) noexcept {
  out = nullptr;
  // A null text copies as null and counts as success.
  if (source == nullptr) return true;
  // Looks at most one character past the limit, so a longer text is rejected without measuring it
  // further. The copy includes the terminator.
  const std::size_t len = strnlen(source, PduItems::kMaxTextLength + 1);
  if (len > PduItems::kMaxTextLength) return false;
  out = static_cast<CHAR8*>(std::malloc(len + 1));
  if (out == nullptr) {
    KLOG_FATAL("PduItems: out of memory (text of %zu characters)", len);
    return false;
  }
  std::memcpy(out, source, len + 1);
  return true;
}

template <class T>
void freeNull(T*& p) noexcept {
  // Nulling the pointer makes a second delete of the same record do nothing.
  std::free(p);
  p = nullptr;
}

// ---- type sets --------------------------------------------------------------

bool isSubCopyType(T_PDU_IT type) noexcept {
  // These are the element types accepted by subCopy and by typed arrays, besides byte and UNUM32
  // arrays.
  switch (type) {
    case PDU_IT_PARAM:
    case PDU_ITI_RSC_ID_ITEM_DATA:
    case PDU_ITI_MODULE_DATA:
    case PDU_ITI_EXP_RESP_DATA:
    case PDU_ITI_RSC_DATA:
    case PDU_ITI_PIN_DATA:
    case PDU_ITI_RSC_TABLE_ENTRY:
    case PDU_ITI_ECU_UNIQUE_RESP_DATA:
      return true;
    default:
      return false;
  }
}

// PIN data is copied but owns nothing, so it has no sub-delete.
bool isSubDeleteType(T_PDU_IT type) noexcept { return type != PDU_ITI_PIN_DATA && isSubCopyType(type); }

// Size of one element of an array type; 0 for unknown types.
std::size_t elementSize(T_PDU_IT type) noexcept {
  // This size is the stride used when typed arrays are walked by byte offset.
  switch (type) {
    case PDU_ITI_BYTE_ARRAY:
      return sizeof(UNUM8);
    case PDU_ITI_UNUM32_ARRAY:
      return sizeof(UNUM32);
    case PDU_IT_PARAM:
      return sizeof(PDU_PARAM_ITEM);
    case PDU_ITI_RSC_ID_ITEM_DATA:
      return sizeof(PDU_RSC_ID_ITEM_DATA);
    case PDU_ITI_MODULE_DATA:
      return sizeof(PDU_MODULE_DATA);
    case PDU_ITI_EXP_RESP_DATA:
      return sizeof(PDU_EXP_RESP_DATA);
    case PDU_ITI_RSC_DATA:
      return sizeof(PDU_RSC_DATA);
    case PDU_ITI_PIN_DATA:
      return sizeof(PDU_PIN_DATA);
    case PDU_ITI_RSC_TABLE_ENTRY:
      return sizeof(PDU_RSC_TABLE_ENTRY);
    case PDU_ITI_ECU_UNIQUE_RESP_DATA:
      return sizeof(PDU_ECU_UNIQUE_RESP_DATA);
    default:
      return 0;
  }
}

bool isStructType(T_PDU_CPST type) noexcept {
  return type == PDU_CPST_SESSION_TIMING || type == PDU_CPST_ACCESS_TIMING;
}

// ---- sub-copy and sub-delete of each structured record ----------------------

void subDeleteFlag(PDU_FLAG_DATA& f) noexcept { freeNull(f.pFlagData); }

bool subCopyFlag(const PDU_FLAG_DATA& s, PDU_FLAG_DATA& d) noexcept {
  d.NumFlagBytes = s.NumFlagBytes;
  return copyFlat(s.pFlagData, s.NumFlagBytes, d.pFlagData);
}

void subDeleteExtraInfo(PDU_EXTRA_INFO& e) noexcept {
  freeNull(e.pHeaderBytes);
  freeNull(e.pFooterBytes);
}

bool subCopyExtraInfo(const PDU_EXTRA_INFO& s, PDU_EXTRA_INFO& d) noexcept {
  // Both pointers are nulled first, so if the header bytes fail to copy, the footer pointer is
  // still null for the delete.
  d = PDU_EXTRA_INFO{s.NumHeaderBytes, s.NumFooterBytes, nullptr, nullptr};
  return copyFlat(s.pHeaderBytes, s.NumHeaderBytes, d.pHeaderBytes) &&
         copyFlat(s.pFooterBytes, s.NumFooterBytes, d.pFooterBytes);
}

void subDeleteRscIdData(PDU_RSC_ID_ITEM_DATA& r) noexcept { freeNull(r.pResourceIdArray); }

bool subCopyRscIdData(const PDU_RSC_ID_ITEM_DATA& s, PDU_RSC_ID_ITEM_DATA& d) noexcept {
  d = PDU_RSC_ID_ITEM_DATA{s.hMod, s.NumIds, nullptr};
  return copyFlat(s.pResourceIdArray, s.NumIds, d.pResourceIdArray);
}

void subDeleteModuleData(PDU_MODULE_DATA& m) noexcept {
  freeNull(m.pVendorModuleName);
  freeNull(m.pVendorAdditionalInfo);
}

bool subCopyModuleData(const PDU_MODULE_DATA& s, PDU_MODULE_DATA& d) noexcept {
  // The whole record is copied first for its plain fields, then both texts are replaced by their
  // own copies.
  d = s;
  d.pVendorModuleName = nullptr;
  d.pVendorAdditionalInfo = nullptr;
  return copyText(s.pVendorModuleName, d.pVendorModuleName) &&
         copyText(s.pVendorAdditionalInfo, d.pVendorAdditionalInfo);
}

void subDeleteExpResp(PDU_EXP_RESP_DATA& e) noexcept {
  freeNull(e.pMaskData);
  freeNull(e.pPatternData);
  freeNull(e.pUniqueRespIds);
}

bool subCopyExpResp(const PDU_EXP_RESP_DATA& s, PDU_EXP_RESP_DATA& d) noexcept {
  d = s;
  d.pMaskData = d.pPatternData = nullptr;
  d.pUniqueRespIds = nullptr;
  return copyFlat(s.pMaskData, s.NumMaskPatternBytes, d.pMaskData) &&
         copyFlat(s.pPatternData, s.NumMaskPatternBytes, d.pPatternData) &&
         copyFlat(s.pUniqueRespIds, s.NumUniqueRespIds, d.pUniqueRespIds);
}

void subDeleteRscData(PDU_RSC_DATA& r) noexcept { freeNull(r.pDLCPinData); }

bool subCopyRscData(const PDU_RSC_DATA& s, PDU_RSC_DATA& d) noexcept {
  d = s;
  d.pDLCPinData = nullptr;
  return copyFlat(s.pDLCPinData, s.NumPinData, d.pDLCPinData);
}

void subDeleteParam(PDU_PARAM_ITEM& p) noexcept {
  // The value's data type is needed to delete it, so the delete goes through deepDeleteValue.
  if (p.pComParamData == nullptr) return;
  PduItems::deepDeleteValue(p.ComParamDataType, p.pComParamData);
  p.pComParamData = nullptr;
}

T_PDU_ERROR subCopyParam(const PDU_PARAM_ITEM& s, PDU_PARAM_ITEM& d) noexcept {
  d = s;
  d.pComParamData = nullptr;
  // On failure d.pComParamData stays null, because it is nulled here and deepCopyValue stores a
  // result only on success.
  return PduItems::deepCopyValue(s.ComParamDataType, s.pComParamData, &d.pComParamData);
}

void deleteParamArray(PDU_PARAM_ITEM*& params, UNUM32 count) noexcept {
  if (params != nullptr) {
    // The parameter values are deleted only when the array exists; count is taken to match the
    // array.
    for (UNUM32 i = 0; i < count; ++i) subDeleteParam(params[i]);
  }
  freeNull(params);
}

void subDeleteUniqueResp(PDU_ECU_UNIQUE_RESP_DATA& u) noexcept { deleteParamArray(u.pParams, u.NumParamItems); }

// Copies an array of structured elements with the given per-element copy;
// undoes itself on failure.
template <class T, class Copy, class Delete>
T_PDU_ERROR copyStructured(const T* source, UNUM32 arraySize, UNUM32 copySize, T*& out, Copy copy,
                           Delete del) noexcept {
  // The new array holds arraySize zeroed elements and only the first copySize are copied, so the
  // unused slots stay zero.
  out = nullptr;
  if (copySize > arraySize) return kFailed;
  if (copySize > 0 && source == nullptr) return kFailed;
  bool ok = false;
  T* array = static_cast<T*>(newArray(arraySize, sizeof(T), ok));
  if (!ok) return kFailed;
  // The per-element copy returns a T_PDU_ERROR, so bool copies are wrapped with boolResult at the
  // call site.
  for (UNUM32 i = 0; i < copySize; ++i) {
    const T_PDU_ERROR err = copy(source[i], array[i]);
    if (err != kOk) {
      for (UNUM32 j = 0; j <= i; ++j) del(array[j]);  // element i owns nothing it failed to copy
      std::free(array);
      return err;
    }
  }
  out = array;
  return kOk;
}

T_PDU_ERROR boolResult(bool ok) noexcept { return ok ? kOk : kFailed; }

T_PDU_ERROR copyParamArray(const PDU_PARAM_ITEM* s, UNUM32 count, PDU_PARAM_ITEM*& d) noexcept {
  return copyStructured(s, count, count, d, subCopyParam, subDeleteParam);
}

T_PDU_ERROR subCopyUniqueResp(const PDU_ECU_UNIQUE_RESP_DATA& s, PDU_ECU_UNIQUE_RESP_DATA& d) noexcept {
  // The parameter array is rebuilt from nothing; only the identifier and the count come from the
  // source.
  d = PDU_ECU_UNIQUE_RESP_DATA{s.UniqueRespIdentifier, s.NumParamItems, nullptr};
  return copyParamArray(s.pParams, s.NumParamItems, d.pParams);
}

// Sub-copy by type, into zeroed or caller storage; on failure the
// destination's pointers are null.
T_PDU_ERROR subCopyTyped(T_PDU_IT type, const void* s, void* d) noexcept {
  // Each branch deletes what a failed copy left behind, so on error the destination owns nothing.
  T_PDU_ERROR err = kOk;
  switch (type) {
    case PDU_IT_PARAM: {
      auto& dst = *static_cast<PDU_PARAM_ITEM*>(d);
      err = subCopyParam(*static_cast<const PDU_PARAM_ITEM*>(s), dst);
      if (err != kOk) dst.pComParamData = nullptr;
      return err;
    }
    case PDU_ITI_RSC_ID_ITEM_DATA: {
      auto& dst = *static_cast<PDU_RSC_ID_ITEM_DATA*>(d);
      if (!subCopyRscIdData(*static_cast<const PDU_RSC_ID_ITEM_DATA*>(s), dst)) err = kFailed;
      if (err != kOk) subDeleteRscIdData(dst);
      return err;
    }
    case PDU_ITI_MODULE_DATA: {
      auto& dst = *static_cast<PDU_MODULE_DATA*>(d);
      if (!subCopyModuleData(*static_cast<const PDU_MODULE_DATA*>(s), dst)) err = kFailed;
      if (err != kOk) subDeleteModuleData(dst);
      return err;
    }
    case PDU_ITI_EXP_RESP_DATA: {
      auto& dst = *static_cast<PDU_EXP_RESP_DATA*>(d);
      if (!subCopyExpResp(*static_cast<const PDU_EXP_RESP_DATA*>(s), dst)) err = kFailed;
      if (err != kOk) subDeleteExpResp(dst);
      return err;
    }
    case PDU_ITI_RSC_DATA: {
      auto& dst = *static_cast<PDU_RSC_DATA*>(d);
      if (!subCopyRscData(*static_cast<const PDU_RSC_DATA*>(s), dst)) err = kFailed;
      if (err != kOk) subDeleteRscData(dst);
      return err;
    }
    // PIN data is flat and copied byte for byte.
    case PDU_ITI_PIN_DATA:
      std::memcpy(d, s, sizeof(PDU_PIN_DATA));
      return kOk;
    case PDU_ITI_RSC_TABLE_ENTRY: {
      const auto& src = *static_cast<const PDU_RSC_TABLE_ENTRY*>(s);
      auto& dst = *static_cast<PDU_RSC_TABLE_ENTRY*>(d);
      dst = src;  // the short name is constant text shared by all copies
      // The copied pin-data pointer is nulled at once, so a failed copy cannot free the source's
      // buffer.
      dst.RscData.pDLCPinData = nullptr;
      if (!subCopyRscData(src.RscData, dst.RscData)) err = kFailed;
      if (err != kOk) subDeleteRscData(dst.RscData);
      return err;
    }
    case PDU_ITI_ECU_UNIQUE_RESP_DATA: {
      auto& dst = *static_cast<PDU_ECU_UNIQUE_RESP_DATA*>(d);
      err = subCopyUniqueResp(*static_cast<const PDU_ECU_UNIQUE_RESP_DATA*>(s), dst);
      if (err != kOk) dst.pParams = nullptr;
      return err;
    }
    default:
      // No copy is made for other types, and the destination is left as it was.
      return kUnsupported;
  }
}

// Frees only the nested data, never the record itself. PIN data and unknown types need nothing.
void subDeleteTyped(T_PDU_IT type, void* r) noexcept {
  switch (type) {
    case PDU_IT_PARAM:
      subDeleteParam(*static_cast<PDU_PARAM_ITEM*>(r));
      break;
    case PDU_ITI_RSC_ID_ITEM_DATA:
      subDeleteRscIdData(*static_cast<PDU_RSC_ID_ITEM_DATA*>(r));
      break;
    case PDU_ITI_MODULE_DATA:
      subDeleteModuleData(*static_cast<PDU_MODULE_DATA*>(r));
      break;
    case PDU_ITI_EXP_RESP_DATA:
      subDeleteExpResp(*static_cast<PDU_EXP_RESP_DATA*>(r));
      break;
    case PDU_ITI_RSC_DATA:
      subDeleteRscData(*static_cast<PDU_RSC_DATA*>(r));
      break;
    case PDU_ITI_RSC_TABLE_ENTRY:
      subDeleteRscData(static_cast<PDU_RSC_TABLE_ENTRY*>(r)->RscData);
      break;
    case PDU_ITI_ECU_UNIQUE_RESP_DATA:
      subDeleteUniqueResp(*static_cast<PDU_ECU_UNIQUE_RESP_DATA*>(r));
      break;
    default:
      break;
  }
}

// Frees an array of count structured (or flat) elements of a supported type.
void deleteArrayTyped(T_PDU_IT type, void* array, UNUM32 count) noexcept {
  // Byte, UNUM32 and PIN arrays own no nested data and are freed as one block. Other arrays are
  // walked element by element, with elementSize as the stride.
  if (array == nullptr) return;
  if (isSubDeleteType(type)) {
    const std::size_t size = elementSize(type);
    auto* bytes = static_cast<unsigned char*>(array);
    for (UNUM32 i = 0; i < count; ++i) subDeleteTyped(type, bytes + static_cast<std::size_t>(i) * size);
  }
  std::free(array);
}

T_PDU_ERROR copyArrayTyped(T_PDU_IT type, const void* source, void*& out, UNUM32 arraySize, UNUM32 copySize) noexcept {
  out = nullptr;
  const std::size_t size = elementSize(type);
  if (copySize > arraySize) return kFailed;
  if (copySize > 0 && source == nullptr) return kFailed;
  bool ok = false;
  void* array = newArray(arraySize, size, ok);
  if (!ok) return kFailed;
  // Flat arrays are copied with one memcpy.
  if (type == PDU_ITI_BYTE_ARRAY || type == PDU_ITI_UNUM32_ARRAY) {
    if (copySize > 0) std::memcpy(array, source, static_cast<std::size_t>(copySize) * size);
    out = array;
    return kOk;
  }
  auto* dst = static_cast<unsigned char*>(array);
  const auto* src = static_cast<const unsigned char*>(source);
  // Elements at index copySize and above stay zeroed in the result.
  for (UNUM32 i = 0; i < copySize; ++i) {
    const std::size_t offset = static_cast<std::size_t>(i) * size;
    const T_PDU_ERROR err = subCopyTyped(type, src + offset, dst + offset);
    if (err != kOk) {
      deleteArrayTyped(type, array, i);  // element i owns nothing
      return err;
    }
  }
  out = array;
  return kOk;
}

// ---- whole records ----------------------------------------------------------

// Allocates a T, fills it with fill(src, dst) and hands it out; frees it with
// del(dst) on failure.
template <class T, class Fill, class Del>
T_PDU_ERROR copyRecord(const void* source, void** out, Fill fill, Del del) noexcept {
  // Because the record is zeroed, del can run on whatever fill built before it failed; *out is
  // written only on success.
  T* rec = newRecord<T>();
  if (rec == nullptr) {
    KLOG_FATAL("PduItems: out of memory (record of %zu bytes)", sizeof(T));
    return kFailed;
  }
  const T_PDU_ERROR err = fill(*static_cast<const T*>(source), *rec);
  if (err != kOk) {
    del(*rec);
    std::free(rec);
    return err;
  }
  *out = rec;
  return kOk;
}

void deleteEventData(T_PDU_IT type, void* data) noexcept {
  if (data == nullptr) return;
  // Only result data owns nested buffers; status, error and info data are flat.
  if (type == PDU_IT_RESULT) {
    auto* r = static_cast<PDU_RESULT_DATA*>(data);
    subDeleteFlag(r->RxFlag);
    subDeleteFlag(r->TimestampFlags);
    if (r->pExtraInfo != nullptr) subDeleteExtraInfo(*r->pExtraInfo);
    freeNull(r->pExtraInfo);
    freeNull(r->pDataBytes);
  }
  std::free(data);
}

T_PDU_ERROR copyEventData(T_PDU_IT type, const void* s, void*& d) noexcept {
  d = nullptr;
  // A null data pointer copies as null and counts as success.
  if (s == nullptr) return kOk;
  switch (type) {
    case PDU_IT_STATUS: {
      auto* p = newRecord<T_PDU_STATUS>();
      if (p == nullptr) return kFailed;
      *p = *static_cast<const T_PDU_STATUS*>(s);
      d = p;
      return kOk;
    }
    case PDU_IT_ERROR: {
      auto* p = newRecord<PDU_ERROR_DATA>();
      if (p == nullptr) return kFailed;
      *p = *static_cast<const PDU_ERROR_DATA*>(s);
      d = p;
      return kOk;
    }
    case PDU_IT_INFO: {
      auto* p = newRecord<PDU_INFO_DATA>();
      if (p == nullptr) return kFailed;
      *p = *static_cast<const PDU_INFO_DATA*>(s);
      d = p;
      return kOk;
    }
    // Any type other than status, error or info is copied as result data.
    default: {  // PDU_IT_RESULT
      void* copy = nullptr;
      const T_PDU_ERROR err = copyRecord<PDU_RESULT_DATA>(
          s, &copy,
          [](const PDU_RESULT_DATA& src, PDU_RESULT_DATA& dst) -> T_PDU_ERROR {
            dst.UniqueRespIdentifier = src.UniqueRespIdentifier;
            dst.AcceptanceId = src.AcceptanceId;
            dst.TxMsgDoneTimestamp = src.TxMsgDoneTimestamp;
            dst.StartMsgTimestamp = src.StartMsgTimestamp;
            dst.NumDataBytes = src.NumDataBytes;
            // Plain fields are copied one by one and each pointer field is built afresh. On any
            // failure the delete lambda frees what has been built so far.
            if (!subCopyFlag(src.RxFlag, dst.RxFlag) || !subCopyFlag(src.TimestampFlags, dst.TimestampFlags) ||
                !copyFlat(src.pDataBytes, src.NumDataBytes, dst.pDataBytes)) {
              return kFailed;
            }
            if (src.pExtraInfo != nullptr) {
              dst.pExtraInfo = newRecord<PDU_EXTRA_INFO>();
              if (dst.pExtraInfo == nullptr || !subCopyExtraInfo(*src.pExtraInfo, *dst.pExtraInfo)) return kFailed;
            }
            return kOk;
          },
          [](PDU_RESULT_DATA& dst) {
            subDeleteFlag(dst.RxFlag);
            subDeleteFlag(dst.TimestampFlags);
            freeNull(dst.pDataBytes);
            if (dst.pExtraInfo != nullptr) subDeleteExtraInfo(*dst.pExtraInfo);
            freeNull(dst.pExtraInfo);
          });
      d = copy;
      return err;
    }
  }
}

// Item of the list types: header (ItemType, count, array).
template <class Item, class Entry>
T_PDU_ERROR copyList(const void* source, void** out, UNUM32 Item::*count, Entry* Item::*array, T_PDU_IT entryType) {
  // count and array are member pointers, so one template serves every item with a count and an
  // entry array. The whole array is copied, since arraySize equals copySize.
  return copyRecord<Item>(
      source, out,
      [&](const Item& s, Item& d) -> T_PDU_ERROR {
        d.ItemType = s.ItemType;
        d.*count = s.*count;
        void* entries = nullptr;
        const T_PDU_ERROR err = copyArrayTyped(entryType, s.*array, entries, s.*count, s.*count);
        // On failure entries is null, because copyArrayTyped stores its array only on success, so
        // the delete sees a null array.
        d.*array = static_cast<Entry*>(entries);
        return err;
      },
      [&](Item& d) {
        deleteArrayTyped(entryType, d.*array, d.*count);
        d.*array = nullptr;
      });
}

bool isDeepCopyType(T_PDU_IT type) noexcept {
  switch (type) {
    case PDU_IT_PARAM:
    case PDU_IT_RESULT:
    case PDU_IT_STATUS:
    case PDU_IT_ERROR:
    case PDU_IT_INFO:
    case PDU_IT_RSC_ID:
    case PDU_IT_MODULE_ID:
    case PDU_IT_UNIQUE_RESP_ID_TABLE:
    case PDU_ITI_TEXT:
    case PDU_ITI_FLAG_DATA:
    case PDU_ITI_EXTRA_INFO:
    case PDU_ITI_RSC_ID_ITEM_DATA:
    case PDU_ITI_MODULE_DATA:
    case PDU_ITI_COP_CTRL_DATA:
    case PDU_ITI_EXP_RESP_DATA:
    case PDU_ITI_RSC_DATA:
    case PDU_ITI_PIN_DATA:
      return true;
    default:
      return false;
  }
}

// Accepts every enumerator from PDU_PT_UNUM8 to PDU_PT_LONGFIELD. deepCopyValue treats any of them
// that is not a scalar, bytefield or longfield as a structfield.
bool isFieldType(T_PDU_PT t) noexcept { return t >= PDU_PT_UNUM8 && t <= PDU_PT_LONGFIELD; }

// Deletes the data of an IO control item by its type.
void deleteIoData(T_PDU_IT type, void* data) noexcept {
  if (data == nullptr) return;
  switch (type) {
    case PDU_IT_IO_BYTEARRAY:
      freeNull(static_cast<PDU_IO_BYTEARRAY_DATA*>(data)->pData);
      break;
    case PDU_IT_IO_FILTER:
      freeNull(static_cast<PDU_IO_FILTER_LIST*>(data)->pFilterData);
      break;
    case PDU_IT_IO_VEHICLE_ID_REQUEST: {
      auto* r = static_cast<PDU_IO_VEHICLE_ID_REQUEST_DATA*>(data);
      freeNull(r->PreselectionValue);
      if (r->pDestinationAddress != nullptr) {
        // Each destination address owns its own buffer, which is freed before the array.
        for (UNUM32 i = 0; i < r->NumDestinationAddresses; ++i) freeNull(r->pDestinationAddress[i].pAddress);
      }
      freeNull(r->pDestinationAddress);
      break;
    }
    case PDU_IT_IO_PROXY_COM_PARAM:
      freeNull(static_cast<PDU_IO_PROXY_COM_PARAM_DATA*>(data)->pServiceRegistryUri);
      break;
    default:  // flat records
      break;
  }
  std::free(data);
}

}  // namespace

// ---- public routines ----------------------------------------------------------

T_PDU_ERROR PduItems::deepCopy(T_PDU_IT type, const void* source, void** out) noexcept {
  // The type is checked before out, so an unsupported type leaves *out untouched. A null source
  // gives a null copy and success.
  if (!isDeepCopyType(type)) {
    KLOG_ERROR("deepCopy(T_PDU_IT): unsupported type: 0x%x@%p", type, source);
    return kUnsupported;
  }
  if (out == nullptr) return kFailed;
  *out = nullptr;
  if (source == nullptr) return kOk;

  switch (type) {
    case PDU_IT_PARAM:
      return copyRecord<PDU_PARAM_ITEM>(source, out, subCopyParam, subDeleteParam);
    case PDU_IT_RESULT:
    case PDU_IT_STATUS:
    case PDU_IT_ERROR:
    case PDU_IT_INFO:
      return copyRecord<PDU_EVENT_ITEM>(
          source, out,
          [type](const PDU_EVENT_ITEM& s, PDU_EVENT_ITEM& d) {
            d = s;
            d.pData = nullptr;
            return copyEventData(type, s.pData, d.pData);
          },
          [type](PDU_EVENT_ITEM& d) {
            deleteEventData(type, d.pData);
            d.pData = nullptr;
          });
    case PDU_IT_RSC_ID:
      return copyList(source, out, &PDU_RSC_ID_ITEM::NumModules, &PDU_RSC_ID_ITEM::pResourceIdDataArray,
                      PDU_ITI_RSC_ID_ITEM_DATA);
    case PDU_IT_MODULE_ID:
      return copyList(source, out, &PDU_MODULE_ITEM::NumEntries, &PDU_MODULE_ITEM::pModuleData, PDU_ITI_MODULE_DATA);
    case PDU_IT_UNIQUE_RESP_ID_TABLE:
      return copyList(source, out, &PDU_UNIQUE_RESP_ID_TABLE_ITEM::NumEntries,
                      &PDU_UNIQUE_RESP_ID_TABLE_ITEM::pUniqueData, PDU_ITI_ECU_UNIQUE_RESP_DATA);
    // A text item is the text itself, not a record wrapped around it.
    case PDU_ITI_TEXT: {
      CHAR8* text = nullptr;
      if (!copyText(static_cast<const CHAR8*>(source), text)) return kFailed;
      *out = text;
      return kOk;
    }
    case PDU_ITI_FLAG_DATA:
      return copyRecord<PDU_FLAG_DATA>(
          source, out, [](const PDU_FLAG_DATA& s, PDU_FLAG_DATA& d) { return boolResult(subCopyFlag(s, d)); },
          subDeleteFlag);
    case PDU_ITI_EXTRA_INFO:
      return copyRecord<PDU_EXTRA_INFO>(
          source, out, [](const PDU_EXTRA_INFO& s, PDU_EXTRA_INFO& d) { return boolResult(subCopyExtraInfo(s, d)); },
          subDeleteExtraInfo);
    case PDU_ITI_COP_CTRL_DATA:
      return copyRecord<PDU_COP_CTRL_DATA>(
          source, out,
          [](const PDU_COP_CTRL_DATA& s, PDU_COP_CTRL_DATA& d) -> T_PDU_ERROR {
            d = s;
            // The copied pointers are nulled first, so the delete lambda never frees the source's
            // buffers.
            d.TxFlag.pFlagData = nullptr;
            d.pExpectedResponseArray = nullptr;
            if (!subCopyFlag(s.TxFlag, d.TxFlag)) return kFailed;
            return copyStructured(
                s.pExpectedResponseArray, s.NumPossibleExpectedResponses, s.NumPossibleExpectedResponses,
                d.pExpectedResponseArray,
                [](const PDU_EXP_RESP_DATA& a, PDU_EXP_RESP_DATA& b) { return boolResult(subCopyExpResp(a, b)); },
                subDeleteExpResp);
          },
          [](PDU_COP_CTRL_DATA& d) {
            subDeleteFlag(d.TxFlag);
            if (d.pExpectedResponseArray != nullptr) {
              for (UNUM32 i = 0; i < d.NumPossibleExpectedResponses; ++i) subDeleteExpResp(d.pExpectedResponseArray[i]);
            }
            freeNull(d.pExpectedResponseArray);
          });
    default: {  // the sub-copy records: a new record, sub-copied
      const std::size_t size = elementSize(type);
      // The record is sized by elementSize and zeroed. subCopyTyped frees its own partial copies
      // on failure, so only the record is left to free.
      void* rec = std::calloc(1, size);
      if (rec == nullptr) {
        KLOG_FATAL("PduItems: out of memory (record of %zu bytes)", size);
        return kFailed;
      }
      const T_PDU_ERROR err = subCopyTyped(type, source, rec);
      if (err != kOk) {
        std::free(rec);
        return err;
      }
      *out = rec;
      return kOk;
    }
  }
}

T_PDU_ERROR PduItems::deepCopyValue(T_PDU_PT dataType, const void* source, void** out) noexcept {
  if (!isFieldType(dataType)) {
    KLOG_ERROR("deepCopy(T_PDU_PT): unsupported type: 0x%x@%p", dataType, source);
    return kUnsupported;
  }
  if (out == nullptr) return kFailed;
  *out = nullptr;
  if (source == nullptr) return kOk;

  // Scalars are copied as raw bytes of their size; the signed and unsigned forms share one size.
  auto copyScalar = [&](std::size_t size) -> T_PDU_ERROR {
    void* p = std::malloc(size);
    if (p == nullptr) return kFailed;
    std::memcpy(p, source, size);
    *out = p;
    return kOk;
  };

  switch (dataType) {
    case PDU_PT_UNUM8:
    case PDU_PT_SNUM8:
      return copyScalar(sizeof(UNUM8));
    case PDU_PT_UNUM16:
    case PDU_PT_SNUM16:
      return copyScalar(sizeof(UNUM16));
    case PDU_PT_UNUM32:
    case PDU_PT_SNUM32:
      return copyScalar(sizeof(UNUM32));
    case PDU_PT_BYTEFIELD: {
      const auto& s = *static_cast<const PDU_PARAM_BYTEFIELD_DATA*>(source);
      // The actual length must fit in the maximum. The copy allocates ParamMaxLen elements and
      // fills ParamActLen of them; for example max 8 and actual 3 give an 8-byte zeroed array with
      // 3 bytes copied.
      if (s.ParamActLen > s.ParamMaxLen) return kFailed;
      return copyRecord<PDU_PARAM_BYTEFIELD_DATA>(
          source, out,
          [](const PDU_PARAM_BYTEFIELD_DATA& a, PDU_PARAM_BYTEFIELD_DATA& b) {
            b.ParamMaxLen = a.ParamMaxLen;
            b.ParamActLen = a.ParamActLen;
            void* data = nullptr;
            const T_PDU_ERROR err =
                copyArrayTyped(PDU_ITI_BYTE_ARRAY, a.pDataArray, data, a.ParamMaxLen, a.ParamActLen);
            b.pDataArray = static_cast<UNUM8*>(data);
            return err;
          },
          [](PDU_PARAM_BYTEFIELD_DATA& b) { freeNull(b.pDataArray); });
    }
    case PDU_PT_LONGFIELD: {
      const auto& s = *static_cast<const PDU_PARAM_LONGFIELD_DATA*>(source);
      if (s.ParamActLen > s.ParamMaxLen) return kFailed;
      return copyRecord<PDU_PARAM_LONGFIELD_DATA>(
          source, out,
          [](const PDU_PARAM_LONGFIELD_DATA& a, PDU_PARAM_LONGFIELD_DATA& b) {
            b.ParamMaxLen = a.ParamMaxLen;
            b.ParamActLen = a.ParamActLen;
            void* data = nullptr;
            const T_PDU_ERROR err =
                copyArrayTyped(PDU_ITI_UNUM32_ARRAY, a.pDataArray, data, a.ParamMaxLen, a.ParamActLen);
            b.pDataArray = static_cast<UNUM32*>(data);
            return err;
          },
          [](PDU_PARAM_LONGFIELD_DATA& b) { freeNull(b.pDataArray); });
    }
    default: {  // PDU_PT_STRUCTFIELD
      const auto& s = *static_cast<const PDU_PARAM_STRUCTFIELD_DATA*>(source);
      // The length check applies only to the two known structure types. Other types pass on to
      // deepCopyStructArray, which rejects them, and the record is then freed.
      if (isStructType(s.ComParamStructType) && s.ParamActEntries > s.ParamMaxEntries) return kFailed;
      return copyRecord<PDU_PARAM_STRUCTFIELD_DATA>(
          source, out,
          [](const PDU_PARAM_STRUCTFIELD_DATA& a, PDU_PARAM_STRUCTFIELD_DATA& b) {
            b.ComParamStructType = a.ComParamStructType;
            b.ParamMaxEntries = a.ParamMaxEntries;
            b.ParamActEntries = a.ParamActEntries;
            return deepCopyStructArray(a.ComParamStructType, a.pStructArray, &b.pStructArray, a.ParamMaxEntries,
                                       a.ParamActEntries);
          },
          [](PDU_PARAM_STRUCTFIELD_DATA& b) { freeNull(b.pStructArray); });
    }
  }
}

T_PDU_ERROR PduItems::deepCopyArray(T_PDU_IT type, const void* source, void** out, UNUM32 arraySize,
                                    UNUM32 copySize) noexcept {
  if (type != PDU_ITI_BYTE_ARRAY && type != PDU_ITI_UNUM32_ARRAY && !isSubCopyType(type)) {
    KLOG_ERROR("deepCopyArray(T_PDU_IT): unsupported type: 0x%x@%p", type, source);
    return kUnsupported;
  }
  if (out == nullptr) return kFailed;
  *out = nullptr;
  void* array = nullptr;
  // *out comes from array even on failure, where copyArrayTyped left it null.
  const T_PDU_ERROR err = copyArrayTyped(type, source, array, arraySize, copySize);
  *out = array;
  return err;
}

T_PDU_ERROR PduItems::deepCopyStructArray(T_PDU_CPST type, const void* source, void** out, UNUM32 maxEntries,
                                          UNUM32 actEntries) noexcept {
  if (!isStructType(type)) {
    KLOG_ERROR("deepCopyArray(T_PDU_CPST): unsupported structure type: 0x%x@%p", type, source);
    return kUnsupported;
  }
  if (out == nullptr) return kFailed;
  *out = nullptr;
  if (actEntries > maxEntries) return kFailed;
  if (actEntries > 0 && source == nullptr) return kFailed;
  bool ok = false;
  // Allocates maxEntries elements of kStructSize bytes and copies actEntries of them, leaving the
  // rest zeroed.
  void* array = newArray(maxEntries, kStructSize, ok);
  if (!ok) return kFailed;
  if (actEntries > 0) std::memcpy(array, source, static_cast<std::size_t>(actEntries) * kStructSize);
  *out = array;
  return kOk;
}

T_PDU_ERROR PduItems::deepDelete(T_PDU_IT type, void* record) noexcept {
  // A null record counts as success for any type, even one the switch would reject.
  if (record == nullptr) return kOk;
  switch (type) {
    // For IO items the record is a PDU_DATA_ITEM, and its pData is freed according to the IO type.
    case PDU_IT_IO_UNUM32:
    case PDU_IT_IO_PROG_VOLTAGE:
    case PDU_IT_IO_BYTEARRAY:
    case PDU_IT_IO_FILTER:
    case PDU_IT_IO_EVENT_QUEUE_PROPERTY:
    case PDU_IT_IO_VEHICLE_ID_REQUEST:
    case PDU_IT_IO_ETH_SWITCH_STATE:
    case PDU_IT_IO_ENTITY_ADDRESS:
    case PDU_IT_IO_ENTITY_STATUS:
    case PDU_IT_IO_GET_PROXY_COM_PARAMS:
    case PDU_IT_IO_PROXY_COM_PARAM: {
      auto* item = static_cast<PDU_DATA_ITEM*>(record);
      deleteIoData(type, item->pData);
      break;
    }
    case PDU_IT_RSC_STATUS:
      freeNull(static_cast<PDU_RSC_STATUS_ITEM*>(record)->pResourceStatusData);
      break;
    case PDU_IT_PARAM:
      subDeleteParam(*static_cast<PDU_PARAM_ITEM*>(record));
      break;
    case PDU_IT_RESULT:
    case PDU_IT_STATUS:
    case PDU_IT_ERROR:
    case PDU_IT_INFO: {
      auto* item = static_cast<PDU_EVENT_ITEM*>(record);
      deleteEventData(type, item->pData);
      break;
    }
    case PDU_IT_RSC_ID: {
      auto* item = static_cast<PDU_RSC_ID_ITEM*>(record);
      deleteArrayTyped(PDU_ITI_RSC_ID_ITEM_DATA, item->pResourceIdDataArray, item->NumModules);
      break;
    }
    case PDU_IT_RSC_CONFLICT:
      freeNull(static_cast<PDU_RSC_CONFLICT_ITEM*>(record)->pRscConflictData);
      break;
    case PDU_IT_MODULE_ID: {
      auto* item = static_cast<PDU_MODULE_ITEM*>(record);
      deleteArrayTyped(PDU_ITI_MODULE_DATA, item->pModuleData, item->NumEntries);
      break;
    }
    case PDU_IT_UNIQUE_RESP_ID_TABLE: {
      auto* item = static_cast<PDU_UNIQUE_RESP_ID_TABLE_ITEM*>(record);
      deleteArrayTyped(PDU_ITI_ECU_UNIQUE_RESP_DATA, item->pUniqueData, item->NumEntries);
      break;
    }
    // Flat types own nothing, so only the record itself is freed below.
    case PDU_ITI_BYTE_ARRAY:
    case PDU_ITI_UNUM32_ARRAY:
    case PDU_ITI_TEXT:
    case PDU_ITI_PROG_VOLTAGE_DATA:
    case PDU_ITI_FILTER_DATA_ARRAY:
    case PDU_ITI_RSC_STATUS_DATA_ARRAY:
    case PDU_ITI_RSC_CONFLICT_DATA:
    case PDU_ITI_PIN_DATA:
      break;
    case PDU_ITI_BYTEARRAY_DATA:
      freeNull(static_cast<PDU_IO_BYTEARRAY_DATA*>(record)->pData);
      break;
    case PDU_ITI_FILTER_LIST:
      freeNull(static_cast<PDU_IO_FILTER_LIST*>(record)->pFilterData);
      break;
    case PDU_ITI_FLAG_DATA:
      subDeleteFlag(*static_cast<PDU_FLAG_DATA*>(record));
      break;
    case PDU_ITI_EXTRA_INFO:
      subDeleteExtraInfo(*static_cast<PDU_EXTRA_INFO*>(record));
      break;
    case PDU_ITI_COP_CTRL_DATA: {
      auto* c = static_cast<PDU_COP_CTRL_DATA*>(record);
      subDeleteFlag(c->TxFlag);
      // Expected responses are freed as a typed array, so each one's mask, pattern and id buffers
      // go with it.
      deleteArrayTyped(PDU_ITI_EXP_RESP_DATA, c->pExpectedResponseArray, c->NumPossibleExpectedResponses);
      c->pExpectedResponseArray = nullptr;
      break;
    }
    case PDU_ITI_RSC_ID_ITEM_DATA:
    case PDU_ITI_MODULE_DATA:
    case PDU_ITI_EXP_RESP_DATA:
    case PDU_ITI_RSC_DATA:
    case PDU_ITI_RSC_TABLE_ENTRY:
    case PDU_ITI_ECU_UNIQUE_RESP_DATA:
      subDeleteTyped(type, record);
      break;
    // An unsupported type returns before the free, so the record stays allocated.
    default:
      KLOG_ERROR("deepDelete(T_PDU_IT): unsupported type: 0x%x@%p", type, record);
      return kUnsupported;
  }
  std::free(record);
  return kOk;
}

T_PDU_ERROR PduItems::deepDeleteValue(T_PDU_PT dataType, void* value) noexcept {
  if (!isFieldType(dataType)) {
    KLOG_ERROR("deepDelete(T_PDU_IT): unsupported type: 0x%x@%p", dataType, value);
    return kUnsupported;
  }
  // Scalars own nothing; bytefield and longfield values free their data array first, and the value
  // record itself is freed at the end.
  if (value == nullptr) return kOk;
  switch (dataType) {
    case PDU_PT_BYTEFIELD:
      freeNull(static_cast<PDU_PARAM_BYTEFIELD_DATA*>(value)->pDataArray);
      break;
    case PDU_PT_LONGFIELD:
      freeNull(static_cast<PDU_PARAM_LONGFIELD_DATA*>(value)->pDataArray);
      break;
    case PDU_PT_STRUCTFIELD: {
      auto* s = static_cast<PDU_PARAM_STRUCTFIELD_DATA*>(value);
      // The structures hold no pointers, so the array is freed whatever its
      // structure type; a record of any type never leaks.
      freeNull(s->pStructArray);
      break;
    }
    default:
      break;
  }
  std::free(value);
  return kOk;
}

T_PDU_ERROR PduItems::deepDeleteArray(T_PDU_IT type, void* array, UNUM32 count) noexcept {
  if (type != PDU_ITI_BYTE_ARRAY && type != PDU_ITI_UNUM32_ARRAY && !isSubCopyType(type)) {
    KLOG_ERROR("deepDeleteArray(T_PDU_IT): unsupported type: 0x%x@%p", type, array);
    return kUnsupported;
  }
  deleteArrayTyped(type, array, count);
  return kOk;
}

T_PDU_ERROR PduItems::deepDeleteStructArray(T_PDU_CPST type, void* array) noexcept {
  if (!isStructType(type)) {
    KLOG_ERROR("deepDelete(T_PDU_CPST): unsupported structure type: 0x%x@%p", type, array);
    return kUnsupported;
  }
  // The structure array is flat, so one free is enough; a null array reaches free, which does
  // nothing with it.
  std::free(array);
  return kOk;
}

T_PDU_ERROR PduItems::subCopy(T_PDU_IT type, const void* source, void* destination) noexcept {
  if (!isSubCopyType(type)) {
    KLOG_ERROR("subCopy(T_PDU_IT): unsupported type: 0x%x@%p", type, source);
    return kUnsupported;
  }
  // Copies into storage the caller owns; any pointers already in the destination are overwritten,
  // not freed.
  if (source == nullptr || destination == nullptr) return kFailed;
  return subCopyTyped(type, source, destination);
}

T_PDU_ERROR PduItems::subCopyStruct(T_PDU_CPST type, const void* source, void* destination) noexcept {
  if (!isStructType(type)) {
    KLOG_ERROR("subCopy(T_PDU_CPST): unsupported structure type: 0x%x@%p", type, source);
    return kUnsupported;
  }
  if (source == nullptr || destination == nullptr) return kFailed;
  // Both structure types are copied as kStructSize raw bytes.
  std::memcpy(destination, source, kStructSize);
  return kOk;
}

T_PDU_ERROR PduItems::subDelete(T_PDU_IT type, void* record) noexcept {
  if (!isSubDeleteType(type)) {
    KLOG_ERROR("subDelete(T_PDU_IT): unsupported type: 0x%x@%p", type, record);
    return kUnsupported;
  }
  // A null record counts as success once the type is accepted.
  if (record != nullptr) subDeleteTyped(type, record);
  return kOk;
}

// Each entry is checked on its own. Only UNUM32 and SNUM32 parameters are read. The comparison
// runs after every parameter, so it fires as soon as both identifiers are known and equal. A value
// of 0xFFFFFFFF counts as not set.
T_PDU_ERROR PduItems::checkUniqueRespIdTable(const PDU_UNIQUE_RESP_ID_TABLE_ITEM* table) noexcept {
  if (table == nullptr || table->pUniqueData == nullptr) return kOk;
  for (UNUM32 i = 0; i < table->NumEntries; ++i) {
    const PDU_ECU_UNIQUE_RESP_DATA& entry = table->pUniqueData[i];
    if (entry.pParams == nullptr) continue;
    UNUM32 usdt = 0xFFFFFFFFu;
    UNUM32 uudt = 0xFFFFFFFFu;
    for (UNUM32 k = 0; k < entry.NumParamItems; ++k) {
      const PDU_PARAM_ITEM& p = entry.pParams[k];
      if (p.pComParamData == nullptr || (p.ComParamDataType != PDU_PT_UNUM32 && p.ComParamDataType != PDU_PT_SNUM32)) {
        continue;
      }
      UNUM32 value = 0;
      // Copied with memcpy, so the value buffer's alignment does not matter; signed values are
      // read as their bits.
      std::memcpy(&value, p.pComParamData, sizeof(value));
      if (p.ComParamId == kCpCanRespUSDTId) usdt = value;
      if (p.ComParamId == kCpCanRespUUDTId) uudt = value;
      if (usdt != 0xFFFFFFFFu && uudt != 0xFFFFFFFFu && usdt == uudt) {
        KLOG_ERROR("CP_CanRespUSDTId and CP_CanRespUUDTId with same value:%X URID entry:%d Identifier:%d", usdt,
                   static_cast<int>(i + 1), static_cast<int>(entry.UniqueRespIdentifier));
        return kUnsupported;
      }
    }
  }
  return kOk;
}

// ---------------------------------------------------------------- constructors

namespace {

// A zeroed array of count records copied from entries; null for none.
template <class T>
T* newRecords(std::span<const T> entries, bool& failed) noexcept {
  failed = false;
  if (entries.empty()) return nullptr;
  // A shallow copy: any pointers inside the entries are copied as they are, not duplicated.
  auto* arr = static_cast<T*>(std::calloc(entries.size(), sizeof(T)));
  if (arr == nullptr) {
    failed = true;
    return nullptr;
  }
  std::memcpy(arr, entries.data(), entries.size() * sizeof(T));
  return arr;
}

}  // namespace

CHAR8* PduItems::newText(std::string_view text) noexcept {
  // The result is NUL-terminated; an empty view gives a one-byte empty string, and a failed
  // allocation gives null.
  auto* p = static_cast<CHAR8*>(std::malloc(text.size() + 1));
  if (p == nullptr) return nullptr;
  if (!text.empty()) std::memcpy(p, text.data(), text.size());
  p[text.size()] = 0;
  return p;
}

UNUM32* PduItems::newUnum32Array(std::span<const UNUM32> values) noexcept {
  bool failed = false;
  // An empty span gives null, just as a failed allocation does.
  return newRecords(values, failed);
}

PDU_DATA_ITEM* PduItems::newDataItem(T_PDU_IT type, const void* record, std::size_t size) noexcept {
  auto* item = static_cast<PDU_DATA_ITEM*>(std::calloc(1, sizeof(PDU_DATA_ITEM)));
  // At least one byte is allocated, so pData is non-null even for size 0; either both allocations
  // are kept or neither is.
  void* copy = std::malloc(size == 0 ? 1 : size);
  if (item == nullptr || copy == nullptr) {
    std::free(item);
    std::free(copy);
    return nullptr;
  }
  if (size > 0) std::memcpy(copy, record, size);
  item->ItemType = type;
  item->pData = copy;
  return item;
}

PDU_DATA_ITEM* PduItems::newUnum32Item(UNUM32 value) noexcept {
  return newDataItem(PDU_IT_IO_UNUM32, &value, sizeof value);
}

PDU_DATA_ITEM* PduItems::newByteArrayItem(std::span<const UNUM8> bytes) noexcept {
  auto* b = static_cast<UNUM8*>(std::malloc(bytes.empty() ? 1 : bytes.size()));
  // The byte buffer is freed here if the item cannot be built; on success the item's data record
  // holds it.
  if (b == nullptr) return nullptr;
  if (!bytes.empty()) std::memcpy(b, bytes.data(), bytes.size());
  const PDU_IO_BYTEARRAY_DATA d{static_cast<UNUM32>(bytes.size()), b};
  PDU_DATA_ITEM* item = newDataItem(PDU_IT_IO_BYTEARRAY, &d, sizeof d);
  if (item == nullptr) std::free(b);
  return item;
}

PDU_EVENT_ITEM* PduItems::newEventItem(T_PDU_IT type, UNUM32 hCop, void* pCoPTag, UNUM32 timestamp, UNUM32 code,
                                       UNUM32 extra) noexcept {
  auto* item = static_cast<PDU_EVENT_ITEM*>(std::calloc(1, sizeof(PDU_EVENT_ITEM)));
  if (item == nullptr) return nullptr;
  item->ItemType = type;
  item->hCop = hCop;
  item->pCoPTag = pCoPTag;
  item->Timestamp = timestamp;
  // Only status, error and info items get data. Any other type, or a failed data allocation,
  // leaves pData null, and the item is freed and null returned.
  if (type == PDU_IT_STATUS) {
    auto* s = static_cast<T_PDU_STATUS*>(std::malloc(sizeof(T_PDU_STATUS)));
    if (s != nullptr) *s = code;
    item->pData = s;
  } else if (type == PDU_IT_ERROR) {
    auto* e = static_cast<PDU_ERROR_DATA*>(std::malloc(sizeof(PDU_ERROR_DATA)));
    if (e != nullptr) *e = PDU_ERROR_DATA{code, extra};
    item->pData = e;
  } else if (type == PDU_IT_INFO) {
    auto* i = static_cast<PDU_INFO_DATA*>(std::malloc(sizeof(PDU_INFO_DATA)));
    if (i != nullptr) *i = PDU_INFO_DATA{code, extra};
    item->pData = i;
  }
  if (item->pData == nullptr) {
    std::free(item);
    return nullptr;
  }
  return item;
}

PDU_MODULE_ITEM* PduItems::newModuleItem(std::span<PDU_MODULE_DATA> entries) noexcept {
  auto* item = static_cast<PDU_MODULE_ITEM*>(std::calloc(1, sizeof(PDU_MODULE_ITEM)));
  bool failed = false;
  // Empty entries give an item with zero entries and a null array. On failure the texts inside the
  // entries are freed here, so the caller hands them over in either case.
  PDU_MODULE_DATA* arr = item == nullptr ? nullptr : newRecords(std::span<const PDU_MODULE_DATA>(entries), failed);
  if (item == nullptr || failed) {
    for (PDU_MODULE_DATA& d : entries) {
      std::free(d.pVendorModuleName);
      std::free(d.pVendorAdditionalInfo);
    }
    std::free(item);
    return nullptr;
  }
  item->ItemType = PDU_IT_MODULE_ID;
  item->NumEntries = static_cast<UNUM32>(entries.size());
  item->pModuleData = arr;
  return item;
}

PDU_RSC_ID_ITEM* PduItems::newRscIdItem(std::span<PDU_RSC_ID_ITEM_DATA> entries) noexcept {
  auto* item = static_cast<PDU_RSC_ID_ITEM*>(std::calloc(1, sizeof(PDU_RSC_ID_ITEM)));
  bool failed = false;
  PDU_RSC_ID_ITEM_DATA* arr =
      item == nullptr ? nullptr : newRecords(std::span<const PDU_RSC_ID_ITEM_DATA>(entries), failed);
  if (item == nullptr || failed) {
    for (PDU_RSC_ID_ITEM_DATA& d : entries) std::free(d.pResourceIdArray);
    std::free(item);
    return nullptr;
  }
  item->ItemType = PDU_IT_RSC_ID;
  item->NumModules = static_cast<UNUM32>(entries.size());
  item->pResourceIdDataArray = arr;
  return item;
}

PDU_RSC_CONFLICT_ITEM* PduItems::newRscConflictItem(std::span<const PDU_RSC_CONFLICT_DATA> entries) noexcept {
  auto* item = static_cast<PDU_RSC_CONFLICT_ITEM*>(std::calloc(1, sizeof(PDU_RSC_CONFLICT_ITEM)));
  bool failed = false;
  // Conflict data owns no nested buffers, so only the item is freed on failure.
  PDU_RSC_CONFLICT_DATA* arr = item == nullptr ? nullptr : newRecords(entries, failed);
  if (item == nullptr || failed) {
    std::free(item);
    return nullptr;
  }
  item->ItemType = PDU_IT_RSC_CONFLICT;
  item->NumEntries = static_cast<UNUM32>(entries.size());
  item->pRscConflictData = arr;
  return item;
}

}  // namespace kr7
