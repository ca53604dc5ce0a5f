#include "pduapi/library/LibraryServices.h"

#include "pduapi/comparams/ProtocolCatalogue.h"
#include "pduapi/doip/CDoIPEntityManager.h"
#include "pduapi/doip/CModule_DOIP.h"
#include "pduapi/library/VciVehicleIdRelayDoIp.h"
#include "pduapi/vci/VciModuleKinds.h"

namespace kr7 {

namespace {

// What the back ends keep for one cycle; destroyed with the cycle's services,
// after the module manager (and so every module) has gone.
class CLibraryServices final : public CPduServices {
 public:
  CLibraryServices() {
    comParamSetMaker = &m_comParamSets;
    registerVciModuleKinds(moduleKinds, vciVehicleIdRelay(m_doipEntities));
    registerDoipModuleKinds(moduleKinds, m_doipEntities);
    vehicleIdRequest = m_doipEntities.RequestHandler();
    // The DoIP UDP sockets and entity list stop before the modules go.
    teardown = [this] { m_doipEntities.Shutdown(); };
  }

 private:
  CProtocolCatalogueSets m_comParamSets;
  CDoIPEntityManager m_doipEntities;
};

}  // namespace

std::unique_ptr<CPduServices> makeLibraryServices() { return std::make_unique<CLibraryServices>(); }

}  // namespace kr7
