// The seam between the links and the module's resource table: choosing the
// resource of a new link, attaching the link to it (link count, ComParam
// store with the physical set of the channel), releasing the link and its
// locks. A module kind without a resource table takes RscData as given.
#pragma once

#include "pdu_api.h"
#include "pduapi/core/CComLogicalLink.h"

namespace kr7 {

class AModule;

// Fills resourceId, busTypeId and protocolId of setup from RscData (choosing a
// resource) or from a ResourceId (which must exist).
T_PDU_ERROR resolveLinkResource(AModule& module, const PDU_RSC_DATA* rscData, UNUM32 resourceId, LinkSetup& setup);
// The new link takes its place on the resource and gets its ComParam store.
T_PDU_ERROR attachLinkResource(AModule& module, CComLogicalLink& link);

}  // namespace kr7
