// The locator library end to end, through its exports (dlopen of the built
// KR7DVCILocate64.so): simulated VCIs (vcisim) in namespaces of their own,
// linked to a host namespace where the test thread, the discovery service the
// library starts and kr7dvci-locate run. Nothing here leaves those namespaces.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <list>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "locate/KR7DVCILocate.h"
#include "locate/Locator.h"
#include "platform/Process.h"
#include "platform/Registry.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/SimulatedVcis.h"
#include "tests/support/TempRoot.h"

namespace kr7::locate {
namespace {

using test::ChildProcess;
using test::NetNamespace;

using test::buildPath;
using test::contains;
using test::count;
using test::eventually;
using test::readFile;

// kApp is written to the settings below so the library knows which discovery service to start.
const std::string kApp = buildPath("discovery/KR7DVCIApp");
const std::string kSim = buildPath("tools/vcisim/vcisim");
const std::string kTool = buildPath("tools/kr7dvci-locate/kr7dvci-locate");
const std::string kLibrary = buildPath("locate/KR7DVCILocate64.so");

// An ASSERT inside a void helper only returns from the helper, so the calling test goes on after a
// failed write.
void setDword(const char* name, uint32_t value) {
  platform::RegistryKey key;
  ASSERT_EQ(platform::RegistryKey::create(platform::Hive::LocalMachine, kSettingsKey, key), platform::RegStatus::Ok);
  ASSERT_EQ(key.setDword(name, value), platform::RegStatus::Ok);
}

void setString(const char* name, const std::string& value) {
  platform::RegistryKey key;
  ASSERT_EQ(platform::RegistryKey::create(platform::Hive::LocalMachine, kSettingsKey, key), platform::RegStatus::Ok);
  ASSERT_EQ(key.setString(name, value), platform::RegStatus::Ok);
}

// The exports, as an application finds them.
struct Exports {
  void* handle = nullptr;
  decltype(&::Initialize) initialize = nullptr;
  decltype(&::Deinitialize) deinitialize = nullptr;
  decltype(&::GetDeviceListEx) getDeviceListEx = nullptr;
  decltype(&::GetDeviceList) getDeviceList = nullptr;
  decltype(&::LockDevice) lockDevice = nullptr;
  decltype(&::UnlockDevice) unlockDevice = nullptr;
  decltype(&::BasePairDevice) basePairDevice = nullptr;
  decltype(&::BaseIsPaired) baseIsPaired = nullptr;
  decltype(&::Ioctl) ioctl = nullptr;
  decltype(&::GetInfoWLAN) getInfoWlan = nullptr;

  // RTLD_NOW resolves every symbol at open, so a missing dependency fails here. Success needs all
  // ten exports and no exported symbol named "kr7".
  bool load() {
    handle = ::dlopen(kLibrary.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return false;
    initialize = reinterpret_cast<decltype(initialize)>(::dlsym(handle, "Initialize"));
    deinitialize = reinterpret_cast<decltype(deinitialize)>(::dlsym(handle, "Deinitialize"));
    getDeviceListEx = reinterpret_cast<decltype(getDeviceListEx)>(::dlsym(handle, "GetDeviceListEx"));
    getDeviceList = reinterpret_cast<decltype(getDeviceList)>(::dlsym(handle, "GetDeviceList"));
    lockDevice = reinterpret_cast<decltype(lockDevice)>(::dlsym(handle, "LockDevice"));
    unlockDevice = reinterpret_cast<decltype(unlockDevice)>(::dlsym(handle, "UnlockDevice"));
    basePairDevice = reinterpret_cast<decltype(basePairDevice)>(::dlsym(handle, "BasePairDevice"));
    baseIsPaired = reinterpret_cast<decltype(baseIsPaired)>(::dlsym(handle, "BaseIsPaired"));
    ioctl = reinterpret_cast<decltype(ioctl)>(::dlsym(handle, "Ioctl"));
    getInfoWlan = reinterpret_cast<decltype(getInfoWlan)>(::dlsym(handle, "GetInfoWLAN"));
    return initialize && deinitialize && getDeviceListEx && getDeviceList && lockDevice && unlockDevice &&
           basePairDevice && baseIsPaired && ioctl && getInfoWlan && ::dlsym(handle, "kr7") == nullptr;
  }
};

// Each test gets its own root, debug and event logs redirected through the environment, a
// one-second "Time Request" and MultiDeviceMode on, all set before the library loads.
class LocateNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    // Google Test still calls TearDown after a skip, so TearDown and ourServices guard against an
    // unloaded library and a null root.
    if (!test::netNamespacesAvailable()) GTEST_SKIP() << "needs root and ip(8) for network namespaces";
    m_root = std::make_unique<test::TempRoot>();
    m_debugLog = (m_root->base() / "debug.log").string();
    ::setenv("KR7DVCI_DEBUG_OUTPUT", m_debugLog.c_str(), 1);
    ::setenv("KR7DVCI_EVENT_LOG", (m_root->base() / "event.log").string().c_str(), 1);
    setString("KR7DVCIApp", kApp);
    setDword("Time Request", 1000);
    setDword("MultiDeviceMode", 1);
    ASSERT_TRUE(m_lib.load()) << ::dlerror();
  }
  // The library is deinitialized while still in the host namespace; the thread then leaves it,
  // services of this root are stopped within 3 s, and simulators are dropped before the namespaces
  // they run in.
  void TearDown() override {
    if (m_lib.deinitialize) m_lib.deinitialize();
    m_in.reset();
    for (const pid_t pid : ourServices()) platform::terminateProcess(pid, std::chrono::milliseconds(3000));
    m_children.clear();
    m_namespaces.clear();
    ::unsetenv("KR7DVCI_DEBUG_OUTPUT");
    ::unsetenv("KR7DVCI_EVENT_LOG");
  }

  // Discovery services started for this test's root (other tests may run their own).
  std::vector<pid_t> ourServices() const {
    return m_root ? test::servicesOfRoot(m_root->path()) : std::vector<pid_t>{};
  }

  // Lists keep earlier elements in place as more are added, so references returned by addNamespace
  // and sim stay valid.
  NetNamespace& addNamespace(const std::string& tag) {
    m_namespaces.emplace_back(std::make_unique<NetNamespace>(tag));
    return *m_namespaces.back();
  }
  // Each simulator logs to sim<serial>.log, read back by the tests, and its output goes to
  // sim<serial>.out; extra arguments are appended.
  ChildProcess& sim(NetNamespace& ns, const std::string& address, const std::string& serial, const std::string& status,
                    const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv{kSim,   "--bind",  address,        "--serial", serial,  "--status",
                                  status, "--alias", "sim" + serial, "--quiet",  "--log", log(serial)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    m_children.emplace_back(ns.start(argv, (m_root->base() / ("sim" + serial + ".out")).string()));
    return m_children.back();
  }
  std::string log(const std::string& serial) const { return (m_root->base() / ("sim" + serial + ".log")).string(); }
  // The test thread stays in the host namespace until m_in is reset in TearDown.
  void enter(NetNamespace& host) {
    m_in = std::make_unique<NetNamespace::Enter>(host);
    ASSERT_TRUE(m_in->ok());
  }
  // Copies n records out of the library's array, or returns an empty list unless the call returned
  // 1 with records; the raw result is passed back when asked for.
  std::vector<DeviceRecord> listEx(int* result = nullptr) {
    uint32_t n = 0;
    DeviceRecord* records = nullptr;
    const int rc = m_lib.getDeviceListEx(&n, &records);
    if (result) *result = rc;
    return rc == 1 && records ? std::vector<DeviceRecord>(records, records + n) : std::vector<DeviceRecord>{};
  }

  std::unique_ptr<test::TempRoot> m_root;
  std::string m_debugLog;
  Exports m_lib;
  std::list<std::unique_ptr<NetNamespace>> m_namespaces;
  std::list<ChildProcess> m_children;
  std::unique_ptr<NetNamespace::Enter> m_in;
};

// Two simulators on separate links, serials 1001 with status 0030 and 1002 with 0010, both
// reachable from the host namespace.
TEST_F(LocateNetns, ListsBothVcisStartsTheServiceOnceAndPicksUsbInSingleDeviceMode) {
  NetNamespace& host = addNamespace("h");
  NetNamespace& a = addNamespace("a");
  NetNamespace& b = addNamespace("b");
  ASSERT_TRUE(host.linkTo(a, "h1", "10.41.0.1/24", "v1", "10.41.0.2/24"));
  ASSERT_TRUE(host.linkTo(b, "h2", "10.42.0.1/24", "v2", "10.42.0.2/24"));
  sim(a, "10.41.0.2", "1001", "0030");
  sim(b, "10.42.0.2", "1002", "0010");
  enter(host);
  ASSERT_EQ(m_lib.initialize(), 1);
  // A second Initialize also returns 1.
  EXPECT_EQ(m_lib.initialize(), 1);
  std::vector<DeviceRecord> list;
  // Discovery is polled for up to 15 s; on failure the list size, debug log and simulator log are
  // printed.
  ASSERT_TRUE(eventually([&] { return (list = listEx()).size() == 2; }, 15000))
      << list.size() << readFile(m_debugLog) << readFile(log("1001"));
  EXPECT_TRUE(eventually([&] { return ourServices().size() == 1; }, 2000)) << ourServices().size();
  // Sorted by serial, since the library's order is not relied on.
  std::sort(list.begin(), list.end(),
            [](const DeviceRecord& l, const DeviceRecord& r) { return serialNumberValue(l) < serialNumberValue(r); });
  EXPECT_EQ(serialNumberValue(list[0]), 1001u);
  EXPECT_EQ(fieldText(list[0].szAddrIPV4), "10.41.0.2");
  EXPECT_EQ(fieldText(list[0].szAlias), "sim1001");
  // Index 2 of szStatus is the third character of the simulator's --status text.
  EXPECT_EQ(list[0].szStatus[2], '3');
  EXPECT_EQ(serialNumberValue(list[1]), 1002u);
  EXPECT_EQ(fieldText(list[1].szAddrIPV4), "10.42.0.2");
  EXPECT_EQ(list[1].szStatus[2], '1');

  // The people's tool, in the same namespace, sees both.
  const std::string out = (m_root->base() / "tool.out").string();
  // The tool runs in the host namespace and, with --wait 10, has time to see both.
  ChildProcess tool = host.start({kTool, "list", "--wait", "10"}, out);
  EXPECT_EQ(tool.wait(20000), 0);
  const std::string printed = readFile(out);
  EXPECT_TRUE(contains(printed, "alias=sim1001  ipv4=10.41.0.2")) << printed;
  EXPECT_TRUE(contains(printed, "alias=sim1002  ipv4=10.42.0.2")) << printed;
  EXPECT_TRUE(contains(printed, "2 VCI(s)")) << printed;
  ChildProcess json = host.start({kTool, "list", "--json"}, out + ".json");
  EXPECT_EQ(json.wait(20000), 0);
  const std::string asJson = readFile(out + ".json");
  EXPECT_TRUE(contains(asJson, "\"serial\": \"1001\", \"alias\": \"sim1001\", \"ipv4\": \"10.41.0.2\"")) << asJson;
  EXPECT_TRUE(contains(asJson, "\"connection\": \"wlan-ap\"")) << asJson;
  // The tool's runs left the service count at one.
  EXPECT_EQ(ourServices().size(), 1u);

  // Changed after Initialize, the setting takes effect on the next list, which then keeps only
  // 1001.
  setDword("MultiDeviceMode", 0);
  list = listEx();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(serialNumberValue(list[0]), 1001u);
}

// With a one-second "Time Request", 4.3 s after the lock leave room for three to five life signs.
TEST_F(LocateNetns, LockSendsLifeSignsRefusesASecondLockAndReleases) {
  NetNamespace& host = addNamespace("h");
  NetNamespace& a = addNamespace("a");
  ASSERT_TRUE(host.linkTo(a, "h1", "10.51.0.1/24", "v1", "10.51.0.2/24"));
  ChildProcess& vci = sim(a, "10.51.0.2", "1001", "0030");
  enter(host);
  ASSERT_EQ(m_lib.initialize(), 1);
  ASSERT_TRUE(eventually([&] { return listEx().size() == 1; }, 15000));
  ASSERT_EQ(m_lib.lockDevice("1001"), KDT7302_SUCCESS);
  // A second lock on the same serial is refused while the first holds.
  EXPECT_EQ(m_lib.lockDevice("1001"), KDT7302_DEVICE_IS_LOCKED);
  std::this_thread::sleep_for(std::chrono::milliseconds(4300));
  std::string simLog = readFile(log("1001"));
  EXPECT_TRUE(contains(simLog, "cmd LOCK sid=")) << simLog;
  EXPECT_TRUE(contains(simLog, "timeout=2000ms")) << simLog;
  EXPECT_TRUE(contains(simLog, "cmd CLOCK t=")) << simLog;
  EXPECT_TRUE(contains(simLog, "cmd MODULES sid=")) << simLog;
  const size_t signs = count(simLog, "cmd LIFESIGN sid=");
  EXPECT_GE(signs, 3u) << simLog;
  EXPECT_LE(signs, 5u) << simLog;
  // About one a second.
  for (size_t at = simLog.find("gap="); at != std::string::npos; at = simLog.find("gap=", at + 1)) {
    // Each "gap=" is followed by milliseconds between life signs; atoi reads those digits.
    const int gap = std::atoi(simLog.c_str() + at + 4);
    EXPECT_GT(gap, 800) << simLog;
    EXPECT_LT(gap, 1300) << simLog;
  }
  // The WLAN numbers and the Ioctl set on the locked VCI.
  WlanInfo wlan{};
  ASSERT_EQ(m_lib.getInfoWlan("1001", &wlan), 0);
  // The first WLAN value is left in received byte order, hence htonl(1); the others are in host
  // order.
  EXPECT_EQ(wlan.adwValues[0], htonl(1u));  // the first as received
  EXPECT_EQ(wlan.adwValues[1], 2u);
  EXPECT_EQ(wlan.adwValues[10], 70u);
  // The 72-byte buffer holds the host at 0 and the key at 32, each NUL-terminated; "desk & lab"
  // checks escaping of a space and "&" in the web request.
  char pairing[72] = "desk & lab";
  std::memcpy(pairing + 32, "key/1", 6);
  EXPECT_EQ(m_lib.ioctl("1001", KR7DVCI_IOCTL_WRITE_PAIRING, pairing, nullptr), 0);
  char readBack[72] = {};
  EXPECT_EQ(m_lib.ioctl("1001", KR7DVCI_IOCTL_READ_PAIRING, nullptr, readBack), 0);
  EXPECT_STREQ(readBack, "desk & lab");
  EXPECT_STREQ(readBack + 32, "key/1");
  uint32_t doip = 1;
  EXPECT_EQ(m_lib.ioctl("1001", KR7DVCI_IOCTL_DOIP_MODE, &doip, nullptr), 0);
  // A 1000-byte buffer prefilled with 'x' receives the device information.
  std::vector<char> info(1000, 'x');
  EXPECT_EQ(m_lib.ioctl("1001", KR7DVCI_IOCTL_DEVICE_INFO, nullptr, info.data()), 0);
  // An unknown code is answered with KDT7302_NOT_SUPPORTED.
  EXPECT_EQ(m_lib.ioctl("1001", 0x1234, nullptr, nullptr), KDT7302_NOT_SUPPORTED);
  simLog = readFile(log("1001"));
  EXPECT_TRUE(contains(simLog, "web WRITE AVMOD DOIPset=1")) << simLog;
  EXPECT_TRUE(contains(simLog, "web PAIRING host=desk & lab key=key/1")) << simLog;
  EXPECT_TRUE(contains(simLog, "web READ GSINF")) << simLog;
  ASSERT_EQ(m_lib.unlockDevice("1001"), KDT7302_SUCCESS);
  simLog = readFile(log("1001"));
  EXPECT_TRUE(contains(simLog, "cmd RELEASE sid=")) << simLog;

  // A VCI that goes away ends the lock thread after its failed life signs.
  ASSERT_EQ(m_lib.lockDevice("1001"), KDT7302_SUCCESS);
  // With the simulator stopped, the lock thread's life signs fail within 6 s and the thread ends;
  // unlocking afterwards still succeeds.
  vci.stop();
  EXPECT_TRUE(
      eventually([&] { return contains(readFile(m_debugLog), "Life Sign --> failed;  device unreachable"); }, 6000));
  EXPECT_TRUE(contains(readFile(m_debugLog), "THREADDEVICE()  END"));
  EXPECT_EQ(m_lib.unlockDevice("1001"), KDT7302_SUCCESS);
}

TEST_F(LocateNetns, PairsTheDockedVciAndThenOffersItOverWlan) {
  NetNamespace& host = addNamespace("h");
  NetNamespace& b = addNamespace("b");
  NetNamespace& c = addNamespace("c");
  ASSERT_TRUE(host.linkTo(b, "h1", "10.61.0.1/24", "v1", "10.61.0.2/24"));
  ASSERT_TRUE(host.linkTo(c, "h2", "10.62.0.1/24", "v2", "10.62.0.2/24"));
  const std::string store = (m_root->base() / "store1002.txt").string();
  // The docked simulator keeps its pairing in a store file, so the restart below keeps the
  // pairing; 1003 is never paired.
  ChildProcess& docked = sim(b, "10.61.0.2", "1002", "0050", {"--store", store});
  sim(c, "10.62.0.2", "1003", "0010");  // a WLAN VCI this host is not paired with
  enter(host);
  ASSERT_EQ(m_lib.initialize(), 1);
  ASSERT_TRUE(eventually([&] { return listEx().size() == 2; }, 15000));
  // 35 characters: the VCI gets the same 31 this host keeps.
  const std::string name = "bench-host-with-a-long-name-0123456";
  ASSERT_EQ(m_lib.basePairDevice(name.c_str()), VVCI_SUCCESS);
  const std::string simLog = readFile(log("1002"));
  EXPECT_TRUE(contains(simLog, "web PAIRING host=" + name.substr(0, 31) + " key=")) << simLog;
  EXPECT_FALSE(contains(simLog, "host=" + name.substr(0, 32))) << simLog;
  EXPECT_EQ(m_lib.baseIsPaired(), VVCI_SUCCESS);
  // Every request to the VCI carried the token header.
  const std::string webLog = readFile(log("1002"));
  // Every GET and POST must carry exactly one token header line, so the header count equals the
  // request count.
  const size_t requests = count(webLog, "web GET ") + count(webLog, "web POST ");
  EXPECT_GE(requests, 3u) << webLog;
  EXPECT_EQ(
      count(webLog, std::string("web header X-KR7D-VCI-Locate: ") + "Zk3qTm8wLp2xVb7nYc4rHs9dGf1aJe6uWo5iKt0yMh8g"),
      requests)
      << webLog;
  EXPECT_FALSE(contains(webLog, "web token refused")) << webLog;
  // The user registry file written during pairing must be readable and writable by its owner only.
  struct stat st {};
  ASSERT_EQ(::stat((m_root->configHome() / "kr7dvci/registry/user.reg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No secret of the pairing reaches the debug output.
  const size_t keyAt = simLog.find(" key=");
  ASSERT_NE(keyAt, std::string::npos);
  const std::string key = simLog.substr(keyAt + 5, 36);
  EXPECT_FALSE(contains(readFile(m_debugLog), key));

  // The same VCI, now away from the dock and reached over WLAN.
  docked.stop();
  // Same serial, address and store, now with status 0010. With MultiDeviceMode off, GetDeviceList
  // must list only 1002, not the unpaired 1003.
  sim(b, "10.61.0.2", "1002", "0010", {"--store", store});
  setDword("MultiDeviceMode", 0);
  std::vector<std::string> serials;
  ASSERT_TRUE(eventually(
      [&] {
        uint32_t n = 0;
        DeviceRecordV1* records = nullptr;
        serials.clear();
        if (m_lib.getDeviceList(&n, &records) != 1) return false;
        for (uint32_t i = 0; i < n; ++i) serials.emplace_back(fieldText(records[i].szSerialNumber));
        return n == 1 && serials[0] == "1002";
      },
      15000))
      << (serials.empty() ? "none" : serials[0]);
}

}  // namespace
}  // namespace kr7::locate
