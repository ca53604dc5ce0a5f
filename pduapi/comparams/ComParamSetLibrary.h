// Hands the protocol catalogue's set maker to the core. Include this only
// where kr7_comparams is linked.
#pragma once

#include "pduapi/comparams/ProtocolCatalogue.h"
#include "pduapi/core/CComParams.h"

namespace kr7 {

inline void registerComParamSetLibrary() {
  static const CProtocolCatalogueSets sets;
  setComParamSetMaker(&sets);
}

}  // namespace kr7
