// Resources through the exports: resource ids and status, link capacity,
// conflicts, the resource-name catalogue, and the resource locks.
#include <algorithm>
#include <set>

#include "tests/resources/ResourceTestSupport.h"

namespace kr7::test {
namespace {

std::vector<UNUM32> resourceIds(UNUM32 hMod, UNUM32 moduleHandle, PDU_RSC_DATA& rsc, UNUM32* numModules = nullptr) {
  PDU_RSC_ID_ITEM* list = nullptr;
  EXPECT_EQ(PDUGetResourceIds(hMod, &rsc, &list), PDU_STATUS_NOERROR);
  std::vector<UNUM32> ids;
  if (list == nullptr) return ids;
  if (numModules != nullptr) *numModules = list->NumModules;
  for (UNUM32 m = 0; m < list->NumModules; ++m) {
    const PDU_RSC_ID_ITEM_DATA& d = list->pResourceIdDataArray[m];
    EXPECT_EQ(d.hMod, moduleHandle);
    ids.insert(ids.end(), d.pResourceIdArray, d.pResourceIdArray + d.NumIds);
  }
  EXPECT_EQ(PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(list)), PDU_STATUS_NOERROR);
  return ids;
}

TEST_F(ResourceTest, ResourceIdsMatchBusProtocolAndPinSetInAnyOrder) {
  start();
  struct Case {
    UNUM32 bus, protocol;
    std::vector<PDU_PIN_DATA> pins;
    std::vector<UNUM32> expected;
  };
  const std::vector<Case> cases = {
      {0, 2, {{6, kPinHi}, {14, kPinLow}}, {kUdsCan1}},
      {0, 2, {{14, kPinLow}, {6, kPinHi}}, {kUdsCan1}},      // other order
      {0, 2, {{6, kPinHi}, {14, kPinLow}, {7, kPinK}}, {}},  // one pin more
      {0, 2, {{6, kPinHi}}, {}},                             // one pin less
      {0, 2, {{6, kPinLow}, {14, kPinHi}}, {}},              // pin types swapped
      {2, 0, {{7, kPinK}}, {kKwpKLine1}},
      {0, 200, {}, {kMonitor}},
      {1, 2, {{6, kPinHi}, {14, kPinLow}}, {}},  // wrong bus type
  };
  for (const Case& c : cases) {
    std::vector<PDU_PIN_DATA> pins = c.pins;
    PDU_RSC_DATA rsc{c.bus, c.protocol, static_cast<UNUM32>(pins.size()), pins.empty() ? nullptr : pins.data()};
    UNUM32 n = 0;
    EXPECT_EQ(resourceIds(hMod(), hMod(), rsc, &n), c.expected) << "bus " << c.bus << " protocol " << c.protocol;
    EXPECT_EQ(n, 1u);
    // Asking every module gives the same list with one entry per module.
    EXPECT_EQ(resourceIds(PDU_HANDLE_UNDEF, hMod(), rsc, &n), c.expected);
    EXPECT_EQ(n, 1u);
  }
}

TEST_F(ResourceTest, StatusBitsFollowLinksAndLocks) {
  start();
  EXPECT_EQ(status(kKwpKLine1), 0u);
  T_PDU_ERROR err = 0;
  (void)status(0x12345678, &err);
  EXPECT_EQ(err, PDU_ERR_INVALID_PARAMETERS);

  const UNUM32 k = linkById(kKwpKLine1);
  // In use, and the one link it takes is used.
  EXPECT_EQ(status(kKwpKLine1), kRscStatusInUse | kRscStatusNoFurtherLink);
  // The other K-Line resources of the controller have groups of their own.
  EXPECT_EQ(status(kQb2000KLine1), 0u);

  const UNUM32 c = connectedLink(kUdsCan1);
  EXPECT_EQ(status(kUdsCan1), kRscStatusInUse);
  ASSERT_EQ(PDULockResource(hMod(), c, 3), PDU_STATUS_NOERROR);
  EXPECT_EQ(status(kUdsCan1), kRscStatusInUse | kRscStatusTxQueueLocked | kRscStatusComParamsLocked);
  // The locks belong to the channel: every resource on it shows them.
  EXPECT_EQ(status(kUdsCan1Pins3_11), kRscStatusTxQueueLocked | kRscStatusComParamsLocked);
  EXPECT_EQ(status(kUdsCan2Ls), 0u);
  ASSERT_EQ(PDUUnlockResource(hMod(), c, 3), PDU_STATUS_NOERROR);
  EXPECT_EQ(status(kUdsCan1), kRscStatusInUse);

  EXPECT_EQ(PDUDestroyComLogicalLink(hMod(), k), PDU_STATUS_NOERROR);
  EXPECT_EQ(PDUDestroyComLogicalLink(hMod(), c), PDU_STATUS_NOERROR);
  EXPECT_EQ(status(kKwpKLine1), 0u);
  EXPECT_EQ(status(kUdsCan1), 0u);
}

TEST_F(ResourceTest, AResourceWithOneLinkRefusesTheSecondAndMonitorLinksDoNotCount) {
  start();
  T_PDU_ERROR err = 0;
  const UNUM32 first = linkByRsc(2, 0, {{7, kPinK}});
  EXPECT_EQ(m_module->table()->linkCount(kKwpKLine1), 1u);
  (void)linkByRsc(2, 0, {{7, kPinK}}, &err);
  EXPECT_EQ(err, PDU_ERR_RESOURCE_BUSY);
  // By ResourceId the maximum holds too.
  (void)linkById(kKwpKLine1, &err);
  EXPECT_EQ(err, PDU_ERR_RESOURCE_BUSY);

  // A monitor link (raw mode and bit 0) on the full resource is made and not counted.
  const UNUM32 monitor = linkByRsc(2, 0, {{7, kPinK}}, &err, {0x80, 0, 0, 0x01});
  EXPECT_EQ(err, PDU_STATUS_NOERROR);
  EXPECT_EQ(m_module->table()->linkCount(kKwpKLine1), 1u);
  EXPECT_EQ(PDUDestroyComLogicalLink(hMod(), monitor), PDU_STATUS_NOERROR);
  EXPECT_EQ(m_module->table()->linkCount(kKwpKLine1), 1u);

  // Room again once the first link is gone.
  EXPECT_EQ(PDUDestroyComLogicalLink(hMod(), first), PDU_STATUS_NOERROR);
  EXPECT_EQ(m_module->table()->linkCount(kKwpKLine1), 0u);
  const UNUM32 again = linkById(kKwpKLine1);
  EXPECT_NE(again, PDU_HANDLE_UNDEF);

  // Unknown resources and RscData matching nothing.
  (void)linkById(0x300B9999, &err);
  EXPECT_EQ(err, PDU_ERR_INVALID_PARAMETERS);
  (void)linkByRsc(2, 0, {{8, kPinK}}, &err);
  EXPECT_EQ(err, PDU_ERR_INVALID_PARAMETERS);
}

TEST_F(ResourceTest, MonitorLinkGetsItsMonitoredChannel) {
  start();
  const UNUM32 m = linkByRsc(0, 17, {{6, kPinHi}, {14, kPinLow}}, nullptr, {0x80, 0, 0, 0x01});
  EXPECT_EQ(getNumber(m, CP_MonitoredChannels), 1u);  // controller 0
  EXPECT_EQ(m_module->table()->linkCount(kRawCan1), 0u);
}

TEST_F(ResourceTest, ConflictingResources) {
  start();
  PDU_MODULE_DATA md{};
  md.hMod = hMod();
  PDU_MODULE_ITEM modules{PDU_IT_MODULE_ID, 1, &md};
  PDU_RSC_CONFLICT_ITEM* out = nullptr;
  ASSERT_EQ(PDUGetConflictingResources(kUdsCan1, &modules, &out), PDU_STATUS_NOERROR);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->ItemType, static_cast<T_PDU_IT>(PDU_IT_RSC_CONFLICT));
  std::set<UNUM32> ids;
  for (UNUM32 i = 0; i < out->NumEntries; ++i) {
    EXPECT_EQ(out->pRscConflictData[i].hMod, hMod());
    ids.insert(out->pRscConflictData[i].ResourceId);
  }
  EXPECT_EQ(PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(out)), PDU_STATUS_NOERROR);
  // Same channel on other pins, and another channel on a common pin.
  EXPECT_EQ(ids, (std::set<UNUM32>{kUdsCan1Pins3_11, kKwpKLine2Pin6}));
  EXPECT_EQ(ids.count(kKwpKLine1), 0u);  // another channel, no common pin

  struct Bad {
    UNUM32 resourceId;
    PDU_MODULE_ITEM* list;
    bool nullOut;
  };
  PDU_MODULE_DATA unknown{};
  unknown.hMod = 0x1FFF0000;
  PDU_MODULE_ITEM badList{PDU_IT_MODULE_ID, 1, &unknown};
  for (const Bad& b : {Bad{0x300B9999, &modules, false}, Bad{kUdsCan1, &badList, false}, Bad{kUdsCan1, &modules, true},
                       Bad{kUdsCan1, nullptr, false}}) {
    out = nullptr;
    EXPECT_EQ(PDUGetConflictingResources(b.resourceId, b.list, b.nullOut ? nullptr : &out), PDU_ERR_INVALID_PARAMETERS);
    EXPECT_EQ(out, nullptr);
  }
}

TEST_F(ResourceTest, ResourceNamesGiveTheirIds) {
  start();
  UNUM32 id = 0;
  EXPECT_EQ(PDUGetObjectId(PDU_OBJT_RESOURCE, const_cast<CHAR8*>("FAKE_KWP2000_KLINE1_07"), &id), PDU_STATUS_NOERROR);
  EXPECT_EQ(id, static_cast<UNUM32>(kKwpKLine1));
  EXPECT_EQ(PDUGetObjectId(PDU_OBJT_RESOURCE, const_cast<CHAR8*>("FAKE_CAN_MONITOR"), &id), PDU_STATUS_NOERROR);
  EXPECT_EQ(id, static_cast<UNUM32>(kMonitor));
  EXPECT_EQ(PDUGetObjectId(PDU_OBJT_RESOURCE, const_cast<CHAR8*>("fake_can_monitor"), &id), PDU_ERR_INVALID_PARAMETERS);
}

// ---- Locks ------------------------------------------------------------------------------

TEST_F(ResourceTest, LockMaskThreeBlocksTheOtherLinkOfTheChannelUntilUnlock) {
  start();
  m_module->mode = CFakeLinkModule::Mode::Manual;
  const UNUM32 a = connectedLink(kUdsCan1);
  const UNUM32 b = connectedLink(kKwpCan1);        // same controller and bus type
  const UNUM32 other = connectedLink(kUdsCan2Ls);  // another channel

  // b has one primitive executing and one waiting in its queue.
  PDU_COP_CTRL_DATA ctrl = sendRecvCtrl();
  UNUM32 first = 0, second = 0;
  ASSERT_EQ(startCop(b, PDU_COPT_SENDRECV, &first, &ctrl), PDU_STATUS_NOERROR);
  ASSERT_EQ(startCop(b, PDU_COPT_SENDRECV, &second, &ctrl), PDU_STATUS_NOERROR);
  CFakeLinkModule::Taken t = m_module->waitTaken();
  ASSERT_TRUE(t.cop);
  ASSERT_EQ(t.cop->hCoP(), first);

  ASSERT_EQ(PDULockResource(hMod(), a, 3), PDU_STATUS_NOERROR);
  EXPECT_EQ(PDULockResource(hMod(), b, 1), PDU_ERR_RSC_LOCKED);
  EXPECT_EQ(PDULockResource(hMod(), b, 2), PDU_ERR_RSC_LOCKED);
  EXPECT_EQ(PDULockResource(hMod(), a, 3), PDU_ERR_RSC_LOCKED);  // taken already
  const std::vector<Ev> bEvents = drain(b);
  EXPECT_EQ(countOf(bEvents, PDU_IT_INFO, PDU_INFO_RSC_LOCK_CHG), 1u);
  EXPECT_EQ(countOf(drain(other), PDU_IT_INFO, PDU_INFO_RSC_LOCK_CHG), 0u);
  EXPECT_EQ(countOf(drain(a), PDU_IT_INFO, PDU_INFO_RSC_LOCK_CHG), 0u);

  // b cannot start more, and its waiting primitive stays queued.
  EXPECT_EQ(startCop(b, PDU_COPT_SENDRECV, nullptr, &ctrl), PDU_ERR_RSC_LOCKED_BY_OTHER_CLL);
  t.link->complete(t.cop);
  t.link->module().wake();
  auto linkB = m_module->link(b);
  ASSERT_TRUE(linkB);
  EXPECT_TRUE(linkB->isTransmitQueueSuspended());
  EXPECT_EQ(linkB->pendingCount(), 1u);
  EXPECT_EQ(m_module->takenWaiting(), 0u);
  // The other channel is free.
  EXPECT_EQ(startCop(other, PDU_COPT_SENDRECV, nullptr, &ctrl), PDU_STATUS_NOERROR);
  CFakeLinkModule::Taken o = m_module->waitTaken();
  ASSERT_TRUE(o.cop);
  o.link->complete(o.cop);

  // Only the owner unlocks; afterwards b's queue runs again.
  EXPECT_EQ(PDUUnlockResource(hMod(), b, 3), PDU_ERR_RSC_LOCKED_BY_OTHER_CLL);
  EXPECT_EQ(PDUUnlockResource(hMod(), a, 3), PDU_STATUS_NOERROR);
  EXPECT_EQ(PDUUnlockResource(hMod(), a, 1), PDU_ERR_RSC_NOT_LOCKED);
  EXPECT_EQ(countOf(drain(b), PDU_IT_INFO, PDU_INFO_RSC_LOCK_CHG), 1u);
  CFakeLinkModule::Taken t2 = m_module->waitTaken();
  ASSERT_TRUE(t2.cop);
  EXPECT_EQ(t2.cop->hCoP(), second);
  t2.link->complete(t2.cop);
  EXPECT_FALSE(linkB->isTransmitQueueSuspended());
}

TEST_F(ResourceTest, ARefusedLockLeavesNoPartHeld) {
  start();
  const UNUM32 a = connectedLink(kUdsCan1);
  const UNUM32 b = connectedLink(kUdsCan1Pins3_11);
  ASSERT_EQ(PDULockResource(hMod(), a, 2), PDU_STATUS_NOERROR);
  // Bit 0 is free, bit 1 is not: nothing is taken.
  EXPECT_EQ(PDULockResource(hMod(), b, 3), PDU_ERR_RSC_LOCKED);
  EXPECT_EQ(status(kUdsCan1) & kRscStatusComParamsLocked, 0u);
  EXPECT_EQ(m_module->table()->comParamLockOwner(kUdsCan1), -1);
  EXPECT_EQ(PDUUnlockResource(hMod(), b, 1), PDU_ERR_RSC_NOT_LOCKED);
  // The ComParam lock is still free for anyone.
  EXPECT_EQ(PDULockResource(hMod(), b, 1), PDU_STATUS_NOERROR);
  EXPECT_EQ(m_module->table()->comParamLockOwner(kUdsCan1), static_cast<std::int64_t>(b));
}

TEST_F(ResourceTest, DisconnectAndDestroyReleaseTheLinksLocks) {
  start();
  const UNUM32 a = connectedLink(kUdsCan1);
  const UNUM32 b = connectedLink(kKwpCan1);
  auto linkB = m_module->link(b);
  ASSERT_EQ(PDULockResource(hMod(), a, 3), PDU_STATUS_NOERROR);
  EXPECT_TRUE(linkB->isTransmitQueueSuspended());
  ASSERT_EQ(PDUDisconnect(hMod(), a), PDU_STATUS_NOERROR);
  EXPECT_EQ(status(kUdsCan1), kRscStatusInUse);
  EXPECT_FALSE(linkB->isTransmitQueueSuspended());

  // A link created while another holds the transmit lock starts suspended.
  ASSERT_EQ(PDULockResource(hMod(), b, 2), PDU_STATUS_NOERROR);
  const UNUM32 c = connectedLink(kObdCan1);
  auto linkC = m_module->link(c);
  EXPECT_TRUE(linkC->isTransmitQueueSuspended());
  PDU_COP_CTRL_DATA ctrl = sendRecvCtrl();
  EXPECT_EQ(startCop(c, PDU_COPT_SENDRECV, nullptr, &ctrl), PDU_ERR_RSC_LOCKED_BY_OTHER_CLL);
  // Destroying the owner frees the channel.
  ASSERT_EQ(PDUDestroyComLogicalLink(hMod(), b), PDU_STATUS_NOERROR);
  EXPECT_EQ(status(kObdCan1) & (kRscStatusTxQueueLocked | kRscStatusComParamsLocked), 0u);
  EXPECT_FALSE(linkC->isTransmitQueueSuspended());
  EXPECT_EQ(startCop(c, PDU_COPT_SENDRECV, nullptr, &ctrl), PDU_STATUS_NOERROR);
}

TEST_F(ResourceTest, LockCallsCheckHandles) {
  start();
  const UNUM32 a = connectedLink(kUdsCan1);
  EXPECT_EQ(PDULockResource(hMod(), a + 7, 3), PDU_ERR_INVALID_HANDLE);
  EXPECT_EQ(PDUUnlockResource(hMod(), 0x12345678, 3), PDU_ERR_INVALID_HANDLE);
  EXPECT_EQ(PDULockResource(0x1FFF0000, a, 3), PDU_ERR_INVALID_HANDLE);
  // The monitor resource has no channel to lock.
  const UNUM32 m = linkById(kMonitor);
  EXPECT_NE(PDULockResource(hMod(), m, 1), PDU_STATUS_NOERROR);
}

}  // namespace
}  // namespace kr7::test
