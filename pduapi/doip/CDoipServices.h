// What the DoIP back end keeps for one PDUConstruct ... PDUDestruct cycle:
// the entity manager (vehicle identification, UDP), the TCP connections the
// channels share and the tester-present groups. The cycle's services own it;
// every DoIP module holds a reference, so it stays until the last module goes.
#pragma once

#include <memory>
#include <mutex>

#include "pduapi/doip/CDoIPEntityManager.h"
#include "pduapi/doip/CDoIPMirrorTrace.h"
#include "pduapi/doip/CDoIPSocketManager.h"
#include "pduapi/doip/CUDSLink.h"

namespace kr7 {

class CDoipServices : public std::enable_shared_from_this<CDoipServices> {
  // Declared first: the UDP handler's mirror callback refers to it until the entities go.
  std::once_flag m_mirrorOnce;
  std::unique_ptr<CDoIPMirrorTrace> m_mirrorTrace;

 public:
  // The mirror trace, made when mirror mode is first asked for (the log's path is known by then).
  CDoIPMirrorTrace& mirrorTrace() {
    std::call_once(m_mirrorOnce, [this] { m_mirrorTrace = std::make_unique<CDoIPMirrorTrace>(); });
    return *m_mirrorTrace;
  }
  CDoIPEntityManager entities;
  CDoIPSocketManager sockets;
  CTesterPresentGroups testerPresentGroups;
};

}  // namespace kr7
