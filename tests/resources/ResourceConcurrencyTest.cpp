// Four application threads on four links of one channel take and give back
// the resource locks, change physical ComParams and run primitives while a
// fifth creates and destroys links on the channel; afterwards every lock is
// free, every queue runs and the link counts are right.
#include <atomic>
#include <random>
#include <thread>

#include "tests/resources/ResourceTestSupport.h"

namespace kr7::test {
namespace {

TEST_F(ResourceTest, LocksLinksAndPhysicalComParamsFromSeveralThreads) {
  start();
  const UNUM32 resources[] = {kUdsCan1, kKwpCan1, kObdCan1, kUdsCan1Pins3_11};
  std::vector<UNUM32> links;
  for (UNUM32 r : resources) links.push_back(connectedLink(r));

  std::atomic<int> locksTaken{0};
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < links.size(); ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t) + 1);
      const UNUM32 h = links[t];
      PDU_COP_CTRL_DATA ctrl = sendRecvCtrl();
      for (int i = 0; i < 150; ++i) {
        const UNUM32 mask = 1 + rng() % 3;
        const T_PDU_ERROR r = PDULockResource(hMod(), h, mask);
        EXPECT_TRUE(r == PDU_STATUS_NOERROR || r == PDU_ERR_RSC_LOCKED) << r;
        if (r == PDU_STATUS_NOERROR) {
          ++locksTaken;
          (void)setNumber(h, CP_Baudrate, (rng() % 2) != 0 ? 250000 : 500000);
          // Refused while another link holds the transmit queue of the channel.
          const T_PDU_ERROR u = startCop(h, PDU_COPT_UPDATEPARAM);
          EXPECT_TRUE(u == PDU_STATUS_NOERROR || u == PDU_ERR_RSC_LOCKED_BY_OTHER_CLL) << u;
          EXPECT_EQ(PDUUnlockResource(hMod(), h, mask), PDU_STATUS_NOERROR);
        }
        const T_PDU_ERROR s = startCop(h, PDU_COPT_SENDRECV, nullptr, &ctrl);
        EXPECT_TRUE(s == PDU_STATUS_NOERROR || s == PDU_ERR_RSC_LOCKED_BY_OTHER_CLL) << s;
        (void)drain(h);
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 100; ++i) {
      T_PDU_ERROR err = 0;
      const UNUM32 h = linkById(kRawCan1, &err);
      EXPECT_EQ(err, PDU_STATUS_NOERROR);
      if (err == PDU_STATUS_NOERROR) {
        EXPECT_EQ(PDUDestroyComLogicalLink(hMod(), h), PDU_STATUS_NOERROR);
      }
    }
  });
  for (auto& th : threads) th.join();

  EXPECT_GT(locksTaken.load(), 0);
  for (UNUM32 r : resources) {
    EXPECT_EQ(status(r), kRscStatusInUse) << std::hex << r;
    EXPECT_EQ(m_module->table()->linkCount(r), 1u);
  }
  EXPECT_EQ(m_module->table()->linkCount(kRawCan1), 0u);
  for (UNUM32 h : links) {
    auto link = m_module->link(h);
    ASSERT_TRUE(link);
    EXPECT_FALSE(link->isTransmitQueueSuspended());
    EXPECT_TRUE(waitUntil([&] { return link->pendingCount() == 0 && link->executingCount() == 0; }));
  }
}

}  // namespace
}  // namespace kr7::test
