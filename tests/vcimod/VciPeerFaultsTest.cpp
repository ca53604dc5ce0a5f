// A VCI that misbehaves. One that closes its connection right after it sent a
// result: the result that did arrive stays fetchable with PDUGetEventItem and
// reaches the link callback, followed by the lost-connection items (the read
// thread queues, the callback thread and the application fetch: also under
// ThreadSanitizer). One that sends thousands of messages before its answer:
// the answer is still handled at once.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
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
#include "tests/support/VciRig.h"
#include "tools/vcisim/CVciSimulator.h"

namespace kr7 {
namespace {

const std::vector<UNUM8> kVinAnswer = {0x62, 0xF1, 0x90, 'W', 'K', 'R', '7', 'D', 'V', 'C',
                                       'I',  'S',  'I',  'M', '0', '0', '0', '0', '0', '1'};

using Item = test::VciEvent;

// What the link callback fetched, in order.
struct Fetched {
  std::mutex mutex;
  std::vector<Item> items;
  std::atomic<bool> lost{false};
};
Fetched* g_fetched = nullptr;

extern "C" void onLinkEvent(T_PDU_EVT, UNUM32 hMod, UNUM32 hCll, void*, void*) {
  PDU_EVENT_ITEM* item = nullptr;
  while (PDUGetEventItem(hMod, hCll, &item) == PDU_STATUS_NOERROR && item != nullptr) {
    const Item e = test::takeVciEvent(item);
    std::lock_guard<std::mutex> g(g_fetched->mutex);
    g_fetched->items.push_back(e);
    if (e.type == PDU_IT_ERROR && e.error == PDU_ERR_EVT_LOST_COMM_TO_VCI) g_fetched->lost = true;
  }
}

// Index of the first item that is the VIN answer, and of the first lost-connection error.
void positions(const std::vector<Item>& items, long& result, long& lost) {
  result = lost = -1;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (result < 0 && items[i].type == PDU_IT_RESULT && items[i].data == kVinAnswer) result = static_cast<long>(i);
    if (lost < 0 && items[i].type == PDU_IT_ERROR && items[i].error == PDU_ERR_EVT_LOST_COMM_TO_VCI)
      lost = static_cast<long>(i);
  }
}

class VciPeerFaults : public test::VciRig {
 protected:
  VciPeerFaults() : VciRig("127.81") {}

  void start(const std::string& scenario) {
    ASSERT_NO_FATAL_FAILURE(startSimulator(scenario));
    ASSERT_NO_FATAL_FAILURE(construct());
    ASSERT_NO_FATAL_FAILURE(findModule());
    ASSERT_NO_FATAL_FAILURE(connectModule());
    m_hCll = createCanLink(false);
  }

  void TearDown() override {
    VciRig::TearDown();
    g_fetched = nullptr;
  }

  void sendRecv(UNUM32* started = nullptr) {
    test::OneAnswerCtrl c;
    PDU_COP_CTRL_DATA& ctrl = c.ctrl;
    UNUM8 data[3] = {0x22, 0xF1, 0x90};
    UNUM32 hCoP = PDU_HANDLE_UNDEF;
    ASSERT_EQ(PDUStartComPrimitive(m_hMod, m_hCll, PDU_COPT_SENDRECV, 3, data, &ctrl, nullptr, &hCoP),
              PDU_STATUS_NOERROR);
    if (started) *started = hCoP;
  }

  T_PDU_STATUS moduleStatus() {
    T_PDU_STATUS st = 0;
    UNUM32 ts = 0, extra = 0;
    (void)PDUGetStatus(m_hMod, PDU_HANDLE_UNDEF, PDU_HANDLE_UNDEF, &st, &ts, &extra);
    return st;
  }

  // Polls the module status until it is `want` or the time limit has passed.
  void awaitModuleStatus(T_PDU_STATUS want, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (moduleStatus() != want && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }

  UNUM32 m_hCll = PDU_HANDLE_UNDEF;
};

// The answer to the request leaves, then the connection ends.
constexpr const char* kCloseAfterAnswer = "on req 22 F1 90 do close-after\n";

TEST_F(VciPeerFaults, TheResultStaysFetchableBeforeTheLostConnectionItems) {
  ASSERT_NO_FATAL_FAILURE(start(kCloseAfterAnswer));
  ASSERT_EQ(PDUConnect(m_hMod, m_hCll), PDU_STATUS_NOERROR);
  sendRecv();
  // Nothing is fetched until the loss is known.
  awaitModuleStatus(PDU_MODST_NOT_AVAIL, std::chrono::seconds(10));
  ASSERT_EQ(moduleStatus(), PDU_MODST_NOT_AVAIL);
  std::vector<Item> items;
  PDU_EVENT_ITEM* item = nullptr;
  T_PDU_ERROR r = PDU_STATUS_NOERROR;
  while ((r = PDUGetEventItem(m_hMod, m_hCll, &item)) == PDU_STATUS_NOERROR && item != nullptr)
    items.push_back(test::takeVciEvent(item));
  EXPECT_EQ(r, PDU_ERR_EVENT_QUEUE_EMPTY);
  long result = -1, lost = -1;
  positions(items, result, lost);
  EXPECT_GE(result, 0) << "the result was lost";
  EXPECT_GT(lost, result) << "the lost-connection error comes after the result";
  EXPECT_EQ(PDUModuleDisconnect(m_hMod), PDU_STATUS_NOERROR);
}

TEST_F(VciPeerFaults, TheCallbackGetsTheResultThenTheLostConnectionItems) {
  ASSERT_NO_FATAL_FAILURE(start(kCloseAfterAnswer));
  Fetched fetched;
  g_fetched = &fetched;
  ASSERT_EQ(PDURegisterEventCallback(m_hMod, m_hCll, onLinkEvent), PDU_STATUS_NOERROR);
  ASSERT_EQ(PDUConnect(m_hMod, m_hCll), PDU_STATUS_NOERROR);
  sendRecv();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!fetched.lost.load() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(fetched.lost.load());
  std::vector<Item> items;
  {
    std::lock_guard<std::mutex> g(fetched.mutex);
    items = fetched.items;
  }
  long result = -1, lost = -1;
  positions(items, result, lost);
  EXPECT_GE(result, 0) << "the result was lost";
  EXPECT_GT(lost, result) << "the lost-connection error comes after the result";
  EXPECT_EQ(PDUModuleDisconnect(m_hMod), PDU_STATUS_NOERROR);
}

TEST_F(VciPeerFaults, ConnectionClosedDuringTheLinkOpenEndsTheWaitAtOnce) {
  // The VCI closes instead of acknowledging the link's open: PDUConnect's
  // synchronous wait ends with the loss, not after its 5 s limit.
  ASSERT_NO_FATAL_FAILURE(start("on open do close\n"));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(PDUConnect(m_hMod, m_hCll), PDU_ERR_COMM_PC_TO_VCI_FAILED);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_LT(ms, 1000);
  // The read thread finishes reporting the loss.
  awaitModuleStatus(PDU_MODST_NOT_AVAIL, std::chrono::seconds(5));
  EXPECT_EQ(moduleStatus(), PDU_MODST_NOT_AVAIL);
}

TEST_F(VciPeerFaults, TenThousandMessagesBeforeTheAnswer) {
  ASSERT_NO_FATAL_FAILURE(start("on req 22 F1 90 do flood 10000\n"));
  ASSERT_EQ(PDUConnect(m_hMod, m_hCll), PDU_STATUS_NOERROR);
  const auto t0 = std::chrono::steady_clock::now();
  UNUM32 hCoP = PDU_HANDLE_UNDEF;
  sendRecv(&hCoP);
  std::vector<Item> items;
  bool finished = false;
  const auto end = t0 + std::chrono::seconds(10);
  while (!finished && std::chrono::steady_clock::now() < end) {
    PDU_EVENT_ITEM* item = nullptr;
    if (PDUGetEventItem(m_hMod, m_hCll, &item) != PDU_STATUS_NOERROR || item == nullptr) {
      std::this_thread::yield();
      continue;
    }
    const bool mine = item->hCop == hCoP;
    items.push_back(test::takeVciEvent(item));
    finished = mine && items.back().type == PDU_IT_STATUS && items.back().status == PDU_COPST_FINISHED;
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_TRUE(finished);
  long result = -1, lost = -1;
  positions(items, result, lost);
  EXPECT_GE(result, 0);
  EXPECT_LT(lost, 0);
  // Within the default P6Max, also under a sanitizer on a busy machine.
  EXPECT_LT(ms, 2000);
  std::cout << "10000 messages before the answer: answered after " << ms << " ms\n";
  // The connection is still usable.
  EXPECT_EQ(moduleStatus(), PDU_MODST_READY);
}

}  // namespace
}  // namespace kr7
