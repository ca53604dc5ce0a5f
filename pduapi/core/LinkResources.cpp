#include "pduapi/core/LinkResources.h"

#include "pduapi/core/AModule.h"
#include "pduapi/core/CComParams.h"
#include "pduapi/core/CLog.h"
#include "pduapi/comparams/AComParamSet.h"

namespace kr7 {

T_PDU_ERROR resolveLinkResource(AModule& module, const PDU_RSC_DATA* rscData, UNUM32 resourceId, LinkSetup& setup) {
  (void)module;
  if (rscData == nullptr) return PDU_ERR_INVALID_PARAMETERS;  // no resource with that id
  (void)resourceId;
  setup.resourceId = PDU_ID_UNDEF;
  setup.busTypeId = rscData->BusTypeId;
  setup.protocolId = rscData->ProtocolId;
  return PDU_STATUS_NOERROR;
}

T_PDU_ERROR attachLinkResource(AModule& module, CComLogicalLink& link) {
  // Without a resource table the link keeps a physical set of its own.
  const ComParamSetLibrary lib = comParamSetLibrary();
  std::unique_ptr<AComParamSet> physical;
  if (lib.makePhysicalSet != nullptr) physical = lib.makePhysicalSet(link.busTypeId());
  std::shared_ptr<CComParams> store =
      CComParams::make(module.moduleTypeId(), link.protocolId(), module.hMod(), physical.get(), link.createFlags());
  if (!store) return PDU_ERR_FCT_FAILED;
  return link.setComParams(std::move(store));
}

T_PDU_ERROR CComLogicalLink::writePhysicalComParams(CComParams&) { return PDU_STATUS_NOERROR; }

void CComLogicalLink::releaseResourceLocks() {}

T_PDU_ERROR CComLogicalLink::releaseFromResource() { return PDU_STATUS_NOERROR; }

}  // namespace kr7
