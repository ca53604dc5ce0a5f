// A stand-in for the locator library with the same exports and a scripted
// behaviour, for the bridge's tests that need no network: one device, lock
// results, a module request result, and a status callback that fires from a
// thread of its own every few milliseconds while it is registered. Built
// twice: complete, and without GetInfoWLAN (KR7_FAKE_WITHOUT_WLAN).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/DeviceRecord.h"
#include "locate/KR7DVCILocate.h"

// C linkage keeps the export names unmangled so they are found by plain name, and default
// visibility exports them even from a library built with hidden symbols.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Guards the device record and g_hasDevice, which tests write while the bridge reads the list.
std::mutex g_mutex;
kr7::DeviceRecord g_record{};
bool g_hasDevice = false;
// Each calling thread gets its own one-entry list, so the pointer GetDeviceListEx hands out is
// overwritten only by that thread's next call.
thread_local kr7::DeviceRecord t_list[1];
int g_lockResult = 0;
int g_requestResult = 0;
int g_statusIntervalMs = 2;
// Atomic, as the test reads them while the bridge's and the status thread's calls add to them.
std::atomic<int> g_locks{0}, g_unlocks{0}, g_requests{0}, g_statusCalls{0}, g_inits{0}, g_deinits{0};
std::atomic<bool> g_locked{false};

// Guards both callbacks and g_user between registration and the threads that call them.
std::mutex g_callbackMutex;
LogModeCallback g_logCallback = nullptr;
StatusCallback g_callback = nullptr;
std::uintptr_t g_user = 0;
std::thread g_statusThread;
std::atomic<bool> g_stop{false};

void stopStatusThread() {
  // g_stop stays true after the join; DiagRegisterStatusCallback clears it before it starts a new
  // thread.
  g_stop = true;
  if (g_statusThread.joinable()) g_statusThread.join();
}

void statusLoop() {
  while (!g_stop) {
    StatusCallback cb = nullptr;
    std::uintptr_t user = 0;
    {
      // The callback and its user value are copied together, so a call never pairs one
      // registration's callback with another's value.
      std::lock_guard<std::mutex> g(g_callbackMutex);
      cb = g_callback;
      user = g_user;
    }
    // Called outside the lock, as a library calls back: a late call after
    // unregistering is possible and the bridge must cope.
    if (cb != nullptr) {
      cb(0, user);
      ++g_statusCalls;
    }
    // The interval is read on every round, so a later fakeLocatorScript changes the pace of a
    // running thread.
    std::this_thread::sleep_for(std::chrono::milliseconds(g_statusIntervalMs));
  }
}

}  // namespace

// ---- Test control --------------------------------------------------------------

FAKE_EXPORT void fakeLocatorDevice(const char* serial, const char* address, const char* status) {
  std::lock_guard<std::mutex> g(g_mutex);
  // A null serial empties the list; the other fields are then left as they were.
  g_hasDevice = serial != nullptr;
  if (!g_hasDevice) return;
  g_record = kr7::makeDeviceRecord();
  kr7::setField(g_record.szId, "KR7DVCI");
  kr7::setField(g_record.szSerialNumber, serial);
  kr7::setField(g_record.szAddrIPV4, address);
  kr7::setField(g_record.szStatus, status);
  kr7::setField(g_record.szAlias, "fake");
}

// Fills the alias and host alias to their last byte: no terminating zero.
FAKE_EXPORT void fakeLocatorUnterminatedTexts() {
  std::lock_guard<std::mutex> g(g_mutex);
  // memset fills whole fields, so the bridge must bound its reads by field size.
  std::memset(g_record.szAlias, 'A', sizeof g_record.szAlias);
  std::memset(g_record.szHostAlias, 'H', sizeof g_record.szHostAlias);
}

FAKE_EXPORT void fakeLocatorScript(int lockResult, int requestResult, int statusIntervalMs) {
  g_lockResult = lockResult;
  g_requestResult = requestResult;
  g_statusIntervalMs = statusIntervalMs;
}

FAKE_EXPORT int fakeLocatorCount(const char* what) {
  const std::string w = what;
  if (w == "lock") return g_locks;
  if (w == "unlock") return g_unlocks;
  if (w == "request") return g_requests;
  if (w == "status") return g_statusCalls;
  if (w == "init") return g_inits;
  if (w == "deinit") return g_deinits;
  if (w == "locked") return g_locked ? 1 : 0;
  // "thread" is 1 from the thread's start until a stop joins it; unknown names give -1.
  if (w == "thread") return g_statusThread.joinable() ? 1 : 0;
  return -1;
}

// Calls the registered log-mode callback from a thread of the library, as
// its watcher does; returns the callback's answer (-1: none registered).
FAKE_EXPORT int fakeLocatorLogMode(int mode, const char* directory) {
  LogModeCallback cb = nullptr;
  {
    std::lock_guard<std::mutex> g(g_callbackMutex);
    cb = g_logCallback;
  }
  if (cb == nullptr) return -1;
  const std::string dir = directory;
  // The buffer holds a 32-bit size, the 32-bit mode, then the directory with its terminating zero.
  std::vector<char> buffer(8 + dir.size() + 1, 0);
  const std::uint32_t size = static_cast<std::uint32_t>(dir.size() + 10);
  const std::uint32_t m = static_cast<std::uint32_t>(mode);
  std::memcpy(buffer.data(), &size, 4);
  std::memcpy(buffer.data() + 4, &m, 4);
  std::memcpy(buffer.data() + 8, dir.c_str(), dir.size() + 1);
  int result = -1;
  // The callback runs on a thread of the library, not the caller's; join keeps buffer, cb and
  // result alive for the whole call.
  std::thread watcher([&] { result = cb(reinterpret_cast<LogModeInfo*>(buffer.data())); });
  watcher.join();
  return result;
}

FAKE_EXPORT void fakeLocatorReset() {
  // The thread is joined before the callbacks are cleared, so the status loop no longer reads
  // them.
  stopStatusThread();
  g_callback = nullptr;
  g_logCallback = nullptr;
  g_locks = g_unlocks = g_requests = g_statusCalls = g_inits = g_deinits = 0;
  g_locked = false;
  // Default script: locks and requests succeed, status every 2 ms.
  fakeLocatorScript(0, 0, 2);
  fakeLocatorDevice(nullptr, nullptr, nullptr);
}

// ---- The locator's exports -------------------------------------------------------------

FAKE_EXPORT int Initialize() {
  ++g_inits;
  return 1;
}
FAKE_EXPORT int Deinitialize() {
  ++g_deinits;
  // Joins the status thread first; then clears the status callback, while the log callback stays
  // registered.
  stopStatusThread();
  {
    std::lock_guard<std::mutex> g(g_callbackMutex);
    g_callback = nullptr;
  }
  return 1;
}
FAKE_EXPORT int GetDeviceListEx(std::uint32_t* count, kr7::DeviceRecord** records) {
  std::lock_guard<std::mutex> g(g_mutex);
  *count = g_hasDevice ? 1 : 0;
  if (g_hasDevice) {
    t_list[0] = g_record;
    // While a lock is held, the copy's first status character becomes '1'; the scripted record is
    // not changed.
    if (g_locked) t_list[0].szStatus[0] = '1';
    *records = t_list;
  }
  return 1;
}
FAKE_EXPORT int LockDevice(const char*) {
  ++g_locks;
  // Only a zero result takes the lock, so an unlock after a refused lock would be counted but
  // change nothing.
  if (g_lockResult == 0) g_locked = true;
  return g_lockResult;
}
FAKE_EXPORT int UnlockDevice(const char*) {
  ++g_unlocks;
  g_locked = false;
  return 0;
}
FAKE_EXPORT int RequestModules(const char*, const char*, const char*) {
  ++g_requests;
  return g_requestResult;
}
FAKE_EXPORT int UpdateStatus(const char*, std::uint32_t* percent, char* text, std::uint32_t size) {
  *percent = 100;
  if (size > 0) text[0] = '\0';
  return 0;
}
FAKE_EXPORT int GetError(char* buffer, std::uint32_t* length) {
  const char text[] = "scripted failure";
  // *length gives the buffer size on entry; 7 is the code the bridge names
  // KDT7302_BUFFER_TO_SMALL. On success *length becomes the text's size with its zero.
  if (*length < sizeof text) return 7;
  std::memcpy(buffer, text, sizeof text);
  *length = sizeof text;
  return 0;
}
#ifndef KR7_FAKE_WITHOUT_WLAN
FAKE_EXPORT int GetInfoWLAN(const char*, WlanInfo* wlan) {
  auto* info = reinterpret_cast<std::uint32_t*>(wlan);
  // Writes twelve 32-bit words with 100..111 through the pointer, whatever the WlanInfo layout.
  for (std::uint32_t i = 0; i < 12; ++i) info[i] = 100 + i;
  return 0;
}
#endif
// Always answers 9, a code the bridge's GetErrorStr has no name for.
FAKE_EXPORT int Ioctl(const char*, std::uint32_t, void*, void*) { return 9; }
FAKE_EXPORT int DiagRegisterLogCallback(LogModeCallback callback, char* directory, std::uint32_t size) {
  // Leaves an empty directory text in the caller's buffer, when there is room.
  if (directory != nullptr && size > 0) directory[0] = '\0';
  std::lock_guard<std::mutex> g(g_callbackMutex);
  g_logCallback = callback;
  return 0;
}
FAKE_EXPORT int DiagRegisterStatusCallback(StatusCallback callback, std::uintptr_t user) {
  {
    std::lock_guard<std::mutex> g(g_callbackMutex);
    g_callback = callback;
    g_user = user;
  }
  // A thread is started only if none is running; registering null keeps a running thread, which
  // then skips the calls until Deinitialize or a reset joins it.
  if (callback != nullptr && !g_statusThread.joinable()) {
    g_stop = false;
    g_statusThread = std::thread(statusLoop);
  }
  return 0;
}
