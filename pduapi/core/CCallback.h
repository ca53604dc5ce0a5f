// A callback entry of the callback queue: one call of an application's event
// callback, made on the callback thread.
#pragma once

#include <cstdint>

#include "pdu_api.h"
#include "pdu_api_ext.h"
#include "pduapi/core/IQueueAble.h"

namespace kr7 {

class CCallback : public IQueueAble {
 public:
  CCallback(CALLBACKFNC fn, std::uint32_t level, T_PDU_EVT eventType, UNUM32 hMod, UNUM32 hCll, void* pCllTag,
            void* pApiTag) noexcept
      : m_fn(fn),
        m_level(level),
        m_eventType(eventType),
        m_hMod(hMod),
        m_hCll(hCll),
        m_pCllTag(pCllTag),
        m_pApiTag(pApiTag) {}

  std::uint32_t queueId() const noexcept override { return m_seq; }

  CALLBACKFNC m_fn;
  std::uint32_t m_level;  // PDU_CB_LEVEL_SYSTEM, _MODULE, _LINK
  T_PDU_EVT m_eventType;
  UNUM32 m_hMod;
  UNUM32 m_hCll;
  void* m_pCllTag;
  void* m_pApiTag;
  std::uint32_t m_seq = 0;  // set by the dispatcher, to take one entry out of the middle
};

}  // namespace kr7
