#pragma once
// The list of device records learned by multicast and from static devices,
// each with an expiry time, ordered by the first seven characters of the
// serial number. A serial number has at most two entries: one without and one
// with an IPv6 address. An expiry thread removes entries whose time is over.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "common/DeviceRecord.h"

namespace kr7::discovery {

class CResponseList {
 public:
  explicit CResponseList(uint32_t defaultLifetimeMs) : m_defaultLifetime(defaultLifetimeMs) {}
  ~CResponseList() { stop(); }
  CResponseList(const CResponseList&) = delete;
  CResponseList& operator=(const CResponseList&) = delete;

  bool start();
  void stop();

  // Adds or refreshes a record; lifetime 0 means the default.
  void add(const DeviceRecord& record, uint32_t lifetimeMs = 0);
  // A copy of all records in list order.
  std::vector<DeviceRecord> snapshot() const;
  size_t count() const;
  // Removes the entries whose expiry has passed (the expiry thread calls it).
  void expire();

 private:
  struct Entry {
    DeviceRecord record;
    uint64_t expiry;      // monotonic ms
    uint64_t wallExpiry;  // wall-clock ms, for the debug lines
  };
  void run();

  mutable std::mutex m_lock;
  std::list<Entry> m_entries;
  const uint32_t m_defaultLifetime;
  std::atomic<bool> m_run{false};
  std::mutex m_waitLock;
  std::condition_variable m_wake;
  std::thread m_thread;
};

// Merges neighbours with the same serial number (the first keeps its place
// and takes a missing address from the later ones) and applies the preferred
// address rule: the device list as the locator libraries receive it.
std::vector<DeviceRecord> mergeDeviceList(std::vector<DeviceRecord> records, uint32_t preferedIpVersion);

}  // namespace kr7::discovery
