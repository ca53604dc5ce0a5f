// Copies of ComParam items and URID tables handed to the caller, who frees
// them with PDUDestroyItem: the library's item routines make and free them.
#pragma once

#include "pdu_api.h"

namespace kr7 {

// A new PDU_IT_PARAM item with its value; *out stays null on failure.
T_PDU_ERROR copyParamItem(const PDU_PARAM_ITEM& source, PDU_PARAM_ITEM** out) noexcept;
// A new PDU_IT_UNIQUE_RESP_ID_TABLE item with its entries and their items.
T_PDU_ERROR copyUridTable(const PDU_UNIQUE_RESP_ID_TABLE_ITEM& source, PDU_UNIQUE_RESP_ID_TABLE_ITEM** out) noexcept;

// Frees what the two functions above made (null is fine).
void deleteParamItem(PDU_PARAM_ITEM* item) noexcept;
void deleteUridTable(PDU_UNIQUE_RESP_ID_TABLE_ITEM* table) noexcept;

}  // namespace kr7
