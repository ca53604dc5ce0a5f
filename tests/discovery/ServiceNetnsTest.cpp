// The discovery service KR7DVCIApp end to end, inside network namespaces
// that each test creates: simulated VCIs (vcisim-discovery) on veth links,
// the service in a host namespace, kr7dvci-list asking it over the mailslot.
// Nothing here multicasts outside those namespaces.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <list>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/DiscoveryProtocol.h"
#include "discovery/DiscoverySettings.h"
#include "platform/NamedMutex.h"
#include "platform/Registry.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/TempRoot.h"

namespace kr7::discovery {
namespace {

using test::ChildProcess;
using test::NetNamespace;

// Runs the discovery service end to end inside throwaway network namespaces. Helpers find the
// built programs under KR7_BUILD_DIR (falling back to the working directory), write registry
// settings and poll a condition until a deadline. The DiscoveryNetns fixture gives each test a
// fresh TempRoot, points the debug and event logs into it, and records each child it starts so
// that TearDown can stop them and check how they ended. Tests wire namespaces together with veth
// links or a bridge, start simulators and the service, then judge the result through kr7dvci-list,
// the two log files, the registry or a raw multicast listener. Settings are written before the
// service starts, except where a test changes one while it runs.
std::string buildPath(const std::string& relative) {
  const char* dir = std::getenv("KR7_BUILD_DIR");
  return std::string(dir ? dir : ".") + "/" + relative;
}
// These paths are fixed during static initialisation, so KR7_BUILD_DIR must already be set when
// the test binary starts; if it is unset, "discovery/KR7DVCIApp" resolves to
// "./discovery/KR7DVCIApp".
const std::string kApp = buildPath("discovery/KR7DVCIApp");
const std::string kSim = buildPath("tools/vcisim-discovery/vcisim-discovery");
const std::string kList = buildPath("tools/kr7dvci-list/kr7dvci-list");

// A file that does not exist yet reads as an empty string rather than an error, so tests can poll
// logs that the service has not created yet.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Checks every 200 ms until the deadline, then once more after it, so a condition that becomes
// true during the last sleep still counts; with ms=5000 that is about 25 checks plus the final
// one. Returns at the first true result.
bool eventually(const std::function<bool()>& condition, int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return condition();
}

// Creates or opens kSettingsKey under LocalMachine in the current root. ASSERT_EQ inside a void
// helper returns only from the helper: the failure is recorded, but the calling test keeps
// running.
void setDword(const char* name, uint32_t value) {
  platform::RegistryKey key;
  ASSERT_EQ(platform::RegistryKey::create(platform::Hive::LocalMachine, kSettingsKey, key), platform::RegStatus::Ok);
  ASSERT_EQ(key.setDword(name, value), platform::RegStatus::Ok);
}

// Same as setDword for string values, such as the path of the static-devices file.
void setString(const char* name, const std::string& value) {
  platform::RegistryKey key;
  ASSERT_EQ(platform::RegistryKey::create(platform::Hive::LocalMachine, kSettingsKey, key), platform::RegStatus::Ok);
  ASSERT_EQ(key.setString(name, value), platform::RegStatus::Ok);
}

class DiscoveryNetns : public ::testing::Test {
 protected:
  // The TempRoot is created first so that the log paths below and each later registry write land
  // in this test's own root.
  void SetUp() override {
    if (!test::netNamespacesAvailable()) GTEST_SKIP() << "needs root and ip(8) for network namespaces";
    m_root = std::make_unique<test::TempRoot>();
    m_debugLog = (m_root->base() / "debug.log").string();
    ::setenv("KR7DVCI_DEBUG_OUTPUT", m_debugLog.c_str(), 1);
    ::setenv("KR7DVCI_EVENT_LOG", (m_root->base() / "event.log").string().c_str(), 1);
    // Each test starts with DebugView set to 1; tests that read m_debugLog rely on the service
    // writing it.
    setDword("DebugView", 1);
  }
  void TearDown() override {
    // Every program ends cleanly on SIGTERM (a sanitizer report would make it fail).
    for (auto& [tag, child] : m_children) {
      // Children are stopped in the order they were started, each given up to 10000 ms. Any status
      // other than 0 or -1 fails the test and attaches that child's captured output.
      const int status = child.stop(10000);
      EXPECT_TRUE(status == 0 || status == -1) << tag << " ended with " << status << "\n"
                                               << readFile((m_root->base() / (tag + ".out")).string());
    }
    // Destroys the ChildProcess objects only after each one has been stopped above.
    m_children.clear();
    ::unsetenv("KR7DVCI_DEBUG_OUTPUT");
    ::unsetenv("KR7DVCI_EVENT_LOG");
  }

  ChildProcess& start(const NetNamespace& ns, const std::vector<std::string>& argv, const std::string& tag) {
    // Output goes to "<tag>.out" in the root, so tags must differ within a test. The returned
    // reference stays valid because m_children is a std::list.
    m_children.emplace_back(tag, ns.start(argv, (m_root->base() / (tag + ".out")).string()));
    return m_children.back().second;
  }

  // Runs kr7dvci-list (in our own namespace: mailslots are files) and returns its output.
  std::string list(const std::vector<std::string>& extra = {}) {
    const std::string out = (m_root->base() / "list.out").string();
    // Removes the previous run's output so that a run which writes nothing cannot show stale
    // device lists.
    std::remove(out.c_str());
    std::vector<std::string> argv{kList};
    argv.insert(argv.end(), extra.begin(), extra.end());
    ChildProcess child = test::startProgram(argv, out);
    // Any non-zero result from wait(10000) marks the output with a "(failed) " prefix instead of
    // throwing, so callers that poll simply try again.
    if (child.wait(10000) != 0) return "(failed) " + readFile(out);
    return readFile(out);
  }

  std::unique_ptr<test::TempRoot> m_root;
  std::string m_debugLog;
  // Appending to a std::list never moves existing elements, which keeps the ChildProcess& handed
  // out by start valid.
  std::list<std::pair<std::string, ChildProcess>> m_children;  // stable references
};

// Plain substring test used for every log and output check.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Uses default settings, so the request period is the default 5000 ms the comment below relies on.
TEST_F(DiscoveryNetns, TwoVcisOnDifferentInterfacesAreFoundWithinOneRequestPeriod) {
  NetNamespace host("h"), vci1("a"), vci2("b");
  // Each simulator gets its own veth pair and /24, so its answer can reach the host only through
  // one interface (h1 or h2).
  ASSERT_TRUE(host.linkTo(vci1, "h1", "10.11.0.1/24", "v1", "10.11.0.2/24"));
  ASSERT_TRUE(host.linkTo(vci2, "h2", "10.12.0.1/24", "v2", "10.12.0.2/24"));
  start(vci1, {kSim, "--serial", "1001", "--alias", "left", "--item", "one"}, "sim1");
  start(vci2, {kSim, "--serial", "1002", "--alias", "right", "--version", "1"}, "sim2");
  start(host, {kApp}, "app");
  // Taken just after the service is started, so the 7500 ms bound below covers service startup
  // plus the first request round.
  const auto started = std::chrono::steady_clock::now();
  std::string out;
  // The first requests go out as the workers start: both answers arrive
  // well within one request period (5000 ms) after the first interface scan.
  EXPECT_TRUE(eventually(
      [&] {
        out = list();
        return contains(out, "2 device(s)");
      },
      5000 + 2000))
      << out;
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(7500));
  // The serial prints zero-padded to seven digits ("1001" becomes "0001001"), and ipv6 stays empty
  // because IPv4 is the default preferred version.
  EXPECT_TRUE(contains(out, "0001001  ipv4=10.11.0.2  ipv6=  status=0040  alias=left")) << out;
  EXPECT_TRUE(contains(out, "0001002  ipv4=10.12.0.2  ipv6=  status=0040  alias=right")) << out;
  // Only sim1 was given an item, so its serial and payload "one" must appear in the item listing.
  const std::string items = list({"--items"});
  EXPECT_TRUE(contains(items, "0001001") && contains(items, "payload=one")) << items;
  const std::string events = readFile((m_root->base() / "event.log").string());
  EXPECT_TRUE(contains(events, "CAST REQUEST[")) << events;
  EXPECT_TRUE(contains(events, "[1000] Multicast request sent from network IPv4interface: 10.11.0.1")) << events;
  EXPECT_TRUE(contains(events, "CAST RESPONSE[")) << events;
  EXPECT_TRUE(contains(events, "[1000] Device Serial: \t\t1001\n")) << events;
  EXPECT_TRUE(contains(events, "KR7DVCI[")) << events;
  EXPECT_TRUE(contains(events, "[1000] Application started!")) << events;
}

TEST_F(DiscoveryNetns, AZeroUnderInterfacesRestartsThatAddresssWorker) {
  NetNamespace host("h"), vci1("a");
  ASSERT_TRUE(host.linkTo(vci1, "h1", "10.71.0.1/24", "v1", "10.71.0.2/24"));
  start(host, {kApp}, "app");
  const std::string events = (m_root->base() / "event.log").string();
  const std::string located = "Network interface IPv4: 10.71.0.1  located !";
  // The search restarts one character past each hit, so overlapping occurrences are counted too.
  auto count = [](const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  };
  // Waits for exactly one "located" line first, so that a second one can be attributed only to the
  // restart triggered below.
  ASSERT_TRUE(eventually([&] { return count(readFile(events), located) == 1; }, 5000));
  platform::RegistryKey key;
  ASSERT_EQ(platform::RegistryKey::create(platform::Hive::LocalMachine, kInterfacesKey, key), platform::RegStatus::Ok);
  // The value under kInterfacesKey is named after the interface address; writing 0 while the
  // service runs should make it drop and rebuild that worker.
  ASSERT_EQ(key.setDword("10.71.0.1", 0), platform::RegStatus::Ok);
  EXPECT_TRUE(eventually([&] { return count(readFile(events), located) == 2; }, 6000)) << readFile(events);
  const std::string all = readFile(events);
  EXPECT_TRUE(contains(all, "Network interface IPv4: 10.71.0.1 switched down !")) << all;
  EXPECT_TRUE(contains(readFile(m_debugLog), "#### Network interface thread for 10.71.0.1 will be reinitialized!"));
  uint32_t value = 0;
  // Reading back 1 shows that the service rewrote the value after restarting the worker.
  ASSERT_EQ(key.getDword("10.71.0.1", value), platform::RegStatus::Ok);
  EXPECT_EQ(value, 1u);
}

TEST_F(DiscoveryNetns, AnswersOnOneInterfaceNeverAppearAsComingFromAnother) {
  // Both settings are written before the service starts: IPv6 addresses are preferred, and
  // requests go out every 1000 ms.
  setDword("Prefered IP Version", 6);
  setDword("Time Request", 1000);
  NetNamespace host("h"), vci1("a"), quiet("q");
  ASSERT_TRUE(host.linkTo(vci1, "h1", "10.21.0.1/24", "v1", "10.21.0.2/24"));
  // Nothing runs in the "quiet" namespace, so no answer should ever be logged as coming from h2.
  ASSERT_TRUE(host.linkTo(quiet, "h2", "10.22.0.1/24", "v2", "10.22.0.2/24"));
  unsigned index1 = 0;
  unsigned index2 = 0;
  {
    // Interface indexes differ between namespaces, so h1 and h2 are looked up from inside the host
    // namespace.
    NetNamespace::Enter in(host);
    ASSERT_TRUE(in.ok());
    index1 = if_nametoindex("h1");
    index2 = if_nametoindex("h2");
  }
  // A VCI on h1 only, plus one reporting a wrong address of its own.
  start(vci1, {kSim, "--serial", "2001", "--reported-ipv4", "192.0.2.99"}, "sim1");
  start(host, {kApp}, "app");
  std::string out;
  ASSERT_TRUE(eventually(
      [&] {
        out = list();
        // Waits for an fe80:: address as well, because with version 6 preferred the list shows the
        // IPv6 address only once one has been heard.
        return contains(out, "1 device(s)") && contains(out, "ipv6=fe80::");
      },
      10000))
      << out;
  // The IPv6 address keeps the zone of the interface it was heard on.
  EXPECT_TRUE(contains(out, "%" + std::to_string(index1) + "  status")) << out;
  // Lets two or three more 1000 ms request rounds pass, so the absence checks below cover more
  // than the first answer.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // a few more request rounds
  const std::string debug = readFile(m_debugLog);
  EXPECT_TRUE(contains(debug, "Multicast response received from network interface: 10.21.0.1\n"));
  EXPECT_FALSE(contains(debug, "Multicast response received from network interface: 10.22.0.1\n"));
  char key2[32];
  std::snprintf(key2, sizeof key2, "%u.%u.%u.%u\n", index2 & 0xFF, (index2 >> 8) & 0xFF, (index2 >> 16) & 0xFF,
                index2 >> 24);
  EXPECT_FALSE(contains(debug, std::string("Multicast response received from network interface: ") + key2));
  // The answer of the VCI's own interface never looks like another host's request.
  EXPECT_FALSE(contains(debug, "Multicast request received")) << "a VCI answer was taken for a request";

  // IPv4 preferred: the sender's address, not the one the VCI reported.
  setDword("Prefered IP Version", 4);
  // The setting changes while the service runs, and the very next listing, with no wait, must
  // already show the IPv4 form.
  out = list();
  EXPECT_TRUE(contains(out, "0002001  ipv4=10.21.0.2  ipv6=  ")) << out;
}

TEST_F(DiscoveryNetns, AVciThatStopsAnsweringExpires) {
  // 1000 ms also sets how often expired entries are removed, which the bound further down uses.
  setDword("Time Request", 1000);
  setDword("Time Response Valid", 2000);  // shortened from 10000 for the test
  NetNamespace host("h"), vci1("a");
  ASSERT_TRUE(host.linkTo(vci1, "h1", "10.31.0.1/24", "v1", "10.31.0.2/24"));
  // A reference is kept so the simulator can be stopped in the middle of the test.
  ChildProcess& sim = start(vci1, {kSim, "--serial", "3001"}, "sim1");
  start(host, {kApp}, "app");
  std::string out;
  // The assignment inside the lambda keeps the last listing in out for the failure message.
  ASSERT_TRUE(eventually([&] { return contains(out = list(), "1 device(s)"); }, 8000)) << out;
  sim.stop();
  // Lifetime 2000 ms plus at most one expiry pass (1000 ms).
  EXPECT_TRUE(eventually([&] { return contains(out = list(), "0 device(s)"); }, 2000 + 1000 + 3000)) << out;
}

// Time Request of 1000 ms gives several rounds of malformed answers within the 2500 ms pause
// below.
TEST_F(DiscoveryNetns, MalformedAnswersAreDroppedAndTheServiceKeepsServing) {
  setDword("Time Request", 1000);
  NetNamespace host("h"), good("a"), bad("b");
  ASSERT_TRUE(host.linkTo(good, "h1", "10.41.0.1/24", "v1", "10.41.0.2/24"));
  ASSERT_TRUE(host.linkTo(bad, "h2", "10.42.0.1/24", "v2", "10.42.0.2/24"));
  start(good, {kSim, "--serial", "4001"}, "good");
  int n = 0;
  // One faulty simulator per fault kind, all in the "bad" namespace, with serials 4100 to 4103 and
  // tags bad0 to bad3.
  for (const char* fault : {"short-record", "length-outside", "wrong-id", "empty"}) {
    start(bad, {kSim, "--serial", std::to_string(4100 + n), "--fault", fault, "--no-status-server"},
          std::string("bad") + std::to_string(n));
    ++n;
  }
  start(bad, {kSim, "--serial", "4200", "--fault", "bad-item-chain", "--no-status-server"}, "badchain");
  start(host, {kApp}, "app");
  std::string out;
  // Two devices means good (4001) and badchain (4200); none of the other faulty simulators may be
  // listed.
  ASSERT_TRUE(eventually([&] { return contains(out = list(), "2 device(s)"); }, 8000)) << out;
  // Waits through more rounds, so the second listing shows that the dropped answers neither added
  // a device nor stopped the service.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  out = list();
  EXPECT_TRUE(contains(out, "2 device(s)")) << out;
  EXPECT_TRUE(contains(out, "0004001")) << out;
  EXPECT_TRUE(contains(out, "0004200")) << out;  // its record is sound, its item chain is cut
  const std::string items = list({"--items"});
  // Neither accepted device brings a usable item: the good simulator was given none, and
  // badchain's chain is cut.
  EXPECT_TRUE(contains(items, "0 item(s)")) << items;
  EXPECT_TRUE(contains(readFile(m_debugLog), "dropped"));
}

TEST_F(DiscoveryNetns, AStaticDeviceIsFoundThroughTheStatusQuery) {
  setDword("Time Request Gap IFSTATIC", 500);
  const std::string file = (m_root->base() / "static-devices.ini").string();
  // The temporary ofstream is destroyed at the end of this statement, so the INI file (CRLF line
  // endings) is complete before the service starts.
  std::ofstream(file) << "[static-vci]\r\nIpAddress=10.51.0.2\r\n";
  setString("KR7D-VCI INI-File Static Devices", file);
  NetNamespace host("h"), vci1("a");
  ASSERT_TRUE(host.linkTo(vci1, "h1", "10.51.0.1/24", "v1", "10.51.0.2/24"));
  // No multicast answers at all; over UMTS ('8') it reports another address.
  start(vci1,
        {kSim, "--serial", "5001", "--no-ipv4", "--no-ipv6", "--status", "0080", "--reported-ipv4", "198.51.100.7",
         "--item", "static-item"},
        "sim1");
  start(host, {kApp}, "app");
  std::string out;
  ASSERT_TRUE(eventually([&] { return contains(out = list(), "1 device(s)"); }, 8000)) << out;
  EXPECT_TRUE(contains(out, "0005001  ipv4=10.51.0.2  ipv6=  status=0080")) << out;
  const std::string items = list({"--items"});
  EXPECT_TRUE(contains(items, "payload=static-item")) << items;
}

// Requests on the request group of one segment, as heard by a listener there.
std::set<std::string> requestSenders(const NetNamespace& listener, const char* ifName, int windowMs) {
  std::set<std::string> senders;
  // Enters the listener's namespace for the lifetime of in; an empty set is returned if that
  // fails.
  NetNamespace::Enter in(listener);
  if (!in.ok()) return senders;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(kDiscoveryPort);
  ::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any);
  ip_mreqn mreq{};
  inet_pton(AF_INET, kRequestGroupV4, &mreq.imr_multiaddr);
  // Joins the request group only on the named interface, so the set holds senders heard on that
  // one segment.
  mreq.imr_ifindex = static_cast<int>(if_nametoindex(ifName));
  ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(windowMs);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Polls in 100 ms steps so the deadline is checked often; timeouts and errors just loop again.
    if (::poll(&p, 1, 100) <= 0) continue;
    uint8_t buf[1500];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    // Only datagrams that classifyDatagram calls requests count; the set collapses repeated
    // requests from one host into one entry.
    if (n > 0 && classifyDatagram(buf, static_cast<size_t>(n)) == DatagramType::Request) {
      char text[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
      senders.insert(text);
    }
  }
  ::close(fd);
  return senders;
}

TEST_F(DiscoveryNetns, OnlyOneHostOnASegmentKeepsTheRequestingRole) {
  NetNamespace sw("s"), host1("h"), host2("i"), listener("l");
  // With multicast snooping off, the bridge floods multicast to every port, so the listener hears
  // each host's requests without joining through the bridge.
  ASSERT_TRUE(sw.run({"ip", "link", "add", "br0", "type", "bridge", "mcast_snooping", "0"}) == 0);
  // The bridge-side ports get no address ("").
  ASSERT_TRUE(sw.linkTo(host1, "p1", "", "e1", "10.61.0.1/24"));
  ASSERT_TRUE(sw.linkTo(host2, "p2", "", "e2", "10.61.0.2/24"));
  ASSERT_TRUE(sw.linkTo(listener, "p3", "", "e3", "10.61.0.3/24"));
  for (const char* port : {"p1", "p2", "p3"}) ASSERT_EQ(sw.run({"ip", "link", "set", port, "master", "br0"}), 0);
  ASSERT_EQ(sw.run({"ip", "link", "set", "br0", "up"}), 0);

  // Each host has a machine root of its own (its own service, mailslots, registry).
  auto settingsFor = [&]() {
    setDword("DebugView", 1);
    setDword("Time Request", 500);
    setDword("Time Master", 3000);
    setDword("IPv6 Active", 0);
  };
  settingsFor();
  start(host1, {kApp}, "app1");
  // Each 600 ms listen is longer than the 500 ms request period, so one window should catch a
  // request while host1 is active.
  ASSERT_TRUE(eventually([&] { return requestSenders(listener, "e3", 600).count("10.61.0.1") == 1; }, 10000));
  test::TempRoot secondRoot;  // points the environment at another root until the end of the test
  // Writes the settings again, this time into secondRoot's registry, before app2 starts.
  settingsFor();
  ChildProcess& app2 = start(host2, {kApp}, "app2");
  // The newcomer asks at once; the first host hears it and falls silent.
  ASSERT_TRUE(eventually([&] { return requestSenders(listener, "e3", 600).count("10.61.0.2") == 1; }, 10000));
  // Skips one second, so requests host1 sent before it heard host2 fall outside the 4000 ms window
  // below.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_EQ(requestSenders(listener, "e3", 4000), (std::set<std::string>{"10.61.0.2"}));
  app2.stop();
  // The first host takes the role back within "Time Master" plus one "Time Request".
  const auto stopped = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return requestSenders(listener, "e3", 600).count("10.61.0.1") == 1; }, 10000));
  // 3000 ms "Time Master" plus 500 ms "Time Request" plus 2000 ms of slack for polling and
  // startup.
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::milliseconds(3000 + 500 + 2000));
  // Over 2000 ms only host1 may be heard, so host2 is really gone and no third sender appears.
  EXPECT_EQ(requestSenders(listener, "e3", 2000), (std::set<std::string>{"10.61.0.1"}));
}

TEST_F(DiscoveryNetns, DynamicModeEndsAfterTheLastLocatorHasGoneAndASecondInstanceExits) {
  // The expected debug line further down shows this 2500 ms linger as "TTL --> 2s".
  setDword("Time Multicast Request Allowed", 2500);  // the linger time
  NetNamespace host("h");
  platform::NamedMutex locator;
  // Holding this named mutex makes a locator library appear to be present, which keeps the dynamic
  // service running.
  ASSERT_EQ(locator.create("KR7DVCI-LOCATOR-IN-USE"), 0);
  ChildProcess& app = start(host, {kApp, "/DYNAMIC"}, "app");
  // Waiting for the version answer makes sure the first instance is serving before the second one
  // starts.
  EXPECT_TRUE(eventually([&] { return contains(list({"--version"}), "1.0.0.0"); }, 5000));
  // A second instance ends at once; the first keeps running.
  ChildProcess second = host.start({kApp}, (m_root->base() / "second.out").string());
  EXPECT_EQ(second.wait(10000), 0);
  // -2 is the expected result here: per the message, the service must still be running after 2500
  // ms while the mutex exists.
  EXPECT_EQ(app.wait(2500), -2) << "ended while a locator library exists";
  // Releasing the mutex starts the linger time.
  locator.close();
  // Ends by itself about the linger time after the locator has gone.
  EXPECT_EQ(app.wait(2500 + 1000 + 5000), 0);
  const std::string debug = readFile(m_debugLog);
  EXPECT_TRUE(contains(debug, "KR7DVCIApp: DYNAMIC\n"));
  EXPECT_TRUE(contains(debug, "TTL --> 2s     TIMEOUT STARTED\n"));
  EXPECT_TRUE(contains(debug, "KR7DVCIApp: EXIT\n"));
  EXPECT_TRUE(contains(debug, "Wait for Exit Multicast-Thread OK\n"));
}

TEST_F(DiscoveryNetns, DynamicFollowedByMoreTextRunsPermanently) {
  setDword("Time Multicast Request Allowed", 1000);
  NetNamespace host("h");
  // A lowercase "/dynamic" followed by another argument must still select permanent mode.
  ChildProcess& app = start(host, {kApp, "/dynamic", "now"}, "app");
  // Must still be running after 4000 ms, well past the 1000 ms linger that dynamic mode would use.
  EXPECT_EQ(app.wait(4000), -2);
  EXPECT_TRUE(contains(readFile(m_debugLog), "KR7DVCIApp: PERMANENT\n"));
}

}  // namespace
}  // namespace kr7::discovery
