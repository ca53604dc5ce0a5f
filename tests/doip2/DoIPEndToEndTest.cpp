// DoIP end to end through the exports against the vehicle simulator on
// loopback: routing activation at link connect, a UDS request and its
// result, socket sharing and close delay, acknowledge handling, response
// pending and busy-repeat answers, functional requests, timing changes,
// tester present, and what happens when the connection or the entity goes.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "pduapi/doip/CUDSLink.h"
#include "tests/support/DoipRig.h"
#include "tests/support/TempRoot.h"

namespace kr7::test {
namespace {

using Bytes8 = std::vector<UNUM8>;

// Builds the expected positive answer to a read of identifier F190. The service byte 0x22 plus
// 0x40 gives 0x62, then the identifier bytes F1 90, then the VIN text the simulator's ECUs are
// given in SetUp.
Bytes8 vinAnswer() {
  const std::string text = std::string("\x62\xF1\x90") + kVin;
  return Bytes8(text.begin(), text.end());
}

// Each test gets a freshly started rig with a simulated entity holding two ECUs. The helpers
// create a link, with URID 1 mapped to kEcu1 by default, and run one send-receive primitive to its
// end.
class DoIPEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // kEcu1 carries the timing that a session control answer reports: P2 50 ms and P2* 500 tens of
    // ms. SessionControlAnswerChangesTheTiming reads these back as 50000 and 5000000.
    doipsim::EcuConfig e1;
    e1.address = kEcu1;
    const std::string vin = kVin;
    e1.dids[0xF190] = Bytes(vin.begin(), vin.end());
    e1.p2Ms = 50;
    e1.p2Star10Ms = 500;
    doipsim::EcuConfig e2;
    e2.address = kEcu2;
    e2.dids[0xF190] = Bytes(vin.begin(), vin.end());
    // Both ECUs answer F190 with the same VIN, so the tests tell answers apart by URID or ECU
    // address, never by data.
    m_rig.entity.ecus = {e1, e2};
    // Entity status and power mode answers.
    m_rig.entity.nodeType = 1;
    // These values return through the entity status and power mode ioctls in DoIPUdpIoctl as
    // TcpClientsMax 3, MaxDataSize 0x4000 and power mode 6. Changing them means changing those
    // expected cases.
    m_rig.entity.maxSockets = 3;
    m_rig.entity.maxDataSize = 0x4000;
    m_rig.entity.powerMode = 6;
    std::string error;
    // KR7_TEST_LOGLEVEL=DEBUG gives a failed test's log more detail.
    const char* level = std::getenv("KR7_TEST_LOGLEVEL");
    // A fatal assertion here returns only from SetUp, but gtest then skips the test body because a
    // fatal failure was recorded.
    ASSERT_TRUE(m_rig.start(m_root.base() / "work", level ? level : "INFO", &error)) << error;
  }

  // A failed test shows the end of the library's log, without the polling.
  void TearDown() override {
    // Passing tests print nothing.
    if (!HasFailure()) return;
    std::istringstream in(m_rig.log());
    std::deque<std::string> tail;
    // Lines from event polling are skipped so that idle polls cannot push the interesting lines
    // out of the kept window.
    for (std::string line; std::getline(in, line);) {
      if (line.find("PDUGetEventItem call") != std::string::npos ||
          line.find("PDU_ERR_EVENT_QUEUE_EMPTY") != std::string::npos)
        continue;
      tail.push_back(line);
      // Drops the oldest line once 200 are exceeded, so at most the last 200 non-polling lines are
      // printed however long the log grows.
      if (tail.size() > 200) tail.pop_front();
    }
    std::cerr << "---- end of the PDU log ----\n";
    for (const std::string& l : tail) std::cerr << l << "\n";
  }

  // EXPECT_NE records a failed create but still returns the handle, PDU_HANDLE_UNDEF in that case.
  // The caller's following PDUConnect assertion then stops the test.
  UNUM32 link(std::vector<std::pair<UNUM32, UNUM32>> params = {}, std::vector<UridRow> rows = {{1, kEcu1}}) {
    const UNUM32 h = m_rig.createLink(params, rows);
    EXPECT_NE(h, PDU_HANDLE_UNDEF) << "error " << m_rig.lastError;
    return h;
  }

  // receiveCycles 1 expects one answer; FunctionalRequestCollectsTheAnswersOfBothEcus passes -2
  // and gets two. Failures are only recorded, and the events are returned anyway so callers can
  // inspect what did arrive.
  std::vector<Event> request(UNUM32 hCll, Bytes8 data, SNUM32 receiveCycles = 1) {
    UNUM32 hCoP = 0;
    EXPECT_EQ(m_rig.start(hCll, PDU_COPT_SENDRECV, std::move(data), receiveCycles, &hCoP), PDU_STATUS_NOERROR);
    auto events = m_rig.waitEnd(hCll, hCoP);
    EXPECT_TRUE(DoipRig::finished(events, hCoP));
    return events;
  }

  // Counts the diagnostic messages that simulator entity "gw" has received in total. Tests take
  // the difference around one request to count first sends plus repeats.
  std::uint64_t diagCount() { return m_rig.sim.count("gw", doip::PayloadType::DiagnosticMessage); }

  TempRoot m_root;
  DoipRig m_rig;
};

TEST_F(DoIPEndToEnd, ReadVinThroughTheExports) {
  // URID 1 maps to kEcu1. Connecting must send exactly one routing activation request, before any
  // diagnostic message.
  const UNUM32 hCll = link();
  ASSERT_EQ(PDUConnect(m_rig.hMod, hCll), PDU_STATUS_NOERROR);
  EXPECT_EQ(m_rig.sim.count("gw", doip::PayloadType::RoutingActivationRequest), 1u);
  const auto events = request(hCll, {0x22, 0xF1, 0x90});
  const auto results = DoipRig::results(events);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].data, vinAnswer());
  EXPECT_EQ(results[0].urid, 1u);
  EXPECT_TRUE(DoipRig::errors(events).empty());
  EXPECT_EQ(PDUDisconnect(m_rig.hMod, hCll), PDU_STATUS_NOERROR);
  EXPECT_EQ(PDUDestroyComLogicalLink(m_rig.hMod, hCll), PDU_STATUS_NOERROR);
}

// An application that reads its answer itself gets it before the primitive's
// end is done; the end must still follow without another poll, and a next
// primitive started right after the answer must go out at once.
TEST_F(DoIPEndToEnd, PrimitiveEndsAfterItsAnswerWithoutAnotherPoll) {
  const UNUM32 hCll = link();
  ASSERT_EQ(PDUConnect(m_rig.hMod, hCll), PDU_STATUS_NOERROR);
  // Drains and destroys event items until the result of hCoP appears. It stops right there, so the
  // primitive's later status items stay queued, as they would for an application that only reads
  // its answer.
  const auto resultOf = [&](UNUM32 hCoP) {
    bool got = false;
    const bool polled = eventually([&] {
      PDU_EVENT_ITEM* item = nullptr;
      while (PDUGetEventItem(m_rig.hMod, hCll, &item) == PDU_STATUS_NOERROR && item != nullptr) {
        got = got || (item->ItemType == PDU_IT_RESULT && item->hCop == hCoP);
        PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(item));
        if (got) return true;  // not one poll more
      }
      return false;
    });
    return polled && got;
  };
  // Reads the status through PDUGetStatus rather than the event queue. A failed call yields 0,
  // which never equals PDU_COPST_FINISHED.
  const auto statusOf = [&](UNUM32 hCoP) {
    T_PDU_STATUS st = 0;
    UNUM32 ts = 0;
    UNUM32 extra = 0;
    return PDUGetStatus(m_rig.hMod, hCll, hCoP, &st, &ts, &extra) == PDU_STATUS_NOERROR ? st : 0;
  };

  UNUM32 first = 0;
  ASSERT_EQ(m_rig.start(hCll, PDU_COPT_SENDRECV, {0x22, 0xF1, 0x90}, 1, &first), PDU_STATUS_NOERROR);
  ASSERT_TRUE(resultOf(first));
  // The FINISHED state must be reached without any further PDUGetEventItem call, since statusOf
  // never touches the queue.
  EXPECT_TRUE(eventually([&] { return statusOf(first) == PDU_COPST_FINISHED; }, 2000));

  // The next one right after its predecessor's answer, and its answer.
  UNUM32 second = 0;
  UNUM32 third = 0;
  // The lambda returns true after one pass, so this is a single drain of everything queued, not a
  // wait.
  ASSERT_TRUE(eventually([&] {
    PDU_EVENT_ITEM* item = nullptr;
    while (PDUGetEventItem(m_rig.hMod, hCll, &item) == PDU_STATUS_NOERROR && item != nullptr)
      PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(item));
    return true;
  }));
  ASSERT_EQ(m_rig.start(hCll, PDU_COPT_SENDRECV, {0x22, 0xF1, 0x90}, 1, &second), PDU_STATUS_NOERROR);
  ASSERT_TRUE(resultOf(second));
  // The third starts right after the second's result was read, while the second's own end may
  // still be queued unread.
  ASSERT_EQ(m_rig.start(hCll, PDU_COPT_SENDRECV, {0x22, 0xF1, 0x90}, 1, &third), PDU_STATUS_NOERROR);
  const auto events = m_rig.waitEnd(hCll, third);
  ASSERT_TRUE(DoipRig::finished(events, third));
  EXPECT_EQ(DoipRig::results(events).size(), 1u);
  // Every status of the second comes before the end of the third.
  const auto finishedSecond = std::find_if(events.begin(), events.end(), [&](const Event& e) {
    return e.type == PDU_IT_STATUS && e.hCop == second && e.status == PDU_COPST_FINISHED;
  });
  EXPECT_NE(finishedSecond, events.end());
  // Three primitives produce three diagnostic messages, so nothing was resent and none was lost.
  EXPECT_EQ(diagCount(), 3u);
}

TEST_F(DoIPEndToEnd, SecondaryResponseAddressGetsTheUridOfItsRow) {
  // The ECU answers from 0x1002, which is the secondary address of URID 7.
  const UNUM32 hCll = link({}, {{7, kEcu1, kEcu2}});
  ASSERT_EQ(PDUConnect(m_rig.hMod, hCll), PDU_STATUS_NOERROR);
  std::int64_t urid = -1;
  // The answer address kEcu2 appears only as the secondary address of row 7, so the reverse lookup
  // must resolve it to URID 7.
  ASSERT_TRUE(m_rig.module->udsLink(hCll)->channel().GetUridFromEcuAddr(kEcu2, urid));
  EXPECT_EQ(urid, 7);
}

TEST_F(DoIPEndToEnd, LinksShareOneConnectionPerTesterAddressAndCloseAfterTheDelay) {
  // Only the link that leaves last asks for a close delay.
  const UNUM32 a = link();
  // Links a and b keep the default tester address and so share one connection. Link c's own tester
  // address 0x0E01 forces a second connection.
  const UNUM32 b = link({{CP_DoIPConnectionCloseDelay, 200000}}, {{2, kEcu2}});
  const UNUM32 c = link({{CP_DoIPLogicalTesterAddress, 0x0E01}});
  ASSERT_EQ(PDUConnect(m_rig.hMod, a), PDU_STATUS_NOERROR);
  ASSERT_EQ(PDUConnect(m_rig.hMod, b), PDU_STATUS_NOERROR);
  ASSERT_EQ(PDUConnect(m_rig.hMod, c), PDU_STATUS_NOERROR);
  // Two accepted connections for three links: one shared by a and b, one for c.
  EXPECT_EQ(m_rig.sim.connectionsAccepted("gw"), 2u);
  const auto key = m_rig.module->udsLink(a)->channel().key();
  // The shared socket holds one reference per connected link on it.
  EXPECT_EQ(m_rig.doip().sockets.refCount(key), 2);
  EXPECT_EQ(DoipRig::results(request(b, {0x22, 0xF1, 0x90})).size(), 1u);

  ASSERT_EQ(PDUDisconnect(m_rig.hMod, a), PDU_STATUS_NOERROR);
  EXPECT_EQ(m_rig.doip().sockets.refCount(key), 1);
  // With a gone, b alone keeps the connection open and still gets its answer.
  EXPECT_EQ(DoipRig::results(request(b, {0x22, 0xF1, 0x90})).size(), 1u);
  ASSERT_EQ(PDUDisconnect(m_rig.hMod, b), PDU_STATUS_NOERROR);
  // The last user leaves: the connection waits for its close delay, then goes.
  EXPECT_EQ(m_rig.doip().sockets.refCount(key), 1);
  // While the delayed close is pending, the last reference stays held. After eventually sees it
  // drop to 0, the pending list must be empty as well.
  EXPECT_EQ(m_rig.module->pendingCloses(), 1u);
  EXPECT_TRUE(eventually([&] { return m_rig.doip().sockets.refCount(key) == 0; }));
  EXPECT_EQ(m_rig.module->pendingCloses(), 0u);
  // Connecting again opens a new connection.
  ASSERT_EQ(PDUConnect(m_rig.hMod, a), PDU_STATUS_NOERROR);
  // A new connection is accepted rather than the closed one being reused, bringing the total to
  // three.
  EXPECT_EQ(m_rig.sim.connectionsAccepted("gw"), 3u);
}

TEST_F(DoIPEndToEnd, TenLinksOnOneConnectionAllGetTheirAnswers) {
  // Ten ECUs behind the gateway, one link each (answers are told apart by ECU address).
  const std::string vin = kVin;
  // The links below address kGateway+1 through kGateway+10; the eight ECUs added here cover +3 to
  // +10.
  for (int i = 3; i <= 10; ++i) {
    doipsim::EcuConfig e;
    e.address = static_cast<std::uint16_t>(kGateway + i);
    e.dids[0xF190] = Bytes(vin.begin(), vin.end());
    m_rig.sim.addEcu("gw", e);
  }
  std::vector<UNUM32> links;
  for (int i = 0; i < 10; ++i) {
    links.push_back(link({}, {{static_cast<UNUM32>(i + 1), static_cast<std::uint16_t>(kGateway + 1 + i)}}));
    ASSERT_EQ(PDUConnect(m_rig.hMod, links.back()), PDU_STATUS_NOERROR);
  }
  // No link sets its own tester address, so all ten share one connection.
  EXPECT_EQ(m_rig.sim.connectionsAccepted("gw"), 1u);
  std::vector<std::pair<UNUM32, UNUM32>> started;
  // All thirty primitives are started before any end is awaited, so requests from different links
  // are in flight on the one connection together.
  for (int round = 0; round < 3; ++round) {
    for (UNUM32 h : links) {
      UNUM32 hCoP = 0;
      ASSERT_EQ(m_rig.start(h, PDU_COPT_SENDRECV, {0x22, 0xF1, 0x90}, 1, &hCoP), PDU_STATUS_NOERROR);
      started.emplace_back(h, hCoP);
    }
  }
  std::map<UNUM32, std::vector<Event>> byLink;
  // Ends are awaited in start order. Events are merged per link so each link's three results and
  // its lack of errors can be checked together.
  for (const auto& [h, c] : started) {
    auto events = m_rig.waitEnd(h, c);
    ASSERT_TRUE(DoipRig::finished(events, c)) << "link " << h;
    auto& all = byLink[h];
    all.insert(all.end(), events.begin(), events.end());
  }
  for (UNUM32 h : links) {
    EXPECT_EQ(DoipRig::results(byLink[h]).size(), 3u) << "link " << h;
    EXPECT_TRUE(DoipRig::errors(byLink[h]).empty()) << "link " << h;
  }
}

TEST_F(DoIPEndToEnd, ModuleDisconnectClosesADelayedConnectionAtOnce) {
  // A close delay of 60000000 far outlasts the test, so only the module disconnect can end the
  // pending close.
  const UNUM32 a = link({{CP_DoIPConnectionCloseDelay, 60000000}});
  ASSERT_EQ(PDUConnect(m_rig.hMod, a), PDU_STATUS_NOERROR);
  const auto key = m_rig.module->udsLink(a)->channel().key();
  ASSERT_EQ(PDUDisconnect(m_rig.hMod, a), PDU_STATUS_NOERROR);
  EXPECT_EQ(m_rig.module->pendingCloses(), 1u);
  // The module disconnect must drop the pending close and release the socket at once instead of
  // waiting out the delay.
  ASSERT_EQ(PDUModuleDisconnect(m_rig.hMod), PDU_STATUS_NOERROR);
  EXPECT_EQ(m_rig.module->pendingCloses(), 0u);
  EXPECT_EQ(m_rig.doip().sockets.refCount(key), 0);
}

// Diagnostic negative acknowledgements: code 5 (out of memory) is repeated
// CP_DoIPNumberOfRetries times, CP_DoIPRetryPeriod apart; other codes end the
// request at once.
struct NackCase {
  const char* name;
  std::uint16_t target;
  int nackCount;  // messages the ECU 0x1003 refuses; -1 every one
  // Value for CP_DoIPNumberOfRetries. A refused message goes out at most 1 + retries times, so 2
  // retries against endless refusals gives 3 sends.
  UNUM32 retries;
  UNUM32 expectedStatus;  // 0: the request is answered
  // Diagnostic messages counted by diagCount during the one request: the first send plus each
  // repeat.
  std::uint64_t expectedSends;
};

// Reuses DoIPEndToEnd's SetUp, TearDown and helpers for each NackCase.
class DoIPNack : public DoIPEndToEnd, public ::testing::WithParamInterface<NackCase> {};

TEST_P(DoIPNack, NegativeAcknowledgementIsRetriedThenAnsweredOrReported) {
  const NackCase& c = GetParam();
  // 0x1003 refuses with "out of memory"; 0x1FFF is unknown to the entity.
  ASSERT_EQ(m_rig.sim.command("ecu entity=gw la=0x1003 nack=5 nack-count=" + std::to_string(c.nackCount)), "ok");
  // A retry period of 20000 keeps repeats short, so the three-send cases finish quickly.
  const UNUM32 hCll = link({{CP_DoIPNumberOfRetries, c.retries}, {CP_DoIPRetryPeriod, 20000}}, {{1, c.target}});
  ASSERT_EQ(PDUConnect(m_rig.hMod, hCll), PDU_STATUS_NOERROR);
  // The baseline is taken after connect so that only this request's messages are counted.
  const std::uint64_t before = diagCount();
  const auto events = request(hCll, {0x22, 0xF1, 0x90});
  EXPECT_EQ(diagCount() - before, c.expectedSends);
  const auto errors = DoipRig::errors(events);
  const auto results = DoipRig::results(events);
  if (c.expectedStatus == 0) {
    EXPECT_TRUE(errors.empty());
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].data, vinAnswer());
    return;
  }
  // A failed case yields exactly one TX error, carrying the case's expected code in extra, and no
  // result.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].error, static_cast<T_PDU_ERR_EVT>(PDU_ERR_EVT_TX_ERROR));
  EXPECT_EQ(errors[0].extra, c.expectedStatus);
  EXPECT_TRUE(results.empty());
}

// Traced cases: TwiceThenAccepted is refused twice, repeats twice and is accepted on the 3rd send.
// TwiceWithOneRetryReported gets one repeat, is still refused on send 2 and reports 533.
// UnknownTargetAtOnce sends once despite 2 retries, reporting 531.
INSTANTIATE_TEST_SUITE_P(Cases, DoIPNack,
                         ::testing::Values(NackCase{"OutOfMemoryRetried", 0x1003, -1, 2, 533, 3},
                                           NackCase{"OutOfMemoryNoRetries", 0x1003, -1, 0, 533, 1},
                                           NackCase{"UnknownTargetAtOnce", 0x1FFF, -1, 2, 531, 1},
                                           NackCase{"TwiceThenAccepted", 0x1003, 2, 2, 0, 3},
                                           NackCase{"OnceThenAcceptedWithOneRetry", 0x1003, 1, 1, 0, 2},
                                           NackCase{"TwiceWithOneRetryReported", 0x1003, 2, 1, 533, 2}),
                         [](const ::testing::TestParamInfo<NackCase>& p) { return std::string(p.param.name); });

// Busy answers (0x7F 22 21, or 0x23): the ECU is busy for a number of
// requests, then answers. CP_RC21Handling 0 delivers the busy answer, 1 repeats
// within CP_RC21CompletionTimeout, 2 repeats without limit; the repeat waits
// CP_RC21RequestTime.
struct BusyCase {
  const char* name;
  int busy;     // busy answers before the real one
  UNUM32 code;  // 0x21 or 0x23
  UNUM32 handling;
  UNUM32 completionUs;
  Bytes8 answer;        // expected result (empty: none)
  UNUM32 error;         // expected error extra (0: none)
  std::uint64_t sends;  // requests that reach the ECU (0: at least one, not counted)
};

class DoIPBusy : public DoIPEndToEnd, public ::testing::WithParamInterface<BusyCase> {};

TEST_P(DoIPBusy, BusyAnswersAreRepeatedUntilTheAnswer) {
  const BusyCase& c = GetParam();
  ASSERT_EQ(m_rig.sim.command("ecu entity=gw la=0x1001 busy=" + std::to_string(c.busy) +
                              " busy-code=" + std::to_string(c.code)),
            "ok");
  // The busy code picks the RC21 or RC23 parameter family, so one test body covers both busy
  // answers.
  const bool rc21 = c.code == 0x21;
  const UNUM32 hCll = link({{rc21 ? CP_RC21Handling : CP_RC23Handling, c.handling},
                            {rc21 ? CP_RC21RequestTime : CP_RC23RequestTime, 20000},
                            {rc21 ? CP_RC21CompletionTimeout : CP_RC23CompletionTimeout, c.completionUs},
                            {CP_P3Phys, 0}});
  ASSERT_EQ(PDUConnect(m_rig.hMod, hCll), PDU_STATUS_NOERROR);
  const std::uint64_t before = diagCount();
  const auto events = request(hCll, {0x22, 0xF1, 0x90});
  const auto results = DoipRig::results(events);
  const auto errors = DoipRig::errors(events);
  // sends is 0 only for CompletionTimeoutEndsTheRepeats, where the number of repeats within 150000
  // depends on timing. At least two sends shows that at least one repeat happened.
  if (c.sends != 0) {
    EXPECT_EQ(diagCount() - before, c.sends);
  } else {
    EXPECT_GE(diagCount() - before, 2u);
  }
  if (c.answer.empty()) {
    EXPECT_TRUE(results.empty());
  } else {
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].data, c.answer);
  }
  if (c.error == 0) {
    EXPECT_TRUE(errors.empty());
  } else {
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].error, static_cast<T_PDU_ERR_EVT>(PDU_ERR_EVT_RX_TIMEOUT));
    EXPECT_EQ(errors[0].extra, c.error);
  }
}

// Traced cases: RepeatedWithoutLimit gets 3 busy answers, then the real one, so 4 sends.
// HandlingZeroDeliversTheBusyAnswer returns 7F 22 21 as the result after 1 send.
// CompletionTimeoutEndsTheRepeats stays busy far longer than 150000, giving no result and an RX
// timeout with extra 308.
INSTANTIATE_TEST_SUITE_P(
    Cases, DoIPBusy,
    ::testing::Values(BusyCase{"RepeatedWithoutLimit", 3, 0x21, 2, 0, vinAnswer(), 0, 4},
                      BusyCase{"RepeatedWithinTheCompletionTime", 2, 0x21, 1, 2000000, vinAnswer(), 0, 3},
                      BusyCase{"CompletionTimeoutEndsTheRepeats", 1000, 0x21, 1, 150000, {}, 308, 0},
                      BusyCase{"HandlingZeroDeliversTheBusyAnswer", 1, 0x21, 0, 0, {0x7F, 0x22, 0x21}, 0, 1},
                      BusyCase{"NotYetCompleteRepeated", 2, 0x23, 2, 0, vinAnswer(), 0, 3}),
    [](const ::testing::TestParamInfo<BusyCase>& p) { return std::string(p.param.name); });

TEST_F(DoIPEndToEnd, ResponsePendingExtendsTheWaitUntilTheAnswer) {
  // Four pending answers 60 apart keep the final answer back for about 240, well past P6Max 100000
  // µs. The test passes only if each pending answer extends the wait under RC78 handling 2.
  m_rig.sim.command("ecu entity=gw la=0x1001 pending=4 pending-interval=60");
  // P6Max alone would run out long before the answer.
  const UNUM32 hCll = link({{CP_P6Max, 100000}, {CP_P6Star, 500000}, {CP_RC78Handling, 2}});
  ASSERT_EQ(PDUConnect(m_rig.hMod, hCll), PDU_STATUS_NOERROR);
  const auto events = request(hCll, {0x22, 0xF1, 0x90});
  const auto results = DoipRig::results(events);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].data, vinAnswer());
  EXPECT_TRUE(DoipRig::errors(events).empty());
}

TEST_F(DoIPEndToEnd, ResponsePendingBeyondItsCompletionTimeoutFails) {
  // Twenty pending answers 20 apart span about 400. That exceeds RC78CompletionTimeout 100000
  // under handling 1, while each single gap stays far inside P6Star 500000, so only the completion
  // timeout can end it.
  m_rig.sim.command("ecu entity=gw la=0x1001 pending=20 pending-interval=20");
  const UNUM32 hCll = link({{CP_P6Star, 500000}, {CP_RC78Handling, 1}, {CP_RC78CompletionTimeout, 100000}});
  ASSERT_EQ(PDUConnect(m_rig.hMod, hCll), PDU_STATUS_NOERROR);
  const auto events = request(hCll, {0x22, 0xF1, 0x90});
  const auto errors = DoipRig::errors(events);
  // Only the first error is checked; further errors may follow it.
  ASSERT_GE(errors.size(), 1u);
  EXPECT_EQ(errors[0].error, static_cast<T_PDU_ERR_EVT>(PDU_ERR_EVT_RX_TIMEOUT));
  EXPECT_EQ(errors[0].extra, 308u);
}

TEST_F(DoIPEndToEnd, FunctionalRequestCollectsTheAnswersOfBothEcus) {
  // Address mode 2 with both rows. P6Max 300000 leaves both ECUs time to answer within one
  // primitive.
  const UNUM32 hCll = link({{CP_RequestAddrMode, 2}, {CP_P6Max, 300000}}, {{1, kEcu1}, {2, kEcu2}});
  ASSERT_EQ(PDUConnect(m_rig.hMod, hCll), PDU_STATUS_NOERROR);
  const auto events = request(hCll, {0x22, 0xF1, 0x90}, -2);
  const auto results = DoipRig::results(events);
  ASSERT_EQ(results.size(), 2u);
  std::set<UNUM32> urids;
  for (const Event& r : results) {
    EXPECT_EQ(r.data, vinAnswer());
    urids.insert(r.urid);
  }
  // Both URIDs must appear, showing that each answer was mapped back to its own row.
  EXPECT_EQ(urids, (std::set<UNUM32>{1, 2}));
  EXPECT_TRUE(DoipRig::errors(events).empty());
}

TEST_F(DoIPEndToEnd, SessionControlAnswerChangesTheTiming) {
  const UNUM32 hCll = link({{CP_ModifyTiming, 1}, {CP_NetworkTransmissionTime, 0}});
  ASSERT_EQ(PDUConnect(m_rig.hMod, hCll), PDU_STATUS_NOERROR);
  const auto events = request(hCll, {0x10, 0x01});
  const auto results = DoipRig::results(events);
  ASSERT_EQ(results.size(), 2u);
  // Timing bytes traced: 0x0032 = 50 ms P2 and 0x01F4 = 500 × 10 ms P2*. The link stores them as
  // P6Max 50000 and P6Star 5000000, as checked below.
  EXPECT_EQ(results[0].data, (Bytes8{0x50, 0x01, 0x00, 0x32, 0x01, 0xF4}));
  EXPECT_EQ(results[0].rxFlag, (Bytes8{0x00, 0x00, 0x00, 0x00}));
  // The timing change is reported by a result item flagged 0x20000 without data.
  EXPECT_TRUE(results[1].data.empty());
  // Flag 0x20000 appears as bytes 00 02 00 00, most significant byte first.
  EXPECT_EQ(results[1].rxFlag, (Bytes8{0x00, 0x02, 0x00, 0x00}));
  // Checked both through the parameter interface and in the link's own params, so the two views
  // must agree.
  EXPECT_EQ(m_rig.getNumeric(hCll, CP_P6Max), 50000u);
  EXPECT_EQ(m_rig.getNumeric(hCll, CP_P6Star), 5000000u);
  const auto link = m_rig.module->udsLink(hCll);
  EXPECT_EQ(link->params().p6Max, 50000u);
}

TEST_F(DoIPEndToEnd, TesterPresentGoesOutAtItsPeriodAfterStartCommunication) {
  const UNUM32 hCll = link({{CP_TesterPresentTime, 50000}});
  ASSERT_EQ(PDUConnect(m_rig.hMod, hCll), PDU_STATUS_NOERROR);
  // Connecting alone sends no tester present; only START_COMM does.
  EXPECT_EQ(m_rig.sim.testerPresentCount("gw"), 0u);
  UNUM32 hCoP = 0;
  ASSERT_EQ(m_rig.start(hCll, PDU_COPT_STARTCOMM, {}, 0, &hCoP), PDU_STATUS_NOERROR);
  ASSERT_TRUE(DoipRig::finished(m_rig.waitEnd(hCll, hCoP), hCoP));
  // At least three tester presents must arrive with a 50000 period.
  EXPECT_TRUE(eventually([&] { return m_rig.sim.testerPresentCount("gw") >= 3; }));
  // Requests still work between tester presents.
  EXPECT_EQ(DoipRig::results(request(hCll, {0x22, 0xF1, 0x90})).size(), 1u);
  UNUM32 stop = 0;
  ASSERT_EQ(m_rig.start(hCll, PDU_COPT_STOPCOMM, {}, 0, &stop), PDU_STATUS_NOERROR);
  ASSERT_TRUE(DoipRig::finished(m_rig.waitEnd(hCll, stop), stop));
  EXPECT_EQ(m_rig.module->udsLink(hCll)->commState(), 1);
}

TEST_F(DoIPEndToEnd, PhysicalTesterPresentWithUnexpectedAnswerIsALinkError) {
  // Tester present is sent physically and expects a response. The simulator answers 3E 00 with 7F
  // 3E 12, the bytes configured as the expected negative response.
  const UNUM32 hCll = link({{CP_TesterPresentTime, 30000}, {CP_TesterPresentAddrMode, 0}, {CP_TesterPresentReqRsp, 1}});
  ASSERT_EQ(m_rig.setBytes(hCll, CP_TesterPresentMessage, {0x3E, 0x00}), PDU_STATUS_NOERROR);
  ASSERT_EQ(m_rig.setBytes(hCll, CP_TesterPresentExpPosResp, {0x7E, 0x00}), PDU_STATUS_NOERROR);
  ASSERT_EQ(m_rig.setBytes(hCll, CP_TesterPresentExpNegResp, {0x7F, 0x3E, 0x12}), PDU_STATUS_NOERROR);
  m_rig.sim.command("ecu entity=gw la=0x1001 reply.3E00=7F3E12");
  ASSERT_EQ(PDUConnect(m_rig.hMod, hCll), PDU_STATUS_NOERROR);
  UNUM32 hCoP = 0;
  ASSERT_EQ(m_rig.start(hCll, PDU_COPT_STARTCOMM, {}, 0, &hCoP), PDU_STATUS_NOERROR);
  ASSERT_TRUE(DoipRig::finished(m_rig.waitEnd(hCll, hCoP), hCoP));
  std::vector<Event> seen;
  // A tester present error belongs to no primitive, so there is no end to wait for. Events are
  // drained repeatedly and accumulated until an error shows up.
  ASSERT_TRUE(eventually([&] {
    auto more = m_rig.drain(hCll);
    seen.insert(seen.end(), more.begin(), more.end());
    return !DoipRig::errors(seen).empty();
  }));
  const auto errors = DoipRig::errors(seen);
  EXPECT_EQ(errors[0].error, static_cast<T_PDU_ERR_EVT>(PDU_ERR_EVT_TESTER_PRESENT_ERROR));
  EXPECT_EQ(errors[0].extra, 373u);
  // The error is raised on the link itself, so it carries no primitive handle.
  EXPECT_EQ(errors[0].hCop, PDU_HANDLE_UNDEF);
}

TEST_F(DoIPEndToEnd, GroupedLinksShareOneTesterPresent) {
  // Both links use the same period and the grouping flag.
  const std::vector<std::pair<UNUM32, UNUM32>> params{{CP_TesterPresentTime, 40000}, {CPM_QB_TesterPresentGrouping, 1}};
  const UNUM32 a = link(params);
  const UNUM32 b = link(params, {{2, kEcu2}});
  for (UNUM32 h : {a, b}) {
    ASSERT_EQ(PDUConnect(m_rig.hMod, h), PDU_STATUS_NOERROR);
    UNUM32 hCoP = 0;
    ASSERT_EQ(m_rig.start(h, PDU_COPT_STARTCOMM, {}, 0, &hCoP), PDU_STATUS_NOERROR);
    ASSERT_TRUE(DoipRig::finished(m_rig.waitEnd(h, hCoP), hCoP));
  }
  const auto la = m_rig.module->udsLink(a);
  const auto lb = m_rig.module->udsLink(b);
  EXPECT_FALSE(la->groupKey().empty());
  // An equal, non-empty group key puts both links into one shared tester present group.
  EXPECT_EQ(la->groupKey(), lb->groupKey());
  EXPECT_EQ(m_rig.doip().testerPresentGroups.groupCount(), 1u);
  EXPECT_TRUE(eventually([&] { return m_rig.sim.testerPresentCount("gw") >= 3; }));
  ASSERT_EQ(PDUDisconnect(m_rig.hMod, a), PDU_STATUS_NOERROR);
  ASSERT_EQ(PDUDisconnect(m_rig.hMod, b), PDU_STATUS_NOERROR);
  // The group must disappear once its last member disconnects; eventually allows the removal to
  // lag behind the disconnect.
  EXPECT_TRUE(eventually([&] { return m_rig.doip().testerPresentGroups.groupCount() == 0; }));
}

TEST_F(DoIPEndToEnd, RoutingActivationRefusedFailsTheConnectWithAnInitError) {
  // The simulator refuses routing activation from source 0x0E05 with code 0x06, and this link uses
  // that tester address.
  m_rig.sim.command("routing entity=gw source=0x0E05 code=0x06");
  const UNUM32 hCll = link({{CP_DoIPLogicalTesterAddress, 0x0E05}});
  // The refused connect returns 0xB1, queues one INIT_ERROR event on the link and leaves no socket
  // open.
  EXPECT_EQ(PDUConnect(m_rig.hMod, hCll), static_cast<T_PDU_ERROR>(0xB1));
  const auto events = m_rig.drain(hCll);
  const auto errors = DoipRig::errors(events);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].error, static_cast<T_PDU_ERR_EVT>(PDU_ERR_EVT_INIT_ERROR));
  EXPECT_EQ(m_rig.doip().sockets.openCount(), 0u);
}

TEST_F(DoIPEndToEnd, UnknownGatewayAddressFailsTheConnect) {
  const UNUM32 hCll = link({{CP_DoIPLogicalGatewayAddress, 0x2000}});
  // Gateway address 0x2000 differs from the entity's, and the connect returns 0x11.
  EXPECT_EQ(PDUConnect(m_rig.hMod, hCll), static_cast<T_PDU_ERROR>(0x11));
}

// ---- Faults ------------------------------------------------------------------

TEST_F(DoIPEndToEnd, ConnectionDroppedWithAMessagePendingEndsThePrimitiveWithAnError) {
  // A 5000000 acknowledge timeout ensures the dropped connection, not the timeout, ends the
  // primitive.
  const UNUM32 hCll = link({{CP_DoIPDiagnosticAckTimeout, 5000000}});
  ASSERT_EQ(PDUConnect(m_rig.hMod, hCll), PDU_STATUS_NOERROR);
  // The fault is armed after connect, so routing activation still succeeds and only the request
  // meets it.
  m_rig.sim.command("fault entity=gw kind=close on=0x8001");
  UNUM32 hCoP = 0;
  ASSERT_EQ(m_rig.start(hCll, PDU_COPT_SENDRECV, {0x22, 0xF1, 0x90}, 1, &hCoP), PDU_STATUS_NOERROR);
  const auto events = m_rig.waitEnd(hCll, hCoP);
  ASSERT_TRUE(DoipRig::finished(events, hCoP));
  const auto errors = DoipRig::errors(events);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].error, static_cast<T_PDU_ERR_EVT>(PDU_ERR_EVT_LOST_COMM_TO_VCI));
  // The module is reported lost; the channel is not left waiting.
  EXPECT_TRUE(eventually([&] { return m_rig.module->status() == PDU_MODST_NOT_READY; }));
  // The channel's transmit state is back to idle rather than still waiting for an acknowledge.
  EXPECT_EQ(m_rig.module->udsLink(hCll)->channel().txState(), DOIP_TX_IDLE);
  // A further request fails at once instead of hanging.
  UNUM32 next = 0;
  // Starting still succeeds; the failure arrives as an error event before the end.
  ASSERT_EQ(m_rig.start(hCll, PDU_COPT_SENDRECV, {0x22, 0xF1, 0x90}, 1, &next), PDU_STATUS_NOERROR);
  const auto more = m_rig.waitEnd(hCll, next);
  EXPECT_TRUE(DoipRig::finished(more, next));
  EXPECT_FALSE(DoipRig::errors(more).empty());
  // Disconnecting the lost module takes it out of the table.
  EXPECT_EQ(PDUModuleDisconnect(m_rig.hMod), PDU_STATUS_NOERROR);
  // The module table no longer holds the lost module once it is disconnected.
  CModuleManager* mm = CPduApi::current()->moduleManager();
  EXPECT_EQ(mm->getModule(m_rig.hMod), nullptr);
}

TEST_F(DoIPEndToEnd, NoAcknowledgementEndsThePrimitiveAfterTheAckTimeout) {
  // Without an acknowledge, the request ends after 100000 with a TX error whose extra is 520.
  const UNUM32 hCll = link({{CP_DoIPDiagnosticAckTimeout, 100000}});
  ASSERT_EQ(PDUConnect(m_rig.hMod, hCll), PDU_STATUS_NOERROR);
  m_rig.sim.command("fault entity=gw kind=noack on=0x8001");
  const auto events = request(hCll, {0x22, 0xF1, 0x90});
  const auto errors = DoipRig::errors(events);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].error, static_cast<T_PDU_ERR_EVT>(PDU_ERR_EVT_TX_ERROR));
  EXPECT_EQ(errors[0].extra, 520u);
  // The next request goes through.
  EXPECT_EQ(DoipRig::results(request(hCll, {0x22, 0xF1, 0x90})).size(), 1u);
}

TEST_F(DoIPEndToEnd, NoAnswerEndsThePrimitiveAfterP6Max) {
  // The ECU's delay of 400 outlasts P6Max 50000, so the request ends with an RX timeout whose
  // extra is 307.
  m_rig.sim.command("ecu entity=gw la=0x1001 delay=400");
  const UNUM32 hCll = link({{CP_P6Max, 50000}});
  ASSERT_EQ(PDUConnect(m_rig.hMod, hCll), PDU_STATUS_NOERROR);
  const auto events = request(hCll, {0x22, 0xF1, 0x90});
  const auto errors = DoipRig::errors(events);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].error, static_cast<T_PDU_ERR_EVT>(PDU_ERR_EVT_RX_TIMEOUT));
  EXPECT_EQ(errors[0].extra, 307u);
}

TEST_F(DoIPEndToEnd, EntityThatDisappearsLeavesTheModuleLost) {
  const UNUM32 hCll = link();
  ASSERT_EQ(PDUConnect(m_rig.hMod, hCll), PDU_STATUS_NOERROR);
  EXPECT_TRUE(m_rig.module->devicePresent());
  // Removing the rig's entity record makes devicePresent false at once, while the NOT_READY status
  // is awaited.
  EXPECT_TRUE(m_rig.module->removeEntity(*m_rig.record));
  EXPECT_FALSE(m_rig.module->devicePresent());
  EXPECT_TRUE(eventually([&] { return m_rig.module->status() == PDU_MODST_NOT_READY; }));
  EXPECT_TRUE(m_rig.module->connectionLost());
  // A lost module can still be disconnected, which removes it from the module table.
  EXPECT_EQ(PDUModuleDisconnect(m_rig.hMod), PDU_STATUS_NOERROR);
  EXPECT_EQ(CPduApi::current()->moduleManager()->getModule(m_rig.hMod), nullptr);
}

TEST_F(DoIPEndToEnd, CancelOfARunningRequestFreesTheLink) {
  // The ECU delay keeps the request running long enough to be cancelled.
  m_rig.sim.command("ecu entity=gw la=0x1001 delay=300");
  const UNUM32 hCll = link();
  ASSERT_EQ(PDUConnect(m_rig.hMod, hCll), PDU_STATUS_NOERROR);
  UNUM32 hCoP = 0;
  ASSERT_EQ(m_rig.start(hCll, PDU_COPT_SENDRECV, {0x22, 0xF1, 0x90}, 1, &hCoP), PDU_STATUS_NOERROR);
  // Waiting until the simulator has received the message makes the cancel hit a request already
  // sent, not one still queued.
  ASSERT_TRUE(eventually([&] { return diagCount() >= 1; }));
  EXPECT_EQ(PDUCancelComPrimitive(m_rig.hMod, hCll, hCoP), PDU_STATUS_NOERROR);
  const auto events = m_rig.waitEnd(hCll, hCoP);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().status, static_cast<T_PDU_STATUS>(PDU_COPST_CANCELLED));
  // A following request is answered, showing that the cancel released the link.
  EXPECT_EQ(DoipRig::results(request(hCll, {0x22, 0xF1, 0x90})).size(), 1u);
}

TEST_F(DoIPEndToEnd, IoctlsOfADisconnectedModule) {
  // All three ioctls below run on a disconnected module.
  ASSERT_EQ(PDUModuleDisconnect(m_rig.hMod), PDU_STATUS_NOERROR);
  PDU_DATA_ITEM* out = nullptr;
  // Mirror mode needs a connected module.
  EXPECT_EQ(PDUIoCtl(m_rig.hMod, PDU_HANDLE_UNDEF, PDU_IOCTL_ENABLE_MIRRORMODE, nullptr, &out),
            static_cast<T_PDU_ERROR>(PDU_ERR_MODULE_NOT_CONNECTED));
  // Entity status is served without a connection; an unknown logical address is refused.
  PDU_IO_ENTITY_ADDRESS_DATA address{0x2222, 500};
  // Logical address 0x2222 is unknown to the simulator, with a wait of 500.
  PDU_DATA_ITEM in{PDU_IT_IO_ENTITY_ADDRESS, &address};
  EXPECT_EQ(PDUIoCtl(m_rig.hMod, PDU_HANDLE_UNDEF, PDU_IOCTL_GET_ENTITY_STATUS, &in, &out),
            static_cast<T_PDU_ERROR>(PDU_ERR_COMM_PC_TO_VCI_FAILED));
  // With no input item, the call is refused as invalid parameters.
  EXPECT_EQ(PDUIoCtl(m_rig.hMod, PDU_HANDLE_UNDEF, PDU_IOCTL_GET_ENTITY_STATUS, nullptr, &out),
            static_cast<T_PDU_ERROR>(PDU_ERR_INVALID_PARAMETERS));
}

// Entity status and power mode through PDUIoCtl: what the entity answers over
// UDP, on a connected module (with one TCP connection open) and on one that is
// not; a generic header NACK and no answer at all.
struct UdpIoctlCase {
  const char* name;
  bool moduleConnected;
  const char* fault;  // simulator fault on both requests, or nullptr
  T_PDU_ERROR statusResult;
  std::vector<UNUM32> status;  // expected entity status values (empty: no item)
  T_PDU_ERROR powerResult;
  std::optional<UNUM32> powerMode;  // expected power mode (none: no item)
};

class DoIPUdpIoctl : public DoIPEndToEnd, public ::testing::WithParamInterface<UdpIoctlCase> {};

TEST_P(DoIPUdpIoctl, EntityStatusAndPowerMode) {
  const UdpIoctlCase& c = GetParam();
  if (c.moduleConnected) {
    ASSERT_EQ(PDUConnect(m_rig.hMod, link()), PDU_STATUS_NOERROR);
  } else {
    ASSERT_EQ(PDUModuleDisconnect(m_rig.hMod), PDU_STATUS_NOERROR);
  }
  if (c.fault) {
    for (const char* type : {"0x4001", "0x4003"})
      ASSERT_EQ(m_rig.sim.command(std::string("fault entity=gw ") + c.fault + " on=" + type), "ok");
  }
  // Answers have time to spare on a loaded machine; silence costs a short wait.
  const bool silent = c.fault && std::string(c.fault).find("silent") != std::string::npos;
  // Answering cases get 5000 to spare; the silent case waits only 300 before failing.
  PDU_IO_ENTITY_ADDRESS_DATA address{kGateway, silent ? 300u : 5000u};
  PDU_DATA_ITEM in{PDU_IT_IO_ENTITY_ADDRESS, &address};

  PDU_DATA_ITEM* out = nullptr;
  EXPECT_EQ(PDUIoCtl(m_rig.hMod, PDU_HANDLE_UNDEF, PDU_IOCTL_GET_ENTITY_STATUS, &in, &out), c.statusResult);
  if (c.status.empty()) {
    EXPECT_EQ(out, nullptr);
  } else {
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->ItemType, static_cast<T_PDU_IT>(PDU_IT_IO_ENTITY_STATUS));
    const auto* d = static_cast<const PDU_IO_ENTITY_STATUS_DATA*>(out->pData);
    // Field order matches SetUp: nodeType 1, maxSockets 3, open TCP clients, maxDataSize 0x4000.
    EXPECT_EQ((std::vector<UNUM32>{d->EntityType, d->TcpClientsMax, d->TcpClients, d->MaxDataSize}), c.status);
  }
  // Any returned item is destroyed, including after a failed call.
  if (out) PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(out));

  out = nullptr;
  EXPECT_EQ(PDUIoCtl(m_rig.hMod, PDU_HANDLE_UNDEF, PDU_IOCTL_GET_DIAGNOSTIC_POWER_MODE, &in, &out), c.powerResult);
  if (!c.powerMode) {
    EXPECT_EQ(out, nullptr);
  } else {
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->ItemType, static_cast<T_PDU_IT>(PDU_IT_IO_UNUM32));
    EXPECT_EQ(*static_cast<const UNUM32*>(out->pData), *c.powerMode);
  }
  if (out) PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(out));
  // Exactly one request of each kind reaches the entity, even when it stays silent.
  EXPECT_EQ(m_rig.sim.count("gw", doip::PayloadType::EntityStatusRequest), 1u);
  EXPECT_EQ(m_rig.sim.count("gw", doip::PayloadType::PowerModeRequest), 1u);
}

// A connected module reports 1 TCP client, the link's own connection; a disconnected one reports
// 0. NoAnswer returns 0xBC for both calls and no items.
INSTANTIATE_TEST_SUITE_P(
    Cases, DoIPUdpIoctl,
    ::testing::Values(
        UdpIoctlCase{"ConnectedModule", true, nullptr, PDU_STATUS_NOERROR, {1, 3, 1, 0x4000}, PDU_STATUS_NOERROR, 6},
        UdpIoctlCase{
            "ModuleNotConnected", false, nullptr, PDU_STATUS_NOERROR, {1, 3, 0, 0x4000}, PDU_STATUS_NOERROR, 6},
        // A NACK fails the entity status; the power mode reads as 2 (not ready).
        UdpIoctlCase{"GenericNack", true, "kind=nack code=1", PDU_ERR_FCT_FAILED, {}, PDU_STATUS_NOERROR, 2},
        UdpIoctlCase{"NoAnswer",
                     true,
                     "kind=silent",
                     static_cast<T_PDU_ERROR>(0xBC),
                     {},
                     static_cast<T_PDU_ERROR>(0xBC),
                     std::nullopt}),
    [](const ::testing::TestParamInfo<UdpIoctlCase>& p) { return std::string(p.param.name); });

TEST_F(DoIPEndToEnd, ModuleDataNamesTheEntity) {
  PDU_MODULE_ITEM* items = nullptr;
  ASSERT_EQ(PDUGetModuleIds(&items), PDU_STATUS_NOERROR);
  bool found = false;
  // Walks the module list looking for the rig's module; entries for other modules are skipped.
  for (UNUM32 i = 0; i < items->NumEntries; ++i) {
    const PDU_MODULE_DATA& d = items->pModuleData[i];
    if (d.hMod != m_rig.hMod) continue;
    found = true;
    EXPECT_EQ(d.ModuleTypeId, 6u);
    EXPECT_STREQ(d.pVendorModuleName, "Type='MVCI_ISO_13400_DoIP_Entity' EID='00:1A:2B:3C:4D:5E'");
    EXPECT_EQ(std::string(d.pVendorAdditionalInfo),
              "LA='0x1000' IP='127.0.0.1' VIN='KR7SIMVIN00000001' GroupID='00:1A:2B:3C:4D:5F' ");
  }
  EXPECT_TRUE(found);
  // The whole module list is freed with one PDUDestroyItem call.
  PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(items));
}

}  // namespace
}  // namespace kr7::test
