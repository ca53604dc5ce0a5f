// The 29 exports of the D-PDU API. Each is a frame around one CPduApi
// function: the call line, detail lines of the items, the result line (INFO
// for success and an empty event queue, ERROR otherwise). Nothing thrown
// inside crosses the boundary.
#include "pduapi/library/PduExports.h"

#include <cinttypes>
#include <cstring>
#include <new>

#include "pdu_api.h"
#include "pdu_api_ext.h"
#include "pduapi/core/CLog.h"
#include "pduapi/core/CPduApi.h"
#include "pduapi/core/ComParamList.h"
#include "pduapi/core/LogItemDump.h"
#include "pduapi/core/PduNames.h"
#include "pduapi/library/LibraryServices.h"

namespace kr7 {
namespace {

// Turns a pointer into the unsigned long that the %lx and %02lX log formats expect. A static_cast
// can't turn a pointer into an integer, so it goes through uintptr_t with reinterpret_cast first.
unsigned long ptrValue(const void* p) { return static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(p)); }

// Decides how loud the result line is. PDU_STATUS_NOERROR and PDU_ERR_EVENT_QUEUE_EMPTY count as
// normal and go out at Info; every other code goes out at Error. An empty queue is an ordinary
// outcome of polling PDUGetEventItem, so it stays at Info. The line carries hCll, so results of
// link calls sit with that link's lines.
void logResult(const char* fn, UNUM32 hCll, T_PDU_ERROR r) {
  const LogLevel level = (r == PDU_STATUS_NOERROR || r == PDU_ERR_EVENT_QUEUE_EMPTY) ? LogLevel::Info : LogLevel::Error;
  KLOG_LINK(level, hCll, "%s Result=%s (0x%02X)", fn, errorName(r), r);
}

// Wraps every export. It runs the body, turns any exception into PDU_ERR_FCT_FAILED, then writes
// the result line. The function is noexcept, so an exception escaping it would call std::terminate
// inside the caller's process. The body must return something that converts to T_PDU_ERROR.
template <class Fn>
T_PDU_ERROR frame(const char* fn, UNUM32 hCll, Fn body) noexcept {
  T_PDU_ERROR r = PDU_ERR_FCT_FAILED;
  try {
    r = body();
  } catch (const std::bad_alloc&) {
    // Memory exhaustion gets its own fatal line, but the caller still sees only
    // PDU_ERR_FCT_FAILED, the same code as any other failure.
    KLOG_FATAL("out of memory");
    r = PDU_ERR_FCT_FAILED;
  } catch (...) {
    KLOG_ERROR("%s: unexpected failure", fn);
    r = PDU_ERR_FCT_FAILED;
  }
  // The result line is guarded separately. If logging throws after the body has already run, the
  // body's code is still returned instead of the exception reaching the noexcept boundary.
  try {
    logResult(fn, hCll, r);
  } catch (...) {
  }
  return r;
}

}  // namespace

// Takes the services factory as a parameter, so PDUConstruct hands in makeLibraryServices and
// another caller can hand in its own. If CPduApi::construct throws, no call line is written;
// frame() then writes the "unexpected failure" line and a PDU_ERR_FCT_FAILED result line.
T_PDU_ERROR constructWithServices(CHAR8* OptionStr, void* pAPITag, const ServicesFactory& services) noexcept {
  return frame("PDUConstruct", kLogNoLink, [&] {
    const T_PDU_ERROR r = CPduApi::construct(OptionStr, pAPITag, services);
    // Written after the construction: only then is the log open.
    KLOG_INFO("PDUConstruct call (OptionStr=%s, pApiTag=0x%02lx)",
              OptionStr != nullptr ? printableText(OptionStr).c_str() : "NULL", ptrValue(pAPITag));
    return r;
  });
}

}  // namespace kr7

using namespace kr7;

extern "C" {

// Each PDUConstruct gets a fresh CLibraryServices from makeLibraryServices, holding the module
// kinds, the DoIP services and the teardown for that construct/destruct cycle.
PDU_API_EXPORT T_PDU_ERROR PDU_API_CALL PDUConstruct(CHAR8* OptionStr, void* pAPITag) {
  return constructWithServices(OptionStr, pAPITag, makeLibraryServices);
}

// The call line is written before the work here, while PDUConstruct writes its call line only
// after constructing.
PDU_API_EXPORT T_PDU_ERROR PDU_API_CALL PDUDestruct(void) {
  return frame("PDUDestruct", kLogNoLink, [&] {
    KLOG_INFO("PDUDestruct call");
    return CPduApi::destruct();
  });
}

// Exports that have no logical link handle log with kLogNoLink. Those that take hCLL pass it to
// frame() and KLOG_LINK, so the call line and result line are attached to the link.
PDU_API_EXPORT T_PDU_ERROR PDU_API_CALL PDUModuleConnect(UNUM32 hMod) {
  return frame("PDUModuleConnect", kLogNoLink, [&] {
    KLOG_INFO("PDUModuleConnect call (hMod=0x%02X)", hMod);
    return CPduApi::moduleConnect(hMod);
  });
}

PDU_API_EXPORT T_PDU_ERROR PDU_API_CALL PDUModuleDisconnect(UNUM32 hMod) {
  return frame("PDUModuleDisconnect", kLogNoLink, [&] {
    KLOG_INFO("PDUModuleDisconnect call (hMod=0x%02X)", hMod);
    return CPduApi::moduleDisconnect(hMod);
  });
}

// The module list is dumped only on success, because *pModuleIdList is read only then. After a
// failure the output may never have been set.
PDU_API_EXPORT T_PDU_ERROR PDU_API_CALL PDUGetModuleIds(PDU_MODULE_ITEM** pModuleIdList) {
  return frame("PDUGetModuleIds", kLogNoLink, [&] {
    KLOG_INFO("PDUGetModuleIds call");
    const T_PDU_ERROR r = CPduApi::getModuleIds(pModuleIdList);
    if (r == PDU_STATUS_NOERROR) logDumpModuleList("ModuleList", *pModuleIdList);
    return r;
  });
}

// As with module ids, the version data is logged only when the call succeeded.
PDU_API_EXPORT T_PDU_ERROR PDU_API_CALL PDUGetVersion(UNUM32 hMod, PDU_VERSION_DATA* pVersionData) {
  return frame("PDUGetVersion", kLogNoLink, [&] {
    KLOG_INFO("PDUGetVersion call (hMod=0x%02X)", hMod);
    const T_PDU_ERROR r = CPduApi::getVersion(hMod, pVersionData);
    if (r == PDU_STATUS_NOERROR) logDumpVersion("VersionData", pVersionData);
    return r;
  });
}

// This is the first export that logs against hCLL. The status, timestamp and extra info are dumped
// only on PDU_STATUS_NOERROR.
PDU_API_EXPORT T_PDU_ERROR PDU_API_CALL PDUGetStatus(UNUM32 hMod, UNUM32 hCLL, UNUM32 hCoP, T_PDU_STATUS* pStatusCode,
                                                     UNUM32* pTimestamp, UNUM32* pExtraInfo) {
  return frame("PDUGetStatus", hCLL, [&] {
    KLOG_LINK(LogLevel::Info, hCLL, "PDUGetStatus call (hMod=0x%02X, hCll=0x%02X, hCoP=0x%02X)", hMod, hCLL, hCoP);
    const T_PDU_ERROR r = CPduApi::getStatus(hMod, hCLL, hCoP, pStatusCode, pTimestamp, pExtraInfo);
    if (r == PDU_STATUS_NOERROR) logDumpStatus("Status", pStatusCode, pTimestamp, pExtraInfo);
    return r;
  });
}

// Unlike the other getters, the last-error outputs are dumped whatever result getLastError
// returned.
PDU_API_EXPORT T_PDU_ERROR PDU_API_CALL PDUGetLastError(UNUM32 hMod, UNUM32 hCLL, T_PDU_ERR_EVT* pErrorCode,
                                                        UNUM32* phCoP, UNUM32* pTimestamp, UNUM32* pExtraErrorInfo) {
  return frame("PDUGetLastError", hCLL, [&] {
    KLOG_LINK(LogLevel::Info, hCLL, "PDUGetLastError call");
    const T_PDU_ERROR r = CPduApi::getLastError(hMod, hCLL, pErrorCode, phCoP, pTimestamp, pExtraErrorInfo);
    logDumpLastError("LastError", pErrorCode, phCoP, pTimestamp, pExtraErrorInfo);
    return r;
  });
}

// The dump runs even when the call fails, but only when the pointer and its data array are
// non-null. The isEnabled check skips the loop entirely when debug logging is off. With NumEntries
// 3, the loop writes one count line and nine data lines.
PDU_API_EXPORT T_PDU_ERROR PDU_API_CALL PDUGetResourceStatus(PDU_RSC_STATUS_ITEM* pResourceStatus) {
  return frame("PDUGetResourceStatus", kLogNoLink, [&] {
    KLOG_INFO("PDUGetResourceStatus call");
    const T_PDU_ERROR r = CPduApi::getResourceStatus(pResourceStatus);
    if (pResourceStatus == nullptr) {
      KLOG_DEBUG("ResourceStatus(Pointer)=NULL");
    } else if (CLog::get().isEnabled(LogLevel::Debug) && pResourceStatus->pResourceStatusData != nullptr) {
      KLOG_DEBUG("%s.NumEntries=%d", "ResourceStatus", static_cast<int>(pResourceStatus->NumEntries));
      for (UNUM32 i = 0; i < pResourceStatus->NumEntries; ++i) {
        const PDU_RSC_STATUS_DATA& d = pResourceStatus->pResourceStatusData[i];
        KLOG_DEBUG("%s.Data[%d].hMod=0x%02X", "ResourceStatus", static_cast<int>(i), d.hMod);
        KLOG_DEBUG("%s.Data[%d].ResourceId=0x%02X", "ResourceStatus", static_cast<int>(i), d.ResourceId);
        KLOG_DEBUG("%s.Data[%d].ResourceStatus=0x%02X", "ResourceStatus", static_cast<int>(i), d.ResourceStatus);
      }
    }
    return r;
  });
}

// The link doesn't exist yet, so the call line uses kLogNoLink. Only the first flag byte is
// inspected, and only when at least one byte is present. Bit 7 (0x80) is shown as RawMode and bit
// 6 (0x40) as ChecksumMode, so a first byte of 0xC0 logs both as TRUE.
PDU_API_EXPORT T_PDU_ERROR PDU_API_CALL PDUCreateComLogicalLink(UNUM32 hMod, PDU_RSC_DATA* pRscData, UNUM32 ResourceId,
                                                                void* pCllTag, UNUM32* phCLL,
                                                                PDU_FLAG_DATA* pCllCreateFlag) {
  return frame("PDUCreateComLogicalLink", kLogNoLink, [&] {
    KLOG_INFO(
        "PDUCreateComLogicalLink call (hMod=0x%02X, ResourceId=0x%02X, CllTag=0x%02lX, phCll=0x%02lX, "
        "CllCreateFlag=0x%02lX)",
        hMod, ResourceId, ptrValue(pCllTag), ptrValue(phCLL), ptrValue(pCllCreateFlag));
    if (pCllCreateFlag != nullptr && pCllCreateFlag->pFlagData != nullptr && pCllCreateFlag->NumFlagBytes > 0) {
      KLOG_DEBUG("%s=%s", "CllCreateFlag.RawMode", (pCllCreateFlag->pFlagData[0] & 0x80) != 0 ? "TRUE" : "FALSE");
      KLOG_DEBUG("%s=%s", "CllCreateFlag.ChecksumMode", (pCllCreateFlag->pFlagData[0] & 0x40) != 0 ? "TRUE" : "FALSE");
    }
    const T_PDU_ERROR r = CPduApi::createComLogicalLink(hMod, pRscData, ResourceId, pCllTag, phCLL, pCllCreateFlag);
    // *phCLL is read only after success, when the new handle has been written.
    if (r == PDU_STATUS_NOERROR) KLOG_DEBUG("New logical link handle: hCll=0x%02X", *phCLL);
    return r;
  });
}

// Destroy, connect and disconnect only log the call line; the work is in CPduApi.
PDU_API_EXPORT T_PDU_ERROR PDU_API_CALL PDUDestroyComLogicalLink(UNUM32 hMod, UNUM32 hCLL) {
  return frame("PDUDestroyComLogicalLink", hCLL, [&] {
    KLOG_LINK(LogLevel::Info, hCLL, "PDUDestroyComLogicalLink call (hMod=0x%02X, hCll=0x%02X)", hMod, hCLL);
    return CPduApi::destroyComLogicalLink(hMod, hCLL);
  });
}

PDU_API_EXPORT T_PDU_ERROR PDU_API_CALL PDUConnect(UNUM32 hMod, UNUM32 hCLL) {
  return frame("PDUConnect", hCLL, [&] {
    KLOG_LINK(LogLevel::Info, hCLL, "PDUConnect call (hMod=0x%02X, hCll=0x%02X)", hMod, hCLL);
    return CPduApi::connectLink(hMod, hCLL);
  });
}

PDU_API_EXPORT T_PDU_ERROR PDU_API_CALL PDUDisconnect(UNUM32 hMod, UNUM32 hCLL) {
  return frame("PDUDisconnect", hCLL, [&] {
    KLOG_LINK(LogLevel::Info, hCLL, "PDUDisconnect call (hMod=0x%02X, hCll=0x%02X)", hMod, hCLL);
    return CPduApi::disconnectLink(hMod, hCLL);
  });
}

// LockMask is split for the debug lines: bit 0 is LockPhysicalComParams and bit 1 is
// LockPhysicalTransmitQueue. A mask of 3 shows both as TRUE, and a mask of 2 shows only the
// transmit queue. Only the lock call logs these bits; unlock does not.
PDU_API_EXPORT T_PDU_ERROR PDU_API_CALL PDULockResource(UNUM32 hMod, UNUM32 hCLL, UNUM32 LockMask) {
  return frame("PDULockResource", hCLL, [&] {
    KLOG_LINK(LogLevel::Info, hCLL, "PDULockResource call (hMod=0x%02X, hCll=0x%02X, LockMask=0x%02X)", hMod, hCLL,
              LockMask);
    KLOG_DEBUG("%s=%s", "PDULockResource.LockPhysicalComParams", (LockMask & 1) != 0 ? "TRUE" : "FALSE");
    KLOG_DEBUG("%s=%s", "PDULockResource.LockPhysicalTransmitQueue", (LockMask & 2) != 0 ? "TRUE" : "FALSE");
    return CPduApi::lockResource(hMod, hCLL, LockMask);
  });
}

PDU_API_EXPORT T_PDU_ERROR PDU_API_CALL PDUUnlockResource(UNUM32 hMod, UNUM32 hCLL, UNUM32 LockMask) {
  return frame("PDUUnlockResource", hCLL, [&] {
    KLOG_LINK(LogLevel::Info, hCLL, "PDUUnlockResource call (hMod=0x%02X, hCll=0x%02X, LockMask=0x%02X)", hMod, hCLL,
              LockMask);
    return CPduApi::unlockResource(hMod, hCLL, LockMask);
  });
}

// ParamId 0 is shown as COM_PARAM_ID_MIN without a name lookup. An id whose lookup returns null is
// shown as "-". ParamId 0 therefore logs as "COM_PARAM_ID_MIN (0)".
PDU_API_EXPORT T_PDU_ERROR PDU_API_CALL PDUGetComParam(UNUM32 hMod, UNUM32 hCLL, UNUM32 ParamId,
                                                       PDU_PARAM_ITEM** pParamItem) {
  return frame("PDUGetComParam", hCLL, [&] {
    const char* name = comParamName(ParamId);
    KLOG_LINK(LogLevel::Info, hCLL, "PDUGetComParam call (hMod=0x%02X, hCll=0x%02X, ParamId=%s (%d))", hMod, hCLL,
              ParamId == 0 ? "COM_PARAM_ID_MIN" : (name != nullptr ? name : "-"), static_cast<int>(ParamId));
    return CPduApi::getComParam(hMod, hCLL, ParamId, pParamItem);
  });
}

PDU_API_EXPORT T_PDU_ERROR PDU_API_CALL PDUSetComParam(UNUM32 hMod, UNUM32 hCLL, PDU_PARAM_ITEM* pParamItem) {
  return frame("PDUSetComParam", hCLL, [&] {
    KLOG_LINK(LogLevel::Info, hCLL, "PDUSetComParam call (hMod=0x%02X, hCll=0x%02X)", hMod, hCLL);
    return CPduApi::setComParam(hMod, hCLL, pParamItem);
  });
}

// The PROFILE line here pairs with the one in PDUGetEventItem written when a result item arrives.
// Together they mark when a primitive was started and when its result was fetched. hCoP is printed
// only on success, when *phCoP has been filled.
PDU_API_EXPORT T_PDU_ERROR PDU_API_CALL PDUStartComPrimitive(UNUM32 hMod, UNUM32 hCLL, T_PDU_COPT CoPType,
                                                             UNUM32 CoPDataSize, UNUM8* pCoPData,
                                                             PDU_COP_CTRL_DATA* pCopCtrlData, void* pCoPTag,
                                                             UNUM32* phCoP) {
  return frame("PDUStartComPrimitive", hCLL, [&] {
    KLOG_LINK(LogLevel::Info, hCLL,
              "PDUStartComPrimitive call (hMod=0x%02X, hCll=0x%02X, CopType=%s, CopDataSize=%d, CtrlData=0x%02lX)",
              hMod, hCLL, copTypeName(CoPType), static_cast<int>(CoPDataSize), ptrValue(pCopCtrlData));
    KLOG_PROFILE("PROFILE> PDUStartComPrimitive call");
    const T_PDU_ERROR r =
        CPduApi::startComPrimitive(hMod, hCLL, CoPType, CoPDataSize, pCoPData, pCopCtrlData, pCoPTag, phCoP);
    if (r == PDU_STATUS_NOERROR) KLOG_LINK(LogLevel::Info, hCLL, "hCoP=0x%02X", *phCoP);
    return r;
  });
}

PDU_API_EXPORT T_PDU_ERROR PDU_API_CALL PDUCancelComPrimitive(UNUM32 hMod, UNUM32 hCLL, UNUM32 hCoP) {
  return frame("PDUCancelComPrimitive", hCLL, [&] {
    KLOG_LINK(LogLevel::Info, hCLL, "PDUCancelComPrimitive call (hMod=0x%02X, hCll=0x%02X, hCoP=0x%02X)", hMod, hCLL,
              hCoP);
    return CPduApi::cancelComPrimitive(hMod, hCLL, hCoP);
  });
}

// The event item is dumped only on PDU_STATUS_NOERROR. An empty queue returns
// PDU_ERR_EVENT_QUEUE_EMPTY, so nothing is dumped and logResult still logs at Info. The ItemType
// check dereferences the returned item, which is valid only on success.
PDU_API_EXPORT T_PDU_ERROR PDU_API_CALL PDUGetEventItem(UNUM32 hMod, UNUM32 hCLL, PDU_EVENT_ITEM** pEventItem) {
  return frame("PDUGetEventItem", hCLL, [&] {
    KLOG_LINK(LogLevel::Info, hCLL, "PDUGetEventItem call (hMod=0x%02X, hCll=0x%02X)", hMod, hCLL);
    const T_PDU_ERROR r = CPduApi::getEventItem(hMod, hCLL, pEventItem);
    if (r == PDU_STATUS_NOERROR) {
      logDumpEventItem("EventItem", *pEventItem);
      if ((*pEventItem)->ItemType == PDU_IT_RESULT) KLOG_PROFILE("PROFILE> PDUGetEventItem: ResultItem received");
    }
    return r;
  });
}

// A null item is still passed to CPduApi::destroyItem; only the call line changes to show NULL.
PDU_API_EXPORT T_PDU_ERROR PDU_API_CALL PDUDestroyItem(PDU_ITEM* pItem) {
  return frame("PDUDestroyItem", kLogNoLink, [&] {
    if (pItem != nullptr)
      KLOG_INFO("PDUDestroyItem call (ItemType=0x%02X)", pItem->ItemType);
    else
      KLOG_INFO("PDUDestroyItem call (ItemType=NULL)");
    return CPduApi::destroyItem(pItem);
  });
}

// The callback's address is logged through ptrValue after converting the function pointer to const
// void*. A null callback is logged as NULL and still passed on to registerEventCallback.
PDU_API_EXPORT T_PDU_ERROR PDU_API_CALL PDURegisterEventCallback(UNUM32 hMod, UNUM32 hCLL,
                                                                 CALLBACKFNC EventCallbackFunction) {
  return frame("PDURegisterEventCallback", hCLL, [&] {
    if (EventCallbackFunction != nullptr)
      KLOG_LINK(LogLevel::Info, hCLL, "PDURegisterEventCallback call (hMod=0x%02X, hCll=0x%02X, fnCB=0x%02lX)", hMod,
                hCLL, ptrValue(reinterpret_cast<const void*>(EventCallbackFunction)));
    else
      KLOG_LINK(LogLevel::Info, hCLL, "PDURegisterEventCallback call (hMod=0x%02X, hCll=0x%02X, fnCB=NULL)", hMod,
                hCLL);
    return CPduApi::registerEventCallback(hMod, hCLL, EventCallbackFunction);
  });
}

// The object id is logged whenever its pointer is non-null, whatever the result. After a failure
// it shows whatever the variable holds.
PDU_API_EXPORT T_PDU_ERROR PDU_API_CALL PDUGetObjectId(T_PDU_OBJT pduObjectType, CHAR8* pShortname,
                                                       UNUM32* pPduObjectId) {
  return frame("PDUGetObjectId", kLogNoLink, [&] {
    KLOG_INFO("PDUGetObjectId call (ObjectType=0x%02X, ShortName=%s)", pduObjectType,
              pShortname != nullptr ? printableText(pShortname).c_str() : "NULL");
    const T_PDU_ERROR r = CPduApi::getObjectId(pduObjectType, pShortname, pPduObjectId);
    if (pPduObjectId != nullptr) KLOG_DEBUG("ObjectId=%d (0x%02X)", static_cast<int>(*pPduObjectId), *pPduObjectId);
    return r;
  });
}

// On success only one extra line is written, and only when the returned list pointer is null.
PDU_API_EXPORT T_PDU_ERROR PDU_API_CALL PDUGetResourceIds(UNUM32 hMod, PDU_RSC_DATA* pResourceIdData,
                                                          PDU_RSC_ID_ITEM** pResourceIdList) {
  return frame("PDUGetResourceIds", kLogNoLink, [&] {
    KLOG_INFO("PDUGetResourceIds call (hMod=0x%02X)", hMod);
    const T_PDU_ERROR r = CPduApi::getResourceIds(hMod, pResourceIdData, pResourceIdList);
    if (r == PDU_STATUS_NOERROR && *pResourceIdList == nullptr) KLOG_DEBUG("ResourceIdList(Pointer)=NULL");
    return r;
  });
}

// The input module list is dumped before the call, so it shows up in the log even if the call
// fails or throws.
PDU_API_EXPORT T_PDU_ERROR PDU_API_CALL PDUGetConflictingResources(UNUM32 ResourceId, PDU_MODULE_ITEM* pInputModuleList,
                                                                   PDU_RSC_CONFLICT_ITEM** pOutputConflictList) {
  return frame("PDUGetConflictingResources", kLogNoLink, [&] {
    KLOG_INFO("PDUGetConflictingResources call (ResourceId=0x%02X)", ResourceId);
    logDumpModuleList("ModuleList", pInputModuleList);
    return CPduApi::getConflictingResources(ResourceId, pInputModuleList, pOutputConflictList);
  });
}

// Getting and setting the unique response id table log only the call line and the result line,
// with no item dump.
PDU_API_EXPORT T_PDU_ERROR PDU_API_CALL PDUGetUniqueRespIdTable(UNUM32 hMod, UNUM32 hCLL,
                                                                PDU_UNIQUE_RESP_ID_TABLE_ITEM** pUniqueRespIdTable) {
  return frame("PDUGetUniqueRespIdTable", hCLL, [&] {
    KLOG_LINK(LogLevel::Info, hCLL, "PDUGetUniqueRespIdTable call (hMod=0x%02X, hCll=0x%02X)", hMod, hCLL);
    return CPduApi::getUniqueRespIdTable(hMod, hCLL, pUniqueRespIdTable);
  });
}

PDU_API_EXPORT T_PDU_ERROR PDU_API_CALL PDUSetUniqueRespIdTable(UNUM32 hMod, UNUM32 hCLL,
                                                                PDU_UNIQUE_RESP_ID_TABLE_ITEM* pUniqueRespIdTable) {
  return frame("PDUSetUniqueRespIdTable", hCLL, [&] {
    KLOG_LINK(LogLevel::Info, hCLL, "PDUSetUniqueRespIdTable call (hMod=0x%02X, hCll=0x%02X)", hMod, hCLL);
    return CPduApi::setUniqueRespIdTable(hMod, hCLL, pUniqueRespIdTable);
  });
}

// The input data is dumped before the call and the output after it. A null pOutputData gets a
// debug line, and a null *pOutputData is skipped silently. The output is dumped whatever the
// result, whenever both pointers are non-null.
PDU_API_EXPORT T_PDU_ERROR PDU_API_CALL PDUIoCtl(UNUM32 hMod, UNUM32 hCLL, UNUM32 IoCtlCommandId,
                                                 PDU_DATA_ITEM* pInputData, PDU_DATA_ITEM** pOutputData) {
  return frame("PDUIoCtl", hCLL, [&] {
    KLOG_LINK(LogLevel::Info, hCLL, "PDUIoCtl call (hMod=0x%02X, hCll=0x%02X, CommandId=%d)", hMod, hCLL,
              static_cast<int>(IoCtlCommandId));
    logDumpIoCtlData("InputData", pInputData);
    const T_PDU_ERROR r = CPduApi::ioCtl(hMod, hCLL, IoCtlCommandId, pInputData, pOutputData);
    if (pOutputData == nullptr)
      KLOG_DEBUG("Pointer OutputData=NULL");
    else if (*pOutputData != nullptr)
      logDumpIoCtlData("OutputData", *pOutputData);
    return r;
  });
}

// The timestamp is widened to unsigned long to match %lu, and it is read only after success.
PDU_API_EXPORT T_PDU_ERROR PDU_API_CALL PDUGetTimestamp(UNUM32 hMod, UNUM32* pTimestamp) {
  return frame("PDUGetTimestamp", kLogNoLink, [&] {
    KLOG_INFO("PDUGetTimestamp call (hMod=0x%02X)", hMod);
    const T_PDU_ERROR r = CPduApi::getTimestamp(hMod, pTimestamp);
    if (r == PDU_STATUS_NOERROR) KLOG_DEBUG("Timestamp=%lu", static_cast<unsigned long>(*pTimestamp));
    return r;
  });
}

}  // extern "C"
