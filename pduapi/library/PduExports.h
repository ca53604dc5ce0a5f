// PDUConstruct with services the caller makes: a program or test that links
// the library's static parts brings its own module kinds and fakes this way.
// PDUConstruct itself gives each cycle the library's services.
#pragma once

#include "pdu_api.h"
#include "pduapi/core/CPduServices.h"

namespace kr7 {

T_PDU_ERROR constructWithServices(CHAR8* optionStr, void* apiTag, const ServicesFactory& services) noexcept;

}  // namespace kr7
