// The whole chain with the real locator library: simulated VCIs in network
// namespaces of their own answer discovery, the locator (loaded by the
// bridge from the registry) starts the discovery service, and the module
// table follows the VCIs; connect locks the VCI over its command port and
// disconnect releases it (the simulator's log shows both). Root only.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "CycleProbes.h"
#include "pdu_api.h"
#include "pduapi/comparams/ProtocolCatalogue.h"
#include "pduapi/core/CIniFile.h"
#include "pduapi/vci/CLockCache.h"
#include "pduapi/vci/CToolkit3.h"
#include "pduapi/vci/VciModuleKinds.h"
#include "platform/Registry.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/SimulatedVcis.h"
#include "tests/support/TempRoot.h"
#include "tests/support/TestServices.h"

namespace kr7::test {
namespace {

// Registry key under which the bridge looks up the locator library and the locator reads its
// settings.
constexpr const char* kVendorKey = "Software\\NORDA K+LU GmbH\\KR7D-VCI";
constexpr const char* kProduct = "QR_D_PDU_API";

// An ASSERT in a helper returns only from the helper; gtest still marks the test failed, and later
// steps run.
void setValue(const std::string& key, const char* name, const std::string& value) {
  platform::RegistryKey k;
  ASSERT_EQ(platform::RegistryKey::create(platform::Hive::LocalMachine, key, k), platform::RegStatus::Ok);
  ASSERT_EQ(k.setString(name, value), platform::RegStatus::Ok);
}

void setDword(const std::string& key, const char* name, std::uint32_t value) {
  platform::RegistryKey k;
  ASSERT_EQ(platform::RegistryKey::create(platform::Hive::LocalMachine, key, k), platform::RegStatus::Ok);
  ASSERT_EQ(k.setDword(name, value), platform::RegStatus::Ok);
}

class ToolkitNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipped, not failed, where namespaces cannot be made.
    if (!netNamespacesAvailable()) GTEST_SKIP() << "needs root and ip(8) for network namespaces";
    m_root = std::make_unique<TempRoot>();
    m_sims = std::make_unique<SimulatedVcis>(m_root->base());
    m_debugLog = (m_root->base() / "debug.log").string();
    ::setenv("KR7DVCI_DEBUG_OUTPUT", m_debugLog.c_str(), 1);
    ::setenv("KR7DVCI_EVENT_LOG", (m_root->base() / "event.log").string().c_str(), 1);
    const std::string settings = std::string(kVendorKey) + "\\Settings";
    // Aims the bridge at the real locator library and the locator at the built discovery program.
    setValue(kVendorKey, "Library", buildPath("locate/KR7DVCILocate64.so"));
    setValue(settings, "KR7DVCIApp", buildPath("discovery/KR7DVCIApp"));
    setDword(settings, "Time Request", 1000);
    setDword(settings, "MultiDeviceMode", 1);
    // The product this program stands for, and the modules its VCIs must run.
    setValue(std::string("Software\\NORDA K+LU GmbH\\") + kProduct, "LocalPath",
             std::filesystem::canonical("/proc/self/exe").parent_path().string());
    // The product entry the locator checks on a module request; one test deletes the product's key
    // to make that request fail.
    const std::string entry = std::string(kVendorKey) + "\\Module Versions\\" + kProduct + "\\3.5.8";
    setValue(entry, "Image Version", "3.5.8");
    setValue(entry, "Module Name", "KR7DVCI-APP");
    setValue(entry, "Module Version", "3.5.8");

    m_dir = m_root->base() / "work";
    std::filesystem::create_directories(m_dir / "log");
    const auto ini = m_dir / "PDUAPI.INI";
    // The same INI as BridgeRig's, with the locator named as target.
    std::ofstream(ini) << "[Logging]\n\n[SETTING]\nTargetIP1=KR7D-VCI-Locator\n";
    CIniFile::get().usePath(ini.string());
    m_services.toolkitBridge = [] { return makeToolkit3(); };
    m_services.comParamSets = std::make_shared<CProtocolCatalogueSets>();
    m_services.addKinds([](CModuleKindRegistry& kinds) { registerVciModuleKinds(kinds); });
    // Host namespace that each VCI's namespace is linked to; the cycle runs inside it.
    m_host = &m_sims->addNamespace("h");
  }
  void TearDown() override {
    (void)PDUDestruct();
    // The namespace is left only after the cycle has ended inside it.
    m_in.reset();
    // Stops the discovery services that the locator started for this root, which outlive the
    // cycle.
    if (m_root) stopServicesOfRoot(m_root->path());
    if (m_sims) m_sims->clear();
    ::unsetenv("KR7DVCI_DEBUG_OUTPUT");
    ::unsetenv("KR7DVCI_EVENT_LOG");
  }

  // A simulated VCI in a namespace of its own, linked to the host namespace.
  ChildProcess* addVci(int n, const std::string& serial, const std::string& status = "0040") {
    NetNamespace& ns = m_sims->addNamespace("v" + std::to_string(n));
    const std::string net = "10.6" + std::to_string(n) + ".0.";
    EXPECT_TRUE(m_host->linkTo(ns, "h" + std::to_string(n), net + "1/24", "v" + std::to_string(n), net + "2/24"));
    return &m_sims->start(ns, net + "2", serial, status);
  }
  void construct() {
    // The namespace is entered once and kept until TearDown, so a second construct in one test
    // runs in the same namespace.
    if (!m_in) {
      m_in = std::make_unique<NetNamespace::Enter>(*m_host);
      ASSERT_TRUE(m_in->ok());
    }
    std::string opts = "LogFilename='" + (m_dir / "log" / "pdu.log").string() + "' LogLevel='TRACE'";
    ASSERT_EQ(m_services.construct(opts.data(), nullptr), PDU_STATUS_NOERROR);
  }
  std::vector<ListedModule> modules() { return listedModules(); }
  std::string logText() {
    std::string all;
    for (const auto& e : std::filesystem::directory_iterator(m_dir / "log")) all += readFile(e.path().string());
    return all;
  }
  // Adds the locator's debug output to the cycle's logs for failure messages.
  std::string diagnostics() { return logText() + readFile(m_debugLog); }

  std::unique_ptr<TempRoot> m_root;
  std::unique_ptr<SimulatedVcis> m_sims;
  NetNamespace* m_host = nullptr;
  std::unique_ptr<NetNamespace::Enter> m_in;
  std::filesystem::path m_dir;
  std::string m_debugLog;
  TestServices m_services;
};

TEST_F(ToolkitNetns, ModulesAppearAndDisappearAsTheVcisDo) {
  addVci(1, "1001");
  ChildProcess* second = addVci(2, "1002");
  construct();
  std::vector<ListedModule> mods;
  // Discovery is slow: up to 30 s for both VCIs to be listed.
  ASSERT_TRUE(eventually([&] { return (mods = modules()).size() == 2; }, 30000)) << mods.size() << diagnostics();
  const std::string both = mods[0].info + mods[1].info;
  EXPECT_TRUE(contains(both, "10.61.0.2")) << both;
  EXPECT_TRUE(contains(both, "10.62.0.2")) << both;
  EXPECT_TRUE(contains(both, "sim1001")) << both;
  EXPECT_TRUE(contains(both, "Status='available'")) << both;
  // Two VCIs, yet one discovery service for the root.
  EXPECT_EQ(servicesOfRoot(m_root->path()).size(), 1u);

  // The second VCI goes away: its module follows once the service drops it.
  second->stop();
  // Dropping a VCI that no longer answers takes the service longer, so the wait allows up to 120
  // s.
  ASSERT_TRUE(eventually([&] { return (mods = modules()).size() == 1; }, 120000)) << mods.size();
  EXPECT_TRUE(contains(mods[0].info, "10.61.0.2")) << mods[0].info;
}

TEST_F(ToolkitNetns, ConnectLocksAndDisconnectReleasesTheVci) {
  addVci(3, "1003");
  // Counted before construct, so every thread the cycle or the locator starts must be gone after
  // PDUDestruct.
  const int threadsBefore = threadCount();
  construct();
  std::vector<ListedModule> mods;
  ASSERT_TRUE(eventually([&] { return (mods = modules()).size() == 1; }, 30000)) << diagnostics();
  ASSERT_EQ(PDUModuleConnect(mods[0].hMod), PDU_STATUS_NOERROR) << diagnostics();
  // The simulator's log shows that connect sent a lock and a module request over the command port.
  EXPECT_TRUE(contains(m_sims->log("1003"), "cmd LOCK sid=")) << m_sims->log("1003");
  EXPECT_TRUE(contains(m_sims->log("1003"), "cmd MODULES sid=")) << m_sims->log("1003");
  ASSERT_EQ(PDUModuleDisconnect(mods[0].hMod), PDU_STATUS_NOERROR);
  // The release may arrive after disconnect returns, hence the wait of up to 5 s.
  EXPECT_TRUE(eventually([&] { return contains(m_sims->log("1003"), "cmd RELEASE sid="); }, 5000))
      << m_sims->log("1003");
  // The cycle ends with the locator unloaded: none of its threads is left.
  ASSERT_EQ(PDUDestruct(), PDU_STATUS_NOERROR);
  EXPECT_EQ(threadCount(), threadsBefore);
}

TEST_F(ToolkitNetns, ConnectFailingAfterTheLockReleasesIt) {
  // Without the registered module entry the module request fails after the lock.
  platform::RegistryKey versions;
  ASSERT_EQ(platform::RegistryKey::open(platform::Hive::LocalMachine, std::string(kVendorKey) + "\\Module Versions",
                                        versions),
            platform::RegStatus::Ok);
  // Deletes the product's entry with its subkeys, so the locator's module request fails after the
  // lock.
  ASSERT_EQ(versions.deleteSubKey(kProduct, true), platform::RegStatus::Ok);
  addVci(4, "1004");
  construct();
  std::vector<ListedModule> mods;
  ASSERT_TRUE(eventually([&] { return (mods = modules()).size() == 1; }, 30000)) << diagnostics();
  EXPECT_EQ(PDUModuleConnect(mods[0].hMod), PDU_ERR_FCT_FAILED);
  EXPECT_TRUE(contains(m_sims->log("1004"), "cmd LOCK sid=")) << m_sims->log("1004");
  EXPECT_TRUE(eventually([&] { return contains(m_sims->log("1004"), "cmd RELEASE sid="); }, 5000))
      << m_sims->log("1004");
  ASSERT_EQ(PDUDestruct(), PDU_STATUS_NOERROR);
  // The log carries the locator's own error text for the failed request.
  EXPECT_TRUE(contains(logText(), "KDT7302 RequestModules failed:1(KDT7302_ERROR: Registry settings corrupt!)"))
      << logText();
}

TEST_F(ToolkitNetns, BusyVciShowsBusyUntilTheLockCacheSaysOtherwise) {
  // The VCI reports itself in use, so the module is listed busy.
  addVci(5, "1005", "1040");
  construct();
  std::vector<ListedModule> mods;
  ASSERT_TRUE(eventually([&] { return (mods = modules()).size() == 1; }, 30000)) << diagnostics();
  EXPECT_TRUE(contains(mods[0].info, "Status='busy'")) << mods[0].info;
  ASSERT_EQ(PDUDestruct(), PDU_STATUS_NOERROR);

  // This host released it a moment ago: within 15 s the cache entry wins.
  CLockCache::write(1005, false);
  construct();
  ASSERT_TRUE(eventually([&] { return (mods = modules()).size() == 1; }, 30000)) << diagnostics();
  EXPECT_TRUE(contains(mods[0].info, "Status='available'")) << mods[0].info;
  ASSERT_EQ(PDUDestruct(), PDU_STATUS_NOERROR);
  EXPECT_TRUE(contains(logText(), "Locked from cache: available")) << logText();
}

}  // namespace
}  // namespace kr7::test
