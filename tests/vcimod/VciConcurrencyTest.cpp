// Several application threads start primitives on one VCI link while the
// module's read thread delivers answers and the link callback fetches them:
// every primitive ends once, with its answer, whichever thread sent it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pdu_api.h"
#include "tests/support/VciRig.h"
#include "tools/vcisim/CVciSimulator.h"

namespace kr7 {
namespace {

// What the link callback saw, per primitive.
struct Seen {
  std::mutex mutex;
  std::map<UNUM32, int> results;   // hCoP -> results with the expected bytes
  std::map<UNUM32, int> finished;  // hCoP -> FINISHED items
  std::atomic<int> wrongResults{0};
  std::atomic<int> errors{0};
  std::atomic<int> finishedTotal{0};
  UNUM32 hMod = PDU_HANDLE_UNDEF;
};
Seen* g_seen = nullptr;

const std::vector<UNUM8> kVinAnswer = {0x62, 0xF1, 0x90, 'W', 'K', 'R', '7', 'D', 'V', 'C',
                                       'I',  'S',  'I',  'M', '0', '0', '0', '0', '0', '1'};

extern "C" void onLinkEvent(T_PDU_EVT, UNUM32 hMod, UNUM32 hCll, void*, void*) {
  PDU_EVENT_ITEM* item = nullptr;
  while (PDUGetEventItem(hMod, hCll, &item) == PDU_STATUS_NOERROR && item != nullptr) {
    if (item->ItemType == PDU_IT_RESULT) {
      const auto* r = static_cast<PDU_RESULT_DATA*>(item->pData);
      const std::vector<UNUM8> bytes(r->pDataBytes, r->pDataBytes + r->NumDataBytes);
      std::lock_guard<std::mutex> g(g_seen->mutex);
      if (bytes == kVinAnswer)
        ++g_seen->results[item->hCop];
      else
        ++g_seen->wrongResults;
    } else if (item->ItemType == PDU_IT_ERROR) {
      ++g_seen->errors;
    } else if (item->ItemType == PDU_IT_STATUS && item->hCop != PDU_HANDLE_UNDEF &&
               *static_cast<T_PDU_STATUS*>(item->pData) == PDU_COPST_FINISHED) {
      std::lock_guard<std::mutex> g(g_seen->mutex);
      ++g_seen->finished[item->hCop];
      ++g_seen->finishedTotal;
    }
    (void)PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(item));
  }
}

class VciConcurrency : public test::VciRig {
 protected:
  VciConcurrency() : VciRig("127.79") {}
};

TEST_F(VciConcurrency, PrimitivesFromSeveralThreadsEachEndOnceWithTheirAnswer) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 25;
  ASSERT_NO_FATAL_FAILURE(startSimulator());
  ASSERT_NO_FATAL_FAILURE(construct());
  ASSERT_NO_FATAL_FAILURE(findModule());
  ASSERT_NO_FATAL_FAILURE(connectModule());
  const UNUM32 hMod = m_hMod;
  const UNUM32 hCll = createCanLink(false);
  ASSERT_NE(hCll, PDU_HANDLE_UNDEF);
  Seen seen;
  seen.hMod = hMod;
  g_seen = &seen;
  // A link callback is registered while the link is offline.
  ASSERT_EQ(PDURegisterEventCallback(hMod, hCll, onLinkEvent), PDU_STATUS_NOERROR);
  ASSERT_EQ(PDUConnect(hMod, hCll), PDU_STATUS_NOERROR);
  EXPECT_EQ(PDURegisterEventCallback(hMod, hCll, onLinkEvent), PDU_ERR_CLL_CONNECTED);

  std::mutex startedMutex;
  std::vector<UNUM32> started;
  std::atomic<int> startFailures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) {
        test::OneAnswerCtrl c;
        PDU_COP_CTRL_DATA& ctrl = c.ctrl;
        UNUM8 data[3] = {0x22, 0xF1, 0x90};
        UNUM32 hCoP = PDU_HANDLE_UNDEF;
        // The transmit queue is bounded: a full queue is retried a little later.
        T_PDU_ERROR r = PDU_ERR_TX_QUEUE_FULL;
        for (int attempt = 0; attempt < 500 && r == PDU_ERR_TX_QUEUE_FULL; ++attempt) {
          r = PDUStartComPrimitive(hMod, hCll, PDU_COPT_SENDRECV, 3, data, &ctrl, nullptr, &hCoP);
          if (r == PDU_ERR_TX_QUEUE_FULL) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (r != PDU_STATUS_NOERROR) {
          ++startFailures;
          continue;
        }
        std::lock_guard<std::mutex> g(startedMutex);
        started.push_back(hCoP);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(startFailures.load(), 0);

  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (seen.finishedTotal.load() < static_cast<int>(started.size()) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(PDUDestruct(), PDU_STATUS_NOERROR);  // no callback runs after this
  g_seen = nullptr;
  m_sim->stop();

  EXPECT_EQ(started.size(), static_cast<std::size_t>(kThreads * kPerThread));
  EXPECT_EQ(seen.errors.load(), 0);
  EXPECT_EQ(seen.wrongResults.load(), 0);
  // hCoP values are reused once a primitive has ended, so they are counted, not matched one to one.
  int results = 0, finished = 0;
  for (const auto& [h, n] : seen.results) results += n;
  for (const auto& [h, n] : seen.finished) finished += n;
  EXPECT_EQ(results, static_cast<int>(started.size()));
  EXPECT_EQ(finished, static_cast<int>(started.size()));
}

}  // namespace
}  // namespace kr7
