// A fake back end for the link and ComPrimitive tests: a module kind with a
// worker thread that takes the links' primitives as a module's send thread
// would. In automatic mode it runs each primitive at once (EXECUTING, one
// result for SENDRECV, complete); in manual mode it hands them to the test,
// which delivers results, errors and completion itself. Cancels, link
// connects and disconnects are recorded.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pduapi/core/CComLogicalLink.h"
#include "pduapi/core/CCop.h"
#include "tests/support/FakeModule.h"

namespace kr7::test {

class CFakeLinkModule : public CFakeModule {
 public:
  enum class Mode { Auto, Manual };

  CFakeLinkModule(UNUM32 moduleTypeId, std::size_t executeCapacity);
  ~CFakeLinkModule() override;

  // ---- Script ----
  std::atomic<Mode> mode{Mode::Auto};
  // Data of the automatic result of a SENDRECV; empty: the request echoed.
  void setResponse(std::vector<UNUM8> data);
  std::atomic<T_PDU_ERROR> connectLinkResult{PDU_STATUS_NOERROR};
  std::atomic<T_PDU_ERROR> cancelResult{PDU_STATUS_NOERROR};
  std::atomic<T_PDU_ERROR> prepareResult{PDU_STATUS_NOERROR};

  // ---- Observations ----
  std::atomic<int> linkConnects{0};
  std::atomic<int> linkDisconnects{0};
  std::atomic<int> linksCreated{0};
  std::atomic<int> linksDestroyed{0};
  std::atomic<int> wakes{0};
  std::vector<UNUM32> cancelled() const;
  // The next primitive handed over in manual mode (with its link), or
  // nullptrs after the time limit.
  struct Taken {
    std::shared_ptr<CComLogicalLink> link;
    std::shared_ptr<CCop> cop;
  };
  Taken waitTaken(std::chrono::milliseconds limit = std::chrono::seconds(5));
  std::size_t takenWaiting() const;

  std::shared_ptr<CComLogicalLink> link(UNUM32 hCll) const { return linkAt(hCll); }

  // ---- Overrides ----
  bool startThreads() override;
  bool stopThreads() override;
  void wake() override;
  T_PDU_ERROR onCreateCll(CComLogicalLink& link) override;
  T_PDU_ERROR onDestroyCll(CComLogicalLink& link) override;
  T_PDU_ERROR onConnectCll(CComLogicalLink& link) override;
  T_PDU_ERROR onDisconnectCll(CComLogicalLink& link) override;
  T_PDU_ERROR prepareComPrimitive(CComLogicalLink& link, CCop& cop) override;
  T_PDU_ERROR cancelComPrimitive(CComLogicalLink& link, CCop& cop) override;

 private:
  void run();
  void runAuto(CComLogicalLink& link, const std::shared_ptr<CCop>& cop);

  mutable std::mutex m_mutex;
  std::condition_variable m_cv;
  std::condition_variable m_takenCv;
  bool m_wake = false;
  bool m_stop = false;
  std::thread m_thread;
  std::vector<UNUM8> m_response;
  std::vector<UNUM32> m_cancelled;
  std::deque<Taken> m_taken;
};

// Registers the kind with a cycle's kinds; every module it creates is remembered (fakeLinkModules()).
void registerFakeLinkModuleKind(CModuleKindRegistry& kinds, const std::string& kindName = "FAKELINK",
                                std::size_t executeCapacity = 1, UNUM32 moduleTypeId = MODULE_TYPE_KDT7302);
std::vector<std::shared_ptr<CFakeLinkModule>> fakeLinkModules();
void clearFakeLinkModules();

}  // namespace kr7::test
