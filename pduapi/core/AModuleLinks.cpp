// The resource-facing operations of AModule. The link operations (links,
// ComParams, ComPrimitives, link events and IOCTLs) are in AModuleCll.cpp.
#include "pduapi/core/AModule.h"
#include "pduapi/core/CLog.h"

namespace kr7 {

T_PDU_ERROR AModule::getResourceIds(PDU_RSC_DATA*, PDU_RSC_ID_ITEM_DATA* out) {
  out->hMod = hMod();
  out->NumIds = 0;
  out->pResourceIdArray = nullptr;
  return PDU_STATUS_NOERROR;
}

bool AModule::findLinkSlot(UNUM32, const PDU_FLAG_DATA*, std::size_t& slot) {
  std::lock_guard<std::mutex> g(m_linkTableMutex);
  if (!m_linkTableAllocated) {
    KLOG_FATAL("Internal error: Invalid LogicalLink table");
    return false;
  }
  for (std::size_t i = 0; i < m_linkTable.size(); ++i) {
    if (!m_linkTable[i]) {
      slot = i;
      return true;
    }
  }
  return false;
}

T_PDU_ERROR AModule::getResourceStatusEntry(PDU_RSC_STATUS_DATA*) {
  std::shared_lock<std::shared_mutex> lock(m_moduleLock);
  return PDU_ERR_INVALID_PARAMETERS;  // no resource with that id
}

T_PDU_ERROR AModule::lockResourceEntry(UNUM32 hCll, UNUM32) {
  std::shared_lock<std::shared_mutex> lock(m_moduleLock);
  const T_PDU_ERROR ready = checkReady();
  if (ready != PDU_STATUS_NOERROR) return ready;
  return linkAt(hCll) ? PDU_ERR_FCT_FAILED : PDU_ERR_INVALID_HANDLE;
}

T_PDU_ERROR AModule::unlockResourceEntry(UNUM32 hCll, UNUM32) {
  std::shared_lock<std::shared_mutex> lock(m_moduleLock);
  const T_PDU_ERROR ready = checkReady();
  if (ready != PDU_STATUS_NOERROR) return ready;
  return linkAt(hCll) ? PDU_ERR_FCT_FAILED : PDU_ERR_INVALID_HANDLE;
}

}  // namespace kr7
