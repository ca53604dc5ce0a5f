/*
 * Keeps device records with expiry times, ordered by the first seven characters of the serial
 * number. add() and snapshot() run under m_lock on caller threads. A thread wakes every 10 ms and
 * calls expire() every 100th tick, about once a second. stop() ends that thread within one 10 ms
 * wait. mergeDeviceList then turns a snapshot into the device list.
 */
#include "discovery/CResponseList.h"

#include <cstring>

#include "discovery/ServiceOutput.h"
#include "platform/Clock.h"

namespace kr7::discovery {

bool CResponseList::start() {
  if (m_thread.joinable()) return true;
  try {
    m_run = true;
    m_thread = std::thread(&CResponseList::run, this);
    return true;
  } catch (...) {
    m_run = false;
    return false;
  }
}

void CResponseList::stop() {
  {
    std::lock_guard<std::mutex> lock(m_waitLock);
    m_run = false;
  }
  m_wake.notify_all();
  if (m_thread.joinable()) m_thread.join();
}

void CResponseList::add(const DeviceRecord& record, uint32_t lifetimeMs) {
  const uint32_t lifetime = lifetimeMs == 0 ? m_defaultLifetime : lifetimeMs;
  // Expiry uses the monotonic clock, so changes to the wall clock do not affect it; the wall-clock
  // copy only feeds the debug lines.
  Entry entry{record, platform::monotonicMillis() + lifetime, wallMillis() + lifetime};
  terminateFields(entry.record);
  serviceDebug().writef("CResponseList::Add()  %07u Time: %s", serialNumberValue(record),
                        clockText(entry.wallExpiry).c_str());
  serviceDebug().writef("CResponseList::Add()  %llu", static_cast<unsigned long long>(entry.wallExpiry));
  const bool hasV6 = record.szAddrIPV6[0] != '\0';
  std::lock_guard<std::mutex> lock(m_lock);
  // The record goes before the first entry with a greater serial. An equal serial is replaced only
  // when both have, or both lack, an IPv6 address. So "1000001" without IPv6 plus one with IPv6
  // gives two neighbouring entries.
  for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
    const int cmp = std::strncmp(it->record.szSerialNumber, entry.record.szSerialNumber, 7);
    if (cmp > 0) {
      m_entries.insert(it, entry);
      return;
    }
    if (cmp == 0 && (it->record.szAddrIPV6[0] != '\0') == hasV6) {
      *it = entry;
      return;
    }
  }
  m_entries.push_back(entry);
}

std::vector<DeviceRecord> CResponseList::snapshot() const {
  std::lock_guard<std::mutex> lock(m_lock);
  std::vector<DeviceRecord> out;
  out.reserve(m_entries.size());
  for (const auto& e : m_entries) out.push_back(e.record);
  return out;
}

size_t CResponseList::count() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_entries.size();
}

void CResponseList::expire() {
  const uint64_t now = platform::monotonicMillis();
  std::lock_guard<std::mutex> lock(m_lock);
  serviceDebug().writef("CResponseList::ThreadTimeout()  Time: %s", clockText(wallMillis()).c_str());
  for (auto it = m_entries.begin(); it != m_entries.end();) {
    serviceDebug().writef("CResponseList::ThreadTimeout()  Item - %07u Time: %s", serialNumberValue(it->record),
                          clockText(it->wallExpiry).c_str());
    serviceDebug().writef("CResponseList::ThreadTimeout()  Item - %llu",
                          static_cast<unsigned long long>(it->wallExpiry));
    // An entry survives until now is past its expiry, so at most one pass, about a second, after
    // its lifetime.
    if (it->expiry < now) {
      it = m_entries.erase(it);
    } else {
      ++it;
    }
  }
}

void CResponseList::run() {
  // A pass every 100 ticks of 10 ms.
  for (unsigned tick = 1;; ++tick) {
    {
      std::unique_lock<std::mutex> lock(m_waitLock);
      // wait_for returns true only when the predicate holds, that is after stop() cleared m_run.
      if (m_wake.wait_for(lock, std::chrono::milliseconds(10), [this] { return !m_run.load(); })) return;
    }
    if (tick % 100 == 0) expire();
  }
}

std::vector<DeviceRecord> mergeDeviceList(std::vector<DeviceRecord> records, uint32_t preferedIpVersion) {
  std::vector<DeviceRecord> out;
  for (const auto& r : records) {
    // Only the last output record is compared, so only neighbouring equal serials merge, which the
    // ordered list provides.
    if (!out.empty() && std::strncmp(out.back().szSerialNumber, r.szSerialNumber, sizeof r.szSerialNumber) == 0) {
      DeviceRecord& first = out.back();
      if (first.szAddrIPV4[0] == '\0' && r.szAddrIPV4[0] != '\0') {
        std::memcpy(first.szAddrIPV4, r.szAddrIPV4, sizeof first.szAddrIPV4);
      }
      if (first.szAddrIPV6[0] == '\0' && r.szAddrIPV6[0] != '\0') {
        std::memcpy(first.szAddrIPV6, r.szAddrIPV6, sizeof first.szAddrIPV6);
      }
      continue;
    }
    out.push_back(r);
  }
  for (auto& r : out) applyPreferredAddress(r, preferedIpVersion);
  return out;
}

}  // namespace kr7::discovery
