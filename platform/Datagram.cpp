/*
 * Wraps recvmsg and sendmsg with packet-info control messages. receiveDatagram reports the arrival
 * interface only after enablePacketInfo was called on the socket, and it never blocks.
 * sendDatagramVia always attaches an IPv4 IP_PKTINFO block.
 */
#include "platform/Datagram.h"

#include <sys/uio.h>
#include <cerrno>
#include <cstring>

namespace kr7::platform {

int enablePacketInfo(int fd, int family) noexcept {
  const int one = 1;
  const int rc = family == AF_INET6 ? ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one)
                                    : ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
  // errno is read right after setsockopt, before anything else can change it.
  return rc == 0 ? 0 : errno;
}

namespace {

// If several packet-info messages are present, the last one wins; with none, the result stays 0.
unsigned arrivalInterface(msghdr& msg) noexcept {
  unsigned ifIndex = 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info{};
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      ifIndex = static_cast<unsigned>(info.ipi_ifindex);
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo info{};
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      ifIndex = info.ipi6_ifindex;
    }
  }
  return ifIndex;
}

}  // namespace

ssize_t receiveDatagram(int fd, void* buffer, size_t capacity, ReceivedDatagram& out) noexcept {
  out = ReceivedDatagram{};
  // Room for both packet-info kinds, because the socket's family is not known here.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(in_pktinfo))] = {};
  iovec iov{buffer, capacity};
  msghdr msg{};
  // from is a sockaddr_storage, so an IPv4 or an IPv6 sender fits; msg_namelen then reports the
  // real size.
  msg.msg_name = &out.from;
  msg.msg_namelen = sizeof out.from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
  if (n < 0) return n;
  out.fromLength = msg.msg_namelen;
  // On MSG_TRUNC, the bytes beyond capacity are lost and n counts only the bytes that were stored.
  out.truncated = (msg.msg_flags & MSG_TRUNC) != 0;
  out.ifIndex = arrivalInterface(msg);
  return n;
}

ssize_t sendDatagramVia(int fd, const void* data, size_t size, const sockaddr_in& to, unsigned ifIndex,
                        in_addr_t source) noexcept {
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
  iovec iov{const_cast<void*>(data), size};
  // Copied because msg_name takes a non-const pointer.
  sockaddr_in target = to;
  msghdr msg{};
  msg.msg_name = &target;
  msg.msg_namelen = sizeof target;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = IPPROTO_IP;
  c->cmsg_type = IP_PKTINFO;
  c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
  in_pktinfo info{};
  info.ipi_ifindex = static_cast<int>(ifIndex);
  info.ipi_spec_dst.s_addr = source;
  std::memcpy(CMSG_DATA(c), &info, sizeof info);
  // MSG_NOSIGNAL keeps a failed send from raising SIGPIPE.
  return ::sendmsg(fd, &msg, MSG_NOSIGNAL);
}

}  // namespace kr7::platform
