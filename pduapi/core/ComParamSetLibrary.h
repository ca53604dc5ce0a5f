// Hands the ComParam set library's makers to the core (see CComParams.h).
// Include this only where the ComParam set library (kr7_comparams) is linked:
// the shared library's start-up and programs or tests that use real sets.
#pragma once

#include "pduapi/comparams/AComParamSet.h"
#include "pduapi/comparams/ProtocolCatalogue.h"
#include "pduapi/core/CComParams.h"

namespace kr7 {

inline void registerComParamSetLibrary() {
  ComParamSetLibrary lib;
  lib.makeSets = &makeComParamSets;
  lib.makePhysicalSet = &makePhysicalComParamSet;
  lib.checkIntegrity = [](const AComParamSet& s) { return s.checkIntegrity(); };
  lib.getNumeric = [](const AComParamSet& s, std::uint32_t id, std::uint32_t& v) { return s.getNumeric(id, v); };
  lib.copyValuesFrom = [](AComParamSet& s, const AComParamSet& o, bool* changed) {
    return s.copyValuesFrom(o, changed);
  };
  setComParamSetLibrary(lib);
}

}  // namespace kr7
