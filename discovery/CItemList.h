#pragma once
// The list of DeviceItems learned from the answers, newest first, each with
// its device's serial number, a SHA-1 fingerprint and an expiry time. Every
// new item and every expiry pulses the change events
// "Global\MAREDO_CHANGES_ITEM_LIST_KR7DVCI_<serial>" and "..._0000000" when
// a locator library has created them.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kr7::discovery {

class CItemList {
 public:
  explicit CItemList(uint32_t defaultLifetimeMs) : m_defaultLifetime(defaultLifetimeMs) {}
  ~CItemList() { stop(); }
  CItemList(const CItemList&) = delete;
  CItemList& operator=(const CItemList&) = delete;

  bool start();
  void stop();

  // Adds an item (host form, 20 + dwDataLength bytes) or refreshes an equal one.
  void add(uint32_t serial, const std::vector<uint8_t>& item);
  // The data of a "GETITEMS" reply: per entry the serial (4 bytes, host order) and the item.
  std::vector<uint8_t> snapshot() const;
  size_t count() const;
  void expire();

  static std::string changeEventName(uint32_t serial);

 private:
  struct Entry {
    uint64_t expiry;
    uint64_t wallExpiry;
    std::array<uint8_t, 20> fingerprint;
    uint32_t serial;
    std::vector<uint8_t> item;
  };
  void run();
  static void pulse(uint32_t serial);

  mutable std::mutex m_lock;
  std::list<Entry> m_entries;
  const uint32_t m_defaultLifetime;
  std::atomic<bool> m_run{false};
  std::mutex m_waitLock;
  std::condition_variable m_wake;
  std::thread m_thread;
};

}  // namespace kr7::discovery
