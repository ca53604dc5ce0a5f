/*
 * Loads the D-PDU API library with dlopen and stores each looked-up export in one of PduApi's
 * function-pointer members, which the rest of pductl calls directly. load must succeed before any
 * member is called; after a failed load some pointers may be set and others null. The destructor
 * closes the handle that load opened.
 */
#include "tools/pductl/PduApi.h"

#include <dlfcn.h>

namespace kr7::pductl {

namespace {

template <class F>
bool bindExport(void* handle, F& f, const char* name, std::string* why) {
  // The dlsym result is cast to the member's own pointer type F, so each export name must be a
  // function of that signature.
  f = reinterpret_cast<F>(::dlsym(handle, name));
  // Only the first missing export is recorded: a non-empty *why is left as it is.
  if (f == nullptr && why != nullptr && why->empty()) *why = std::string("the library has no export ") + name;
  return f != nullptr;
}

}  // namespace

PduApi::~PduApi() {
  // The library stays mapped while its own threads end (it is linked nodelete).
  if (m_handle != nullptr) ::dlclose(m_handle);
}

bool PduApi::load(const std::string& path, std::string* why) {
  // RTLD_NOW makes unresolved symbols fail here rather than at the first call; RTLD_LOCAL keeps
  // the library's symbols out of lookups for libraries loaded later.
  m_handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (m_handle == nullptr) {
    const char* e = ::dlerror();
    if (why != nullptr) *why = e != nullptr ? e : "dlopen failed";
    return false;
  }
  m_path = path;
  // &= does not short-circuit, so every export is still bound after one is missing, and the result
  // is false if any one is.
  bool ok = true;
  ok &= bindExport(m_handle, construct, "PDUConstruct", why);
  ok &= bindExport(m_handle, destruct, "PDUDestruct", why);
  ok &= bindExport(m_handle, ioCtl, "PDUIoCtl", why);
  ok &= bindExport(m_handle, getVersion, "PDUGetVersion", why);
  ok &= bindExport(m_handle, getStatus, "PDUGetStatus", why);
  ok &= bindExport(m_handle, getModuleIds, "PDUGetModuleIds", why);
  ok &= bindExport(m_handle, moduleConnect, "PDUModuleConnect", why);
  ok &= bindExport(m_handle, moduleDisconnect, "PDUModuleDisconnect", why);
  ok &= bindExport(m_handle, getObjectId, "PDUGetObjectId", why);
  ok &= bindExport(m_handle, createLink, "PDUCreateComLogicalLink", why);
  ok &= bindExport(m_handle, destroyLink, "PDUDestroyComLogicalLink", why);
  ok &= bindExport(m_handle, connect, "PDUConnect", why);
  ok &= bindExport(m_handle, disconnect, "PDUDisconnect", why);
  ok &= bindExport(m_handle, getComParam, "PDUGetComParam", why);
  ok &= bindExport(m_handle, setComParam, "PDUSetComParam", why);
  ok &= bindExport(m_handle, setUniqueRespIdTable, "PDUSetUniqueRespIdTable", why);
  ok &= bindExport(m_handle, startComPrimitive, "PDUStartComPrimitive", why);
  ok &= bindExport(m_handle, cancelComPrimitive, "PDUCancelComPrimitive", why);
  ok &= bindExport(m_handle, getEventItem, "PDUGetEventItem", why);
  ok &= bindExport(m_handle, destroyItem, "PDUDestroyItem", why);
  ok &= bindExport(m_handle, registerEventCallback, "PDURegisterEventCallback", why);
  ok &= bindExport(m_handle, getTimestamp, "PDUGetTimestamp", why);
  return ok;
}

}  // namespace kr7::pductl
