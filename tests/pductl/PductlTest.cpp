// pductl run as a child process, the way people and scripts run it: against
// the VCI simulator on the loopback of a tester namespace and the DoIP
// vehicle simulator in a second namespace behind a veth pair. Checks the
// text and the JSON (parsed by Debian's python3) of every command, decoded
// negative responses, time-outs, bad input and Ctrl-C during a send.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/support/NetNamespace.h"
#include "tests/support/TempRoot.h"
#include "tools/pductl/Commands.h"
#include "tools/pductl/LibraryPath.h"

namespace kr7 {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Python parses pductl's JSON output in the json helper below.
constexpr const char* kPython = "/usr/bin/python3";

// The VCI's answers: the built-in table plus these rules.
constexpr const char* kVciScenario =
    "respond 22 F1 90 : 62 F1 90 57 44 42 39 30 36 36 33 32 31 41 31 32 33 34 35 36\n"
    "respond 22 F1 87 : 7F 22 31\n"
    "respond 19 02 : 59 02 FF 01 23 45 08 80 01 22 09\n"
    "respond 11 01 : 51 01\n"
    "on req 22 F1 00 do delay 4000\n"
    "on req 22 F1 01 do error 1350\n";

// Outcome of one pductl run: rc stays -1 until waitFor sets it, and seconds is the wall time from
// spawn to exit.
struct RunResult {
  int rc = -1;
  std::string out;
  std::string err;
  double seconds = 0;
};

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Root of the build tree that holds pductl, the library and both simulators; the working directory
// when KR7_BUILD_DIR is unset.
std::string buildDir() {
  const char* b = std::getenv("KR7_BUILD_DIR");
  return b != nullptr ? b : ".";
}

// Starts argv with stdout and stderr in files; the caller waits.
pid_t spawn(const std::vector<std::string>& argv, const fs::path& out, const fs::path& err) {
  // The parent returns at once, and so does a failed fork, with -1; only the child goes on.
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  // stdout and stderr go to files that are truncated on each run. stdin is /dev/null, so a program
  // that reads input sees end of file instead of waiting.
  const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int nul = ::open("/dev/null", O_RDONLY);
  ::dup2(o, 1);
  ::dup2(e, 2);
  ::dup2(nul, 0);
  // execvp needs a null-terminated char* array. If exec fails, the child leaves with 127 through
  // _exit, which skips the destructors and test state copied from the parent.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::execvp(args[0], args.data());
  ::_exit(127);
}

// Waits up to limitMs; kills on time-out (rc -2).
int waitFor(pid_t pid, int limitMs) {
  const auto end = Clock::now() + std::chrono::milliseconds(limitMs);
  int status = 0;
  while (Clock::now() < end) {
    // Polls without blocking every 10 ms. A normal exit returns its code and a death by signal
    // returns 128 plus the signal, so SIGINT gives 130, the same as an exit with 130.
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  // On time-out the child is killed and reaped, so no zombie stays behind.
  return -2;
}

class PductlTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Any early return below leaves s_ready false, and SetUp then skips every test of the suite.
    s_ready = false;
    const std::string build = buildDir();
    s_pductl = build + "/tools/pductl/pductl";
    const std::string library = build + "/pduapi/" + pductl::kLibraryFileName;
    const std::string vcisim = build + "/tools/vcisim/vcisim";
    const std::string doipsim = build + "/tools/doipsim/doipsim";
    // A file counts if it is executable or at least readable, and reading is enough for the
    // library.
    for (const auto& p : {s_pductl, library, vcisim, doipsim})
      if (::access(p.c_str(), X_OK) != 0 && ::access(p.c_str(), R_OK) != 0) return;
    if (!test::netNamespacesAvailable()) return;
    s_root = std::make_unique<test::TempRoot>();
    ::setenv("KR7DVCI_DEBUG_OUTPUT", (s_root->base() / "debug.txt").c_str(), 1);
    s_dir = s_root->base() / "pductl";
    fs::create_directories(s_dir);
    // etc under path() is where LibraryFromTheRootDescriptionFile writes pdu_api_root.xml.
    fs::create_directories(s_root->path() / "etc");
    // The library is copied into s_dir so that the INI file written beside it configures it;
    // NoModuleIsBadInput pairs another copy with another INI in the same way.
    s_library = (s_dir / pductl::kLibraryFileName).string();
    fs::copy_file(library, s_library);
    std::ofstream(s_dir / "PDUAPI_NORDA_K+LU_QR.INI")
        << "[Logging]\nLogFilename=" << (s_dir / "pduapi.log").string() << "\nLogLevel=INFO\n\n"
        << "[SETTING]\nTargetIP1=127.0.0.1,KR7D-VCI,,,Ethernet\n";
    std::ofstream(s_dir / "vci.txt") << kVciScenario;

    s_tester = std::make_unique<test::NetNamespace>("pdt");
    s_vehicle = std::make_unique<test::NetNamespace>("pdv");
    if (!s_tester->ok() || !s_vehicle->ok()) return;
    if (!s_tester->linkTo(*s_vehicle, "pdt0", "10.78.0.1/24", "pdv0", "10.78.0.2/24")) return;
    // The library's identification also goes to the limited broadcast.
    s_tester->addRoute({"default", "dev", "pdt0"});

    s_vcisimLog = s_dir / "vcisim.log";
    // vcisim answers from its built-in table plus kVciScenario; its log is read later to count the
    // commands it received.
    s_vcisim = std::make_unique<test::ChildProcess>(
        s_tester->start({vcisim, "--bind", "127.0.0.1", "--port", "4500", "--scenario", (s_dir / "vci.txt").string(),
                         "--log", s_vcisimLog.string(), "--quiet"},
                        (s_dir / "vcisim.out").string()));
    s_doipsim = std::make_unique<test::ChildProcess>(
        s_vehicle->start({doipsim, "-c",
                          "entity name=gw address=10.78.0.2 tcp=13400 udp=13400 listen=10.78.0.255,255.255.255.255 "
                          "vin=KR7PDUCTLVIN00001 la=0x1000 eid=00:1A:2B:3C:4D:5E gid=00:1A:2B:3C:4D:5F",
                          "-c", "ecu entity=gw la=0x1001 did.F190=ascii:KR7PDUCTLVIN00001 reply.22F1AA=7F2231", "-c",
                          "ecu entity=gw la=0x1002 delay=3000", "--log", (s_dir / "doipsim.log").string()},
                         (s_dir / "doipsim.out").string()));
    // Both listen once their first line is logged.
    for (int i = 0; i < 300; ++i) {
      if (readFile(s_vcisimLog).find("listening") != std::string::npos || fs::exists(s_vcisimLog)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A further 300 ms once the loop, which takes at most 300 × 10 ms = 3 s, has ended.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Tests run only if both simulators are still alive at this point.
    s_ready = s_vcisim->running() && s_doipsim->running();
  }

  static void TearDownTestSuite() {
    // The simulators are released before the namespaces they run in, and the temporary root last,
    // so their files stay until they are gone.
    s_vcisim.reset();
    s_doipsim.reset();
    s_tester.reset();
    s_vehicle.reset();
    s_root.reset();
  }

  void SetUp() override {
    if (!s_ready) GTEST_SKIP() << "needs root, network namespaces and the built programs";
  }

  // pductl with the copied library inside the tester namespace.
  std::vector<std::string> command(const std::vector<std::string>& args, bool withLibrary = true) const {
    // With withLibrary false, pductl has to find the library itself, as the lookup and help tests
    // need; wrap runs the whole line inside the tester namespace.
    std::vector<std::string> argv{s_pductl};
    if (withLibrary) argv.insert(argv.end(), {"--library", s_library});
    argv.insert(argv.end(), args.begin(), args.end());
    return s_tester->wrap(argv);
  }

  // Every run reuses out.txt and err.txt, truncated by spawn, so two runs never mix; limitMs
  // bounds the run, and a kill shows up as rc -2.
  RunResult pductl(const std::vector<std::string>& args, bool withLibrary = true, int limitMs = 20000) {
    const fs::path out = s_dir / "out.txt";
    const fs::path err = s_dir / "err.txt";
    const auto start = Clock::now();
    RunResult r;
    r.rc = waitFor(spawn(command(args, withLibrary), out, err), limitMs);
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    r.out = readFile(out);
    r.err = readFile(err);
    return r;
  }

  // A Python expression over the parsed document `d`, printed; "PARSE ERROR" when it is not JSON.
  static std::string json(const std::string& text, const std::string& expression) {
    // print gives strings bare, tuples as ('a', 5), lists in brackets and booleans as True, which
    // is the form the tests compare against.
    const fs::path doc = s_dir / "doc.json";
    std::ofstream(doc) << text;
    const fs::path out = s_dir / "py.txt";
    const std::string script =
        "import json,sys\n"
        "try:\n  d=json.load(open(sys.argv[1]))\nexcept Exception:\n  print('PARSE ERROR'); sys.exit(0)\n"
        "print(eval(sys.argv[2]))\n";
    // A Python error, such as a missing key in the expression, exits non-zero. The helper then
    // returns "python failed" with its stderr, so the comparison fails and shows the reason.
    const int rc = waitFor(spawn({kPython, "-c", script, doc.string(), expression}, out, s_dir / "pyerr.txt"), 10000);
    if (rc != 0) return "python failed: " + readFile(s_dir / "pyerr.txt");
    // The newline that print adds is stripped.
    std::string s = readFile(out);
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }

  // Suite-wide state: one pair of namespaces and one pair of simulators serve every test.
  static bool s_ready;
  static std::string s_pductl;
  static std::string s_library;
  static fs::path s_dir;
  static fs::path s_vcisimLog;
  static std::unique_ptr<test::TempRoot> s_root;
  static std::unique_ptr<test::NetNamespace> s_tester;
  static std::unique_ptr<test::NetNamespace> s_vehicle;
  static std::unique_ptr<test::ChildProcess> s_vcisim;
  static std::unique_ptr<test::ChildProcess> s_doipsim;
};

// Static data members need definitions outside the class.
bool PductlTest::s_ready = false;
std::string PductlTest::s_pductl;
std::string PductlTest::s_library;
fs::path PductlTest::s_dir;
fs::path PductlTest::s_vcisimLog;
std::unique_ptr<test::TempRoot> PductlTest::s_root;
std::unique_ptr<test::NetNamespace> PductlTest::s_tester;
std::unique_ptr<test::NetNamespace> PductlTest::s_vehicle;
std::unique_ptr<test::ChildProcess> PductlTest::s_vcisim;
std::unique_ptr<test::ChildProcess> PductlTest::s_doipsim;

// Counts overlapping matches, since each search resumes one character after the last hit:
// count("aaa", "aa") is 2. Used for log entries and for the newlines in stderr.
int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

TEST_F(PductlTest, ModulesTextAndJson) {
  RunResult r = pductl({"modules"});
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_NE(r.out.find("KR7D-VCI"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("PDU_MODST_AVAIL"), std::string::npos) << r.out;
  // The address comes from TargetIP1 in the INI.
  EXPECT_NE(r.out.find("IP='127.0.0.1'"), std::string::npos) << r.out;
  r = pductl({"modules", "--json"});
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(json(r.out, "d['modules'][0]['address']"), "127.0.0.1") << r.out;
  EXPECT_EQ(json(r.out, "d['modules'][0]['name']"), "KR7D-VCI") << r.out;
  EXPECT_EQ(json(r.out, "d['modules'][0]['status']"), "PDU_MODST_AVAIL") << r.out;
}

TEST_F(PductlTest, ModulesWithVersions) {
  RunResult r = pductl({"modules", "--versions"});
  EXPECT_EQ(r.rc, 0) << r.err;
  // The same version word in JSON is decimal: 0x03050800 = 3·16^6 + 5·16^4 + 8·16^2 = 50331648 +
  // 327680 + 2048 = 50661376.
  EXPECT_NE(r.out.find("KR7D-VCI PFW 0x03050800"), std::string::npos) << r.out;
  r = pductl({"modules", "--versions", "--json"});
  EXPECT_EQ(json(r.out, "(d['modules'][0]['version']['hwName'], d['modules'][0]['version']['fwVersion'])"),
            "('KR7D-VCI', 50661376)")
      << r.out;
}

TEST_F(PductlTest, ModulesWatchEndsByItsLimit) {
  // --watch-for 1 must end the watch by itself well inside 5 s, and the output parses as one JSON
  // document.
  const RunResult r = pductl({"modules", "--watch", "--watch-for", "1", "--json"});
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(json(r.out, "d['event']"), "modules") << r.out;
  EXPECT_LT(r.seconds, 5.0);
}

TEST_F(PductlTest, SendPrintsAnswersWithTimingAndDecodesNegativeResponses) {
  // "/" separates two requests, and the second is written as one packed word.
  RunResult r = pductl({"send", "22", "F1", "90", "/", "22F187"});
  EXPECT_EQ(r.rc, 1) << r.err;  // the second answer is negative
  EXPECT_NE(r.out.find("-> 22 F1 90   (ReadDataByIdentifier)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("<- 62 F1 90 57 44 42 39 30 36 36 33 32 31 41 31 32 33 34 35 36   ("), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(" ms)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("negative response 0x31 requestOutOfRange to ReadDataByIdentifier"), std::string::npos) << r.out;

  // Three requests: the scenario answers the first positively and the second negatively, and the
  // test expects serviceNotSupported for 31 01. Any negative answer makes exit code 1.
  r = pductl({"send", "--json", "22F190", "22F187", "3101"});
  EXPECT_EQ(r.rc, 1) << r.err;
  EXPECT_EQ(json(r.out, "len(d['exchanges'])"), "3") << r.out;
  EXPECT_EQ(json(r.out, "d['exchanges'][0]['outcome']"), "ok");
  EXPECT_EQ(json(r.out, "d['exchanges'][0]['answers'][0]['elapsedMs'] >= 0"), "True");
  EXPECT_EQ(json(r.out, "d['exchanges'][1]['answers'][0]['negativeResponse']['name']"), "requestOutOfRange");
  EXPECT_EQ(json(r.out, "d['exchanges'][2]['answers'][0]['negativeResponse']['name']"), "serviceNotSupported");
  EXPECT_EQ(json(r.out, "d['exchanges'][2]['outcome']"), "negative");
}

TEST_F(PductlTest, ComParamsAreSetBeforeTheRequests) {
  // Both CP values must be accepted; the run fails only through the negative answer (rc 1), not
  // through rejected parameters.
  const RunResult r = pductl({"send", "--cp", "CP_P2Max=100000", "--cp", "CP_P2Min=0", "22F190", "22F187"});
  EXPECT_EQ(r.rc, 1) << r.err;
  EXPECT_NE(r.out.find("-> 22 F1 90"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("-> 22 F1 87"), std::string::npos) << r.out;
}

TEST_F(PductlTest, VerboseShowsEventItems) {
  // -v adds the event items pductl receives.
  RunResult r = pductl({"send", "-v", "22F190"});
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_NE(r.out.find("event PDU_IT_RESULT"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("PDU_COPST_FINISHED"), std::string::npos) << r.out;
  r = pductl({"send", "-v", "--json", "22F190"});
  EXPECT_EQ(json(r.out, "any(e.get('status') == 'PDU_COPST_FINISHED' for e in d['events'])"), "True") << r.out;
}

TEST_F(PductlTest, UdsJobsAreDecoded) {
  // The VIN printed here comes from the scenario's answer to 22 F1 90.
  RunResult r = pductl({"vin"});
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_NE(r.out.find("VIN WDB9066321A123456"), std::string::npos) << r.out;
  r = pductl({"vin", "--json"});
  EXPECT_EQ(json(r.out, "d['vin']"), "WDB9066321A123456") << r.out;

  r = pductl({"dtc"});
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_NE(r.out.find("DTC P0123-45 (0x012345) status 0x08: confirmedDTC"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("DTC B0001-22 (0x800122) status 0x09: testFailed, confirmedDTC"), std::string::npos) << r.out;
  // The mask given on the command line becomes the third request byte.
  r = pductl({"dtc", "--json", "--mask", "0x09"});
  EXPECT_EQ(json(r.out, "d['exchanges'][0]['request']"), "19 02 09") << r.out;
  EXPECT_EQ(json(r.out, "[x['code'] for x in d['dtcs']]"), "['P0123-45', 'B0001-22']") << r.out;

  r = pductl({"session", "3"});
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_NE(r.out.find("session 0x03 extendedDiagnosticSession active, P2 50 ms, P2* 5000 ms"), std::string::npos)
      << r.out;
  r = pductl({"session", "--json", "1"});
  EXPECT_EQ(json(r.out, "(d['sessionName'], d['p2StarMs'])"), "('defaultSession', 5000)") << r.out;

  r = pductl({"reset"});
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_NE(r.out.find("ECU reset 0x01 hardReset accepted"), std::string::npos) << r.out;
  r = pductl({"reset", "--type", "3", "--json"});
  EXPECT_EQ(r.rc, 1) << r.err;  // soft reset: not in the VCI's table
  EXPECT_EQ(json(r.out, "d['exchanges'][0]['answers'][0]['negativeResponse']['name']"), "serviceNotSupported");
}

TEST_F(PductlTest, TimeoutsEndWithExitCodeThree) {
  // 22 F1 01 meets the scenario's error rule and ends as a receive time-out with exit code 3.
  RunResult r = pductl({"send", "22F101"});
  EXPECT_EQ(r.rc, 3) << r.out << r.err;
  EXPECT_NE(r.out.find("PDU_ERR_EVT_RX_TIMEOUT"), std::string::npos) << r.out;
  // The scenario delays the answer to 22 F1 00 by 4000 ms. With --timeout 500 the run must end
  // well before that, so under 4 s shows pductl did not wait for it.
  r = pductl({"send", "--timeout", "500", "--json", "22F100"});
  EXPECT_EQ(r.rc, 3) << r.out << r.err;
  EXPECT_EQ(json(r.out, "d['exchanges'][0]['outcome']"), "timeout") << r.out;
  EXPECT_LT(r.seconds, 4.0);
}

TEST_F(PductlTest, BadInputGivesOneLineAndExitCodeTwo) {
  // Each case must end with code 2 and exactly one stderr line starting "pductl: ". The cases
  // cover bad hex, an odd digit count, unknown protocol, module or parameter, a missing or
  // out-of-range value, a zero time-out, out-of-range session, mask and reset type, a bad address,
  // an unknown command and no request.
  const std::vector<std::vector<std::string>> cases = {
      {"send", "22", "G1"},
      {"send", "2"},
      {"send", "--protocol", "NO_SUCH_PROTOCOL", "22F190"},
      {"send", "--cp", "CP_NoSuchParam=1", "22F190"},
      {"send", "--cp", "CP_P2Max=99999999999", "22F190"},
      {"send", "--cp", "CP_P2Max", "22F190"},
      {"send", "--module", "no-such-vci", "22F190"},
      {"send", "--timeout", "0", "22F190"},
      {"session", "0x99"},
      {"dtc", "--mask", "256"},
      {"reset", "--type", "x"},
      {"doip", "discover", "--addr", "not-an-address"},
      {"no-such-command"},
      {"send"},
  };
  for (const auto& args : cases) {
    const RunResult r = pductl(args);
    std::string what;
    for (const auto& a : args) what += a + " ";
    EXPECT_EQ(r.rc, 2) << what << r.out << r.err;
    EXPECT_EQ(count(r.err, "\n"), 1) << what << r.err;
    // rfind from position 0 matches only at the start, so this is a starts-with check.
    EXPECT_EQ(r.err.rfind("pductl: ", 0), 0u) << what << r.err;
  }
  const RunResult j = pductl({"send", "--json", "22", "G1"});
  // With --json the error goes to stdout as a document; Python prints the message in double quotes
  // because it contains single quotes.
  EXPECT_EQ(json(j.out, "(d['exitCode'], d['error'])"), "(2, \"bad hex 'G1'\")") << j.out;
}

TEST_F(PductlTest, NoModuleIsBadInput) {
  const fs::path dir = s_dir / "nomodule";
  fs::create_directories(dir);
  // A second copy of the library, with an INI of its own beside it.
  const fs::path lib = dir / pductl::kLibraryFileName;
  fs::copy_file(s_library, lib, fs::copy_options::overwrite_existing);
  // Only a locator that is not installed: the cycle comes up with no module.
  std::ofstream(dir / "PDUAPI_NORDA_K+LU_QR.INI")
      << "[Logging]\nLogLevel=OFF\n\n[SETTING]\nTargetIP1=KR7D-VCI-Locator\n";
  // --library is already in args, so command() must not add the shared copy as well.
  const RunResult r = pductl({"--library", lib.string(), "vin"}, false);
  EXPECT_EQ(r.rc, 2) << r.out << r.err;
  EXPECT_NE(r.err.find("no module"), std::string::npos) << r.err;
}

TEST_F(PductlTest, CtrlCDuringSendCancelsAndClosesTheLink) {
  // Only log lines written after this point belong to this test.
  const std::string before = readFile(s_vcisimLog);
  const fs::path out = s_dir / "ctrlc.txt";
  // The scenario delays 22 F1 00 by 4000 ms, so the request is still pending when SIGINT arrives.
  const pid_t pid = spawn(command({"send", "--timeout", "20000", "22F100"}), out, s_dir / "ctrlc.err");
  // Interrupt once the request is on its way.
  for (int i = 0; i < 500 && readFile(out).find("-> 22 F1 00") == std::string::npos &&
                  count(readFile(s_vcisimLog).substr(before.size()), "RX VCI_CMD_REQ") == 0;
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The loop waits up to 5 s for the request to show in pductl's output or in vcisim's new log
  // lines; 300 ms more let it reach the VCI.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto start = Clock::now();
  ::kill(pid, SIGINT);
  // Code 130 in under 3 s: the interrupt must end the run at once, not after the 20000 ms
  // time-out.
  const int rc = waitFor(pid, 5000);
  EXPECT_EQ(rc, 130) << readFile(out) << readFile(s_dir / "ctrlc.err");
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 3.0);
  EXPECT_NE(readFile(out).find("interrupted"), std::string::npos) << readFile(out);
  // Gives vcisim time to log the close before its log is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::string log = readFile(s_vcisimLog).substr(before.size());
  // Exactly one request, one open and one close: nothing is resent, and the link is closed on the
  // way out.
  EXPECT_EQ(count(log, "RX VCI_CMD_REQ"), 1) << log;
  EXPECT_EQ(count(log, "RX VCI_CMD_OPEN"), 1) << log;
  EXPECT_EQ(count(log, "RX VCI_CMD_CLOSE"), 1) << log;
}

// Runs pductl on a terminal; what the terminal showed and the exit code.
std::pair<std::string, int> onTerminal(const std::vector<std::string>& argv) {
  int master = -1;
  // forkpty makes a pseudo-terminal the child's controlling terminal and its stdin, stdout and
  // stderr, so pductl sees a terminal; the parent reads everything shown through master.
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  std::string shown;
  const auto end = Clock::now() + std::chrono::seconds(15);
  while (pid > 0 && Clock::now() < end) {
    pollfd p{master, POLLIN, 0};
    // poll waits 100 ms at a time so the 15 s limit keeps being checked; an empty or interrupted
    // poll just loops.
    if (::poll(&p, 1, 100) <= 0) continue;
    char b[512];
    const ssize_t n = ::read(master, b, sizeof b);
    if (n <= 0) break;  // EIO once the child has gone
    shown.append(b, static_cast<std::size_t>(n));
  }
  // When forkpty failed, pid is -1, nothing was started and rc is -1.
  const int rc = pid > 0 ? waitFor(pid, 5000) : -1;
  if (master >= 0) ::close(master);
  return {shown, rc};
}

TEST_F(PductlTest, SpinnerOnlyOnATerminalAndOnlyForLongWaits) {
  // A 1500 ms time-out on a delayed request leaves enough time for the spinner text to appear.
  auto [shown, rc] = onTerminal(command({"send", "--timeout", "1500", "22F100"}));
  EXPECT_EQ(rc, 3) << shown;
  EXPECT_NE(shown.find("waiting for the answer"), std::string::npos) << shown;
  std::tie(shown, rc) = onTerminal(command({"send", "--no-progress", "--timeout", "1500", "22F100"}));
  EXPECT_EQ(rc, 3) << shown;
  EXPECT_EQ(shown.find("waiting for the answer"), std::string::npos) << shown;
  std::tie(shown, rc) = onTerminal(command({"send", "22F190"}));
  EXPECT_EQ(rc, 0) << shown;
  EXPECT_EQ(shown.find("waiting for the answer"), std::string::npos) << shown;  // quicker than half a second
  // Through spawn, stderr is a file rather than a terminal, so no spinner text may appear there.
  const RunResult piped = pductl({"send", "--timeout", "1500", "22F100"});
  EXPECT_EQ(piped.err.find("waiting for the answer"), std::string::npos) << piped.err;
}

TEST_F(PductlTest, CtrlCDuringADoipSendClosesTheConnection) {
  const fs::path simLog = s_dir / "doipsim.log";
  // Byte offset into the simulator's log; only text after it belongs to this test.
  const std::size_t before = readFile(simLog).size();
  const fs::path out = s_dir / "ctrlc-doip.txt";
  // ECU 0x1002 answers after 3000 ms, so the request is still open when SIGINT is sent.
  const pid_t pid = spawn(
      command({"send", "--doip", "10.78.0.2", "--ecu", "0x1002", "--wait", "300", "--timeout", "20000", "22F190"}), out,
      s_dir / "ctrlc-doip.err");
  // Waits up to 5 s for the simulator to log the request.
  for (int i = 0; i < 500 && readFile(simLog).substr(before).find("22 F1 90") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ::kill(pid, SIGINT);
  EXPECT_EQ(waitFor(pid, 5000), 130) << readFile(out) << readFile(s_dir / "ctrlc-doip.err");
  // The simulator sees the close once its delayed answer is out.
  std::string log;
  // Up to 6 s, which covers the 3000 ms delay before the simulator notices the close.
  for (int i = 0; i < 600 && log.find("closed by peer") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    log = readFile(simLog).substr(before);
  }
  // One connection and one close by the peer: pductl did not reconnect.
  EXPECT_EQ(count(log, "tcp connection from"), 1) << log;
  EXPECT_EQ(count(log, "closed by peer"), 1) << log;
}

TEST_F(PductlTest, DoipDiscoverDirectedAndBroadcast) {
  // A directed request to the entity's address; --wait sets how long answers are collected.
  RunResult r = pductl({"doip", "discover", "--addr", "10.78.0.2", "--wait", "300"});
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_NE(
      r.out.find("entity 10.78.0.2  LA 0x1000  VIN KR7PDUCTLVIN00001  EID 00:1A:2B:3C:4D:5E  GID 00:1A:2B:3C:4D:5F"),
      std::string::npos)
      << r.out;
  // Without --addr the request is broadcast and still finds the single entity.
  r = pductl({"doip", "discover", "--json", "--wait", "500"});
  EXPECT_EQ(r.rc, 0) << r.out << r.err;
  EXPECT_EQ(json(r.out, "[(e['vin'], e['logicalAddress'], e['eid'], e['gid']) for e in d['entities']]"),
            "[('KR7PDUCTLVIN00001', '0x1000', '00:1A:2B:3C:4D:5E', '00:1A:2B:3C:4D:5F')]")
      << r.out;
  r = pductl({"doip", "discover", "--addr", "10.78.0.9", "--wait", "200", "--json"});
  EXPECT_EQ(r.rc, 3) << r.out << r.err;
  EXPECT_EQ(json(r.out, "d['entities']"), "[]") << r.out;
}

TEST_F(PductlTest, DoipStatus) {
  RunResult r = pductl({"doip", "status", "--addr", "10.78.0.2", "--wait", "300"});
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_NE(r.out.find("entity 10.78.0.2 LA 0x1000: gateway"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("diagnostic power mode 1 (ready)"), std::string::npos) << r.out;
  r = pductl({"doip", "status", "--addr", "10.78.0.2", "--wait", "300", "--json"});
  EXPECT_EQ(json(r.out, "(d['entities'][0]['nodeType'], d['entities'][0]['powerModeName'])"), "('gateway', 'ready')")
      << r.out;
  // An unknown logical address given with --la counts as bad input, code 2.
  r = pductl({"doip", "status", "--addr", "10.78.0.2", "--wait", "300", "--la", "0x2222"});
  EXPECT_EQ(r.rc, 2) << r.out << r.err;
}

TEST_F(PductlTest, UdsOverDoip) {
  // Through ECU 0x1001 the VIN comes from its ascii DID F190, not from the VCI scenario.
  RunResult r = pductl({"vin", "--doip", "10.78.0.2", "--ecu", "0x1001", "--wait", "300"});
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_NE(r.out.find("protocol ISO_14229_5_on_ISO_13400_2"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("VIN KR7PDUCTLVIN00001"), std::string::npos) << r.out;
  r = pductl({"send", "--doip", "10.78.0.2", "--ecu", "0x1001", "--wait", "300", "--json", "22F1AA"});
  EXPECT_EQ(r.rc, 1) << r.err;
  EXPECT_EQ(json(r.out, "d['exchanges'][0]['answers'][0]['negativeResponse']['name']"), "requestOutOfRange") << r.out;
  // ECU 0x1002 is expected to end in a time-out, code 3.
  r = pductl({"send", "--doip", "10.78.0.2", "--ecu", "0x1002", "--wait", "300", "--timeout", "8000", "22F190"});
  EXPECT_EQ(r.rc, 3) << r.out << r.err;
}

TEST_F(PductlTest, LibraryFromTheRootDescriptionFile) {
  // pductl runs without --library here, so it has to find the library through this root
  // description file.
  const fs::path file = s_root->path() / "etc" / "pdu_api_root.xml";
  std::ofstream(file) << "<?xml version=\"1.0\"?>\n<MVCI_PDU_API_ROOT>\n  <MVCI_PDU_API>\n"
                      << "    <SHORT_NAME>KR7D</SHORT_NAME>\n    <LIBRARY_FILE URI=\"file://" << s_library
                      << "\"/>\n  </MVCI_PDU_API>\n</MVCI_PDU_API_ROOT>\n";
  const RunResult r = pductl({"modules", "--json"}, false);
  // Removed before the checks, so later tests, which fall back to the library beside the program,
  // never see it.
  fs::remove(file);
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(json(r.out, "d['library']"), s_library) << r.out;
}

TEST_F(PductlTest, LibraryBesideTheProgramWithoutRootDescription) {
  const RunResult r = pductl({"modules", "--json"}, false);
  const std::string tail = std::string("/pduapi/") + pductl::kLibraryFileName;
  // With no root description, the library found is the one under pduapi/ in the build tree.
  EXPECT_EQ(json(r.out, "d['library'].endswith('" + tail + "')"), "True") << r.out;
}

TEST_F(PductlTest, HelpForEveryCommand) {
  // --library is left out in every case.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"},
                                               {"modules", "--help"},
                                               {"send", "--help"},
                                               {"vin", "--help"},
                                               {"dtc", "--help"},
                                               {"session", "--help"},
                                               {"reset", "--help"},
                                               {"doip", "discover", "--help"},
                                               {"doip", "status", "--help"}}) {
    const RunResult r = pductl(args, false);
    EXPECT_EQ(r.rc, 0) << args[0] << r.err;
    EXPECT_NE(r.out.find("Usage"), std::string::npos) << r.out;
  }
}

TEST(PductlText, RootDescriptionReader) {
  EXPECT_EQ(pductl::libraryFromRootDescription(
                "<MVCI_PDU_API_ROOT><MVCI_PDU_API><LIBRARY_FILE URI='file:///usr/lib/a.so'/></MVCI_PDU_API>"
                "<MVCI_PDU_API><LIBRARY_FILE URI='/b.so'/></MVCI_PDU_API></MVCI_PDU_API_ROOT>"),
            "/usr/lib/a.so");
  // Without a URI, the element text is used, trimmed of spaces and newlines.
  EXPECT_EQ(pductl::libraryFromRootDescription("<MVCI_PDU_API>\n<LIBRARY_FILE>\n /x/y.so \n</LIBRARY_FILE>"),
            "/x/y.so");
  EXPECT_EQ(pductl::libraryFromRootDescription("<MVCI_PDU_API_ROOT></MVCI_PDU_API_ROOT>"), "");
  // A LIBRARY_FILE outside any MVCI_PDU_API element is ignored.
  EXPECT_EQ(pductl::libraryFromRootDescription("<MVCI_PDU_API></MVCI_PDU_API><LIBRARY_FILE URI='/z.so'/>"), "");
  EXPECT_EQ(pductl::libraryFromRootDescription(""), "");
}

TEST(PductlText, RequestsFromWords) {
  using pductl::Bytes;
  // In these cases, separate two-digit words join into one request, each longer word forms a
  // request of its own, "/" splits explicitly, and colons separate the bytes within a word.
  EXPECT_EQ(pductl::splitRequests({"22", "F1", "90"}), (std::vector<Bytes>{{0x22, 0xF1, 0x90}}));
  EXPECT_EQ(pductl::splitRequests({"22F190", "0x3E00"}), (std::vector<Bytes>{{0x22, 0xF1, 0x90}, {0x3E, 0x00}}));
  EXPECT_EQ(pductl::splitRequests({"10", "03", "/", "11", "01"}), (std::vector<Bytes>{{0x10, 0x03}, {0x11, 0x01}}));
  EXPECT_EQ(pductl::splitRequests({"22:F1:90"}), (std::vector<Bytes>{{0x22, 0xF1, 0x90}}));
  // An odd digit count, an empty request and non-hex text each throw pductl::Failure.
  EXPECT_THROW(pductl::splitRequests({"2"}), pductl::Failure);
  EXPECT_THROW(pductl::splitRequests({"/"}), pductl::Failure);
  EXPECT_THROW(pductl::splitRequests({"zz"}), pductl::Failure);
}

TEST(PductlText, VendorTexts) {
  const auto f =
      pductl::parseVendorText("Type='MVCI_ISO_13400_DoIP_Entity' EID='00:1A:2B:3C:4D:5E' LA='0x1000' IP='10.0.0.2' ");
  EXPECT_EQ(f.at("Type"), "MVCI_ISO_13400_DoIP_Entity");
  EXPECT_EQ(f.at("EID"), "00:1A:2B:3C:4D:5E");
  EXPECT_EQ(f.at("LA"), "0x1000");
  EXPECT_EQ(f.at("IP"), "10.0.0.2");
  EXPECT_TRUE(pductl::parseVendorText("no pairs here").empty());
  // An unclosed quote yields no pair at all.
  EXPECT_EQ(pductl::parseVendorText("Broken='open").size(), 0u);
}

TEST(PductlText, Numbers) {
  // Accepts 0x hex and negative numbers inside the inclusive range; out-of-range values, trailing
  // text, empty input and overflow give an empty result.
  EXPECT_EQ(pductl::parseNumber("0x10", 0, 255), 16);
  EXPECT_EQ(pductl::parseNumber("-128", -128, 127), -128);
  EXPECT_FALSE(pductl::parseNumber("256", 0, 255));
  EXPECT_FALSE(pductl::parseNumber("12abc", 0, 1000));
  EXPECT_FALSE(pductl::parseNumber("", 0, 1));
  EXPECT_FALSE(pductl::parseNumber("99999999999999999999999", 0, 1));
}

TEST(PductlText, NegativeResponseNames) {
  // 0x01 has no name of its own and falls in the reserved range.
  EXPECT_STREQ(pductl::negativeResponseName(0x78), "requestCorrectlyReceivedResponsePending");
  EXPECT_STREQ(pductl::negativeResponseName(0x7F), "serviceNotSupportedInActiveSession");
  EXPECT_STREQ(pductl::negativeResponseName(0x01), "ISOSAEReserved");
  EXPECT_STREQ(pductl::udsServiceName(0x19), "ReadDTCInformation");
}

}  // namespace
}  // namespace kr7
