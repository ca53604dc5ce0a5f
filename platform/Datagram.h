#pragma once
// Datagram sockets with packet information: a socket bound to the wildcard
// address learns the interface a datagram arrived on (IP_PKTINFO,
// IPV6_RECVPKTINFO), and a send can pick the interface and source address
// (IP_PKTINFO), so one socket serves every interface, broadcasts included.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <cstddef>

namespace kr7::platform {

// Asks the socket (of family AF_INET or AF_INET6) to report the arrival
// interface of each datagram. Returns 0 or an errno value.
int enablePacketInfo(int fd, int family) noexcept;

struct ReceivedDatagram {
  sockaddr_storage from{};
  socklen_t fromLength = 0;
  unsigned ifIndex = 0;    // arrival interface; 0 when the socket did not say
  bool truncated = false;  // the datagram was longer than the buffer
  const sockaddr_in* fromV4() const noexcept {
    return from.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in*>(&from) : nullptr;
  }
};

// Takes one datagram without waiting. Returns its length (bytes stored, at
// most capacity) or -1 with errno set (EAGAIN when none is there).
ssize_t receiveDatagram(int fd, void* buffer, size_t capacity, ReceivedDatagram& out) noexcept;

// Sends one IPv4 datagram out of the interface ifIndex with the source
// address source (network order). Returns the bytes sent or -1 with errno.
ssize_t sendDatagramVia(int fd, const void* data, size_t size, const sockaddr_in& to, unsigned ifIndex,
                        in_addr_t source) noexcept;

}  // namespace kr7::platform
