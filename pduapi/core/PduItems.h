// The item routines of the D-PDU API: every item that crosses the API, and
// every nested record of one, is a C record from malloc that is created and
// freed only here.
//
// All routines take the type first and return a T_PDU_ERROR:
//   PDU_STATUS_NOERROR           done
//   PDU_ERR_INVALID_PARAMETERS   unsupported type (written at ERROR; nothing allocated or freed)
//   PDU_ERR_FCT_FAILED           null output, a count above its maximum or above the array
//                                it describes, a count without its array, or out of memory
//                                (nothing is left allocated and *out stays null)
//
// Types are the item types PDU_IT_* and the internal structure codes PDU_ITI_*
// (pdu_api_ext.h); ComParam values go by their data type PDU_PT_*, structure
// fields by PDU_CPST_*.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "pdu_api.h"
#include "pdu_api_ext.h"

namespace kr7 {

class PduItems {
 public:
  // Largest array (in bytes) and text (in characters) that a copy allocates.
  static constexpr std::size_t kMaxArrayBytes = 16u * 1024u * 1024u;
  static constexpr std::size_t kMaxTextLength = 65535u;

  // Deep copy: a new record and everything it points to. A null source gives
  // a null copy. Types: PDU_IT_PARAM, PDU_IT_RESULT/STATUS/ERROR/INFO,
  // PDU_IT_RSC_ID, PDU_IT_MODULE_ID, PDU_IT_UNIQUE_RESP_ID_TABLE, and
  // PDU_ITI_TEXT, _FLAG_DATA, _EXTRA_INFO, _RSC_ID_ITEM_DATA, _MODULE_DATA,
  // _COP_CTRL_DATA, _EXP_RESP_DATA, _RSC_DATA, _PIN_DATA.
  static T_PDU_ERROR deepCopy(T_PDU_IT type, const void* source, void** out) noexcept;

  // A new ComParam value of the data type (PDU_PT_UNUM8 ... PDU_PT_LONGFIELD).
  // Field values get arrays of their maximum size holding the actual part.
  static T_PDU_ERROR deepCopyValue(T_PDU_PT dataType, const void* source, void** out) noexcept;

  // A new array of arraySize elements whose first copySize elements are copied
  // from source (structured elements by subCopy, the rest zero). Types:
  // PDU_ITI_BYTE_ARRAY, PDU_ITI_UNUM32_ARRAY and the subCopy types.
  static T_PDU_ERROR deepCopyArray(T_PDU_IT type, const void* source, void** out, UNUM32 arraySize,
                                   UNUM32 copySize) noexcept;

  // A new array of maxEntries 6-byte structures of which actEntries are copied
  // (PDU_CPST_SESSION_TIMING, PDU_CPST_ACCESS_TIMING).
  static T_PDU_ERROR deepCopyStructArray(T_PDU_CPST type, const void* source, void** out, UNUM32 maxEntries,
                                         UNUM32 actEntries) noexcept;

  // Frees the record and everything it points to; a null record is success.
  // Types: every PDU_IT_* item type and every PDU_ITI_* code.
  static T_PDU_ERROR deepDelete(T_PDU_IT type, void* record) noexcept;
  static T_PDU_ERROR deepDeleteValue(T_PDU_PT dataType, void* value) noexcept;
  // Frees an array of count elements (entry by entry for structured ones).
  // Types: those of deepCopyArray.
  static T_PDU_ERROR deepDeleteArray(T_PDU_IT type, void* array, UNUM32 count) noexcept;
  static T_PDU_ERROR deepDeleteStructArray(T_PDU_CPST type, void* array) noexcept;

  // Copies a record into storage the caller owns and deep-copies what it
  // points to. Types: PDU_IT_PARAM, PDU_ITI_RSC_ID_ITEM_DATA, _MODULE_DATA,
  // _EXP_RESP_DATA, _RSC_DATA, _PIN_DATA, _RSC_TABLE_ENTRY, _ECU_UNIQUE_RESP_DATA.
  // On failure the destination owns nothing (its pointers are null).
  static T_PDU_ERROR subCopy(T_PDU_IT type, const void* source, void* destination) noexcept;
  static T_PDU_ERROR subCopyStruct(T_PDU_CPST type, const void* source, void* destination) noexcept;
  // Frees what a record points to, not the record; its pointers become null.
  // Types: those of subCopy except PDU_ITI_PIN_DATA.
  static T_PDU_ERROR subDelete(T_PDU_IT type, void* record) noexcept;

  // Refuses (PDU_ERR_INVALID_PARAMETERS, written at ERROR) a URID table in
  // which an entry's CP_CanRespUSDTId and CP_CanRespUUDTId have the same value.
  static T_PDU_ERROR checkUniqueRespIdTable(const PDU_UNIQUE_RESP_ID_TABLE_ITEM* table) noexcept;

  // Constructors: a new item or record built from values, to be freed by
  // deepDelete of its type (texts and arrays by their owner's). Null when out
  // of memory, with nothing left allocated.
  static CHAR8* newText(std::string_view text) noexcept;
  // Null for no values.
  static UNUM32* newUnum32Array(std::span<const UNUM32> values) noexcept;
  // An IOCTL item holding a copy of a flat record (PDU_IT_IO_UNUM32,
  // PDU_IT_IO_ETH_SWITCH_STATE and the like).
  static PDU_DATA_ITEM* newDataItem(T_PDU_IT type, const void* record, std::size_t size) noexcept;
  static PDU_DATA_ITEM* newUnum32Item(UNUM32 value) noexcept;
  static PDU_DATA_ITEM* newByteArrayItem(std::span<const UNUM8> bytes) noexcept;
  // PDU_IT_STATUS (code), PDU_IT_ERROR and PDU_IT_INFO (code, extra).
  static PDU_EVENT_ITEM* newEventItem(T_PDU_IT type, UNUM32 hCop, void* pCoPTag, UNUM32 timestamp, UNUM32 code,
                                      UNUM32 extra) noexcept;
  // These adopt what the entries point to (texts, resource id arrays): it
  // belongs to the new item, or is freed when the item cannot be made.
  static PDU_MODULE_ITEM* newModuleItem(std::span<PDU_MODULE_DATA> entries) noexcept;
  static PDU_RSC_ID_ITEM* newRscIdItem(std::span<PDU_RSC_ID_ITEM_DATA> entries) noexcept;
  static PDU_RSC_CONFLICT_ITEM* newRscConflictItem(std::span<const PDU_RSC_CONFLICT_DATA> entries) noexcept;

  // Typed forms of deepCopy.
  template <class R>
  static T_PDU_ERROR deepCopy(T_PDU_IT type, const R* source, R** out) noexcept {
    void* copy = nullptr;
    const T_PDU_ERROR err = deepCopy(type, static_cast<const void*>(source), out != nullptr ? &copy : nullptr);
    if (out != nullptr) *out = static_cast<R*>(copy);
    return err;
  }
};

// ComParam ids the URID table check looks at.
inline constexpr UNUM32 kCpCanRespUSDTId = 64;
inline constexpr UNUM32 kCpCanRespUUDTId = 67;

}  // namespace kr7
