/*
 * A UDP socket bound to one local port on every address sends each datagram to the remote port
 * through every usable IPv4 interface, and hands received datagrams to a callback from its own
 * thread. open takes the interface list from the provider, binds, enables broadcast and packet
 * info, then publishes socket and list together under m_listMutex before starting the thread.
 * close shuts the socket down to end a pending receive, joins the thread and only then releases
 * the descriptor. The callback is copied under m_cbMutex and called with no lock held.
 */
#include "pduapi/doip/CUDPSocketEx.h"
#include "platform/Datagram.h"
#include "platform/UniqueFd.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "pduapi/core/CLog.h"
#include "pduapi/core/CSocketTrace.h"
#include "platform/NetworkInterfaces.h"

namespace kr7 {

namespace {

// The receive loop rechecks isRunning at least this often after a stop is requested.
constexpr int kRecvPollMs = 200;

std::string ipText(std::uint32_t networkOrder) {
  char buf[INET_ADDRSTRLEN] = {};
  in_addr a{};
  a.s_addr = networkOrder;
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

void traceReceived(int fd, const std::uint8_t* buf, std::size_t size, const platform::ReceivedDatagram& info,
                   ssize_t n) {
  auto& trace = socket_trace::CSocketTrace::get();
  if (!trace.enabled()) return;
  const sockaddr_in* from = info.fromV4();
  trace.recvfromPassed(fd, buf, size, from ? ipText(from->sin_addr.s_addr) : std::string("0.0.0.0"),
                       from ? ntohs(from->sin_port) : 0, n);
}

}  // namespace

CUDPSocketEx::CUDPSocketEx(std::uint16_t localPort, std::uint16_t remotePort, std::string name)
    : m_localPort(localPort), m_remotePort(remotePort), m_name(std::move(name)), m_provider(&systemInterfaces) {}

CUDPSocketEx::~CUDPSocketEx() { close(); }

void CUDPSocketEx::setReceiveCallback(ReceiveCB cb) {
  std::lock_guard lock(m_cbMutex);
  m_callback = std::move(cb);
}

std::vector<UdpInterfaceEntry> CUDPSocketEx::systemInterfaces() {
  std::vector<platform::NetworkInterface> table;
  std::vector<UdpInterfaceEntry> out;
  if (platform::listNetworkInterfaces(table) != 0) return out;
  for (const auto& nic : table) {
    if (!nic.up || nic.loopback) continue;
    for (const auto& a : nic.ipv4) {
      if (a.address.s_addr == htonl(INADDR_LOOPBACK) || a.address.s_addr == htonl(INADDR_ANY)) continue;
      UdpInterfaceEntry e;
      e.ifIndex = nic.index;
      e.address = a.address.s_addr;
      e.mask = a.netmask.s_addr;
      e.broadcast = a.address.s_addr | ~a.netmask.s_addr;
      out.push_back(e);
    }
  }
  // With address any the single entry never matches a destination's subnet in Send, so anySubnet
  // stays false and this entry is always used.
  if (out.size() == 1) {
    // One interface: bind to any and send to the limited broadcast address.
    out[0].address = htonl(INADDR_ANY);
    out[0].broadcast = htonl(INADDR_BROADCAST);
  }
  return out;
}

std::vector<UdpInterfaceEntry> CUDPSocketEx::interfaces() {
  std::lock_guard lock(m_listMutex);
  return m_interfaces;
}

bool CUDPSocketEx::open() {
  // m_opened is set only after the socket is published, so a second open is a no-op.
  if (m_opened.load()) return true;
  std::vector<UdpInterfaceEntry> list = m_provider ? m_provider() : std::vector<UdpInterfaceEntry>{};
  for (const auto& e : list) {
    KLOG_INFO("InitBroadcastAddress Adapter-IP %s, Mask %s, Broadcast %s If:%u", ipText(e.address).c_str(),
              ipText(e.mask).c_str(), ipText(e.broadcast).c_str(), e.ifIndex);
  }
  if (list.empty()) {
    KLOG_ERROR("SockUDP : no network interface found");
    return false;
  }
  // The owned descriptor is closed on every early return below.
  platform::UniqueFd owned(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const int fd = owned.get();
  if (fd < 0) {
    KLOG_SYSERR(LogLevel::Error, errno, "%s: socket(SOCK_DGRAM)", m_name.c_str());
    return false;
  }
  socket_trace::CSocketTrace::get().socketCreated(fd, socket_trace::SocketKind::Udp);
  const int one = 1;
  // A failed SO_REUSEADDR is only logged; opening goes on.
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    KLOG_INFO("setsockopt SO_REUSEADDR WSAGetLastError=%d", errno);
  }
  // Packet info lets receiveDatagram report the arriving interface, copied into ifIndex.
  platform::enablePacketInfo(fd, AF_INET);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(m_localPort);
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  const int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socket_trace::CSocketTrace::get().bindPassed(fd, "0.0.0.0", m_localPort, bound);
  if (bound != 0) {
    KLOG_ERROR("Could not bind to socket ret=%d WSAGetLastError=%d", -1, errno);
    return false;
  }
  if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0) {
    KLOG_ERROR("Could not set sockopt SO_BROADCAST ret=%d", -1);
    return false;
  }
  socklen_t len = sizeof sa;
  // Reads back the bound port, so a local port of 0 yields the port the system chose.
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  {
    std::lock_guard lock(m_listMutex);
    m_interfaces = std::move(list);
    m_socket = std::move(owned);
    m_boundPort = ntohs(sa.sin_port);
  }
  m_opened = true;
  // A failed thread start undoes the open through close.
  if (!startThread()) {
    close();
    return false;
  }
  return true;
}

void CUDPSocketEx::close() {
  m_opened = false;
  // The descriptor is closed only after the join, so it is never closed while the receive loop may
  // still poll it.
  stopRequest();
  {
    std::lock_guard lock(m_listMutex);
    if (m_socket) ::shutdown(m_socket.get(), SHUT_RDWR);
  }
  closeThread();
  std::lock_guard lock(m_listMutex);
  // close is repeatable: after the first call the socket is empty and nothing is traced or closed.
  if (m_socket) socket_trace::CSocketTrace::get().closePassed(m_socket.get(), 0);
  m_socket.reset();
  m_interfaces.clear();
}

bool CUDPSocketEx::Send(const std::uint8_t* bytes, std::size_t count, const std::optional<std::string>& destination) {
  std::lock_guard lock(m_listMutex);
  if (m_interfaces.empty() || !m_socket) {
    KLOG_ERROR("SockUDP : no network interface found");
    return false;
  }
  in_addr dest{};
  const bool haveDest = destination.has_value();
  // The destination must be dotted IPv4 text; anything else fails without sending.
  if (haveDest && inet_pton(AF_INET, destination->c_str(), &dest) != 1) {
    KLOG_ERROR("SockUDP : message to %s NOT sent, no matching interface IP found", printableText(*destination).c_str());
    return false;
  }
  bool anySubnet = false;
  if (haveDest) {
    for (const auto& e : m_interfaces)
      if ((dest.s_addr & e.mask) == (e.address & e.mask)) anySubnet = true;
  }
  bool sent = false;
  for (const auto& e : m_interfaces) {
    const std::uint32_t to = haveDest ? dest.s_addr : e.broadcast;
    const bool use = to == htonl(INADDR_BROADCAST) || !haveDest || !anySubnet || (to & e.mask) == (e.address & e.mask);
    if (!use) continue;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(m_remotePort);
    sa.sin_addr.s_addr = to;
    // The interface and source address of this datagram.
    const ssize_t n = platform::sendDatagramVia(m_socket.get(), bytes, count, sa, e.ifIndex, e.address);
    socket_trace::CSocketTrace::get().sendtoPassed(m_socket.get(), bytes, count, ipText(to), m_remotePort, n);
    const bool ok = n == static_cast<ssize_t>(count);
    KLOG_DEBUG("SockUDP : Broadcasting UDP Message NIC:%s to %s return:%s", ipText(e.address).c_str(),
               ipText(to).c_str(), ok ? "ok" : "fail");
    // Succeeds when at least one interface sent every byte.
    sent = sent || ok;
  }
  if (!sent) {
    KLOG_ERROR("SockUDP : message to %s NOT sent, no matching interface IP found",
               haveDest ? printableText(*destination).c_str() : "broadcast");
  }
  return sent;
}

void CUDPSocketEx::Execute(void*) {
  // d.data points into this buffer, which the next receive overwrites, so the callback sees valid
  // data only during its call.
  std::uint8_t buf[doip::kMaxDatagram];
  while (isRunning()) {
    int fd;
    {
      std::lock_guard lock(m_listMutex);
      fd = m_socket.get();
    }
    // After close has reset the socket the loop ends.
    if (fd < 0) break;
    pollfd p{fd, POLLIN, 0};
    const int pr = ::poll(&p, 1, kRecvPollMs);
    if (pr == 0) continue;
    if (pr < 0) {
      if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    platform::ReceivedDatagram info;
    const ssize_t n = platform::receiveDatagram(fd, buf, sizeof buf, info);
    traceReceived(fd, buf, sizeof buf, info, n);
    if (n < 0) {
      const int err = errno;
      if (err != EINTR && err != EAGAIN && err != ETIMEDOUT) {
        KLOG_TRACE("recvBroadcast: error %d %d: %s", err, err, strerror(err));
      }
      // After an error result the thread pauses, so a lasting error does not spin.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    // A zero-length result after a stop ends the loop; otherwise it is logged and skipped below.
    if (n == 0 && !isRunning()) break;
    UdpDatagram d;
    d.data = buf;
    d.length = static_cast<std::size_t>(n);
    if (const sockaddr_in* from = info.fromV4()) {
      d.sender = doip::IpAddress::fromInAddr(from->sin_addr.s_addr);
      d.senderPort = ntohs(from->sin_port);
    } else {
      d.sender = doip::IpAddress::fromInAddr(0);
    }
    d.ifIndex = info.ifIndex;
    if (n == 0) {
      KLOG_DEBUG("UDP socket probably closed");
      continue;
    }
    KLOG_DEBUG("SockUDP : recvBroadcast:%s socket:%d", d.sender.toString().c_str(), fd);
    ReceiveCB cb;
    {
      std::lock_guard lock(m_cbMutex);
      // Copied so the callback runs without m_cbMutex held.
      cb = m_callback;
    }
    if (cb) cb(d);
  }
}

}  // namespace kr7
