// Start-up and shut-down of the shared library (what DllMain does on
// Windows): the attach and detach lines. The module kinds and bridges come
// with each cycle's services (LibraryServices.h), not with the loading.
#include <dlfcn.h>

#include "pduapi/core/CLog.h"

namespace {

__attribute__((constructor)) void onLibraryAttach() {
  // The log is not open yet at load time: the line is kept only when a log
  // was opened earlier in the process (a reload), as on Windows.
  KLOG_INFO("D-PDU API DLL attached due to %s", "dynamic loading");
}

__attribute__((destructor)) void onLibraryDetach() {
  KLOG_INFO("D-PDU API DLL detached due to %s", "process termination");
}

}  // namespace
