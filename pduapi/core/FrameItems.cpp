/*
 * Thin wrappers over PduItems for event items and for deleting any item. Each one rejects a null
 * item first, then lets PduItems copy or delete according to the item's own ItemType.
 */
#include "pduapi/core/FrameItems.h"

#include <cstdlib>
#include <cstring>

#include "pduapi/core/PduItems.h"

namespace kr7 {

PDU_EVENT_ITEM* newEventItem(T_PDU_IT type, UNUM32 hCop, void* pCoPTag, UNUM32 timestamp, UNUM32 code, UNUM32 extra) {
  return PduItems::newEventItem(type, hCop, pCoPTag, timestamp, code, extra);
}

PDU_EVENT_ITEM* copyEventItem(const PDU_EVENT_ITEM* item) {
  // A null input and a failed deep copy both give nullptr, so the caller cannot tell the two
  // apart.
  if (item == nullptr) return nullptr;
  void* out = nullptr;
  if (PduItems::deepCopy(item->ItemType, static_cast<const void*>(item), &out) != PDU_STATUS_NOERROR) return nullptr;
  return static_cast<PDU_EVENT_ITEM*>(out);
}

void deleteEventItem(PDU_EVENT_ITEM* item) {
  // deleteEventItem drops the status that deepDelete returns. destroyAnyItem passes that status
  // on, and reports PDU_ERR_INVALID_PARAMETERS for a null item.
  if (item != nullptr) (void)PduItems::deepDelete(item->ItemType, item);
}

T_PDU_ERROR destroyAnyItem(PDU_ITEM* item) {
  if (item == nullptr) return PDU_ERR_INVALID_PARAMETERS;
  return PduItems::deepDelete(item->ItemType, item);
}

}  // namespace kr7
