// The vcisim program with all its faces, in a network namespace of its own:
// the web-form server on 8080, the command protocol and the status query
// sharing TCP 7302, and their lines in the --log file.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/DeviceRecord.h"
#include "common/DiscoveryProtocol.h"
#include "common/VciCommandMessage.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/TempRoot.h"

namespace {

using kr7::test::NetNamespace;
using namespace std::chrono_literals;

// Returns a connected loopback TCP descriptor for the port, or -1 when the socket or the connect
// fails. A connected socket gets a 3-second receive timeout, so the reads below end even if the
// program stays silent.
int connectLocal(unsigned port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) {
    timeval tv{3, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
  }
  if (fd >= 0) ::close(fd);
  return -1;
}

// Polls at most 100 times with a 100 ms pause between tries, so it gives up after about 10
// seconds. Each probe connection is closed at once, and only whether connect succeeded counts.
bool waitForListener(unsigned port) {
  for (int i = 0; i < 100; ++i) {
    const int fd = connectLocal(port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// Collects bytes until the peer closes, recv fails, or the 3-second receive timeout expires. This
// suits a server that closes after its answer.
std::string readAll(int fd) {
  std::string data;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) data.append(buf, static_cast<size_t>(n));
  return data;
}

// tokenLine is either empty or a whole header line with its own CRLF, and the extra CRLF ends the
// head. When connect fails, the "(no connection)" text is returned in place of a reply, so the
// callers' find checks simply miss.
std::string httpGet(const std::string& target, const std::string& tokenLine) {
  const int fd = connectLocal(8080);
  if (fd < 0) return "(no connection)";
  const std::string req = "GET " + target + " HTTP/1.1\r\nHost: vci\r\n" + tokenLine + "\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  const std::string reply = readAll(fd);
  ::close(fd);
  return reply;
}

// recv may deliver fewer bytes than asked, hence the loop. On close, error or timeout it stops
// early and shrinks the vector, so callers compare the size to spot a short reply.
std::vector<uint8_t> readExactly(int fd, size_t n) {
  std::vector<uint8_t> out(n);
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

TEST(VcisimProgram, WebAndCommandFacesInANamespace) {
  if (!kr7::test::netNamespacesAvailable()) GTEST_SKIP() << "needs root and ip(8) for network namespaces";
  const char* buildDir = std::getenv("KR7_BUILD_DIR");
  if (buildDir == nullptr) GTEST_SKIP() << "KR7_BUILD_DIR not set";
  const std::string program = std::string(buildDir) + "/tools/vcisim/vcisim";
  if (::access(program.c_str(), X_OK) != 0) GTEST_SKIP() << program << " not built";
  kr7::test::TempRoot root;
  NetNamespace ns("vw");
  ASSERT_TRUE(ns.ok());
  const std::string log = (root.base() / "vcisim.log").string();
  const std::string out = (root.base() / "vcisim.out").string();
  const std::vector<std::string> argv{program,          "--bind",  "127.0.0.1", "--quiet",
                                      "--serial",       "7654321", "--log",     log,
                                      "--token",        "T0k3n",   "--store",   (root.base() / "store").string(),
                                      "--lock-timeout", "400"};
  // The program's output file is printed in the assertion messages below whenever a listener never
  // appears.
  kr7::test::ChildProcess child = ns.start(argv, out);
  {
    NetNamespace::Enter in(ns);
    ASSERT_TRUE(waitForListener(8080)) << readFile(out);
    ASSERT_TRUE(waitForListener(7302)) << readFile(out);
    // With no token line at all the status page is refused with 403.
    EXPECT_NE(httpGet("/cgi-bin/status.cgi", "").find("HTTP/1.1 403"), std::string::npos);
    const std::string ok = httpGet("/cgi-bin/formular.fcgi?REQ_TYPE=S&FORM_ID=GSINF&REQ_KEYS=VersionSystem",
                                   "X-KR7D-VCI-Locate: T0k3n\r\n");
    EXPECT_NE(ok.find("HTTP/1.1 200"), std::string::npos) << ok;
    EXPECT_NE(ok.find("\r\n\r\n3.5.8"), std::string::npos) << ok;

    const int fd = connectLocal(7302);
    ASSERT_GE(fd, 0);
    // The encoded LOCK command is 175 bytes, as the check on send shows. The grant is read as
    // exactly 175 bytes, and its big-endian word at offset 4 must be 0x80000000.
    const auto lock = kr7::encodeVciCommand(0, 2000, "LOCK REQUEST;SID=00C0FFEE");
    ASSERT_EQ(::send(fd, lock.data(), lock.size(), MSG_NOSIGNAL), 175);
    const std::vector<uint8_t> granted = readExactly(fd, 175);
    ASSERT_EQ(granted.size(), 175u);
    EXPECT_EQ(kr7::loadBe32(granted.data() + 4), 0x80000000u);
    // The status query on the same port tells the VCI is in use.
    const int q = connectLocal(7302);
    ASSERT_GE(q, 0);
    const auto query = kr7::buildStatusQuery("5e1f3c1a-0000-4000-8000-000000000001");
    ASSERT_EQ(::send(q, query.data(), query.size(), MSG_NOSIGNAL), 175);
    const std::vector<uint8_t> status = readExactly(q, kr7::kStatusReplyMinSize);
    ::close(q);
    ASSERT_EQ(status.size(), kr7::kStatusReplyMinSize);
    EXPECT_EQ(kr7::loadBe32(status.data() + 4), kr7::kStatusAnswer);
    kr7::DeviceRecord record;
    // The device record starts at byte 12 of the status reply. memcpy copies it out of the byte
    // buffer into a properly aligned DeviceRecord.
    std::memcpy(&record, status.data() + 12, sizeof record);
    EXPECT_STREQ(record.szSerialNumber, "7654321");
    // While the LOCK is held, the record's status text must start with '1'.
    EXPECT_EQ(record.szStatus[0], '1');
    ::close(fd);
    std::this_thread::sleep_for(700ms);
  }
  // The program must end within 5000 ms with result 0 before its log is read.
  EXPECT_EQ(child.stop(5000), 0);
  const std::string lines = readFile(log);
  EXPECT_NE(lines.find("web header X-KR7D-VCI-Locate: T0k3n"), std::string::npos) << lines;
  // timeout=400ms echoes the --lock-timeout 400 argument.
  EXPECT_NE(lines.find("cmd LOCK sid=00C0FFEE timeout=400ms"), std::string::npos) << lines;
  // Only the first 8 characters of the query's identifier appear in the logged sid.
  EXPECT_NE(lines.find("cmd STATUS sid=5e1f3c1a"), std::string::npos) << lines;
  EXPECT_NE(lines.find("cmd LOCK dropped sid=00C0FFEE"), std::string::npos) << lines;
  // The output file must carry the line naming both ports.
  EXPECT_NE(readFile(out).find("web 8080 cmd 7302"), std::string::npos) << readFile(out);
}
