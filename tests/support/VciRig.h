// A D-PDU API with one VCI module in front of the VCI simulator, for the VCI
// module and monitor tests: a scratch root, the simulator on a loopback
// address of its own (each simulator can use the VCI port), an INI naming it,
// PDUConstruct with the VCI module kinds, and the module connected. Fixtures
// derive from it; PDUDestruct and the simulator's stop come with TearDown.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pdu_api.h"
#include "pduapi/comparams/ProtocolCatalogue.h"
#include "pduapi/core/CIniFile.h"
#include "pduapi/core/IReachabilityProbe.h"
#include "pduapi/vci/VciModuleKinds.h"
#include "tests/support/TempRoot.h"
#include "tests/support/TestServices.h"
#include "tools/vcisim/CVciSimulator.h"

namespace kr7::test {

class VciAllReachable : public IReachabilityProbe {
 public:
  bool isReachable(const std::string&) override { return true; }
};

// One event item as the tests compare it.
struct VciEvent {
  T_PDU_IT type = 0;
  UNUM32 hCoP = 0;
  T_PDU_STATUS status = 0;
  T_PDU_ERR_EVT error = 0;
  UNUM32 extra = 0;
  T_PDU_INFO info = 0;
  std::vector<UNUM8> data;
};

// Copies the item and destroys it.
inline VciEvent takeVciEvent(PDU_EVENT_ITEM* item) {
  VciEvent e;
  e.type = item->ItemType;
  e.hCoP = item->hCop;
  if (item->ItemType == PDU_IT_STATUS) e.status = *static_cast<T_PDU_STATUS*>(item->pData);
  if (item->ItemType == PDU_IT_ERROR) {
    const auto* d = static_cast<PDU_ERROR_DATA*>(item->pData);
    e.error = d->ErrorCodeId;
    e.extra = d->ExtraErrorInfoId;
  }
  if (item->ItemType == PDU_IT_INFO) {
    const auto* d = static_cast<PDU_INFO_DATA*>(item->pData);
    e.info = d->InfoCode;
    e.extra = d->ExtraInfoData;
  }
  if (item->ItemType == PDU_IT_RESULT) {
    const auto* r = static_cast<PDU_RESULT_DATA*>(item->pData);
    e.data.assign(r->pDataBytes, r->pDataBytes + r->NumDataBytes);
  }
  (void)PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(item));
  return e;
}

// Control data of one request with one answer (any positive response).
struct OneAnswerCtrl {
  UNUM8 mask[1] = {0x00};
  UNUM8 pattern[1] = {0x00};
  PDU_EXP_RESP_DATA expected{0, 1, 1, mask, pattern, 0, nullptr};
  PDU_COP_CTRL_DATA ctrl{};
  OneAnswerCtrl() {
    ctrl.NumSendCycles = 1;
    ctrl.NumReceiveCycles = 1;
    ctrl.NumPossibleExpectedResponses = 1;
    ctrl.pExpectedResponseArray = &expected;
  }
  OneAnswerCtrl(const OneAnswerCtrl&) = delete;
  OneAnswerCtrl& operator=(const OneAnswerCtrl&) = delete;
};

class VciRig : public ::testing::Test {
 protected:
  // addressPrefix: the first two numbers of the simulators' loopback addresses
  // ("127.77"); the process id and a counter make the rest.
  explicit VciRig(std::string addressPrefix) : m_root(std::make_unique<TempRoot>()) {
    m_dir = m_root->base() / "work";
    std::filesystem::create_directories(m_dir / "log");
    m_services.probe = std::make_shared<VciAllReachable>();
    m_services.comParamSets = std::make_shared<CProtocolCatalogueSets>();
    m_services.addKinds([](CModuleKindRegistry& kinds) { registerVciModuleKinds(kinds); });
    static std::atomic<int> counter{0};
    const int n = counter.fetch_add(1);
    m_address = std::move(addressPrefix) + "." + std::to_string(static_cast<int>(::getpid()) % 250 + 1) + "." +
                std::to_string(n % 250 + 1);
  }

  void TearDown() override {
    (void)PDUDestruct();
    if (m_sim) m_sim->stop();
    m_root.reset();
  }

  // The simulator at the rig's address, with the scenario when one is given.
  void startSimulator(const std::string& scenario = "", unsigned port = 4500) {
    vcisim::SimConfig cfg;
    cfg.bindAddress = m_address;
    cfg.port = port;
    m_sim = std::make_unique<vcisim::CVciSimulator>(cfg);
    std::string error;
    if (!scenario.empty()) {
      ASSERT_TRUE(m_sim->applyScenario(scenario, error)) << error;
    }
    ASSERT_TRUE(m_sim->start(error)) << error;
  }

  // An INI naming the simulator as a VCI of the kind (its [Logging] lines
  // given), then PDUConstruct logging to log/<logName> at the level.
  void construct(const std::string& kind = "KR7D-VCI", const std::string& logging = "",
                 const std::string& logName = "pdu.log", const std::string& level = "ERROR") {
    const auto ini = m_dir / "PDUAPI.INI";
    std::ofstream(ini) << "[Logging]\n" << logging << "\n[SETTING]\nTargetIP1=" << m_address << "," << kind << "\n";
    CIniFile::get().usePath(ini.string());
    std::string opts = "LogFilename='" + (m_dir / "log" / logName).string() + "' LogLevel='" + level + "'";
    ASSERT_EQ(m_services.construct(opts.data(), nullptr), PDU_STATUS_NOERROR);
  }

  // The one module the API lists.
  void findModule() {
    PDU_MODULE_ITEM* mods = nullptr;
    ASSERT_EQ(PDUGetModuleIds(&mods), PDU_STATUS_NOERROR);
    ASSERT_NE(mods, nullptr);
    ASSERT_EQ(mods->NumEntries, 1u);
    m_hMod = mods->pModuleData[0].hMod;
    m_typeId = mods->pModuleData[0].ModuleTypeId;
    m_name = mods->pModuleData[0].pVendorModuleName;
    m_info = mods->pModuleData[0].pVendorAdditionalInfo;
    (void)PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(mods));
  }

  void connectModule() { ASSERT_EQ(PDUModuleConnect(m_hMod), PDU_STATUS_NOERROR); }

  // A link on the resource (rsc, or resourceId when rsc is null) with no flags
  // set, connected when asked.
  UNUM32 createLink(PDU_RSC_DATA* rsc, UNUM32 resourceId, bool connect, T_PDU_ERROR expected = PDU_STATUS_NOERROR) {
    UNUM8 flagBytes[4] = {0, 0, 0, 0};
    PDU_FLAG_DATA flags{4, flagBytes};
    UNUM32 hCll = PDU_HANDLE_UNDEF;
    EXPECT_EQ(PDUCreateComLogicalLink(m_hMod, rsc, resourceId, nullptr, &hCll, &flags), expected);
    if (connect && expected == PDU_STATUS_NOERROR) {
      EXPECT_EQ(PDUConnect(m_hMod, hCll), PDU_STATUS_NOERROR);
    }
    return hCll;
  }

  // A UDS-on-CAN link on pins 6 and 14 (CAN high, CAN low).
  UNUM32 createCanLink(bool connect) {
    PDU_PIN_DATA pins[2] = {{6, 0}, {14, 1}};
    PDU_RSC_DATA rsc{0, 2, 2, pins};
    return createLink(&rsc, PDU_ID_UNDEF, connect);
  }

  // Lines of the simulator's log that contain text.
  std::size_t countLog(const std::string& text) const {
    std::size_t n = 0;
    for (const auto& l : m_sim->log().lines()) n += l.find(text) != std::string::npos ? 1 : 0;
    return n;
  }

  std::unique_ptr<TempRoot> m_root;
  TestServices m_services;
  std::filesystem::path m_dir;
  std::string m_address;
  std::unique_ptr<vcisim::CVciSimulator> m_sim;
  UNUM32 m_hMod = PDU_HANDLE_UNDEF;
  UNUM32 m_typeId = 0;
  std::string m_name;
  std::string m_info;
};

}  // namespace kr7::test
