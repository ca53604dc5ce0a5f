// The vehicle simulator as a program: configured on its command line,
// steered and read through its control socket, logging the frames it decodes.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "pduapi/doip/CDoIPSocket.h"
#include "tests/support/NetNamespace.h"

namespace kr7 {
namespace {

// One command line over the control socket; the reply line.
std::string control(const std::string& path, const std::string& line) {
  // Each command uses its own stream connection. It gets one reply line and the connection is then
  // closed.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // sa is zeroed and at most size - 1 bytes are copied, so sun_path always stays terminated.
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return "error: connect";
  }
  // The 3 s receive timeout keeps a silent simulator from hanging the test. recv then fails and
  // the partial reply is returned.
  timeval tv{3, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string msg = line + "\n";
  (void)!::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL);
  std::string reply;
  char c;
  while (::recv(fd, &c, 1, 0) == 1 && c != '\n') reply.push_back(c);
  ::close(fd);
  return reply;
}

TEST(DoIPSimProcess, ControlSocketCountsAndFrameLog) {
  const char* build = std::getenv("KR7_BUILD_DIR");
  // The program is looked up under KR7_BUILD_DIR, or under the current directory when that is
  // unset.
  const std::string program = std::string(build ? build : ".") + "/tools/doipsim/doipsim";
  if (access(program.c_str(), X_OK) != 0) GTEST_SKIP() << "doipsim not built at " << program;
  char tmpl[] = "/tmp/kr7doipsimXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir = tmpl;
  const std::string ctl = (dir / "ctl").string();
  const std::string log = (dir / "frames.log").string();
  // Each -c carries one configuration line like those sent over the control socket. The TCP port
  // is read back below through the "ports" command.
  auto child = test::startProgram({program, "-c", "entity name=gw address=127.0.0.1 tcp=0 udp=0 la=0x1000", "-c",
                                   "ecu entity=gw la=0x1001", "--control", ctl, "--log", log},
                                  (dir / "stderr.log").string());
  ASSERT_TRUE(child.running());
  std::string ports;
  // Polls up to 300 times, 10 ms apart, until the control socket is up; a failed connect answers
  // "error: connect".
  for (int i = 0; i < 300; ++i) {
    ports = control(ctl, "ports entity=gw");
    if (ports.rfind("error", 0) != 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // stoul reads the leading number of the reply, which is the entity's TCP port.
  const auto tcp = static_cast<std::uint16_t>(std::stoul(ports));
  ASSERT_NE(tcp, 0);

  CDoIPSocket s(0x0E00, 0, doip::IpAddress::v4(127, 0, 0, 1), 2, tcp);
  ASSERT_TRUE(s.CreateSocket());
  ASSERT_TRUE(s.Connect(2000));
  ASSERT_TRUE(s.startReceiving());
  EXPECT_EQ(s.routingActivation(1000000, 0), 0u);
  // The simulator counted exactly one routing activation request (payload type 0x0005).
  EXPECT_EQ(control(ctl, "count entity=gw type=0x0005"), "1");
  EXPECT_EQ(control(ctl, "alivecheck entity=gw"), "1");
  for (int i = 0; i < 300 && control(ctl, "alivecheckresponses") != "1"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(control(ctl, "alivecheckresponses"), "1");
  // An unknown command answers with a line starting with "error".
  EXPECT_EQ(control(ctl, "bogus").rfind("error", 0), 0u);
  s.disconnect();
  // The simulator must exit with status 0 after stop.
  EXPECT_EQ(child.stop(), 0);

  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  // The frame log records each decoded frame as direction, transport and payload type: the routing
  // request and the alive check response (0x0008).
  EXPECT_NE(text.str().find("rx tcp 0x0005"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("rx tcp 0x0008"), std::string::npos) << text.str();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kr7
