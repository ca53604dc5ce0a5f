#include "pduapi/core/FrameItems.h"

#include <cstdlib>
#include <cstring>

#include "pduapi/core/PduItems.h"

namespace kr7 {

PDU_EVENT_ITEM* newEventItem(T_PDU_IT type, UNUM32 hCop, void* pCoPTag, UNUM32 timestamp, UNUM32 code,
                             UNUM32 extra) {
  auto* item = static_cast<PDU_EVENT_ITEM*>(std::calloc(1, sizeof(PDU_EVENT_ITEM)));
  if (item == nullptr) return nullptr;
  item->ItemType = type;
  item->hCop = hCop;
  item->pCoPTag = pCoPTag;
  item->Timestamp = timestamp;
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

PDU_EVENT_ITEM* copyEventItem(const PDU_EVENT_ITEM* item) {
  if (item == nullptr) return nullptr;
  void* out = nullptr;
  if (PduItems::deepCopy(item->ItemType, static_cast<const void*>(item), &out) != PDU_STATUS_NOERROR) return nullptr;
  return static_cast<PDU_EVENT_ITEM*>(out);
}

void deleteEventItem(PDU_EVENT_ITEM* item) {
  if (item != nullptr) (void)PduItems::deepDelete(item->ItemType, item);
}

T_PDU_ERROR destroyAnyItem(PDU_ITEM* item) {
  if (item == nullptr) return PDU_ERR_INVALID_PARAMETERS;
  return PduItems::deepDelete(item->ItemType, item);
}

}  // namespace kr7
