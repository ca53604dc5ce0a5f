// Registers the VCI module kinds (and the ComParam set library they need)
// when the shared library is loaded. This file is part of the shared library
// itself, so the call is never dropped.
#include "pduapi/comparams/ComParamSetLibrary.h"
#include "pduapi/vci/VciModuleKinds.h"

namespace {

__attribute__((constructor)) void registerVciKindsAtLoad() {
  kr7::registerComParamSetLibrary();
  kr7::registerVciModuleKinds();
}

}  // namespace
