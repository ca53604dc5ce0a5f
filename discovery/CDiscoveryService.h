#pragma once
// ThreadServiceMain: starts the lists, the static-device poller and the
// exchange, then scans the interfaces every "Time Network Changes" (and at
// once when the kernel reports a change), starting one multicast worker per
// usable IPv4 address and IPv6 interface and stopping those whose interface
// went away.

#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "discovery/CDeviceByHostName.h"
#include "discovery/CExchange.h"
#include "discovery/CItemList.h"
#include "discovery/CMulticastWorker.h"
#include "discovery/CResponseList.h"
#include "platform/NetworkInterfaces.h"

namespace kr7::discovery {

// One row of the IPv4 address table.
struct Ipv4Row {
  in_addr address{};
  in_addr netmask{};
  unsigned ifIndex = 0;
  bool primary = true;
  bool operator==(const Ipv4Row& o) const {
    return address.s_addr == o.address.s_addr && netmask.s_addr == o.netmask.s_addr && ifIndex == o.ifIndex &&
           primary == o.primary;
  }
};

// The IPv4 rows, sorted by address; an address in the same network as an
// earlier address of its interface is not primary.
std::vector<Ipv4Row> readIpv4Table(const std::vector<platform::NetworkInterface>& interfaces);
// The IPv6 interface indexes the service serves.
std::vector<unsigned> selectIpv6Interfaces(const std::vector<platform::NetworkInterface>& interfaces);

class CDiscoveryService {
 public:
  CDiscoveryService() = default;
  ~CDiscoveryService() { stop(); }
  CDiscoveryService(const CDiscoveryService&) = delete;
  CDiscoveryService& operator=(const CDiscoveryService&) = delete;

  bool start();
  // Clears the run flag and waits for ThreadServiceMain to end.
  void stop();
  unsigned long threadId() const { return m_tid.load(); }

 private:
  void run();
  void scanIpv4(bool firstPass);
  void scanIpv6();
  void stopAll();
  bool wait(uint32_t ms);

  std::unique_ptr<CResponseList> m_responses;
  std::unique_ptr<CItemList> m_items;
  DiscoverySettings m_settings;
  std::vector<Ipv4Row> m_ipv4Snapshot;
  std::vector<unsigned> m_ipv6Set;
  std::mutex m_v4Lock;
  std::map<uint32_t, std::unique_ptr<CMulticastWorker>> m_v4Workers;  // by address
  std::mutex m_v6Lock;
  std::map<unsigned, std::unique_ptr<CMulticastWorker>> m_v6Workers;  // by interface index
  std::atomic<bool> m_run{false};
  std::atomic<bool> m_changed{false};
  std::atomic<unsigned long> m_tid{0};
  std::mutex m_waitLock;
  std::condition_variable m_wake;
  std::thread m_thread;
};

}  // namespace kr7::discovery
