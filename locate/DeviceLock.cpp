/*
 * Runs the lock of one device on its own thread and lets other threads query and stop it. run()
 * connects, claims the lock, sets the device clock, stores the module inventory and reports a
 * result through report(). It then stays in lifeSignLoop() until it is stopped or the device stops
 * answering, and finally releases the lock. Callers use start(), waitForResult(),
 * requestWlanInfo(), inventory(), requestStop() and join(). Shared data goes either through
 * m_lock, with m_changed for wakeups, or through the atomic flags.
 */
#include "locate/DeviceLock.h"

#include <sys/random.h>

#include <chrono>
#include <cstring>
#include <ctime>

#include "platform/DebugOutput.h"
#include "platform/Registry.h"

namespace kr7::locate {

namespace {

using Clock = std::chrono::steady_clock;
constexpr char kSettingsKey[] = "Software\\NORDA K+LU GmbH\\KR7D-VCI\\Settings";
constexpr char kBase[] = "KR7DVCI_BASE";
constexpr int kCommandLimitMs = 1000;
constexpr int kConnectLimitMs = 1000;
constexpr auto kSecondTryDelay = std::chrono::milliseconds(100);
constexpr int kWlanPolls = 30;
constexpr auto kWlanPollPeriod = std::chrono::milliseconds(100);

// A missing key, a failed read or a stored 0 all give the fallback, so a period can never become
// zero.
uint32_t readSetting(const platform::RegistryKey& key, const char* name, uint32_t fallback) {
  uint32_t value = 0;
  return key.isOpen() && key.getDword(name, value) == platform::RegStatus::Ok && value != 0 ? value : fallback;
}

long msSince(Clock::time_point start) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

}  // namespace

// Reads both periods from the machine-wide settings key; a value that is missing keeps the
// LockTimes default (1000 and 2000 ms).
LockTimes LockTimes::read() {
  LockTimes times;
  platform::RegistryKey key;
  platform::RegistryKey::open(platform::Hive::LocalMachine, kSettingsKey, key);
  times.hostSignMs = readSetting(key, "Time Lock Sign Host", times.hostSignMs);
  times.deviceSignMs = readSetting(key, "Time Lock Sign Device", times.deviceSignMs);
  return times;
}

// getrandom may return fewer bytes than asked or fail with -1, so the loop retries until all four
// bytes of the value are filled.
uint32_t randomSid() noexcept {
  uint32_t sid = 0;
  size_t got = 0;
  auto* bytes = reinterpret_cast<uint8_t*>(&sid);
  while (got < sizeof sid) {
    const ssize_t n = ::getrandom(bytes + got, sizeof sid - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  return sid;
}

DeviceLock::DeviceLock(const DeviceRecord& record, uint32_t sid, uint16_t port)
    : m_record(record), m_sid(sid), m_port(port), m_tag(fieldText(record.szSerialNumber)) {}

// Stops and then waits without limit; join() returns at once when the thread was never started,
// because nothing is joinable then.
DeviceLock::~DeviceLock() {
  requestStop();
  join(-1);
}

int DeviceLock::wlanKind() const noexcept {
  // The third status byte decides: 1 for access point, 2 for infrastructure, 0 for anything else.
  if (m_record.szStatus[2] == kConnWlanAccessPoint) return 1;
  if (m_record.szStatus[2] == kConnWlanInfrastructure) return 2;
  return 0;
}

std::string DeviceLock::address() const {
  std::string address(fieldText(m_record.szAddrIPV6));
  if (address.empty()) address = std::string(fieldText(m_record.szAddrIPV4));
  // Drops a prefix length: "fe80::1/64" gives "fe80::1"; without a '/', find gives npos and substr
  // keeps the whole text.
  return address.substr(0, address.find('/'));
}

bool DeviceLock::start() noexcept {
  try {
    // m_running is set before the thread exists so running() is true at once; std::thread throws
    // when it cannot start one, and that resets the flag.
    m_running = true;
    m_thread = std::thread([this] { run(); });
    return true;
  } catch (...) {
    m_running = false;
    return false;
  }
}

int DeviceLock::waitForResult(int limitMs) {
  std::unique_lock<std::mutex> lock(m_lock);
  // On timeout the predicate is still false and m_result is still kLockPending, which is what gets
  // returned.
  m_changed.wait_for(lock, std::chrono::milliseconds(limitMs), [this] { return m_result != kLockPending; });
  return m_result;
}

void DeviceLock::requestStop() noexcept {
  m_run = false;
  m_lifeSigns = false;
  m_wlanRequest = false;
  // Notifying while holding m_lock means a thread that checked its predicate just before the flags
  // changed is already waiting when the notify comes, so the wakeup is not lost.
  std::lock_guard<std::mutex> lock(m_lock);
  m_changed.notify_all();
}

bool DeviceLock::join(int limitMs) {
  {
    std::unique_lock<std::mutex> lock(m_lock);
    // A thread that was never started counts as ended; on timeout this returns false and leaves
    // the thread running and joinable.
    const auto ended = [this] { return m_ended || !m_thread.joinable(); };
    if (limitMs < 0)
      m_changed.wait(lock, ended);
    else if (!m_changed.wait_for(lock, std::chrono::milliseconds(limitMs), ended))
      return false;
  }
  if (m_thread.joinable()) m_thread.join();
  return true;
}

bool DeviceLock::requestWlanInfo(WlanInfo& out) {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    // Clears the old answer first, so a result from an earlier request is never returned for this
    // one.
    m_wlanValid = false;
  }
  m_wlanRequest = true;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_changed.notify_all();
  }
  // The thread clears m_wlanRequest after its attempt, whether or not the command worked; this
  // allows up to 30 polls of 100 ms, about 3 s.
  for (int i = 0; i < kWlanPolls && m_wlanRequest.load(); ++i) std::this_thread::sleep_for(kWlanPollPeriod);
  std::lock_guard<std::mutex> lock(m_lock);
  // Still set means the thread did not get to the request in time; cleared but not valid means the
  // WLAN INFO command failed.
  if (m_wlanRequest.load() || !m_wlanValid) return false;
  out = m_wlan;
  return true;
}

bool DeviceLock::inventory(ModuleInventory& out) const {
  std::lock_guard<std::mutex> lock(m_lock);
  // Stays false until run() has stored an inventory, which happens only after a successful lock
  // request.
  if (!m_hasInventory) return false;
  out = m_inventory;
  return true;
}

void DeviceLock::report(int result) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_result = result;
  m_changed.notify_all();
}

bool DeviceLock::command(DeviceConnection& connection, uint32_t code, std::string_view verb, uint32_t parameter,
                         CommandAnswer& answer) {
  // Builds the request from the code, the parameter and the text made of verb and session number,
  // and waits at most 1 s for the answer.
  return connection.exchange(encodeTextCommand(code, parameter, commandText(verb, m_sid)), answer, kCommandLimitMs);
}

void DeviceLock::lifeSignLoop(DeviceConnection& connection) {
  // The first life sign is due one host period after the loop starts.
  auto nextSign = Clock::now() + std::chrono::milliseconds(m_times.hostSignMs);
  int round = 0;
  while (m_run.load()) {
    platform::debugOutputf("%s:  ThreadDevice() --> Start Loop [%d]\n", kBase, round++);
    CommandAnswer answer;
    // WLAN requests are served at the top of every round, also while life signs are off; the flag
    // is cleared even on failure so the waiting caller stops polling.
    if (m_wlanRequest.load()) {
      if (command(connection, kCmdWlanInfo, "WLAN INFO", 0, answer)) {
        const auto numbers = decodeWlanNumbers(answer);
        std::lock_guard<std::mutex> lock(m_lock);
        std::memcpy(m_wlan.adwValues, numbers.data(), sizeof m_wlan.adwValues);
        m_wlanValid = true;
      }
      m_wlanRequest = false;
    }
    // With life signs off, the thread wakes only every 100 ms or on stop, and still serves WLAN
    // requests on each pass.
    if (!m_lifeSigns.load()) {
      std::unique_lock<std::mutex> lock(m_lock);
      m_changed.wait_for(lock, std::chrono::milliseconds(100), [this] { return !m_run.load(); });
      continue;
    }
    {
      // Wakes for the timer, a stop or a WLAN request.
      std::unique_lock<std::mutex> lock(m_lock);
      m_changed.wait_until(lock, nextSign, [this] { return !m_run.load() || m_wlanRequest.load(); });
    }
    // An early wake for a WLAN request, or a stop, goes back to the top, which serves the request
    // or ends the loop.
    if (!m_run.load() || Clock::now() < nextSign) continue;
    // The next deadline is one period later; when this round already ran past it, the schedule
    // restarts from now instead of sending signs back to back. Example: period 1000 ms, due at T,
    // now T+2500: T+1000 is already past, so the next sign is due at now+1000.
    nextSign += std::chrono::milliseconds(m_times.hostSignMs);
    if (Clock::now() > nextSign) nextSign = Clock::now() + std::chrono::milliseconds(m_times.hostSignMs);
    // A failed sign gets one more try after 100 ms; a second failure clears m_run, which ends the
    // loop and leads run() to send LOCK RELEASE.
    if (command(connection, kCmdLockSign, "LOCK SIGN", 0, answer)) continue;
    platform::debugOutputf("%s:  ThreadDevice() Life Sign --> second try\n", kBase);
    std::this_thread::sleep_for(kSecondTryDelay);
    if (m_run.load() && command(connection, kCmdLockSign, "LOCK SIGN", 0, answer)) continue;
    if (!m_run.load()) break;
    platform::debugOutputf("%s:  ThreadDevice()  Life Sign --> failed;  device unreachable\n", kBase);
    m_run = false;
  }
}

void DeviceLock::run() noexcept {
  const auto begin = Clock::now();
  platform::debugOutputf("%s:  THREADDEVICE() --> BEGIN\n", kBase);
  // The periods are read on every run, so a changed setting takes effect on the next lock.
  m_times = LockTimes::read();
  DeviceConnection connection;
  platform::debugOutputf("%s:  ThreadDevice()  -> oNetwork.Connect Begin\n", kBase);
  const auto connectStart = Clock::now();
  const int rc = connection.connect(address(), m_port, kConnectLimitMs);
  platform::debugOutputf("%s:  ThreadDevice()  -> oNetwork.Connect Result %d  Durtion %ld ms\n", kBase, rc,
                         msSince(connectStart));
  CommandAnswer answer;
  if (rc != 0) {
    report(kLockNotConnected);
  } else if (!command(connection, kCmdLockRequest, "LOCK REQUEST", m_times.deviceSignMs, answer)) {
    platform::debugOutputf("%s:  THREADDEVICE()  -> Ret = DEVICE_IS_LOCKED\n", kBase);
    report(kLockRefused);
    command(connection, kCmdLockRelease, "LOCK RELEASE", 0, answer);
  } else {
    // A failure to set the clock is only logged; the lock still counts as taken.
    if (!connection.exchange(encodeSetTime(static_cast<uint32_t>(std::time(nullptr))), answer, kCommandLimitMs))
      platform::debugOutputf(
          "%s:  ThreadDevice()  DeviceSetTime() returned FAILED --> system image does not "
          "support this command\n",
          kBase);
    // The inventory is optional: a failed command or parse leaves m_hasInventory false and the
    // lock goes on.
    ModuleInventory inventory;
    if (command(connection, kCmdRequestModules, "REQUEST MODULES", 0, answer) &&
        parseInventory(answer.text(), inventory)) {
      std::lock_guard<std::mutex> lock(m_lock);
      m_inventory = inventory;
      m_hasInventory = true;
      platform::debugOutputf("%s:  ThreadDevice()  __DeviceRequestModules()\n", kBase);
    } else {
      platform::debugOutputf("%s:  ThreadDevice()  __DeviceRequestModules() --> failed\n", kBase);
    }
    // The result is reported after the inventory is stored, so a caller woken by waitForResult()
    // can already read it.
    report(kLockOk);
    platform::debugOutputf("%s:  ThreadDevice()  -> Set DeviceLock Time = %ld\n", kBase, msSince(begin));
    lifeSignLoop(connection);
    platform::debugOutputf("%s:  ThreadDevice() Loop END\n", kBase);
    command(connection, kCmdLockRelease, "LOCK RELEASE", 0, answer);
  }
  connection.close();
  platform::debugOutputf("%s:  THREADDEVICE()  END\n", kBase);
  // Setting m_ended under m_lock and notifying lets join() return; clearing m_running makes
  // running() report the end.
  std::lock_guard<std::mutex> lock(m_lock);
  m_ended = true;
  m_running = false;
  m_changed.notify_all();
}

}  // namespace kr7::locate
