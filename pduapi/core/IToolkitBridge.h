// The bridge to the maker's toolkit and locator libraries, as the core sees
// it. The back end provides the implementation (CToolkit3) and puts its
// factory into the services of the cycle; without one the library runs
// without a toolkit (every step below succeeds and lists nothing).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kr7 {

// One entry of the locator's extended device list.
struct ToolkitDeviceEntry {
  std::string id;  // "LMQR", "LMQR24", "KR7DVCI", anything else: KDT7302
  std::string addrIpv4;
  std::string addrIpv6;
  std::string status;        // begins with '1' when the device is busy
  std::string serialNumber;  // decimal
  std::string clip;
  std::string alias;
  std::string hostAlias;
  char interfaceDigit = '0';  // '1' WLAN AP, '2' WLAN infrastructure, '4' Ethernet, '7' BT, '8' UMTS, else USB
};

class IToolkitBridge {
 public:
  virtual ~IToolkitBridge() = default;

  // PDUConstruct: load and initialise the toolkit; false with an error number.
  virtual bool initialize(const std::string& libraryDir, const std::string& iniPath, int& error) = 0;
  // PDUDestruct: shut the toolkit down; false with an error number.
  virtual bool deinitialize(int& error) = 0;
  // Locator for device family 0 (KDT7302), 1 (LM QR) or 2 (KR7D-VCI).
  virtual bool initDeviceFamily(int family) = 0;
  // The locator reports device-list changes through this (any thread).
  virtual void setStatusCallback(std::function<void()> onStatusChange) = 0;
  // Device kind behind SETTING ToolkitChannel: 0 none, 1 KLUX, 2 and 3 iQAR.
  virtual int toolkitChannelKind() = 0;
  // The locator's extended device list; false when it could not be read.
  virtual bool getDeviceList(std::vector<ToolkitDeviceEntry>& out) = 0;
  // Remote logging: the locator calls fn(mode, directory); 0 on success.
  virtual int registerLogCallback(std::function<int(int mode, const std::string& directory)> fn) = 0;
  // The lock cache of a serial number: busy comes in as the device list has
  // it and, with true, leaves as a valid (at most 15 s old) entry has it.
  virtual bool lockedFromCache(std::uint32_t serialNumber, bool& busy) {
    (void)serialNumber;
    (void)busy;
    return false;
  }
};

using ToolkitBridgeFactory = std::function<std::shared_ptr<IToolkitBridge>()>;

}  // namespace kr7
