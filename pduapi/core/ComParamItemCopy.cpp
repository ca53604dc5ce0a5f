/*
 * Thin wrappers that let callers copy and free a ComParam item or URID table without naming the
 * item type; each passes its type to the PduItems deep copy or deep delete.
 */
#include "pduapi/core/ComParamItemCopy.h"

#include "pduapi/core/PduItems.h"

namespace kr7 {

T_PDU_ERROR copyParamItem(const PDU_PARAM_ITEM& source, PDU_PARAM_ITEM** out) noexcept {
  return PduItems::deepCopy(PDU_IT_PARAM, &source, out);
}

T_PDU_ERROR copyUridTable(const PDU_UNIQUE_RESP_ID_TABLE_ITEM& source, PDU_UNIQUE_RESP_ID_TABLE_ITEM** out) noexcept {
  return PduItems::deepCopy(PDU_IT_UNIQUE_RESP_ID_TABLE, &source, out);
}

void deleteParamItem(PDU_PARAM_ITEM* item) noexcept { PduItems::deepDelete(PDU_IT_PARAM, item); }

void deleteUridTable(PDU_UNIQUE_RESP_ID_TABLE_ITEM* table) noexcept {
  PduItems::deepDelete(PDU_IT_UNIQUE_RESP_ID_TABLE, table);
}

}  // namespace kr7
