#include "pduapi/core/LinkResources.h"

#include "pduapi/core/AComParamSet.h"
#include "pduapi/core/AModule.h"
#include "pduapi/core/CComParams.h"
#include "pduapi/core/CLog.h"
#include "pduapi/core/CResourceTable.h"
#include "pduapi/core/IComParamSetMaker.h"

namespace kr7 {

T_PDU_ERROR resolveLinkResource(AModule& module, const PDU_RSC_DATA* rscData, UNUM32 resourceId, LinkSetup& setup) {
  const std::shared_ptr<CResourceTable> table = module.resourceTable();
  if (!table) {
    // A module kind without a resource table takes RscData as given.
    if (rscData == nullptr) return PDU_ERR_INVALID_PARAMETERS;  // no resource with that id
    setup.resourceId = PDU_ID_UNDEF;
    setup.busTypeId = rscData->BusTypeId;
    setup.protocolId = rscData->ProtocolId;
    return PDU_STATUS_NOERROR;
  }
  // Monitor links (raw mode and bit 0 of the create flags) take no room on their resource.
  const bool monitorFlags = (setup.createFlags[0] & 0x80u) != 0 && (setup.createFlags[3] & 0x01u) != 0;
  const auto isMonitor = [monitorFlags](UNUM32 protocolId) {
    return protocolId == 200 || (monitorFlags && (protocolId == 0 || protocolId == 17));
  };
  UNUM32 chosen = PDU_ID_UNDEF;
  if (rscData != nullptr) {
    const T_PDU_ERROR r = table->chooseResource(*rscData, chosen);
    if (r == PDU_ERR_RESOURCE_BUSY && isMonitor(rscData->ProtocolId)) {
      const std::vector<UNUM32> ids = table->matchingResourceIds(*rscData);
      if (ids.empty()) return r;
      chosen = ids.front();
    } else if (r != PDU_STATUS_NOERROR) {
      return r;
    }
  } else {
    chosen = resourceId;
  }
  ResourceInfo info;
  if (!table->find(chosen, info)) return PDU_ERR_INVALID_PARAMETERS;
  // By ResourceId too, the resource's maximum of links holds.
  if (rscData == nullptr && !isMonitor(info.protocolId)) {
    const T_PDU_ERROR room = table->checkRoom(chosen);
    if (room != PDU_STATUS_NOERROR) return room;
  }
  setup.resourceId = info.resourceId;
  setup.busTypeId = info.busTypeId;
  setup.protocolId = info.protocolId;
  return PDU_STATUS_NOERROR;
}

T_PDU_ERROR attachLinkResource(AModule& module, CComLogicalLink& link) {
  if (const std::shared_ptr<CResourceTable> table = module.resourceTable()) return table->attachLink(module, link);
  // Without a resource table the link keeps a physical set of its own.
  const IComParamSetMaker* maker = module.comParamSetMaker();
  std::unique_ptr<AComParamSet> physical;
  if (maker != nullptr) physical = maker->makePhysicalSet(link.busTypeId());
  std::shared_ptr<CComParams> store = CComParams::make(maker, module.moduleTypeId(), link.protocolId(), module.hMod(),
                                                       physical.get(), link.createFlags());
  if (!store) return PDU_ERR_FCT_FAILED;
  return link.setComParams(std::move(store));
}

T_PDU_ERROR CComLogicalLink::writePhysicalComParams(CComParams& store) {
  const std::shared_ptr<CResourceTable> table = m_module.resourceTable();
  if (!table) return PDU_STATUS_NOERROR;
  return table->writePhysicalComParams(m_module, *this, store);
}

void CComLogicalLink::releaseResourceLocks() {
  if (const std::shared_ptr<CResourceTable> table = m_module.resourceTable()) table->releaseLocks(m_module, *this);
}

T_PDU_ERROR CComLogicalLink::releaseFromResource() {
  const std::shared_ptr<CResourceTable> table = m_module.resourceTable();
  if (!table) return PDU_STATUS_NOERROR;
  // A link that goes away never keeps a lock of its channel.
  table->releaseLocks(m_module, *this);
  return table->releaseLink(hCll(), resourceId(), CResourceTable::isMonitorLink(*this));
}

}  // namespace kr7
