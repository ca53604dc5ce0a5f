// Start-up and shut-down of the shared library (what DllMain does on
// Windows): the attach and detach lines, and the registration of the module
// kinds and bridges built into the library. This file is part of the shared
// library itself, so these functions are never dropped by the linker.
#include <dlfcn.h>

#include "pduapi/core/CLog.h"
#include "pduapi/library/BuiltInModuleKinds.h"

namespace {

__attribute__((constructor)) void onLibraryAttach() {
  // The log is not open yet at load time: the line is kept only when a log
  // was opened earlier in the process (a reload), as on Windows.
  KLOG_INFO("D-PDU API DLL attached due to %s", "dynamic loading");
  kr7::registerBuiltInModuleKinds();
}

__attribute__((destructor)) void onLibraryDetach() {
  KLOG_INFO("D-PDU API DLL detached due to %s", "process termination");
}

}  // namespace
