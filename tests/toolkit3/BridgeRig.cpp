/*
 * Sets up each bridge test that needs no network: a temporary root, a work folder with a log
 * folder, services whose probe reports every address reachable and that build the real toolkit
 * bridge, a loopback address for the simulator, the fake locator loaded with its state reset, the
 * registry's Library value aimed at that library, and an INI that names the locator as target.
 * Tests call construct() only after SetUp; startVci() starts the simulator and lists it on the
 * fake. TearDown destructs the cycle before it stops the simulator and removes the root.
 */
#include "BridgeRig.h"

#include <unistd.h>

#include <atomic>
#include <fstream>

#include "pduapi/comparams/ProtocolCatalogue.h"
#include "pduapi/core/CIniFile.h"
#include "pduapi/core/IReachabilityProbe.h"
#include "pduapi/vci/CToolkit3.h"
#include "pduapi/vci/VciModuleKinds.h"
#include "platform/Registry.h"
#include "tests/support/SimulatedVcis.h"

namespace kr7::test {

namespace {

// Answers yes for any address, so no reachability check of the cycle reaches the network.
class CAllReachable : public IReachabilityProbe {
 public:
  bool isReachable(const std::string&) override { return true; }
};

}  // namespace

std::string nextLoopbackAddress() {
  static std::atomic<int> counter{0};
  const int n = counter.fetch_add(1);
  return "127.78." + std::to_string(static_cast<int>(::getpid()) % 250 + 1) + "." + std::to_string(n % 250 + 1);
}

bool FakeLocator::load(const std::string& path) {
  if (!library.open(path)) return false;
  device = library.function<decltype(device)>("fakeLocatorDevice");
  script = library.function<decltype(script)>("fakeLocatorScript");
  count = library.function<decltype(count)>("fakeLocatorCount");
  reset = library.function<decltype(reset)>("fakeLocatorReset");
  logMode = library.function<decltype(logMode)>("fakeLocatorLogMode");
  // Fails if the library does not open or if any of the five control exports is missing, so the
  // test never calls a null pointer.
  if (!device || !script || !count || !reset || !logMode) return false;
  // Clears counters, callbacks, script and device, so each test starts from the fake's default
  // script and an empty device list.
  reset();
  return true;
}

void BridgeRig::SetUp() {
  m_root = std::make_unique<TempRoot>();
  m_dir = m_root->base() / "work";
  std::filesystem::create_directories(m_dir / "log");
  m_services.probe = std::make_shared<CAllReachable>();
  m_services.comParamSets = std::make_shared<CProtocolCatalogueSets>();
  m_services.toolkitBridge = [] { return makeToolkit3(); };
  m_services.addKinds([](CModuleKindRegistry& kinds) { registerVciModuleKinds(kinds); });
  m_address = nextLoopbackAddress();
  // A failed load ends SetUp, and the library's own error text shows why.
  ASSERT_TRUE(m_fake.load(KR7_FAKE_LOCATOR)) << m_fake.library.errorText();
  setLibrary(KR7_FAKE_LOCATOR);
  writeIni("KR7D-VCI-Locator");
}

void BridgeRig::TearDown() {
  (void)PDUDestruct();
  // m_sim is null when the test never called startVci.
  if (m_sim) m_sim->stop();
  m_root.reset();
}

void BridgeRig::setLibrary(const std::string& path) {
  platform::RegistryKey key;
  ASSERT_EQ(platform::RegistryKey::create(platform::Hive::LocalMachine, "Software\\NORDA K+LU GmbH\\KR7D-VCI", key),
            platform::RegStatus::Ok);
  ASSERT_EQ(key.setString("Library", path), platform::RegStatus::Ok);
}

void BridgeRig::writeIni(const std::string& target1) {
  const auto ini = m_dir / "PDUAPI.INI";
  std::ofstream out(ini);
  out << "[Logging]\n\n[SETTING]\n";
  // An empty target writes no TargetIP1 line; with that INI, construct fails without a cycle.
  if (!target1.empty()) out << "TargetIP1=" << target1 << "\n";
  out.close();
  // The INI singleton is pointed at this file before construct reads it.
  CIniFile::get().usePath(ini.string());
}

T_PDU_ERROR BridgeRig::construct(bool withLog) {
  std::string opts =
      withLog ? "LogFilename='" + (m_dir / "log" / "pdu.log").string() + "' LogLevel='TRACE'" : "LogLevel='OFF'";
  return m_services.construct(opts.data(), nullptr);
}

void BridgeRig::startVci(const std::string& serial, const std::string& status) {
  vcisim::SimConfig cfg;
  cfg.bindAddress = m_address;
  cfg.port = 4500;
  m_sim = std::make_unique<vcisim::CVciSimulator>(cfg);
  std::string error;
  ASSERT_TRUE(m_sim->start(error)) << error;
  // The device is listed only once the simulator answers, and at the same address the simulator is
  // bound to.
  m_fake.device(serial.c_str(), m_address.c_str(), status.c_str());
}

std::string BridgeRig::logText() const {
  std::string all;
  // Joins every file of the log folder in directory order, which is unspecified, so tests should
  // only search the result.
  for (const auto& e : std::filesystem::directory_iterator(m_dir / "log")) all += readFile(e.path().string());
  return all;
}

}  // namespace kr7::test
