/*
 * Builds the interface table from getifaddrs and reports interface changes from rtnetlink on a
 * background thread. listNetworkInterfaces merges link-layer, IPv4 and IPv6 entries into one
 * record per name, then derives the boolean flags and sorts by index.
 * InterfaceChangeNotifier::start() opens a non-blocking netlink socket and an eventfd before
 * starting run(). run() polls both and turns kernel link and address messages into InterfaceChange
 * values for the callback. It ends when stop() writes to the eventfd.
 */
#include "platform/NetworkInterfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>

namespace kr7::platform {

namespace {

uint8_t prefixOf(const uint8_t* mask, size_t bytes) {
  uint8_t bits = 0;
  for (size_t i = 0; i < bytes; ++i) {
    uint8_t b = mask[i];
    while (b & 0x80) {
      ++bits;
      b = static_cast<uint8_t>(b << 1);
    }
    if (mask[i] != 0xff) break;
  }
  return bits;
}

}  // namespace

int listNetworkInterfaces(std::vector<NetworkInterface>& out) noexcept {
  try {
    out.clear();
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return errno;
    std::map<std::string, NetworkInterface> byName;
    for (ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
      if (ifa->ifa_name == nullptr) continue;
      // A labelled IPv4 address ("eth0:1") belongs to its interface.
      std::string name(ifa->ifa_name);
      // When there is no ':', find returns npos and substr keeps the whole name.
      name = name.substr(0, name.find(':'));
      // The map creates the record the first time a name is seen and keeps the records ordered by
      // name.
      NetworkInterface& nif = byName[name];
      if (nif.name.empty()) {
        nif.name = name;
        nif.index = ::if_nametoindex(name.c_str());
      }
      // Every entry overwrites the flags, so the last one read counts.
      nif.flags = ifa->ifa_flags;
      if (ifa->ifa_addr == nullptr) continue;
      switch (ifa->ifa_addr->sa_family) {
        case AF_PACKET: {
          const auto* ll = reinterpret_cast<const sockaddr_ll*>(ifa->ifa_addr);
          const size_t n = std::min<size_t>(ll->sll_halen, sizeof ll->sll_addr);
          const bool allZero = std::all_of(ll->sll_addr, ll->sll_addr + n, [](uint8_t b) { return b == 0; });
          // An all-zero link address leaves hardwareAddress empty.
          if (!allZero) nif.hardwareAddress.assign(ll->sll_addr, ll->sll_addr + n);
          // The packet entry's index replaces the one looked up by name.
          if (ll->sll_ifindex > 0) nif.index = static_cast<unsigned>(ll->sll_ifindex);
          break;
        }
        case AF_INET: {
          Ipv4InterfaceAddress a;
          a.address = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr;
          if (ifa->ifa_netmask != nullptr) {
            a.netmask = reinterpret_cast<const sockaddr_in*>(ifa->ifa_netmask)->sin_addr;
            // The netmask is in network byte order, so its bytes run from the most significant.
            a.prefixLength = prefixOf(reinterpret_cast<const uint8_t*>(&a.netmask), 4);
          }
          if ((ifa->ifa_flags & IFF_BROADCAST) != 0 && ifa->ifa_broadaddr != nullptr &&
              ifa->ifa_broadaddr->sa_family == AF_INET) {
            a.hasBroadcast = true;
            a.broadcast = reinterpret_cast<const sockaddr_in*>(ifa->ifa_broadaddr)->sin_addr;
          }
          nif.ipv4.push_back(a);
          break;
        }
        case AF_INET6: {
          Ipv6InterfaceAddress a;
          const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr);
          a.address = sin6->sin6_addr;
          a.scopeId = sin6->sin6_scope_id;
          if (ifa->ifa_netmask != nullptr)
            a.prefixLength = prefixOf(reinterpret_cast<const sockaddr_in6*>(ifa->ifa_netmask)->sin6_addr.s6_addr, 16);
          nif.ipv6.push_back(a);
          break;
        }
        default:
          break;
      }
    }
    ::freeifaddrs(list);
    for (auto& [name, nif] : byName) {
      nif.up = (nif.flags & IFF_UP) != 0;
      nif.running = (nif.flags & IFF_RUNNING) != 0;
      nif.loopback = (nif.flags & IFF_LOOPBACK) != 0;
      nif.multicast = (nif.flags & IFF_MULTICAST) != 0;
      nif.broadcast = (nif.flags & IFF_BROADCAST) != 0;
      out.push_back(std::move(nif));
    }
    // std::sort is not stable, so interfaces with equal indexes, such as 0 after a failed lookup,
    // come out in no set order.
    std::sort(out.begin(), out.end(),
              [](const NetworkInterface& a, const NetworkInterface& b) { return a.index < b.index; });
    return 0;
  } catch (...) {
    return ENOMEM;
  }
}

unsigned interfaceIndexFromName(const std::string& name) noexcept {
  // A name of IF_NAMESIZE bytes or more cannot fit with its NUL, so it gives 0 without a lookup.
  return name.empty() || name.size() >= IF_NAMESIZE ? 0 : ::if_nametoindex(name.c_str());
}

std::string interfaceNameFromIndex(unsigned index) {
  char buf[IF_NAMESIZE] = {};
  if (index == 0 || ::if_indextoname(index, buf) == nullptr) return {};
  return buf;
}

std::string addressText(const in_addr& address) {
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address, buf, sizeof buf);
  // If inet_ntop fails, the zeroed buffer yields an empty string.
  return buf;
}

std::string addressText(const in6_addr& address) {
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, &address, buf, sizeof buf);
  return buf;
}

InterfaceChangeNotifier::~InterfaceChangeNotifier() { stop(); }

int InterfaceChangeNotifier::start(Callback callback) noexcept {
  // Returns EALREADY while a thread is running, and EINVAL for an empty callback.
  if (m_thread.joinable()) return EALREADY;
  if (!callback) return EINVAL;
  m_socket.reset(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
  if (!m_socket) return errno;
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  int err = 0;
  if (::bind(m_socket.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) err = errno;
  if (err == 0) {
    m_wakeFd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!m_wakeFd) err = errno;
  }
  if (err == 0) {
    try {
      m_callback = std::move(callback);
      m_thread = std::thread([this] { run(); });
    } catch (...) {
      err = EAGAIN;
    }
  }
  // Both descriptors are closed on any failure, so a later start() begins afresh.
  if (err != 0) {
    m_socket.reset();
    m_wakeFd.reset();
  }
  return err;
}

void InterfaceChangeNotifier::stop() noexcept {
  if (!m_thread.joinable()) return;
  const uint64_t one = 1;
  // The eventfd write wakes the poll in run(), which returns on seeing it.
  ssize_t ignored = ::write(m_wakeFd.get(), &one, sizeof one);
  (void)ignored;
  if (m_thread.get_id() == std::this_thread::get_id())
    return;  // called from the callback: the thread ends after it, the destructor joins
  // The descriptors are closed only after the join, since run() uses them until it returns.
  m_thread.join();
  m_socket.reset();
  m_wakeFd.reset();
}

void InterfaceChangeNotifier::run() {
  alignas(nlmsghdr) char buf[16384];
  // RTM_NEWLINK serves both a new link and a changed one: tell them apart
  // by the indexes seen so far.
  std::set<unsigned> known;
  if (struct if_nameindex* names = ::if_nameindex()) {
    for (struct if_nameindex* p = names; p->if_index != 0; ++p) known.insert(p->if_index);
    ::if_freenameindex(names);
  }
  for (;;) {
    pollfd fds[2] = {{m_socket.get(), POLLIN, 0}, {m_wakeFd.get(), POLLIN, 0}};
    // The one-second timeout only repeats the loop; the eventfd does the actual waking.
    int rc = ::poll(fds, 2, 1000);
    // A poll error other than EINTR ends the thread. m_thread stays joinable until stop().
    if (rc < 0 && errno != EINTR) return;
    // A pending wake ends the thread before any more messages are read.
    if (fds[1].revents != 0) return;
    if (rc <= 0 || (fds[0].revents & POLLIN) == 0) continue;
    for (;;) {
      sockaddr_nl from{};
      socklen_t fromLen = sizeof from;
      ssize_t n = ::recvfrom(m_socket.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n < 0) {
        if (errno == ENOBUFS) {
          // Messages were lost: tell the caller something changed.
          InterfaceChange change{InterfaceChangeKind::LinkChanged, 0, 0};
          try {
            // Exceptions from the callback are swallowed so that they never end the thread.
            m_callback(change);
          } catch (...) {
          }
          continue;
        }
        break;  // EAGAIN: drained
      }
      if (fromLen != sizeof from || from.nl_pid != 0) continue;  // only the kernel's messages count
      size_t len = static_cast<size_t>(n);
      // NLMSG_NEXT lowers len by each message it passes, and NLMSG_OK stops at a truncated
      // remainder.
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
        InterfaceChange change{InterfaceChangeKind::LinkChanged, 0, 0};
        switch (h->nlmsg_type) {
          case RTM_NEWLINK:
          case RTM_DELLINK: {
            // Inside this switch, continue skips to the next netlink message.
            if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) continue;
            const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
            change.index = info->ifi_index > 0 ? static_cast<unsigned>(info->ifi_index) : 0;
            if (h->nlmsg_type == RTM_DELLINK) {
              change.kind = InterfaceChangeKind::LinkRemoved;
              known.erase(change.index);
            } else {
              // An index inserted for the first time counts as added. Later messages for it count
              // as changed, until RTM_DELLINK erases it.
              change.kind =
                  known.insert(change.index).second ? InterfaceChangeKind::LinkAdded : InterfaceChangeKind::LinkChanged;
            }
            break;
          }
          case RTM_NEWADDR:
          case RTM_DELADDR: {
            if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) continue;
            const auto* info = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
            change.kind =
                h->nlmsg_type == RTM_DELADDR ? InterfaceChangeKind::AddressRemoved : InterfaceChangeKind::AddressAdded;
            change.index = info->ifa_index;
            change.family = info->ifa_family;
            break;
          }
          default:
            continue;
        }
        try {
          m_callback(change);
        } catch (...) {
        }
      }
    }
  }
}

}  // namespace kr7::platform
