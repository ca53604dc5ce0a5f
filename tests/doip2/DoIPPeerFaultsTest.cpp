// A DoIP entity that misbehaves, end to end through the exports: a connection
// that breaks or closes during routing activation ends PDUConnect at once
// (not when the activation's time limit runs out), and an entity that floods
// the connection with frames before its answer still answers within P6Max.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <string>

#include "tests/support/DoipRig.h"
#include "tests/support/TempRoot.h"

namespace kr7::test {
namespace {

using Clock = std::chrono::steady_clock;

long long msSince(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

class DoIPPeerFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    doipsim::EcuConfig e1;
    e1.address = kEcu1;
    const std::string vin = kVin;
    e1.dids[0xF190] = Bytes(vin.begin(), vin.end());
    m_rig.entity.ecus = {e1};
    std::string error;
    ASSERT_TRUE(m_rig.start(m_root.base() / "work", "INFO", &error)) << error;
  }

  void TearDown() override {
    if (HasFailure()) std::cerr << "---- PDU log ----\n" << m_rig.log().substr(0, 20000) << "\n";
  }

  // A primitive whose only expected response is a positive answer to 0x22,
  // so anything else the ECU sends is not taken as the answer.
  T_PDU_ERROR startReadVin(UNUM32 hCll, UNUM32* hCoP) {
    PDU_COP_CTRL_DATA ctrl{};
    ctrl.NumSendCycles = 1;
    ctrl.NumReceiveCycles = 1;
    UNUM8 mask = 0xFF;
    UNUM8 pattern = 0x62;
    PDU_EXP_RESP_DATA expected{0, 1, 1, &mask, &pattern, 0, nullptr};
    ctrl.NumPossibleExpectedResponses = 1;
    ctrl.pExpectedResponseArray = &expected;
    UNUM8 data[] = {0x22, 0xF1, 0x90};
    return PDUStartComPrimitive(m_rig.hMod, hCll, PDU_COPT_SENDRECV, sizeof data, data, &ctrl, nullptr, hCoP);
  }

  // Runs a flood scenario and checks that the answer arrived within P6Max.
  // ThreadSanitizer runs the library many times slower: there the run looks
  // for races, and the time bound is ten times as long.
  void floodThenAnswer(const std::string& what, int frames) {
#if defined(__SANITIZE_THREAD__)
    constexpr bool kUnderThreadSanitizer = true;
#elif defined(__has_feature)
    constexpr bool kUnderThreadSanitizer = __has_feature(thread_sanitizer);
#else
    constexpr bool kUnderThreadSanitizer = false;
#endif
    constexpr UNUM32 kP6MaxUs = kUnderThreadSanitizer ? 20000000 : 2000000;
    const UNUM32 hCll = m_rig.createLink({{CP_P6Max, kP6MaxUs}}, {{1, kEcu1}});
    ASSERT_NE(hCll, PDU_HANDLE_UNDEF);
    ASSERT_EQ(PDUConnect(m_rig.hMod, hCll), PDU_STATUS_NOERROR);
    ASSERT_EQ(
        m_rig.sim.command("fault entity=gw kind=flood on=0x8001 frames=" + std::to_string(frames) + " what=" + what),
        "ok");
    UNUM32 hCoP = 0;
    const auto t0 = Clock::now();
    ASSERT_EQ(startReadVin(hCll, &hCoP), PDU_STATUS_NOERROR);
    const auto events = m_rig.waitEnd(hCll, hCoP, kP6MaxUs / 1000 + 20000);
    const long long ms = msSince(t0);
    ASSERT_TRUE(DoipRig::finished(events, hCoP));
    EXPECT_TRUE(DoipRig::errors(events).empty()) << "answer after " << ms << " ms";
    const auto results = DoipRig::results(events);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].data.at(0), 0x62);
    EXPECT_LT(ms, static_cast<long long>(kP6MaxUs / 1000));
    std::cout << frames << " frames (" << what << ") before the answer: answered after " << ms << " ms\n";
    // The connection is still usable.
    UNUM32 next = 0;
    ASSERT_EQ(startReadVin(hCll, &next), PDU_STATUS_NOERROR);
    EXPECT_EQ(DoipRig::results(m_rig.waitEnd(hCll, next)).size(), 1u);
  }

  // Runs PDUConnect against an entity that breaks the connection during
  // routing activation; it must fail well before the activation's time limit.
  void connectFailsAtOnce(const std::string& kind) {
    constexpr UNUM32 kActivationTimeoutUs = 3000000;
    const UNUM32 hCll = m_rig.createLink({{CP_DoIPRetryPeriod, kActivationTimeoutUs}}, {{1, kEcu1}});
    ASSERT_NE(hCll, PDU_HANDLE_UNDEF);
    ASSERT_EQ(m_rig.sim.command("fault entity=gw kind=" + kind + " on=0x0005"), "ok");
    const auto t0 = Clock::now();
    const T_PDU_ERROR r = PDUConnect(m_rig.hMod, hCll);
    const long long ms = msSince(t0);
    EXPECT_EQ(r, static_cast<T_PDU_ERROR>(0xB1)) << kind;
    EXPECT_LT(ms, 1000) << kind << ": PDUConnect waited " << ms << " ms";
    EXPECT_EQ(m_rig.doip().sockets.openCount(), 0u);
    // A well-behaved activation afterwards connects.
    ASSERT_EQ(m_rig.sim.command("clearfaults"), "ok");
    EXPECT_EQ(PDUConnect(m_rig.hMod, hCll), PDU_STATUS_NOERROR);
    EXPECT_EQ(PDUDisconnect(m_rig.hMod, hCll), PDU_STATUS_NOERROR);
  }

  TempRoot m_root;
  DoipRig m_rig;
};

// The entity ends the connection instead of answering while the application
// polls the link: the application's own reads meet the end first, and the
// primitive must still end with an error, not wait for an answer forever.
TEST_F(DoIPPeerFaults, ConnectionEndWhileTheApplicationPollsEndsThePrimitive) {
  for (const std::string kind : {"close", "reset"}) {
    SCOPED_TRACE(kind);
    const UNUM32 hCll = m_rig.createLink({{CP_P6Max, 3000000}}, {{1, kEcu1}});
    ASSERT_NE(hCll, PDU_HANDLE_UNDEF);
    ASSERT_EQ(PDUConnect(m_rig.hMod, hCll), PDU_STATUS_NOERROR);
    ASSERT_EQ(m_rig.sim.command("fault entity=gw kind=" + kind + " on=0x8001"), "ok");
    UNUM32 hCoP = 0;
    const auto t0 = Clock::now();
    ASSERT_EQ(startReadVin(hCll, &hCoP), PDU_STATUS_NOERROR);
    const auto events = m_rig.waitEnd(hCll, hCoP, 8000);
    const long long ms = msSince(t0);
    ASSERT_TRUE(DoipRig::finished(events, hCoP)) << "no end after " << ms << " ms";
    EXPECT_TRUE(DoipRig::results(events).empty());
    EXPECT_FALSE(DoipRig::errors(events).empty());
    std::cout << kind << " instead of the answer: primitive ended after " << ms << " ms\n";
    ASSERT_EQ(m_rig.sim.command("clearfaults"), "ok");
    (void)PDUDisconnect(m_rig.hMod, hCll);
    (void)PDUDestroyComLogicalLink(m_rig.hMod, hCll);
  }
}

TEST_F(DoIPPeerFaults, WrongVersionPatternDuringRoutingActivationFailsTheConnectAtOnce) {
  connectFailsAtOnce("badversion");
}

TEST_F(DoIPPeerFaults, HugeAnnouncedLengthDuringRoutingActivationFailsTheConnectAtOnce) {
  connectFailsAtOnce("oversize");
}

TEST_F(DoIPPeerFaults, CloseDuringRoutingActivationFailsTheConnectAtOnce) { connectFailsAtOnce("close"); }

TEST_F(DoIPPeerFaults, ResetDuringRoutingActivationFailsTheConnectAtOnce) { connectFailsAtOnce("reset"); }

TEST_F(DoIPPeerFaults, TenThousandFramesOfOtherKindsBeforeTheAnswer) { floodThenAnswer("mix", 10000); }

TEST_F(DoIPPeerFaults, TenThousandUnexpectedMessagesOfTheEcuBeforeTheAnswer) { floodThenAnswer("diag", 10000); }

}  // namespace
}  // namespace kr7::test
