// The item routines the API frame needs, in one place: event items of the
// four kinds, module lists, and deleting any item the library handed out.
#pragma once

#include "pdu_api.h"

namespace kr7 {

// A new event item with its data record (malloc'ed), or nullptr.
PDU_EVENT_ITEM* newEventItem(T_PDU_IT type, UNUM32 hCop, void* pCoPTag, UNUM32 timestamp, UNUM32 code, UNUM32 extra);
// A deep copy of an event item, or nullptr.
PDU_EVENT_ITEM* copyEventItem(const PDU_EVENT_ITEM* item);
// Frees an event item and everything it points to.
void deleteEventItem(PDU_EVENT_ITEM* item);
// Deep delete of any item by its type (PDUDestroyItem).
T_PDU_ERROR destroyAnyItem(PDU_ITEM* item);

}  // namespace kr7
