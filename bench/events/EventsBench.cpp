// Event items through the API against a bare queue, and the memory of a
// long cyclic run.
//
// BM_BareQueue         a producer thread makes result items and pushes them
//                      onto a queue, the benchmark thread takes and frees them
//                      (the baseline, measured in the same run)
// BM_ApiGetEventItem   a fake back end delivers results on a link as fast as
//                      it can; the application fetches them with
//                      PDUGetEventItem and frees them with PDUDestroyItem
// BM_ApiCallback       the same, fetched from the link's event callback
// BM_CyclicCircular2   100,000 SENDRECV primitives on a link whose event
//                      queue is circular with room for 2, never fetched:
//                      heap in use, peak resident size and hCoP numbers in
//                      use at 10k and 100k
// The API cases report "vs_baseline": their rate over the baseline's.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "pdu_api.h"
#include "pduapi/core/CComLogicalLink.h"
#include "pduapi/core/CCopIdPool.h"
#include "pduapi/core/CEvent.h"
#include "pduapi/core/CIniFile.h"
#include "pduapi/core/CQueue.h"
#include "pduapi/core/FrameItems.h"
#include "pduapi/core/IReachabilityProbe.h"
#include "tests/support/FakeLinkBackend.h"
#include "tests/support/TempRoot.h"

using namespace kr7;
using namespace kr7::test;

namespace {

// Items per timed iteration: each iteration grants the producer this many and the consumer takes
// exactly this many, so the rate is iterations × 1000 over the seconds spent.
constexpr int kBatch = 1000;
// Response bytes put into every result item; their count becomes NumDataBytes.
const std::vector<UNUM8> kResponse{0x62, 0xF1, 0x90, 0x57, 0x30, 0x4C, 0x30, 0x30, 0x30, 0x30};
// Items per second of the bare queue, written by BM_BareQueueBaseline and read by
// reportAgainstBaseline; while it is still 0 no vs_baseline counter is set.
std::atomic<double> g_baselineRate{0.0};

// Answers true for any name, so the configured target is never treated as unreachable during
// construction.
class CAllReachable : public IReachabilityProbe {
 public:
  bool isReachable(const std::string&) override { return true; }
};

// The result item a back end would deliver, as the link makes it.
PDU_EVENT_ITEM* makeResultItem() {
  // Filled on the stack; the returned item is whatever copyEventItem builds from the shell
  // pointing at it, and the consumer frees it with deleteEventItem.
  PDU_RESULT_DATA rd{};
  rd.UniqueRespIdentifier = PDU_ID_UNDEF;
  rd.TxMsgDoneTimestamp = 100;
  rd.StartMsgTimestamp = 100;
  rd.NumDataBytes = static_cast<UNUM32>(kResponse.size());
  rd.pDataBytes = const_cast<UNUM8*>(kResponse.data());
  PDU_EVENT_ITEM shell{PDU_IT_RESULT, 7, nullptr, 1000, &rd};
  return copyEventItem(&shell);
}

// A producer thread that makes `budget` items whenever the consumer adds to it.
class Producer {
 public:
  // The thread spins while the budget is zero and otherwise makes one item and only then takes one
  // off the budget, so the budget counts items not yet made.
  template <class Fn>
  explicit Producer(Fn produceOne) {
    // The callable is captured by value, but anything it refers to must outlive the Producer,
    // because the thread runs until the destructor joins it.
    m_thread = std::thread([this, produceOne] {
      while (!m_stop.load(std::memory_order_acquire)) {
        if (m_budget.load(std::memory_order_acquire) <= 0) {
          std::this_thread::yield();
          continue;
        }
        produceOne();
        m_budget.fetch_sub(1, std::memory_order_acq_rel);
      }
    });
  }
  // Stops the loop at its next check, even with budget left, and joins so the thread no longer
  // touches what produceOne refers to.
  ~Producer() {
    m_stop = true;
    m_thread.join();
  }
  // Called by the consumer before it waits for a batch; fetch_add lets it stack on budget the
  // thread has not used up yet.
  void add(long n) { m_budget.fetch_add(n, std::memory_order_acq_rel); }

 private:
  std::atomic<long> m_budget{0};
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

// The queue is declared before the producer, so the producer is destroyed and joined first and its
// thread never pushes into a destroyed queue.
void BM_BareQueue(benchmark::State& state) {
  CQueue<CEvent> queue;
  Producer producer([&queue] { (void)queue.push(std::make_unique<CEvent>(makeResultItem())); });
  for (auto _ : state) {
    producer.add(kBatch);
    for (int got = 0; got < kBatch;) {
      std::unique_ptr<CEvent> ev;
      // Anything other than Ok counts as nothing taken yet: yield and retry, so got reaches
      // exactly kBatch.
      if (queue.take(ev) != QueueResult::Ok) {
        std::this_thread::yield();
        continue;
      }
      // The item handed out by the event is freed directly, as an application would after fetching
      // it.
      deleteEventItem(ev->handToApplication());
      ++got;
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["items"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kBatch), benchmark::Counter::kIsRate);
}

// A constructed API with one connected fake link module and one connected link.
class ApiSetup {
 public:
  // Steps run in a fixed order: fake modules cleared, configuration written and selected, API
  // constructed, module connected, link created, callback registered, link connected; any failure
  // leaves ok false and skips the steps after it.
  explicit ApiSetup(bool withCallback) {
    m_root = std::make_unique<TempRoot>();
    const auto dir = m_root->base() / "work";
    std::filesystem::create_directories(dir);
    TestServices services;
    services.probe = std::make_shared<CAllReachable>();
    services.addKinds([](CModuleKindRegistry& kinds) { registerFakeLinkModuleKind(kinds, "FAKELINK", 1); });
    clearFakeLinkModules();
    // One target of kind FAKELINK, which is why construction must leave exactly one fake module.
    std::ofstream(dir / "PDUAPI.INI") << "[Logging]\n\n[SETTING]\nTargetIP1=127.0.0.1,FAKELINK\n";
    CIniFile::get().usePath((dir / "PDUAPI.INI").string());
    std::string opts = "LogFilename='" + (dir / "pdu.log").string() + "' LogLevel='ERROR'";
    ok = services.construct(opts.data(), nullptr) == PDU_STATUS_NOERROR && fakeLinkModules().size() == 1;
    if (!ok) return;
    module = fakeLinkModules()[0];
    hMod = module->hMod();
    ok = PDUModuleConnect(hMod) == PDU_STATUS_NOERROR;
    PDU_PIN_DATA pins[2] = {{6, 0}, {14, 1}};
    PDU_RSC_DATA rsc{0, 2, 2, pins};
    UNUM8 flagBytes[4] = {};
    PDU_FLAG_DATA flags{4, flagBytes};
    ok = ok && PDUCreateComLogicalLink(hMod, &rsc, PDU_ID_UNDEF, nullptr, &hCll, &flags) == PDU_STATUS_NOERROR;
    // Registered before PDUConnect, so the callback also sees the events of connecting.
    if (ok && withCallback) ok = PDURegisterEventCallback(hMod, hCll, &ApiSetup::onEvent) == PDU_STATUS_NOERROR;
    ok = ok && PDUConnect(hMod, hCll) == PDU_STATUS_NOERROR;
    if (!ok) return;
    link = module->link(hCll);
    // Removes the items queued by connecting, so measurement starts on an empty queue.
    drain();
  }
  // The link and primitive references are released before PDUDestruct, and the temporary directory
  // only after it.
  ~ApiSetup() {
    link.reset();
    cop.reset();
    (void)PDUDestruct();
    clearFakeLinkModules();
    m_root.reset();
  }

  // A SENDRECV that receives without end, held by the back end.
  bool openReceiver() {
    // Manual mode makes the back end hand the started primitive to waitTaken instead of answering
    // it itself.
    module->mode = CFakeLinkModule::Mode::Manual;
    static PDU_EXP_RESP_DATA any{0, 0, 0, nullptr, nullptr, 0, nullptr};
    PDU_COP_CTRL_DATA ctrl{};
    ctrl.NumSendCycles = 1;
    // Per the comment above, -1 receive cycles keep the primitive receiving, so deliver can be
    // called any number of times on it.
    ctrl.NumReceiveCycles = -1;
    ctrl.NumPossibleExpectedResponses = 1;
    ctrl.pExpectedResponseArray = &any;
    UNUM8 req[2] = {0x3E, 0x00};
    UNUM32 h = 0;
    if (PDUStartComPrimitive(hMod, hCll, PDU_COPT_SENDRECV, 2, req, &ctrl, nullptr, &h) != PDU_STATUS_NOERROR)
      return false;
    CFakeLinkModule::Taken t = module->waitTaken();
    if (!t.cop) return false;
    cop = t.cop;
    // The status items this produces are drained right away so they are not counted as results.
    link->setCopStatus(*cop, PDU_COPST_EXECUTING);
    drain();
    return true;
  }

  // One result on the held primitive per call; each producer step calls it once.
  void deliver() {
    ResultValues v;
    v.txMsgDoneTimestamp = 100;
    (void)link->deliverResult(*cop, v, kResponse);
  }

  // Fetches and frees until PDUGetEventItem stops returning NOERROR and returns how many it freed.
  long drain() {
    long n = 0;
    PDU_EVENT_ITEM* ev = nullptr;
    while (PDUGetEventItem(hMod, hCll, &ev) == PDU_STATUS_NOERROR) {
      (void)PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(ev));
      ++n;
    }
    return n;
  }

  // Empties the link's queue on each call; the counter is static because the callback is a plain
  // function that receives no ApiSetup.
  static void onEvent(T_PDU_EVT, UNUM32 mod, UNUM32 cll, void*, void*) {
    PDU_EVENT_ITEM* ev = nullptr;
    while (PDUGetEventItem(mod, cll, &ev) == PDU_STATUS_NOERROR) {
      (void)PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(ev));
      s_fetched.fetch_add(1, std::memory_order_acq_rel);
    }
  }

  bool ok = false;
  std::shared_ptr<CFakeLinkModule> module;
  UNUM32 hMod = PDU_HANDLE_UNDEF;
  UNUM32 hCll = PDU_HANDLE_UNDEF;
  std::shared_ptr<CComLogicalLink> link;
  std::shared_ptr<CCop> cop;
  static std::atomic<long> s_fetched;

 private:
  std::unique_ptr<TempRoot> m_root;
};

std::atomic<long> ApiSetup::s_fetched{0};

// Example: 50 iterations in 0.1 s are 50,000 items, 500,000 per second; with a baseline of
// 1,000,000 per second, vs_baseline is 0.5.
void reportAgainstBaseline(benchmark::State& state, std::chrono::steady_clock::duration spent) {
  const double secs = std::chrono::duration<double>(spent).count();
  const double rate = secs > 0 ? static_cast<double>(state.iterations() * kBatch) / secs : 0.0;
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["items"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kBatch), benchmark::Counter::kIsRate);
  const double base = g_baselineRate.load();
  if (base > 0) state.counters["vs_baseline"] = rate / base;
}

// Its time also covers BM_BareQueue building its queue and producer and joining the thread, unlike
// the API cases, whose clock starts after set-up.
void BM_BareQueueBaseline(benchmark::State& state) {
  const auto t0 = std::chrono::steady_clock::now();
  BM_BareQueue(state);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (secs > 0) g_baselineRate = static_cast<double>(state.iterations() * kBatch) / secs;
}

void BM_ApiGetEventItem(benchmark::State& state) {
  ApiSetup api(false);
  if (!api.ok || !api.openReceiver()) {
    state.SkipWithError("set-up failed");
    return;
  }
  // Declared after api, so its thread is joined before the link it delivers on is torn down.
  Producer producer([&api] { api.deliver(); });
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    producer.add(kBatch);
    for (int got = 0; got < kBatch;) {
      PDU_EVENT_ITEM* ev = nullptr;
      if (PDUGetEventItem(api.hMod, api.hCll, &ev) != PDU_STATUS_NOERROR) {
        std::this_thread::yield();
        continue;
      }
      (void)PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(ev));
      ++got;
    }
  }
  reportAgainstBaseline(state, std::chrono::steady_clock::now() - t0);
}

void BM_ApiCallback(benchmark::State& state) {
  ApiSetup api(true);
  if (!api.ok || !api.openReceiver()) {
    state.SkipWithError("set-up failed");
    return;
  }
  Producer producer([&api] { api.deliver(); });
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // The target is taken before the budget is added, so every callback fetch of this batch counts
    // toward it even though the counter keeps growing across iterations.
    const long target = ApiSetup::s_fetched.load() + kBatch;
    producer.add(kBatch);
    while (ApiSetup::s_fetched.load(std::memory_order_acquire) < target) std::this_thread::yield();
  }
  reportAgainstBaseline(state, std::chrono::steady_clock::now() - t0);
}

// Peak resident set in kB from the VmHWM line; stol skips the spaces after the tag and stops at
// the unit; -1 when the line is missing.
long residentPeakKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

void BM_CyclicCircular2(benchmark::State& state) {
  for (auto _ : state) {
    ApiSetup api(false);
    if (!api.ok) {
      state.SkipWithError("set-up failed");
      return;
    }
    // Circular queue of 2 (the link is reconnected to change it).
    (void)PDUDisconnect(api.hMod, api.hCll);
    PDU_IO_EVENT_QUEUE_PROPERTY_DATA prop{2, PDU_QUE_CIRCULAR};
    PDU_DATA_ITEM in{PDU_IT_IO_EVENT_QUEUE_PROPERTY, &prop};
    if (PDUIoCtl(api.hMod, api.hCll, PDU_IOCTL_SET_EVENT_QUEUE_PROPERTIES, &in, nullptr) != PDU_STATUS_NOERROR ||
        PDUConnect(api.hMod, api.hCll) != PDU_STATUS_NOERROR) {
      state.SkipWithError("queue set-up failed");
      return;
    }
    static PDU_EXP_RESP_DATA any{0, 0, 0, nullptr, nullptr, 0, nullptr};
    PDU_COP_CTRL_DATA ctrl{};
    ctrl.NumSendCycles = 1;
    ctrl.NumReceiveCycles = 1;
    ctrl.NumPossibleExpectedResponses = 1;
    ctrl.pExpectedResponseArray = &any;
    UNUM8 req[2] = {0x3E, 0x00};
    std::size_t peakHeap = 0;
    // Nothing is fetched during the loop, so the queue size of 2 is all that bounds the events
    // held for 100,000 primitives.
    for (int i = 1; i <= 100000; ++i) {
      UNUM32 h = 0;
      if (PDUStartComPrimitive(api.hMod, api.hCll, PDU_COPT_SENDRECV, 2, req, &ctrl, nullptr, &h) !=
          PDU_STATUS_NOERROR) {
        state.SkipWithError("start failed");
        return;
      }
      // Every 1000 starts it waits until the link has nothing pending or executing, so each of the
      // 100 heap samples is taken with all primitives so far finished.
      if (i % 1000 == 0) {
        while (api.link->pendingCount() != 0 || api.link->executingCount() != 0) std::this_thread::yield();
        // uordblks is the glibc figure for heap bytes in use; the peak is kept in bytes and
        // converted to kB at the end.
        peakHeap = std::max<std::size_t>(peakHeap, mallinfo2().uordblks);
      }
      if (i == 10000) {
        state.counters["heap_kb_10k"] = static_cast<double>(mallinfo2().uordblks) / 1024.0;
        state.counters["hcop_in_use_10k"] = static_cast<double>(CCopIdPool::instance()->inUse());
        state.counters["peak_rss_kb_10k"] = static_cast<double>(residentPeakKb());
      }
    }
    state.counters["heap_kb_100k"] = static_cast<double>(mallinfo2().uordblks) / 1024.0;
    state.counters["peak_heap_kb"] = static_cast<double>(peakHeap) / 1024.0;
    state.counters["hcop_in_use_100k"] = static_cast<double>(CCopIdPool::instance()->inUse());
    state.counters["peak_rss_kb_100k"] = static_cast<double>(residentPeakKb());
    // Drained while the setup still exists; the count shows what the circular queue kept.
    state.counters["events_left"] = static_cast<double>(api.drain());
  }
}

}  // namespace

// Registered first so, in the default registration order, the baseline rate is stored before the
// API cases compare with it.
BENCHMARK(BM_BareQueueBaseline)->UseRealTime();
BENCHMARK(BM_ApiGetEventItem)->UseRealTime();
BENCHMARK(BM_ApiCallback)->UseRealTime();
// A single iteration, since each iteration builds a fresh API and starts 100,000 primitives.
BENCHMARK(BM_CyclicCircular2)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
