// kr7demo-vci: a diagnostic client as an application writes it, against
// include/pdu_api.h only. It starts the VCI simulator on loopback, puts a
// copy of the D-PDU API library with its configuration file into a fresh
// folder, loads the copy with dlopen, lists the modules, connects the VCI,
// opens a UDS-on-CAN link, sends 22 F1 90 and prints the answer and every
// event item it fetched.
//
//   kr7demo-vci [--library PATH] [--vcisim PATH] [--address 127.0.0.1] [--keep]
//   kr7demo-vci --locator --work DIR [--library PATH] [--wait SECONDS]
//
// Without --library and --vcisim the programs of the build tree are used
// (relative to this program). Exit code 0 when the answer arrived.
//
// With --locator no simulator is started and no address is configured: the
// library is set up with TargetIP1=KR7D-VCI-Locator, so the VCI comes from
// the locator library and the discovery service, as registered in the
// machine root of $KR7DVCI_ROOT (the caller sets the registry values and
// runs this inside the network the VCI is in). The library copy and its
// configuration go to DIR, the folder the product's "LocalPath" names; the
// demo waits up to SECONDS (30) for a module to be listed.
#include <dlfcn.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "pdu_api.h"

// Runs a complete D-PDU API session against a VCI as a standalone client. main parses the options
// and prepares a working folder, either a temporary one or the --work folder in locator mode.
// installLibrary copies the library there and writes its INI beside it. In loopback mode a vcisim
// child is spawned and probed with portOpen until port 4500 accepts. Api::load resolves the entry
// points with dlsym from the copy, then run drives construct, module listing, module connect, link
// create and connect, one send-receive primitive and the teardown, with printEvent consuming each
// event item. The exit code is 0 only when run saw a result item.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// Function pointers to the library's exports, typed from the prototypes in pdu_api.h so every call
// is checked against the header; all stay null until load binds them, and lib is never closed in
// this program, so bound pointers stay usable until exit.
struct Api {
  void* lib = nullptr;
  decltype(&PDUConstruct) construct = nullptr;
  decltype(&PDUDestruct) destruct = nullptr;
  decltype(&PDUGetModuleIds) getModuleIds = nullptr;
  decltype(&PDUModuleConnect) moduleConnect = nullptr;
  decltype(&PDUModuleDisconnect) moduleDisconnect = nullptr;
  decltype(&PDUGetObjectId) getObjectId = nullptr;
  decltype(&PDUCreateComLogicalLink) createLink = nullptr;
  decltype(&PDUDestroyComLogicalLink) destroyLink = nullptr;
  decltype(&PDUConnect) connect = nullptr;
  decltype(&PDUDisconnect) disconnect = nullptr;
  decltype(&PDUStartComPrimitive) startComPrimitive = nullptr;
  decltype(&PDUGetEventItem) getEventItem = nullptr;
  decltype(&PDUDestroyItem) destroyItem = nullptr;
  decltype(&PDUGetVersion) getVersion = nullptr;

  // Looks the symbol up in lib and stores it cast to the pointer type F; a missing export is
  // reported by name and yields false.
  template <class F>
  bool bind(F& f, const char* name) {
    f = reinterpret_cast<F>(::dlsym(lib, name));
    if (f == nullptr) std::fprintf(stderr, "missing export %s\n", name);
    return f != nullptr;
  }
  bool load(const std::string& path) {
    // RTLD_NOW makes unresolved dependencies fail here rather than at the first call, and
    // RTLD_LOCAL keeps the copy's symbols out of the global namespace.
    lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      std::fprintf(stderr, "dlopen(%s) failed: %s\n", path.c_str(), ::dlerror());
      return false;
    }
    // The && chain stops at the first missing export, so only that name is reported and the later
    // pointers stay null; a false result means the Api must not be used.
    return bind(construct, "PDUConstruct") && bind(destruct, "PDUDestruct") && bind(getModuleIds, "PDUGetModuleIds") &&
           bind(moduleConnect, "PDUModuleConnect") && bind(moduleDisconnect, "PDUModuleDisconnect") &&
           bind(getObjectId, "PDUGetObjectId") && bind(createLink, "PDUCreateComLogicalLink") &&
           bind(destroyLink, "PDUDestroyComLogicalLink") && bind(connect, "PDUConnect") &&
           bind(disconnect, "PDUDisconnect") && bind(startComPrimitive, "PDUStartComPrimitive") &&
           bind(getEventItem, "PDUGetEventItem") && bind(destroyItem, "PDUDestroyItem") &&
           bind(getVersion, "PDUGetVersion");
  }
};

// Maps primitive, link and module status values to their names for printing; any other value
// prints as the plain word status.
const char* statusName(T_PDU_STATUS s) {
  switch (s) {
    case PDU_COPST_IDLE:
      return "PDU_COPST_IDLE";
    case PDU_COPST_EXECUTING:
      return "PDU_COPST_EXECUTING";
    case PDU_COPST_FINISHED:
      return "PDU_COPST_FINISHED";
    case PDU_COPST_CANCELLED:
      return "PDU_COPST_CANCELLED";
    case PDU_COPST_WAITING:
      return "PDU_COPST_WAITING";
    case PDU_CLLST_OFFLINE:
      return "PDU_CLLST_OFFLINE";
    case PDU_CLLST_ONLINE:
      return "PDU_CLLST_ONLINE";
    case PDU_CLLST_COMM_STARTED:
      return "PDU_CLLST_COMM_STARTED";
    case PDU_MODST_READY:
      return "PDU_MODST_READY";
    case PDU_MODST_NOT_READY:
      return "PDU_MODST_NOT_READY";
    case PDU_MODST_AVAIL:
      return "PDU_MODST_AVAIL";
    case PDU_MODST_NOT_AVAIL:
      return "PDU_MODST_NOT_AVAIL";
    default:
      return "status";
  }
}

// Formats n bytes as uppercase hex pairs separated by single spaces, e.g. {0x62, 0xF1, 0x90} gives
// "62 F1 90"; n of 0 yields an empty string. The 4-byte buffer fits a space, two digits and the
// terminator.
std::string hex(const UNUM8* p, UNUM32 n) {
  std::string s;
  char b[4];
  for (UNUM32 i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, i == 0 ? "%02X" : " %02X", p[i]);
    s += b;
  }
  return s;
}

// Reports whether a TCP connect to address:port succeeds right now; the socket is closed at once,
// so this only probes readiness. Text that inet_pton rejects counts as not open.
bool portOpen(const std::string& address, unsigned port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::inet_pton(AF_INET, address.c_str(), &a.sin_addr) == 1 &&
                  ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Prints one event item and frees it; true when it ended the primitive hCoP.
bool printEvent(Api& api, PDU_EVENT_ITEM* item, UNUM32 hCoP, bool& gotResult) {
  bool final = false;
  switch (item->ItemType) {
    case PDU_IT_STATUS: {
      // Status items carry a T_PDU_STATUS in pData; only FINISHED or CANCELLED for the awaited
      // primitive ends the wait, statuses of other handles are just printed.
      const T_PDU_STATUS s = *static_cast<T_PDU_STATUS*>(item->pData);
      std::printf("  event PDU_IT_STATUS  hCoP=0x%X %s\n", item->hCop, statusName(s));
      final = item->hCop == hCoP && (s == PDU_COPST_FINISHED || s == PDU_COPST_CANCELLED);
      break;
    }
    case PDU_IT_RESULT: {
      const auto* r = static_cast<PDU_RESULT_DATA*>(item->pData);
      std::printf("  event PDU_IT_RESULT  hCoP=0x%X %u bytes: %s\n", item->hCop, r->NumDataBytes,
                  hex(r->pDataBytes, r->NumDataBytes).c_str());
      // The first three answer bytes are skipped as the echo of service and identifier, so the
      // rest is shown as the VIN text; e.g. a 20-byte answer shows 17 characters.
      if (r->NumDataBytes > 3) {
        std::string text(reinterpret_cast<const char*>(r->pDataBytes) + 3, r->NumDataBytes - 3);
        std::printf("                       VIN '%s'\n", text.c_str());
      }
      // Any result item sets the flag, even one of another primitive, and a result alone does not
      // end the wait.
      gotResult = true;
      break;
    }
    case PDU_IT_ERROR: {
      const auto* e = static_cast<PDU_ERROR_DATA*>(item->pData);
      std::printf("  event PDU_IT_ERROR   hCoP=0x%X code=0x%X extra=%u\n", item->hCop, e->ErrorCodeId,
                  e->ExtraErrorInfoId);
      break;
    }
    case PDU_IT_INFO: {
      const auto* i = static_cast<PDU_INFO_DATA*>(item->pData);
      std::printf("  event PDU_IT_INFO    code=0x%X extra=%u\n", i->InfoCode, i->ExtraInfoData);
      break;
    }
    default:
      std::printf("  event item type 0x%X\n", item->ItemType);
      break;
  }
  (void)api.destroyItem(reinterpret_cast<PDU_ITEM*>(item));
  return final;
}

// The module list; with waitSeconds, polled until a module is listed.
T_PDU_ERROR listModules(Api& api, PDU_MODULE_ITEM*& mods, int waitSeconds) {
  // With waitSeconds 0 the deadline has already passed after the first call, so exactly one call
  // is made.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(waitSeconds);
  for (;;) {
    mods = nullptr;
    const T_PDU_ERROR r = api.getModuleIds(&mods);
    // Returns on any error, on a non-empty list, or at the deadline; in the last case mods may
    // still hold an empty list that the caller must free.
    if (r != PDU_STATUS_NOERROR || (mods != nullptr && mods->NumEntries > 0) || std::chrono::steady_clock::now() >= end)
      return r;
    // An empty list is freed before each retry, 250 ms apart, so no list leaks across polls.
    if (mods != nullptr) (void)api.destroyItem(reinterpret_cast<PDU_ITEM*>(mods));
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

// Runs the client sequence on a loaded Api and returns the exit code; a failing step returns 1 at
// once without undoing the steps before it, and PDUDestruct is left to the caller. address only
// appears in the failure message.
int run(Api& api, const std::string& address, int waitSeconds) {
  T_PDU_ERROR r = api.construct(nullptr, nullptr);
  std::printf("PDUConstruct -> 0x%X\n", r);
  if (r != PDU_STATUS_NOERROR) return 1;

  PDU_MODULE_ITEM* mods = nullptr;
  if (waitSeconds > 0) std::printf("waiting up to %d s for the locator to list a VCI\n", waitSeconds);
  r = listModules(api, mods, waitSeconds);
  std::printf("PDUGetModuleIds -> 0x%X, %u module(s)\n", r, mods != nullptr ? mods->NumEntries : 0);
  if (r != PDU_STATUS_NOERROR || mods == nullptr || mods->NumEntries == 0) {
    std::fprintf(stderr, "no module for %s\n", address.c_str());
    if (mods != nullptr) (void)api.destroyItem(reinterpret_cast<PDU_ITEM*>(mods));
    return 1;
  }
  for (UNUM32 i = 0; i < mods->NumEntries; ++i) {
    const PDU_MODULE_DATA& m = mods->pModuleData[i];
    std::printf("  hMod=0x%08X type=%u status=%s\n    %s\n    %s\n", m.hMod, m.ModuleTypeId, statusName(m.ModuleStatus),
                m.pVendorModuleName, m.pVendorAdditionalInfo);
  }
  // Only the first listed module is used; its handle is copied before the list is freed.
  const UNUM32 hMod = mods->pModuleData[0].hMod;
  (void)api.destroyItem(reinterpret_cast<PDU_ITEM*>(mods));

  r = api.moduleConnect(hMod);
  std::printf("PDUModuleConnect -> 0x%X\n", r);
  if (r != PDU_STATUS_NOERROR) return 1;
  PDU_VERSION_DATA v{};
  if (api.getVersion(hMod, &v) == PDU_STATUS_NOERROR)
    std::printf("  %s, firmware 0x%08X of 0x%08X\n", reinterpret_cast<const char*>(v.HwName), v.FwVersion, v.FwDate);

  // Object ids are looked up by their short names and the results are not checked, so an unknown
  // name leaves its id at 0.
  UNUM32 bus = 0, protocol = 0, hi = 0, lo = 0;
  (void)api.getObjectId(PDU_OBJT_BUSTYPE, const_cast<CHAR8*>("ISO_11898_2_DWCAN"), &bus);
  (void)api.getObjectId(PDU_OBJT_PROTOCOL, const_cast<CHAR8*>("ISO_15765_3_on_ISO_15765_2"), &protocol);
  (void)api.getObjectId(PDU_OBJT_PINTYPE, const_cast<CHAR8*>("HI"), &hi);
  (void)api.getObjectId(PDU_OBJT_PINTYPE, const_cast<CHAR8*>("LOW"), &lo);
  // The resource names the bus type and protocol plus two pins, 6 bound to HI and 14 to LOW.
  PDU_PIN_DATA pins[2] = {{6, hi}, {14, lo}};
  PDU_RSC_DATA rsc{bus, protocol, 2, pins};
  // The link flags are passed as four zero bytes.
  UNUM8 flagBytes[4] = {0, 0, 0, 0};
  PDU_FLAG_DATA flags{4, flagBytes};
  UNUM32 hCll = PDU_HANDLE_UNDEF;
  r = api.createLink(hMod, &rsc, PDU_ID_UNDEF, nullptr, &hCll, &flags);
  std::printf(
      "PDUCreateComLogicalLink (ISO_11898_2_DWCAN, ISO_15765_3_on_ISO_15765_2, pins 6/14) -> 0x%X, hCll=0x%08X\n", r,
      hCll);
  if (r != PDU_STATUS_NOERROR) return 1;
  r = api.connect(hMod, hCll);
  std::printf("PDUConnect -> 0x%X\n", r);
  if (r != PDU_STATUS_NOERROR) return 1;

  // A zero mask against a zero pattern over one byte lets any answer match the single expected
  // response.
  UNUM8 mask[1] = {0x00};
  UNUM8 pattern[1] = {0x00};
  PDU_EXP_RESP_DATA expected{0, 1, 1, mask, pattern, 0, nullptr};
  PDU_COP_CTRL_DATA ctrl{};
  ctrl.NumSendCycles = 1;
  ctrl.NumReceiveCycles = 1;
  ctrl.NumPossibleExpectedResponses = 1;
  ctrl.pExpectedResponseArray = &expected;
  UNUM8 request[3] = {0x22, 0xF1, 0x90};
  UNUM32 hCoP = PDU_HANDLE_UNDEF;
  r = api.startComPrimitive(hMod, hCll, PDU_COPT_SENDRECV, 3, request, &ctrl, nullptr, &hCoP);
  std::printf("PDUStartComPrimitive(PDU_COPT_SENDRECV, 22 F1 90) -> 0x%X, hCoP=0x%X\n", r, hCoP);
  if (r != PDU_STATUS_NOERROR) return 1;

  std::printf("events of the link:\n");
  bool gotResult = false;
  bool done = false;
  // Link events are polled every 5 ms for at most 10 s; the loop ends early only when printEvent
  // sees the primitive finished or cancelled.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done && std::chrono::steady_clock::now() < end) {
    PDU_EVENT_ITEM* item = nullptr;
    if (api.getEventItem(hMod, hCll, &item) == PDU_STATUS_NOERROR && item != nullptr) {
      done = printEvent(api, item, hCoP, gotResult);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // Teardown runs in reverse order of setup whether or not an answer came.
  std::printf("PDUDisconnect -> 0x%X\n", api.disconnect(hMod, hCll));
  std::printf("PDUDestroyComLogicalLink -> 0x%X\n", api.destroyLink(hMod, hCll));
  std::printf("PDUModuleDisconnect -> 0x%X\n", api.moduleDisconnect(hMod));
  std::printf("events of the module:\n");
  // After the module disconnect, module events are drained with the undefined link handle until
  // the call fails or returns no item; PDU_HANDLE_UNDEF as the awaited primitive means none of
  // them stops the loop early.
  for (;;) {
    PDU_EVENT_ITEM* item = nullptr;
    if (api.getEventItem(hMod, PDU_HANDLE_UNDEF, &item) != PDU_STATUS_NOERROR || item == nullptr) break;
    bool unused = false;
    (void)printEvent(api, item, PDU_HANDLE_UNDEF, unused);
  }
  // Success depends only on a result item having been seen.
  return gotResult ? 0 : 1;
}

// Echoes a text file indented by two spaces; a file that cannot be opened prints nothing.
void printIndented(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) std::printf("  %s\n", line.c_str());
}

// The library copied into work with its configuration beside it (logging to
// work/pduapi.log, TargetIP1=target), shown; false when the copy fails.
bool installLibrary(const std::string& library, const fs::path& work, const std::string& target, fs::path& libCopy) {
  // The copy keeps the library's file name, and the INI gets the same base name beside it.
  libCopy = work / "PDUAPI_NORDA_K+LU_QR.so";
  std::error_code ec;
  fs::copy_file(library, libCopy, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    std::fprintf(stderr, "cannot copy %s: %s\n", library.c_str(), ec.message().c_str());
    return false;
  }
  const fs::path ini = work / "PDUAPI_NORDA_K+LU_QR.INI";
  // The temporary ofstream is flushed and closed at the end of this statement, before the file is
  // read back for printing.
  std::ofstream(ini) << "[Logging]\nLogFilename=" << (work / "pduapi.log").string() << "\nLogLevel=INFO\n\n"
                     << "[SETTING]\nTargetIP1=" << target << "\n";
  std::printf("configuration %s:\n", ini.c_str());
  printIndented(ini);
  return true;
}

// The library copy and its configuration in dir, the VCI from the locator.
int runWithLocator(const std::string& library, const std::string& workDir, int waitSeconds) {
  // Exit code 2 marks a usage error, as in main.
  if (workDir.empty() || std::getenv("KR7DVCI_ROOT") == nullptr) {
    std::fprintf(stderr, "--locator needs --work DIR and KR7DVCI_ROOT with the registry values set\n");
    return 2;
  }
  const fs::path work = fs::absolute(workDir);
  std::error_code ec;
  // A failure to create the folder is ignored here; it surfaces as a copy failure in
  // installLibrary.
  fs::create_directories(work, ec);
  fs::path libCopy;
  if (!installLibrary(library, work, "KR7D-VCI-Locator", libCopy)) return 1;
  int rc = 1;
  Api api;
  if (api.load(libCopy.string())) {
    // A --wait of 0 or below becomes 1 s so the locator still gets a short time to list a VCI.
    rc = run(api, "the locator", waitSeconds > 0 ? waitSeconds : 1);
    // PDUDestruct runs whenever the library loaded, whatever run returned.
    std::printf("PDUDestruct -> 0x%X\n", api.destruct());
  }
  std::printf(rc == 0 ? "demo: answer received\n" : "demo: FAILED\n");
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  // Defaults are resolved against the real executable path, so the build-tree programs are found
  // from any current directory.
  const fs::path self = fs::canonical("/proc/self/exe");
  std::string library = (self.parent_path() / "../../../pduapi/PDUAPI_NORDA_K+LU_QR.so").string();
  std::string vcisim = (self.parent_path() / "../../vcisim/vcisim").string();
  std::string address = "127.0.0.1";
  bool keep = false;
  bool locator = false;
  std::string workDir;
  int waitSeconds = 30;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--keep") {
      keep = true;
    } else if (a == "--locator") {
      locator = true;
    } else if (i + 1 < argc && a == "--work") {
      workDir = argv[++i];
    } else if (i + 1 < argc && a == "--wait") {
      // atoi turns a non-number into 0, which runWithLocator raises to 1 s.
      waitSeconds = std::atoi(argv[++i]);
    } else if (i + 1 < argc && a == "--library") {
      library = argv[++i];
    } else if (i + 1 < argc && a == "--vcisim") {
      vcisim = argv[++i];
    } else if (i + 1 < argc && a == "--address") {
      address = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: kr7demo-vci [--library PATH] [--vcisim PATH] [--address 127.0.0.1] [--keep]\n"
                   "       kr7demo-vci --locator --work DIR [--library PATH] [--wait SECONDS]\n");
      return 2;
    }
  }
  if (locator) return runWithLocator(library, workDir, waitSeconds);
  if (address.rfind("127.", 0) != 0) {
    std::fprintf(stderr, "the demo runs on loopback addresses only\n");
    return 2;
  }

  // A fresh folder: machine root, the library copy and its configuration.
  char tmpl[] = "/tmp/kr7demo-vci-XXXXXX";
  // mkdtemp replaces the six X characters in tmpl in place, so work names the folder it created.
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const fs::path work = tmpl;
  fs::create_directories(work / "root");
  ::setenv("KR7DVCI_ROOT", (work / "root").c_str(), 1);
  fs::path libCopy;
  if (!installLibrary(library, work, address + ",KR7D-VCI,,,Ethernet", libCopy)) return 1;

  // The VCI simulator on the loopback address, VCI port 4500.
  const std::string simLog = (work / "vcisim.log").string();
  std::vector<std::string> args = {vcisim, "--bind", address, "--port", "4500", "--log", simLog, "--quiet"};
  std::vector<char*> argvSim;
  // s.data() gives writable pointers into args, which must outlive the spawn call; the null entry
  // terminates the argument vector.
  for (auto& s : args) argvSim.push_back(s.data());
  argvSim.push_back(nullptr);
  pid_t sim = -1;
  if (::posix_spawn(&sim, vcisim.c_str(), nullptr, nullptr, argvSim.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", vcisim.c_str());
    return 1;
  }
  bool up = false;
  // Up to 500 tries 10 ms apart, about 5 s, for the simulator to accept on port 4500.
  for (int i = 0; i < 500 && !up; ++i) {
    up = portOpen(address, 4500);
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::printf("VCI simulator %s on %s:4500 (pid %d)\n", up ? "listening" : "NOT reachable", address.c_str(),
              static_cast<int>(sim));

  int rc = 1;
  Api api;
  // When the simulator never came up, run is skipped and rc stays 1, but the child is still
  // stopped and its log printed.
  if (up && api.load(libCopy.string())) {
    rc = run(api, address, 0);
    std::printf("PDUDestruct -> 0x%X\n", api.destruct());
  }
  ::kill(sim, SIGTERM);
  int status = 0;
  (void)::waitpid(sim, &status, 0);

  std::printf("simulator log:\n");
  printIndented(simLog);
  // --keep leaves the folder for inspection; otherwise it is removed and removal errors are
  // ignored.
  if (keep) {
    std::printf("files kept in %s\n", work.c_str());
  } else {
    std::error_code ec;
    fs::remove_all(work, ec);
  }
  std::printf(rc == 0 ? "demo: answer received\n" : "demo: FAILED\n");
  return rc;
}
