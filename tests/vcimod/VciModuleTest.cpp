// The VCI module kinds end to end: the D-PDU API exports against the VCI
// simulator on a loopback address (module list, connect with the version
// check, link open, SENDRECV with ComParam blocks, errors, "queue full"
// repeats, lost connections).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pdu_api.h"
#include "pdu_api_ext.h"
#include "pduapi/core/IToolkitBridge.h"
#include "tests/support/VciRig.h"
#include "tools/vcisim/CVciSimulator.h"

namespace kr7 {
namespace {

using Event = test::VciEvent;

class VciModuleTest : public test::VciRig {
 protected:
  VciModuleTest() : VciRig("127.77") {}

  // Starts the simulator with the scenario, constructs the API and finds the module.
  void start(const std::string& scenario = "") {
    // A fatal failure inside these ASSERT_NO_FATAL_FAILURE checks only returns from start(), not
    // from the test. So construct() and findModule() are skipped when the simulator did not start,
    // and the calling test goes on with its handles unset.
    ASSERT_NO_FATAL_FAILURE(startSimulator(scenario));
    ASSERT_NO_FATAL_FAILURE(construct());
    findModule();
  }

  T_PDU_STATUS moduleStatus() {
    T_PDU_STATUS st = 0;
    UNUM32 ts = 0, extra = 0;
    // Passing PDU_HANDLE_UNDEF for both link and primitive asks for the module's own status. If
    // the call fails, the EXPECT records it and 0 is returned.
    EXPECT_EQ(PDUGetStatus(m_hMod, PDU_HANDLE_UNDEF, PDU_HANDLE_UNDEF, &st, &ts, &extra), PDU_STATUS_NOERROR);
    return st;
  }

  // data is taken by value, so data.data() stays valid for the whole PDUStartComPrimitive call. If
  // the call fails without writing hCoP, the caller gets PDU_HANDLE_UNDEF.
  UNUM32 sendRecv(UNUM32 hCll, std::vector<UNUM8> data) {
    test::OneAnswerCtrl c;
    PDU_COP_CTRL_DATA& ctrl = c.ctrl;
    UNUM32 hCoP = PDU_HANDLE_UNDEF;
    EXPECT_EQ(PDUStartComPrimitive(m_hMod, hCll, PDU_COPT_SENDRECV, static_cast<UNUM32>(data.size()), data.data(),
                                   &ctrl, nullptr, &hCoP),
              PDU_STATUS_NOERROR);
    return hCoP;
  }

  // Events of a link (or of the module) until pred(event) or 10 s.
  template <class Pred>
  std::vector<Event> eventsUntil(UNUM32 hMod, UNUM32 hCll, Pred pred) {
    // Every item taken is kept, including ones the predicate rejects. After 10 s the items
    // gathered so far are returned even though pred never matched, so callers check back() or
    // emptiness themselves.
    std::vector<Event> out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      PDU_EVENT_ITEM* item = nullptr;
      if (PDUGetEventItem(hMod, hCll, &item) == PDU_STATUS_NOERROR && item != nullptr) {
        out.push_back(test::takeVciEvent(item));
        if (pred(out.back())) return out;
        // Skips the 2 ms sleep, so a burst of queued items is drained without a delay between
        // items.
        continue;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return out;
  }

  static bool isFinal(const Event& e) {
    // CANCELLED also counts as final so that a wait cannot run the full 10 s on a cancelled
    // primitive. Callers add the hCoP match.
    return e.type == PDU_IT_STATUS && (e.status == PDU_COPST_FINISHED || e.status == PDU_COPST_CANCELLED);
  }

  // Index of the first simulator log line containing text, or -1.
  long logIndex(const std::string& text) const {
    // The index is taken in this one snapshot of the log. Because it is the first match, comparing
    // two indices compares first occurrences only.
    const auto lines = m_sim->log().lines();
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (lines[i].find(text) != std::string::npos) return static_cast<long>(i);
    return -1;
  }
};

// The result data these tests expect for the request 22 F1 90, compared byte for byte with the
// RESULT item.
const std::vector<UNUM8> kVinAnswer = {0x62, 0xF1, 0x90, 'W', 'K', 'R', '7', 'D', 'V', 'C',
                                       'I',  'S',  'I',  'M', '0', '0', '0', '0', '0', '1'};

TEST_F(VciModuleTest, ModuleListConnectAndVersionCheck) {
  start();
  EXPECT_EQ(m_typeId, 11u);
  EXPECT_EQ(m_name, "VendorName='NORDA K+LU GmbH' ModuleName='KR7D-VCI'");
  EXPECT_NE(m_info.find("Interface='Ethernet'"), std::string::npos) << m_info;
  EXPECT_NE(m_info.find("IP='" + m_address + "'"), std::string::npos) << m_info;
  // Found but not yet connected, the module is AVAIL. After connectModule() it is READY, and after
  // PDUModuleDisconnect() it is AVAIL again.
  EXPECT_EQ(moduleStatus(), PDU_MODST_AVAIL);
  connectModule();
  EXPECT_EQ(moduleStatus(), PDU_MODST_READY);
  PDU_VERSION_DATA v{};
  ASSERT_EQ(PDUGetVersion(m_hMod, &v), PDU_STATUS_NOERROR);
  EXPECT_EQ(v.FwVersion, 0x03050800u);
  EXPECT_EQ(v.FwDate, 0x36011000u);
  EXPECT_STREQ(reinterpret_cast<const char*>(v.HwName), "KR7D-VCI");
  // Only the presence of the line is checked, not its position relative to the version query.
  EXPECT_GE(logIndex("VCI_CMD_IOC"), 0);
  // A second connect of this family is refused and leaves the connection as it is.
  EXPECT_EQ(PDUModuleConnect(m_hMod), PDU_ERR_FCT_FAILED);
  EXPECT_EQ(moduleStatus(), PDU_MODST_READY);
  EXPECT_EQ(PDUModuleDisconnect(m_hMod), PDU_STATUS_NOERROR);
  EXPECT_EQ(moduleStatus(), PDU_MODST_AVAIL);
}

TEST_F(VciModuleTest, OlderFirmwareIsRefusedAndDisconnected) {
  // The scenario's firmware value is numerically below the 0x03050800 reported by default. The
  // connect is refused with FW_OUT_OF_DATE and the module stays AVAIL, so no connection is left
  // open.
  start("firmware 0x03040000\n");
  EXPECT_EQ(PDUModuleConnect(m_hMod), PDU_ERR_MODULE_FW_OUT_OF_DATE);
  EXPECT_EQ(moduleStatus(), PDU_MODST_AVAIL);
}

TEST_F(VciModuleTest, SendRecvSendsChangedBlocksThenRequestAndDeliversResult) {
  start();
  connectModule();
  const UNUM32 hCll = createCanLink(false);
  ASSERT_NE(hCll, PDU_HANDLE_UNDEF);
  // A changed application-layer ComParam: its block goes to the VCI first.
  UNUM32 p2Max = 0;
  ASSERT_EQ(PDUGetObjectId(PDU_OBJT_COMPARAM, const_cast<CHAR8*>("CP_P2Max"), &p2Max), PDU_STATUS_NOERROR);
  PDU_PARAM_ITEM* item = nullptr;
  ASSERT_EQ(PDUGetComParam(m_hMod, hCll, p2Max, &item), PDU_STATUS_NOERROR);
  *static_cast<UNUM32*>(item->pComParamData) += 1000;
  ASSERT_EQ(PDUSetComParam(m_hMod, hCll, item), PDU_STATUS_NOERROR);
  (void)PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(item));
  ASSERT_EQ(PDUConnect(m_hMod, hCll), PDU_STATUS_NOERROR);
  const long open = logIndex("RX VCI_CMD_OPEN");
  ASSERT_GE(open, 0);
  const std::string openLine = m_sim->log().lines()[static_cast<std::size_t>(open)];
  // Each field of the logged OPEN command is checked separately, so the order of the fields in the
  // log line does not matter.
  EXPECT_NE(openLine.find("pins=6,14"), std::string::npos) << openLine;
  EXPECT_NE(openLine.find("flags=0x04"), std::string::npos) << openLine;
  EXPECT_NE(openLine.find("channel=0"), std::string::npos) << openLine;
  EXPECT_NE(openLine.find("bus=0"), std::string::npos) << openLine;
  EXPECT_NE(openLine.find("protocol=2"), std::string::npos) << openLine;
  // The link's own events so far (ONLINE) are not wanted.
  (void)eventsUntil(m_hMod, hCll,
                    [](const Event& e) { return e.type == PDU_IT_STATUS && e.status == PDU_CLLST_ONLINE; });

  const UNUM32 hCoP = sendRecv(hCll, {0x22, 0xF1, 0x90});
  const auto events = eventsUntil(m_hMod, hCll, [hCoP](const Event& e) { return isFinal(e) && e.hCoP == hCoP; });
  std::vector<T_PDU_IT> types;
  for (const auto& e : events) types.push_back(e.type);
  ASSERT_GE(events.size(), 2u);
  // events.size() serves as "not found". The loop leaves the index of the last RESULT item, and
  // the ASSERT_LT below fails when there is none.
  std::size_t result = events.size();
  for (std::size_t i = 0; i < events.size(); ++i)
    if (events[i].type == PDU_IT_RESULT) result = i;
  ASSERT_LT(result, events.size());
  EXPECT_EQ(events[result].data, kVinAnswer);
  EXPECT_EQ(events.back().status, PDU_COPST_FINISHED);
  EXPECT_EQ(events.back().hCoP, hCoP);
  for (const auto& e : events) EXPECT_NE(e.type, PDU_IT_ERROR);
  const long param = logIndex("RX VCI_CMD_PARAM");
  const long req = logIndex("RX VCI_CMD_REQ");
  ASSERT_GE(param, 0);
  ASSERT_GE(req, 0);
  // First PARAM line before first REQ line: the changed block went out before the request.
  EXPECT_LT(param, req);
  // A second request: nothing changed, no further block.
  const UNUM32 hCoP2 = sendRecv(hCll, {0x22, 0xF1, 0x90});
  const auto again = eventsUntil(m_hMod, hCll, [hCoP2](const Event& e) { return isFinal(e) && e.hCoP == hCoP2; });
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(again.back().status, PDU_COPST_FINISHED);
  std::size_t params = 0;
  long lastParam = -1;
  const auto lines = m_sim->log().lines();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find("RX VCI_CMD_PARAM") == std::string::npos) continue;
    ++params;
    lastParam = static_cast<long>(i);
  }
  EXPECT_GE(params, 1u);
  // No PARAM line after the first REQ line means the second request sent no block, since nothing
  // changed between the requests.
  EXPECT_LT(lastParam, req);  // everything went before the first request
  EXPECT_EQ(PDUDisconnect(m_hMod, hCll), PDU_STATUS_NOERROR);
  EXPECT_GE(logIndex("RX VCI_CMD_CLOSE"), 0);
}

// One simulator error reply: the scenario line, the error event it must become, and the VCI code
// expected unchanged in the item's extra field.
struct ErrorCase {
  const char* scenario;
  T_PDU_ERR_EVT error;
  UNUM32 extra;
};

TEST_F(VciModuleTest, VciErrorCodesBecomeErrorItems) {
  const ErrorCase cases[] = {{"on req 22 do error 1350 times 1\n", PDU_ERR_EVT_RX_TIMEOUT, 1350},
                             {"on req 22 do error 1000 times 1\n", PDU_ERR_EVT_PROT_ERR, 1000},
                             {"on req 22 do error 1450 times 1\n", PDU_ERR_EVT_TX_ERROR, 1450}};
  start();
  connectModule();
  const UNUM32 hCll = createCanLink(false);
  ASSERT_EQ(PDUConnect(m_hMod, hCll), PDU_STATUS_NOERROR);
  std::string error;
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.scenario);
    // The scenario is applied to the running simulator, so all three cases share one connection
    // and one link.
    ASSERT_TRUE(m_sim->applyScenario(c.scenario, error)) << error;
    const UNUM32 hCoP = sendRecv(hCll, {0x22, 0xF1, 0x90});
    const auto events = eventsUntil(m_hMod, hCll, [hCoP](const Event& e) { return isFinal(e) && e.hCoP == hCoP; });
    bool found = false;
    for (const auto& e : events) {
      // A request answered with an error must produce no RESULT item, only the ERROR item and the
      // final FINISHED status.
      EXPECT_NE(e.type, PDU_IT_RESULT);
      if (e.type == PDU_IT_ERROR && e.hCoP == hCoP) {
        EXPECT_EQ(e.error, c.error);
        EXPECT_EQ(e.extra, c.extra);
        found = true;
      }
    }
    EXPECT_TRUE(found);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().status, PDU_COPST_FINISHED);
    // Drops whatever is still queued on the link so the next case starts from an empty queue. The
    // return value is not checked.
    PDUIoCtl(m_hMod, hCll, PDU_IOCTL_CLEAR_RX_QUEUE, nullptr, nullptr);
  }
}

TEST_F(VciModuleTest, QueueFullIsRepeatedAndGivenUpAfterABound) {
  // With two error-30 replies, which this test treats as queue full, the request is repeated. The
  // third attempt gets the answer, which gives the three REQ lines checked below.
  start("on req 22 do error 30 times 2\n");
  connectModule();
  const UNUM32 hCll = createCanLink(false);
  ASSERT_EQ(PDUConnect(m_hMod, hCll), PDU_STATUS_NOERROR);
  const UNUM32 hCoP = sendRecv(hCll, {0x22, 0xF1, 0x90});
  auto events = eventsUntil(m_hMod, hCll, [hCoP](const Event& e) { return isFinal(e) && e.hCoP == hCoP; });
  bool result = false;
  for (const auto& e : events) result = result || (e.type == PDU_IT_RESULT && e.data == kVinAnswer);
  EXPECT_TRUE(result);
  EXPECT_EQ(countLog("RX VCI_CMD_REQ"), 3u);

  // A VCI that is always full: the primitive ends with an error.
  std::string error;
  // Without "times" every REQ gets error 30. The primitive still ends FINISHED, with an ERROR item
  // whose extra is 30.
  ASSERT_TRUE(m_sim->applyScenario("on req 22 do error 30\n", error)) << error;
  const UNUM32 hCoP2 = sendRecv(hCll, {0x22, 0xF1, 0x90});
  events = eventsUntil(m_hMod, hCll, [hCoP2](const Event& e) { return isFinal(e) && e.hCoP == hCoP2; });
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().status, PDU_COPST_FINISHED);
  bool failed = false;
  for (const auto& e : events) failed = failed || (e.type == PDU_IT_ERROR && e.hCoP == hCoP2 && e.extra == 30);
  EXPECT_TRUE(failed);
}

struct LostCase {
  const char* name;
  const char* scenario;  // applied after the link is online
  bool viaLinkConnect;   // the loss shows on a synchronous request
};

// Runs the same loss test once per LostCase from the Faults instantiation.
class VciLostTest : public VciModuleTest, public ::testing::WithParamInterface<LostCase> {};

TEST_P(VciLostTest, LossIsReportedWithModuleListChange) {
  const LostCase& c = GetParam();
  start();
  connectModule();
  const UNUM32 hCll = createCanLink(false);
  ASSERT_EQ(PDUConnect(m_hMod, hCll), PDU_STATUS_NOERROR);
  std::string error;
  ASSERT_TRUE(m_sim->applyScenario(c.scenario, error)) << error;
  // In the Silent case the VCI stops answering after OPEN. The loss then shows as a synchronous
  // PDU_ERR_COMM_PC_TO_VCI_FAILED from connecting a second link.
  if (c.viaLinkConnect) {
    const UNUM32 second = createCanLink(false);
    EXPECT_EQ(PDUConnect(m_hMod, second), PDU_ERR_COMM_PC_TO_VCI_FAILED);
  } else {
    (void)sendRecv(hCll, {0x22, 0xF1, 0x90});
    // A request after the reset must not end the process (no SIGPIPE).
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    test::OneAnswerCtrl ctrl;
    UNUM8 data[3] = {0x22, 0xF1, 0x90};
    UNUM32 h = 0;
    (void)PDUStartComPrimitive(m_hMod, hCll, PDU_COPT_SENDRECV, 3, data, &ctrl.ctrl, nullptr, &h);
  }
  // Module-level items (no link handle) until the lost-connection error. Items before it are kept
  // but not checked.
  const auto modEvents = eventsUntil(m_hMod, PDU_HANDLE_UNDEF, [](const Event& e) {
    return e.type == PDU_IT_ERROR && e.error == PDU_ERR_EVT_LOST_COMM_TO_VCI;
  });
  ASSERT_FALSE(modEvents.empty());
  EXPECT_EQ(modEvents.back().error, PDU_ERR_EVT_LOST_COMM_TO_VCI);
  // System-level items (no module, no link) until the module list change info.
  const auto sysEvents = eventsUntil(PDU_HANDLE_UNDEF, PDU_HANDLE_UNDEF, [](const Event& e) {
    return e.type == PDU_IT_INFO && e.info == PDU_INFO_MODULE_LIST_CHG;
  });
  ASSERT_FALSE(sysEvents.empty());
  EXPECT_EQ(sysEvents.back().info, PDU_INFO_MODULE_LIST_CHG);
  // After the loss the module is NOT_AVAIL, yet PDUModuleDisconnect still succeeds on it.
  EXPECT_EQ(moduleStatus(), PDU_MODST_NOT_AVAIL);
  EXPECT_EQ(PDUModuleDisconnect(m_hMod), PDU_STATUS_NOERROR);
}

// The name generator turns each case's name into the test name suffix, for example .../Silent.
INSTANTIATE_TEST_SUITE_P(Faults, VciLostTest,
                         ::testing::Values(LostCase{"Silent", "on open do mute\n", true},
                                           LostCase{"Closed", "on req do close\n", false},
                                           LostCase{"Reset", "on req do reset\n", false}),
                         [](const ::testing::TestParamInfo<LostCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace kr7
