#pragma once
// The state of the locator library in one process and every operation of
// its exports: life cycle, the exchange with the discovery service, device
// and item lists, the lock table, pairing, the shared log mode and the status
// monitor. The exports (library/Exports.cpp) are thin noexcept frames over
// one Locator object.
//
// Locks: m_stateLock (Initialize/Deinitialize) → m_listLock (device list and
// every exchange with the service) → m_tableLock (lock table); m_errorLock,
// m_callbackLock and m_statusLock are leaves. Callbacks run on the monitor
// thread with no lock held but m_callbackLock.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/DeviceRecord.h"
#include "common/MailslotExchange.h"
#include "locate/DeviceLock.h"
#include "locate/KR7DVCILocate.h"
#include "platform/NamedMutex.h"

namespace kr7::locate {

enum class LibraryState : int { Idle = 0, Closing = 1, Ready = 2 };

inline constexpr char kVendorKey[] = "Software\\NORDA K+LU GmbH\\KR7D-VCI";
inline constexpr char kSettingsKey[] = "Software\\NORDA K+LU GmbH\\KR7D-VCI\\Settings";
inline constexpr size_t kStatusInfoSize = 292;

class Locator {
 public:
  static Locator& instance();
  Locator() = default;
  ~Locator();
  Locator(const Locator&) = delete;
  Locator& operator=(const Locator&) = delete;

  int initialize();
  int deinitialize();
  LibraryState state() const noexcept { return static_cast<LibraryState>(m_state.load()); }

  int getDeviceListEx(uint32_t* count, DeviceRecord** records);
  int getDeviceList(uint32_t* count, DeviceRecordV1** records);
  int getDeviceItems(uint32_t* count, uint8_t*** items);
  int getError(char* buffer, uint32_t* length);
  void setError(std::string text);

  int lockDevice(const char* serial);
  int unlockDevice(const char* serial);
  int getInfoWlan(const char* serial, WlanInfo* info);
  // The registered module entry compared with the locked VCI's inventory:
  // 0 up to date (or updates disabled), 6 not locked, 1 entry missing or an
  // update needed (this build carries no update worker).
  int requestModules(const char* serial, const char* name, const char* version);
  int updateStatus(const char* serial, uint32_t* percent, char* text, uint32_t size);
  int ioctl(const char* serial, uint32_t code, void* data, void* out);

  int basePairDevice(const char* hostName);
  int baseIsPaired();
  // The VCI's own pairing compared with ours: 0 paired, 5 not, 20 missing arguments.
  int checkIsPaired(const std::string& address, const PairingData* pairing);

  int baseSetLogPath(const char* directory);
  int baseStartLog();
  int baseStopLog(int eventFd);
  int diagRegisterLogCallback(LogModeCallback callback, char* directory, uint32_t size);

  int diagRegisterStatusCallback(StatusCallback callback, uintptr_t user);
  int baseRegisterStatusEvent(int eventFd);
  int baseGetStatus(void* info);

  static int registerServer(const std::filesystem::path& libraryPath);
  static int unregisterServer();

  // Test seam: the command port of the VCIs (7302).
  void setCommandPort(uint16_t port) noexcept { m_commandPort = port; }

 private:
  bool refreshList(std::vector<DeviceRecord>& out);  // m_listLock held
  bool singleDeviceMode() const;
  bool selectSingle(std::vector<DeviceRecord>& records, bool checkOnDevice);
  std::shared_ptr<DeviceLock> findLock(uint32_t serial);
  int unlockEntry(uint32_t serial, bool closing);
  void startService();
  void cleanUp();
  int sendToService(const std::string& command);
  std::string askLogPath();
  void monitorLoop();
  void stopMonitor();
  void logWatchLoop(LogModeCallback callback);
  void stopLogWatch();
  void stopLogStopper();

  std::atomic<int> m_state{0};
  std::mutex m_stateLock;
  platform::NamedMutex m_inUse;
  std::string m_hostName;

  std::mutex m_listLock;
  std::unique_ptr<MailslotExchange> m_exchange;  // open while ready
  std::vector<DeviceRecord> m_records;
  size_t m_lastLoggedCount = SIZE_MAX;

  std::mutex m_tableLock;
  std::map<uint32_t, std::shared_ptr<DeviceLock>> m_locks;
  uint16_t m_commandPort = kCommandPort;

  std::mutex m_errorLock;
  std::string m_error;

  // Status monitor.
  std::mutex m_callbackLock;
  StatusCallback m_statusCallback = nullptr;
  uintptr_t m_statusUser = 0;
  int m_statusEvent = -1;
  std::mutex m_statusLock;
  uint8_t m_statusInfo[kStatusInfoSize] = {};
  std::mutex m_monitorLock;
  std::condition_variable m_monitorWake;
  bool m_monitorStop = false;
  std::thread m_monitor;

  // Log mode.
  std::mutex m_logLock;
  std::thread m_logWatch;
  std::atomic<bool> m_logWatchStop{false};
  std::atomic<int> m_logFirstSeen{0};  // 0 none yet, 1 on, 2 off
  std::thread m_logStopper;
  std::atomic<bool> m_logStopperStop{false};
};

// Serial numbers are decimal text compared as numbers; false for anything else.
bool parseSerial(const char* text, uint32_t& serial) noexcept;
// The address of a record: IPv6 when set, else IPv4, cut at "/".
std::string recordAddress(const DeviceRecord& record);
// The pairing id a VCI reports in its record (40-byte text at offset 300).
std::string recordPairingId(const DeviceRecord& record);

}  // namespace kr7::locate
