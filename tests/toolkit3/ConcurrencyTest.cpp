// The locator's status callback fires from the locator's own thread every
// millisecond while the application connects and disconnects the module it
// listed and reads the module list; then the cycle ends while callbacks are
// still arriving. Run under ThreadSanitizer as well.
#include <atomic>
#include <thread>

#include "BridgeRig.h"

namespace kr7::test {
namespace {

using BridgeConcurrency = BridgeRig;

TEST_F(BridgeConcurrency, StatusCallbacksWhileConnectingAndDisconnecting) {
  startVci("7654321");
  m_fake.script(0, 0, 1);
  const int before = threadCount();
  ASSERT_EQ(construct(), PDU_STATUS_NOERROR);
  const auto mods = modules();
  ASSERT_EQ(mods.size(), 1u);
  const UNUM32 hMod = mods[0].hMod;

  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) (void)modules();
  });
  int connected = 0;
  for (int i = 0; i < 15; ++i) {
    if (PDUModuleConnect(hMod) == PDU_STATUS_NOERROR) {
      ++connected;
      EXPECT_EQ(PDUModuleDisconnect(hMod), PDU_STATUS_NOERROR);
    }
  }
  stop = true;
  reader.join();
  EXPECT_EQ(connected, 15);
  EXPECT_EQ(m_fake.count("lock"), 15);
  EXPECT_EQ(m_fake.count("unlock"), 15);
  EXPECT_GT(m_fake.count("status"), 0);
  ASSERT_EQ(PDUDestruct(), PDU_STATUS_NOERROR);
  EXPECT_EQ(m_fake.count("thread"), 0);
  // No thread of the cycle or of the locator is left (the simulator's
  // connection threads may have ended too).
  EXPECT_LE(threadCount(), before);
}

TEST_F(BridgeConcurrency, CyclesEndWhileCallbacksArrive) {
  startVci("7654322");
  m_fake.script(0, 0, 0);
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(construct(), PDU_STATUS_NOERROR);
    EXPECT_EQ(modules().size(), 1u);
    ASSERT_EQ(PDUDestruct(), PDU_STATUS_NOERROR);
    EXPECT_EQ(m_fake.count("thread"), 0);
  }
}

}  // namespace
}  // namespace kr7::test
