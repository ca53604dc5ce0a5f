// Several application threads start primitives on one VCI link while the
// module's read thread delivers answers and the link callback fetches them:
// every primitive ends once, with its answer, whichever thread sent it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pdu_api.h"
#include "pduapi/comparams/ProtocolCatalogue.h"
#include "pduapi/core/CIniFile.h"
#include "pduapi/core/IReachabilityProbe.h"
#include "pduapi/vci/VciModuleKinds.h"
#include "tests/support/TempRoot.h"
#include "tests/support/TestServices.h"
#include "tools/vcisim/CVciSimulator.h"

namespace kr7 {
namespace {

class CAllReachable : public IReachabilityProbe {
 public:
  bool isReachable(const std::string&) override { return true; }
};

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

TEST(VciConcurrency, PrimitivesFromSeveralThreadsEachEndOnceWithTheirAnswer) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 25;
  test::TempRoot root;
  const auto dir = root.base() / "work";
  std::filesystem::create_directories(dir);
  TestServices services;
  services.probe = std::make_shared<CAllReachable>();
  services.comParamSets = std::make_shared<CProtocolCatalogueSets>();
  services.addKinds([](CModuleKindRegistry& kinds) { registerVciModuleKinds(kinds); });
  const std::string address = "127.79." + std::to_string(::getpid() % 250 + 1) + ".1";
  vcisim::CVciSimulator sim(vcisim::SimConfig{address, 4500, -1});
  std::string error;
  ASSERT_TRUE(sim.start(error)) << error;
  std::ofstream(dir / "PDUAPI.INI") << "[Logging]\n\n[SETTING]\nTargetIP1=" << address << ",KR7D-VCI\n";
  CIniFile::get().usePath((dir / "PDUAPI.INI").string());
  std::string opts = "LogFilename='" + (dir / "pdu.log").string() + "' LogLevel='ERROR'";
  ASSERT_EQ(services.construct(opts.data(), nullptr), PDU_STATUS_NOERROR);

  PDU_MODULE_ITEM* mods = nullptr;
  ASSERT_EQ(PDUGetModuleIds(&mods), PDU_STATUS_NOERROR);
  ASSERT_EQ(mods->NumEntries, 1u);
  const UNUM32 hMod = mods->pModuleData[0].hMod;
  (void)PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(mods));
  ASSERT_EQ(PDUModuleConnect(hMod), PDU_STATUS_NOERROR);
  PDU_PIN_DATA pins[2] = {{6, 0}, {14, 1}};
  PDU_RSC_DATA rsc{0, 2, 2, pins};
  UNUM8 flagBytes[4] = {0, 0, 0, 0};
  PDU_FLAG_DATA flags{4, flagBytes};
  UNUM32 hCll = PDU_HANDLE_UNDEF;
  ASSERT_EQ(PDUCreateComLogicalLink(hMod, &rsc, PDU_ID_UNDEF, nullptr, &hCll, &flags), PDU_STATUS_NOERROR);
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
        UNUM8 mask[1] = {0x00};
        UNUM8 pattern[1] = {0x00};
        PDU_EXP_RESP_DATA expected{0, 1, 1, mask, pattern, 0, nullptr};
        PDU_COP_CTRL_DATA ctrl{};
        ctrl.NumSendCycles = 1;
        ctrl.NumReceiveCycles = 1;
        ctrl.NumPossibleExpectedResponses = 1;
        ctrl.pExpectedResponseArray = &expected;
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
  sim.stop();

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
