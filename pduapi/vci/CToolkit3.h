// CToolkit3: the bridge to the locator library KR7DVCILocate64.so, which
// finds the maker's network VCIs, locks and unlocks them, prepares their
// firmware modules and reports their WLAN data. The module manager keeps one
// for a cycle; the KDT7302 family of modules calls it on connect and
// disconnect.
//
// Threads and locks: API threads call it under the module manager's and the
// modules' locks; the locator calls the status and log-mode callbacks on its
// own threads. The library handle and the export pointers are guarded by a
// shared mutex: calls hold it shared, loading and unloading exclusively, so
// no call reaches an unloaded library. Callbacks pass through gates that
// unloading closes and drains before the library goes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "pduapi/core/IToolkitBridge.h"
#include "platform/DynamicLibrary.h"

namespace kr7 {

class CPowerQrToolkit;
class CToolkitCallbackGate;

// The WLAN state the locator reports for a locked VCI (its byte layout).
struct ToolkitWlanInfo {
  std::uint32_t values[11];
  std::uint32_t reserved;
};
static_assert(sizeof(ToolkitWlanInfo) == 48);

class CToolkit3 : public IToolkitBridge {
 public:
  // Result codes of the locator's device functions.
  static constexpr int kSuccess = 0;
  static constexpr int kError = 1;
  static constexpr int kUpdateInProgress = 2;
  static constexpr int kBufferTooSmall = 7;
  // Result of the toolkit access while it is not part of the bridge.
  static constexpr int kToolkitNotLoadable = 403;
  static constexpr int kToolkitNotLoaded = 400;
  static constexpr std::size_t kErrorTextSize = 1024;
  static constexpr std::size_t kLogDirectorySize = 2000;

  // powerQr: the toolkit access of the cycle (none: the toolkit is not loadable).
  explicit CToolkit3(std::shared_ptr<CPowerQrToolkit> powerQr = nullptr);
  ~CToolkit3() override;
  CToolkit3(const CToolkit3&) = delete;
  CToolkit3& operator=(const CToolkit3&) = delete;

  // ---- IToolkitBridge --------------------------------------------------------
  bool initialize(const std::string& libraryDir, const std::string& iniPath, int& error) override;
  bool deinitialize(int& error) override;
  bool initDeviceFamily(int family) override { return Initialize(family); }
  void setStatusCallback(std::function<void()> onStatusChange) override;
  int toolkitChannelKind() override;
  bool getDeviceList(std::vector<ToolkitDeviceEntry>& out) override;
  int registerLogCallback(std::function<int(int mode, const std::string& directory)> fn) override;
  bool lockedFromCache(std::uint32_t serialNumber, bool& busy) override;

  // ---- The locator's operations ------------------------------------------------
  // Loads the library of the family (0 KDT7302, 1 LM QR, 2 KR7D-VCI) from the
  // "Library" value of its registry key and initialises it; the ready flag.
  bool Initialize(int family);
  // Unregisters the callbacks, deinitialises and unloads the library.
  int Deinitialize();
  int LockDevice(const std::string& serial);
  int UnlockDevice(const std::string& serial);
  int RequestModules(const std::string& serial, const std::string& product, const std::string& version);
  int UpdateStatus(const std::string& serial, std::uint32_t& percent, char* text, std::uint32_t size);
  int GetInfoWLAN(const std::string& serial, ToolkitWlanInfo& info);
  // The text of a locator result code (a copy: modules ask from several threads).
  std::string GetErrorStr(int code);

 private:
  struct Exports;

  bool loadLocked(int family);
  bool resolveLocked();
  void unloadLocked();
  int registerStatusLocked(bool on);
  int registerLogLocked(bool on);
  int GetDeviceListEx(std::vector<ToolkitDeviceEntry>& out);

  const std::shared_ptr<CPowerQrToolkit> m_powerQr;
  std::shared_mutex m_libraryMutex;
  platform::DynamicLibrary m_library;
  std::unique_ptr<Exports> m_fn;
  bool m_ready = false;

  std::shared_ptr<CToolkitCallbackGate> m_statusGate;
  std::shared_ptr<CToolkitCallbackGate> m_logGate;
  char m_logDirectory[kLogDirectorySize] = {};

  std::mutex m_pollMutex;  // the polled serial and result
  std::string m_lastPolledSerial;
  int m_lastPolledResult = -1;
};

// The bridge factory the library's services use.
std::shared_ptr<IToolkitBridge> makeToolkit3(std::shared_ptr<CPowerQrToolkit> powerQr = nullptr);

}  // namespace kr7
