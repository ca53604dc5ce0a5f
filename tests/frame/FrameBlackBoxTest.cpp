// The shared library as an application sees it: loaded with dlopen from a
// folder of its own with its configuration file beside it, called only
// through its 29 exports.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include "pdu_api.h"
#include "pdu_api_ext.h"
#include "tests/frame/FrameTestSupport.h"
#include "tests/support/TempRoot.h"

using namespace kr7::test;

namespace {

// The full set of names the library must export. The symbol-table test compares the library's
// defined text symbols against this list, and SetUp looks up each entry with dlsym, so a missing
// export fails every fixture test.
const char* const kExports[] = {
    "PDUConstruct",
    "PDUDestruct",
    "PDUIoCtl",
    "PDUGetVersion",
    "PDUGetStatus",
    "PDUGetLastError",
    "PDUGetResourceStatus",
    "PDUCreateComLogicalLink",
    "PDUDestroyComLogicalLink",
    "PDUConnect",
    "PDUDisconnect",
    "PDULockResource",
    "PDUUnlockResource",
    "PDUGetComParam",
    "PDUSetComParam",
    "PDUStartComPrimitive",
    "PDUCancelComPrimitive",
    "PDUGetEventItem",
    "PDUDestroyItem",
    "PDURegisterEventCallback",
    "PDUGetObjectId",
    "PDUGetModuleIds",
    "PDUGetResourceIds",
    "PDUGetConflictingResources",
    "PDUGetUniqueRespIdTable",
    "PDUSetUniqueRespIdTable",
    "PDUModuleConnect",
    "PDUModuleDisconnect",
    "PDUGetTimestamp",
};

// Builds the library path under the folder named by KR7_BUILD_DIR. When that variable is unset it
// returns an empty path, which SetUp turns into a failed assertion.
std::filesystem::path builtLibrary() {
  const char* dir = std::getenv("KR7_BUILD_DIR");
  if (dir == nullptr) return {};
  return std::filesystem::path(dir) / "pduapi" / "PDUAPI_NORDA_K+LU_QR.so";
}

// Counts calls of systemCallback. The callback only counts, and ApplicationSequence registers it
// for system events with both handles undefined.
std::atomic<int> g_systemCallbacks{0};
extern "C" void systemCallback(T_PDU_EVT, UNUM32, UNUM32, void*, void*) { ++g_systemCallbacks; }

// Function pointers taken from the dlopen'd copy. Using decltype of each header declaration gives
// every pointer the exact exported signature, so fixture tests call only that copy.
struct Api {
  decltype(&PDUConstruct) construct;
  decltype(&PDUDestruct) destruct;
  decltype(&PDUIoCtl) ioCtl;
  decltype(&PDUGetVersion) getVersion;
  decltype(&PDUGetStatus) getStatus;
  decltype(&PDUGetLastError) getLastError;
  decltype(&PDUGetEventItem) getEventItem;
  decltype(&PDUDestroyItem) destroyItem;
  decltype(&PDURegisterEventCallback) registerEventCallback;
  decltype(&PDUGetObjectId) getObjectId;
  decltype(&PDUGetModuleIds) getModuleIds;
  decltype(&PDUModuleConnect) moduleConnect;
  decltype(&PDUModuleDisconnect) moduleDisconnect;
  decltype(&PDUGetTimestamp) getTimestamp;
  decltype(&PDUStartComPrimitive) startComPrimitive;
  decltype(&PDUCreateComLogicalLink) createComLogicalLink;
  decltype(&PDUGetConflictingResources) getConflictingResources;
};

class FrameBlackBox : public ::testing::Test {
 protected:
  // Builds an application folder inside a fresh temporary root. It copies the built library there
  // and writes the INI beside it, with CRLF line ends, DEBUG logging into app/log and one target
  // whose kind, NoSuchKind, matches no module kind. RTLD_NOW makes an unresolved symbol fail at
  // load time.
  void SetUp() override {
    const auto built = builtLibrary();
    ASSERT_FALSE(built.empty()) << "KR7_BUILD_DIR is not set";
    ASSERT_TRUE(std::filesystem::exists(built)) << built;
    m_root = std::make_unique<TempRoot>();
    m_dir = m_root->base() / "app";
    std::filesystem::create_directories(m_dir / "log");
    m_lib = m_dir / "PDUAPI_NORDA_K+LU_QR.so";
    std::filesystem::copy_file(built, m_lib);
    writeFile(m_dir / "PDUAPI_NORDA_K+LU_QR.INI",
              "[Logging]\r\nLogLevel=DEBUG\r\nLogFilename=" + (m_dir / "log" / "PDU_API.log").string() +
                  "\r\n[SETTING]\r\nTargetIP1=127.0.0.1,NoSuchKind\r\n");
    m_handle = ::dlopen(m_lib.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(m_handle, nullptr) << ::dlerror();
    // A missing symbol records a non-fatal failure naming it and yields null, so the remaining
    // names are still checked.
    auto sym = [this](const char* name) {
      void* p = ::dlsym(m_handle, name);
      EXPECT_NE(p, nullptr) << name;
      return p;
    };
    // Looks up every export, including those the tests never call.
    for (const char* name : kExports) (void)sym(name);
#define KR7_SYM(field, name) api.field = reinterpret_cast<decltype(api.field)>(sym(name))
    KR7_SYM(construct, "PDUConstruct");
    KR7_SYM(destruct, "PDUDestruct");
    KR7_SYM(ioCtl, "PDUIoCtl");
    KR7_SYM(getVersion, "PDUGetVersion");
    KR7_SYM(getStatus, "PDUGetStatus");
    KR7_SYM(getLastError, "PDUGetLastError");
    KR7_SYM(getEventItem, "PDUGetEventItem");
    KR7_SYM(destroyItem, "PDUDestroyItem");
    KR7_SYM(registerEventCallback, "PDURegisterEventCallback");
    KR7_SYM(getObjectId, "PDUGetObjectId");
    KR7_SYM(getModuleIds, "PDUGetModuleIds");
    KR7_SYM(moduleConnect, "PDUModuleConnect");
    KR7_SYM(moduleDisconnect, "PDUModuleDisconnect");
    KR7_SYM(getTimestamp, "PDUGetTimestamp");
    KR7_SYM(startComPrimitive, "PDUStartComPrimitive");
    KR7_SYM(createComLogicalLink, "PDUCreateComLogicalLink");
    KR7_SYM(getConflictingResources, "PDUGetConflictingResources");
#undef KR7_SYM
  }

  void TearDown() override {
    if (m_handle != nullptr) {
      // The result is ignored because the test may already have destructed; a second PDUDestruct
      // returns PDU_ERR_PDUAPI_NOT_CONSTRUCTED, as ApplicationSequence shows. The temporary root
      // is removed only after the library is unloaded.
      if (api.destruct != nullptr) (void)api.destruct();
      ::dlclose(m_handle);
    }
    m_root.reset();
  }

  // Passes m_tag's address as the application tag. Taking the string by value gives a writable
  // buffer for data().
  T_PDU_ERROR construct(std::string options) { return api.construct(options.data(), &m_tag); }

  std::unique_ptr<TempRoot> m_root;
  std::filesystem::path m_dir;
  std::filesystem::path m_lib;
  void* m_handle = nullptr;
  Api api{};
  // Only its address is used, as the construct tag; the tests never read it.
  int m_tag = 0;
};

// Lists the defined dynamic symbols with nm -D. Type T names must equal kExports exactly, and any
// other defined symbol except absolute (A) entries fails the test.
TEST(FrameExports, DynamicSymbolTableHoldsExactlyThe29Functions) {
  const auto lib = builtLibrary();
  ASSERT_TRUE(std::filesystem::exists(lib)) << lib;
  const std::string cmd = "nm -D --defined-only '" + lib.string() + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::set<std::string> functions, others;
  char line[1024];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    char addr[64], type[8], name[900];
    // Lines that do not split into address, type and name are skipped.
    if (std::sscanf(line, "%63s %7s %899s", addr, type, name) != 3) continue;
    std::string n = name;
    const auto at = n.find('@');
    // A versioned name such as X@@V is cut at its first '@' so it matches the bare names.
    if (at != std::string::npos) n.resize(at);
    if (std::strcmp(type, "T") == 0)
      functions.insert(n);
    else if (std::strcmp(type, "A") != 0)  // version nodes
      others.insert(n);
  }
  EXPECT_EQ(::pclose(p), 0);
  const std::set<std::string> expected(std::begin(kExports), std::end(kExports));
  EXPECT_EQ(functions, expected);
  EXPECT_TRUE(others.empty()) << *others.begin();
}

TEST_F(FrameBlackBox, ApplicationSequence) {
  PDU_EVENT_ITEM* ev = nullptr;
  PDU_MODULE_ITEM* list = nullptr;
  // Before construct, a null output pointer already gives invalid parameters, while a well-formed
  // call gives not constructed.
  EXPECT_EQ(api.getEventItem(PDU_HANDLE_UNDEF, PDU_HANDLE_UNDEF, nullptr), PDU_ERR_INVALID_PARAMETERS);
  EXPECT_EQ(api.getModuleIds(&list), PDU_ERR_PDUAPI_NOT_CONSTRUCTED);

  ASSERT_EQ(construct(""), PDU_STATUS_NOERROR);
  // A second construct without a destruct in between is refused.
  EXPECT_EQ(construct(""), PDU_ERR_SHARING_VIOLATION);

  // The module list is allocated by the library and goes back through PDUDestroyItem.
  ASSERT_EQ(api.getModuleIds(&list), PDU_STATUS_NOERROR);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->NumEntries, 0u);  // no module kind of that name
  EXPECT_EQ(api.destroyItem(reinterpret_cast<PDU_ITEM*>(list)), PDU_STATUS_NOERROR);
  // Connecting all modules through the undefined handle succeeds even with none present, while a
  // concrete handle the library does not hold gives invalid handle.
  EXPECT_EQ(api.moduleConnect(PDU_HANDLE_UNDEF), PDU_STATUS_NOERROR);
  EXPECT_EQ(api.moduleConnect(0x100B0000), PDU_ERR_INVALID_HANDLE);

  T_PDU_STATUS st = 0;
  UNUM32 ts = 0, extra = 0, id = 0, hCoP = 0;
  T_PDU_ERR_EVT code = 0;
  PDU_VERSION_DATA v{};
  EXPECT_EQ(api.getStatus(0x100B0000, PDU_HANDLE_UNDEF, PDU_HANDLE_UNDEF, &st, &ts, &extra), PDU_ERR_INVALID_HANDLE);
  EXPECT_EQ(api.getVersion(0x100B0000, &v), PDU_ERR_INVALID_HANDLE);
  // With the same handle, a null output gives invalid parameters instead, so the parameter check
  // comes first here.
  EXPECT_EQ(api.getVersion(0x100B0000, nullptr), PDU_ERR_INVALID_PARAMETERS);
  EXPECT_EQ(api.getTimestamp(0x100B0000, &ts), PDU_ERR_INVALID_HANDLE);
  EXPECT_EQ(api.getLastError(0, PDU_HANDLE_UNDEF, &code, &hCoP, &ts, &extra), PDU_ERR_INVALID_HANDLE);

  // Protocol names resolve to fixed ids, and the concurrency test gets 105 from
  // "iso_obd_on_k_line" too. Com parameter names match exactly: "cp_p2max" returns no error with
  // PDU_ID_UNDEF, while "CP_P2Max" gives 12.
  EXPECT_EQ(api.getObjectId(PDU_OBJT_PROTOCOL, const_cast<char*>("ISO_OBD_ON_K_LINE"), &id), PDU_STATUS_NOERROR);
  EXPECT_EQ(id, 105u);
  EXPECT_EQ(api.getObjectId(PDU_OBJT_PROTOCOL, const_cast<char*>("MSP_QB2000LP_on_QB_14230_2"), &id),
            PDU_STATUS_NOERROR);
  EXPECT_EQ(id, 102u);
  EXPECT_EQ(api.getObjectId(PDU_OBJT_COMPARAM, const_cast<char*>("cp_p2max"), &id), PDU_STATUS_NOERROR);
  EXPECT_EQ(id, PDU_ID_UNDEF);
  EXPECT_EQ(api.getObjectId(PDU_OBJT_COMPARAM, const_cast<char*>("CP_P2Max"), &id), PDU_STATUS_NOERROR);
  EXPECT_EQ(id, 12u);

  PDU_DATA_ITEM* out = nullptr;
  EXPECT_EQ(api.ioCtl(PDU_HANDLE_UNDEF, PDU_HANDLE_UNDEF, PDU_IOCTL_RESET, nullptr, &out), PDU_ERR_INVALID_HANDLE);
  // Once constructed, an empty queue reports PDU_ERR_EVENT_QUEUE_EMPTY, which the log shows as
  // 0x71.
  EXPECT_EQ(api.getEventItem(PDU_HANDLE_UNDEF, PDU_HANDLE_UNDEF, &ev), PDU_ERR_EVENT_QUEUE_EMPTY);
  EXPECT_EQ(api.registerEventCallback(PDU_HANDLE_UNDEF, PDU_HANDLE_UNDEF, systemCallback), PDU_STATUS_NOERROR);

  UNUM32 hCll = 0;
  UNUM8 flagBytes[4] = {};
  PDU_FLAG_DATA flags{4, flagBytes};
  // Null arguments are reported as invalid parameters even though the module handle is unknown.
  EXPECT_EQ(api.createComLogicalLink(0x100B0000, nullptr, PDU_ID_UNDEF, nullptr, &hCll, &flags),
            PDU_ERR_INVALID_PARAMETERS);
  PDU_COP_CTRL_DATA ctrl{};
  ctrl.Time = 0;
  // A delay primitive with Time 0 is refused before its handles are checked; the log line checked
  // below records the reason.
  EXPECT_EQ(api.startComPrimitive(0x100B0000, 0x200B0000, PDU_COPT_DELAY, 0, nullptr, &ctrl, nullptr, &hCoP),
            PDU_ERR_INVALID_PARAMETERS);
  PDU_MODULE_ITEM modules{PDU_IT_MODULE_ID, 0, nullptr};
  // A module item with no entries and a null output pointer are refused together as invalid
  // parameters.
  EXPECT_EQ(api.getConflictingResources(1, &modules, nullptr), PDU_ERR_INVALID_PARAMETERS);

  EXPECT_EQ(api.destroyItem(nullptr), PDU_ERR_INVALID_PARAMETERS);
  auto* bogus = static_cast<PDU_ITEM*>(std::malloc(sizeof(PDU_DATA_ITEM)));
  bogus->ItemType = 0x1234;
  // An item with an unknown ItemType is refused and stays the test's to free.
  EXPECT_EQ(api.destroyItem(bogus), PDU_ERR_INVALID_PARAMETERS);
  std::free(bogus);

  ASSERT_EQ(api.destruct(), PDU_STATUS_NOERROR);
  EXPECT_EQ(api.destruct(), PDU_ERR_PDUAPI_NOT_CONSTRUCTED);
  // The configured PDU_API.log is read back as PDU_API_1.log, so the library adds _1 to the base
  // name. It is read after destruct because the STOPPED line is written then.
  const std::string log = readFile(m_dir / "log" / "PDU_API_1.log");
  EXPECT_NE(log.find("PDUConstruct call (OptionStr="), std::string::npos) << log;
  EXPECT_NE(log.find("PDUGetEventItem Result=PDU_ERR_EVENT_QUEUE_EMPTY (0x71)"), std::string::npos);
  EXPECT_NE(log.find("Invalid parameter: Delay time 0 not allowed"), std::string::npos);
  EXPECT_NE(log.find("PDUAPI LOG STOPPED"), std::string::npos);
}

// Option strings override the INI logging. An unknown key gives invalid parameters and an unknown
// level gives value not supported. OFF creates no file in its folder, and 'd' selects DEBUG, which
// writes x.log as x_1.log with DEBUG lines and no TRACE lines.
TEST_F(FrameBlackBox, OptionStringAndLogLevels) {
  EXPECT_EQ(construct("Nothing='here'"), PDU_ERR_INVALID_PARAMETERS);
  EXPECT_EQ(construct("LogLevel='VERBOSE'"), PDU_ERR_VALUE_NOT_SUPPORTED);
  const auto offDir = m_dir / "off";
  std::filesystem::create_directories(offDir);
  ASSERT_EQ(construct("LogLevel='OFF' LogFilename='" + (offDir / "x.log").string() + "'"), PDU_STATUS_NOERROR);
  EXPECT_TRUE(std::filesystem::is_empty(offDir));
  ASSERT_EQ(api.destruct(), PDU_STATUS_NOERROR);
  const auto dDir = m_dir / "d";
  std::filesystem::create_directories(dDir);
  ASSERT_EQ(construct("LogLevel='d' LogFilename='" + (dDir / "x.log").string() + "'"), PDU_STATUS_NOERROR);
  UNUM32 id = 0;
  EXPECT_EQ(api.getObjectId(PDU_OBJT_PROTOCOL, const_cast<char*>("MONITOR"), &id), PDU_STATUS_NOERROR);
  ASSERT_EQ(api.destruct(), PDU_STATUS_NOERROR);
  const std::string log = readFile(dDir / "x_1.log");
  EXPECT_NE(log.find("DEBUG"), std::string::npos);  // detail lines of DEBUG are written
  EXPECT_NE(log.find("ObjectId=200 (0xC8)"), std::string::npos) << log;
  EXPECT_EQ(log.find("TRACE"), std::string::npos);
}

// The first cycle runs before the baseline is taken, so objects made by the first construct are
// not counted as leftovers. After 100 more cycles, threads and file descriptors must return to
// that baseline.
TEST_F(FrameBlackBox, RepeatedCyclesLeaveNoThreads) {
  ASSERT_EQ(construct(""), PDU_STATUS_NOERROR);
  ASSERT_EQ(api.destruct(), PDU_STATUS_NOERROR);
  const int threads = settledThreadCount();
  const int fds = fdCount();
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(construct(""), PDU_STATUS_NOERROR) << i;
    ASSERT_EQ(api.destruct(), PDU_STATUS_NOERROR) << i;
  }
  EXPECT_EQ(threadCountSettledAt(threads), threads);
  EXPECT_EQ(fdCount(), fds);
}

}  // namespace
