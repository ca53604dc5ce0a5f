// The locator bridge against a scripted stand-in of the locator library: a
// module from its device list is locked on connect and released on
// disconnect or a failed connect, the lock cache, WLAN status, and a missing
// or incomplete library failing cleanly.
#include <sys/stat.h>

#include <cstring>
#include <ctime>
#include <fstream>

#include "BridgeRig.h"
#include "pdu_api_ext.h"
#include "pduapi/vci/CLockCache.h"
#include "pduapi/vci/CToolkit3.h"
#include "tests/support/SimulatedVcis.h"

namespace kr7::test {
namespace {

using BridgeTest = BridgeRig;

// Keeps the permission and special bits of the mode; a path that cannot be stat'ed gives 0, which
// fails any mode check.
mode_t modeOf(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Covers one full connect: lock, module request, lock cache entry, WLAN status, then disconnect,
// unlock and the end of the cycle.
TEST_F(BridgeTest, ModuleFromTheListIsLockedOnConnectAndReleasedOnDisconnect) {
  startVci("1234567");
  ASSERT_EQ(construct(), PDU_STATUS_NOERROR);
  const auto mods = modules();
  ASSERT_EQ(mods.size(), 1u);
  EXPECT_TRUE(contains(mods[0].info, m_address)) << mods[0].info;
  EXPECT_TRUE(contains(mods[0].info, "1234567")) << mods[0].info;
  EXPECT_TRUE(contains(mods[0].info, "Status='available'")) << mods[0].info;
  ASSERT_EQ(PDUModuleConnect(mods[0].hMod), PDU_STATUS_NOERROR);
  // Lock and request run once each, and the fake still holds the lock, since only a zero lock
  // result sets it.
  EXPECT_EQ(m_fake.count("lock"), 1);
  EXPECT_EQ(m_fake.count("request"), 1);
  EXPECT_EQ(m_fake.count("locked"), 1);
  // The serial 1234567 names the cache file; the entry ends with the zero-padded seven-digit
  // serial and 1 for a held lock.
  const auto cache = CLockCache::pathFor(1234567);
  EXPECT_TRUE(contains(readFile(cache.string()), " 1234567 1\r\n")) << readFile(cache.string());
  // The cache file is readable by its owner only, and its folder is open to its owner only.
  EXPECT_EQ(modeOf(cache), 0600u);
  EXPECT_EQ(modeOf(cache.parent_path()), 0700u);

  PDU_DATA_ITEM* wlan = nullptr;
  // Only the module is given, no connection (PDU_HANDLE_UNDEF); the bridge answers with a new item
  // that the test destroys.
  ASSERT_EQ(PDUIoCtl(mods[0].hMod, PDU_HANDLE_UNDEF, PDU_IOCTL_GET_WLAN_STATUS, nullptr, &wlan), PDU_STATUS_NOERROR);
  ASSERT_NE(wlan, nullptr);
  const auto* bytes = static_cast<PDU_IO_BYTEARRAY_DATA*>(wlan->pData);
  // Twelve bytes hold three 32-bit values; the fake fills twelve words with 100 + i, so 110, 103
  // and 104 are its words 10, 3 and 4.
  ASSERT_EQ(bytes->DataSize, 12u);
  std::uint32_t values[3];
  // The copy avoids reading 32-bit values through a byte pointer that may not be aligned.
  std::memcpy(values, bytes->pData, sizeof values);
  EXPECT_EQ(values[0], 110u);
  EXPECT_EQ(values[1], 103u);
  EXPECT_EQ(values[2], 104u);
  (void)PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(wlan));

  ASSERT_EQ(PDUModuleDisconnect(mods[0].hMod), PDU_STATUS_NOERROR);
  // Disconnect unlocks once, the fake's lock is gone, and the cache entry now records 0 for this
  // serial.
  EXPECT_EQ(m_fake.count("unlock"), 1);
  EXPECT_EQ(m_fake.count("locked"), 0);
  EXPECT_TRUE(contains(readFile(cache.string()), " 1234567 0\r\n")) << readFile(cache.string());
  ASSERT_EQ(PDUDestruct(), PDU_STATUS_NOERROR);
  // Deinitialize ran once and joined the fake's status thread, so no thread of the fake outlives
  // the cycle.
  EXPECT_EQ(m_fake.count("deinit"), 1);
  EXPECT_EQ(m_fake.count("thread"), 0);
}

TEST_F(BridgeTest, ConnectAllTakesTheSameStepsAsOneConnect) {
  startVci("1234568");
  ASSERT_EQ(construct(), PDU_STATUS_NOERROR);
  ASSERT_EQ(modules().size(), 1u);
  // PDU_HANDLE_UNDEF connects every listed module; with one listed, the steps must match a single
  // connect.
  ASSERT_EQ(PDUModuleConnect(PDU_HANDLE_UNDEF), PDU_STATUS_NOERROR);
  EXPECT_EQ(m_fake.count("lock"), 1);
  PDU_VERSION_DATA v{};
  ASSERT_EQ(PDUGetVersion(modules()[0].hMod, &v), PDU_STATUS_NOERROR);
  // The firmware check ran: its version is known.
  EXPECT_NE(v.FwVersion, 0u);
  ASSERT_EQ(PDUModuleDisconnect(PDU_HANDLE_UNDEF), PDU_STATUS_NOERROR);
  EXPECT_EQ(m_fake.count("unlock"), 1);
}

TEST_F(BridgeTest, ConnectThatFailsAfterTheLockReleasesIt) {
  // Listed, but nothing answers at its address.
  m_fake.device("2345678", m_address.c_str(), "0040");
  ASSERT_EQ(construct(), PDU_STATUS_NOERROR);
  const auto mods = modules();
  ASSERT_EQ(mods.size(), 1u);
  EXPECT_NE(PDUModuleConnect(mods[0].hMod), PDU_STATUS_NOERROR);
  EXPECT_EQ(m_fake.count("lock"), 1);
  // The failed connect still unlocks once, and the fake holds no lock at the end.
  EXPECT_EQ(m_fake.count("unlock"), 1);
  EXPECT_EQ(m_fake.count("locked"), 0);
}

TEST_F(BridgeTest, RefusedModuleRequestReleasesTheLock) {
  startVci("3456789");
  // The lock succeeds, but the module request returns 1; the bridge fetches the fake's GetError
  // text into its log line.
  m_fake.script(0, 1, 2);
  ASSERT_EQ(construct(), PDU_STATUS_NOERROR);
  const auto mods = modules();
  ASSERT_EQ(mods.size(), 1u);
  EXPECT_EQ(PDUModuleConnect(mods[0].hMod), PDU_ERR_FCT_FAILED);
  EXPECT_EQ(m_fake.count("unlock"), 1);
  ASSERT_EQ(PDUDestruct(), PDU_STATUS_NOERROR);
  // The log is read after PDUDestruct, so all of the cycle's lines are in the file.
  EXPECT_TRUE(contains(logText(), "KDT7302 RequestModules failed:1(KDT7302_ERROR: scripted failure)")) << logText();
}

TEST_F(BridgeTest, RefusedLockFailsTheConnectWithoutUnlock) {
  startVci("4567890");
  // Lock result 5 leaves the fake unlocked, so the bridge must not unlock; the log carries the
  // code's name.
  m_fake.script(5, 0, 2);
  ASSERT_EQ(construct(), PDU_STATUS_NOERROR);
  const auto mods = modules();
  ASSERT_EQ(mods.size(), 1u);
  EXPECT_EQ(PDUModuleConnect(mods[0].hMod), PDU_ERR_FCT_FAILED);
  EXPECT_EQ(m_fake.count("unlock"), 0);
  ASSERT_EQ(PDUDestruct(), PDU_STATUS_NOERROR);
  EXPECT_TRUE(contains(logText(), "KDT7302 LockDevice failed:5(KDT7302_DEVICE_IS_LOCKED)")) << logText();
}

TEST_F(BridgeTest, LockCacheTurnsTheListedFlagWithinItsTime) {
  // This host locked it a moment ago; the list still says available.
  CLockCache::write(5678901, true);
  m_fake.device("5678901", m_address.c_str(), "0040");
  ASSERT_EQ(construct(), PDU_STATUS_NOERROR);
  const auto mods = modules();
  ASSERT_EQ(mods.size(), 1u);
  EXPECT_TRUE(contains(mods[0].info, "Status='busy'")) << mods[0].info;
  // The entry stays, as the listed status and the cache still differ.
  EXPECT_TRUE(std::filesystem::exists(CLockCache::pathFor(5678901)));
}

TEST_F(BridgeTest, UnterminatedTextsOfTheListAreBoundedByTheirFields) {
  m_fake.device("8901234", m_address.c_str(), "0040");
  // Makes the alias and the host alias fill their fields with no terminating zero.
  auto unterminated = m_fake.library.function<void (*)()>("fakeLocatorUnterminatedTexts");
  ASSERT_NE(unterminated, nullptr);
  unterminated();
  ASSERT_EQ(construct(), PDU_STATUS_NOERROR);
  const auto mods = modules();
  ASSERT_EQ(mods.size(), 1u);
  // The info holds exactly 25 'A' characters and nothing of the following field, so the bridge
  // reads no further than the field.
  EXPECT_TRUE(contains(mods[0].info, "PersonalVciID='" + std::string(25, 'A') + "'")) << mods[0].info;
}

TEST_F(BridgeTest, LogModeCallbackOpensAndClosesTheRemoteLog) {
  // No log of its own, so the remote log that the callback opens is the only one written.
  ASSERT_EQ(construct(false), PDU_STATUS_NOERROR);
  const auto remote = m_dir / "remote";
  const auto file = remote / "PDU_API_1.log";  // the first file of its rotation
  // The locator's first look: log mode off. Nothing to stop.
  EXPECT_EQ(m_fake.logMode(2, remote.c_str()), 0);
  // Mode 1 with a trailing slash opens the log in that folder; the file appears from another
  // thread, hence the wait of up to 5 s.
  EXPECT_EQ(m_fake.logMode(1, (remote.string() + "/").c_str()), 0);
  ASSERT_TRUE(eventually([&] { return contains(readFile(file.string()), "Toolkit3Callback Start"); }, 5000))
      << std::filesystem::exists(remote) << readFile(file.string());
  // Mode 2 stops it again; the file then ends with the stop line and the callback's Stop entry.
  EXPECT_EQ(m_fake.logMode(2, remote.c_str()), 0);
  ASSERT_TRUE(eventually([&] { return contains(readFile(file.string()), "PDUAPI LOG STOPPED"); }, 5000))
      << readFile(file.string());
  EXPECT_TRUE(contains(readFile(file.string()), "Toolkit3Callback Stop"));
  ASSERT_EQ(PDUDestruct(), PDU_STATUS_NOERROR);
  // Unregistered with the cycle.
  EXPECT_EQ(m_fake.logMode(1, remote.c_str()), -1);
}

// Checks the cache file's rules with no cycle: written entries are read back, and stale, foreign,
// consistent or unreadable ones are deleted.
TEST(LockCache, EntriesAreReadAsWrittenAndDeletedWhenStaleForeignOrConsistent) {
  TempRoot root;
  const auto path = CLockCache::pathFor(42);
  bool busy = false;
  // Without a file the read reports no change, and busy is left as it was.
  EXPECT_FALSE(CLockCache::read(42, busy));  // no file: nothing changes
  CLockCache::write(42, true);
  // The entry says busy while busy was false, so the read reports a change and sets busy.
  EXPECT_TRUE(CLockCache::read(42, busy));
  EXPECT_TRUE(busy);
  EXPECT_TRUE(std::filesystem::exists(path));
  // Now busy matches the entry: the read reports no change and deletes the file.
  EXPECT_FALSE(CLockCache::read(42, busy));  // consistent: deleted
  EXPECT_FALSE(std::filesystem::exists(path));

  char line[64];
  // A hand-written entry in the same format, 16 seconds old: for 42 it reads as the time stamp,
  // then 0000042, then 1.
  std::snprintf(line, sizeof line, "0x%08llx %07u %d\r\n", static_cast<unsigned long long>(std::time(nullptr) - 16),
                42u, 1);
  std::ofstream(path) << line;
  busy = false;
  // Too old: ignored and deleted, and busy stays false.
  EXPECT_FALSE(CLockCache::read(42, busy));
  EXPECT_FALSE(busy);
  EXPECT_FALSE(std::filesystem::exists(path));

  CLockCache::write(43, true);
  // Serial 43's file under 42's name: the serial inside does not match, so the entry is deleted.
  std::filesystem::rename(CLockCache::pathFor(43), path);  // another serial inside
  EXPECT_FALSE(CLockCache::read(42, busy));
  EXPECT_FALSE(std::filesystem::exists(path));

  // A line that does not parse is deleted too.
  std::ofstream(path) << "garbage";
  EXPECT_FALSE(CLockCache::read(42, busy));
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(BridgeTest, MissingLibraryLeavesTheBridgeNotReady) {
  // An absolute path to no file: construct succeeds, but the bridge lists no module and logs the
  // failed load.
  setLibrary((m_dir / "no-such-locator.so").string());
  ASSERT_EQ(construct(), PDU_STATUS_NOERROR);
  EXPECT_TRUE(modules().empty());
  ASSERT_EQ(PDUDestruct(), PDU_STATUS_NOERROR);
  EXPECT_TRUE(contains(logText(), "CToolkit3::Initialize: LoadLibrary(" + (m_dir / "no-such-locator.so").string()))
      << logText();
}

TEST_F(BridgeTest, RelativeLibraryPathIsRefused) {
  // A bare file name is refused before loading, so the fake's Initialize never runs.
  setLibrary("fake-locator-full.so");
  ASSERT_EQ(construct(), PDU_STATUS_NOERROR);
  EXPECT_TRUE(modules().empty());
  EXPECT_EQ(m_fake.count("init"), 0);
  ASSERT_EQ(PDUDestruct(), PDU_STATUS_NOERROR);
  EXPECT_TRUE(contains(logText(), "LoadLibrary(fake-locator-full.so) failed")) << logText();
}

TEST_F(BridgeTest, MissingExportLeavesTheBridgeNotReady) {
  FakeLocator partial;
  // A second fake built without GetInfoWLAN, loaded here only to list its device and read its
  // counters.
  ASSERT_TRUE(partial.load(KR7_FAKE_LOCATOR_NOWLAN));
  setLibrary(KR7_FAKE_LOCATOR_NOWLAN);
  partial.device("6789012", m_address.c_str(), "0040");
  ASSERT_EQ(construct(), PDU_STATUS_NOERROR);
  EXPECT_TRUE(modules().empty());
  // The missing export is found before Initialize, which is never called.
  EXPECT_EQ(partial.count("init"), 0);
  ASSERT_EQ(PDUDestruct(), PDU_STATUS_NOERROR);
  EXPECT_TRUE(contains(logText(), "CToolkit3::Initialize: GetProcAddress(GetInfoWLAN) failed")) << logText();
}

TEST_F(BridgeTest, ConstructWithoutTargetAndToolkitFailsAndLeavesNoThread) {
  // Neither a target in the INI nor a usable toolkit: construct fails.
  writeIni("");
  const int before = threadCount();
  EXPECT_EQ(construct(), PDU_ERR_FCT_FAILED);
  // The failed construct leaves no thread of its own behind, and the API stays unconstructed.
  EXPECT_EQ(threadCount(), before);
  EXPECT_EQ(m_fake.count("init"), 0);
  EXPECT_EQ(PDUDestruct(), PDU_ERR_PDUAPI_NOT_CONSTRUCTED);
}

TEST(Toolkit3, ErrorTextsAndCallsWithoutALibrary) {
  TempRoot root;
  // A bridge used directly with no library loaded: error texts still work, and every call fails
  // without crashing.
  CToolkit3 bridge;
  EXPECT_EQ(bridge.GetErrorStr(0), "KDT7302_SUCCESS");
  EXPECT_EQ(bridge.GetErrorStr(7), "KDT7302_BUFFER_TO_SMALL");
  EXPECT_EQ(bridge.GetErrorStr(9), "unknown KDT7302 Toolkit error: 9");
  // Code 1 adds the library's error text, empty here as there is no library to ask.
  EXPECT_EQ(bridge.GetErrorStr(1), "KDT7302_ERROR: ");
  // The fresh root has no registry key, so neither mode initializes.
  EXPECT_FALSE(bridge.Initialize(2));  // no registry key
  EXPECT_FALSE(bridge.Initialize(3));
  // Lock and unlock return 1 with no library, and Deinitialize returns 0.
  EXPECT_EQ(bridge.LockDevice("1"), 1);
  EXPECT_EQ(bridge.UnlockDevice("1"), 1);
  std::vector<ToolkitDeviceEntry> list;
  EXPECT_FALSE(bridge.getDeviceList(list));
  EXPECT_EQ(bridge.Deinitialize(), 0);
}

}  // namespace
}  // namespace kr7::test
