#pragma once
// The static-device poller (DeviceByHostName): every "Time Request Gap
// IFSTATIC" it re-reads the static-devices file and asks each device named
// there for its status over TCP port 7302, one query thread per device.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/DiscoveryProtocol.h"
#include "discovery/CItemList.h"
#include "discovery/CResponseList.h"
#include "discovery/DiscoverySettings.h"

namespace kr7::discovery {

inline constexpr size_t kMaxHostNameLength = 1025;
// Devices queried in one pass at most (one thread each).
inline constexpr size_t kMaxStaticDevices = 256;

struct StaticDevice {
  std::string hostName;
  std::string ipAddress;  // the "IpAddress" value, empty when none
};

// Sections of a Windows INI file in file order, with their "IpAddress" values.
std::vector<StaticDevice> parseStaticDevices(std::string_view text);

// One status query: connects, sends the query and collects the answers.
// Returns the records (with their items) obtained.
std::vector<ParsedAnswer> queryStaticDevice(const StaticDevice& device, std::string* usedAddress = nullptr);

class CDeviceByHostName {
 public:
  CDeviceByHostName(CResponseList& responses, CItemList& items) : m_responses(responses), m_items(items) {}
  ~CDeviceByHostName() { stop(); }
  CDeviceByHostName(const CDeviceByHostName&) = delete;
  CDeviceByHostName& operator=(const CDeviceByHostName&) = delete;

  bool start();
  void stop();

 private:
  void run();
  void pass(const DiscoverySettings& settings);
  void query(StaticDevice device, uint32_t lifetime);
  bool sleepTicks(unsigned ticks);

  CResponseList& m_responses;
  CItemList& m_items;
  std::atomic<bool> m_run{false};
  std::mutex m_waitLock;
  std::condition_variable m_wake;
  std::thread m_thread;
};

}  // namespace kr7::discovery
