#pragma once
// One locked VCI: the lock entry and its thread (ThreadDevice). The thread
// owns the TCP connection to the VCI's command port: it claims the VCI with a
// lock request, sets its clock, reads its module inventory, then sends a life
// sign every "Time Lock Sign Host" ms and serves WLAN-info requests until it
// is stopped or two life signs in a row fail; it gives the lock back with
// "LOCK RELEASE" on the way out.
//
// Threads: the owner (the lock table) calls start/requestStop/join; the
// worker thread runs run(). Shared state is atomics or guarded by m_lock.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "common/DeviceRecord.h"
#include "locate/DeviceCommand.h"
#include "locate/DeviceConnection.h"
#include "locate/KR7DVCILocate.h"

namespace kr7::locate {

struct LockTimes {
  uint32_t hostSignMs = 1000;    // "Time Lock Sign Host"
  uint32_t deviceSignMs = 2000;  // "Time Lock Sign Device"
  static LockTimes read();
};

// Lock results as the thread reports them.
enum LockResult : int { kLockPending = 1, kLockOk = 0, kLockNotConnected = 4, kLockRefused = 5 };

class DeviceLock {
 public:
  DeviceLock(const DeviceRecord& record, uint32_t sid, uint16_t port = kCommandPort);
  ~DeviceLock();
  DeviceLock(const DeviceLock&) = delete;
  DeviceLock& operator=(const DeviceLock&) = delete;

  // Starts the thread. Returns false when it cannot be started.
  bool start() noexcept;
  // Waits up to limitMs for the lock result; kLockPending when none came.
  int waitForResult(int limitMs);
  // Clears the run, life-sign and WLAN flags and wakes the thread.
  void requestStop() noexcept;
  // Waits up to limitMs (negative: without limit) for the thread to end and
  // joins it. True when it has ended.
  bool join(int limitMs);
  bool running() const noexcept { return m_running.load(); }

  // Asks the thread for "WLAN INFO" and waits up to 3 s (30 × 100 ms).
  bool requestWlanInfo(WlanInfo& out);
  bool inventory(ModuleInventory& out) const;

  const DeviceRecord& record() const noexcept { return m_record; }
  uint32_t sid() const noexcept { return m_sid; }
  int wlanKind() const noexcept;
  // The address the thread connects to: IPv6 when set, else IPv4, cut at "/".
  std::string address() const;

 private:
  void run() noexcept;
  bool command(DeviceConnection& connection, uint32_t code, std::string_view verb, uint32_t parameter,
               CommandAnswer& answer);
  void report(int result);
  void lifeSignLoop(DeviceConnection& connection);

  DeviceRecord m_record;
  const uint32_t m_sid;
  const uint16_t m_port;
  const std::string m_tag;  // serial number, for log lines
  LockTimes m_times;

  std::atomic<bool> m_run{true};
  std::atomic<bool> m_lifeSigns{true};
  std::atomic<bool> m_wlanRequest{false};
  std::atomic<bool> m_running{false};

  mutable std::mutex m_lock;
  std::condition_variable m_changed;
  int m_result = kLockPending;
  bool m_ended = false;
  bool m_wlanValid = false;
  WlanInfo m_wlan{};
  bool m_hasInventory = false;
  ModuleInventory m_inventory;
  std::thread m_thread;
};

// A fresh 32-bit session number from getrandom.
uint32_t randomSid() noexcept;

}  // namespace kr7::locate
