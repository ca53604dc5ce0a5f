// The link-facing operations of AModule: links, resources, ComParams and
// ComPrimitives. Until the link layer provides them, every operation checks
// the module's readiness and the link handle and reports that the link does
// not exist, so the API frame behaves consistently around them.
#include "pduapi/core/AModule.h"
#include "pduapi/core/CLog.h"

namespace kr7 {

namespace {
constexpr UNUM32 kComParamIdLimit = 240;
}

T_PDU_ERROR AModule::createComLogicalLink(PDU_RSC_DATA*, UNUM32, void*, UNUM32*, PDU_FLAG_DATA*) {
  const T_PDU_ERROR ready = checkReady();
  if (ready != PDU_STATUS_NOERROR) return ready;
  return PDU_ERR_INVALID_PARAMETERS;  // no resource of the module matches
}

T_PDU_ERROR AModule::destroyComLogicalLink(UNUM32 hCll) {
  if (!linkAt(hCll)) return PDU_ERR_INVALID_HANDLE;
  return PDU_ERR_FCT_FAILED;
}

T_PDU_ERROR AModule::connectComLogicalLink(UNUM32 hCll) {
  const T_PDU_ERROR ready = checkReady();
  if (ready != PDU_STATUS_NOERROR) return ready;
  return linkAt(hCll) ? PDU_ERR_FCT_FAILED : PDU_ERR_INVALID_HANDLE;
}

T_PDU_ERROR AModule::disconnectComLogicalLink(UNUM32 hCll) {
  const T_PDU_ERROR ready = checkReady();
  if (ready != PDU_STATUS_NOERROR) return ready;
  return linkAt(hCll) ? PDU_ERR_FCT_FAILED : PDU_ERR_INVALID_HANDLE;
}

T_PDU_ERROR AModule::startComPrimitive(UNUM32 hCll, const std::shared_ptr<CCop>&) {
  return linkAt(hCll) ? PDU_ERR_FCT_FAILED : PDU_ERR_INVALID_HANDLE;
}

T_PDU_ERROR AModule::getComParam(UNUM32 hCll, UNUM32 id, PDU_PARAM_ITEM**) {
  const T_PDU_ERROR ready = checkReady();
  if (ready != PDU_STATUS_NOERROR) return ready;
  if (id >= kComParamIdLimit) return PDU_ERR_INVALID_PARAMETERS;
  return linkAt(hCll) ? PDU_ERR_COMPARAM_NOT_SUPPORTED : PDU_ERR_INVALID_HANDLE;
}

T_PDU_ERROR AModule::setComParam(UNUM32 hCll, PDU_PARAM_ITEM*) {
  const T_PDU_ERROR ready = checkReady();
  if (ready != PDU_STATUS_NOERROR) return ready;
  return linkAt(hCll) ? PDU_ERR_COMPARAM_NOT_SUPPORTED : PDU_ERR_INVALID_HANDLE;
}

T_PDU_ERROR AModule::getUniqueRespIdTable(UNUM32 hCll, PDU_UNIQUE_RESP_ID_TABLE_ITEM**) {
  const T_PDU_ERROR ready = checkReady();
  if (ready != PDU_STATUS_NOERROR) return ready;
  return linkAt(hCll) ? PDU_ERR_FCT_FAILED : PDU_ERR_INVALID_HANDLE;
}

T_PDU_ERROR AModule::setUniqueRespIdTable(UNUM32 hCll, PDU_UNIQUE_RESP_ID_TABLE_ITEM*) {
  const T_PDU_ERROR ready = checkReady();
  if (ready != PDU_STATUS_NOERROR) return ready;
  return linkAt(hCll) ? PDU_ERR_FCT_FAILED : PDU_ERR_INVALID_HANDLE;
}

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

T_PDU_ERROR AModule::startComPrimitiveEntry(UNUM32 hCll, T_PDU_COPT, UNUM32, const UNUM8*, const PDU_COP_CTRL_DATA*,
                                            void*, UNUM32*) {
  std::shared_lock<std::shared_mutex> lock(m_moduleLock);
  const T_PDU_ERROR ready = checkReady();
  if (ready != PDU_STATUS_NOERROR) return ready;
  return linkAt(hCll) ? PDU_ERR_FCT_FAILED : PDU_ERR_INVALID_HANDLE;
}

T_PDU_ERROR AModule::cancelComPrimitiveEntry(UNUM32 hCll, UNUM32) {
  std::shared_lock<std::shared_mutex> lock(m_moduleLock);
  if (!m_linkTableAllocated)
    return (!isOperational() || status() == PDU_MODST_NOT_AVAIL) ? PDU_ERR_MODULE_NOT_CONNECTED
                                                                 : PDU_ERR_COMM_PC_TO_VCI_FAILED;
  return linkAt(hCll) ? PDU_ERR_INVALID_HANDLE : PDU_ERR_INVALID_HANDLE;
}

T_PDU_ERROR AModule::linkGetStatus(UNUM32 hCll, UNUM32, T_PDU_STATUS*, UNUM32*, UNUM32*) {
  const T_PDU_ERROR ready = checkReady();
  if (ready != PDU_STATUS_NOERROR) return ready;
  return linkAt(hCll) ? PDU_ERR_FCT_FAILED : PDU_ERR_INVALID_HANDLE;
}

T_PDU_ERROR AModule::linkGetLastError(UNUM32 hCll, T_PDU_ERR_EVT*, UNUM32*, UNUM32*, UNUM32*) {
  const T_PDU_ERROR ready = checkReady();
  if (ready != PDU_STATUS_NOERROR) return ready;
  return linkAt(hCll) ? PDU_ERR_FCT_FAILED : PDU_ERR_INVALID_HANDLE;
}

T_PDU_ERROR AModule::linkGetEventItem(UNUM32 hCll, PDU_EVENT_ITEM**) {
  const T_PDU_ERROR ready = checkReady();
  if (ready != PDU_STATUS_NOERROR) return ready;
  return linkAt(hCll) ? PDU_ERR_EVENT_QUEUE_EMPTY : PDU_ERR_INVALID_HANDLE;
}

T_PDU_ERROR AModule::linkRegisterEventCallback(UNUM32 hCll, CALLBACKFNC) {
  const T_PDU_ERROR ready = checkReady();
  if (ready != PDU_STATUS_NOERROR) return ready;
  return linkAt(hCll) ? PDU_ERR_FCT_FAILED : PDU_ERR_INVALID_HANDLE;
}

T_PDU_ERROR AModule::linkIoCtl(UNUM32 hCll, UNUM32, PDU_DATA_ITEM*, PDU_DATA_ITEM**) {
  const T_PDU_ERROR ready = checkReady();
  if (ready != PDU_STATUS_NOERROR) return ready;
  return linkAt(hCll) ? PDU_ERR_ID_NOT_SUPPORTED : PDU_ERR_INVALID_HANDLE;
}

}  // namespace kr7
