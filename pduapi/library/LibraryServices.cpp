#include "pduapi/library/LibraryServices.h"

#include "pduapi/comparams/ProtocolCatalogue.h"
#include "pduapi/doip/CDoipServices.h"
#include "pduapi/doip/CModule_DOIP.h"
#include "pduapi/library/VciVehicleIdRelayDoIp.h"
#include "pduapi/vci/CPowerQrToolkit.h"
#include "pduapi/vci/CToolkit3.h"
#include "pduapi/vci/VciModuleKinds.h"

namespace kr7 {

namespace {

// What the back ends keep for one cycle; destroyed with the cycle's services,
// after the module manager has gone.
class CLibraryServices final : public CPduServices {
 public:
  CLibraryServices() {
    comParamSetMaker = &m_comParamSets;
    registerVciModuleKinds(moduleKinds, vciVehicleIdRelay(m_doip->entities), m_powerQr);
    registerDoipModuleKinds(moduleKinds, m_doip);
    vehicleIdRequest = m_doip->entities.RequestHandler();
    // The locator bridge; it also loads and unloads the toolkit access.
    toolkitBridgeFactory = [powerQr = m_powerQr] { return makeToolkit3(powerQr); };
    // The DoIP UDP sockets and entity list stop before the modules go.
    teardown = [doip = m_doip.get()] { doip->entities.shutdown(); };
  }

 private:
  CProtocolCatalogueSets m_comParamSets;
  // The toolkit access of the cycle, shared by the bridge and the modules.
  const std::shared_ptr<CPowerQrToolkit> m_powerQr = std::make_shared<CPowerQrToolkit>();
  // Shared with the DoIP modules, which may outlive the services by a little.
  const std::shared_ptr<CDoipServices> m_doip = std::make_shared<CDoipServices>();
};

}  // namespace

std::unique_ptr<CPduServices> makeLibraryServices() { return std::make_unique<CLibraryServices>(); }

}  // namespace kr7
