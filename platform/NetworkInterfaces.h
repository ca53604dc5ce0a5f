#pragma once
// The adapter and address table (getifaddrs) and interface change
// notification (rtnetlink). An interface's GUID, LUID and index on Windows
// all map to its index and name here.

#include <netinet/in.h>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/UniqueFd.h"

namespace kr7::platform {

struct Ipv4InterfaceAddress {
  in_addr address{};
  in_addr netmask{};
  uint8_t prefixLength = 0;
  bool hasBroadcast = false;
  in_addr broadcast{};
};

struct Ipv6InterfaceAddress {
  in6_addr address{};
  uint8_t prefixLength = 0;
  uint32_t scopeId = 0;  // the interface index for link-local addresses, else 0
};

struct NetworkInterface {
  std::string name;
  unsigned index = 0;
  unsigned flags = 0;                    // IFF_* bits
  bool up = false;                       // IFF_UP
  bool running = false;                  // IFF_RUNNING (carrier)
  bool loopback = false;                 // IFF_LOOPBACK
  bool multicast = false;                // IFF_MULTICAST
  bool broadcast = false;                // IFF_BROADCAST
  std::vector<uint8_t> hardwareAddress;  // MAC, empty when none
  std::vector<Ipv4InterfaceAddress> ipv4;
  std::vector<Ipv6InterfaceAddress> ipv6;
};

// Reads the table, in interface index order. Returns 0 or an errno value.
int listNetworkInterfaces(std::vector<NetworkInterface>& out) noexcept;

// Index of a named interface, 0 when unknown.
unsigned interfaceIndexFromName(const std::string& name) noexcept;
// Name of an interface index, empty when unknown.
std::string interfaceNameFromIndex(unsigned index);

// Text forms ("192.168.1.2", "fe80::1").
std::string addressText(const in_addr& address);
std::string addressText(const in6_addr& address);

enum class InterfaceChangeKind { LinkAdded, LinkRemoved, LinkChanged, AddressAdded, AddressRemoved };

struct InterfaceChange {
  InterfaceChangeKind kind;
  unsigned index = 0;
  int family = 0;  // AF_INET / AF_INET6 for address changes, else 0
};

// Calls a callback on a thread of its own for every link or address change
// the kernel reports (rtnetlink groups RTMGRP_LINK, RTMGRP_IPV4_IFADDR,
// RTMGRP_IPV6_IFADDR). stop() (also run by the destructor) wakes the thread
// through an eventfd and joins it; it must not be called from the callback.
class InterfaceChangeNotifier {
 public:
  using Callback = std::function<void(const InterfaceChange&)>;

  InterfaceChangeNotifier() = default;
  ~InterfaceChangeNotifier();
  InterfaceChangeNotifier(const InterfaceChangeNotifier&) = delete;
  InterfaceChangeNotifier& operator=(const InterfaceChangeNotifier&) = delete;

  // Opens the netlink socket and starts the thread. Returns 0 or an errno value.
  int start(Callback callback) noexcept;
  void stop() noexcept;
  bool isRunning() const noexcept { return m_thread.joinable(); }

 private:
  void run();

  Callback m_callback;
  platform::UniqueFd m_socket;
  platform::UniqueFd m_wakeFd;
  std::thread m_thread;
};

}  // namespace kr7::platform
