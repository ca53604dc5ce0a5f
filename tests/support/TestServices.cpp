/*
 * Passes this object's services factory to constructWithServices for PDUConstruct.
 */
#include "tests/support/TestServices.h"

#include "pduapi/library/PduExports.h"

namespace kr7 {

T_PDU_ERROR TestServices::construct(CHAR8* optionStr, void* apiTag) const {
  return constructWithServices(optionStr, apiTag, factory());
}

}  // namespace kr7
