// The KLUX and iQAR modules on the toolkit channel: presence by the serial
// class of the toolkit's device, the module the toolkit channel creates at
// PDUConstruct, the crash log fetched before a lost connection, and
// PDUConstruct's rule for a configuration with neither TargetIP1 nor toolkit.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "pdu_api.h"
#include "pduapi/core/AModule.h"
#include "pduapi/core/CIniFile.h"
#include "pduapi/core/CModuleKindRegistry.h"
#include "pduapi/vci/CModule_KLUX.h"
#include "pduapi/vci/CPowerQrToolkit.h"
#include "pduapi/vci/CToolkit3.h"
#include "pduapi/vci/VciModuleKinds.h"
#include "tests/powerqr/PowerQrTestRig.h"
#include "tests/support/TestServices.h"
#include "tools/vcisim/CVciSimulator.h"

namespace kr7 {
namespace {

using kr7::test::PowerQrRig;
namespace fs = std::filesystem;

// Each test gets a rig configured for toolkit channel 2, a toolkit loaded from it, and a kind
// registry whose kinds are handed m_tk, so module presence and connects go through this one
// toolkit object.
class PowerQrModules : public ::testing::Test {
 protected:
  void SetUp() override {
    m_rig.writeIni("ToolkitChannel=2\r\n");
    // The configuration singleton must point at the rig's file before initialise reads it;
    // TearDown switches back to the default path so later tests don't read this scratch file.
    CIniFile::get().usePath(m_rig.iniPath());
    ASSERT_EQ(m_tk->initialise(m_rig.iniPath(), m_rig.libraryDir()), 0);
    registerVciModuleKinds(m_kinds, {}, m_tk);
  }
  void TearDown() override { CIniFile::get().selectDefaultPath(); }

  // Rewrites the script so the device reports this serial, which also clears the call record, then
  // creates a fresh module and asks devicePresent; keep receives the module, and a kind that can't
  // be created counts as absent after a recorded failure.
  bool present(const char* kind, const std::string& serial, std::shared_ptr<AModule>* keep = nullptr) {
    m_rig.script({"serial=" + serial});
    std::shared_ptr<AModule> m = m_kinds.create(kind);
    EXPECT_NE(m, nullptr);
    if (keep != nullptr) *keep = m;
    return m != nullptr && m->devicePresent();
  }

  PowerQrRig m_rig;
  std::shared_ptr<CPowerQrToolkit> m_tk = std::make_shared<CPowerQrToolkit>();
  CModuleKindRegistry m_kinds;
};

// The boundaries follow serialClass: 179999 and 200000 are class 1, which KLUX and LXconnect
// accept; 180000 and 199999 are class 3, which iQAR accepts and KLUX doesn't; -1 is class 0, which
// neither accepts.
TEST_F(PowerQrModules, PresenceBySerialClass) {
  EXPECT_TRUE(present("KLUX", "179999"));
  EXPECT_TRUE(present("LXconnect", "200000"));
  EXPECT_FALSE(present("KLUX", "180000"));
  EXPECT_FALSE(present("KLUX", "-1"));
  EXPECT_TRUE(present("iQAR", "180000"));
  EXPECT_TRUE(present("iQAR", "199999"));
  EXPECT_FALSE(present("iQAR", "179999"));
  EXPECT_FALSE(present("iQAR", "-1"));
  // The query runs on the configured toolkit channel.
  EXPECT_TRUE(m_rig.called("PXDIToolkitIsChannelConnected 2"));
  // The number found becomes the module's serial number.
  std::shared_ptr<AModule> m;
  EXPECT_TRUE(present("iQAR", "185001", &m));
  EXPECT_EQ(m->serialNumber(), 185001u);
  // The KDT7302 family does not ask the toolkit.
  m_rig.script({"serial=100"});
  // No InitialiseToolkit is recorded after this script() cleared the record, so the KDT7302
  // presence check doesn't use the toolkit.
  EXPECT_FALSE(m_kinds.create("KDT7302")->devicePresent());
  EXPECT_FALSE(m_rig.called("PXDIToolkitInitialiseToolkit"));
}

// Serial 185000 is class 3, which KLUX would reject, yet with a target set the module is present
// and the record stays empty: no toolkit function was called.
TEST_F(PowerQrModules, AConfiguredTargetNeedsNoToolkit) {
  m_rig.script({"serial=185000"});
  std::shared_ptr<AModule> m = m_kinds.create("KLUX");
  m->setTarget("127.0.0.1");
  EXPECT_TRUE(m->devicePresent());
  EXPECT_TRUE(m_rig.calls().empty());
}

// getValue=210 makes every value query fail; KLUX then counts as present and iQAR as absent, so a
// failed read acts as serial 0, class 1, and the same holds once the toolkit is uninitialised.
TEST_F(PowerQrModules, FailedQueryCountsAsSerialZero) {
  m_rig.script({"getValue=210"});
  EXPECT_TRUE(m_kinds.create("KLUX")->devicePresent());
  EXPECT_FALSE(m_kinds.create("iQAR")->devicePresent());
  // Without the toolkit library the same.
  ASSERT_EQ(m_tk->uninitialise(), 0);
  EXPECT_TRUE(m_kinds.create("KLUX")->devicePresent());
  EXPECT_FALSE(m_kinds.create("iQAR")->devicePresent());
}

// The scripted source is copied to crash.log in the library folder; afterwards, with the toolkit
// uninitialised, a KDT7302 module's beforeLost records no call.
TEST_F(PowerQrModules, CrashLogBeforeALostConnection) {
  const fs::path source = m_rig.base() / "device-crash.log";
  PowerQrRig::writeFile(source, "watchdog\n");
  m_rig.script({"crashLog=" + source.string()});
  m_kinds.create("iQAR")->beforeLost();
  EXPECT_TRUE(m_rig.called("PXDIToolkitDownloadFileFromDevice 2 /crash.log"));
  EXPECT_TRUE(fs::exists(fs::path(m_rig.libraryDir()) / "crash.log"));
  // Without the toolkit nothing happens.
  ASSERT_EQ(m_tk->uninitialise(), 0);
  m_rig.script({"crashLog=" + source.string()});
  m_kinds.create("KDT7302")->beforeLost();
  EXPECT_TRUE(m_rig.calls().empty());
}

// Part types 1 and 3 pass through and 2 and 0 become 0; a bridge built without a toolkit reports
// 0.
TEST_F(PowerQrModules, ToolkitChannelKindIsThePartType) {
  CToolkit3 bridge(m_tk);
  for (const auto& [partType, kind] : {std::pair{"1", 1}, {"3", 3}, {"2", 0}, {"0", 0}}) {
    m_rig.script({std::string("partType=") + partType});
    EXPECT_EQ(bridge.toolkitChannelKind(), kind) << partType;
  }
  CToolkit3 without;
  EXPECT_EQ(without.toolkitChannelKind(), 0);
}

// ---- Through PDUConstruct ----------------------------------------------------------------

class PowerQrConstruct : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(m_rig.base() / "log");
    // Both callbacks capture the same shared m_tk, so the modules and bridge built by PDUConstruct
    // use the toolkit whose isLoaded the tests check.
    m_services.addKinds([tk = m_tk](CModuleKindRegistry& kinds) { registerVciModuleKinds(kinds, {}, tk); });
    m_services.toolkitBridge = [tk = m_tk] { return makeToolkit3(tk); };
  }
  // Runs even after a failed construct or a test that already destructed, so the result is
  // ignored.
  void TearDown() override {
    (void)PDUDestruct();
    CIniFile::get().selectDefaultPath();
  }
  T_PDU_ERROR construct() {
    CIniFile::get().usePath(m_rig.iniPath());
    std::string opts = "LogFilename='" + (m_rig.base() / "log" / "pdu.log").string() + "' LogLevel='ERROR'";
    return m_services.construct(opts.data(), nullptr);
  }
  // The modules listed: (type, status) of each.
  std::vector<std::pair<UNUM32, T_PDU_STATUS>> modules() {
    std::vector<std::pair<UNUM32, T_PDU_STATUS>> out;
    PDU_MODULE_ITEM* mods = nullptr;
    // Fetched anew on each call and released after copying, so every listing reflects the device
    // as currently scripted.
    EXPECT_EQ(PDUGetModuleIds(&mods), PDU_STATUS_NOERROR);
    if (mods == nullptr) return out;
    for (UNUM32 i = 0; i < mods->NumEntries; ++i)
      out.emplace_back(mods->pModuleData[i].ModuleTypeId, mods->pModuleData[i].ModuleStatus);
    (void)PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(mods));
    return out;
  }

  PowerQrRig m_rig;
  std::shared_ptr<CPowerQrToolkit> m_tk = std::make_shared<CPowerQrToolkit>();
  TestServices m_services;
};

// Part type 1 with serial 123456 (class 1) gives one available LXconnect module; after rescripting
// serial 190000 (class 3) the next listing is empty, so presence is asked again on each listing.
TEST_F(PowerQrConstruct, TheToolkitChannelCreatesAKluxModule) {
  m_rig.writeIni();
  m_rig.script({"partType=1", "serial=123456"});
  ASSERT_EQ(construct(), PDU_STATUS_NOERROR);
  EXPECT_TRUE(m_tk->isLoaded());
  const auto list = modules();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].first, static_cast<UNUM32>(MODULE_TYPE_LXCONNECT));
  EXPECT_EQ(list[0].second, PDU_MODST_AVAIL);
  // A device of the other serial class is not there.
  m_rig.script({"partType=1", "serial=190000"});
  EXPECT_TRUE(modules().empty());
  EXPECT_EQ(PDUDestruct(), PDU_STATUS_NOERROR);
  EXPECT_FALSE(m_tk->isLoaded());
}

TEST_F(PowerQrConstruct, TheToolkitChannelCreatesAnIqarModule) {
  m_rig.writeIni();
  m_rig.script({"partType=3", "serial=190000"});
  ASSERT_EQ(construct(), PDU_STATUS_NOERROR);
  const auto list = modules();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].first, static_cast<UNUM32>(MODULE_TYPE_IQAR));
}

// Part type 2 maps to kind 0, so construct succeeds with no module.
TEST_F(PowerQrConstruct, NoDeviceKindNoModule) {
  m_rig.writeIni();
  m_rig.script({"partType=2"});
  ASSERT_EQ(construct(), PDU_STATUS_NOERROR);
  EXPECT_TRUE(modules().empty());
}

// Without TargetIP1, construct fails both when the toolkit path doesn't exist, leaving nothing
// loaded, and when the library lacks PXDIdeviceGetText.
TEST_F(PowerQrConstruct, WithoutTargetIp1AndWithoutToolkitConstructFails) {
  m_rig.writeIni((m_rig.base() / "nowhere.so").string(), KR7_FAKE_PWRJOURNAL);
  EXPECT_EQ(construct(), PDU_ERR_FCT_FAILED);
  EXPECT_FALSE(m_tk->isLoaded());
  m_rig.writeIni(KR7_FAKE_PWRACCESS_LACKING, KR7_FAKE_PWRJOURNAL);
  EXPECT_EQ(construct(), PDU_ERR_FCT_FAILED);
}

// ---- Connect through the toolkit --------------------------------------------------------

namespace {

// The third part is the process id mod 250 plus 1 and the fourth a shared counter mod 250 plus 1,
// so parallel processes and successive tests seldom share an address; pid 1003 with counter 0
// gives 127.78.4.1.
std::string simulatorAddress() {
  static std::atomic<int> counter{0};
  const int p = static_cast<int>(::getpid()) % 250;
  return "127.78." + std::to_string(p + 1) + "." + std::to_string(counter.fetch_add(1) % 250 + 1);
}

}  // namespace

// Item 22 is read for connection type 0. With no deviceVersionFile scripted, the download answers
// 242, so the package is uploaded before LinkRelay starts.
TEST_F(PowerQrModules, ConnectReachesTheAddressTheToolkitReports) {
  vcisim::SimConfig cfg;
  cfg.bindAddress = simulatorAddress();
  vcisim::CVciSimulator sim(cfg);
  std::string error;
  ASSERT_TRUE(sim.start(error)) << error;
  PowerQrRig::writeZip(fs::path(m_rig.libraryDir()) / "pduapi_powerqr.zip",
                       {{"version.txt", PowerQrRig::versionText("3.5.8")}});
  m_rig.script({"serial=100001", "connectionType=0", "ip22=" + cfg.bindAddress});
  std::shared_ptr<AModule> m = m_kinds.create("KLUX");
  m->refreshStatus();
  ASSERT_EQ(m->status(), PDU_MODST_AVAIL);
  ASSERT_EQ(m->connect(), PDU_STATUS_NOERROR);
  EXPECT_EQ(m->status(), PDU_MODST_READY);
  // The application was uploaded (no version file on the device) and started.
  EXPECT_TRUE(m_rig.called("PXDIToolkitConnect 2 PDU API"));
  EXPECT_TRUE(m_rig.called("PXDIToolkitApplicationUpload 2"));
  EXPECT_TRUE(m_rig.called("PXDIToolkitApplicationStart 2 LinkRelay 0"));
  // connected=1 lets disconnect see a connected channel, so it stops the application and
  // disconnects.
  m_rig.script({"serial=100001", "connected=1"});
  EXPECT_EQ(m->disconnect(), PDU_STATUS_NOERROR);
  EXPECT_TRUE(m_rig.called("PXDIToolkitApplicationStop 2"));
  EXPECT_TRUE(m_rig.called("PXDIToolkitDisconnect 2"));
  m->destroy();
  sim.stop();
}

// connect=263 fails the toolkit connect, and the module stays available without start ever being
// called.
TEST_F(PowerQrModules, AFailedToolkitConnectFailsTheModuleConnect) {
  PowerQrRig::writeZip(fs::path(m_rig.libraryDir()) / "pduapi_powerqr.zip",
                       {{"version.txt", PowerQrRig::versionText("3.5.8")}});
  m_rig.script({"serial=100001", "connect=263"});
  std::shared_ptr<AModule> m = m_kinds.create("LXconnect");
  m->refreshStatus();
  ASSERT_EQ(m->status(), PDU_MODST_AVAIL);
  EXPECT_EQ(m->connect(), PDU_ERR_FCT_FAILED);
  EXPECT_EQ(m->status(), PDU_MODST_AVAIL);
  // The toolkit was released again: the channel asked for and the toolkit uninitialised last.
  const std::vector<std::string> calls = m_rig.calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2], "PXDIToolkitIsChannelConnected 2");
  EXPECT_EQ(calls.back(), "PXDIToolkitUnInitialiseToolkit");
  EXPECT_FALSE(m_rig.called("PXDIToolkitApplicationStart"));
}

// Start is reached on the toolkit side, then the module's connect fails, and the toolkit is still
// uninitialised last.
TEST_F(PowerQrModules, AnUnreachableAddressReleasesTheToolkit) {
  PowerQrRig::writeZip(fs::path(m_rig.libraryDir()) / "pduapi_powerqr.zip",
                       {{"version.txt", PowerQrRig::versionText("3.5.8")}});
  // Nothing listens there.
  m_rig.script({"serial=100001", "connectionType=0", "ip22=" + simulatorAddress()});
  std::shared_ptr<AModule> m = m_kinds.create("KLUX");
  m->refreshStatus();
  EXPECT_EQ(m->connect(), PDU_ERR_FCT_FAILED);
  EXPECT_TRUE(m_rig.called("PXDIToolkitApplicationStart"));
  EXPECT_TRUE(m_rig.called("PXDIToolkitIsChannelConnected 2"));
  EXPECT_EQ(m_rig.calls().back(), "PXDIToolkitUnInitialiseToolkit");
}

}  // namespace
}  // namespace kr7
