// Four application threads, each on a link of its own, run primitives,
// cancel some, fetch their items and tear their link down, while the back
// end's worker executes and a callback thread reports; then every primitive
// has been freed.
#include <atomic>
#include <thread>

#include "pduapi/core/CComLogicalLink.h"
#include "tests/links/LinkTestSupport.h"

using namespace kr7;
using namespace kr7::test;

namespace {

// Counts callback invocations. It is atomic because the callback thread increments it while the
// test thread reads it, and it is reset at test start.
std::atomic<int> g_callbacks{0};

// Declared extern "C" to match the C callback type PDURegisterEventCallback takes; all arguments
// are ignored.
extern "C" void countCallback(T_PDU_EVT, UNUM32, UNUM32, void*, void*) { ++g_callbacks; }

class LinkConcurrencyTest : public LinkTest {
 protected:
  std::size_t executeCapacity() const override { return 2; }
};

// Each thread owns one link. For two seconds it starts three SENDRECVs per round, sometimes
// cancels one, and fetches items until all three have ended; then it disconnects and destroys its
// link.
TEST_F(LinkConcurrencyTest, FourThreadsOnFourLinks) {
  start();
  g_callbacks = 0;
  constexpr int kThreads = 4;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  std::atomic<int> failures{0};
  std::atomic<long> finished{0};
  std::atomic<long> cancelled{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto fail = [&](const char* what) {
        ++failures;
        ADD_FAILURE() << "thread " << t << ": " << what;
      };
      // The tag is t + 1 rather than t, so thread 0 does not pass a null tag.
      const UNUM32 hCll = createLink(2, reinterpret_cast<void*>(static_cast<std::uintptr_t>(t + 1)));
      if (hCll == PDU_HANDLE_UNDEF) return fail("create");
      if (t % 2 == 0 && PDURegisterEventCallback(hMod(), hCll, countCallback) != PDU_STATUS_NOERROR)
        return fail("callback");
      if (PDUConnect(hMod(), hCll) != PDU_STATUS_NOERROR) return fail("connect");
      PDU_COP_CTRL_DATA ctrl = sendRecvCtrl();
      UNUM8 req[3] = {0x22, 0xF1, static_cast<UNUM8>(t)};
      int round = 0;
      while (std::chrono::steady_clock::now() < until) {
        UNUM32 h[3] = {};
        for (UNUM32& one : h) {
          if (PDUStartComPrimitive(hMod(), hCll, PDU_COPT_SENDRECV, 3, req, &ctrl, nullptr, &one) != PDU_STATUS_NOERROR)
            return fail("start");
        }
        // Cancel one now and then; it may already have ended.
        if (++round % 3 == 0) {
          // Every third round cancels the middle primitive. PDU_ERR_INVALID_HANDLE is accepted
          // because that primitive may already have ended and be gone.
          const T_PDU_ERROR r = PDUCancelComPrimitive(hMod(), hCll, h[1]);
          if (r != PDU_STATUS_NOERROR && r != PDU_ERR_INVALID_HANDLE) return fail("cancel");
        }
        // Fetch until the three have ended.
        int ended = 0;
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Only FINISHED or CANCELLED status items of primitives count as ends; link status items
        // (hCop undefined) are skipped. The ten-second limit turns a hang into a failure.
        while (ended < 3 && std::chrono::steady_clock::now() < limit) {
          PDU_EVENT_ITEM* ev = nullptr;
          const T_PDU_ERROR r = PDUGetEventItem(hMod(), hCll, &ev);
          if (r == PDU_ERR_EVENT_QUEUE_EMPTY) {
            std::this_thread::yield();
            continue;
          }
          if (r != PDU_STATUS_NOERROR) return fail("fetch");
          if (ev->ItemType == PDU_IT_STATUS && ev->hCop != PDU_HANDLE_UNDEF) {
            const T_PDU_STATUS s = *static_cast<T_PDU_STATUS*>(ev->pData);
            if (s == PDU_COPST_FINISHED) {
              ++ended;
              ++finished;
            } else if (s == PDU_COPST_CANCELLED) {
              ++ended;
              ++cancelled;
            }
          }
          (void)PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(ev));
        }
        if (ended < 3) return fail("primitives did not end");
        // Queries the first primitive after it has ended and ignores the result. This only
        // exercises PDUGetStatus alongside the other threads.
        T_PDU_STATUS st = 0;
        UNUM32 ts = 0, extra = 0;
        (void)PDUGetStatus(hMod(), hCll, h[0], &st, &ts, &extra);
      }
      if (PDUDisconnect(hMod(), hCll) != PDU_STATUS_NOERROR) return fail("disconnect");
      if (PDUDestroyComLogicalLink(hMod(), hCll) != PDU_STATUS_NOERROR) return fail("destroy");
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(finished.load(), 0);
  // With all links destroyed, every primitive, cancelled or finished, must have been freed.
  EXPECT_TRUE(noCopsLeft());
  EXPECT_EQ(m_module->linksDestroyed.load(), kThreads);
  // Only the even threads registered the callback, so only a nonzero count is checked.
  EXPECT_GT(g_callbacks.load(), 0);
}

}  // namespace
