/*
 * Keeps device items with a lifetime each. add() stores an item or refreshes an entry with the
 * same serial and content, snapshot() serialises every entry, and the thread from start() calls
 * expire() about once a second to drop entries whose monotonic expiry has passed. Each insertion
 * or removal pulses the named event for the item's serial and the one for serial 0.
 */
#include "discovery/CItemList.h"

#include <openssl/sha.h>

#include <cstdio>
#include <cstring>

#include "common/DeviceRecord.h"
#include "discovery/ServiceOutput.h"
#include "platform/Clock.h"
#include "platform/NamedEvent.h"

namespace kr7::discovery {

bool CItemList::start() {
  if (m_thread.joinable()) return true;
  try {
    m_run = true;
    m_thread = std::thread(&CItemList::run, this);
    return true;
  } catch (...) {
    m_run = false;
    return false;
  }
}

void CItemList::stop() {
  {
    std::lock_guard<std::mutex> lock(m_waitLock);
    m_run = false;
  }
  m_wake.notify_all();
  if (m_thread.joinable()) m_thread.join();
}

// The serial is printed zero-padded to seven digits, so 42 gives "..._0000042".
std::string CItemList::changeEventName(uint32_t serial) {
  char name[80];
  std::snprintf(name, sizeof name, "Global\\MAREDO_CHANGES_ITEM_LIST_%s_%07lu", "KR7DVCI",
                static_cast<unsigned long>(serial));
  return name;
}

// The event is only opened, never created, so nothing is pulsed when no one has created it.
void CItemList::pulse(uint32_t serial) {
  platform::NamedEvent event;
  if (event.open(changeEventName(serial)) == 0) event.pulse();
}

void CItemList::add(uint32_t serial, const std::vector<uint8_t>& item) {
  if (item.size() < kDeviceItemHeaderSize) return;
  // Two expiries: the monotonic one decides removal, the wall-clock one is only logged.
  Entry entry{platform::monotonicMillis() + m_defaultLifetime, wallMillis() + m_defaultLifetime, {}, serial, item};
  serviceDebug().writef("Add Item  %07u Time: %s", serial, clockText(entry.wallExpiry).c_str());
  serviceDebug().writef("Add Item  %llu", static_cast<unsigned long long>(entry.wallExpiry));
  // The SHA-1 fingerprint identifies the content. A repeat with the same serial only extends the
  // expiry and pulses nothing.
  SHA1(item.data(), item.size(), entry.fingerprint.data());
  {
    std::lock_guard<std::mutex> lock(m_lock);
    for (auto& e : m_entries) {
      if (e.serial == serial && e.fingerprint == entry.fingerprint) {
        e.expiry = entry.expiry;
        e.wallExpiry = entry.wallExpiry;
        return;
      }
    }
    // Newest first, so snapshots list the newest entry first.
    m_entries.push_front(std::move(entry));
  }
  // Pulsed after the lock is released.
  pulse(serial);
  pulse(0);
}

std::vector<uint8_t> CItemList::snapshot() const {
  std::lock_guard<std::mutex> lock(m_lock);
  std::vector<uint8_t> out;
  for (const auto& e : m_entries) {
    uint8_t serial[4];
    std::memcpy(serial, &e.serial, 4);
    out.insert(out.end(), serial, serial + 4);
    out.insert(out.end(), e.item.begin(), e.item.end());
  }
  return out;
}

size_t CItemList::count() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_entries.size();
}

void CItemList::expire() {
  const uint64_t now = platform::monotonicMillis();
  std::list<Entry> removed;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    serviceDebug().writef("CItemList::ThreadTimeout()   Time: %s", clockText(wallMillis()).c_str());
    for (auto it = m_entries.begin(); it != m_entries.end();) {
      serviceDebug().writef("CItemList::ThreadTimeout()  Item  %07u Time: %s", it->serial,
                            clockText(it->wallExpiry).c_str());
      serviceDebug().writef("CItemList::ThreadTimeout()  Item  %llu", static_cast<unsigned long long>(it->wallExpiry));
      auto next = std::next(it);
      // next is taken before splice, which moves the node into removed without copying it.
      if (it->expiry < now) removed.splice(removed.end(), m_entries, it);
      it = next;
    }
  }
  for (const auto& e : removed) pulse(e.serial);
  if (!removed.empty()) pulse(0);
}

void CItemList::run() {
  for (unsigned tick = 1;; ++tick) {
    {
      std::unique_lock<std::mutex> lock(m_waitLock);
      // Returns at once when stop() clears m_run. Otherwise every 100th 10 ms wait, about once a
      // second, runs expire().
      if (m_wake.wait_for(lock, std::chrono::milliseconds(10), [this] { return !m_run.load(); })) return;
    }
    if (tick % 100 == 0) expire();
  }
}

}  // namespace kr7::discovery
