// The API frame in process: construction and its option string, the checks
// and error codes of the exports, object ids, system IOCTLs, the module table
// from the configuration and the locator, module events and callbacks, and
// the callbacks that call back into the API.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "pdu_api.h"
#include "pdu_api_ext.h"
#include "pduapi/core/AModule.h"
#include "pduapi/core/CCallbackDispatcher.h"
#include "pduapi/core/CIniFile.h"
#include "pduapi/core/CLog.h"
#include "pduapi/core/CModuleManager.h"
#include "pduapi/core/CPduApi.h"
#include "tests/frame/FrameTestSupport.h"
#include "tests/support/FakeModule.h"
#include "tests/support/TempRoot.h"

using namespace kr7;
using namespace kr7::test;

namespace {

// What recordCallback saw on each call, including the thread it ran on, for the
// one-thread-at-a-time checks.
struct CbRecord {
  T_PDU_EVT evt;
  UNUM32 hMod;
  UNUM32 hCll;
  void* cllTag;
  void* apiTag;
  std::thread::id tid;
};

// Guards g_cbs and g_cbHook. The counters below are atomics and are not covered by it.
std::mutex g_cbMutex;
std::vector<CbRecord> g_cbs;
std::function<void(const CbRecord&)> g_cbHook;
// g_inFlight counts callbacks currently inside recordCallback. g_maxInFlight keeps the highest
// count seen; 1 means callbacks never overlapped.
std::atomic<int> g_inFlight{0};
std::atomic<int> g_maxInFlight{0};

// The hook is copied under the mutex and called after releasing it. A hook can then call setHook,
// callbacks() or the API without deadlocking on g_cbMutex. g_inFlight is decremented only after
// the hook, so a slow hook widens the window in which an overlap would be caught.
extern "C" void recordCallback(T_PDU_EVT evt, UNUM32 hMod, UNUM32 hCll, void* cllTag, void* apiTag) {
  const int now = ++g_inFlight;
  int prev = g_maxInFlight.load();
  // compare_exchange_weak reloads prev on failure. The loop ends once the stored maximum is at
  // least now or the swap succeeds, so concurrent callers never lower it.
  while (now > prev && !g_maxInFlight.compare_exchange_weak(prev, now)) {
  }
  CbRecord r{evt, hMod, hCll, cllTag, apiTag, std::this_thread::get_id()};
  std::function<void(const CbRecord&)> hook;
  {
    std::lock_guard<std::mutex> g(g_cbMutex);
    g_cbs.push_back(r);
    hook = g_cbHook;
  }
  if (hook) hook(r);
  --g_inFlight;
}

// Returns a copy taken under the mutex so callers can read it while callbacks keep appending.
std::vector<CbRecord> callbacks() {
  std::lock_guard<std::mutex> g(g_cbMutex);
  return g_cbs;
}

std::size_t callbackCount() {
  std::lock_guard<std::mutex> g(g_cbMutex);
  return g_cbs.size();
}

void setHook(std::function<void(const CbRecord&)> hook) {
  std::lock_guard<std::mutex> g(g_cbMutex);
  g_cbHook = std::move(hook);
}

// A VCI of the locator's device list, on Ethernet.
ToolkitDeviceEntry locatorDevice(const char* serial, const char* address, const char* status) {
  // A locator entry with interface digit '4', which the module list shows as Interface='Ethernet'.
  // A status of "1" shows as 'busy'.
  ToolkitDeviceEntry d;
  d.id = "KR7DVCI";
  d.addrIpv4 = address;
  d.serialNumber = serial;
  d.status = status;
  d.interfaceDigit = '4';
  return d;
}

class FrameTest : public ::testing::Test {
 protected:
  // Every test gets a fresh temp root, a probe with nothing reachable, and the FAKE module kind.
  // Fake modules, recorded callbacks, the hook and the in-flight maximum are reset so nothing from
  // an earlier test leaks in.
  void SetUp() override {
    m_root = std::make_unique<TempRoot>();
    m_dir = m_root->base() / "work";
    m_probe = std::make_shared<CFakeProbe>();
    m_services.probe = m_probe;
    m_services.addKinds([](CModuleKindRegistry& kinds) { registerFakeModuleKind(kinds, "FAKE"); });
    clearFakeModules();
    {
      std::lock_guard<std::mutex> g(g_cbMutex);
      g_cbs.clear();
      g_cbHook = nullptr;
    }
    g_maxInFlight = 0;
    std::filesystem::create_directories(m_dir / "log");
    writeIni("");
  }

  void TearDown() override {
    // Clears the hook before destructing so no pending callback runs a hook that captures the
    // finished test's locals. The destruct result is ignored because many tests have already
    // destructed.
    setHook(nullptr);
    (void)PDUDestruct();
    clearFakeModules();
    m_root.reset();
  }

  // The hooks capture the test's locals: stop the callback thread (PDUDestruct
  // joins it) before they go out of scope, since later items may still call back.
  void endCallbacks() {
    setHook(nullptr);
    (void)PDUDestruct();
  }

  // Writes a Logging and a SETTING section and points the shared CIniFile at it. It must come
  // before construct(), which reads the settings then.
  void writeIni(const std::string& settings, const std::string& logging = "") {
    const auto p = m_dir / "PDUAPI.INI";
    writeFile(p, "[Logging]\n" + logging + "\n[SETTING]\n" + settings + "\n");
    CIniFile::get().usePath(p.string());
  }

  std::string logPath() const { return (m_dir / "log" / "pdu.log").string(); }
  std::string options(const std::string& level = "DEBUG") const {
    return "LogFilename='" + logPath() + "' LogLevel='" + level + "'";
  }
  // Copies the options because construct takes a mutable char pointer. The address of m_tag is the
  // API tag that callbacks must hand back.
  T_PDU_ERROR construct(const std::string& opts) {
    std::string s = opts;
    return m_services.construct(s.data(), &m_tag);
  }
  T_PDU_ERROR construct() { return construct(options()); }
  std::string logText() const { return readFile(CLog::get().activeFileName()); }

  // Constructs with one fake module (TargetIP1) and returns its handle.
  UNUM32 constructWithFake(const std::string& extra = "") {
    // Only the configured address answers the probe, so exactly one fake module is created.
    // PDU_HANDLE_UNDEF comes back if none was.
    m_probe->setReachable("10.0.0.1", true);
    writeIni("TargetIP1=10.0.0.1,FAKE,1234,MyVci,WLAN\n" + extra);
    EXPECT_EQ(construct(), PDU_STATUS_NOERROR);
    auto fakes = fakeModules();
    EXPECT_EQ(fakes.size(), 1u);
    return fakes.empty() ? PDU_HANDLE_UNDEF : fakes[0]->hMod();
  }

  // Constructs with a stand-in locator bridge whose devices are of a fake
  // module kind "KR7D-VCI" (TargetIP1 names the locator); returns the bridge.
  std::shared_ptr<CFakeToolkitBridge> constructWithLocator(const std::string& targetIp) {
    // The services hand out this bridge, and a second kind named "KR7D-VCI" is registered so that
    // locator devices become fake modules.
    auto bridge = std::make_shared<CFakeToolkitBridge>();
    m_services.toolkitBridge = [bridge] { return bridge; };
    m_services.addKinds([](CModuleKindRegistry& kinds) { registerFakeModuleKind(kinds, "KR7D-VCI"); });
    writeIni("TargetIP1=" + targetIp);
    EXPECT_EQ(construct(), PDU_STATUS_NOERROR);
    return bridge;
  }

  // Returns null for an index past the list rather than throwing.
  std::shared_ptr<CFakeModule> fake(std::size_t i = 0) {
    auto fakes = fakeModules();
    return i < fakes.size() ? fakes[i] : nullptr;
  }

  std::unique_ptr<TempRoot> m_root;
  std::filesystem::path m_dir;
  std::shared_ptr<CFakeProbe> m_probe;
  TestServices m_services;
  int m_tag = 0;
};

// ---- Construction ------------------------------------------------------------------

TEST_F(FrameTest, CallsBeforeConstructionReturnNotConstructed) {
  PDU_MODULE_ITEM* list = nullptr;
  UNUM32 ts = 0, id = 0;
  T_PDU_STATUS st = 0;
  PDU_VERSION_DATA v{};
  EXPECT_EQ(PDUGetModuleIds(&list), PDU_ERR_PDUAPI_NOT_CONSTRUCTED);
  EXPECT_EQ(PDUModuleConnect(PDU_HANDLE_UNDEF), PDU_ERR_PDUAPI_NOT_CONSTRUCTED);
  EXPECT_EQ(PDUGetTimestamp(0x100B0000, &ts), PDU_ERR_PDUAPI_NOT_CONSTRUCTED);
  EXPECT_EQ(PDUGetStatus(0x100B0000, PDU_HANDLE_UNDEF, PDU_HANDLE_UNDEF, &st, &ts, &ts),
            PDU_ERR_PDUAPI_NOT_CONSTRUCTED);
  EXPECT_EQ(PDUGetVersion(0x100B0000, &v), PDU_ERR_PDUAPI_NOT_CONSTRUCTED);
  EXPECT_EQ(PDUGetObjectId(PDU_OBJT_PROTOCOL, const_cast<char*>("MONITOR"), &id), PDU_ERR_PDUAPI_NOT_CONSTRUCTED);
  // PDUDestruct itself also reports the missing construction.
  EXPECT_EQ(PDUDestruct(), PDU_ERR_PDUAPI_NOT_CONSTRUCTED);
  // A null output pointer is refused before the construction check.
  EXPECT_EQ(PDUGetEventItem(PDU_HANDLE_UNDEF, PDU_HANDLE_UNDEF, nullptr), PDU_ERR_INVALID_PARAMETERS);
  PDU_EVENT_ITEM* ev = nullptr;
  // With a valid output pointer, the construction check is what fails.
  EXPECT_EQ(PDUGetEventItem(PDU_HANDLE_UNDEF, PDU_HANDLE_UNDEF, &ev), PDU_ERR_PDUAPI_NOT_CONSTRUCTED);
}

// The module list is allocated by one instance and destroyed after that instance is gone.
TEST_F(FrameTest, AnItemFetchedBeforeDestructIsStillFreedAfterIt) {
  (void)constructWithFake();
  PDU_MODULE_ITEM* list = nullptr;
  ASSERT_EQ(PDUGetModuleIds(&list), PDU_STATUS_NOERROR);
  ASSERT_EQ(PDUDestruct(), PDU_STATUS_NOERROR);
  // LeakSanitizer reports the list if this does not free it.
  EXPECT_EQ(PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(list)), PDU_STATUS_NOERROR);
  // A null item is refused.
  EXPECT_EQ(PDUDestroyItem(nullptr), PDU_ERR_INVALID_PARAMETERS);
}

TEST_F(FrameTest, SecondConstructIsASharingViolationAndKeepsTheFirst) {
  const UNUM32 hMod = constructWithFake();
  // The refused second construct leaves the first instance serving the module handle.
  EXPECT_EQ(construct(), PDU_ERR_SHARING_VIOLATION);
  UNUM32 ts = 0;
  EXPECT_EQ(PDUGetTimestamp(hMod, &ts), PDU_STATUS_NOERROR);
  EXPECT_EQ(PDUDestruct(), PDU_STATUS_NOERROR);
  // A second destruct finds nothing to destruct.
  EXPECT_EQ(PDUDestruct(), PDU_ERR_PDUAPI_NOT_CONSTRUCTED);
  // Handles of the destroyed instance are refused as not constructed, not as invalid.
  EXPECT_EQ(PDUGetTimestamp(hMod, &ts), PDU_ERR_PDUAPI_NOT_CONSTRUCTED);
}

TEST_F(FrameTest, OptionStringErrors) {
  struct Case {
    std::string options;
    T_PDU_ERROR expected;
    const char* reason;
  };
  // A null reason means no log text is checked, because an unknown option key is refused without
  // one. LogFilesMax accepts neither 0 nor 1001, and a log file name without an extension is
  // refused.
  const Case cases[] = {
      {"Verbose='yes'", PDU_ERR_INVALID_PARAMETERS, nullptr},
      {"LogLevel='VERBOSE'", PDU_ERR_VALUE_NOT_SUPPORTED, "reason: LogLevel  (maybe take a look into the ini-File)"},
      {"LogLevel='INFO' LogFilesMax='0'", PDU_ERR_VALUE_NOT_SUPPORTED, "reason: LogFilesMax "},
      {"LogLevel='INFO' LogFilesMax='1001'", PDU_ERR_VALUE_NOT_SUPPORTED, "reason: LogFilesMax "},
      {"LogLevel='INFO' LogFilename='" + (m_dir / "noext").string() + "'", PDU_ERR_VALUE_NOT_SUPPORTED,
       "LogFilename='"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    const int before = threadCount();
    EXPECT_EQ(construct(c.options), c.expected);
    // A refused option string must not leave any started thread behind.
    EXPECT_EQ(threadCountSettledAt(before), before);  // nothing started
    if (c.reason != nullptr) {
      // The reason goes to the default log, opened at level ALL.
      const std::string text = readFile(CLog::get().activeFileName());
      EXPECT_NE(text.find(c.reason), std::string::npos) << text;
      EXPECT_NE(CLog::get().activeFileName().find(CIniFile::get().logDirectory()), std::string::npos);
      // The reason is written to the default log directory at level All, whatever level the option
      // string asked for.
      EXPECT_EQ(CLog::get().level(), LogLevel::All);
    }
    UNUM32 ts = 0;
    // A failed construct leaves the API unconstructed.
    EXPECT_EQ(PDUGetTimestamp(0x100B0000, &ts), PDU_ERR_PDUAPI_NOT_CONSTRUCTED);
    // Closes the default log so the next case opens and checks its own.
    CLog::get().close();
  }
}

TEST_F(FrameTest, LogLevelIsMatchedByPrefix) {
  // "d" is taken as a prefix of DEBUG and "warn" as a prefix of WARNING.
  ASSERT_EQ(construct(options("d")), PDU_STATUS_NOERROR);
  EXPECT_EQ(CLog::get().level(), LogLevel::Debug);
  // Destructing between the two makes the second construct legal.
  ASSERT_EQ(PDUDestruct(), PDU_STATUS_NOERROR);
  ASSERT_EQ(construct(options("warn")), PDU_STATUS_NOERROR);
  EXPECT_EQ(CLog::get().level(), LogLevel::Warning);
}

TEST_F(FrameTest, LogLevelOffOpensNoFile) {
  // With level OFF no log file is created, yet the API works as usual.
  ASSERT_EQ(construct(options("OFF")), PDU_STATUS_NOERROR);
  EXPECT_FALSE(CLog::get().isOpen());
  EXPECT_TRUE(std::filesystem::is_empty(m_dir / "log"));
  PDU_MODULE_ITEM* list = nullptr;
  ASSERT_EQ(PDUGetModuleIds(&list), PDU_STATUS_NOERROR);
  EXPECT_EQ(PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(list)), PDU_STATUS_NOERROR);
}

TEST_F(FrameTest, EmptySystemQueueIsLoggedAtInfo) {
  ASSERT_EQ(construct(options("INFO")), PDU_STATUS_NOERROR);
  // A non-null marker is passed in to prove the call writes null on an empty queue.
  PDU_EVENT_ITEM* ev = reinterpret_cast<PDU_EVENT_ITEM*>(0x1);
  EXPECT_EQ(PDUGetEventItem(PDU_HANDLE_UNDEF, PDU_HANDLE_UNDEF, &ev), PDU_ERR_EVENT_QUEUE_EMPTY);
  EXPECT_EQ(ev, nullptr);
  UNUM32 ts = 0;
  // 0x10FF0000 names no module.
  EXPECT_EQ(PDUGetTimestamp(0x10FF0000, &ts), PDU_ERR_INVALID_HANDLE);
  const std::string text = logText();
  const auto pos = text.find("PDUGetEventItem Result=PDU_ERR_EVENT_QUEUE_EMPTY (0x71)");
  ASSERT_NE(pos, std::string::npos) << text;
  // Cuts out the whole log line around the match: from the character after the preceding newline
  // up to the next newline.
  const std::string line = text.substr(text.rfind('\n', pos) + 1, text.find('\n', pos) - text.rfind('\n', pos) - 1);
  // An empty queue is logged at INFO, not as an error, even though the call returns an error code.
  EXPECT_NE(line.find("INFO"), std::string::npos) << line;
  // A failing call's result line is an ERROR line.
  const auto bad = text.find("PDUGetTimestamp Result=PDU_ERR_INVALID_HANDLE (0x60)");
  ASSERT_NE(bad, std::string::npos);
  const std::string badLine = text.substr(text.rfind('\n', bad) + 1, text.find('\n', bad) - text.rfind('\n', bad) - 1);
  EXPECT_NE(badLine.find("ERROR"), std::string::npos) << badLine;
}

TEST_F(FrameTest, FailedConstructionStopsEveryThreadItStarted) {
  auto bridge = std::make_shared<CFakeToolkitBridge>();
  // The bridge's init fails, so whether construction fails depends on whether TargetIP1 is set.
  bridge->initResult = false;
  m_services.toolkitBridge = [bridge] { return bridge; };
  const int before = threadCount();
  // Without TargetIP1 the toolkit is required.
  EXPECT_EQ(construct(), PDU_ERR_FCT_FAILED);
  // The failed construct joins every thread it started.
  EXPECT_EQ(threadCountSettledAt(before), before);
  EXPECT_NE(logText().find("Toolkit initialization failed with ERROR: 42"), std::string::npos);
  // With TargetIP1 its failure is ignored.
  writeIni("TargetIP1=10.9.9.9");
  EXPECT_EQ(construct(), PDU_STATUS_NOERROR);
  // The second construct succeeds and leaves its threads running until PDUDestruct.
  EXPECT_GT(threadCount(), before);
  EXPECT_EQ(PDUDestruct(), PDU_STATUS_NOERROR);
  EXPECT_EQ(threadCountSettledAt(before), before);
}

// ---- Object ids and IOCTLs ------------------------------------------------------------

TEST_F(FrameTest, ObjectIdsWithCaseRulesAndLegacyNames) {
  ASSERT_EQ(construct(), PDU_STATUS_NOERROR);
  struct Case {
    T_PDU_OBJT type;
    const char* name;
    T_PDU_ERROR result;
    UNUM32 id;
  };
  // Protocol, bus, pin and IOCTL names match case-insensitively. ComParam and resource names match
  // case-sensitively. An unknown protocol or ComParam is NOERROR with PDU_ID_UNDEF, while an
  // unknown resource or object type is an error. Legacy names are patched to current ones, as the
  // log lines below confirm.
  const Case cases[] = {
      {PDU_OBJT_PROTOCOL, "iso_obd_on_k_line", PDU_STATUS_NOERROR, 105},
      {PDU_OBJT_PROTOCOL, "ISO_OBD_on_ISO_15765_4", PDU_STATUS_NOERROR, 10},
      {PDU_OBJT_PROTOCOL, "ISO_14229_5_on_ISO_13400_2", PDU_STATUS_NOERROR, 260},
      {PDU_OBJT_PROTOCOL, "MSP_QB2000LP_on_QB_14230_2", PDU_STATUS_NOERROR, 102},
      {PDU_OBJT_PROTOCOL, "QB2000_on_TP20", PDU_STATUS_NOERROR, 100},
      {PDU_OBJT_PROTOCOL, "NO_SUCH_PROTOCOL", PDU_STATUS_NOERROR, PDU_ID_UNDEF},
      {PDU_OBJT_BUSTYPE, "ISO_14230_1_UART", PDU_STATUS_NOERROR, 2},
      {PDU_OBJT_BUSTYPE, "XDE_5024_UART", PDU_STATUS_NOERROR, 3},
      {PDU_OBJT_BUSTYPE, "iso_11898_2_dwcan", PDU_STATUS_NOERROR, 0},
      {PDU_OBJT_PINTYPE, "ign", PDU_STATUS_NOERROR, 10},
      {PDU_OBJT_IO_CTRL, "pdu_ioctl_vehicle_id_request", PDU_STATUS_NOERROR, 18},
      {PDU_OBJT_IO_CTRL, "PDU_IOCTL_GET_ETH_SWITCH_STATE", PDU_STATUS_NOERROR, 134},
      {PDU_OBJT_IO_CTRL, "PDU_IOCTL_READ_IGNITION_SENSE_STATE", PDU_STATUS_NOERROR, 16},
      {PDU_OBJT_COMPARAM, "CP_P2Max", PDU_STATUS_NOERROR, 12},
      {PDU_OBJT_COMPARAM, "cp_p2max", PDU_STATUS_NOERROR, PDU_ID_UNDEF},
      {PDU_OBJT_COMPARAM, "CP_DoIPNumberOfNAckRetries", PDU_STATUS_NOERROR, 209},
      {PDU_OBJT_COMPARAM, "CP_DoIPNAckRetryPeriod", PDU_STATUS_NOERROR, 213},
      {PDU_OBJT_COMPARAM, "CP_DoIPConnectionCloseDelay", PDU_STATUS_NOERROR, 239},
      {PDU_OBJT_RESOURCE, "FAKE_CAN_1", PDU_STATUS_NOERROR, 0x1001},
      {PDU_OBJT_RESOURCE, "fake_can_1", PDU_ERR_INVALID_PARAMETERS, PDU_ID_UNDEF},
      {0x9999, "MONITOR", PDU_ERR_INVALID_PARAMETERS, PDU_ID_UNDEF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UNUM32 id = 0;
    EXPECT_EQ(PDUGetObjectId(c.type, const_cast<char*>(c.name), &id), c.result);
    // The id is written on failure too, as PDU_ID_UNDEF.
    EXPECT_EQ(id, c.id);
  }
  UNUM32 id = 0;
  EXPECT_EQ(PDUGetObjectId(PDU_OBJT_PROTOCOL, nullptr, &id), PDU_ERR_INVALID_PARAMETERS);
  EXPECT_EQ(PDUGetObjectId(PDU_OBJT_PROTOCOL, const_cast<char*>("MONITOR"), nullptr), PDU_ERR_INVALID_PARAMETERS);
  const std::string text = logText();
  EXPECT_NE(text.find("-->Patch ISO_14230_1_UART to ISO_9141_2_UART"), std::string::npos);
  EXPECT_NE(text.find("-->Patch QB2000_on_TP20 to MSP_QB2000LP_on_TP20"), std::string::npos);
  EXPECT_NE(text.find("-->Patch CP_DoIPNAckRetryPeriod to CP_DoIPRetryPeriod"), std::string::npos);
}

TEST_F(FrameTest, SystemIoCtlsNeedAModule) {
  ASSERT_EQ(construct(), PDU_STATUS_NOERROR);
  // None of these ids is served without a module. The output is reset from the 0x1 marker to null
  // on the refusal.
  for (UNUM32 id : {0u, 5u, 18u, 20u, 21u, 22u, 23u, 130u}) {
    SCOPED_TRACE(id);
    PDU_DATA_ITEM* out = reinterpret_cast<PDU_DATA_ITEM*>(0x1);
    EXPECT_EQ(PDUIoCtl(PDU_HANDLE_UNDEF, PDU_HANDLE_UNDEF, id, nullptr, &out), PDU_ERR_INVALID_HANDLE);
    EXPECT_EQ(out, nullptr);
  }
}

TEST_F(FrameTest, LinkAndPrimitiveArgumentChecks) {
  ASSERT_EQ(construct(), PDU_STATUS_NOERROR);
  UNUM32 hCll = 0, hCoP = 0;
  UNUM8 flagBytes[4] = {};
  PDU_FLAG_DATA flags{4, flagBytes};
  PDU_FLAG_DATA badFlags{3, flagBytes};
  PDU_FLAG_DATA noFlagData{4, nullptr};
  PDU_PIN_DATA pins[2] = {{7, 1}, {2, 2}};
  PDU_RSC_DATA rsc{0, 0, 2, pins};
  // No module has this handle, so a call that gets INVALID_PARAMETERS rather than INVALID_HANDLE
  // was stopped by an argument check first.
  const UNUM32 noModule = 0x100B0000;
  EXPECT_EQ(PDUCreateComLogicalLink(noModule, &rsc, PDU_ID_UNDEF, nullptr, nullptr, &flags),
            PDU_ERR_INVALID_PARAMETERS);
  EXPECT_EQ(PDUCreateComLogicalLink(noModule, nullptr, PDU_ID_UNDEF, nullptr, &hCll, &flags),
            PDU_ERR_INVALID_PARAMETERS);
  // A resource id of 5 together with a resource record is refused.
  EXPECT_EQ(PDUCreateComLogicalLink(noModule, &rsc, 5, nullptr, &hCll, &flags), PDU_ERR_INVALID_PARAMETERS);
  EXPECT_EQ(PDUCreateComLogicalLink(noModule, &rsc, PDU_ID_UNDEF, nullptr, &hCll, nullptr), PDU_ERR_INVALID_PARAMETERS);
  // A flag length of 3, and below it null flag bytes, are refused like missing flags.
  EXPECT_EQ(PDUCreateComLogicalLink(noModule, &rsc, PDU_ID_UNDEF, nullptr, &hCll, &badFlags),
            PDU_ERR_INVALID_PARAMETERS);
  EXPECT_EQ(PDUCreateComLogicalLink(noModule, &rsc, PDU_ID_UNDEF, nullptr, &hCll, &noFlagData),
            PDU_ERR_INVALID_PARAMETERS);
  // The refused calls left the caller's pin array untouched.
  EXPECT_EQ(pins[0].DLCPinNumber, 7u);
  // Pins 7 (HI) and 2 (LOW) become 6 and 14 in the caller's record.
  EXPECT_EQ(PDUCreateComLogicalLink(noModule, &rsc, PDU_ID_UNDEF, nullptr, &hCll, &flags), PDU_ERR_INVALID_HANDLE);
  // The pin rewrite happens before the handle check, so it shows even though the call then fails
  // on the handle. The pin type ids stay as given.
  EXPECT_EQ(pins[0].DLCPinNumber, 6u);
  EXPECT_EQ(pins[1].DLCPinNumber, 14u);
  EXPECT_EQ(pins[0].DLCPinTypeId, 1u);
  EXPECT_EQ(pins[1].DLCPinTypeId, 2u);

  UNUM8 data[2] = {0x10, 0x01};
  PDU_COP_CTRL_DATA ctrl{};
  struct Case {
    T_PDU_COPT type;
    UNUM32 size;
    UNUM8* bytes;
    SNUM32 send;
    SNUM32 receive;
    UNUM32 expected;
    UNUM32 time;
    const char* line;
  };
  // Each row breaks one rule, and the log line names it. The rows cover data present or absent
  // against the type, negative cycle counts, no expected responses on a send-receive, and a delay
  // with receive cycles or a zero time.
  const Case cases[] = {
      {PDU_COPT_SENDRECV, 2, nullptr, 1, 1, 1, 0, "Invalid parameter: Data pointer is null"},
      {PDU_COPT_DELAY, 2, data, 0, 0, 0, 10, "Invalid parameter: No data allowed for CopType PDU_COPT_DELAY"},
      {0x8007, 0, nullptr, 0, 0, 0, 0, "Invalid parameter: Unknown CopType 0x8007"},
      {PDU_COPT_SENDRECV, 2, data, -2, 1, 1, 0, "Invalid parameter: Number of send cycles invalid (-2)"},
      {PDU_COPT_SENDRECV, 2, data, 1, -3, 1, 0, "Invalid parameter: Number of receive cycles invalid (-3)"},
      {PDU_COPT_SENDRECV, 2, data, 1, 1, 0, 0, "Invalid parameter: No possible expected responses specified!"},
      {PDU_COPT_SENDRECV, 0, nullptr, 1, 0, 0, 0, "Invalid parameter: No data given, but send cycles is not 0"},
      {PDU_COPT_SENDRECV, 2, data, 0, 0, 0, 0, "Invalid parameter: Data given, but send cycles set to 0"},
      {PDU_COPT_SENDRECV, 0, nullptr, 0, 0, 0, 0, "not allowed for CopType PDU_COPT_SENDRECEIVE"},
      {PDU_COPT_DELAY, 0, nullptr, 0, 1, 1, 10, "Number of receive cycles != 0 not allowed for CopType PDU_COPT_DELAY"},
      {PDU_COPT_DELAY, 0, nullptr, 0, 0, 0, 0, "Invalid parameter: Delay time 0 not allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ctrl.NumSendCycles = c.send;
    ctrl.NumReceiveCycles = c.receive;
    ctrl.NumPossibleExpectedResponses = c.expected;
    ctrl.Time = c.time;
    // The link handle 0x200B0000 does not exist either. All these fail as bad parameters, so the
    // argument checks run before any handle lookup.
    EXPECT_EQ(PDUStartComPrimitive(noModule, 0x200B0000, c.type, c.size, c.bytes, &ctrl, nullptr, &hCoP),
              PDU_ERR_INVALID_PARAMETERS);
    EXPECT_NE(logText().find(c.line), std::string::npos);
  }
  // A null handle output is refused before the handle check.
  EXPECT_EQ(PDUStartComPrimitive(noModule, 0x200B0000, PDU_COPT_STARTCOMM, 0, nullptr, nullptr, nullptr, nullptr),
            PDU_ERR_INVALID_PARAMETERS);
  // STARTCOMM passes with no data and no control data, and only then fails on the handle.
  EXPECT_EQ(PDUStartComPrimitive(noModule, 0x200B0000, PDU_COPT_STARTCOMM, 0, nullptr, nullptr, nullptr, &hCoP),
            PDU_ERR_INVALID_HANDLE);
  PDU_MODULE_ITEM modules{PDU_IT_MODULE_ID, 0, nullptr};
  // A null output pointer is refused.
  EXPECT_EQ(PDUGetConflictingResources(1, &modules, nullptr), PDU_ERR_INVALID_PARAMETERS);
  EXPECT_NE(logText().find("--> Patch Pin 7 HI / Pin 2 LOW to Pin 6 / 14"), std::string::npos);
}

// ---- Module table ----------------------------------------------------------------------

TEST_F(FrameTest, ConfiguredModuleCarriesItsSettings) {
  m_probe->setReachable("10.0.0.2", true);
  // TargetIP1 does not answer the probe and TargetIP3 names an unknown kind. Each is logged
  // (asserted below), and only TargetIP2 becomes a module.
  writeIni("TargetIP1=10.0.0.9\nTargetIP2=10.0.0.2,FAKE,1234,MyVci,WLAN\nTargetIP3=10.0.0.2,NoSuchKind");
  ASSERT_EQ(construct(), PDU_STATUS_NOERROR);
  PDU_MODULE_ITEM* list = nullptr;
  ASSERT_EQ(PDUGetModuleIds(&list), PDU_STATUS_NOERROR);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->ItemType, static_cast<T_PDU_IT>(PDU_IT_MODULE_ID));
  ASSERT_EQ(list->NumEntries, 1u);
  const PDU_MODULE_DATA& d = list->pModuleData[0];
  // The handle is 0x10000000 plus the module type shifted by 16 plus index 0, so the index does
  // not follow the TargetIP number.
  EXPECT_EQ(d.hMod, 0x10000000u + (MODULE_TYPE_KDT7302 << 16) + 0);
  EXPECT_EQ(d.ModuleTypeId, static_cast<UNUM32>(MODULE_TYPE_KDT7302));
  EXPECT_EQ(d.ModuleStatus, static_cast<T_PDU_STATUS>(PDU_MODST_AVAIL));
  const std::string info = d.pVendorAdditionalInfo;
  // The WLAN setting is shown as 'WLAN Infrastructur', spelled as the code writes it.
  for (const char* part : {"Interface='WLAN Infrastructur'", " SerialNumber='1234'", " PersonalVciID='MyVci'",
                           " ConnectionType='WLAN Infrastructur'", " IP='10.0.0.2'"})
    EXPECT_NE(info.find(part), std::string::npos) << part << " in " << info;
  EXPECT_EQ(PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(list)), PDU_STATUS_NOERROR);
  const std::string text = logText();
  EXPECT_NE(text.find("specified module seems to be not available (no ping)"), std::string::npos);
  EXPECT_NE(text.find("no module pModul created!"), std::string::npos);
}

TEST_F(FrameTest, UnreachableModuleGivesAnEmptyList) {
  // Nothing is set reachable on the probe, so the configured fake is dropped.
  writeIni("TargetIP1=10.0.0.3,FAKE");
  ASSERT_EQ(construct(), PDU_STATUS_NOERROR);
  PDU_MODULE_ITEM* list = nullptr;
  ASSERT_EQ(PDUGetModuleIds(&list), PDU_STATUS_NOERROR);
  EXPECT_EQ(list->NumEntries, 0u);
  // An empty list has a null data pointer, not an empty array.
  EXPECT_EQ(list->pModuleData, nullptr);
  EXPECT_EQ(PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(list)), PDU_STATUS_NOERROR);
  EXPECT_EQ(PDUGetModuleIds(nullptr), PDU_ERR_INVALID_PARAMETERS);
}

TEST_F(FrameTest, ModuleConnectStatusVersionTimestampDisconnect) {
  const UNUM32 hMod = constructWithFake("RemoteLogging=on");
  auto m = fake();
  ASSERT_TRUE(m);
  PDU_VERSION_DATA v{};
  EXPECT_EQ(PDUGetVersion(hMod, nullptr), PDU_ERR_INVALID_PARAMETERS);
  // Version data needs a connected module; a neighbouring handle is invalid.
  EXPECT_EQ(PDUGetVersion(hMod, &v), PDU_ERR_MODULE_NOT_CONNECTED);
  EXPECT_EQ(PDUGetVersion(hMod + 1, &v), PDU_ERR_INVALID_HANDLE);

  ASSERT_EQ(PDUModuleConnect(hMod), PDU_STATUS_NOERROR);
  EXPECT_EQ(m->openCount.load(), 1);
  // Connecting opens the module once and sends the settings once, including RemoteLogging=on.
  EXPECT_EQ(m->settingsCount.load(), 1);
  EXPECT_FALSE(m->lastKl15ViaCan2.load());
  // Until the module has version data, the call reports a PC-to-VCI failure.
  EXPECT_EQ(PDUGetVersion(hMod, &v), PDU_ERR_COMM_PC_TO_VCI_FAILED);
  m->giveVersionData("FW 1.2");
  ASSERT_EQ(PDUGetVersion(hMod, &v), PDU_STATUS_NOERROR);
  EXPECT_STREQ(v.FwName, "FW 1.2");

  T_PDU_STATUS st = 0;
  UNUM32 ts = 0, extra = 7;
  EXPECT_EQ(PDUGetStatus(hMod, PDU_HANDLE_UNDEF, PDU_HANDLE_UNDEF, nullptr, &ts, &extra), PDU_ERR_INVALID_PARAMETERS);
  EXPECT_EQ(PDUGetStatus(PDU_HANDLE_UNDEF, PDU_HANDLE_UNDEF, PDU_HANDLE_UNDEF, &st, &ts, &extra),
            PDU_ERR_INVALID_HANDLE);
  // A link handle of 5 is invalid, and so below is a well-formed but unknown 0x20000005.
  EXPECT_EQ(PDUGetStatus(hMod, PDU_HANDLE_UNDEF, 5, &st, &ts, &extra), PDU_ERR_INVALID_HANDLE);
  ASSERT_EQ(PDUGetStatus(hMod, PDU_HANDLE_UNDEF, PDU_HANDLE_UNDEF, &st, &ts, &extra), PDU_STATUS_NOERROR);
  EXPECT_EQ(st, static_cast<T_PDU_STATUS>(PDU_MODST_READY));
  // The extra-info output is overwritten from 7 with 0.
  EXPECT_EQ(extra, 0u);
  EXPECT_EQ(PDUGetStatus(hMod, 0x20000005, PDU_HANDLE_UNDEF, &st, &ts, &extra), PDU_ERR_INVALID_HANDLE);

  UNUM32 t1 = 0, t2 = 0;
  ASSERT_EQ(PDUGetTimestamp(hMod, &t1), PDU_STATUS_NOERROR);
  ASSERT_EQ(PDUGetTimestamp(hMod, &t2), PDU_STATUS_NOERROR);
  // Two timestamps in a row strictly increase.
  EXPECT_GT(t2, t1);
  EXPECT_EQ(PDUGetTimestamp(hMod, nullptr), PDU_ERR_INVALID_PARAMETERS);

  // The connect queued a status item for the module.
  PDU_EVENT_ITEM* ev = nullptr;
  ASSERT_EQ(PDUGetEventItem(hMod, PDU_HANDLE_UNDEF, &ev), PDU_STATUS_NOERROR);
  EXPECT_EQ(ev->ItemType, static_cast<T_PDU_IT>(PDU_IT_STATUS));
  EXPECT_EQ(ev->hCop, PDU_HANDLE_UNDEF);
  EXPECT_EQ(*static_cast<T_PDU_STATUS*>(ev->pData), static_cast<T_PDU_STATUS>(PDU_MODST_READY));
  EXPECT_EQ(PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(ev)), PDU_STATUS_NOERROR);
  // The connect queued exactly one item.
  EXPECT_EQ(PDUGetEventItem(hMod, PDU_HANDLE_UNDEF, &ev), PDU_ERR_EVENT_QUEUE_EMPTY);

  // Last error of the module.
  m->pushError(PDU_ERR_EVT_LOST_COMM_TO_VCI, 0x55);
  T_PDU_ERR_EVT code = 0;
  UNUM32 hCoP = 0;
  // A null extra-info pointer is refused, unlike in PDUGetStatus where the extra info was not
  // null.
  EXPECT_EQ(PDUGetLastError(hMod, PDU_HANDLE_UNDEF, &code, &hCoP, &ts, nullptr), PDU_ERR_INVALID_PARAMETERS);
  EXPECT_EQ(PDUGetLastError(0, PDU_HANDLE_UNDEF, &code, &hCoP, &ts, &extra), PDU_ERR_INVALID_HANDLE);
  ASSERT_EQ(PDUGetLastError(hMod, PDU_HANDLE_UNDEF, &code, &hCoP, &ts, &extra), PDU_STATUS_NOERROR);
  EXPECT_EQ(code, static_cast<T_PDU_ERR_EVT>(PDU_ERR_EVT_LOST_COMM_TO_VCI));
  EXPECT_EQ(hCoP, PDU_HANDLE_UNDEF);
  EXPECT_EQ(extra, 0x55u);

  ASSERT_EQ(PDUModuleDisconnect(hMod), PDU_STATUS_NOERROR);
  // Disconnect closes the module once and sets it back to AVAIL.
  EXPECT_EQ(m->closeCount.load(), 1);
  ASSERT_EQ(PDUGetStatus(hMod, PDU_HANDLE_UNDEF, PDU_HANDLE_UNDEF, &st, &ts, &extra), PDU_STATUS_NOERROR);
  EXPECT_EQ(st, static_cast<T_PDU_STATUS>(PDU_MODST_AVAIL));
  EXPECT_EQ(PDUModuleDisconnect(hMod), PDU_ERR_MODULE_NOT_CONNECTED);
  EXPECT_EQ(PDUModuleDisconnect(0x10FF0000), PDU_ERR_INVALID_HANDLE);
  // A handle outside the module range is invalid.
  EXPECT_EQ(PDUModuleConnect(0x30000000), PDU_ERR_INVALID_HANDLE);
}

TEST_F(FrameTest, FirmwareCheckFailureDisconnectsAgain) {
  const UNUM32 hMod = constructWithFake();
  auto m = fake();
  m->firmwareResult = PDU_ERR_MODULE_FW_OUT_OF_DATE;
  EXPECT_EQ(PDUModuleConnect(hMod), PDU_ERR_MODULE_FW_OUT_OF_DATE);
  // A failed firmware check closes the module again and leaves it AVAIL. The settings are never
  // sent, so they follow the firmware check.
  EXPECT_EQ(m->status(), static_cast<T_PDU_STATUS>(PDU_MODST_AVAIL));
  EXPECT_EQ(m->closeCount.load(), 1);
  EXPECT_EQ(m->settingsCount.load(), 0);
}

TEST_F(FrameTest, LostModuleCannotBeConnected) {
  const UNUM32 hMod = constructWithFake();
  auto m = fake();
  ASSERT_EQ(PDUModuleConnect(hMod), PDU_STATUS_NOERROR);
  m->loseConnection();
  EXPECT_EQ(m->status(), static_cast<T_PDU_STATUS>(PDU_MODST_NOT_READY));
  PDU_DATA_ITEM* out = nullptr;
  // A module that lost its connection cannot be connected again; the handle is refused.
  EXPECT_EQ(PDUModuleConnect(hMod), PDU_ERR_INVALID_HANDLE);
  ASSERT_EQ(PDUModuleDisconnect(hMod), PDU_STATUS_NOERROR);
  // A lost module is left unavailable after the disconnect.
  EXPECT_EQ(m->status(), static_cast<T_PDU_STATUS>(PDU_MODST_NOT_AVAIL));
  EXPECT_EQ(PDUIoCtl(hMod, PDU_HANDLE_UNDEF, PDU_IOCTL_RESET, nullptr, &out), PDU_ERR_MODULE_NOT_CONNECTED);
}

TEST_F(FrameTest, ModuleIoCtlGoesToTheBackEndFirst) {
  const UNUM32 hMod = constructWithFake();
  auto m = fake();
  // The back end answers READ_VBATT itself and returns ID_NOT_SUPPORTED for every other id, which
  // hands those ids to the frame.
  m->ioCtlHandler = [](UNUM32, UNUM32 id, PDU_DATA_ITEM*, PDU_DATA_ITEM**) {
    return id == PDU_IOCTL_READ_VBATT ? PDU_STATUS_NOERROR : PDU_ERR_ID_NOT_SUPPORTED;
  };
  PDU_DATA_ITEM* out = nullptr;
  // Answered by the back end even though the module is not connected.
  EXPECT_EQ(PDUIoCtl(hMod, PDU_HANDLE_UNDEF, PDU_IOCTL_READ_VBATT, nullptr, &out), PDU_STATUS_NOERROR);
  EXPECT_EQ(PDUIoCtl(hMod, PDU_HANDLE_UNDEF, PDU_IOCTL_RESET, nullptr, &out), PDU_ERR_MODULE_NOT_CONNECTED);
  ASSERT_EQ(PDUModuleConnect(hMod), PDU_STATUS_NOERROR);
  // The frame's RESET opens the module again, so openCount reaches 2 and the module stays READY.
  EXPECT_EQ(PDUIoCtl(hMod, PDU_HANDLE_UNDEF, PDU_IOCTL_RESET, nullptr, &out), PDU_STATUS_NOERROR);
  EXPECT_EQ(m->openCount.load(), 2);
  EXPECT_EQ(m->status(), static_cast<T_PDU_STATUS>(PDU_MODST_READY));
  EXPECT_EQ(PDUIoCtl(hMod + 0x100, PDU_HANDLE_UNDEF, PDU_IOCTL_RESET, nullptr, &out), PDU_ERR_INVALID_HANDLE);
}

TEST_F(FrameTest, FullTableRefusesANewModule) {
  constructWithFake();
  CModuleManager* mm = CPduApi::current()->moduleManager();
  // Index 0 is held by the module that was constructed, so the add is refused and the index does
  // not move.
  mm->setNextIndex(0);
  auto extra = std::make_shared<CFakeModule>();
  EXPECT_FALSE(mm->addModule(extra));
  EXPECT_EQ(mm->nextIndex(), 0);
  EXPECT_NE(logText().find("Module index not empty 0"), std::string::npos);
  mm->setNextIndex(0xFFFE);
  EXPECT_TRUE(mm->addModule(extra));
  // The free index 0xFFFE is taken, and the next index wraps to 0 rather than 0xFFFF.
  EXPECT_EQ(extra->hMod(), 0x10000000u + (MODULE_TYPE_KDT7302 << 16) + 0xFFFE);
  EXPECT_EQ(mm->nextIndex(), 0);
  EXPECT_EQ(mm->deleteModule(extra->hMod()), PDU_STATUS_NOERROR);
  // The second delete finds no module.
  EXPECT_EQ(mm->deleteModule(extra->hMod()), PDU_ERR_INVALID_HANDLE);
  // A caller that still holds the removed module cannot bring it back.
  EXPECT_EQ(PDUModuleConnect(extra->hMod()), PDU_ERR_INVALID_HANDLE);
  // The removed object refuses to reconnect by itself too.
  EXPECT_EQ(extra->connectEntry(), PDU_ERR_INVALID_HANDLE);
}

// ---- Events and callbacks ----------------------------------------------------------------

TEST_F(FrameTest, LocatorListChangeReachesTheSystemCallback) {
  const auto bridge = constructWithLocator("kr7d-vci-locator");
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(bridge->family.load(), 2);
  // UNDEF for both handles registers the system callback.
  ASSERT_EQ(PDURegisterEventCallback(PDU_HANDLE_UNDEF, PDU_HANDLE_UNDEF, recordCallback), PDU_STATUS_NOERROR);

  bridge->setDevices({locatorDevice("4711", "10.0.0.7/24", "1")});
  m_probe->setReachable("10.0.0.7", true);
  bridge->fireStatusChange();
  ASSERT_TRUE(waitFor([] { return callbackCount() >= 1; }));
  const CbRecord cb = callbacks()[0];
  EXPECT_EQ(cb.evt, static_cast<T_PDU_EVT>(PDU_EVT_DATA_AVAILABLE));
  EXPECT_EQ(cb.hMod, PDU_HANDLE_UNDEF);
  // The callback carries the tag given at construct.
  EXPECT_EQ(cb.apiTag, &m_tag);

  PDU_EVENT_ITEM* ev = nullptr;
  ASSERT_EQ(PDUGetEventItem(PDU_HANDLE_UNDEF, PDU_HANDLE_UNDEF, &ev), PDU_STATUS_NOERROR);
  ASSERT_EQ(ev->ItemType, static_cast<T_PDU_IT>(PDU_IT_INFO));
  // The system queue holds a module-list-changed info item for the callback's DATA_AVAILABLE.
  EXPECT_EQ(static_cast<PDU_INFO_DATA*>(ev->pData)->InfoCode, static_cast<T_PDU_INFO>(PDU_INFO_MODULE_LIST_CHG));
  EXPECT_EQ(PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(ev)), PDU_STATUS_NOERROR);

  PDU_MODULE_ITEM* list = nullptr;
  ASSERT_EQ(PDUGetModuleIds(&list), PDU_STATUS_NOERROR);
  ASSERT_EQ(list->NumEntries, 1u);
  const std::string info = list->pModuleData[0].pVendorAdditionalInfo;
  EXPECT_NE(info.find("Status='busy'"), std::string::npos) << info;
  EXPECT_NE(info.find("IP='10.0.0.7'"), std::string::npos) << info;
  EXPECT_NE(info.find("Interface='Ethernet'"), std::string::npos) << info;
  EXPECT_EQ(PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(list)), PDU_STATUS_NOERROR);

  // The same list again changes nothing; an empty list removes the module.
  bridge->fireStatusChange();
  // A repeated list causes no callback. The empty list removes the module and causes the second
  // callback, so the count is exactly 2.
  bridge->setDevices({});
  bridge->fireStatusChange();
  ASSERT_TRUE(waitFor([] { return callbackCount() >= 2; }));
  ASSERT_EQ(PDUGetModuleIds(&list), PDU_STATUS_NOERROR);
  EXPECT_EQ(list->NumEntries, 0u);
  EXPECT_EQ(PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(list)), PDU_STATUS_NOERROR);
  EXPECT_EQ(callbackCount(), 2u);
}

// A device list as a noisy network gives it: the same VCI twice, a VCI that
// does not answer, one without an address. Only what can be reached becomes a
// module, once.
TEST_F(FrameTest, LocatorListWithDuplicatesAndUnreachableVcisGivesOneModuleEach) {
  const auto bridge = constructWithLocator("KR7D-VCI-Locator");
  ASSERT_FALSE(HasFailure());

  // Serial 4711 appears twice, 4712 does not answer the probe, and 4713 has no address.
  bridge->setDevices({locatorDevice("4711", "10.0.0.7/24", "0"), locatorDevice("4711", "10.0.0.7/24", "0"),
                      locatorDevice("4712", "10.0.0.8/24", "0"), locatorDevice("4713", "", "0")});
  m_probe->setReachable("10.0.0.7", true);
  m_probe->setReachable("10.0.0.8", false);
  // The list is read on the manager's own thread after the status change.
  auto moduleCount = [] {
    PDU_MODULE_ITEM* modules = nullptr;
    if (PDUGetModuleIds(&modules) != PDU_STATUS_NOERROR || modules == nullptr) return 0u;
    const UNUM32 n = modules->NumEntries;
    (void)PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(modules));
    return static_cast<unsigned>(n);
  };
  bridge->fireStatusChange();
  // Polled because the list is read on the manager's own thread.
  ASSERT_TRUE(waitFor([&] { return moduleCount() == 1u; }));

  PDU_MODULE_ITEM* list = nullptr;
  ASSERT_EQ(PDUGetModuleIds(&list), PDU_STATUS_NOERROR);
  ASSERT_EQ(list->NumEntries, 1u);
  const std::string info = list->pModuleData[0].pVendorAdditionalInfo;
  EXPECT_NE(info.find("SerialNumber='4711'"), std::string::npos) << info;
  EXPECT_EQ(PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(list)), PDU_STATUS_NOERROR);
  EXPECT_NE(logText().find("Ping 10.0.0.8 failed, dropping module"), std::string::npos);

  // The same list again keeps the one module; once the unreachable VCI
  // answers it is added beside it.
  m_probe->setReachable("10.0.0.8", true);
  // The same list, now with 4712 reachable, adds a second module beside the first.
  bridge->fireStatusChange();
  EXPECT_TRUE(waitFor([&] { return moduleCount() == 2u; }));
}

TEST_F(FrameTest, RegisteringTheSystemCallbackLateTriggersAtOnce) {
  ASSERT_EQ(construct(), PDU_STATUS_NOERROR);
  // The change arrives before any callback is registered. Nothing is queued for a callback, but
  // the change is kept.
  CModuleManager::notifyModuleListChanged(1);
  EXPECT_EQ(callbackCount(), 0u);
  EXPECT_NE(logText().find("Callback function is NULL, callback was not queued"), std::string::npos);
  // Registering afterwards triggers the pending notification at once.
  ASSERT_EQ(PDURegisterEventCallback(PDU_HANDLE_UNDEF, PDU_HANDLE_UNDEF, recordCallback), PDU_STATUS_NOERROR);
  ASSERT_TRUE(waitFor([] { return callbackCount() >= 1; }));
  EXPECT_EQ(callbacks()[0].evt, static_cast<T_PDU_EVT>(PDU_EVT_DATA_AVAILABLE));
  // Unregistering is accepted with a warning.
  EXPECT_EQ(PDURegisterEventCallback(PDU_HANDLE_UNDEF, PDU_HANDLE_UNDEF, nullptr), PDU_STATUS_NOERROR);
  EXPECT_NE(logText().find("PDURegisterEventCallback was invoked with callback function = NULL"), std::string::npos);
}

TEST_F(FrameTest, CircularModuleQueueKeepsTheNewest100) {
  const UNUM32 hMod = constructWithFake();
  auto m = fake();
  // Registering a module callback before connecting is refused.
  EXPECT_EQ(PDURegisterEventCallback(hMod, PDU_HANDLE_UNDEF, recordCallback), PDU_ERR_MODULE_NOT_CONNECTED);
  ASSERT_EQ(PDUModuleConnect(hMod), PDU_STATUS_NOERROR);
  PDU_EVENT_ITEM* ev = nullptr;
  // Removes the connect's READY item so the queue starts empty.
  ASSERT_EQ(PDUGetEventItem(hMod, PDU_HANDLE_UNDEF, &ev), PDU_STATUS_NOERROR);  // READY of the connect
  PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(ev));
  ASSERT_EQ(PDURegisterEventCallback(hMod, PDU_HANDLE_UNDEF, recordCallback), PDU_STATUS_NOERROR);

  // 150 changes: one DATA_AVAILABLE, then one DATA_LOST for each of the last 50.
  for (int i = 0; i < 150; ++i) m->pushStatus(i % 2 == 0 ? PDU_MODST_NOT_READY : PDU_MODST_READY);
  ASSERT_TRUE(waitFor([] { return callbackCount() >= 51; }));
  const auto cbs = callbacks();
  ASSERT_EQ(cbs.size(), 51u);
  EXPECT_EQ(cbs[0].evt, static_cast<T_PDU_EVT>(PDU_EVT_DATA_AVAILABLE));
  for (std::size_t i = 1; i < cbs.size(); ++i) EXPECT_EQ(cbs[i].evt, static_cast<T_PDU_EVT>(PDU_EVT_DATA_LOST));
  for (const CbRecord& c : cbs) {
    EXPECT_EQ(c.hMod, hMod);
    EXPECT_EQ(c.hCll, PDU_HANDLE_UNDEF);
  }
  UNUM32 lastTime = 0;
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(PDUGetEventItem(hMod, PDU_HANDLE_UNDEF, &ev), PDU_STATUS_NOERROR) << i;
    // Pushes 0 to 49 were discarded, so items 50 to 149 remain. Even-numbered pushes were
    // NOT_READY.
    const T_PDU_STATUS expected = (50 + i) % 2 == 0 ? PDU_MODST_NOT_READY : PDU_MODST_READY;
    EXPECT_EQ(*static_cast<T_PDU_STATUS*>(ev->pData), expected) << i;
    EXPECT_GT(ev->Timestamp, lastTime);
    lastTime = ev->Timestamp;
    PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(ev));
  }
  EXPECT_EQ(PDUGetEventItem(hMod, PDU_HANDLE_UNDEF, &ev), PDU_ERR_EVENT_QUEUE_EMPTY);
  EXPECT_NE(logText().find("module event item queue full; oldest event item was discarded (Result=0x01)"),
            std::string::npos);
}

TEST_F(FrameTest, CallbacksRunOnTheCallbackThreadOneAtATime) {
  m_probe->setAll(true);
  writeIni("TargetIP1=10.0.0.1,FAKE\nTargetIP2=10.0.0.2,FAKE");
  ASSERT_EQ(construct(), PDU_STATUS_NOERROR);
  auto fakes = fakeModules();
  ASSERT_EQ(fakes.size(), 2u);
  for (auto& f : fakes) {
    ASSERT_EQ(PDUModuleConnect(f->hMod()), PDU_STATUS_NOERROR);
    ASSERT_EQ(PDURegisterEventCallback(f->hMod(), PDU_HANDLE_UNDEF, recordCallback), PDU_STATUS_NOERROR);
  }
  // The 200 µs sleep widens each callback so that any overlap would push g_maxInFlight above 1.
  setHook([](const CbRecord&) { std::this_thread::sleep_for(std::chrono::microseconds(200)); });
  std::vector<std::thread> producers;
  std::vector<std::thread::id> producerIds;
  std::mutex idMutex;
  for (int t = 0; t < 4; ++t) {
    producers.emplace_back([&, t] {
      {
        std::lock_guard<std::mutex> g(idMutex);
        producerIds.push_back(std::this_thread::get_id());
      }
      // Four producers, two per module, each push 200 errors from their own threads.
      auto& f = fakes[static_cast<std::size_t>(t % 2)];
      for (int i = 0; i < 200; ++i) f->pushError(PDU_ERR_EVT_TX_ERROR, static_cast<UNUM32>(i));
    });
  }
  for (auto& p : producers) p.join();
  ASSERT_TRUE(waitFor([] { return callbackCount() >= 2; }));
  // Let the queue drain: every module queue overflowed, so callbacks keep coming for a while.
  ASSERT_TRUE(waitFor([&] { return CPduApi::current()->dispatcher()->count() == 0; }));
  const auto cbs = callbacks();
  ASSERT_FALSE(cbs.empty());
  const std::thread::id cbThread = cbs[0].tid;
  // Every callback ran on one thread that is neither a producer nor the test thread. A maximum of
  // 1 in flight shows they never overlapped.
  for (const CbRecord& c : cbs) {
    EXPECT_EQ(c.tid, cbThread);
    for (auto id : producerIds) EXPECT_NE(c.tid, id);
  }
  EXPECT_NE(cbThread, std::this_thread::get_id());
  EXPECT_EQ(g_maxInFlight.load(), 1);
}

// ---- Callbacks that call back into the API -------------------------------------------------

TEST_F(FrameTest, CallbackMayFetchItsEventAndDestroyALink) {
  const UNUM32 hMod = constructWithFake();
  auto m = fake();
  ASSERT_EQ(PDUModuleConnect(hMod), PDU_STATUS_NOERROR);
  std::atomic<int> fetched{0};
  std::atomic<T_PDU_ERROR> destroyResult{0xFFFF};
  // The hook drains the module's queue and destroys a link that does not exist, from inside the
  // callback. The 20-second limit catches a deadlock on API locks.
  setHook([&](const CbRecord& r) {
    PDU_EVENT_ITEM* ev = nullptr;
    while (PDUGetEventItem(r.hMod, PDU_HANDLE_UNDEF, &ev) == PDU_STATUS_NOERROR) {
      ++fetched;
      PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(ev));
    }
    destroyResult = PDUDestroyComLogicalLink(r.hMod, makeLinkHandle(r.hMod, 3));
  });
  mustFinishWithin(std::chrono::seconds(20), "callback calling the API", [&] {
    ASSERT_EQ(PDURegisterEventCallback(hMod, PDU_HANDLE_UNDEF, recordCallback), PDU_STATUS_NOERROR);
    m->pushError(PDU_ERR_EVT_RX_TIMEOUT, 1);
    // At least two items are fetched: the connect's READY and the one that follows pushError.
    ASSERT_TRUE(waitFor([&] { return fetched.load() >= 2; }));
  });
  EXPECT_EQ(destroyResult.load(), PDU_ERR_INVALID_HANDLE);
  endCallbacks();
}

TEST_F(FrameTest, ModuleDisconnectWaitsForItsRunningCallback) {
  const UNUM32 hMod = constructWithFake();
  auto m = fake();
  ASSERT_EQ(PDUModuleConnect(hMod), PDU_STATUS_NOERROR);
  Gate entered, release;
  std::atomic<bool> callbackDone{false};
  std::atomic<T_PDU_ERROR> inCallback{0xFFFF};
  // The first callback blocks until released, so a disconnect can be issued while it runs.
  setHook([&](const CbRecord& r) {
    entered.open();
    release.wait();
    PDU_EVENT_ITEM* ev = nullptr;
    const T_PDU_ERROR got = PDUGetEventItem(r.hMod, PDU_HANDLE_UNDEF, &ev);
    if (ev != nullptr) PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(ev));
    // The disconnect's own AVAIL item calls back again later: keep the first.
    if (!callbackDone.exchange(true)) inCallback = got;
  });
  mustFinishWithin(std::chrono::seconds(20), "PDUModuleDisconnect during a callback", [&] {
    // The READY item of the connect is waiting: registering calls back at once.
    ASSERT_EQ(PDURegisterEventCallback(hMod, PDU_HANDLE_UNDEF, recordCallback), PDU_STATUS_NOERROR);
    ASSERT_TRUE(entered.wait());
    std::atomic<bool> disconnected{false};
    std::atomic<bool> callbackDoneAtDisconnect{false};
    std::thread t([&] {
      EXPECT_EQ(PDUModuleDisconnect(hMod), PDU_STATUS_NOERROR);
      callbackDoneAtDisconnect = callbackDone.load();
      disconnected = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // After 100 ms the disconnect is still waiting for the running callback.
    EXPECT_FALSE(disconnected.load());
    release.open();
    t.join();
    // The callback had finished before the disconnect returned.
    EXPECT_TRUE(callbackDoneAtDisconnect.load());
  });
  // The blocked callback could still fetch its item, so the disconnect had not yet torn down the
  // queue.
  EXPECT_EQ(inCallback.load(), PDU_STATUS_NOERROR);
  endCallbacks();
}

TEST_F(FrameTest, DestructWhileACallbackRunsAndCallsTheApi) {
  const UNUM32 hMod = constructWithFake();
  auto m = fake();
  ASSERT_EQ(PDUModuleConnect(hMod), PDU_STATUS_NOERROR);
  const int before = threadCount();
  Gate entered, release;
  std::atomic<T_PDU_ERROR> inCallback{0xFFFF};
  setHook([&](const CbRecord& r) {
    entered.open();
    release.wait();
    PDU_EVENT_ITEM* ev = nullptr;
    inCallback = PDUGetEventItem(r.hMod, PDU_HANDLE_UNDEF, &ev);
    if (ev != nullptr) PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(ev));
  });
  mustFinishWithin(std::chrono::seconds(20), "PDUDestruct during a callback", [&] {
    ASSERT_EQ(PDURegisterEventCallback(hMod, PDU_HANDLE_UNDEF, recordCallback), PDU_STATUS_NOERROR);
    ASSERT_TRUE(entered.wait());
    std::thread t([&] { EXPECT_EQ(PDUDestruct(), PDU_STATUS_NOERROR); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    release.open();
    t.join();
  });
  // Once released, the callback's API call sees the instance already destructed.
  EXPECT_EQ(inCallback.load(), PDU_ERR_PDUAPI_NOT_CONSTRUCTED);
  EXPECT_LT(threadCountSettledBelow(before), before);  // the callback and I/O threads are gone
}

TEST_F(FrameTest, DestructFromInsideACallback) {
  const UNUM32 hMod = constructWithFake();
  auto m = fake();
  ASSERT_EQ(PDUModuleConnect(hMod), PDU_STATUS_NOERROR);
  const int base = threadCount() - 2;  // without the callback and I/O threads
  std::atomic<T_PDU_ERROR> result{0xFFFF};
  // The callback destructs the API from inside itself. This must not deadlock on joining its own
  // thread.
  setHook([&](const CbRecord&) { result = PDUDestruct(); });
  mustFinishWithin(std::chrono::seconds(20), "PDUDestruct inside a callback", [&] {
    ASSERT_EQ(PDURegisterEventCallback(hMod, PDU_HANDLE_UNDEF, recordCallback), PDU_STATUS_NOERROR);
    ASSERT_TRUE(waitFor([&] { return result.load() != 0xFFFF; }));
  });
  EXPECT_EQ(result.load(), PDU_STATUS_NOERROR);
  // The callback thread ends right after its callback returned.
  EXPECT_TRUE(waitFor([&] { return threadCount() <= base; }));
  // The hook is cleared so that the new instance's callbacks do not destruct it again.
  setHook(nullptr);
  EXPECT_EQ(construct(), PDU_STATUS_NOERROR);
}

}  // namespace
