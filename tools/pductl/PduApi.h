// The D-PDU API as an application sees it: the library loaded with dlopen
// and its 29 exports looked up by name. Nothing here knows how the library
// works inside; pductl is written against include/pdu_api.h only.
#pragma once

#include <string>

#include "pdu_api.h"
#include "pdu_api_ext.h"

namespace kr7::pductl {

class PduApi {
 public:
  PduApi() = default;
  ~PduApi();
  PduApi(const PduApi&) = delete;
  PduApi& operator=(const PduApi&) = delete;

  // Loads the library and binds every export; on failure *why says what is missing.
  bool load(const std::string& path, std::string* why);
  const std::string& path() const { return m_path; }

  decltype(&PDUConstruct) construct = nullptr;
  decltype(&PDUDestruct) destruct = nullptr;
  decltype(&PDUIoCtl) ioCtl = nullptr;
  decltype(&PDUGetVersion) getVersion = nullptr;
  decltype(&PDUGetStatus) getStatus = nullptr;
  decltype(&PDUGetModuleIds) getModuleIds = nullptr;
  decltype(&PDUModuleConnect) moduleConnect = nullptr;
  decltype(&PDUModuleDisconnect) moduleDisconnect = nullptr;
  decltype(&PDUGetObjectId) getObjectId = nullptr;
  decltype(&PDUCreateComLogicalLink) createLink = nullptr;
  decltype(&PDUDestroyComLogicalLink) destroyLink = nullptr;
  decltype(&PDUConnect) connect = nullptr;
  decltype(&PDUDisconnect) disconnect = nullptr;
  decltype(&PDUGetComParam) getComParam = nullptr;
  decltype(&PDUSetComParam) setComParam = nullptr;
  decltype(&PDUSetUniqueRespIdTable) setUniqueRespIdTable = nullptr;
  decltype(&PDUStartComPrimitive) startComPrimitive = nullptr;
  decltype(&PDUCancelComPrimitive) cancelComPrimitive = nullptr;
  decltype(&PDUGetEventItem) getEventItem = nullptr;
  decltype(&PDUDestroyItem) destroyItem = nullptr;
  decltype(&PDURegisterEventCallback) registerEventCallback = nullptr;
  decltype(&PDUGetTimestamp) getTimestamp = nullptr;

  // Frees any item the library handed out.
  template <class T>
  void release(T* item) const {
    if (item != nullptr && destroyItem != nullptr) (void)destroyItem(reinterpret_cast<PDU_ITEM*>(item));
  }

 private:
  void* m_handle = nullptr;
  std::string m_path;
};

}  // namespace kr7::pductl
