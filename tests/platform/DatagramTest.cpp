/*
 * Sends one datagram over loopback through a chosen interface and source address, then checks that
 * the receive helper reports the arrival interface, the sender and truncation. enablePacketInfo
 * runs on the receiver first because the interface index comes from packet information.
 */
#include "platform/Datagram.h"
#include "platform/UniqueFd.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <poll.h>

namespace kr7::platform {
namespace {

// Loopback only: the packet information names "lo" on both ends.
TEST(DatagramTest, SendViaAnInterfaceAndLearnTheArrivalInterface) {
  const unsigned lo = ::if_nametoindex("lo");
  ASSERT_NE(lo, 0u);
  UniqueFd receiver(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  UniqueFd sender(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(receiver && sender);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a port; getsockname writes it back into addr, which then serves
  // as the destination.
  ASSERT_EQ(::bind(receiver.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(receiver.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ASSERT_EQ(enablePacketInfo(receiver.get(), AF_INET), 0);

  uint8_t none[4];
  ReceivedDatagram info;
  errno = 0;
  // The socket is blocking, yet an empty queue gives -1 with EAGAIN, so receiveDatagram does not
  // wait; hence the poll below.
  EXPECT_EQ(receiveDatagram(receiver.get(), none, sizeof none, info), -1);
  EXPECT_EQ(errno, EAGAIN);

  const uint8_t payload[] = {1, 2, 3, 4, 5, 6};
  ASSERT_EQ(sendDatagramVia(sender.get(), payload, sizeof payload, addr, lo, htonl(INADDR_LOOPBACK)),
            static_cast<ssize_t>(sizeof payload));
  pollfd p{receiver.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 2000), 1);
  uint8_t small[4] = {};
  // Six bytes into a four-byte buffer: the return is 4, truncated is set, and small[3] holds the
  // fourth payload byte.
  EXPECT_EQ(receiveDatagram(receiver.get(), small, sizeof small, info), 4);
  EXPECT_TRUE(info.truncated);
  EXPECT_EQ(info.ifIndex, lo);
  ASSERT_NE(info.fromV4(), nullptr);
  EXPECT_EQ(info.fromV4()->sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(small[3], 4);
}

}  // namespace
}  // namespace kr7::platform
