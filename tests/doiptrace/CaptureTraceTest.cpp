// The DoIP trace at the adapters: a DoIP session inside a network namespace
// captured in each of the three forms, read back by capinfos and tshark (DoIP
// and UDS decoded, nothing malformed, no expert warning), the text form with
// its header, directions and masked security keys, and an adapter that
// appears while the trace runs. Needs root (capture and namespaces).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "pduapi/core/CIniFile.h"
#include "pduapi/core/CLog.h"
#include "pduapi/doip/CDoIP2Logfile.h"
#include "tests/doiptrace/DiagnosticSession.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/TempRoot.h"
#include "tests/support/Tshark.h"
#include "tools/doipsim/DoipSimulator.h"

namespace kr7 {
namespace {

template <typename Pred>
bool eventually(Pred pred, int ms = 3000) {
  for (int i = 0; i < ms / 10; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// Routing activation, 22 F1 90 and a SecurityAccess key (27 02 ...).
void session() {
  test::diagnosticSession(doip::kTcpPort, {{0x22, 0xF1, 0x90}, {0x27, 0x02, 0xCA, 0xFE, 0xBA, 0xBE}}, 1000000);
}

class CaptureTraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0 || !test::netNamespacesAvailable()) GTEST_SKIP() << "capture needs root and network namespaces";
    if (!test::tsharkAvailable()) GTEST_SKIP() << "tshark not installed";
  }

  // Runs a session inside a fresh namespace with the trace in the given form.
  void capture(int mode, const std::function<void(test::NetNamespace&, CDoIP2Logfile&)>& extra = {}) {
    test::NetNamespace ns("doiptr");
    ASSERT_TRUE(ns.ok());
    test::NetNamespace::Enter inside(ns);
    ASSERT_TRUE(inside.ok());
    DoIPTraceConfig config;
    config.mode = mode;
    config.base = (m_root.base() / "logs" / "PDU_API").string();
    config.maxSize = 0;
    if (!m_filter.empty()) config.filter = m_filter;
    CDoIP2Logfile trace(config);
    trace.start();
    ASSERT_TRUE(trace.isStarted());
    ASSERT_NO_FATAL_FAILURE(sessionInto(trace, [&] {
      if (extra) extra(ns, trace);
    }));
    m_base = config.base;
  }

  // A session with the simulated gateway (during runs before it stops); the
  // trace is stopped once it holds the session.
  static void sessionInto(CDoIP2Logfile& trace, const std::function<void()>& during = {}) {
    ASSERT_TRUE(eventually([&] { return !trace.capturingAdapters().empty(); }));
    doipsim::DoipSimulator sim;
    sim.setLogSink([](const std::string&) {});
    ASSERT_EQ(sim.command("entity name=gw address=127.0.0.1 udp=0 la=0x1000"), "ok");
    ASSERT_EQ(sim.command("ecu entity=gw la=0x1001 reply.2702CAFEBABE=6702"), "ok");
    std::string why;
    ASSERT_TRUE(sim.start(&why)) << why;
    session();
    if (during) during();
    sim.stop();
    ASSERT_TRUE(eventually([&] { return trace.packetsWritten() >= 10; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    trace.stop();
  }

  void expectCleanDoIP(const std::string& file) {
    const std::string info = test::capinfos(file);
    EXPECT_NE(info.find("rc=0"), std::string::npos) << info;
    EXPECT_EQ(test::tsharkProblems(file), "");
    EXPECT_EQ(test::tsharkUndecodedDoip(file), "");
    for (const char* filter : {"doip.type == 0x0005", "doip.type == 0x0006", "doip.type == 0x8002",
                               "uds.sid == 0x22 && uds.reply == 0 && uds.rdbi.data_identifier == 0xf190",
                               "uds.sid == 0x22 && uds.reply == 1"}) {
      EXPECT_NE(test::tsharkMatches(file, filter), "") << filter << " in " << file;
    }
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
  }

  test::TempRoot m_root;
  std::string m_base;
  std::string m_filter;
};

TEST_F(CaptureTraceTest, PcapngFileDecodesAsDoIPAndUds) {
  capture(CDoIP2Logfile::kModePcapng);
  const std::string file = m_base + "_DoIP.pcapng";
  expectCleanDoIP(file);
  // Loopback frames carry the adapter's own (zero) address: sent by the PC.
  EXPECT_NE(test::tsharkMatches(file, "frame.packet_flags_direction == 2"), "");
  const std::string ifaces = test::capinfos(file, "-I");
  EXPECT_NE(ifaces.find("lo"), std::string::npos) << ifaces;
}

TEST_F(CaptureTraceTest, ARejectedFilterFallsBackToTheDefault) {
  m_filter = "port 13400 and and";
  capture(CDoIP2Logfile::kModePcapng);
  expectCleanDoIP(m_base + "_DoIP.pcapng");
}

TEST_F(CaptureTraceTest, PcapFilePerAdapterDecodesAsDoIPAndUds) {
  capture(CDoIP2Logfile::kModePcap);
  expectCleanDoIP(m_base + "_ch0.pcap");
}

TEST_F(CaptureTraceTest, TextTraceHasItsHeaderDirectionsAndMaskedKeys) {
  capture(CDoIP2Logfile::kModeAsc);
  std::ifstream in(m_base + "_DoIP.asc");
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_EQ(text.rfind("date ", 0), 0u) << text.substr(0, 200);
  EXPECT_NE(text.find("base hex  timestamps absolute\nno internal events logged\nBegin Triggerblock "),
            std::string::npos);
  EXPECT_NE(text.find("   0.000000 Start of measurement\n"), std::string::npos);
  EXPECT_NE(text.find("  ETH 0 Tx "), std::string::npos);
  EXPECT_NE(text.find("0e0010012702********"), std::string::npos) << "key not masked";
  EXPECT_EQ(text.find("cafebabe"), std::string::npos) << "key in the clear";
  EXPECT_NE(text.find("0e00100122f190"), std::string::npos);
  EXPECT_NE(text.find("End TriggerBlock\n"), std::string::npos);
}

TEST_F(CaptureTraceTest, AnAdapterThatGetsAnAddressIsCaptured) {
  capture(CDoIP2Logfile::kModePcapng, [](test::NetNamespace& ns, CDoIP2Logfile& trace) {
    ASSERT_EQ(ns.run({"ip", "link", "add", "kr7d0", "type", "veth", "peer", "name", "kr7d1"}), 0);
    ASSERT_EQ(ns.run({"ip", "addr", "add", "10.77.0.1/24", "dev", "kr7d0"}), 0);
    ASSERT_EQ(ns.run({"ip", "link", "set", "kr7d0", "up"}), 0);
    ASSERT_EQ(ns.run({"ip", "link", "set", "kr7d1", "up"}), 0);
    EXPECT_TRUE(eventually([&] {
      const auto a = trace.capturingAdapters();
      return std::find(a.begin(), a.end(), "kr7d0") != a.end();
    }));
  });
}

TEST_F(CaptureTraceTest, ANewTraceKeepsTheEarlierOne) {
  capture(CDoIP2Logfile::kModePcapng);
  capture(CDoIP2Logfile::kModePcapng);
  EXPECT_TRUE(std::filesystem::exists(m_base + "_DoIP_1.pcapng"));
  EXPECT_TRUE(std::filesystem::exists(m_base + "_DoIP.pcapng"));
  expectCleanDoIP(m_base + "_DoIP_1.pcapng");
}

// The process-wide trace as the library starts it: configured in the INI
// file, started by the first DoIP activity.
TEST_F(CaptureTraceTest, ConfiguredTraceStartsWithTheFirstDoIPActivity) {
  const std::filesystem::path ini = m_root.base() / "PDUAPI.INI";
  std::ofstream(ini) << "[Logging]\r\nDoIPTrace=ON\r\nDoIPTraceMaxSize=0\r\n";
  CIniFile::get().usePath(ini.string());
  const std::string file = CIniFile::get().doipTraceBase() + "_DoIP.pcapng";
  {
    test::NetNamespace ns("doiptr");
    ASSERT_TRUE(ns.ok());
    test::NetNamespace::Enter inside(ns);
    CDoIP2Logfile::startOnDoIPActivity();
    CDoIP2Logfile& trace = CDoIP2Logfile::get();
    ASSERT_TRUE(trace.isStarted());
    ASSERT_NO_FATAL_FAILURE(sessionInto(trace));
  }
  expectCleanDoIP(file);
}

// Without capture rights the trace says so once and stays quiet; nothing else breaks.
TEST(CaptureWithoutRights, IsReportedOnce) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become an unprivileged user";
  test::TempRoot root;
  const std::filesystem::path log = root.base() / "noroot.log";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The log is opened while still root; its descriptor stays writable.
    if (!CLog::instance()->openLog(log.string(), "INFO", "1", "on", 0)) ::_exit(2);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    DoIPTraceConfig config;
    config.mode = CDoIP2Logfile::kModePcapng;
    config.base = (root.base() / "PDU_API").string();
    CDoIP2Logfile trace(config);
    trace.start();
    const bool refused = eventually([&] { return trace.captureRefusals() >= 1; });
    const bool capturing = !trace.capturingAdapters().empty();
    trace.stop();
    CLog::instance()->close();
    ::_exit(refused && !capturing ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The log numbers its files: read every one of them.
  std::string text;
  for (const auto& f : std::filesystem::directory_iterator(root.base())) {
    if (f.path().filename().string().rfind("noroot", 0) != 0) continue;
    std::ifstream in(f.path());
    text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::size_t reports = 0;
  for (std::size_t at = text.find("cannot capture"); at != std::string::npos; at = text.find("cannot capture", at + 1))
    ++reports;
  EXPECT_EQ(reports, 1u) << text;
}

}  // namespace
}  // namespace kr7
