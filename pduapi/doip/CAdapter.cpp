/*
 * Keeps one CAdapter per capture device that has an IPv4 address, each with a capture thread that
 * passes packets to the listener. CAdapterManager::start subscribes to rtnetlink link and address
 * changes and scans once; its thread then rescans after each burst of notifications. A rescan
 * closes adapters that disappeared and asks the listener to open new or still-unopened ones
 * outside its lock. m_mutex guards the adapter maps.
 */
#include "pduapi/doip/CAdapter.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "pduapi/core/CLog.h"
#include "platform/NetworkInterfaces.h"

namespace kr7 {

namespace {
constexpr int kSnapLength = 0xFFFF;
// Bounds how long pcap_next_ex blocks, so the capture loop sees a stop request within about 100 ms
// even with no traffic.
constexpr int kReadTimeoutMs = 100;
// Used for the netlink poll and for the sleep when there is no socket, so a stop is noticed within
// about 200 ms.
constexpr int kManagerPollMs = 200;
}  // namespace

// ---------------------------------------------------------------------------
// CAdapter

CAdapter::CAdapter(WinPcap& pcap, std::string deviceName) : m_pcap(pcap), m_deviceName(std::move(deviceName)) {}

CAdapter::~CAdapter() { Close(); }

void CAdapter::describe(const std::string& description, const std::string& friendlyName,
                        const std::array<std::uint8_t, 6>& mac, std::vector<std::uint32_t> ipv4,
                        std::uint16_t captureIndex) {
  m_description = description;
  m_friendlyName = friendlyName;
  m_mac = mac;
  m_ipv4 = std::move(ipv4);
  m_captureIndex = captureIndex;
}

std::string CAdapter::Open() {
  char error[kPcapErrbufSize] = {};
  // Promiscuous mode off; a null handle leaves the adapter closed, and the manager offers it for
  // opening again on its next rescan.
  m_handle = m_pcap.pcap_open_live(m_deviceName.c_str(), kSnapLength, 0, kReadTimeoutMs, error);
  return m_handle ? std::string() : std::string(error[0] ? error : "unknown error");
}

std::string CAdapter::SetFilter(const std::string& filter) {
  if (!m_handle) return "not open";
  PcapBpfProgram program{};
  if (m_pcap.pcap_compile(m_handle, &program, filter.c_str(), 1, 0) != 0) return m_pcap.pcap_geterr(m_handle);
  const int r = m_pcap.pcap_setfilter(m_handle, &program);
  m_pcap.pcap_freecode(&program);
  return r == 0 ? std::string() : std::string(m_pcap.pcap_geterr(m_handle));
}

bool CAdapter::startCapture(IAdapterListener& listener) {
  m_listener = &listener;
  return startThread();
}

void CAdapter::Close() {
  stopRequest();
  // Wakes a pcap_next_ex that is blocked, so the join below need not wait for the read timeout.
  if (m_handle) m_pcap.pcap_breakloop(m_handle);
  closeThread();
  // The handle is closed only after the capture thread ended, since Execute reads it; the exchange
  // makes a second Close do nothing.
  if (pcap_t* h = m_handle.exchange(nullptr)) m_pcap.pcap_close(h);
}

void CAdapter::Execute(void*) {
  while (isRunning()) {
    PcapPacketHeader* header = nullptr;
    const unsigned char* bytes = nullptr;
    const int r = m_pcap.pcap_next_ex(m_handle, &header, &bytes);
    if (r == 0) continue;  // read timeout
    if (r < 0) break;
    if (header && header->caplen > 0 && m_listener) m_listener->packetReceived(*this, *header, bytes);
  }
  KLOG_DEBUG("[THREAD EXIT] CAdapter::Execute()");
}

// ---------------------------------------------------------------------------
// CAdapterManager

CAdapterManager::CAdapterManager(WinPcap& pcap, IAdapterListener& listener) : m_pcap(pcap), m_listener(listener) {}

CAdapterManager::~CAdapterManager() { stop(); }

bool CAdapterManager::start() {
  m_netlink.reset(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
  if (m_netlink) {
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    sa.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR;
    // Without the netlink socket no change is noticed: Execute only sleeps, and adapters come only
    // from this first rescan or explicit rescan calls.
    if (::bind(m_netlink.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      const int err = errno;
      m_netlink.reset();
      KLOG_ERROR("CAdapterManager::Execute() failure: NotifyAddrChange failed, returned %d", err);
    }
  }
  rescan();
  return startThread();
}

void CAdapterManager::stop() {
  // The manager thread is joined first so no rescan runs while the maps are emptied; adapters are
  // closed outside the lock because each Close joins a capture thread.
  closeThread();
  std::map<std::string, std::shared_ptr<CAdapter>> adapters;
  {
    std::lock_guard lock(m_mutex);
    adapters.swap(m_adapters);
    m_byIndex.clear();
  }
  for (auto& [name, a] : adapters) a->Close();
  m_netlink.reset();
}

std::vector<std::shared_ptr<CAdapter>> CAdapterManager::presentAdapters() {
  std::lock_guard lock(m_mutex);
  std::vector<std::shared_ptr<CAdapter>> out;
  for (const auto& [name, a] : m_adapters) out.push_back(a);
  std::sort(out.begin(), out.end(), [](const auto& x, const auto& y) { return x->captureIndex() < y->captureIndex(); });
  return out;
}

void CAdapterManager::rescan() {
  char error[kPcapErrbufSize] = {};
  PcapInterface* devices = nullptr;
  if (m_pcap.pcap_findalldevs(&devices, error) != 0) {
    KLOG_ERROR("CAdapterManager::Execute() failure: %.219s", error);
    return;
  }
  std::vector<platform::NetworkInterface> table;
  (void)platform::listNetworkInterfaces(table);
  std::vector<std::shared_ptr<CAdapter>> toOpen;
  {
    std::lock_guard lock(m_mutex);
    std::map<std::string, std::shared_ptr<CAdapter>> present;
    // Only devices passing the IPv4 and name check count, in the library's order: with eth0
    // (IPv4), tun0 (none) and lo (IPv4), eth0 gets 0 and lo 1.
    std::uint16_t index = 0;
    for (PcapInterface* d = devices; d != nullptr; d = d->next) {
      std::vector<std::uint32_t> ipv4;
      for (PcapAddress* a = d->addresses; a != nullptr; a = a->next)
        if (a->addr && a->addr->sa_family == AF_INET)
          ipv4.push_back(reinterpret_cast<const sockaddr_in*>(a->addr)->sin_addr.s_addr);
      if (ipv4.empty() || d->name == nullptr) continue;
      const std::string name = d->name;
      std::array<std::uint8_t, 6> mac{};
      bool loopback = false;
      for (const auto& nic : table) {
        if (nic.name != name) continue;
        loopback = nic.loopback;
        // A hardware address of any length but six bytes leaves the MAC all zero.
        if (nic.hardwareAddress.size() == mac.size())
          std::copy(nic.hardwareAddress.begin(), nic.hardwareAddress.end(), mac.begin());
      }
      std::string description = d->description ? d->description : (loopback ? "Loopback interface" : "Unknown");
      std::string friendly = loopback && !d->description ? "loopback" : name;
      auto it = m_adapters.find(name);
      std::shared_ptr<CAdapter> adapter =
          it != m_adapters.end() ? it->second : std::make_shared<CAdapter>(m_pcap, name);
      // An open adapter keeps the description and capture index it was opened with, so its channel
      // number and pcap file name stay fixed while it captures.
      if (!adapter->isOpen()) adapter->describe(description, friendly, mac, ipv4, index);
      ++index;
      present[name] = adapter;
      // An adapter whose Open failed earlier stays closed and is offered to the listener again on
      // every rescan.
      if (!adapter->isOpen()) toOpen.push_back(adapter);
    }
    // Adapters that lost their last IPv4 address are closed.
    for (auto& [name, a] : m_adapters)
      if (!present.count(name)) a->Close();
    m_adapters.swap(present);
    m_byIndex.clear();
    for (const auto& nic : table)
      if (auto it = m_adapters.find(nic.name); it != m_adapters.end()) m_byIndex[nic.index] = it->second;
  }
  m_pcap.pcap_freealldevs(devices);
  // Called after the lock is released and the device list freed, so presentAdapters is not blocked
  // while adapters open.
  for (auto& a : toOpen) m_listener.openAdapter(*a);
}

void CAdapterManager::Execute(void*) {
  char buffer[8192];
  while (isRunning()) {
    if (!m_netlink) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kManagerPollMs));
      continue;
    }
    pollfd p{m_netlink.get(), POLLIN, 0};
    if (::poll(&p, 1, kManagerPollMs) <= 0) continue;
    bool changed = false;
    while (::recv(m_netlink.get(), buffer, sizeof buffer, 0) > 0) changed = true;
    // isRunning is checked again so a stop during the drain skips the rescan.
    if (changed && isRunning()) rescan();
  }
  KLOG_DEBUG("[THREAD EXIT] CAdapterManager::Execute()");
}

}  // namespace kr7
