// The vcisim program as a whole simulated VCI, inside a network namespace of
// its own: with a serial number it answers the message protocol and the
// discovery status query; --no-discovery leaves the discovery side off.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/DiscoveryProtocol.h"
#include "pduapi/vci/CCommLibChannel.h"
#include "pduapi/vci/VciMessage.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/TempRoot.h"

namespace kr7 {
namespace {

using namespace kr7::vci;
using test::NetNamespace;

// A TCP connection to 127.0.0.1:port of the namespace the thread is in, or -1.
int connectLocal(unsigned port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// Waits up to 10 s for the program to listen on the port.
bool waitForListener(unsigned port) {
  for (int i = 0; i < 100; ++i) {
    const int fd = connectLocal(port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// The serial number of the record answering a status query on port 7302.
std::string statusQuerySerial() {
  const int fd = connectLocal(7302);
  if (fd < 0) return "(refused)";
  const auto query = buildStatusQuery("vcisim-test");
  if (::send(fd, query.data(), query.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(query.size())) {
    ::close(fd);
    return "(send failed)";
  }
  std::vector<std::uint8_t> got;
  ParsedAnswer answer;
  std::string result = "(no answer)";
  for (int i = 0; i < 50; ++i) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) != 1) continue;
    std::uint8_t buf[2048];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.insert(got.end(), buf, buf + n);
    std::size_t used = 0;
    if (parseStatusReply(got.data(), got.size(), answer, used) == StatusReplyResult::Done) {
      result = answer.record.szSerialNumber;
      break;
    }
  }
  ::close(fd);
  return result;
}

// Value 1 of the VCI's answer to firmware IoCtl 132 (its serial number).
std::uint32_t messageProtocolSerial() {
  CCommLibChannel channel;
  if (channel.open("127.0.0.1", 4500) != 0) return 0;
  Bytes out;
  if (encodeIoc(VciIoc{kVciNoLink, kVciIocReadSerial, 0, 0}, out) != VciStatus::Ok ||
      channel.send(out.size(), out.data()) != 0)
    return 0;
  for (int i = 0; i < 8; ++i) {
    Bytes got;
    const int r = channel.receive(CCommLibChannel::kModeWait, got);
    if (r < 0) break;
    VciIor ior;
    if (r > 0 && decodeIor(got, ior) == VciStatus::Ok) return ior.value1;
  }
  return 0;
}

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct ProgramCase {
  const char* name;
  std::vector<std::string> extra;
  const char* statusSerial;  // what the status query finds
  bool announcesDiscovery;   // the first output line names the discovery side
};

class VcisimNetns : public ::testing::TestWithParam<ProgramCase> {};

TEST_P(VcisimNetns, WholeVci) {
  const ProgramCase& c = GetParam();
  if (!test::netNamespacesAvailable()) GTEST_SKIP() << "needs root and ip(8) for network namespaces";
  const char* buildDir = std::getenv("KR7_BUILD_DIR");
  if (buildDir == nullptr) GTEST_SKIP() << "KR7_BUILD_DIR not set";
  const std::string program = std::string(buildDir) + "/tools/vcisim/vcisim";
  if (::access(program.c_str(), X_OK) != 0) GTEST_SKIP() << program << " not built";
  test::TempRoot root;
  NetNamespace ns("vs");
  ASSERT_TRUE(ns.ok());
  std::vector<std::string> argv{program, "--bind", "127.0.0.1", "--quiet", "--serial", "7654321"};
  argv.insert(argv.end(), c.extra.begin(), c.extra.end());
  const auto log = root.base() / "vcisim.out";
  test::ChildProcess child = ns.start(argv, log.string());
  {
    NetNamespace::Enter in(ns);
    ASSERT_TRUE(waitForListener(4500)) << readFile(log);
    EXPECT_EQ(messageProtocolSerial(), 7654321u);
    EXPECT_EQ(statusQuerySerial(), c.statusSerial);
  }
  EXPECT_EQ(child.stop(5000), 0);
  const std::string out = readFile(log);
  EXPECT_EQ(out.find("discovery serial 7654321") != std::string::npos, c.announcesDiscovery) << out;
}

INSTANTIATE_TEST_SUITE_P(Options, VcisimNetns,
                         ::testing::Values(ProgramCase{"WithDiscovery", {}, "7654321", true},
                                           ProgramCase{"NoDiscovery", {"--no-discovery"}, "(refused)", false}),
                         [](const ::testing::TestParamInfo<ProgramCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace kr7
