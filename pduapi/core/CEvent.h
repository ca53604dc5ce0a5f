// An event item waiting in an event queue (system, module or link queue).
// Owns one PDU_EVENT_ITEM record and everything it points to.
#pragma once

#include <memory>

#include "pdu_api.h"
#include "pduapi/core/IQueueAble.h"

namespace kr7 {

class CEvent : public IQueueAble {
 public:
  // Takes ownership of a record made by the item routines (malloc'ed).
  explicit CEvent(PDU_EVENT_ITEM* item) noexcept : m_pItem(item) {}
  ~CEvent() override;

  // Event items of the four kinds; nullptr when out of memory.
  static std::unique_ptr<CEvent> makeStatus(UNUM32 hCop, void* pCoPTag, UNUM32 timestamp, T_PDU_STATUS status);
  static std::unique_ptr<CEvent> makeError(UNUM32 hCop, void* pCoPTag, UNUM32 timestamp, T_PDU_ERR_EVT code,
                                           UNUM32 extraInfo);
  static std::unique_ptr<CEvent> makeInfo(UNUM32 hCop, void* pCoPTag, UNUM32 timestamp, T_PDU_INFO code,
                                          UNUM32 extraInfo);

  const PDU_EVENT_ITEM* item() const noexcept { return m_pItem; }
  PDU_EVENT_ITEM* item() noexcept { return m_pItem; }
  // Gives the record away (the wrapper no longer deletes it).
  PDU_EVENT_ITEM* release() noexcept {
    PDU_EVENT_ITEM* p = m_pItem;
    m_pItem = nullptr;
    return p;
  }
  // The record for the application, which frees it with PDUDestroyItem (the
  // same deep delete as this wrapper's): handed over, not copied, so the
  // fetch of an answer costs no allocation. The wrapper is empty afterwards.
  PDU_EVENT_ITEM* handToApplication() noexcept { return release(); }

 private:
  PDU_EVENT_ITEM* m_pItem;
};

}  // namespace kr7
