/*
 * Builds discovery answers from the configuration, with an optional injected fault, and serves
 * them from two threads. The multicast thread polls the IPv4 and IPv6 request sockets and the wake
 * pipe. It parses each request and answers from a fresh socket bound to the receiving interface.
 * The status thread accepts TCP connections one at a time, reads a fixed-size query and replies
 * with the record and items. start calls stop first, so a responder can be restarted; stop wakes
 * both threads, joins them and only then closes the descriptors they poll.
 */
#include "tools/vcisim/discovery/DiscoveryResponder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/DiscoveryProtocol.h"
#include "platform/Datagram.h"
#include "platform/NetworkInterfaces.h"

namespace kr7::vcisim {
namespace {

// Lists the interfaces again on every call and returns the text of the first IPv4 address of the
// interface with that index. Returns empty if listing fails, the index is unknown or the interface
// has no IPv4 address.
std::string ipv4Of(unsigned ifIndex) {
  std::vector<platform::NetworkInterface> interfaces;
  if (platform::listNetworkInterfaces(interfaces) != 0) return {};
  for (const auto& itf : interfaces) {
    if (itf.index == ifIndex && !itf.ipv4.empty()) return platform::addressText(itf.ipv4.front().address);
  }
  return {};
}

}  // namespace

// Only these exact lowercase names match; on any other text it returns false and leaves out
// unchanged.
bool parseDiscoveryFault(const std::string& text, DiscoveryFault& out) {
  static const std::pair<const char*, DiscoveryFault> kNames[] = {
      {"none", DiscoveryFault::None},
      {"short-record", DiscoveryFault::ShortRecord},
      {"length-outside", DiscoveryFault::LengthOutside},
      {"bad-item-chain", DiscoveryFault::BadItemChain},
      {"wrong-id", DiscoveryFault::WrongId},
      {"empty", DiscoveryFault::Empty},
  };
  for (const auto& [name, fault] : kNames) {
    if (text == name) {
      out = fault;
      return true;
    }
  }
  return false;
}

// szAddrIPV4 takes reportedIpv4 when it is set, else ownIpv4. The busy callback is consulted only
// when one is set, and it overrides just the first status character: "0040" with busy true becomes
// "1040".
DeviceRecord DiscoveryResponder::makeRecord(const std::string& ownIpv4) const {
  DeviceRecord r = makeDeviceRecord();
  setField(r.szAddrIPV4, m_config.reportedIpv4.empty() ? ownIpv4 : m_config.reportedIpv4);
  setField(r.szStatus, m_config.status);
  if (m_config.busy && m_config.busy()) r.szStatus[0] = '1';
  setField(r.szSerialNumber, m_config.serial);
  setField(r.szClip, m_config.clip);
  setField(r.szAlias, m_config.alias);
  setField(r.szHostAddrIPV4, m_config.hostAddrIpv4);
  setField(r.szHostAddrIPV6, m_config.hostAddrIpv6);
  setField(r.szHostAlias, m_config.hostAlias);
  // The reserved text is copied raw into the gap before the pairing id, truncated so the last byte
  // of that gap is never written.
  const size_t textRoom = kPairingIdOffset - kReservedTextOffset - 1;
  std::memcpy(reinterpret_cast<uint8_t*>(&r) + kReservedTextOffset, m_config.reservedText.data(),
              std::min(m_config.reservedText.size(), textRoom));
  // The pairing id is likewise truncated to one byte less than its field.
  std::memcpy(reinterpret_cast<uint8_t*>(&r) + kPairingIdOffset, m_config.pairingId.data(),
              std::min(m_config.pairingId.size(), kPairingIdSize - 1));
  return r;
}

// Each item gets a 12-byte opaque tag: 'S', 'I', 'M', zeros, and a last byte equal to the payload
// index, which wraps after 255. With no payloads the result is empty.
std::vector<std::vector<uint8_t>> DiscoveryResponder::makeItems() const {
  std::vector<std::vector<uint8_t>> items;
  uint8_t opaque[12] = {'S', 'I', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 0};
  for (size_t i = 0; i < m_config.itemPayloads.size(); ++i) {
    opaque[11] = static_cast<uint8_t>(i);
    items.push_back(makeDeviceItem(opaque, m_config.itemPayloads[i]));
  }
  return items;
}

std::vector<uint8_t> DiscoveryResponder::makeAnswer(const std::string& ownIpv4) const {
  const DeviceRecord record = makeRecord(ownIpv4);
  // Version 1 converts the record to the old layout and carries no items; any other value builds
  // the newer datagram with items.
  std::vector<uint8_t> out = m_config.recordVersion == 1 ? buildResponseDatagramV1(recordToV1(record))
                                                         : buildResponseDatagram(record, makeItems());
  switch (m_config.fault) {
    case DiscoveryFault::None:
      break;
    case DiscoveryFault::ShortRecord:
      // The datagram is cut to 200 bytes and its leading big-endian length is rewritten to match,
      // so the length agrees with the data but the record is too short.
      out.resize(200);
      storeBe32(out.data(), 200);
      break;
    case DiscoveryFault::LengthOutside:
      // The length field claims 1000 bytes more than are sent.
      storeBe32(out.data(), static_cast<uint32_t>(out.size() + 1000));
      break;
    case DiscoveryFault::BadItemChain:
      // This fault needs an item header after the record. A version 1 answer or one without items
      // is rebuilt as a newer datagram with the single item "x", so this fault always yields the
      // newer format.
      if (out.size() < kDeviceRecordSize + kDeviceItemHeaderSize) {
        out = buildResponseDatagram(record, {makeDeviceItem({}, "x")});
      }
      // First item claims far more data than the datagram holds.
      storeBe32(out.data() + kDeviceRecordSize, 0x7FFFFFF0u);
      // A second 32-bit field, 20 bytes into the first item, is also set far beyond the datagram.
      storeBe32(out.data() + kDeviceRecordSize + 20, 0x7FFFFFDCu);
      break;
    case DiscoveryFault::WrongId:
      // Overwrites the 7 bytes at offset 4 that hold the identifier, leaving the length field
      // intact.
      std::memcpy(out.data() + 4, "KR7XXXX", 7);
      break;
    case DiscoveryFault::Empty:
      out.clear();
      break;
  }
  return out;
}

int DiscoveryResponder::start(const DiscoveryResponderConfig& config) {
  // Stopping first closes any earlier sockets and joins earlier threads before the configuration
  // is replaced.
  stop();
  m_config = config;
  int wake[2];
  // The pipe is non-blocking, so the single wake byte written by stop cannot block.
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return errno;
  m_wake[0].reset(wake[0]);
  m_wake[1].reset(wake[1]);
  std::vector<platform::NetworkInterface> interfaces;
  // The result is ignored: if listing fails, the sockets are still bound but join no groups.
  platform::listNetworkInterfaces(interfaces);
  const int one = 1;
  const int zero = 0;
  if (m_config.answerIpv4) {
    m_v4.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(kDiscoveryPort);
    ::setsockopt(m_v4.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // An IPv4 setup failure is fatal: everything opened so far is closed and errno is returned.
    if (!m_v4 || ::bind(m_v4.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
      const int err = errno;
      stop();
      return err;
    }
    platform::enablePacketInfo(m_v4.get(), AF_INET);
    ::setsockopt(m_v4.get(), IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof zero);
    for (const auto& itf : interfaces) {
      // Joins the request group on each non-loopback interface that has an IPv4 address; a failed
      // join is ignored.
      if (itf.loopback || itf.ipv4.empty()) continue;
      ip_mreqn mreq{};
      inet_pton(AF_INET, kRequestGroupV4, &mreq.imr_multiaddr);
      mreq.imr_ifindex = static_cast<int>(itf.index);
      ::setsockopt(m_v4.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq);
    }
  }
  if (m_config.answerIpv6) {
    m_v6.reset(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_port = htons(kDiscoveryPort);
    ::setsockopt(m_v6.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    ::setsockopt(m_v6.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // An IPv6 failure is not fatal: the socket is dropped and only IPv4 is answered, because poll
    // skips a negative descriptor.
    if (m_v6.valid() && ::bind(m_v6.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0) {
      platform::enablePacketInfo(m_v6.get(), AF_INET6);
      for (const auto& itf : interfaces) {
        // IPv6 joins depend on the multicast flag, not on the interface having an address.
        if (itf.loopback || !itf.multicast) continue;
        ipv6_mreq mreq{};
        inet_pton(AF_INET6, kRequestGroupV6, &mreq.ipv6mr_multiaddr);
        mreq.ipv6mr_interface = itf.index;
        ::setsockopt(m_v6.get(), IPPROTO_IPV6, IPV6_JOIN_GROUP, &mreq, sizeof mreq);
      }
    } else {
      m_v6.reset();
    }
  }
  if (m_config.statusServer) {
    m_listen.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kDiscoveryPort);
    // If inet_pton rejects the text, sin_addr stays zero, which means all addresses.
    if (!m_config.statusBindAddress.empty()) inet_pton(AF_INET, m_config.statusBindAddress.c_str(), &addr.sin_addr);
    ::setsockopt(m_listen.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (!m_listen || ::bind(m_listen.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(m_listen.get(), 8) != 0) {
      const int err = errno;
      stop();
      return err;
    }
  }
  // m_run is set before the threads start, so their loops do not exit at once.
  m_run = true;
  m_multicastThread = std::thread(&DiscoveryResponder::runMulticast, this);
  if (m_listen.valid()) m_statusThread = std::thread(&DiscoveryResponder::runStatusServer, this);
  return 0;
}

void DiscoveryResponder::stop() {
  // The wake byte makes a blocked poll return immediately instead of after its 500 ms timeout.
  m_run = false;
  if (m_wake[1].valid()) {
    const char c = 'x';
    (void)::write(m_wake[1].get(), &c, 1);
  }
  if (m_multicastThread.joinable()) m_multicastThread.join();
  if (m_statusThread.joinable()) m_statusThread.join();
  m_v4.reset();
  m_v6.reset();
  m_listen.reset();
  m_wake[0].reset();
  m_wake[1].reset();
}

// Uses a new socket per answer. Turning loopback off keeps this host from hearing its own answer,
// and the interface option sends it out of the interface the request came in on. m_answers counts
// only successful sends.
void DiscoveryResponder::answer(int family, unsigned ifIndex, const std::string& ownIpv4) {
  const std::vector<uint8_t> datagram = makeAnswer(ownIpv4);
  if (family == AF_INET) {
    const platform::UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const int s = socket.get();
    if (s < 0) return;
    ip_mreqn itf{};
    itf.imr_ifindex = static_cast<int>(ifIndex);
    const unsigned char loop = 0;
    ::setsockopt(s, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
    ::setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &itf, sizeof itf);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kDiscoveryPort);
    inet_pton(AF_INET, kResponseGroupV4, &to.sin_addr);
    if (::sendto(s, datagram.data(), datagram.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
                 sizeof to) >= 0) {
      ++m_answers;
    }
  } else {
    const platform::UniqueFd socket(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const int s = socket.get();
    if (s < 0) return;
    const int loop = 0;
    ::setsockopt(s, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &loop, sizeof loop);
    ::setsockopt(s, IPPROTO_IPV6, IPV6_MULTICAST_IF, &ifIndex, sizeof ifIndex);
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(kDiscoveryPort);
    inet_pton(AF_INET6, kResponseGroupV6, &to.sin6_addr);
    if (::sendto(s, datagram.data(), datagram.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
                 sizeof to) >= 0) {
      ++m_answers;
    }
  }
}

void DiscoveryResponder::runMulticast() {
  // One byte larger than kMaxDatagramSize, so an oversized datagram yields a length above the
  // maximum instead of fitting exactly.
  std::vector<uint8_t> buffer(kMaxDatagramSize + 1);
  while (m_run.load()) {
    pollfd fds[3] = {{m_wake[0].get(), POLLIN, 0}, {m_v4.get(), POLLIN, 0}, {m_v6.get(), POLLIN, 0}};
    const int r = ::poll(fds, 3, 500);
    if (r <= 0) continue;
    // Any event on the wake pipe ends the loop, even if requests are pending.
    if (fds[0].revents) break;
    for (int i = 1; i < 3; ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      platform::ReceivedDatagram info;
      const ssize_t n = platform::receiveDatagram(fds[i].fd, buffer.data(), buffer.size(), info);
      if (n <= 0) continue;
      const unsigned ifIndex = info.ifIndex;
      DiscoveryRequest request;
      // Index 0 means packet info named no interface. Such datagrams, like unparsable ones, are
      // dropped without being counted.
      if (ifIndex == 0 || !parseDiscoveryRequest(buffer.data(), static_cast<size_t>(n), request)) continue;
      ++m_requests;
      if (m_silent.load()) continue;
      // Slot 1 holds the IPv4 socket and slot 2 the IPv6 one. Answers sent over IPv6 still report
      // the interface's IPv4 address.
      answer(i == 1 ? AF_INET : AF_INET6, ifIndex, ipv4Of(ifIndex));
    }
  }
}

// Reads until at least kStatusQuerySize bytes have arrived, waiting up to 2 s per read. A timeout,
// close or error drops the connection without a reply, and any surplus bytes are passed to the
// parser.
void DiscoveryResponder::serveConnection(int fd) {
  std::vector<uint8_t> query;
  uint8_t chunk[512];
  while (query.size() < kStatusQuerySize) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) return;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return;
    query.insert(query.end(), chunk, chunk + n);
  }
  std::string id;
  if (!parseStatusQuery(query.data(), query.size(), id)) return;
  ++m_queries;
  if (m_silent.load()) return;
  sockaddr_in local{};
  socklen_t len = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  char own[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &local.sin_addr, own, sizeof own);
  const std::vector<uint8_t> reply = buildStatusReply(makeRecord(own), makeItems());
  (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
  // Let the host read and close first.
  pollfd p{fd, POLLIN, 0};
  ::poll(&p, 1, 2000);
}

// Connections are served in turn on this thread, so a slow client delays the next accept by up to
// the read timeouts.
void DiscoveryResponder::runStatusServer() {
  while (m_run.load()) {
    pollfd fds[2] = {{m_wake[0].get(), POLLIN, 0}, {m_listen.get(), POLLIN, 0}};
    const int r = ::poll(fds, 2, 500);
    if (r <= 0) continue;
    if (fds[0].revents) break;
    const platform::UniqueFd client(::accept4(m_listen.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client) continue;
    serveConnection(client.get());
    ::shutdown(client.get(), SHUT_RDWR);
  }
}

}  // namespace kr7::vcisim
