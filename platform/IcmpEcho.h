#pragma once
// ICMP echo ("ping") for IPv4 and IPv6: one echo request without payload,
// TTL/hop limit 255, and a bounded wait for the matching reply.
//
// An unprivileged ICMP datagram socket is used where the kernel allows it
// (net.ipv4.ping_group_range), else a raw socket (needs CAP_NET_RAW).

#include <cstddef>
#include <cstdint>
#include <string>

namespace kr7::platform {

enum class IcmpEchoResult {
  Reply,       // a matching echo reply arrived
  Timeout,     // nothing matching arrived in time
  NoSocket,    // neither a datagram nor a raw ICMP socket could be opened
  Unresolved,  // the name could not be resolved
  SendFailed,  // sendto failed (errno is kept in IcmpEchoStatus::error)
};

struct IcmpEchoStatus {
  IcmpEchoResult result = IcmpEchoResult::Timeout;
  int error = 0;  // errno of the failing call, 0 otherwise
};

// Pings `host`: an IPv4 literal directly, anything else resolved (IPv6 or
// IPv4 addresses, first that answers). Waits at most timeoutMs.
IcmpEchoStatus icmpEcho(const std::string& host, int timeoutMs) noexcept;

// Checks a received datagram for the echo reply with the given id and
// sequence number. `withIpHeader`: the bytes start with an IPv4 header (raw
// IPv4 sockets); `ipv6`: ICMPv6 type numbers. `checkId` false skips the id
// (datagram sockets rewrite it). Never reads beyond `length`.
bool isIcmpEchoReply(const uint8_t* data, std::size_t length, bool ipv6, bool withIpHeader, uint16_t id,
                     uint16_t sequence, bool checkId) noexcept;

}  // namespace kr7::platform
