// The resource-facing operations of AModule. The link operations (links,
// ComParams, ComPrimitives, link events and IOCTLs) are in AModuleCll.cpp.
#include <cstdlib>
#include <cstring>

#include "pduapi/core/AModule.h"
#include "pduapi/core/CComLogicalLink.h"
#include "pduapi/core/CLog.h"
#include "pduapi/core/CResourceTable.h"
#include "pduapi/core/PduItems.h"

namespace kr7 {

T_PDU_ERROR AModule::getResourceIds(PDU_RSC_DATA* rscData, PDU_RSC_ID_ITEM_DATA* out) {
  // The result is set to empty first, so a null rscData or a missing resource table returns
  // success with NumIds 0 and a null array.
  out->hMod = hMod();
  out->NumIds = 0;
  out->pResourceIdArray = nullptr;
  if (rscData == nullptr || !m_pResourceTable) return PDU_STATUS_NOERROR;
  const std::vector<UNUM32> ids = m_pResourceTable->matchingResourceIds(*rscData);
  if (ids.empty()) return PDU_STATUS_NOERROR;
  // The array is allocated only for at least one id; if that fails, NumIds stays 0.
  UNUM32* arr = PduItems::newUnum32Array(ids);
  if (arr == nullptr) return PDU_ERR_FCT_FAILED;
  out->NumIds = static_cast<UNUM32>(ids.size());
  out->pResourceIdArray = arr;
  return PDU_STATUS_NOERROR;
}

// The base ignores the resource id and flags and takes the first empty slot, e.g. [link, empty,
// link] gives slot 1; when the table is unallocated or full it returns false with slot unchanged,
// which createComLogicalLink reports as PDU_ERR_RESOURCE_BUSY.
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

T_PDU_ERROR AModule::getResourceStatusEntry(PDU_RSC_STATUS_DATA* entry) {
  std::shared_lock lock(m_moduleLock);
  // A null entry and a module without a resource table both give PDU_ERR_INVALID_PARAMETERS.
  if (entry == nullptr || !m_pResourceTable) return PDU_ERR_INVALID_PARAMETERS;  // no resource with that id
  UNUM32 status = 0;
  const T_PDU_ERROR r = m_pResourceTable->resourceStatus(entry->ResourceId, status);
  // ResourceStatus is written only when the table found the resource.
  if (r == PDU_STATUS_NOERROR) entry->ResourceStatus = status;
  return r;
}

T_PDU_ERROR AModule::lockResourceEntry(UNUM32 hCll, UNUM32 mask) {
  std::shared_lock lock(m_moduleLock);
  const T_PDU_ERROR ready = checkReady();
  if (ready != PDU_STATUS_NOERROR) return ready;
  const std::shared_ptr<CComLogicalLink> link = linkAt(hCll);
  if (!link || link->beingDestroyed()) return PDU_ERR_INVALID_HANDLE;
  if (!m_pResourceTable) return PDU_ERR_FCT_FAILED;
  std::lock_guard<CComLogicalLink> g(*link);
  // beingDestroyed is tested again under the link lock, since destruction may have begun between
  // the lookup and taking the lock.
  if (link->beingDestroyed()) return PDU_ERR_INVALID_HANDLE;
  return m_pResourceTable->lock(*this, *link, mask);
}

T_PDU_ERROR AModule::unlockResourceEntry(UNUM32 hCll, UNUM32 mask) {
  std::shared_lock lock(m_moduleLock);
  const T_PDU_ERROR ready = checkReady();
  if (ready != PDU_STATUS_NOERROR) return ready;
  const std::shared_ptr<CComLogicalLink> link = linkAt(hCll);
  if (!link || link->beingDestroyed()) return PDU_ERR_INVALID_HANDLE;
  if (!m_pResourceTable) return PDU_ERR_FCT_FAILED;
  std::lock_guard<CComLogicalLink> g(*link);
  // As in lockResourceEntry, a link whose destruction began while waiting for its lock is treated
  // as an invalid handle.
  if (link->beingDestroyed()) return PDU_ERR_INVALID_HANDLE;
  return m_pResourceTable->unlock(*this, *link, mask);
}

}  // namespace kr7
