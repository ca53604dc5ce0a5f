/*
 * Runs the service's main thread: run() builds the response and item lists, the static-device
 * poller and the exchange, then loops until stop() clears m_run. Each pass waits on m_wake for the
 * configured network-change interval, or less when the kernel reports an interface change. It then
 * lists the interfaces and compares the IPv6 interface set with m_ipv6Set and the IPv4 table with
 * m_ipv4Snapshot, stopping and starting CMulticastWorker objects to match. Workers are moved out
 * of their map under m_v4Lock or m_v6Lock and stopped only after the lock is released. On exit the
 * workers stop first, then the exchange, the poller and the lists.
 */
#include "discovery/CDiscoveryService.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <algorithm>
#include <cstring>

#include "discovery/CIntervalTimer.h"
#include "discovery/ServiceOutput.h"
#include "platform/Registry.h"
#include "platform/ThreadId.h"

namespace kr7::discovery {
namespace {

using platform::EventType;

// A function-local static, so every log call shares one event source, built on first use.
platform::EventLog& serviceSource() {
  static platform::EventLog source;
  return source;
}

void serviceLog(EventType type, const std::string& text) { logEvent(serviceSource(), type, text); }

// Event-log text and a separate debug line.
void serviceLog2(const std::string& eventText, const std::string& debugText) {
  serviceSource().report(EventType::Information, 0, kEventId, eventText);
  serviceDebug().write(debugText);
}

std::string dotted(in_addr a) {
  const auto* b = reinterpret_cast<const uint8_t*>(&a);
  char text[20];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return text;
}

}  // namespace

std::vector<Ipv4Row> readIpv4Table(const std::vector<platform::NetworkInterface>& interfaces) {
  std::vector<Ipv4Row> rows;
  for (const auto& itf : interfaces) {
    if (!itf.up) continue;
    for (size_t i = 0; i < itf.ipv4.size(); ++i) {
      Ipv4Row row;
      row.address = itf.ipv4[i].address;
      row.netmask = itf.ipv4[i].netmask;
      row.ifIndex = itf.index;
      for (size_t j = 0; j < i; ++j) {
        const auto& earlier = itf.ipv4[j];
        if (earlier.netmask.s_addr == row.netmask.s_addr &&
            (earlier.address.s_addr & earlier.netmask.s_addr) == (row.address.s_addr & row.netmask.s_addr)) {
          row.primary = false;
        }
      }
      rows.push_back(row);
    }
  }
  std::sort(rows.begin(), rows.end(),
            [](const Ipv4Row& a, const Ipv4Row& b) { return ntohl(a.address.s_addr) < ntohl(b.address.s_addr); });
  return rows;
}

// Keeps only interfaces that are up, running, multicast-capable, not loopback and holding at least
// one IPv6 address. The result is sorted because run() feeds it and m_ipv6Set to
// std::set_difference, which needs sorted ranges.
std::vector<unsigned> selectIpv6Interfaces(const std::vector<platform::NetworkInterface>& interfaces) {
  std::vector<unsigned> out;
  for (const auto& itf : interfaces) {
    if (!itf.up || !itf.running || !itf.multicast || itf.loopback || itf.ipv6.empty()) continue;
    serviceDebug().writef("Ipv6IfIndex (IPv6 interface): %u Flags:%x Stat:%u\n", itf.index, itf.flags, 1u);
    out.push_back(itf.index);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Calling start() again while the thread exists does nothing. m_run is set before the thread
// starts so its loop sees true; if creating the thread throws, the flag is cleared and false is
// returned.
bool CDiscoveryService::start() {
  if (m_thread.joinable()) return true;
  try {
    m_run = true;
    m_thread = std::thread(&CDiscoveryService::run, this);
    return true;
  } catch (...) {
    m_run = false;
    return false;
  }
}

// m_run is cleared under m_waitLock, so wait() cannot test its predicate between the store and the
// notify and then sleep through the wakeup.
void CDiscoveryService::stop() {
  {
    std::lock_guard<std::mutex> lock(m_waitLock);
    m_run = false;
  }
  m_wake.notify_all();
  if (m_thread.joinable()) m_thread.join();
}

// Returns early on stop or on an interface change. m_changed is cleared either way, so one change
// causes one immediate scan. The result is false once stopping, which ends run()'s loop.
bool CDiscoveryService::wait(uint32_t ms) {
  std::unique_lock<std::mutex> lock(m_waitLock);
  m_wake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return !m_run.load() || m_changed.load(); });
  m_changed = false;
  return m_run.load();
}

void CDiscoveryService::run() {
  m_tid = platform::currentThreadId();
  if (serviceSource().registerSource(kServiceSource)) serviceLog(EventType::Information, "Application started!");
  // A settings read failure is only logged; the loop still runs with whatever m_settings holds.
  if (!readDiscoverySettings(m_settings)) serviceLog(EventType::Error, "Registry RetrieveValues() failed");
  // The lists are created before the poller and the exchange, which keep references to them. They
  // are stopped only after both have stopped.
  m_responses = std::make_unique<CResponseList>(m_settings.timeResponseValid);
  if (!m_responses->start()) serviceLog(EventType::Error, "ResponseList Start() failed");
  m_items = std::make_unique<CItemList>(m_settings.timeResponseValid);
  if (!m_items->start()) serviceLog(EventType::Error, "ItemList Start() failed");
  CDeviceByHostName statics(*m_responses, *m_items);
  if (!statics.start()) serviceLog(EventType::Error, "DeviceByHostName Start() failed");
  CExchange exchange(*m_responses, *m_items);
  if (!exchange.start()) serviceLog(EventType::Error, "Exchange Start() failed");
  serviceLog(m_run.load() ? EventType::Information : EventType::Error,
             m_run.load() ? "Service loop entry" : "Service loop RUN-VARIABLE FALSE");

  // Interface changes reported by the kernel start a scan at once.
  platform::InterfaceChangeNotifier notifier;
  // The callback runs on the notifier's thread and uses the same lock-then-notify order as stop().
  notifier.start([this](const platform::InterfaceChange&) {
    {
      std::lock_guard<std::mutex> lock(m_waitLock);
      m_changed = true;
    }
    m_wake.notify_all();
  });
  // Re-reads the debug-view switch at most every 10 s, and never in the timer's first second.
  CIntervalTimer refresh(10000);
  bool first = true;
  while (m_run.load()) {
    if (refresh.poll()) {
      serviceDebug().write("REFRESH REGINFO");
      serviceDebug().setEnabled(readDebugView() != 0);
    }
    // Only a false return from wait(), meaning stop, leaves the loop here.
    if (!wait(m_settings.timeNetworkChanges)) break;
    std::vector<platform::NetworkInterface> interfaces;
    // If listing fails, this pass is skipped, including the IPv4 scan, and the loop waits again.
    if (platform::listNetworkInterfaces(interfaces) != 0) continue;
    if (m_settings.ipv6Active != 0) {
      const auto current = selectIpv6Interfaces(interfaces);
      std::vector<unsigned> added;
      std::vector<unsigned> gone;
      // added is current minus the previous set and gone is the previous set minus current. Both
      // are indexes, for example current {2,5} against previous {2,3} gives added {5} and gone
      // {3}.
      std::set_difference(current.begin(), current.end(), m_ipv6Set.begin(), m_ipv6Set.end(),
                          std::back_inserter(added));
      std::set_difference(m_ipv6Set.begin(), m_ipv6Set.end(), current.begin(), current.end(), std::back_inserter(gone));
      m_ipv6Set = current;
      for (unsigned index : gone) {
        std::unique_ptr<CMulticastWorker> worker;
        {
          std::lock_guard<std::mutex> lock(m_v6Lock);
          auto it = m_v6Workers.find(index);
          // An index without a worker, for example one whose worker failed to start, needs no
          // stop.
          if (it == m_v6Workers.end()) continue;
          worker = std::move(it->second);
          m_v6Workers.erase(it);
        }
        // The thread id is read before stop() so it can still be logged afterwards.
        const unsigned long tid = worker->threadId();
        worker->stop();
        char text[96];
        std::snprintf(text, sizeof text, "Network IPv6 interface: %u shut down !", index);
        char debug[96];
        std::snprintf(debug, sizeof debug, "Network IPv6 interface: %u shut down [0x%08lx]!", index, tid);
        serviceLog2(text, debug);
      }
      for (unsigned index : added) {
        WorkerKey key;
        key.family = 6;
        key.ifIndex = index;
        auto worker = std::make_unique<CMulticastWorker>(key, m_responses.get(), m_items.get());
        // A worker that fails to start is not stored. Its index is already in m_ipv6Set, so it is
        // not retried while the interface stays in the set.
        if (!worker->start()) continue;
        char text[96];
        std::snprintf(text, sizeof text, "Network interface IPv6: %u located !", index);
        char debug[96];
        std::snprintf(debug, sizeof debug, "Network interface IPv6: %u located [0x%08lx]!", index,
                      static_cast<unsigned long>(index));
        serviceLog2(text, debug);
        std::lock_guard<std::mutex> lock(m_v6Lock);
        m_v6Workers[index] = std::move(worker);
      }
    }
    // The IPv4 scan runs on every pass whether or not IPv6 is active. first suppresses the change
    // message on the initial pass, when every row is new.
    scanIpv4(first);
    first = false;
  }
  // The notifier stops first so no callback touches m_wake during shutdown. Workers stop before
  // the lists because they were given the lists' pointers.
  notifier.stop();
  serviceLog(EventType::Warning, "Service loop terminated");
  stopAll();
  exchange.stop();
  serviceDebug().write("Exchange Stop");
  statics.stop();
  serviceDebug().write("DeviceByHostName Stop");
  m_responses->stop();
  serviceDebug().write("ResponseList Stop");
  m_items->stop();
  serviceDebug().write("ItemList Stop");
  serviceLog(EventType::Warning, "Service loop terminated");
  serviceSource().deregisterSource();
}

// Lists the interfaces again instead of reusing run()'s list.
void CDiscoveryService::scanIpv4(bool firstPass) {
  std::vector<platform::NetworkInterface> interfaces;
  if (platform::listNetworkInterfaces(interfaces) != 0) return;
  const std::vector<Ipv4Row> table = readIpv4Table(interfaces);
  // A changed table is adopted as the new snapshot. Otherwise restart requests stored in the
  // registry may shrink the snapshot.
  if (!(table == m_ipv4Snapshot)) {
    if (!firstPass) serviceDebug().write("Network interfaces have been changed!\n");
    m_ipv4Snapshot = table;
  } else {
    // Restart requests: a DWORD 0 named after an address under "Interfaces".
    platform::RegistryKey key;
    if (platform::RegistryKey::open(platform::Hive::LocalMachine, kInterfacesKey, key) != platform::RegStatus::Ok) {
      return;
    }
    std::vector<platform::RegValue> values;
    key.enumValues(values);
    bool removed = false;
    for (const auto& v : values) {
      uint32_t data = 1;
      // Only 4-byte DWORD values with names of at most 100 characters count, and only those
      // holding 0.
      if (v.type != platform::RegType::Dword || v.data.size() != 4 || v.name.size() > 100) continue;
      std::memcpy(&data, v.data.data(), 4);
      if (data != 0) continue;
      const std::string hashes(80, '#');
      serviceDebug().write(hashes + "\n" + hashes + "\n#### Network interface thread for " + v.name +
                           " will be reinitialized!\n" + hashes + "\n" + hashes + "\n");
      in_addr a{};
      if (inet_pton(AF_INET, v.name.c_str(), &a) == 1) {
        auto it = std::find_if(m_ipv4Snapshot.begin(), m_ipv4Snapshot.end(),
                               [&](const Ipv4Row& r) { return r.address.s_addr == a.s_addr; });
        if (it != m_ipv4Snapshot.end()) {
          m_ipv4Snapshot.erase(it);
          removed = true;
        }
      }
      // The value is reset to 1 even when the name does not parse, so each request is handled
      // once.
      key.setDword(v.name, 1);
    }
    // An unchanged table with no removed row leaves the workers as they are.
    if (!removed) return;
  }
  // Workers whose address is gone.
  std::vector<std::unique_ptr<CMulticastWorker>> gone;
  {
    std::lock_guard<std::mutex> lock(m_v4Lock);
    for (auto it = m_v4Workers.begin(); it != m_v4Workers.end();) {
      const bool present = std::any_of(m_ipv4Snapshot.begin(), m_ipv4Snapshot.end(), [&](const Ipv4Row& r) {
        // A worker survives only if a row has both its address and its interface index. An address
        // that moved to another interface stops its old worker, and the loop below starts one for
        // the new index.
        return r.address.s_addr == it->first && r.ifIndex == it->second->key().ifIndex;
      });
      if (present) {
        ++it;
      } else {
        gone.push_back(std::move(it->second));
        it = m_v4Workers.erase(it);
      }
    }
  }
  for (auto& worker : gone) {
    const unsigned long tid = worker->threadId();
    worker->stop();
    const std::string a = dotted(worker->key().address);
    char debug[128];
    std::snprintf(debug, sizeof debug, "Network interface IPv4: %s (%u) switched down [0x%08lx]!", a.c_str(),
                  worker->key().ifIndex, tid);
    serviceLog2("Network interface IPv4: " + a + " switched down !", debug);
    serviceDebug().writef("ThreadList DeleteItem Thread[0x%08lx] end ID = %lu", tid, tid);
  }
  // New workers for the usable rows.
  for (const Ipv4Row& row : m_ipv4Snapshot) {
    if (!row.primary || row.address.s_addr == htonl(INADDR_LOOPBACK)) continue;
    {
      std::lock_guard<std::mutex> lock(m_v4Lock);
      // The lock is held only for the lookup. The worker is built and started unlocked and
      // inserted afterwards.
      if (m_v4Workers.count(row.address.s_addr)) continue;
    }
    WorkerKey key;
    key.family = 4;
    key.address = row.address;
    key.netmask = row.netmask;
    key.ifIndex = row.ifIndex;
    auto worker = std::make_unique<CMulticastWorker>(key, m_responses.get(), m_items.get());
    // A failed start leaves no entry. It is retried only when a later scan gets past the early
    // returns, that is when the table changes or a restart request removes a row.
    if (!worker->start()) continue;
    const std::string a = dotted(row.address);
    char debug[128];
    std::snprintf(debug, sizeof debug, "Network interface IPv4: %s (%u) located [0x%08x]!", a.c_str(), row.ifIndex,
                  row.address.s_addr);
    serviceLog2("Network interface IPv4: " + a + "  located !", debug);
    std::lock_guard<std::mutex> lock(m_v4Lock);
    m_v4Workers[row.address.s_addr] = std::move(worker);
  }
}

void CDiscoveryService::stopAll() {
  // All workers of a family are asked to stop before any of them is waited on, so they wind down
  // together rather than one after another.
  for (int family : {4, 6}) {
    serviceDebug().writef("shut down all multicast IPv%d request threads", family);
    std::vector<std::unique_ptr<CMulticastWorker>> workers;
    if (family == 4) {
      std::lock_guard<std::mutex> lock(m_v4Lock);
      for (auto& [k, w] : m_v4Workers) workers.push_back(std::move(w));
      m_v4Workers.clear();
    } else {
      std::lock_guard<std::mutex> lock(m_v6Lock);
      for (auto& [k, w] : m_v6Workers) workers.push_back(std::move(w));
      m_v6Workers.clear();
    }
    for (auto& w : workers) {
      serviceDebug().writef("ThreadList ShutDownAll Thread[0x%08lx] ID = %lu", w->threadId(), w->threadId());
      w->requestStop();
    }
    serviceDebug().writef("Wait for shut down all multicast IPv%d request threads", family);
    for (auto& w : workers) {
      serviceDebug().writef("ThreadList WaitAll for Thread[0x%08lx] end ID = %lu", w->threadId(), w->threadId());
      w->stop();
    }
    serviceDebug().writef("Delete all multicast IPv%d request threads", family);
    for (auto& w : workers) {
      serviceDebug().writef("ThreadList DeleteItem Thread[0x%08lx] end ID = %lu", w->threadId(), w->threadId());
    }
  }
}

}  // namespace kr7::discovery
