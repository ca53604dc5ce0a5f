// The namespace helper keeps test traffic off the machine's own network, so
// check that it really isolates and really cleans up.
#include "tests/support/NetNamespace.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

using kr7::test::NetNamespace;

namespace {

// Binds a UDP socket to port 0 of the address in the calling thread's current namespace; the bind
// fails when no interface there holds that address.
bool bindsTo(const char* address) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  inet_pton(AF_INET, address, &sa.sin_addr);
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  close(fd);
  return ok;
}

}  // namespace

TEST(NetNamespace, VethPairIsVisibleOnlyInsideAndRemovedAfterwards) {
  if (!kr7::test::netNamespacesAvailable()) GTEST_SKIP() << "needs root and iproute2";
  std::string name;
  {
    NetNamespace a("a"), b("b");
    ASSERT_TRUE(a.ok() && b.ok());
    name = a.name();
    ASSERT_TRUE(a.linkTo(b, "va", "10.77.0.1/24", "vb", "10.77.0.2/24"));
    EXPECT_FALSE(bindsTo("10.77.0.1")) << "address leaked into the test's own namespace";
    {
      // Inside a, only a's own end of the pair is a local address.
      NetNamespace::Enter inside(a);
      ASSERT_TRUE(inside.ok());
      EXPECT_TRUE(bindsTo("10.77.0.1"));
      EXPECT_FALSE(bindsTo("10.77.0.2"));
    }
    EXPECT_FALSE(bindsTo("10.77.0.1"));
    // A datagram from b reaches a over the pair.
    NetNamespace::Enter inA(a);
    int rx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(47301);
    inet_pton(AF_INET, "10.77.0.1", &sa.sin_addr);
    ASSERT_EQ(0, bind(rx, reinterpret_cast<sockaddr*>(&sa), sizeof sa));
    // A two-second receive time-out makes recv fail instead of hanging when nothing arrives.
    timeval tv{2, 0};
    setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // The sender enters b in its own thread, since Enter moves only the calling thread; it reuses
    // sa to address a's end.
    std::thread sender([&] {
      NetNamespace::Enter inB(b);
      int tx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sendto(tx, "hi", 2, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      close(tx);
    });
    sender.join();
    char buf[8];
    EXPECT_EQ(2, recv(rx, buf, sizeof buf, 0));
    close(rx);
  }
  // After both destructors the namespace's entry under /run/netns is gone.
  EXPECT_FALSE(std::filesystem::exists("/run/netns/" + name));
}
