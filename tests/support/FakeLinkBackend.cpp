/*
 * Implements the fake link module. One worker thread, woken by wake() or after 100 ms, takes
 * primitives from each of the module's links through executeNext. In automatic mode it runs them
 * to completion; in manual mode it queues them for waitTaken. m_mutex guards the scripted
 * response, the cancel list, the taken queue and the wake and stop flags. m_cv signals the worker
 * and m_takenCv signals waiting tests. Modules made by the registered kind stay in a process-wide
 * list until clearFakeLinkModules.
 */
#include "tests/support/FakeLinkBackend.h"

#include "pduapi/core/CModuleKindRegistry.h"

namespace kr7::test {

namespace {
std::mutex g_linkFakesMutex;
std::vector<std::shared_ptr<CFakeLinkModule>> g_linkFakes;
}  // namespace

CFakeLinkModule::CFakeLinkModule(UNUM32 moduleTypeId, std::size_t executeCapacity) : CFakeModule(moduleTypeId) {
  // The execute queue capacity given at kind registration.
  m_executeQueueCapacity = executeCapacity;
}

// Stops and joins the worker before the object goes away, so run() never touches a destroyed
// module.
CFakeLinkModule::~CFakeLinkModule() { (void)stopThreads(); }

void CFakeLinkModule::setResponse(std::vector<UNUM8> data) {
  std::lock_guard<std::mutex> g(m_mutex);
  m_response = std::move(data);
}

std::vector<UNUM32> CFakeLinkModule::cancelled() const {
  std::lock_guard<std::mutex> g(m_mutex);
  return m_cancelled;
}

CFakeLinkModule::Taken CFakeLinkModule::waitTaken(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> g(m_mutex);
  // On timeout it returns a Taken whose two pointers are null.
  if (!m_takenCv.wait_for(g, limit, [this] { return !m_taken.empty(); })) return {};
  Taken t = std::move(m_taken.front());
  m_taken.pop_front();
  return t;
}

std::size_t CFakeLinkModule::takenWaiting() const {
  std::lock_guard<std::mutex> g(m_mutex);
  return m_taken.size();
}

bool CFakeLinkModule::startThreads() {
  std::lock_guard<std::mutex> g(m_mutex);
  // A second call keeps the running thread.
  if (m_thread.joinable()) return true;
  m_stop = false;
  m_thread = std::thread([this] { run(); });
  return true;
}

bool CFakeLinkModule::stopThreads() {
  {
    std::lock_guard<std::mutex> g(m_mutex);
    m_stop = true;
    // Primitives still waiting for the test are dropped on stop.
    m_taken.clear();
  }
  m_cv.notify_all();
  // The worker is not joined from its own thread, since joining itself would throw.
  if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) m_thread.join();
  return true;
}

void CFakeLinkModule::wake() {
  ++wakes;
  {
    std::lock_guard<std::mutex> g(m_mutex);
    m_wake = true;
  }
  m_cv.notify_all();
}

void CFakeLinkModule::run() {
  for (;;) {
    {
      std::unique_lock<std::mutex> g(m_mutex);
      // The 100 ms timeout means links are scanned even when nobody calls wake().
      m_cv.wait_for(g, std::chrono::milliseconds(100), [this] { return m_wake || m_stop; });
      if (m_stop) return;
      // The flag is cleared before the scan, so a wake() during the scan causes one more pass.
      m_wake = false;
    }
    for (const std::shared_ptr<CComLogicalLink>& link : linksOf(*this)) {
      // Each link is drained until executeNext returns null.
      while (std::shared_ptr<CCop> cop = link->executeNext()) {
        // The mode is read for each primitive, so a switch takes effect from the next primitive.
        if (mode.load() == Mode::Manual) {
          {
            std::lock_guard<std::mutex> g(m_mutex);
            m_taken.push_back({link, cop});
          }
          m_takenCv.notify_all();
        } else {
          runAuto(*link, cop);
        }
      }
    }
  }
}

void CFakeLinkModule::runAuto(CComLogicalLink& link, const std::shared_ptr<CCop>& cop) {
  // The link stays locked for the whole run, so status, result and completion are applied
  // together.
  std::lock_guard<CComLogicalLink> g(link);
  link.setCopStatus(*cop, PDU_COPST_EXECUTING);
  // Only SENDRECV with nonzero receive cycles produces a result. Every other primitive goes to
  // EXECUTING and then completes.
  if (cop->type() == PDU_COPT_SENDRECV && cop->ctrlData().NumReceiveCycles != 0) {
    std::vector<UNUM8> response;
    {
      std::lock_guard<std::mutex> m(m_mutex);
      response = m_response;
    }
    // An empty script echoes the request bytes as the response.
    if (response.empty()) response.assign(cop->data().begin(), cop->data().end());
    ResultValues v;
    v.txMsgDoneTimestamp = 100;
    (void)link.deliverResult(*cop, v, response);
  }
  link.complete(cop);
}

T_PDU_ERROR CFakeLinkModule::onCreateCll(CComLogicalLink&) {
  ++linksCreated;
  return PDU_STATUS_NOERROR;
}

T_PDU_ERROR CFakeLinkModule::onDestroyCll(CComLogicalLink&) {
  ++linksDestroyed;
  return PDU_STATUS_NOERROR;
}

T_PDU_ERROR CFakeLinkModule::onConnectCll(CComLogicalLink&) {
  ++linkConnects;
  return connectLinkResult.load();
}

T_PDU_ERROR CFakeLinkModule::onDisconnectCll(CComLogicalLink&) {
  ++linkDisconnects;
  return PDU_STATUS_NOERROR;
}

T_PDU_ERROR CFakeLinkModule::prepareComPrimitive(CComLogicalLink&, CCop&) { return prepareResult.load(); }

T_PDU_ERROR CFakeLinkModule::cancelComPrimitive(CComLogicalLink&, CCop& cop) {
  std::lock_guard<std::mutex> g(m_mutex);
  // The cancel is recorded even when the scripted result is an error.
  m_cancelled.push_back(cop.hCoP());
  return cancelResult.load();
}

void registerFakeLinkModuleKind(CModuleKindRegistry& kinds, const std::string& kindName, std::size_t executeCapacity,
                                UNUM32 moduleTypeId) {
  ModuleKind kind;
  kind.name = kindName;
  // Every module this kind creates is appended to the global list under its mutex.
  kind.create = [moduleTypeId, executeCapacity]() -> std::shared_ptr<AModule> {
    auto m = std::make_shared<CFakeLinkModule>(moduleTypeId, executeCapacity);
    std::lock_guard<std::mutex> g(g_linkFakesMutex);
    g_linkFakes.push_back(m);
    return m;
  };
  kinds.registerKind(std::move(kind));
}

std::vector<std::shared_ptr<CFakeLinkModule>> fakeLinkModules() {
  std::lock_guard<std::mutex> g(g_linkFakesMutex);
  return g_linkFakes;
}

void clearFakeLinkModules() {
  std::lock_guard<std::mutex> g(g_linkFakesMutex);
  g_linkFakes.clear();
}

}  // namespace kr7::test
