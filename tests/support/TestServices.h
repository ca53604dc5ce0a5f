// The services a test gives the cycles it constructs, in place of the
// library's: the fixture says which fake kinds, probe, toolkit bridge and
// ComParam set maker its cycles get, and construct() runs PDUConstruct with
// a fresh services object made from that for each cycle.
#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "pdu_api.h"
#include "pduapi/core/CPduServices.h"
#include "pduapi/core/IComParamSetMaker.h"

namespace kr7 {

class TestServices {
 public:
  using Step = std::function<void(CPduServices&)>;

  // The reachability probe of the cycles (none: the ICMP echo).
  std::shared_ptr<IReachabilityProbe> probe;
  // The toolkit bridge of the cycles (empty: none).
  ToolkitBridgeFactory toolkitBridge;
  // The ComParam set maker of the cycles (none: links have no sets).
  std::shared_ptr<const IComParamSetMaker> comParamSets;

  // Runs on the services of every cycle made afterwards (module kinds, handlers).
  void add(Step step) { m_steps.push_back(std::move(step)); }
  // Module kinds of the cycles: fn registers them.
  void addKinds(std::function<void(CModuleKindRegistry&)> fn) {
    add([fn = std::move(fn)](CPduServices& s) { fn(s.moduleKinds); });
  }

  ServicesFactory factory() const {
    return [probe = probe, bridge = toolkitBridge, sets = comParamSets, steps = m_steps] {
      auto s = std::make_unique<CPduServices>();
      if (probe) s->reachabilityProbe = probe;
      s->toolkitBridgeFactory = bridge;
      s->comParamSetMaker = sets.get();
      if (sets) s->owned.push_back(std::const_pointer_cast<IComParamSetMaker>(sets));
      for (const Step& step : steps) step(*s);
      return s;
    };
  }

  // PDUConstruct with these services.
  T_PDU_ERROR construct(CHAR8* optionStr, void* apiTag) const;

 private:
  std::vector<Step> m_steps;
};

}  // namespace kr7
