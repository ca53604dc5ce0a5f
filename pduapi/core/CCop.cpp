/*
 * Builds ComPrimitive objects. create copies the caller's data bytes and control data, while
 * createInternal makes an internal primitive that has only a type and a mode word. Both take a
 * handle from the shared CCopIdPool, and the destructor gives it back. Every failure path of
 * create returns nullptr with err left at PDU_ERR_FCT_FAILED, and the partly built object is
 * destroyed through its shared_ptr.
 */
#include "pduapi/core/CCop.h"

#include <new>

#include "pduapi/core/CCopIdPool.h"
#include "pduapi/core/CLog.h"
#include "pduapi/core/PduItems.h"

namespace kr7 {

namespace {
// Zero-initialized control data that ctrlData returns when the primitive has none, so callers can
// read fields without a null check.
const PDU_COP_CTRL_DATA kEmptyCtrl{};
}

std::shared_ptr<CCop> CCop::create(T_PDU_COPT type, UNUM32 dataSize, const UNUM8* data, const PDU_COP_CTRL_DATA* ctrl,
                                   void* copTag, T_PDU_ERROR& err) {
  err = PDU_ERR_FCT_FAILED;
  std::shared_ptr<CCop> cop(new (std::nothrow) CCop());
  if (!cop) return nullptr;
  try {
    // Zero size or null data leaves the data empty rather than failing.
    if (dataSize != 0 && data != nullptr) cop->m_data.assign(data, data + dataSize);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  if (ctrl != nullptr && PduItems::deepCopy(PDU_ITI_COP_CTRL_DATA, ctrl, &cop->m_pCtrl) != PDU_STATUS_NOERROR)
    return nullptr;
  cop->m_type = type;
  cop->m_pCoPTag = copTag;
  cop->m_pPool = CCopIdPool::instance();
  cop->m_hCoP = cop->m_pPool->allocate();
  if (cop->m_hCoP == CCopIdPool::kNoId) {
    KLOG_ERROR("No free ComPrimitive handle");
    return nullptr;
  }
  err = PDU_STATUS_NOERROR;
  return cop;
}

std::shared_ptr<CCop> CCop::createInternal(T_PDU_COPT type, UNUM32 modeWord) {
  std::shared_ptr<CCop> cop(new (std::nothrow) CCop());
  if (!cop) return nullptr;
  cop->m_type = type;
  cop->m_modeWord = modeWord;
  cop->m_internal = true;
  cop->m_pPool = CCopIdPool::instance();
  cop->m_hCoP = cop->m_pPool->allocate();
  if (cop->m_hCoP == CCopIdPool::kNoId) return nullptr;
  return cop;
}

CCop::~CCop() {
  if (m_pCtrl != nullptr) (void)PduItems::deepDelete(PDU_ITI_COP_CTRL_DATA, m_pCtrl);
  // A handle is released only if one was allocated, so a primitive whose allocation failed never
  // hands kNoId back to the pool.
  if (m_pPool && m_hCoP != CCopIdPool::kNoId) m_pPool->release(m_hCoP);
}

const PDU_COP_CTRL_DATA& CCop::ctrlData() const noexcept { return m_pCtrl != nullptr ? *m_pCtrl : kEmptyCtrl; }

void CCop::becomeMonitorStart() noexcept {
  m_type = PDU_COPT_STARTCOMM;
  // Only an existing control block is changed; without one, ctrlData keeps returning the zeroed
  // default.
  if (m_pCtrl != nullptr) m_pCtrl->NumReceiveCycles = 0;
}

UNUM32 CCop::txFlag() const noexcept {
  const PDU_FLAG_DATA& f = ctrlData().TxFlag;
  // No flag array or fewer than four flag bytes give 0. Otherwise the first four bytes form a
  // big-endian word, e.g. {0x80, 0x00, 0x00, 0x01} gives 0x80000001.
  if (f.pFlagData == nullptr || f.NumFlagBytes < 4) return 0;
  return (static_cast<UNUM32>(f.pFlagData[0]) << 24) | (static_cast<UNUM32>(f.pFlagData[1]) << 16) |
         (static_cast<UNUM32>(f.pFlagData[2]) << 8) | static_cast<UNUM32>(f.pFlagData[3]);
}

int CCop::decrementAcknowledge() noexcept {
  // Decrements only while the counter is positive; compare_exchange_weak reloads v when it fails,
  // so a concurrent change is retried. Returns the new count, or 0 when the counter was already 0.
  int v = m_ackCounter.load(std::memory_order_acquire);
  while (v > 0 && !m_ackCounter.compare_exchange_weak(v, v - 1, std::memory_order_acq_rel)) {
  }
  return v > 0 ? v - 1 : 0;
}

}  // namespace kr7
