// The DoIP TCP socket against the vehicle simulator on loopback: routing
// activation outcomes, acknowledged diagnostic messages, alive check, and
// what a misbehaving entity does to the connection.
#include <gtest/gtest.h>

#include <atomic>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "pduapi/doip/CDoIPSocket.h"
#include "pduapi/doip/wire/DoIPErrors.h"
#include "tools/doipsim/DoipSimulator.h"

namespace kr7 {
namespace {

using doipsim::DoipSimulator;
namespace PT = doip::PayloadType;

constexpr std::uint16_t kTester = 0x0E00;
constexpr std::uint16_t kEcu1 = 0x1001;
constexpr std::uint16_t kEcu2 = 0x1002;
// The socket's timeouts are in microseconds, so this is 0.3 s.
constexpr std::uint64_t kRoutingTimeoutUs = 300000;

// Waits (bounded) until pred holds.
template <typename Pred>
bool eventually(Pred pred, int ms = 3000) {
  // Checks every 5 ms, ms / 5 times (600 for the default 3000), and tests pred once more after the
  // last sleep.
  for (int i = 0; i < ms / 5; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

// Collects what a socket hands to one channel and to the completion callback.
struct Channel {
  // m guards the vectors and the counter; cv wakes the test thread whenever a callback adds
  // something.
  std::mutex m;
  std::condition_variable cv;
  std::vector<RxMessagePtr> received;
  std::vector<RxMessagePtr> acks;
  int timeouts = 0;

  // Every message the socket hands to a registered channel is appended to received.
  CDoIPSocket::RxIndicationCB indication() {
    return [this](const RxMessagePtr& msg) {
      std::lock_guard lock(m);
      received.push_back(msg);
      cv.notify_all();
    };
  }
  CDoIPSocket::MsgDoneCB done() {
    // A null ack means the acknowledgement timed out, so it is counted in timeouts instead of
    // stored.
    return [this](void*, const RxMessagePtr& ack) {
      std::lock_guard lock(m);
      if (ack)
        acks.push_back(ack);
      else
        ++timeouts;
      cv.notify_all();
    };
  }
  bool waitReceived(std::size_t n) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, std::chrono::seconds(3), [&] { return received.size() >= n; });
  }
  bool waitDone(std::size_t n) {
    std::unique_lock lock(m);
    // One completion is either an ack or a timeout, so the wait counts both.
    return cv.wait_for(lock, std::chrono::seconds(3), [&] { return acks.size() + timeouts >= n; });
  }
  Bytes data(std::size_t i) {
    std::lock_guard lock(m);
    // at() throws if message i has not arrived, and the cast assumes a diagnostic message.
    return static_cast<const CDiagnosticRxMsg&>(*received.at(i)).getUserData();
  }
};

class DoIPSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(m_sim.command("entity name=gw address=127.0.0.1 tcp=0 udp=0 la=0x1000 vin=KR7SIMVIN00000042"), "ok");
    ASSERT_EQ(m_sim.command("ecu entity=gw la=0x1001 did.F190=ascii:KR7SIMVIN00000042 p2=50 p2star=500"), "ok");
    ASSERT_EQ(m_sim.command("ecu entity=gw la=0x1002 did.F190=ascii:KR7SIMVIN00000042 pending=3"), "ok");
    std::string why;
    ASSERT_TRUE(m_sim.start(&why)) << why;
  }

  std::unique_ptr<CDoIPSocket> connect(std::uint16_t tester = kTester, std::uint8_t version = 2) {
    // Every socket targets the simulator entity gw on loopback, at the TCP port the simulator
    // reports.
    auto s = std::make_unique<CDoIPSocket>(tester, 0, doip::IpAddress::v4(127, 0, 0, 1), version, m_sim.tcpPort("gw"));
    EXPECT_TRUE(s->CreateSocket());
    EXPECT_TRUE(s->Connect(2000));
    EXPECT_TRUE(s->startReceiving());
    return s;
  }
  std::unique_ptr<CDoIPSocket> activated(Channel* ch = nullptr) {
    auto s = connect();
    EXPECT_EQ(s->routingActivation(kRoutingTimeoutUs, 0), 0u);
    if (ch) {
      // Registering for both ECU addresses lets one Channel collect answers from either ECU, as
      // the functional request test needs.
      s->registerDoIPChannelRxIndicationCB({kTester, kEcu1}, ch, ch->indication());
      s->registerDoIPChannelRxIndicationCB({kTester, kEcu2}, ch, ch->indication());
    }
    return s;
  }
  static std::shared_ptr<CDiagnosticTxMsg> request(std::uint16_t target, Bytes data) {
    return std::make_shared<CDiagnosticTxMsg>(kTester, target, std::move(data));
  }

  DoipSimulator m_sim;
};

// ---------------------------------------------------------------------------
struct RoutingCase {
  // The simulator answers routing requests from the given tester with this code, or "none" for no
  // answer at all.
  const char* code;  // routing code the simulator answers, or "none"
  std::uint32_t result;
};

TEST_F(DoIPSocketTest, RoutingActivationEveryResponseCode) {
  // Only 0x10 succeeds, 0x04 maps to its own error, and 0xE0 gives a separate no-resources marker.
  // Every other code, unknown 0x42 and no answer all give the general failure.
  const RoutingCase cases[] = {
      {"0x10", doip::kOk},
      {"0x04", doip::kErrRoutingActivationAuthFailed},
      {"0xE0", doip::kRoutingNoResourcesMarker},
      {"0x00", doip::kErrRoutingActivationFailed},
      {"0x01", doip::kErrRoutingActivationFailed},
      {"0x02", doip::kErrRoutingActivationFailed},
      {"0x03", doip::kErrRoutingActivationFailed},
      {"0x05", doip::kErrRoutingActivationFailed},
      {"0x06", doip::kErrRoutingActivationFailed},
      {"0x07", doip::kErrRoutingActivationFailed},
      {"0x11", doip::kErrRoutingActivationFailed},
      {"0x42", doip::kErrRoutingActivationFailed},
      {"none", doip::kErrRoutingActivationFailed},
  };
  // tester is incremented before use, so the 26 runs use 0x0E11 up to 0x0E2A, each with its own
  // routing rule in the simulator.
  std::uint16_t tester = 0x0E10;
  for (const auto& c : cases) {
    for (const std::uint8_t version : {1, 2}) {
      ++tester;
      ASSERT_EQ(m_sim.command("routing entity=gw source=" + std::to_string(tester) + " code=" + c.code), "ok");
      auto s = connect(tester, version);
      // A third of the usual timeout (100000 µs) keeps the "none" cases short.
      EXPECT_EQ(s->routingActivation(kRoutingTimeoutUs / 3, 0), c.result) << c.code << " version " << int(version);
      // Routing counts as active only when the result is kOk.
      EXPECT_EQ(s->isRoutingActive(), c.result == doip::kOk) << c.code;
    }
  }
}

TEST_F(DoIPSocketTest, ConfirmationRequiredIsRetriedThenFails) {
  ASSERT_EQ(m_sim.command("routing entity=gw source=0x0E20 code=0x11"), "ok");
  auto s = connect(0x0E20);
  const auto before = m_sim.count("gw", PT::RoutingActivationRequest);
  // Code 0x11 asks for confirmation. With a retry count of 2 the socket sends 1 + 2 = 3 requests
  // and then fails.
  EXPECT_EQ(s->routingActivation(20000, 2), doip::kErrRoutingActivationFailed);
  EXPECT_EQ(m_sim.count("gw", PT::RoutingActivationRequest) - before, 3u);
}

TEST_F(DoIPSocketTest, GenericNackDuringRoutingActivationFails) {
  // A generic NACK with code 3 in answer to the routing request (0x0005) ends the activation with
  // the general failure.
  ASSERT_EQ(m_sim.command("fault entity=gw kind=nack code=3 on=0x0005"), "ok");
  auto s = connect();
  EXPECT_EQ(s->routingActivation(kRoutingTimeoutUs, 0), doip::kErrRoutingActivationFailed);
}

// ---------------------------------------------------------------------------
TEST_F(DoIPSocketTest, DiagnosticRequestIsAcknowledgedAndAnswered) {
  Channel ch;
  auto s = activated(&ch);
  // 0 means the message went out. The completion callback then gets the DiagnosticAck, and the
  // answer comes through the channel.
  EXPECT_EQ(s->sendDiagnosticMessage(request(kEcu1, {0x22, 0xF1, 0x90}), 1000000, ch.done(), &ch), 0);
  ASSERT_TRUE(ch.waitDone(1));
  ASSERT_EQ(ch.acks.size(), 1u);
  EXPECT_EQ(ch.acks[0]->GetPayloadType(), PT::DiagnosticAck);
  ASSERT_TRUE(ch.waitReceived(1));
  // The expected VIN is the ECU's configured DID F190.
  const Bytes vin = {'K', 'R', '7', 'S', 'I', 'M', 'V', 'I', 'N', '0', '0', '0', '0', '0', '0', '4', '2'};
  Bytes expected = {0x62, 0xF1, 0x90};
  expected.insert(expected.end(), vin.begin(), vin.end());
  EXPECT_EQ(ch.data(0), expected);

  // Session control answers with the ECU's timing.
  EXPECT_EQ(s->sendDiagnosticMessage(request(kEcu1, {0x10, 0x03}), 1000000, ch.done(), &ch), 0);
  ASSERT_TRUE(ch.waitReceived(2));
  // 0x50 0x03 confirms the session, followed by p2=50 and p2star=500 as 16-bit big-endian numbers
  // (0x0032 and 0x01F4).
  EXPECT_EQ(ch.data(1), (Bytes{0x50, 0x03, 0x00, 0x32, 0x01, 0xF4}));
}

TEST_F(DoIPSocketTest, ResponsePendingComesBeforeTheAnswer) {
  Channel ch;
  auto s = activated(&ch);
  EXPECT_EQ(s->sendDiagnosticMessage(request(kEcu2, {0x22, 0xF1, 0x90}), 1000000, ch.done(), &ch), 0);
  // ECU 0x1002 is configured with pending=3, so three 7F 22 78 answers come before the positive
  // 0x62 answer.
  ASSERT_TRUE(ch.waitReceived(4));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ch.data(i), (Bytes{0x7F, 0x22, 0x78})) << i;
  EXPECT_EQ(ch.data(3)[0], 0x62);
}

TEST_F(DoIPSocketTest, FunctionalRequestIsAnsweredBySeveralEcus) {
  Channel ch;
  auto s = activated(&ch);
  // 0xE400 addresses both configured ECUs at once, so two answers with different source addresses
  // must arrive.
  EXPECT_EQ(s->sendDiagnosticMessage(request(0xE400, {0x3E, 0x00}), 1000000, ch.done(), &ch), 0);
  ASSERT_TRUE(ch.waitReceived(2));
  std::lock_guard lock(ch.m);
  std::vector<std::uint16_t> sources;
  for (const auto& m : ch.received) sources.push_back(static_cast<const CDiagnosticRxMsg&>(*m).getSourceAddress());
  EXPECT_EQ(sources.size(), 2u);
  EXPECT_NE(sources[0], sources[1]);
}

TEST_F(DoIPSocketTest, TesterPresentIsCountedAndSuppressBitHonoured) {
  Channel ch;
  auto s = activated(&ch);
  // 0x80 sets the suppress bit. The request is still acknowledged, so waitDone(1) returns, but no
  // answer follows.
  EXPECT_EQ(s->sendDiagnosticMessage(request(kEcu1, {0x3E, 0x80}), 1000000, ch.done(), &ch), 0);
  ASSERT_TRUE(ch.waitDone(1));
  EXPECT_EQ(s->sendDiagnosticMessage(request(kEcu1, {0x3E, 0x00}), 1000000, ch.done(), &ch), 0);
  ASSERT_TRUE(ch.waitReceived(1));
  EXPECT_EQ(ch.data(0), (Bytes{0x7E, 0x00}));
  // The simulator counts both tester presents, although only the second one is answered.
  EXPECT_EQ(m_sim.testerPresentCount("gw"), 2u);
  EXPECT_EQ(ch.received.size(), 1u) << "suppressed tester present has no answer";
}

TEST_F(DoIPSocketTest, DiagnosticNackAndUnknownTarget) {
  // ECU 0x1003 refuses every message with diagnostic NACK 5.
  ASSERT_EQ(m_sim.command("ecu entity=gw la=0x1003 nack=5"), "ok");
  Channel ch;
  auto s = activated(&ch);
  EXPECT_EQ(s->sendDiagnosticMessage(request(0x1003, {0x22, 0xF1, 0x90}), 1000000, ch.done(), &ch), 0);
  ASSERT_TRUE(ch.waitDone(1));
  EXPECT_EQ(s->sendDiagnosticMessage(request(0x1777, {0x22, 0xF1, 0x90}), 1000000, ch.done(), &ch), 0);
  ASSERT_TRUE(ch.waitDone(2));
  std::lock_guard lock(ch.m);
  ASSERT_EQ(ch.acks.size(), 2u);
  EXPECT_EQ(ch.acks[0]->GetPayloadType(), PT::DiagnosticNack);
  EXPECT_EQ(static_cast<const CDiagnosticACKRxMsg&>(*ch.acks[0]).getCode(), 5);
  // The unknown target 0x1777 is refused by the entity with NACK code 3.
  EXPECT_EQ(static_cast<const CDiagnosticACKRxMsg&>(*ch.acks[1]).getCode(), 3);
}

// ---------------------------------------------------------------------------
TEST_F(DoIPSocketTest, DiagnosticMessageBeforeRoutingActivationIsRefused) {
  Channel ch;
  auto s = connect();
  // Before routing activation the socket refuses with -ENOTCONN and does not become busy.
  EXPECT_EQ(s->sendDiagnosticMessage(request(kEcu1, {0x22, 0xF1, 0x90}), 1000000, ch.done(), &ch), -ENOTCONN);
  EXPECT_FALSE(s->isBusy());

  // A raw client that sends one anyway gets a NACK from the entity and can go on.
  auto raw = std::make_unique<CDoIPSocket>(kTester, 0, doip::IpAddress::v4(127, 0, 0, 1), 2, m_sim.tcpPort("gw"));
  ASSERT_TRUE(raw->CreateSocket());
  ASSERT_TRUE(raw->Connect(2000));
  ASSERT_TRUE(raw->startReceiving());
  // The frame is encoded by hand and passed to Send, which bypasses the socket's routing check.
  const Bytes early = doip::encodeDiagnosticMessage(2, {kTester, kEcu1, {0x22, 0xF1, 0x90}});
  ASSERT_TRUE(raw->Send(early.data(), early.size()));
  EXPECT_TRUE(eventually([&] { return m_sim.refusedBeforeRouting("gw") == 1; }));
  // After that refusal the same connection can still activate routing.
  EXPECT_EQ(raw->routingActivation(kRoutingTimeoutUs, 0), 0u);
}

TEST_F(DoIPSocketTest, AliveCheckIsAnsweredEvenWhileAMessageIsPending) {
  // The entity receives diagnostic messages but never acknowledges them, so the socket stays busy
  // until its 5 s ack timeout.
  ASSERT_EQ(m_sim.command("fault entity=gw kind=noack on=0x8001"), "ok");
  Channel ch;
  auto s = activated(&ch);
  EXPECT_EQ(s->sendDiagnosticMessage(request(kEcu1, {0x22, 0xF1, 0x90}), 5000000, ch.done(), &ch), 0);
  ASSERT_TRUE(eventually([&] { return m_sim.count("gw", PT::DiagnosticMessage) == 1; }));
  EXPECT_TRUE(s->isBusy());
  // The alive check comes from the entity side while the socket waits for its ack.
  EXPECT_EQ(m_sim.sendAliveCheck("gw"), 1);
  EXPECT_TRUE(eventually([&] { return m_sim.aliveCheckResponses("gw") == 1; }));
  EXPECT_EQ(s->aliveChecksAnswered(), 1u);
}

TEST_F(DoIPSocketTest, BusySocketSaysTryLaterUntilTheAckTimeout) {
  ASSERT_EQ(m_sim.command("fault entity=gw kind=noack on=0x8001"), "ok");
  Channel ch;
  auto s = activated(&ch);
  // With a 50000 µs ack timeout the busy period ends quickly.
  EXPECT_EQ(s->sendDiagnosticMessage(request(kEcu1, {0x22, 0xF1, 0x90}), 50000, ch.done(), &ch), 0);
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(s->sendDiagnosticMessage(request(kEcu1, {0x3E, 0x00}), 50000, ch.done(), &ch), 1);
  ASSERT_TRUE(eventually([&] {
    // pollAckTimer runs the ack timeout check. When it expires, done is called with a null ack and
    // the socket is free again.
    s->pollAckTimer();
    return !s->isBusy();
  }));
  EXPECT_EQ(ch.timeouts, 1);
  // Free again: this message goes out and is acknowledged, giving two completions (one timeout,
  // one ack).
  EXPECT_EQ(s->sendDiagnosticMessage(request(kEcu1, {0x3E, 0x00}), 1000000, ch.done(), &ch), 0);
  ASSERT_TRUE(ch.waitDone(2));
}

// Channels that found the connection busy are told once it is free (the
// pending message acknowledged or timed out), each once; a channel that went
// away (its callback cancelled) is not.
TEST_F(DoIPSocketTest, BusySocketTellsTheWaitingChannelsWhenItIsFree) {
  ASSERT_EQ(m_sim.command("fault entity=gw kind=noack on=0x8001"), "ok");
  Channel ch;
  auto s = activated(&ch);
  EXPECT_EQ(s->sendDiagnosticMessage(request(kEcu1, {0x22, 0xF1, 0x90}), 50000, ch.done(), &ch), 0);
  std::atomic<int> toldB{0};
  std::atomic<int> toldC{0};
  std::atomic<int> toldGone{0};
  int b = 0;
  int c = 0;
  int gone = 0;
  for (int i = 0; i < 3; ++i) {  // asking again replaces the notice, it does not add one
    bool noticed = false;
    // The extra arguments are the owner key, a notice callback run when the socket is free, and a
    // flag set when the notice was stored.
    EXPECT_EQ(s->sendDiagnosticMessage(
                  request(kEcu1, {0x3E, 0x00}), 50000, ch.done(), &b, [&] { ++toldB; }, &noticed),
              1);
    EXPECT_TRUE(noticed);
  }
  // A second owner key gets its own notice next to b's.
  EXPECT_EQ(s->sendDiagnosticMessage(request(kEcu1, {0x3E, 0x00}), 50000, ch.done(), &c, [&] { ++toldC; }), 1);
  EXPECT_EQ(s->sendDiagnosticMessage(request(kEcu1, {0x3E, 0x00}), 50000, ch.done(), &gone, [&] { ++toldGone; }), 1);
  // Cancelling by key removes the notice stored for &gone, so it is never called.
  s->cancelCallback(&gone);
  EXPECT_EQ(toldB.load() + toldC.load(), 0);
  ASSERT_TRUE(eventually([&] {
    s->pollAckTimer();
    return !s->isBusy();
  }));
  // b asked three times but is told once, and c is told once as well.
  EXPECT_EQ(toldB.load(), 1);
  EXPECT_EQ(toldC.load(), 1);
  EXPECT_EQ(toldGone.load(), 0);
  // Free now: a message goes out at once, nothing is noticed.
  bool noticed = true;
  // On a free socket the message is sent at once, no notice is stored, and toldB stays at 1 after
  // the ack.
  EXPECT_EQ(s->sendDiagnosticMessage(
                request(kEcu1, {0x3E, 0x00}), 1000000, ch.done(), &b, [&] { ++toldB; }, &noticed),
            0);
  EXPECT_FALSE(noticed);
  ASSERT_TRUE(ch.waitDone(2));
  EXPECT_EQ(toldB.load(), 1);
}

TEST_F(DoIPSocketTest, CancelledCallbackIsNotCalled) {
  Channel ch;
  auto s = activated(&ch);
  ASSERT_EQ(m_sim.command("fault entity=gw kind=noack on=0x8001"), "ok");
  // The noack fault is set after activation, so only the diagnostic message goes unanswered.
  EXPECT_EQ(s->sendDiagnosticMessage(request(kEcu1, {0x22, 0xF1, 0x90}), 100000, ch.done(), &ch), 0);
  // Cancel the callback: the busy flag stays until the timeout.
  s->cancelCallback(&ch);
  ASSERT_TRUE(eventually([&] {
    s->pollAckTimer();
    return !s->isBusy();
  }));
  // The timeout passes without calling the cancelled callback, so timeouts stays 0.
  EXPECT_EQ(ch.timeouts, 0) << "cancelled callback is not called";
}

// ---------------------------------------------------------------------------
struct NackCase {
  int code;
  bool usable;
};

TEST_F(DoIPSocketTest, GenericNackCodesAndTheConnection) {
  // Generic NACK codes 1 and 2 leave the connection usable; codes 4 and 0 break it.
  for (const NackCase c : {NackCase{2, true}, NackCase{1, true}, NackCase{4, false}, NackCase{0, false}}) {
    Channel ch;
    auto s = activated(&ch);
    ASSERT_EQ(m_sim.command("fault entity=gw kind=nack on=0x8001 code=" + std::to_string(c.code)), "ok");
    // The faulted message gets a generic NACK instead of an ack, and the 50000 µs timeout plus
    // pollAckTimer free the socket either way.
    EXPECT_EQ(s->sendDiagnosticMessage(request(kEcu1, {0x3E, 0x00}), 50000, ch.done(), &ch), 0);
    ASSERT_TRUE(eventually([&] {
      s->pollAckTimer();
      return !s->isBusy();
    }));
    const int r = s->sendDiagnosticMessage(request(kEcu1, {0x3E, 0x00}), 1000000, ch.done(), &ch);
    if (c.usable) {
      EXPECT_EQ(r, 0) << c.code;
      EXPECT_TRUE(ch.waitReceived(1)) << c.code;
    } else {
      // A broken connection refuses further messages with -ENOTCONN and reports TCP_STATE_BROKEN.
      EXPECT_EQ(r, -ENOTCONN) << c.code;
      EXPECT_EQ(s->getState(), TCP_STATE_BROKEN) << c.code;
    }
  }
}

struct BadPeerCase {
  const char* fault;
  bool streamFailed;
};

TEST_F(DoIPSocketTest, MisbehavingEntityEndsTheConnectionWithoutACrash) {
  // Oversized and bad-version frames fail in our own stream decoding (streamFailed true). Close
  // and reset come from the peer (false).
  const BadPeerCase cases[] = {
      {"kind=oversize on=0x8001", true},
      {"kind=badversion on=0x8001", true},
      {"kind=close on=0x8001", false},
      {"kind=reset on=0x8001", false},
  };
  for (const auto& c : cases) {
    Channel ch;
    auto s = activated(&ch);
    ASSERT_EQ(m_sim.command(std::string("fault entity=gw ") + c.fault), "ok");
    EXPECT_EQ(s->sendDiagnosticMessage(request(kEcu1, {0x22, 0xF1, 0x90}), 2000000, ch.done(), &ch), 0);
    EXPECT_TRUE(eventually([&] { return s->getState() == TCP_STATE_BROKEN; })) << c.fault;
    EXPECT_EQ(s->streamFailed(), c.streamFailed) << c.fault;
    // A broken connection must not leave the pending message holding the socket busy.
    EXPECT_TRUE(eventually([&] { return !s->isBusy(); })) << c.fault;
    EXPECT_LT(s->sendDiagnosticMessage(request(kEcu1, {0x3E, 0x00}), 1000000, ch.done(), &ch), 0) << c.fault;
    s->disconnect();
    // disconnect returns a broken socket to TCP_STATE_INIT.
    EXPECT_EQ(s->getState(), TCP_STATE_INIT);
  }
}

TEST_F(DoIPSocketTest, FramesSplitOrCoalescedAreDeliveredOnce) {
  // A response split into 7 pieces, coalesced with others, or mixed with an unknown payload type
  // must still give exactly one ack and one answer on a connection that stays up.
  for (const char* fault : {"kind=split pieces=7 on=0x8001", "kind=coalesce on=0x8001", "kind=unknowntype on=0x8001"}) {
    Channel ch;
    auto s = activated(&ch);
    ASSERT_EQ(m_sim.command(std::string("fault entity=gw ") + fault), "ok");
    EXPECT_EQ(s->sendDiagnosticMessage(request(kEcu1, {0x22, 0xF1, 0x90}), 2000000, ch.done(), &ch), 0);
    ASSERT_TRUE(ch.waitDone(1)) << fault;
    ASSERT_TRUE(ch.waitReceived(1)) << fault;
    EXPECT_EQ(ch.data(0)[0], 0x62) << fault;
    EXPECT_EQ(s->getState(), TCP_STATE_CONNECTED) << fault;
  }
}

TEST_F(DoIPSocketTest, EntityRefusesBadFramesWithANackAndCloses) {
  struct Case {
    const char* name;
    Bytes frame;
    std::uint8_t nack;
  } cases[] = {
      {"routing request of wrong length", doip::encodeHeader(2, PT::RoutingActivationRequest, 5), 4},
      {"length above maximum", doip::encodeHeader(2, PT::DiagnosticMessage, 0x7FFFFFFF), 2},
      {"bad pattern", Bytes{0x02, 0x02, 0x80, 0x01, 0, 0, 0, 4}, 0},
  };
  // The header announces 5 payload bytes and 5 are appended, so the frame is whole and only its
  // length for the payload type is wrong.
  cases[0].frame.insert(cases[0].frame.end(), {0x0E, 0x00, 0x00, 0x00, 0x00});
  for (auto& c : cases) {
    auto s = connect();
    Channel ch;
    // Generic NACKs reach a waiting requester: send the bad frame through the waiter.
    struct Raw : ATxMessage {
      // Raw serializes to exactly the given bytes, so the bad frame goes on the wire unchanged.
      explicit Raw(Bytes b) : ATxMessage(0), bytes(std::move(b)) {}
      Bytes Serialize() override { return bytes; }
      std::uint32_t GetPayloadLength() const override { return 0; }
      Bytes bytes;
    } raw(c.frame);
    // requestResponse waits for the reply, which here is the entity's generic NACK.
    const RxMessagePtr r = s->requestResponse(raw, 2000);
    ASSERT_TRUE(r) << c.name;
    ASSERT_EQ(r->GetPayloadType(), PT::GenericNack) << c.name;
    EXPECT_EQ(static_cast<const CDoIPHeaderNACKRxMsg&>(*r).getNackCode(), c.nack) << c.name;
    // The entity closes the connection afterwards.
    EXPECT_TRUE(eventually([&] { return s->getState() == TCP_STATE_BROKEN; })) << c.name;
  }
}

TEST_F(DoIPSocketTest, ConnectFailsWithinItsTimeLimit) {
  // Nothing listens on this port (the simulator's UDP port is not a TCP listener).
  CDoIPSocket s(kTester, 0, doip::IpAddress::v4(127, 0, 0, 1), 2, m_sim.udpPort("gw"));
  ASSERT_TRUE(s.CreateSocket());
  EXPECT_FALSE(s.Connect(1000));
  EXPECT_EQ(s.getLastError(), ECONNREFUSED);
  // A second CreateSocket on the same object is refused.
  EXPECT_FALSE(s.CreateSocket());
}

}  // namespace
}  // namespace kr7
