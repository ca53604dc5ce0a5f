// The services the shared library gives each PDUConstruct ... PDUDestruct
// cycle: the VCI and DoIP module kinds, the protocol catalogue's ComParam
// sets, the DoIP entity manager with its vehicle identification (also as
// relayed by VCIs) and its teardown.
#pragma once

#include <memory>

#include "pduapi/core/CPduServices.h"

namespace kr7 {

std::unique_ptr<CPduServices> makeLibraryServices();

}  // namespace kr7
