/*
 * Sends one ICMP or ICMPv6 echo request and waits for its reply. icmpEcho turns the host into one
 * or more addresses and calls pingAddress for each, which opens a fresh socket, sends an 8-byte
 * request tagged with an id from the process id and a process-wide sequence number, and polls
 * until its deadline. Each received datagram is judged by isIcmpEchoReply, which is public so the
 * parsing can be checked on its own.
 */
#include "platform/IcmpEcho.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include "platform/UniqueFd.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace kr7::platform {

namespace {

constexpr uint8_t kEchoRequest4 = 8;
constexpr uint8_t kEchoReply4 = 0;
constexpr uint8_t kEchoRequest6 = 128;
constexpr uint8_t kEchoReply6 = 129;
constexpr std::size_t kIcmpHeader = 8;

// Shared by all threads; each request takes the next value, and after 65535 it wraps to 0.
std::atomic<uint16_t> g_sequence{1};

uint16_t checksum(const uint8_t* data, std::size_t length) noexcept {
  uint32_t sum = 0;
  // One's-complement sum of big-endian 16-bit words. Example: type 8, code 0, id 0x1234, seq
  // 0x0001 sum to 0x0800 + 0x1234 + 0x0001 = 0x1A35, so the checksum is 0xE5CA.
  for (std::size_t i = 0; i + 1 < length; i += 2) sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
  // An odd last byte counts as the high byte of a word padded with zero.
  if (length % 2 != 0) sum += static_cast<uint32_t>(data[length - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// Opens an ICMP socket of the family: datagram first, raw as the fallback.
int openIcmpSocket(int family, bool& raw) noexcept {
  const int protocol = family == AF_INET ? static_cast<int>(IPPROTO_ICMP) : static_cast<int>(IPPROTO_ICMPV6);
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, protocol);
  raw = false;
  // raw tells the caller which kind was opened; raw sockets need the peer filter and, for IPv4,
  // the IP header skip.
  if (fd < 0) {
    fd = ::socket(family, SOCK_RAW | SOCK_CLOEXEC, protocol);
    raw = true;
  }
  return fd;
}

IcmpEchoStatus pingAddress(const sockaddr* addr, socklen_t addrLen, int timeoutMs) noexcept {
  const bool v6 = addr->sa_family == AF_INET6;
  bool raw = false;
  UniqueFd fd(openIcmpSocket(addr->sa_family, raw));
  if (fd.get() < 0) return {IcmpEchoResult::NoSocket, errno};

  const int ttl = 255;
  // A failure to set the hop limit is ignored; the system default then applies.
  if (v6)
    (void)::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_UNICAST_HOPS, &ttl, sizeof ttl);
  else
    (void)::setsockopt(fd.get(), IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);

  // The id is the low 16 bits of the process id; replies are checked against it only on raw
  // sockets.
  const uint16_t id = static_cast<uint16_t>(::getpid() & 0xFFFF);
  const uint16_t seq = g_sequence.fetch_add(1, std::memory_order_relaxed);
  uint8_t packet[kIcmpHeader] = {};
  packet[0] = v6 ? kEchoRequest6 : kEchoRequest4;
  packet[4] = static_cast<uint8_t>(id >> 8);
  packet[5] = static_cast<uint8_t>(id);
  packet[6] = static_cast<uint8_t>(seq >> 8);
  packet[7] = static_cast<uint8_t>(seq);
  if (!v6) {
    // ICMPv6 checksums include a pseudo header; the kernel computes them.
    const uint16_t sum = checksum(packet, sizeof packet);
    packet[2] = static_cast<uint8_t>(sum >> 8);
    packet[3] = static_cast<uint8_t>(sum);
  }
  if (::sendto(fd.get(), packet, sizeof packet, MSG_NOSIGNAL, addr, addrLen) < 0)
    return {IcmpEchoResult::SendFailed, errno};

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  uint8_t buffer[1500];
  for (;;) {
    // Remaining time is recomputed on each pass, so interrupts and foreign datagrams do not
    // stretch the wait beyond timeoutMs.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return {IcmpEchoResult::Timeout, 0};
    pollfd p{fd.get(), POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {IcmpEchoResult::Timeout, 0};
    sockaddr_storage from{};
    socklen_t fromLen = sizeof from;
    const ssize_t got = ::recvfrom(fd.get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return {IcmpEchoResult::Timeout, errno};
    }
    // A raw socket sees every ICMP message of the host: only the peer's counts.
    if (raw) {
      if (v6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(addr);
        const auto* f = reinterpret_cast<const sockaddr_in6*>(&from);
        if (std::memcmp(&a->sin6_addr, &f->sin6_addr, sizeof a->sin6_addr) != 0) continue;
      } else {
        const auto* a = reinterpret_cast<const sockaddr_in*>(addr);
        const auto* f = reinterpret_cast<const sockaddr_in*>(&from);
        if (a->sin_addr.s_addr != f->sin_addr.s_addr) continue;
      }
    }
    // Only raw IPv4 sockets deliver the IP header in front of the ICMP message; the id is checked
    // only on raw sockets.
    if (isIcmpEchoReply(buffer, static_cast<std::size_t>(got), v6, raw && !v6, id, seq, raw))
      return {IcmpEchoResult::Reply, 0};
  }
}

}  // namespace

bool isIcmpEchoReply(const uint8_t* data, std::size_t length, bool ipv6, bool withIpHeader, uint16_t id,
                     uint16_t sequence, bool checkId) noexcept {
  if (data == nullptr) return false;
  std::size_t offset = 0;
  if (withIpHeader) {
    if (length < 20) return false;
    if ((data[0] >> 4) != 4) return false;
    // IHL counts 32-bit words: 0x45 gives 20 bytes, 0x46 gives 24; values below 5 are rejected.
    offset = static_cast<std::size_t>(data[0] & 0x0F) * 4;
    if (offset < 20) return false;
  }
  // The subtraction runs only after length >= offset holds, so a header length past the data
  // cannot underflow it.
  if (length < offset || length - offset < kIcmpHeader) return false;
  const uint8_t* icmp = data + offset;
  if (icmp[0] != (ipv6 ? kEchoReply6 : kEchoReply4) || icmp[1] != 0) return false;
  const uint16_t gotId = static_cast<uint16_t>(icmp[4] << 8 | icmp[5]);
  const uint16_t gotSeq = static_cast<uint16_t>(icmp[6] << 8 | icmp[7]);
  if (checkId && gotId != id) return false;
  return gotSeq == sequence;
}

IcmpEchoStatus icmpEcho(const std::string& host, int timeoutMs) noexcept {
  // A negative timeout becomes 0: the request is still sent, and the wait ends at once as Timeout.
  if (timeoutMs < 0) timeoutMs = 0;
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  if (::inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1)
    return pingAddress(reinterpret_cast<const sockaddr*>(&v4), sizeof v4, timeoutMs);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_RAW;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || list == nullptr)
    return {IcmpEchoResult::Unresolved, 0};
  IcmpEchoStatus status{IcmpEchoResult::Unresolved, 0};
  // IPv6 addresses first, as an IPv6 echo is what a name stands for here.
  for (int pass = 0; pass < 2 && status.result != IcmpEchoResult::Reply; ++pass) {
    for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
      if ((pass == 0) != (ai->ai_family == AF_INET6)) continue;
      if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
      status = pingAddress(ai->ai_addr, ai->ai_addrlen, timeoutMs);
      if (status.result == IcmpEchoResult::Reply) break;
    }
  }
  ::freeaddrinfo(list);
  return status;
}

}  // namespace kr7::platform
