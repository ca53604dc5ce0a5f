// Independent check of a whole DoIP session with tshark's DoIP/UDS dissectors:
// identification, entity status, power mode, routing activation in both
// versions, alive check and diagnostic messages are captured inside a network
// namespace and must decode without malformed frames or expert warnings.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "pduapi/doip/CDoIPSocket.h"
#include "pduapi/doip/CUDPSocketHandler.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/Tshark.h"
#include "tools/doipsim/DoipSimulator.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <condition_variable>

namespace kr7 {
namespace {

// Polls pred every 10 ms for about ms milliseconds, then checks once more so a condition reached
// during the last sleep still counts. With ms = 3000 that is 300 tries plus the final one, and
// false comes back only if every check failed.
template <typename Pred>
bool eventually(Pred pred, int ms) {
  for (int i = 0; i < ms / 10; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

std::vector<UdpInterfaceEntry> loopbackOnly() {
  UdpInterfaceEntry e;
  e.ifIndex = if_nametoindex("lo");
  e.address = htonl(INADDR_LOOPBACK);
  e.mask = htonl(0xFF000000u);
  e.broadcast = htonl(0x7FFFFFFFu);
  return {e};
}

// Records every frame on the loopback interface of a namespace into a pcap
// file (Ethernet link type) through a packet socket. dumpcap's ring buffer
// does not work on every kernel; a plain packet socket does.
class LoopbackCapture {
 public:
  // Starts the capture thread and blocks until it reports success or failure, or until five
  // seconds pass. After a timeout m_state stays 0, so ok() returns false. The thread holds ns by
  // reference, so the namespace must outlive this object.
  LoopbackCapture(const test::NetNamespace& ns, const std::string& path) : m_path(path) {
    m_thread = std::thread([this, &ns] { run(ns); });
    std::unique_lock lock(m_mutex);
    m_cv.wait_for(lock, std::chrono::seconds(5), [this] { return m_state != 0; });
  }
  ~LoopbackCapture() { stop(); }
  bool ok() {
    std::lock_guard lock(m_mutex);
    return m_state == 1;
  }
  // Can be called more than once, because a second call finds the thread already joined. The
  // capture loop sees m_stop within one 50 ms poll.
  void stop() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
  }

 private:
  void setState(int s) {
    std::lock_guard lock(m_mutex);
    m_state = s;
    m_cv.notify_all();
  }
  // Runs on the capture thread inside the namespace, so "lo" resolves to that namespace's
  // loopback. A failure to enter, to open the socket or the file, or to bind reports state 2 and
  // closes whatever was already opened.
  void run(const test::NetNamespace& ns) {
    test::NetNamespace::Enter inside(ns);
    const int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ETH_P_ALL);
    sll.sll_ifindex = static_cast<int>(if_nametoindex("lo"));
    std::FILE* f = std::fopen(m_path.c_str(), "wb");
    if (!inside.ok() || fd < 0 || !f || ::bind(fd, reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0) {
      if (fd >= 0) ::close(fd);
      if (f) std::fclose(f);
      setState(2);
      return;
    }
    // Writes the pcap file header in host byte order with a snapshot length of 65535. State 1 is
    // published only after this write, so the constructor never returns ok while the file still
    // lacks its header.
    const std::uint32_t header[6] = {0xa1b2c3d4u, 0x00040002u, 0, 0, 65535, 1};
    std::fwrite(header, sizeof header, 1, f);
    setState(1);
    std::vector<std::uint8_t> buf(65536);
    while (!m_stop.load()) {
      pollfd p{fd, POLLIN, 0};
      // The 50 ms timeout bounds how long stop() waits. Timeouts and poll errors both loop back to
      // check m_stop.
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_ll from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      // Loopback frames are seen going out and coming in: keep one copy.
      if (n <= 0 || from.sll_pkttype == PACKET_OUTGOING) continue;
      timeval tv{};
      gettimeofday(&tv, nullptr);
      // Each record header holds the capture time in seconds and microseconds, then the captured
      // and original lengths. Both lengths are n, since the 65536-byte buffer is never smaller
      // than what recvfrom returns.
      const std::uint32_t rec[4] = {static_cast<std::uint32_t>(tv.tv_sec), static_cast<std::uint32_t>(tv.tv_usec),
                                    static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(n)};
      std::fwrite(rec, sizeof rec, 1, f);
      std::fwrite(buf.data(), static_cast<std::size_t>(n), 1, f);
    }
    ::close(fd);
    std::fclose(f);
  }

  std::string m_path;
  std::thread m_thread;
  std::atomic<bool> m_stop{false};
  std::mutex m_mutex;
  std::condition_variable m_cv;
  int m_state = 0;  // 1 capturing, 2 failed
};

// One tester session against the simulator, on the standard ports.
void runSession(doipsim::DoipSimulator& sim) {
  UdpHandlerConfig cfg;
  cfg.interfaces = &loopbackOnly;
  cfg.startMirrorSocket = false;
  CUDPSocketHandler udp(cfg);
  ASSERT_TRUE(udp.start());
  std::vector<EntityRecord> found;
  std::mutex m;
  // Collects every entity the handler reports. The callback can run on another thread, so found is
  // guarded by m.
  udp.setForward([&](const EntityRecord& r) {
    std::lock_guard lock(m);
    found.push_back(r);
  });
  VehicleIdRequestInput in;
  in.discoveryTimeMs = 100;
  in.destinations.push_back(doip::IpAddress::v4(127, 0, 0, 1));
  CVehicleIDTxMsg vid;
  // The request is built with protocol version 1, which is why the capture check later requires a
  // version-1 identification frame.
  ASSERT_EQ(vid.setup(in, 1), 0u);
  ASSERT_EQ(udp.sendVehicleIdRequest(vid), 0u);
  // Waits until at least one entity has answered; the found[0] dereferences below rely on this.
  ASSERT_TRUE(eventually(
      [&] {
        std::lock_guard lock(m);
        return !found.empty();
      },
      3000));
  std::uint32_t status[4];
  std::uint32_t mode = 0;
  EXPECT_EQ(udp.getEntityStatus(*found[0], 1000, status), 0u);
  EXPECT_EQ(udp.getDiagnosticPowerMode(*found[0], 1000, &mode), 0u);

  // Runs the same TCP session twice, first with version 2 and then with version 1. Routing
  // activation, diagnostics and alive check therefore appear in the capture under both versions.
  for (const std::uint8_t version : {2, 1}) {
    CDoIPSocket s(0x0E00, 0, doip::IpAddress::v4(127, 0, 0, 1), version);
    ASSERT_TRUE(s.CreateSocket());
    ASSERT_TRUE(s.Connect(2000));
    ASSERT_TRUE(s.startReceiving());
    ASSERT_EQ(s.routingActivation(1000000, 0), 0u);
    std::mutex cm;
    int responses = 0;
    int acks = 0;
    // Counts responses on the channel between 0x0E00 and 0x1001. The ack callback below counts
    // only non-null acknowledgements, so a missing ack keeps acks behind expected.
    s.registerDoIPChannelRxIndicationCB({0x0E00, 0x1001}, &cm, [&](const RxMessagePtr&) {
      std::lock_guard lock(cm);
      ++responses;
    });
    auto done = [&](void*, const RxMessagePtr& ack) {
      std::lock_guard lock(cm);
      if (ack) ++acks;
    };
    int expected = 0;
    for (const Bytes& req : {Bytes{0x22, 0xF1, 0x90}, Bytes{0x10, 0x03}, Bytes{0x3E, 0x00}}) {
      ASSERT_EQ(s.sendDiagnosticMessage(std::make_shared<CDiagnosticTxMsg>(0x0E00, 0x1001, req), 1000000, done, &cm),
                0);
      ++expected;
      // Each request must get its own response and ack before the next is sent. This keeps both
      // counters in step with expected, e.g. 2 and 2 after the second request.
      ASSERT_TRUE(eventually(
          [&] {
            std::lock_guard lock(cm);
            return responses == expected && acks == expected;
          },
          3000));
    }
    // The simulator starts the alive check itself, and the socket must have answered exactly one
    // of them.
    EXPECT_EQ(sim.sendAliveCheck("gw"), 1);
    EXPECT_TRUE(eventually([&] { return s.aliveChecksAnswered() == 1; }, 3000));
    s.disconnect();
  }
}

TEST(DoIPTshark, SessionCaptureDecodesCleanly) {
  // Skips instead of failing when the host has no tshark or no right to create network namespaces.
  if (!test::tsharkAvailable()) GTEST_SKIP() << "tshark not installed (scripts/deps.sh installs it)";
  if (!test::netNamespacesAvailable()) GTEST_SKIP() << "needs root and network namespaces";
  char tmpl[] = "/tmp/kr7doipcapXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir = tmpl;
  const std::string pcap = (dir / "session.pcap").string();
  {
    test::NetNamespace ns("doipcap");
    ASSERT_TRUE(ns.ok());
    // Declared after ns, so it is destroyed first and its thread, which refers to ns, stops before
    // the namespace goes away.
    LoopbackCapture capture(ns, pcap);
    ASSERT_TRUE(capture.ok());
    {
      // Only the simulator and the tester run inside the namespace in this scope; the capture
      // thread entered it on its own.
      test::NetNamespace::Enter inside(ns);
      ASSERT_TRUE(inside.ok());
      doipsim::DoipSimulator sim;
      ASSERT_EQ(sim.command("entity name=gw address=127.0.0.1 la=0x1000 vin=KR7SIMVIN00000001"), "ok");
      ASSERT_EQ(sim.command("ecu entity=gw la=0x1001"), "ok");
      std::string why;
      ASSERT_TRUE(sim.start(&why)) << why;
      runSession(sim);
      sim.stop();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the capture see the last frames
    capture.stop();
  }
  // An empty string means tshark reported no problems, and the next check likewise wants no
  // undecoded DoIP frames.
  const std::string bad = test::tsharkProblems(pcap);
  EXPECT_EQ(bad, "");
  const std::string undecoded = test::tsharkUndecodedDoip(pcap);
  EXPECT_EQ(undecoded, "");
  // Each output line is a payload type and a protocol version separated by a tab. The set drops
  // repeats, so each required pair only has to appear once anywhere in the capture.
  const std::string types = test::tsharkMatches(pcap, "doip", " -T fields -e doip.type -e doip.version");
  std::set<std::string> seen;
  std::istringstream lines(types);
  for (std::string l; std::getline(lines, l);) seen.insert(l);
  for (const char* t : {"0x0001\t0x01", "0x0004\t0x02", "0x0005\t0x02", "0x0005\t0x01", "0x0006\t0x02", "0x0007\t0x02",
                        "0x0008\t0x02", "0x0008\t0x01", "0x4001\t0x02", "0x4002\t0x02", "0x4003\t0x02", "0x4004\t0x02",
                        "0x8001\t0x02", "0x8001\t0x01", "0x8002\t0x02"}) {
    EXPECT_TRUE(seen.count(t)) << "missing " << t << " in:\n" << types;
  }
  // Checks that the UDS dissector decoded the service 0x22 request sent in runSession.
  const std::string uds = test::tsharkMatches(pcap, "uds.sid == 0x22", " -T fields -e uds.sid");
  EXPECT_NE(uds.find("0x22"), std::string::npos) << uds;
  // After a failure the temporary directory and its pcap are kept for inspection.
  if (!HasFailure()) std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kr7
