// What the DoIP back end keeps for one PDUConstruct ... PDUDestruct cycle:
// the entity manager (vehicle identification, UDP), the TCP connections the
// channels share and the tester-present groups. The cycle's services own it;
// every DoIP module holds a reference, so it stays until the last module goes.
#pragma once

#include <memory>

#include "pduapi/doip/CDoIPEntityManager.h"
#include "pduapi/doip/CDoIPSocketManager.h"
#include "pduapi/doip/CUDSLink.h"

namespace kr7 {

class CDoipServices : public std::enable_shared_from_this<CDoipServices> {
 public:
  CDoIPEntityManager entities;
  CDoIPSocketManager sockets;
  CTesterPresentGroups testerPresentGroups;
};

}  // namespace kr7
