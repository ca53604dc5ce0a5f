/*
 * Builds owned event items of the status, error and info kinds through newEventItem, and frees
 * them through deleteEventItem when the wrapper dies, unless release() has given the record away.
 */
#include "pduapi/core/CEvent.h"

#include "pduapi/core/FrameItems.h"

namespace kr7 {

CEvent::~CEvent() { deleteEventItem(m_pItem); }

std::unique_ptr<CEvent> CEvent::makeStatus(UNUM32 hCop, void* pCoPTag, UNUM32 timestamp, T_PDU_STATUS status) {
  // A status item carries the status in the code slot and 0 as extra info. Each factory returns
  // nullptr instead of a wrapper when the record cannot be made.
  PDU_EVENT_ITEM* item = newEventItem(PDU_IT_STATUS, hCop, pCoPTag, timestamp, status, 0);
  return item != nullptr ? std::make_unique<CEvent>(item) : nullptr;
}

std::unique_ptr<CEvent> CEvent::makeError(UNUM32 hCop, void* pCoPTag, UNUM32 timestamp, T_PDU_ERR_EVT code,
                                          UNUM32 extraInfo) {
  PDU_EVENT_ITEM* item = newEventItem(PDU_IT_ERROR, hCop, pCoPTag, timestamp, code, extraInfo);
  return item != nullptr ? std::make_unique<CEvent>(item) : nullptr;
}

std::unique_ptr<CEvent> CEvent::makeInfo(UNUM32 hCop, void* pCoPTag, UNUM32 timestamp, T_PDU_INFO code,
                                         UNUM32 extraInfo) {
  PDU_EVENT_ITEM* item = newEventItem(PDU_IT_INFO, hCop, pCoPTag, timestamp, code, extraInfo);
  return item != nullptr ? std::make_unique<CEvent>(item) : nullptr;
}

}  // namespace kr7
