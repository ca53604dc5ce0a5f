// Logical links and ComPrimitives through the exports with the fake link
// back end: the item sequence of a whole life cycle, cancelling, the queue
// IOCTLs, the error codes of the link operations, and the freeing of ended
// primitives however the application uses its event queue.
#include <malloc.h>

#include "pduapi/core/CComLogicalLink.h"
#include "pduapi/core/CCop.h"
#include "tests/links/LinkTestSupport.h"

using namespace kr7;
using namespace kr7::test;

namespace {

// Short name for the undefined handle, which link status items carry as their hCoP.
constexpr UNUM32 U = PDU_HANDLE_UNDEF;

// Takes one link from creation to destruction and checks the exact items each step queues.
TEST_F(LinkTest, FullLifeCycleGivesTheExactItemSequence) {
  start();
  int tag = 0;
  const UNUM32 hCll = createLink(2, &tag);
  ASSERT_NE(hCll, U);
  // The upper 16 bits must be 0x2000 plus the module handle's low byte. For example, module handle
  // 0x05 gives 0x2005xxxx.
  EXPECT_EQ(hCll & 0xFFFF0000u, 0x20000000u + ((hMod() & 0xFFu) << 16));
  // A freshly created link has queued nothing.
  EXPECT_TRUE(drain(hCll).empty());

  ASSERT_EQ(PDUConnect(hMod(), hCll), PDU_STATUS_NOERROR);
  EXPECT_EQ(drain(hCll), (std::vector<Ev>{statusEv(U, PDU_CLLST_ONLINE)}));

  // The link's COMM_STARTED status comes between the primitive's EXECUTING and FINISHED items.
  const UNUM32 c1 = startCop(hCll, PDU_COPT_STARTCOMM);
  EXPECT_EQ(drainUntilEnd(hCll, c1),
            (std::vector<Ev>{statusEv(c1, PDU_COPST_IDLE), statusEv(c1, PDU_COPST_EXECUTING),
                             statusEv(U, PDU_CLLST_COMM_STARTED), statusEv(c1, PDU_COPST_FINISHED)}));

  // The fake back end answers the next SENDRECV with these bytes, which reappear unchanged as the
  // result item's data.
  m_module->setResponse({0x62, 0xF1, 0x90, 0x01});
  PDU_COP_CTRL_DATA ctrl = sendRecvCtrl();
  int copTag = 0;
  const UNUM32 c2 = startCop(hCll, PDU_COPT_SENDRECV, {0x22, 0xF1, 0x90}, &ctrl, PDU_STATUS_NOERROR, &copTag);
  // hCoPs are handed out increasing, so a later primitive has the larger handle.
  EXPECT_GT(c2, c1);
  const std::vector<Ev> sendRecv = drainUntilEnd(hCll, c2);
  EXPECT_EQ(sendRecv, (std::vector<Ev>{statusEv(c2, PDU_COPST_IDLE), statusEv(c2, PDU_COPST_EXECUTING),
                                       resultEv(c2, {0x62, 0xF1, 0x90, 0x01}), statusEv(c2, PDU_COPST_FINISHED)}));
  // The tag given at start is carried by every item of that primitive, status and result alike.
  for (const Ev& e : sendRecv) EXPECT_EQ(e.tag, &copTag);

  // STOPCOMM returns the link to ONLINE before its own FINISHED item.
  const UNUM32 c3 = startCop(hCll, PDU_COPT_STOPCOMM);
  EXPECT_EQ(drainUntilEnd(hCll, c3),
            (std::vector<Ev>{statusEv(c3, PDU_COPST_IDLE), statusEv(c3, PDU_COPST_EXECUTING),
                             statusEv(U, PDU_CLLST_ONLINE), statusEv(c3, PDU_COPST_FINISHED)}));

  // Every ended primitive was freed when its final item was fetched.
  T_PDU_ERROR err = 0;
  (void)copStatus(hCll, c2, &err);
  // Fetching c2's FINISHED item freed it, so its handle is unknown now.
  EXPECT_EQ(err, PDU_ERR_INVALID_HANDLE);
  EXPECT_TRUE(noCopsLeft());

  ASSERT_EQ(PDUDisconnect(hMod(), hCll), PDU_STATUS_NOERROR);
  // Disconnect queues DISCONNECTING and then OFFLINE.
  EXPECT_EQ(drain(hCll), (std::vector<Ev>{statusEv(U, PDU_CLLST_DISCONNECTING), statusEv(U, PDU_CLLST_OFFLINE)}));
  EXPECT_EQ(m_module->linkConnects.load(), 1);
  EXPECT_EQ(m_module->linkDisconnects.load(), 1);

  ASSERT_EQ(PDUDestroyComLogicalLink(hMod(), hCll), PDU_STATUS_NOERROR);
  EXPECT_EQ(m_module->linksDestroyed.load(), 1);
  PDU_EVENT_ITEM* ev = nullptr;
  // After destruction, both the queue and a second destroy answer PDU_ERR_INVALID_HANDLE.
  EXPECT_EQ(PDUGetEventItem(hMod(), hCll, &ev), PDU_ERR_INVALID_HANDLE);
  EXPECT_EQ(PDUDestroyComLogicalLink(hMod(), hCll), PDU_ERR_INVALID_HANDLE);
}

// In Manual mode the fake back end hands primitives to the test instead of running them. A queued
// primitive is cancelled by the link alone, while an executing one is also passed to the back
// end's cancel.
TEST_F(LinkTest, CancelOfAQueuedAndOfAnExecutingPrimitive) {
  start();
  m_module->mode = CFakeLinkModule::Mode::Manual;
  const UNUM32 hCll = createLink();
  ASSERT_EQ(PDUConnect(hMod(), hCll), PDU_STATUS_NOERROR);
  PDU_COP_CTRL_DATA ctrl = sendRecvCtrl();
  const UNUM32 a = startCop(hCll, PDU_COPT_SENDRECV, {1}, &ctrl);
  const UNUM32 b = startCop(hCll, PDU_COPT_SENDRECV, {2}, &ctrl);
  CFakeLinkModule::Taken t = m_module->waitTaken();
  ASSERT_TRUE(t.cop);
  EXPECT_EQ(t.cop->hCoP(), a);
  // The test plays the back end and marks a as executing.
  t.link->setCopStatus(*t.cop, PDU_COPST_EXECUTING);

  // One primitive may execute at a time: the second waits, IDLE.
  EXPECT_EQ(copStatus(hCll, b), static_cast<T_PDU_STATUS>(PDU_COPST_IDLE));
  EXPECT_EQ(copStatus(hCll, a), static_cast<T_PDU_STATUS>(PDU_COPST_EXECUTING));
  // b has not been handed to the back end while a runs.
  EXPECT_EQ(m_module->takenWaiting(), 0u);

  EXPECT_EQ(PDUCancelComPrimitive(hMod(), hCll, b), PDU_STATUS_NOERROR);
  // A primitive already cancelled cannot be cancelled again.
  EXPECT_EQ(PDUCancelComPrimitive(hMod(), hCll, b), PDU_ERR_INVALID_HANDLE);
  EXPECT_TRUE(m_module->cancelled().empty());  // the back end never had it

  // Makes the back end's cancel succeed; the back end then records a as cancelled.
  m_module->cancelResult = PDU_STATUS_NOERROR;
  EXPECT_EQ(PDUCancelComPrimitive(hMod(), hCll, a), PDU_STATUS_NOERROR);
  EXPECT_EQ(m_module->cancelled(), (std::vector<UNUM32>{a}));
  // A late completion by the back end changes nothing.
  t.link->complete(t.cop);
  // Drops the test's own reference to a before the queue is drained and noCopsLeft is checked.
  t.cop.reset();

  // b's CANCELLED comes before a's because b was cancelled first. a has no FINISHED, since the
  // late completion added nothing.
  EXPECT_EQ(drain(hCll), (std::vector<Ev>{statusEv(U, PDU_CLLST_ONLINE), statusEv(a, PDU_COPST_IDLE),
                                          statusEv(b, PDU_COPST_IDLE), statusEv(a, PDU_COPST_EXECUTING),
                                          statusEv(b, PDU_COPST_CANCELLED), statusEv(a, PDU_COPST_CANCELLED)}));
  // Its CANCELLED item has been fetched, so a is gone too.
  T_PDU_ERROR err = 0;
  (void)copStatus(hCll, a, &err);
  EXPECT_EQ(err, PDU_ERR_INVALID_HANDLE);
  EXPECT_EQ(PDUCancelComPrimitive(hMod(), hCll, 12345), PDU_ERR_INVALID_HANDLE);
  EXPECT_TRUE(noCopsLeft());
}

// With an acknowledge count of 2, the first complete only counts down: a stays EXECUTING and b
// IDLE, and the second complete finishes a.
TEST_F(LinkTest, TwoAcknowledgementsCompleteOnlyAfterTheSecond) {
  start();
  m_module->mode = CFakeLinkModule::Mode::Manual;
  const UNUM32 hCll = createLink();
  ASSERT_EQ(PDUConnect(hMod(), hCll), PDU_STATUS_NOERROR);
  PDU_COP_CTRL_DATA ctrl = sendRecvCtrl();
  const UNUM32 a = startCop(hCll, PDU_COPT_SENDRECV, {1}, &ctrl);
  const UNUM32 b = startCop(hCll, PDU_COPT_SENDRECV, {2}, &ctrl);
  CFakeLinkModule::Taken t = m_module->waitTaken();
  ASSERT_TRUE(t.cop);
  t.cop->setAcknowledgeCount(2);
  t.link->complete(t.cop);
  EXPECT_EQ(copStatus(hCll, a), static_cast<T_PDU_STATUS>(PDU_COPST_EXECUTING));
  EXPECT_EQ(copStatus(hCll, b), static_cast<T_PDU_STATUS>(PDU_COPST_IDLE));
  t.link->complete(t.cop);
  EXPECT_EQ(copStatus(hCll, a), static_cast<T_PDU_STATUS>(PDU_COPST_FINISHED));
  // The second runs once the first has left the execute queue.
  t.link->module().wake();
  CFakeLinkModule::Taken t2 = m_module->waitTaken();
  ASSERT_TRUE(t2.cop);
  EXPECT_EQ(t2.cop->hCoP(), b);
}

// Covers error codes before connect, while connected, for over-long data, for settings allowed
// only offline, and for unknown handles.
TEST_F(LinkTest, ErrorCodesOfTheLinkOperations) {
  start();
  const UNUM32 hCll = createLink(0);  // KWP 2000 on K-Line: 255 bytes at most
  PDU_COP_CTRL_DATA ctrl = sendRecvCtrl();
  EXPECT_EQ(PDUDisconnect(hMod(), hCll), PDU_ERR_CLL_NOT_CONNECTED);
  (void)startCop(hCll, PDU_COPT_SENDRECV, {1}, &ctrl, PDU_ERR_CLL_NOT_CONNECTED);
  EXPECT_EQ(PDUCancelComPrimitive(hMod(), hCll, 0), PDU_ERR_CLL_NOT_CONNECTED);
  ASSERT_EQ(PDUConnect(hMod(), hCll), PDU_STATUS_NOERROR);
  EXPECT_EQ(PDUConnect(hMod(), hCll), PDU_ERR_CLL_CONNECTED);
  (void)startCop(hCll, PDU_COPT_STOPCOMM, {}, nullptr, PDU_ERR_CLL_NOT_STARTED);
  (void)startCop(hCll, PDU_COPT_SENDRECV, std::vector<UNUM8>(256, 0x11), &ctrl, PDU_ERR_INVALID_PARAMETERS);
  (void)startCop(hCll, PDU_COPT_SENDRECV, std::vector<UNUM8>(255, 0x11), &ctrl);
  // Registering a callback and setting the queue properties are refused while connected. A null
  // input still gives PDU_ERR_INVALID_PARAMETERS, so that check comes before the connection check.
  EXPECT_EQ(PDURegisterEventCallback(hMod(), hCll, nullptr), PDU_ERR_CLL_CONNECTED);
  PDU_IO_EVENT_QUEUE_PROPERTY_DATA prop{2, PDU_QUE_CIRCULAR};
  PDU_DATA_ITEM in{PDU_IT_IO_EVENT_QUEUE_PROPERTY, &prop};
  EXPECT_EQ(PDUIoCtl(hMod(), hCll, PDU_IOCTL_SET_EVENT_QUEUE_PROPERTIES, &in, nullptr), PDU_ERR_CLL_CONNECTED);
  EXPECT_EQ(PDUIoCtl(hMod(), hCll, PDU_IOCTL_SET_EVENT_QUEUE_PROPERTIES, nullptr, nullptr), PDU_ERR_INVALID_PARAMETERS);
  // A prepare refused by the back end refuses the start.
  m_module->prepareResult = PDU_ERR_VALUE_NOT_SUPPORTED;
  (void)startCop(hCll, PDU_COPT_DELAY, {}, nullptr, PDU_ERR_VALUE_NOT_SUPPORTED);
  // Unknown handles.
  EXPECT_EQ(PDUConnect(hMod(), hCll + 1), PDU_ERR_INVALID_HANDLE);
  // A handle that names no link.
  EXPECT_EQ(PDUDisconnect(hMod(), 0x30000000), PDU_ERR_INVALID_HANDLE);
  T_PDU_STATUS st = 0;
  UNUM32 ts = 0, extra = 9;
  // With hCoP U, PDUGetStatus reports the link itself. extra starts at 9 to show that the call
  // overwrote it with 0.
  ASSERT_EQ(PDUGetStatus(hMod(), hCll, U, &st, &ts, &extra), PDU_STATUS_NOERROR);
  EXPECT_EQ(st, static_cast<T_PDU_STATUS>(PDU_CLLST_ONLINE));
  EXPECT_EQ(extra, 0u);
}

// The application's suspend keeps primitives IDLE. The link-side suspend holds the queue
// independently and refuses new starts, and clearing the queue cancels what waits.
TEST_F(LinkTest, TransmitQueueSuspendResumeClearAndResourceLock) {
  start();
  const UNUM32 hCll = createLink();
  ASSERT_EQ(PDUConnect(hMod(), hCll), PDU_STATUS_NOERROR);
  (void)drain(hCll);
  PDU_COP_CTRL_DATA ctrl = sendRecvCtrl();
  ASSERT_EQ(PDUIoCtl(hMod(), hCll, PDU_IOCTL_SUSPEND_TX_QUEUE, nullptr, nullptr), PDU_STATUS_NOERROR);
  const UNUM32 a = startCop(hCll, PDU_COPT_SENDRECV, {1}, &ctrl);
  const UNUM32 b = startCop(hCll, PDU_COPT_SENDRECV, {2}, &ctrl);
  // The 30 ms give the worker time to take a if it could; a still IDLE shows that the suspend held
  // it.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(copStatus(hCll, a), static_cast<T_PDU_STATUS>(PDU_COPST_IDLE));

  // Another link's transmit lock holds the queue too; the application's
  // resume alone does not release it.
  std::shared_ptr<CComLogicalLink> link = m_module->link(hCll);
  ASSERT_TRUE(link);
  link->suspendTransmitQueue();
  (void)startCop(hCll, PDU_COPT_SENDRECV, {3}, &ctrl, PDU_ERR_RSC_LOCKED_BY_OTHER_CLL);
  ASSERT_EQ(PDUIoCtl(hMod(), hCll, PDU_IOCTL_RESUME_TX_QUEUE, nullptr, nullptr), PDU_STATUS_NOERROR);
  EXPECT_TRUE(link->isTransmitQueueSuspended());
  // Only the link-side resume clears the suspension. a and b then run, and b ends FINISHED.
  link->resumeTransmitQueue();
  EXPECT_FALSE(link->isTransmitQueueSuspended());
  const std::vector<Ev> run = drainUntilEnd(hCll, b);
  EXPECT_EQ(run.back(), statusEv(b, PDU_COPST_FINISHED));

  // Clearing the transmit queue cancels what waits.
  ASSERT_EQ(PDUIoCtl(hMod(), hCll, PDU_IOCTL_SUSPEND_TX_QUEUE, nullptr, nullptr), PDU_STATUS_NOERROR);
  const UNUM32 c = startCop(hCll, PDU_COPT_SENDRECV, {4}, &ctrl);
  // c never ran because the queue is suspended again. Clearing gives IDLE then CANCELLED, and
  // fetching those frees c.
  ASSERT_EQ(PDUIoCtl(hMod(), hCll, PDU_IOCTL_CLEAR_TX_QUEUE, nullptr, nullptr), PDU_STATUS_NOERROR);
  EXPECT_EQ(drain(hCll), (std::vector<Ev>{statusEv(c, PDU_COPST_IDLE), statusEv(c, PDU_COPST_CANCELLED)}));
  EXPECT_TRUE(noCopsLeft());
}

// The back end queues an error item for the running primitive. PDUGetLastError reports its code,
// hCoP and extra value, and the error item comes just before FINISHED.
TEST_F(LinkTest, LastErrorAndErrorItemsFromTheBackEnd) {
  start();
  m_module->mode = CFakeLinkModule::Mode::Manual;
  const UNUM32 hCll = createLink();
  ASSERT_EQ(PDUConnect(hMod(), hCll), PDU_STATUS_NOERROR);
  PDU_COP_CTRL_DATA ctrl = sendRecvCtrl();
  const UNUM32 a = startCop(hCll, PDU_COPT_SENDRECV, {1}, &ctrl);
  CFakeLinkModule::Taken t = m_module->waitTaken();
  ASSERT_TRUE(t.cop);
  t.link->setCopStatus(*t.cop, PDU_COPST_EXECUTING);
  t.link->queueError(PDU_ERR_EVT_RX_TIMEOUT, 0x77, 5000, t.cop.get());
  t.link->complete(t.cop);
  T_PDU_ERR_EVT code = 0;
  UNUM32 hCoP = 0, ts = 0, extra = 0;
  ASSERT_EQ(PDUGetLastError(hMod(), hCll, &code, &hCoP, &ts, &extra), PDU_STATUS_NOERROR);
  EXPECT_EQ(code, static_cast<T_PDU_ERR_EVT>(PDU_ERR_EVT_RX_TIMEOUT));
  EXPECT_EQ(hCoP, a);
  EXPECT_EQ(extra, 0x77u);
  // Checks only that a timestamp was filled in, not its value.
  EXPECT_NE(ts, 0xFFFFFFFFu);
  const std::vector<Ev> items = drainUntilEnd(hCll, a);
  ASSERT_GE(items.size(), 3u);
  EXPECT_EQ(items[items.size() - 2], (Ev{PDU_IT_ERROR, a, PDU_ERR_EVT_RX_TIMEOUT, {}, nullptr}));
  EXPECT_EQ(items.back(), statusEv(a, PDU_COPST_FINISHED));
}

// Internal primitives queue no items at all, and silent ones keep their status items but drop
// results.
TEST_F(LinkTest, InternalAndSilentPrimitivesGiveTheApplicationNothing) {
  start();
  const UNUM32 hCll = createLink();
  ASSERT_EQ(PDUConnect(hMod(), hCll), PDU_STATUS_NOERROR);
  (void)drain(hCll);
  std::shared_ptr<CComLogicalLink> link = m_module->link(hCll);
  ASSERT_TRUE(link);

  // An internal primitive runs like any other but reports nothing and is
  // deleted when it ends.
  std::shared_ptr<CCop> internal = CCop::createInternal(PDU_COPT_UPDATEPARAM, 3);
  ASSERT_TRUE(internal);
  // An internal primitive has no hCoP for the application.
  EXPECT_EQ(internal->itemHandle(), U);
  ASSERT_EQ(link->queueInternal(internal), PDU_STATUS_NOERROR);
  // Polled, because in Auto mode the worker runs it on its own thread.
  ASSERT_TRUE(waitUntil([&] { return internal->status() == PDU_COPST_FINISHED; }));
  // Nothing waits for the application to fetch a final item.
  EXPECT_EQ(link->finishedCount(), 0u);
  internal.reset();

  // A silent primitive keeps its status items but delivers no results.
  m_module->mode = CFakeLinkModule::Mode::Manual;
  PDU_COP_CTRL_DATA ctrl = sendRecvCtrl();
  const UNUM32 a = startCop(hCll, PDU_COPT_SENDRECV, {1}, &ctrl);
  CFakeLinkModule::Taken t = m_module->waitTaken();
  ASSERT_TRUE(t.cop);
  t.cop->setSilent(true);
  t.link->setCopStatus(*t.cop, PDU_COPST_EXECUTING);
  // false means the result was dropped for the silent primitive.
  EXPECT_FALSE(t.link->deliverResult(*t.cop, ResultValues{}, std::vector<UNUM8>{1, 2}));
  t.link->complete(t.cop);
  t.cop.reset();
  EXPECT_EQ(drain(hCll), (std::vector<Ev>{statusEv(a, PDU_COPST_IDLE), statusEv(a, PDU_COPST_EXECUTING),
                                          statusEv(a, PDU_COPST_FINISHED)}));
  EXPECT_TRUE(noCopsLeft());
}

TEST_F(LinkTest, ResultValuesAndExtraInfo) {
  start();
  m_module->mode = CFakeLinkModule::Mode::Manual;
  const UNUM32 hCll = createLink();
  ASSERT_EQ(PDUConnect(hMod(), hCll), PDU_STATUS_NOERROR);
  (void)drain(hCll);
  PDU_COP_CTRL_DATA ctrl = sendRecvCtrl();
  UNUM8 tx[4] = {0x20, 0, 0, 0};  // header and footer wanted
  // TxFlag points at the local array, which must outlive this start call.
  ctrl.TxFlag = PDU_FLAG_DATA{4, tx};
  (void)startCop(hCll, PDU_COPT_SENDRECV, {1}, &ctrl);
  CFakeLinkModule::Taken t = m_module->waitTaken();
  ASSERT_TRUE(t.cop);
  ResultValues v;
  v.rxFlag = {1, 0, 0, 0};
  v.uniqueRespIdentifier = 0x1234;
  v.txMsgDoneTimestamp = 777;
  v.headerBytes = {0x7E, 0x8};
  v.footerBytes = {0xAA};
  ASSERT_TRUE(t.link->deliverResult(*t.cop, v, std::vector<UNUM8>{0x50, 0x01}));
  t.link->complete(t.cop);
  PDU_EVENT_ITEM* ev = nullptr;
  // The first item is the IDLE status; it is discarded.
  ASSERT_EQ(PDUGetEventItem(hMod(), hCll, &ev), PDU_STATUS_NOERROR);  // IDLE
  (void)PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(ev));
  ASSERT_EQ(PDUGetEventItem(hMod(), hCll, &ev), PDU_STATUS_NOERROR);
  ASSERT_EQ(ev->ItemType, static_cast<T_PDU_IT>(PDU_IT_RESULT));
  auto* r = static_cast<PDU_RESULT_DATA*>(ev->pData);
  EXPECT_EQ(r->UniqueRespIdentifier, 0x1234u);
  EXPECT_EQ(r->TxMsgDoneTimestamp, 777u);
  // No start time was given, so it falls back to the TxMsgDone time.
  EXPECT_EQ(r->StartMsgTimestamp, 777u);  // not given: the TxMsgDone time
  ASSERT_EQ(r->RxFlag.NumFlagBytes, 4u);
  EXPECT_EQ(r->RxFlag.pFlagData[0], 1);
  ASSERT_NE(r->pExtraInfo, nullptr);
  ASSERT_EQ(r->pExtraInfo->NumHeaderBytes, 2u);
  EXPECT_EQ(r->pExtraInfo->pHeaderBytes[0], 0x7E);
  ASSERT_EQ(r->pExtraInfo->NumFooterBytes, 1u);
  ASSERT_EQ(r->NumDataBytes, 2u);
  EXPECT_EQ(r->pDataBytes[0], 0x50);
  (void)PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(ev));
}

// Each way of losing the final status item frees the primitive and its hCoP.
struct LossCase {
  const char* name;
  // A PDU_QUE_* mode. queueSize is used only when the mode is not unlimited.
  UNUM32 queueMode;
  UNUM32 queueSize;
  bool clearRx;
};

class LinkLossTest : public LinkTest, public ::testing::WithParamInterface<LossCase> {};

// Runs 50 SENDRECVs whose items cannot all stay queued, or whose queue is cleared. Only primitives
// whose final item is still queued may remain alive.
TEST_P(LinkLossTest, EndedPrimitivesAreFreedWhenTheirFinalItemIsLost) {
  const LossCase& lc = GetParam();
  start();
  const UNUM32 hCll = createLink();
  // Unlimited is left as the default. Other modes must be set before connect, since the IOCTL is
  // refused while connected.
  if (lc.queueMode != PDU_QUE_UNLIMITED) {
    PDU_IO_EVENT_QUEUE_PROPERTY_DATA prop{lc.queueSize, lc.queueMode};
    PDU_DATA_ITEM in{PDU_IT_IO_EVENT_QUEUE_PROPERTY, &prop};
    ASSERT_EQ(PDUIoCtl(hMod(), hCll, PDU_IOCTL_SET_EVENT_QUEUE_PROPERTIES, &in, nullptr), PDU_STATUS_NOERROR);
  }
  ASSERT_EQ(PDUConnect(hMod(), hCll), PDU_STATUS_NOERROR);
  std::shared_ptr<CComLogicalLink> link = m_module->link(hCll);
  ASSERT_TRUE(link);
  PDU_COP_CTRL_DATA ctrl = sendRecvCtrl();
  UNUM32 last = U;
  for (int i = 0; i < 50; ++i) last = startCop(hCll, PDU_COPT_SENDRECV, {static_cast<UNUM8>(i)}, &ctrl);
  ASSERT_TRUE(waitUntil([&] { return link->pendingCount() == 0 && link->executingCount() == 0; }));
  if (lc.clearRx) {
    ASSERT_EQ(PDUIoCtl(hMod(), hCll, PDU_IOCTL_CLEAR_RX_QUEUE, nullptr, nullptr), PDU_STATUS_NOERROR);
  }
  // With an unlimited queue and no clear, up to 50 primitives may await fetching; otherwise at
  // most one. For example, Circular2 keeps only primitive 49's result and FINISHED.
  EXPECT_LE(link->finishedCount(), lc.queueMode == PDU_QUE_UNLIMITED && !lc.clearRx ? 50u : 1u);
  // Every primitive still alive must be one waiting for its final item to be fetched.
  EXPECT_TRUE(waitUntil([&] { return copsInUse() == link->finishedCount(); }));
  const std::vector<Ev> left = drain(hCll);
  if (lc.queueMode == PDU_QUE_CIRCULAR) {
    EXPECT_EQ(left, (std::vector<Ev>{resultEv(last, {49}), statusEv(last, PDU_COPST_FINISHED)}));
  }
  if (lc.clearRx) {
    EXPECT_TRUE(left.empty());
  }
  EXPECT_EQ(link->finishedCount(), 0u);
  EXPECT_TRUE(noCopsLeft());
}

INSTANTIATE_TEST_SUITE_P(Queues, LinkLossTest,
                         ::testing::Values(LossCase{"Circular2", PDU_QUE_CIRCULAR, 2, false},
                                           LossCase{"Limited1", PDU_QUE_LIMITED, 1, false},
                                           LossCase{"ClearRx", PDU_QUE_UNLIMITED, 0, true}),
                         [](const ::testing::TestParamInfo<LossCase>& i) { return std::string(i.param.name); });

// glibc's mallinfo2 uordblks: bytes currently allocated from the heap.
std::size_t heapInUse() { return mallinfo2().uordblks; }

// Runs 100 batches of 1000 SENDRECVs on a two-item circular queue without fetching. It compares
// live primitives and heap after 10,000 and after 100,000.
TEST_F(LinkTest, HundredThousandCyclicRunsLeaveMemoryAndHandlesFlat) {
  start();
  const UNUM32 hCll = createLink();
  PDU_IO_EVENT_QUEUE_PROPERTY_DATA prop{2, PDU_QUE_CIRCULAR};
  PDU_DATA_ITEM in{PDU_IT_IO_EVENT_QUEUE_PROPERTY, &prop};
  ASSERT_EQ(PDUIoCtl(hMod(), hCll, PDU_IOCTL_SET_EVENT_QUEUE_PROPERTIES, &in, nullptr), PDU_STATUS_NOERROR);
  ASSERT_EQ(PDUConnect(hMod(), hCll), PDU_STATUS_NOERROR);
  std::shared_ptr<CComLogicalLink> link = m_module->link(hCll);
  ASSERT_TRUE(link);
  PDU_COP_CTRL_DATA ctrl = sendRecvCtrl();
  const std::vector<UNUM8> req{0x3E, 0x00};
  std::size_t heapAt10k = 0;
  std::size_t copsAt10k = 0;
  for (int batch = 0; batch < 100; ++batch) {
    for (int i = 0; i < 1000; ++i) {
      UNUM32 h = U;
      ASSERT_EQ(
          PDUStartComPrimitive(hMod(), hCll, PDU_COPT_SENDRECV, 2, const_cast<UNUM8*>(req.data()), &ctrl, nullptr, &h),
          PDU_STATUS_NOERROR);
    }
    ASSERT_TRUE(waitUntil([&] {
      return link->pendingCount() == 0 && link->executingCount() == 0 && copsInUse() == link->finishedCount();
    }));
    // Batch 9 ends the 10,000th primitive. Measuring there keeps warm-up allocations in the
    // baseline.
    if (batch == 9) {
      heapAt10k = heapInUse();
      copsAt10k = copsInUse();
    }
  }
  const std::size_t copsAt100k = copsInUse();
  const std::size_t heapAt100k = heapInUse();
  // At most one primitive stays alive: the one whose final item is still in the circular queue.
  EXPECT_LE(copsAt10k, 1u);
  EXPECT_LE(copsAt100k, 1u);
  EXPECT_EQ(link->finishedCount(), copsAt100k);
  // 90,000 further primitives may not leave more than a few pages behind.
  EXPECT_LT(heapAt100k, heapAt10k + 256 * 1024) << heapAt10k << " -> " << heapAt100k;
  // The two items left are the last primitive's result and its FINISHED.
  EXPECT_EQ(drain(hCll).size(), 2u);
}

}  // namespace
