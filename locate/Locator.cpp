/*
 * Keeps the library's state behind the exported C functions in one process-wide Locator.
 * initialize opens the mailslot exchange to the discovery service, starting the service when its
 * named mutex is absent, and moves from Idle to Ready; deinitialize passes through Closing, stops
 * the monitor and log threads, unlocks every device and returns to Idle. Device lists come from
 * the exchange into m_records under m_listLock and are handed out as copies in thread-local
 * storage, while lockDevice runs a DeviceLock thread kept in m_locks under m_tableLock. Ioctl and
 * pairing talk to a VCI's web forms through FormSession, and log mode is coordinated with other
 * processes through named mutexes and events. Where both are held, m_listLock is taken before
 * m_tableLock.
 */
#include "locate/Locator.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <thread>

#include "locate/DeviceCommand.h"
#include "locate/FormSession.h"
#include "locate/PairingStore.h"
#include "platform/DebugOutput.h"
#include "platform/NamedEvent.h"
#include "platform/Process.h"
#include "platform/Registry.h"

namespace kr7::locate {

namespace {

// Prefixes that tell the two interface families apart in the debug log.
constexpr char kDiag[] = "KR7DVCI_DIAG";
constexpr char kBase[] = "KR7DVCI_BASE";
// Named objects seen by every process on the host. The in-use mutex is held from initialize until
// cleanUp, and the service mutex tells whether the discovery service runs. The log-mode mutex
// tells whether log mode is on, and the callback mutex tells whether any process watches it.
constexpr char kInUseMutex[] = "KR7DVCI-LOCATOR-IN-USE";
constexpr char kServiceMutex[] = "KR7DVCI-Service";
constexpr char kLogModeMutex[] = "MUTEX_LOGMODE";
constexpr char kLogCallbackMutex[] = "MUTEX_LOGMODE_DIAG_CALLBACK";
// Set while log mode is on and polled by logWatchLoop; the stop event is set by a watching process
// when log mode ends and awaited by baseStopLog's thread.
constexpr char kLogModeEvent[] = "Global\\MAREDO_LOGMODE";
constexpr char kStopLogEvent[] = "Global\\MAREDO_LOGMODE_STOPLOG";
// Limits for a lock thread's first answer and for joining a lock thread on unlock.
constexpr int kLockWaitMs = 3000;
constexpr int kUnlockWaitMs = 3000;
constexpr auto kMonitorPeriod = std::chrono::milliseconds(500);
// Path read and written through FormSession to get or set a VCI's host name and pairing key.
constexpr char kPairingPath[] = "10:ioctl/Velkor/Pairing";
// The device-info ioctl fills ten 100-byte texts, so its out buffer must hold 1000 bytes, in the
// order of kDeviceInfoKeys.
constexpr size_t kDeviceInfoTexts = 10;
constexpr size_t kDeviceInfoTextSize = 100;
constexpr const char* kDeviceInfoKeys[kDeviceInfoTexts] = {
    "VersionSystem", "VersionUBoot", "VersionDIAG", "VersionWLANap", "VersionWLANsta",
    "Systime",       "Uptime",       "CPUload",     "SDCfree",       "MEMfree"};

// A missing key or a missing value gives fallback.
uint32_t readDword(platform::Hive hive, const char* keyPath, const char* name, uint32_t fallback) {
  platform::RegistryKey key;
  uint32_t value = 0;
  if (platform::RegistryKey::open(hive, keyPath, key) == platform::RegStatus::Ok &&
      key.getDword(name, value) == platform::RegStatus::Ok)
    return value;
  return fallback;
}

// Empty when the key or value is missing; startService treats empty as not configured.
std::string readString(const char* keyPath, const char* name) {
  platform::RegistryKey key;
  std::string value;
  if (platform::RegistryKey::open(platform::Hive::LocalMachine, keyPath, key) == platform::RegStatus::Ok)
    key.getString(name, value);
  return value;
}

// A random version 4 UUID used as a new pairing key; text holds its 36 characters and the NUL.
std::string newUuid() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

// Adds 1 to an eventfd counter with the 8-byte write eventfd requires. A negative descriptor, as
// after deinitialize, is skipped, and a failed write is ignored.
void signalEvent(int fd) {
  if (fd < 0) return;
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
}

// Passing one byte less than the buffer keeps the last byte zero, so a truncated name stays
// terminated; a failure or an empty name gives a fixed placeholder.
std::string hostName() {
  char name[65] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "HOSTNAME UNKNOWN";
  return name;
}

// A program the library starts must be a regular file owned by root and
// writable by nobody else.
bool trustedProgram(const std::string& path) {
  // Requires an absolute path; stat follows symbolic links, so the checks apply to the file the
  // path finally names.
  struct stat st {};
  return !path.empty() && path.front() == '/' && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Decides from the list record without asking the VCI. Its serial must equal the stored one and
// its pairing id the stored id; host names are not compared.
bool paired(const DeviceRecord& record, const PairingData& pairing, uint32_t pairedSerial) {
  return serialNumberValue(record) == pairedSerial &&
         recordPairingId(record) == std::string(fieldText(pairing.szPairingId));
}

template <size_t N>
void copyText(char (&field)[N], std::string_view text) {
  setField(field, text);
}

}  // namespace

// Accepts 1 to 10 decimal digits and nothing else: "0012345" gives 12345, while "", "12a", "+5"
// and "4294967296" (beyond uint32_t) fail. strnlen stops at 16, so an unterminated argument is
// never read further.
bool parseSerial(const char* text, uint32_t& serial) noexcept {
  if (text == nullptr) return false;
  const size_t n = ::strnlen(text, 16);
  if (n == 0 || n > 10) return false;
  const auto [end, ec] = std::from_chars(text, text + n, serial);
  return ec == std::errc() && end == text + n;
}

// Prefers IPv6 and drops any prefix length: "fe80::1/64" becomes "fe80::1"; with neither address
// the result is empty.
std::string recordAddress(const DeviceRecord& record) {
  std::string address(fieldText(record.szAddrIPV6));
  if (address.empty()) address = std::string(fieldText(record.szAddrIPV4));
  return address.substr(0, address.find('/'));
}

// Reads from a fixed byte offset of the record; the id may fill all kPairingIdSize bytes without a
// terminating NUL.
std::string recordPairingId(const DeviceRecord& record) {
  const auto* bytes = reinterpret_cast<const char*>(&record) + kPairingIdOffset;
  return std::string(bytes, ::strnlen(bytes, kPairingIdSize));
}

Locator& Locator::instance() {
  static Locator* locator = new Locator();  // never destroyed: threads may outlive static destruction
  return *locator;
}

Locator::~Locator() { deinitialize(); }

// ---- life cycle ------------------------------------------------------------

int Locator::initialize() {
  // Returns 1 at once when already Ready and 0 while Closing. The guard is named state, so the
  // member function is called as this->state(). Ready is set last, after the exchange opened; on
  // failure cleanUp closes the in-use mutex and the state stays as it was.
  std::lock_guard<std::mutex> state(m_stateLock);
  if (this->state() == LibraryState::Ready) return 1;
  if (this->state() == LibraryState::Closing) return 0;
  platform::debugOutputf("%s __Initialize()  --> BEGIN\n", kDiag);
  const uint32_t multicastAllowed =
      readDword(platform::Hive::LocalMachine, kSettingsKey, "Time Multicast Request Allowed", 0);
  const uint32_t initWait = readDword(platform::Hive::LocalMachine, kSettingsKey, "Time Init Wait", 0);
  m_inUse.create(kInUseMutex);
  // The extra wait of "Time Init Wait" ms happens only when "Time Multicast Request Allowed" is
  // non-zero too.
  if (!platform::NamedMutex::exists(kServiceMutex)) {
    startService();
    if (multicastAllowed != 0 && initWait != 0) std::this_thread::sleep_for(std::chrono::milliseconds(initWait));
  }
  platform::debugOutputf("----------------------------------------\n");
  platform::debugOutputf("  %s Package Version: %s\n", "KR7DVCI", KR7_PACKAGE_VERSION);
  platform::debugOutputf("----------------------------------------\n");
  platform::debugOutputf("%s __Initialize()  --> START\n", kDiag);
  bool ok = false;
  {
    // Created under m_listLock because every list, log-path and send call reads m_exchange under
    // that lock.
    std::lock_guard<std::mutex> list(m_listLock);
    m_exchange = std::make_unique<MailslotExchange>();
    ok = m_exchange->open() == 0;
  }
  m_hostName = hostName();
  platform::debugOutputf("%s __Initialize()  --> Windows sockets successfully\n", kDiag);
  platform::debugOutputf(ok ? "%s __Initialize()  --> SUCCESS\n" : "%s __Initialize()  --> FAILED\n", kDiag);
  if (!ok) {
    cleanUp();
    return 0;
  }
  m_state = static_cast<int>(LibraryState::Ready);
  return 1;
}

void Locator::startService() {
  // An empty value starts nothing, and a program failing trustedProgram is refused and logged. The
  // spawn result is only logged, so initialize goes on whether or not the service started.
  const std::string program = readString(kSettingsKey, "KR7DVCIApp");
  if (program.empty()) return;
  if (!trustedProgram(program)) {
    platform::debugOutputf(
        "%s __Initialize()  --> discovery service refused: not owned by root or writable by "
        "others\n",
        kDiag);
    return;
  }
  platform::SpawnOptions options;
  options.nullStdio = true;
  const int rc = platform::spawnDetached(program, {"/dynamic"}, options);
  if (rc != 0) platform::debugOutputf("%s __Initialize()  --> discovery service not started: %d\n", kDiag, rc);
}

int Locator::deinitialize() {
  // Returns 1 when already Idle and 0 in any state but Ready. Closing is set first, so list, lock
  // and pairing calls that check for Ready refuse from here on, and unlockDevice switches to an
  // unbounded join.
  std::lock_guard<std::mutex> state(m_stateLock);
  if (this->state() == LibraryState::Idle) return 1;
  if (this->state() != LibraryState::Ready) return 0;
  m_state = static_cast<int>(LibraryState::Closing);
  // Callbacks off first, then the threads that would call them end.
  {
    std::lock_guard<std::mutex> lock(m_callbackLock);
    m_statusCallback = nullptr;
    m_statusEvent = -1;
  }
  stopMonitor();
  stopLogWatch();
  stopLogStopper();
  platform::debugOutputf("%s __Deinitialize()  --> BEGIN\n", kDiag);
  // Serials are copied out and m_tableLock released before unlocking, because unlockEntry takes
  // that lock itself and waits for threads to end.
  std::vector<uint32_t> serials;
  {
    std::lock_guard<std::mutex> table(m_tableLock);
    for (const auto& [serial, entry] : m_locks) serials.push_back(serial);
  }
  for (const uint32_t serial : serials) {
    platform::debugOutputf("%s __Deinitialize() Unlock SN = %07lu\n", kDiag, static_cast<unsigned long>(serial));
    // closing = true joins without a time limit, so deinitialize returns only after every lock
    // thread has ended.
    unlockEntry(serial, true);
  }
  cleanUp();
  platform::debugOutputf("%s __Deinitialize()  --> Windows sockets successfully\n", kDiag);
  platform::debugOutputf("%s __Deinitialize()  --> END SUCCESS\n", kDiag);
  m_state = static_cast<int>(LibraryState::Idle);
  return 1;
}

void Locator::cleanUp() {
  {
    std::lock_guard<std::mutex> list(m_listLock);
    m_records.clear();
    // SIZE_MAX never equals a real count, so the next refresh logs its count even when it is 0.
    m_lastLoggedCount = SIZE_MAX;
    m_exchange.reset();
  }
  m_inUse.close();
}

// ---- lists -------------------------------------------------------------------

bool Locator::refreshList(std::vector<DeviceRecord>& out) {
  m_records.clear();
  std::vector<DeviceRecord> records;
  if (!m_exchange || queryDeviceList(*m_exchange, records) != 0) return false;
  m_records = std::move(records);
  if (m_records.size() != m_lastLoggedCount) {
    platform::debugOutputf("GetDeviceList()  --> SUCCESS  - found %lu devices\n",
                           static_cast<unsigned long>(m_records.size()));
    m_lastLoggedCount = m_records.size();
  }
  out = m_records;
  return true;
}

// Single-device unless "MultiDeviceMode" holds a non-zero value; the registry is read on every
// call.
bool Locator::singleDeviceMode() const {
  return readDword(platform::Hive::LocalMachine, kSettingsKey, "MultiDeviceMode", 0) == 0;
}

// Reduces a list to the one device a single-device host may use: the USB VCI,
// else the paired WLAN access point, else the paired WLAN infrastructure VCI.
bool Locator::selectSingle(std::vector<DeviceRecord>& records, bool checkOnDevice) {
  for (const DeviceRecord& record : records) {
    // A USB VCI wins whether or not it is paired.
    if (record.szStatus[2] == kConnUsb) {
      platform::debugOutputf("%s KDT7302GetDeviceListEx() Device USB\n", kDiag);
      records = {record};
      return true;
    }
  }
  // Without stored pairing data the serial stays "0000000", which parses to 0, and every other
  // field stays zero.
  PairingData pairing{};
  setField(pairing.szSerialNumber, "0000000");
  if (const auto stored = readPairingData()) pairing = *stored;
  uint32_t pairedSerial = 0;
  parseSerial(pairing.szSerialNumber, pairedSerial);
  for (const char kind : {kConnWlanAccessPoint, kConnWlanInfrastructure}) {
    for (const DeviceRecord& record : records) {
      if (record.szStatus[2] != kind) continue;
      // With checkOnDevice each candidate VCI is asked over HTTP at its IPv4 address, prefix
      // length cut off; otherwise paired() decides from the record alone.
      const bool ok =
          checkOnDevice
              ? checkIsPaired(
                    std::string(fieldText(record.szAddrIPV4)).substr(0, fieldText(record.szAddrIPV4).find('/')),
                    &pairing) == 0
              : paired(record, pairing, pairedSerial);
      if (!ok) continue;
      platform::debugOutputf(kind == kConnWlanAccessPoint
                                 ? "%s KDT7302GetDeviceListEx() CheckIsPaired() WLAN_AP SUCCESS\n"
                                 : "%s KDT7302GetDeviceListEx() CheckIsPaired() WLAN_IF SUCCESS\n",
                             kDiag);
      records = {record};
      return true;
    }
  }
  // No USB VCI and no paired WLAN VCI: the caller gets an empty list and false.
  records.clear();
  return false;
}

namespace {
// Lists handed to callers live per calling thread, so a refresh on another
// thread (the status monitor) never frees what a caller is reading.
struct ThreadLists {
  std::vector<DeviceRecord> records;
  std::vector<DeviceRecordV1> recordsV1;
  std::vector<std::vector<uint8_t>> itemBlocks;
  std::vector<uint8_t*> items;
};
// Pointers handed out stay valid until the same thread calls the same list function again; each
// function has its own storage.
thread_local ThreadLists t_lists;
}  // namespace

int Locator::getDeviceListEx(uint32_t* count, DeviceRecord** records) {
  // Null arguments return 0 with nothing written. The refresh runs under m_listLock, and the
  // selection after it is released. Returns 0 only when the refresh fails or selection finds no
  // usable device; after a selection failure *count is 0 and *records null.
  if (count == nullptr || records == nullptr) return 0;
  platform::debugOutputf("%s ----------------------------------------\n", kDiag);
  platform::debugOutputf("%s KDT7302GetDeviceListEx()\n", kDiag);
  std::vector<DeviceRecord> list;
  {
    std::lock_guard<std::mutex> lock(m_listLock);
    if (state() != LibraryState::Ready || !refreshList(list)) {
      *count = 0;
      return 0;
    }
  }
  int result = 1;
  if (singleDeviceMode() && !list.empty() && !selectSingle(list, false)) result = 0;
  t_lists.records = std::move(list);
  *count = static_cast<uint32_t>(t_lists.records.size());
  if (t_lists.records.empty() && result == 0) *records = nullptr;
  if (!t_lists.records.empty()) *records = t_lists.records.data();
  platform::debugOutputf("%s KDT7302GetDeviceListEx() Found Devices: %d\n", kDiag, static_cast<int>(*count));
  return result;
}

int Locator::getDeviceList(uint32_t* count, DeviceRecordV1** records) {
  if (count == nullptr || records == nullptr) return 0;
  std::vector<DeviceRecord> list;
  {
    std::lock_guard<std::mutex> lock(m_listLock);
    if (state() != LibraryState::Ready || !refreshList(list)) {
      *count = 0;
      return 0;
    }
  }
  // Records known only by an IPv6 address have no place in the older form.
  std::erase_if(list,
                [](const DeviceRecord& r) { return fieldText(r.szAddrIPV4).find(':') != std::string_view::npos; });
  int result = 1;
  // Unlike getDeviceListEx, selection here asks each WLAN VCI over HTTP, so this call can take as
  // long as those requests.
  if (singleDeviceMode() && !list.empty() && !selectSingle(list, true)) result = 0;
  t_lists.recordsV1.clear();
  for (const DeviceRecord& record : list) {
    // Stamped with the older form's length and type whatever recordToV1 put there.
    DeviceRecordV1 v1 = recordToV1(record);
    v1.dwLength = kDeviceRecordV1Size;
    setField(v1.szType, kTypeRecordV1);
    t_lists.recordsV1.push_back(v1);
  }
  *count = static_cast<uint32_t>(t_lists.recordsV1.size());
  if (t_lists.recordsV1.empty() && result == 0) *records = nullptr;
  if (!t_lists.recordsV1.empty()) *records = t_lists.recordsV1.data();
  return result;
}

int Locator::getDeviceItems(uint32_t* count, uint8_t*** items) {
  if (count == nullptr || items == nullptr) return 0;
  // Earlier items are dropped before the query, so a failure leaves this thread with none.
  t_lists.items.clear();
  t_lists.itemBlocks.clear();
  std::vector<SerialItem> found;
  {
    std::lock_guard<std::mutex> lock(m_listLock);
    if (state() != LibraryState::Ready || !m_exchange || queryItems(*m_exchange, found) != 0) {
      *count = 0;
      return 0;
    }
  }
  for (const SerialItem& item : found) {
    // Each block is the 4-byte serial in host byte order followed by the item bytes: serial 7 with
    // item "abc" gives a 7-byte block. Pointers are taken only after every block is in place.
    std::vector<uint8_t> block(4 + item.item.size());
    std::memcpy(block.data(), &item.serial, 4);
    std::memcpy(block.data() + 4, item.item.data(), item.item.size());
    t_lists.itemBlocks.push_back(std::move(block));
  }
  for (auto& block : t_lists.itemBlocks) t_lists.items.push_back(block.data());
  platform::debugOutputf("GetItems()  --> SUCCESS  - found %lu items\n", static_cast<unsigned long>(found.size()));
  *count = static_cast<uint32_t>(t_lists.items.size());
  *items = t_lists.items.empty() ? nullptr : t_lists.items.data();
  return 1;
}

int Locator::getError(char* buffer, uint32_t* length) {
  // *length carries the space given in and the bytes copied, NUL included, out. The error "abc"
  // needs 4; with *length 3 or a null buffer the result is KDT7302_BUFFER_TO_SMALL and *length is
  // unchanged.
  if (length == nullptr) return KDT7302_ERROR;
  std::lock_guard<std::mutex> lock(m_errorLock);
  const size_t needed = m_error.size() + 1;
  if (buffer == nullptr || *length < needed) return KDT7302_BUFFER_TO_SMALL;
  std::memcpy(buffer, m_error.c_str(), needed);
  *length = static_cast<uint32_t>(needed);
  return KDT7302_SUCCESS;
}

void Locator::setError(std::string text) {
  std::lock_guard<std::mutex> lock(m_errorLock);
  m_error = std::move(text);
  // Capped at 1023 characters, so a 1024-byte buffer always holds the text and its NUL.
  if (m_error.size() > 1023) m_error.resize(1023);
}

// ---- locks -------------------------------------------------------------------

std::shared_ptr<DeviceLock> Locator::findLock(uint32_t serial) {
  // Returns a shared_ptr copy, so the entry stays alive for the caller even if another thread
  // erases it from m_locks.
  std::lock_guard<std::mutex> table(m_tableLock);
  const auto it = m_locks.find(serial);
  return it == m_locks.end() ? nullptr : it->second;
}

int Locator::lockDevice(const char* text) {
  uint32_t serial = 0;
  if (!parseSerial(text, serial)) return KDT7302_DEVICE_NOT_FOUND;
  // Held until the lock thread answers or 3000 ms pass, so list, lock and unlock calls on other
  // threads wait that long.
  std::lock_guard<std::mutex> list(m_listLock);
  if (state() != LibraryState::Ready) return KDT7302_ERROR;
  platform::debugOutputf("%s LOCKDEVICE(%s)  --> BEGIN\n", kDiag, text);
  // Looks the serial up in m_records from the last refresh; this call does not query the service.
  const auto found = std::find_if(m_records.begin(), m_records.end(),
                                  [serial](const DeviceRecord& r) { return serialNumberValue(r) == serial; });
  if (found == m_records.end()) {
    platform::debugOutputf("%s LockDevice(%s) --> END(%d)  DEVICE_NOT_FOUND\n", kDiag, text, 3);
    return KDT7302_DEVICE_NOT_FOUND;
  }
  if (const auto entry = findLock(serial)) {
    // A lock whose thread has ended while the VCI reports itself free is stale.
    if (found->szStatus[0] == '0' && !entry->running()) unlockEntry(serial, false);
    // Checked again because unlockEntry leaves the entry in place when the stale thread does not
    // end within 3000 ms.
    if (findLock(serial)) {
      platform::debugOutputf("%s LockDevice(%s) --> END(%d)  DEVICE_IS_LOCKED\n", kDiag, text, 5);
      return KDT7302_DEVICE_IS_LOCKED;
    }
  }
  std::shared_ptr<DeviceLock> entry;
  try {
    // The entry enters m_locks before its thread starts, so a failed start or a failed first
    // answer can be undone through the table.
    entry = std::make_shared<DeviceLock>(*found, randomSid(), m_commandPort);
    std::lock_guard<std::mutex> table(m_tableLock);
    m_locks[serial] = entry;
  } catch (...) {
    setError("LockDevice()-> ThreadList::CreateItem() failed");
    return KDT7302_ERROR;
  }
  platform::debugOutputf("%s LockDevice(%s)  --> Lock Start\n", kDiag, text);
  if (!entry->start()) {
    setError("LockDevice()  --> CreateThread() failed");
    std::lock_guard<std::mutex> table(m_tableLock);
    m_locks.erase(serial);
    return KDT7302_ERROR;
  }
  platform::debugOutputf("%s LockDevice(%s)  --> Wait for hDeviceLock event\n", kDiag, text);
  // Any other answer, or none in time, counts as failure. The thread is then asked to stop, and
  // the entry is removed if the thread ends within 3000 ms.
  if (entry->waitForResult(kLockWaitMs) == kLockOk) {
    platform::debugOutputf("%s LOCKDEVICE(%s)  --> END(%d) SUCCEED\n", kDiag, text, 0);
    return KDT7302_SUCCESS;
  }
  setError("LockDevice() Device thread locking failed");
  unlockEntry(serial, false);
  return KDT7302_ERROR;
}

int Locator::unlockEntry(uint32_t serial, bool closing) {
  // Joins without limit when closing and for at most 3000 ms otherwise. On timeout the entry stays
  // in m_locks and KDT7302_ERROR is returned, so a later call can try again.
  const auto entry = findLock(serial);
  if (!entry) return KDT7302_DEVICE_NOT_FOUND;
  entry->requestStop();
  if (!entry->join(closing ? -1 : kUnlockWaitMs)) return KDT7302_ERROR;
  std::lock_guard<std::mutex> table(m_tableLock);
  m_locks.erase(serial);
  return KDT7302_SUCCESS;
}

int Locator::unlockDevice(const char* text) {
  uint32_t serial = 0;
  platform::debugOutputf("%s UnlockDevice(%s)  --> BEGIN\n", kDiag, text ? text : "");
  // The table is checked before m_listLock is taken; during Closing the join below has no time
  // limit.
  if (!parseSerial(text, serial) || !findLock(serial)) {
    platform::debugOutputf("%s UnlockDevice(%s)  --> END(%d) DEVICE_NOT_FOUND\n", kDiag, text ? text : "", 3);
    return KDT7302_DEVICE_NOT_FOUND;
  }
  std::lock_guard<std::mutex> list(m_listLock);
  const int rc = unlockEntry(serial, state() == LibraryState::Closing);
  platform::debugOutputf(rc == KDT7302_ERROR ? "%s UnlockDevice(%s)  ThreadDevice wait for stop Failed  \n"
                                             : "%s UnlockDevice(%s)  ThreadDevice wait for stop OK  \n",
                         kDiag, text);
  if (rc == KDT7302_SUCCESS) platform::debugOutputf("%s UnlockDevice(%s)  --> END(%d)\n", kDiag, text, rc);
  return rc;
}

int Locator::getInfoWlan(const char* text, WlanInfo* info) {
  uint32_t serial = 0;
  // Needs a locked device; returns 0 with *info filled, or 1 with *info untouched. A null info
  // only discards the answer.
  const auto entry = parseSerial(text, serial) ? findLock(serial) : nullptr;
  if (!entry) return KDT7302_DEVICE_NOT_LOCKED;
  WlanInfo got{};
  const int rc = entry->requestWlanInfo(got) ? 0 : 1;
  if (rc == 0 && info != nullptr) *info = got;
  platform::debugOutputf("GetInfoWLAN(%s)  --> returned %lu\n", text, static_cast<unsigned long>(rc));
  return rc;
}

namespace {

// Update mode keyword of a registered entry (its default value).
enum class UpdateMode { Normal, RefreshImage, Disabled, AppOnly, RefreshApp };

UpdateMode updateMode(const std::string& keyword) {
  // Case-insensitive: "refreshimage" and "1" both give RefreshImage; an empty or unknown keyword
  // gives Normal.
  auto is = [&](const char* a, const char* b) {
    return ::strcasecmp(keyword.c_str(), a) == 0 || ::strcasecmp(keyword.c_str(), b) == 0;
  };
  if (is("REFRESHIMAGE", "1")) return UpdateMode::RefreshImage;
  if (is("UPDATEDISABLED", "2")) return UpdateMode::Disabled;
  if (is("UPDATEAPP", "3")) return UpdateMode::AppOnly;
  if (is("REFRESHAPP", "4")) return UpdateMode::RefreshApp;
  return UpdateMode::Normal;
}

}  // namespace

int Locator::requestModules(const char* text, const char* name, const char* version) {
  platform::debugOutputf("RequestModules()  --> ENTRY\n");
  platform::debugOutputf("%s    %s\n", name ? name : "", version ? version : "");
  uint32_t serial = 0;
  if (text == nullptr || name == nullptr || version == nullptr || !parseSerial(text, serial)) return KDT7302_ERROR;
  // Settings for a module live under the vendor key at Module Versions\name\version, and the
  // entry's default value selects the update mode.
  const std::string path = std::string(kVendorKey) + "\\Module Versions\\" + name + "\\" + version;
  platform::RegistryKey entry;
  const bool registered =
      platform::RegistryKey::open(platform::Hive::LocalMachine, path, entry) == platform::RegStatus::Ok;
  UpdateMode mode = UpdateMode::Normal;
  std::string keyword;
  if (registered && entry.getString("", keyword) == platform::RegStatus::Ok) {
    platform::debugOutputf("%s:  RequestModules() RegValue = %s \n", kBase, keyword.c_str());
    mode = updateMode(keyword);
  }
  // Returns success before the serial even has to be locked.
  if (mode == UpdateMode::Disabled) return KDT7302_SUCCESS;
  const auto lock = findLock(serial);
  if (!lock) return KDT7302_DEVICE_NOT_LOCKED;
  ModuleInventory have;
  bool known = false;
  // Polls the lock thread for the VCI's inventory up to 100 times, 10 ms apart; if it never
  // arrives, the comparison below still runs with have as it stands.
  for (int i = 0; i < 100 && !(known = lock->inventory(have)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  platform::debugOutputf(known ? "%s:  RequestModules()  requested information available\n"
                               : "%s:  RequestModules()  request information timeout\n",
                         kBase);
  std::string moduleName, moduleVersion, imageVersion;
  // Also reached when the entry does not exist, so an unregistered name or version reports corrupt
  // settings. Module Name may be empty, but both versions may not.
  if (!registered || entry.getString("Module Name", moduleName) != platform::RegStatus::Ok ||
      entry.getString("Module Version", moduleVersion) != platform::RegStatus::Ok ||
      entry.getString("Image Version", imageVersion) != platform::RegStatus::Ok || moduleVersion.empty() ||
      imageVersion.empty()) {
    setError("Registry settings corrupt!");
    platform::debugOutputf("%s:  RequestModules(%s)  --> END returned %lu\n", kBase, text, 1ul);
    return KDT7302_ERROR;
  }
  // Worked case: registry image "2.1" against VCI image "2.0" is outdated in Normal mode, not in
  // UPDATEAPP mode, and always in REFRESHIMAGE mode. The module counts as outdated when its name
  // or version differs, or always in REFRESHAPP mode.
  const bool imageOutdated =
      mode == UpdateMode::RefreshImage || (mode != UpdateMode::AppOnly && have.imageVersion != imageVersion);
  const bool moduleOutdated =
      mode == UpdateMode::RefreshApp || have.moduleName != moduleName || have.moduleVersion != moduleVersion;
  if (!imageOutdated && !moduleOutdated) {
    platform::debugOutputf("%s:  RequestModules()  Image  --> is up to date!\n", kBase);
    platform::debugOutputf("%s:  RequestModules()  Module --> is up to date!\n", kBase);
    platform::debugOutputf("%s:  RequestModules(%s)  --> END returned %lu\n", kBase, text, 0ul);
    return KDT7302_SUCCESS;
  }
  platform::debugOutputf(imageOutdated ? "%s:  RequestModules()  Image  --> have to be updated!\n"
                                       : "%s:  RequestModules()  Image  --> is up to date!\n",
                         kBase);
  platform::debugOutputf("%s:  RequestModules()  Module --> have to be updated!\n", kBase);
  // Updating a VCI is not part of this build: the caller learns why.
  setError(imageOutdated ? "Update image start failed" : "Update module start failed");
  platform::debugOutputf("%s:  RequestModules(%s)  --> END returned %lu\n", kBase, text, 1ul);
  return KDT7302_ERROR;
}

int Locator::updateStatus(const char* text, uint32_t* percent, char* buffer, uint32_t size) {
  uint32_t serial = 0;
  // Needs a locked device, then always reports 0 percent and an empty text, writing only through
  // non-null pointers and a non-zero size.
  if (!parseSerial(text, serial) || !findLock(serial)) return KDT7302_DEVICE_NOT_LOCKED;
  // No update runs in this build: the state stays "normal".
  if (percent != nullptr) *percent = 0;
  if (buffer != nullptr && size > 0) buffer[0] = '\0';
  return KDT7302_SUCCESS;
}

int Locator::ioctl(const char* text, uint32_t code, void* data, void* out) {
  uint32_t serial = 0;
  const auto entry = parseSerial(text, serial) ? findLock(serial) : nullptr;
  // A serial that is not locked gives KDT7302_NOT_SUPPORTED here, not KDT7302_DEVICE_NOT_LOCKED;
  // the cases return 0 on success and mostly 1 on failure.
  if (!entry) return KDT7302_NOT_SUPPORTED;
  // Every ioctl talks to the web forms of the locked VCI at the address its lock entry holds.
  FormSession session(entry->address(), kWebPort);
  switch (code) {
    case KR7DVCI_IOCTL_DEVICE_INFO: {
      if (out == nullptr) return 1;
      std::string reply;
      std::string url = "formular.fcgi?FORM_ID=GSINF&REQ_TYPE=R&REQ_KEYS=";
      // Builds REQ_KEYS=VersionSystem,VersionUBoot,… in kDeviceInfoKeys order, which is also the
      // order of the output fields.
      for (size_t i = 0; i < kDeviceInfoTexts; ++i) url += std::string(i ? "," : "") + kDeviceInfoKeys[i];
      if (session.fixedRead(url, reply) != kFormOk) return 1;
      auto* texts = static_cast<char*>(out);
      for (size_t i = 0; i < kDeviceInfoTexts; ++i) {
        char* field = texts + i * kDeviceInfoTextSize;
        // A missing key gives an empty field; each field is zero-filled, then gets at most 99
        // characters, so it stays terminated.
        const std::string value = findDecodedValue(reply, kDeviceInfoKeys[i]).value_or("");
        std::memset(field, 0, kDeviceInfoTextSize);
        std::memcpy(field, value.data(), std::min(value.size(), kDeviceInfoTextSize - 1));
      }
      return 0;
    }
    case KR7DVCI_IOCTL_REBOOT: {
      std::string reply;
      return session.fixedRead(
                 "formular.fcgi?FORM_ID=ASYS&REQ_TYPE=R&REQ_KEYS=dummy&FORM_TRIGGER=submit&"
                 "SysRebootLock=1",
                 reply) == kFormOk
                 ? 0
                 : 1;
    }
    case KR7DVCI_IOCTL_DOIP_MODE: {
      if (data == nullptr) return 1;
      uint32_t mode = 0;
      // memcpy reads the 4-byte mode without assuming data is aligned.
      std::memcpy(&mode, data, sizeof mode);
      platform::debugOutputf("SetConfigParameter(%s)  --> ENTRY\n", "INT:10|AVMOD:DOIPset");
      const int rc = session.writeNumber("INT:10|AVMOD:DOIPset", mode) == kFormOk ? 0 : 1;
      platform::debugOutputf("SetConfigParameter(%s)  --> returned %lu\n", "INT:10|AVMOD:DOIPset",
                             static_cast<unsigned long>(rc));
      return rc;
    }
    case KR7DVCI_IOCTL_READ_PAIRING: {
      if (out == nullptr) return 1;
      std::string reply;
      if (session.pathRead(kPairingPath, reply) != kFormOk) return 1;
      PairingReply pairing;
      // A reply that does not parse is reported as unsupported rather than as a failed read.
      if (!parsePairingReply(reply, pairing)) return KDT7302_NOT_SUPPORTED;
      auto* bytes = static_cast<char*>(out);
      // Layout of out: host name at byte 0 with at most 31 characters plus NUL, key at byte 32
      // with at most 39 plus NUL, 72 bytes written in all.
      std::memset(bytes, 0, 72);
      std::memcpy(bytes, pairing.host.data(), std::min<size_t>(pairing.host.size(), 31));
      std::memcpy(bytes + 32, pairing.key.data(), std::min<size_t>(pairing.key.size(), 39));
      return 0;
    }
    case KR7DVCI_IOCTL_WRITE_PAIRING: {
      if (data == nullptr) return 1;
      const auto* bytes = static_cast<const char*>(data);
      // Same layout as the read: host in the first 32 bytes, key in the next 40. The strnlen
      // bounds keep an unterminated field inside its slot, and the host goes through
      // pairingHostName as in basePairDevice.
      const std::string host(bytes, ::strnlen(bytes, 32));
      const std::string key(bytes + 32, ::strnlen(bytes + 32, 40));
      return session.pathWrite(kPairingPath, "Host=" + urlEscape(pairingHostName(host)) + "&Key=" + urlEscape(key)) ==
                     kFormOk
                 ? 0
                 : 1;
    }
    default:
      return KDT7302_NOT_SUPPORTED;
  }
}

// ---- pairing -----------------------------------------------------------------

int Locator::checkIsPaired(const std::string& address, const PairingData* pairing) {
  // Returns VVCI_SUCCESS only when the VCI's stored host name and key both equal the given pairing
  // data; a failed read or unparsable reply counts as not paired.
  if (address.empty() || pairing == nullptr) return VVCI_MISSING_POINTER;
  FormSession session(address, kWebPort);
  std::string reply;
  PairingReply device;
  if (session.pathRead(kPairingPath, reply) != kFormOk || !parsePairingReply(reply, device)) {
    platform::debugOutputf("%s CheckIsPaired() END getUrlItem() FAILED\n", kDiag);
    return VVCI_NOT_PAIRED;
  }
  // Host names are logged; pairing ids only as tags.
  platform::debugOutputf("%s CheckIsPaired() Host   szHostname --> %s\n", kDiag, pairing->szHostname);
  platform::debugOutputf("%s CheckIsPaired() Host   szPairingId --> [%s]\n", kDiag,
                         shortTag(fieldText(pairing->szPairingId)).c_str());
  platform::debugOutputf("%s CheckIsPaired() Device szHostname --> %s\n", kDiag, device.host.c_str());
  platform::debugOutputf("%s CheckIsPaired() Device szPairingId --> [%s]\n", kDiag, shortTag(device.key).c_str());
  const bool same = device.host == fieldText(pairing->szHostname) && device.key == fieldText(pairing->szPairingId);
  platform::debugOutputf("%s CheckIsPaired() END %s\n", kDiag, same ? "SUCCESS" : "FAILED");
  return same ? VVCI_SUCCESS : VVCI_NOT_PAIRED;
}

int Locator::basePairDevice(const char* hostName) {
  // The name must end within its first 40 bytes; a longer or null name gives VVCI_MISSING_POINTER.
  if (hostName == nullptr || ::strnlen(hostName, 40) >= 40) return VVCI_MISSING_POINTER;
  if (state() != LibraryState::Ready) return VVCI_NOT_READY;
  const std::string key = newUuid();
  platform::debugOutputf("%s VBasePairDevice() Pairing Id generated: [%s]\n", kBase, shortTag(key).c_str());
  std::vector<DeviceRecord> list;
  {
    std::lock_guard<std::mutex> lock(m_listLock);
    // A failed refresh leaves the list empty, which ends as VVCI_NO_DOCKED_DEVICE below.
    refreshList(list);
  }
  // Only the first VCI reporting a docking-station connection is considered.
  const auto docked = std::find_if(list.begin(), list.end(),
                                   [](const DeviceRecord& r) { return r.szStatus[2] == kConnDockingStation; });
  if (docked == list.end()) {
    platform::debugOutputf("%s VBasePairDevice() DockStation No Device\n", kBase);
    return VVCI_NO_DOCKED_DEVICE;
  }
  FormSession session(recordAddress(*docked), kWebPort);
  std::string ident;
  // The ident is optional: when the read fails, pairing goes ahead with an empty ident.
  if (session.readSingle("CHAR:10|CSID:VCIID", ident) == kFormOk) {
    platform::debugOutputf("%s VBasePairDevice() getFormItem() SUCCESS\n", kBase);
  } else {
    platform::debugOutputf("%s VBasePairDevice() getFormItem() FAILED\n", kBase);
    ident.clear();
  }
  // The VCI gets exactly the name this host stores, so the two compare equal later.
  const std::string host = pairingHostName(hostName);
  // The VCI is written before the host record, so if writePairingData fails the call returns
  // VVCI_ERROR while the VCI already holds the new key.
  if (session.pathWrite(kPairingPath, "Host=" + urlEscape(host) + "&Key=" + urlEscape(key)) != kFormOk) {
    platform::debugOutputf("%s VBasePairDevice() setUrlItem() FAILED\n", kBase);
    return VVCI_ERROR;
  }
  PairingData data{};
  copyText(data.szHostname, host);
  copyText(data.szSerialNumber, fieldText(docked->szSerialNumber));
  copyText(data.szPairingId, key);
  copyText(data.szVCIIdent, urlUnescape(ident));
  const bool ok = writePairingData(data);
  platform::debugOutputf("%s VBasePairDevice() %s\n", kBase, ok ? "SUCCESS" : "FAILED");
  return ok ? VVCI_SUCCESS : VVCI_ERROR;
}

int Locator::baseIsPaired() {
  // Needs stored pairing data, then a device list (two tries, 100 ms apart), then the VCI with the
  // stored serial; only then is its pairing read and both host name and key compared.
  const auto pairing = readPairingData();
  if (!pairing) {
    platform::debugOutputf("%s VBaseIsPaired() END  Read Host Pairing Data Failed\n", kBase);
    return VVCI_NOT_PAIRED_DATA;
  }
  std::vector<DeviceRecord> list;
  bool ok = false;
  for (int attempt = 0; attempt < 2 && !ok; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::lock_guard<std::mutex> lock(m_listLock);
    ok = state() == LibraryState::Ready && refreshList(list);
  }
  if (!ok) {
    platform::debugOutputf("%s VBaseIsPaired() END  GetDevices Failed\n", kBase);
    return VVCI_EMPTY_LIST;
  }
  uint32_t pairedSerial = 0;
  parseSerial(pairing->szSerialNumber, pairedSerial);
  const auto found = std::find_if(list.begin(), list.end(),
                                  [&](const DeviceRecord& r) { return serialNumberValue(r) == pairedSerial; });
  if (found == list.end()) {
    platform::debugOutputf("%s VBaseIsPaired() END  Host Pairing SN-Device not found\n", kBase);
    return VVCI_PAIRED_DEVICE_NOT_FOUND;
  }
  FormSession session(recordAddress(*found), kWebPort);
  std::string reply;
  PairingReply device;
  if (session.pathRead(kPairingPath, reply) != kFormOk || !parsePairingReply(reply, device)) {
    platform::debugOutputf("%s VBaseIsPaired() END  getUrlItem failed\n", kBase);
    return VVCI_ERROR;
  }
  const bool same = device.host == fieldText(pairing->szHostname) && device.key == fieldText(pairing->szPairingId);
  platform::debugOutputf("%s VBaseIsPaired() END  %s\n", kBase, same ? "SUCCESS" : "NOT PAIRED");
  return same ? VVCI_SUCCESS : VVCI_NOT_PAIRED;
}

// ---- shared log mode ---------------------------------------------------------

int Locator::sendToService(const std::string& command) {
  // Without an exchange the send counts as failed. The 10 ms pause comes while m_listLock is still
  // held, so list users wait for it too.
  std::lock_guard<std::mutex> lock(m_listLock);
  const int rc = m_exchange ? m_exchange->sendRaw(buildExchangeRequest(m_exchange->replySlot(), command)) : EBADF;
  platform::debugOutputf("%s m_oExchange.Send()  %s\n", kBase, rc == 0 ? "SUCCESS" : "ERROR");
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return rc == 0 ? VVCI_SUCCESS : VVCI_ERROR;
}

std::string Locator::askLogPath() {
  // "UNDEFINED" when there is no exchange, the request fails, or the reply is of another type.
  std::lock_guard<std::mutex> lock(m_listLock);
  ExchangeReply reply;
  if (m_exchange && m_exchange->request("GETLOGPATH", reply) == 0 && reply.type == ReplyType::LogPath)
    return reply.text;
  return "UNDEFINED";
}

int Locator::baseSetLogPath(const char* directory) {
  if (directory == nullptr) return VVCI_MISSING_POINTER;
  platform::debugOutputf("%s VBaseSetLogPath()  %s\n", kBase, directory);
  // While log mode is on anywhere on the host, the path cannot change.
  if (platform::NamedMutex::exists(kLogModeMutex)) return VVCI_ALWAYS_IN_LOGMODE;
  return sendToService(std::string("SETLOGPATH;") + directory);
}

int Locator::baseStartLog() {
  if (platform::NamedMutex::exists(kLogModeMutex)) return VVCI_ALWAYS_IN_LOGMODE;
  return sendToService("STARTLOG");
}

void Locator::stopLogStopper() {
  // Must not run on the stopper thread itself; the flag is reset after the join so the next
  // stopper starts unstopped.
  m_logStopperStop = true;
  if (m_logStopper.joinable()) m_logStopper.join();
  m_logStopperStop = false;
}

int Locator::baseStopLog(int eventFd) {
  // Only while log mode is on: any earlier stopper is ended, a new one started, and STOPLOG sent
  // even if the thread could not be created. The thread polls every 100 ms and signals eventFd
  // once a watching process sets the stop event.
  int result = VVCI_NOT_IN_LOGMODE;
  if (platform::NamedMutex::exists(kLogModeMutex)) {
    std::lock_guard<std::mutex> lock(m_logLock);
    stopLogStopper();
    try {
      m_logStopper = std::thread([this, eventFd] {
        platform::NamedEvent stopped;
        // Opens the stop event or creates it; if both fail the thread ends without ever
        // signalling.
        if (stopped.open(kStopLogEvent) != 0 && stopped.create(kStopLogEvent, false, false) != 0) return;
        while (!m_logStopperStop.load()) {
          if (stopped.wait(100)) {
            signalEvent(eventFd);
            return;
          }
        }
      });
    } catch (...) {
    }
    result = sendToService("STOPLOG");
  }
  // Nobody anywhere waits for the log mode to end: the caller need not wait either.
  if (!platform::NamedMutex::exists(kLogCallbackMutex)) signalEvent(eventFd);
  // VVCI_NOT_IN_LOGMODE when log mode was off, even though eventFd may have been signalled just
  // above.
  return result;
}

void Locator::stopLogWatch() {
  m_logWatchStop = true;
  if (m_logWatch.joinable()) m_logWatch.join();
  m_logWatchStop = false;
}

void Locator::logWatchLoop(LogModeCallback callback) {
  // Runs on the watch thread while a callback is registered; the named mutex tells other processes
  // a watcher exists. Log mode is polled every 100 ms as 1 (event set) or 2 (not set), and every
  // change, the first reading included, goes to the callback.
  platform::NamedMutex registered;
  registered.create(kLogCallbackMutex);
  platform::NamedEvent mode;
  if (mode.open(kLogModeEvent) != 0) mode.create(kLogModeEvent, true, false);
  int last = 0;
  while (!m_logWatchStop.load()) {
    const int now = mode.isSet() ? 1 : 2;
    // The first reading is published once for diagRegisterLogCallback, which waits for it.
    if (m_logFirstSeen.load() == 0) m_logFirstSeen = now;
    if (now != last) {
      const std::string path = askLogPath();
      // LogModeInfo packs to 9 bytes including one char of path, so the buffer fits the path and
      // its NUL: for "/var/log" it has 18 bytes and dwSize is 18.
      std::vector<uint8_t> buffer(sizeof(LogModeInfo) + path.size() + 1, 0);
      auto* info = reinterpret_cast<LogModeInfo*>(buffer.data());
      info->dwSize = static_cast<uint32_t>(path.size() + 10);
      info->dwMode = static_cast<uint32_t>(now);
      std::memcpy(info->szLogDirectory, path.c_str(), path.size() + 1);
      while (!m_logWatchStop.load() && callback(info) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      // The callback has been repeated every 100 ms until it returned 0. After an on-to-off
      // change, not the first reading, the stop event is set so a baseStopLog thread in any
      // process can signal its caller.
      if (now == 2 && last != 0) {
        platform::NamedEvent stopped;
        if (stopped.open(kStopLogEvent) == 0 || stopped.create(kStopLogEvent, false, false) == 0) stopped.set();
      }
      last = now;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

int Locator::diagRegisterLogCallback(LogModeCallback callback, char* directory, uint32_t size) {
  // Copies the log path, cut to size - 1 characters, whenever a buffer is given. A running watch
  // keeps the callback it was started with. Waits up to 2 s (200 × 10 ms) for the first reading; a
  // watch started earlier answers with its own first reading.
  std::lock_guard<std::mutex> lock(m_logLock);
  if (directory != nullptr && size > 0) {
    const std::string path = askLogPath();
    const size_t n = std::min<size_t>(path.size(), size - 1);
    std::memcpy(directory, path.data(), n);
    directory[n] = '\0';
  }
  if (callback == nullptr) {
    stopLogWatch();
    return VVCI_SUCCESS;
  }
  if (!m_logWatch.joinable()) {
    m_logFirstSeen = 0;
    try {
      m_logWatch = std::thread([this, callback] { logWatchLoop(callback); });
    } catch (...) {
      return VVCI_ERROR;
    }
  }
  for (int i = 0; i < 200 && m_logFirstSeen.load() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return m_logFirstSeen.load() == 1 ? VVCI_LOGMODE_ALREADY_ON : VVCI_SUCCESS;
}

// ---- status ------------------------------------------------------------------

int Locator::diagRegisterStatusCallback(StatusCallback callback, uintptr_t user) {
  // Needs Ready. A null callback clears it but leaves the monitor running, so the status event is
  // still signalled; the monitor starts with the first non-null callback and runs until
  // deinitialize stops it.
  if (state() != LibraryState::Ready) return VVCI_NOT_READY;
  {
    std::lock_guard<std::mutex> lock(m_callbackLock);
    m_statusCallback = callback;
    m_statusUser = user;
  }
  if (callback != nullptr) {
    std::lock_guard<std::mutex> lock(m_monitorLock);
    if (!m_monitor.joinable()) {
      m_monitorStop = false;
      m_monitor = std::thread([this] { monitorLoop(); });
    }
  }
  return VVCI_SUCCESS;
}

int Locator::baseRegisterStatusEvent(int eventFd) {
  // No state check; a negative descriptor turns signalling off, since signalEvent skips it.
  std::lock_guard<std::mutex> lock(m_callbackLock);
  m_statusEvent = eventFd;
  return VVCI_SUCCESS;
}

int Locator::baseGetStatus(void* info) {
  // info must hold kStatusInfoSize bytes; its first 4 bytes are the device count the monitor last
  // wrote.
  if (info == nullptr) return VVCI_MISSING_POINTER;
  std::lock_guard<std::mutex> lock(m_statusLock);
  std::memcpy(info, m_statusInfo, kStatusInfoSize);
  return VVCI_SUCCESS;
}

void Locator::stopMonitor() {
  // The flag is set and notified under m_monitorLock so the monitor's wait cannot miss it. The
  // join comes after the lock is released, since the monitor takes that lock each period.
  std::thread monitor;
  {
    std::lock_guard<std::mutex> lock(m_monitorLock);
    m_monitorStop = true;
    m_monitorWake.notify_all();
    monitor = std::move(m_monitor);
  }
  if (monitor.joinable()) monitor.join();
}

void Locator::monitorLoop() {
  // Every 500 ms while Ready, refreshes and compares the list byte for byte with the previous one;
  // the first pass always counts as a change. A failed refresh yields an empty list, which shows
  // as a change to 0 devices.
  std::vector<DeviceRecord> previous;
  bool first = true;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(m_monitorLock);
      if (m_monitorWake.wait_for(lock, kMonitorPeriod, [this] { return m_monitorStop; })) return;
    }
    std::vector<DeviceRecord> list;
    {
      std::lock_guard<std::mutex> lock(m_listLock);
      // continue leaves the block and so releases m_listLock.
      if (state() != LibraryState::Ready) continue;
      refreshList(list);
    }
    const bool changed = first || list.size() != previous.size() ||
                         (!list.empty() &&  // an empty vector's data() may be null
                          std::memcmp(list.data(), previous.data(), list.size() * sizeof(DeviceRecord)) != 0);
    first = false;
    if (!changed) continue;
    previous = list;
    {
      std::lock_guard<std::mutex> lock(m_statusLock);
      const uint32_t count = static_cast<uint32_t>(list.size());
      std::memcpy(m_statusInfo, &count, sizeof count);
    }
    // The callback runs with m_callbackLock held, so deinitialize clears it only after a running
    // call returns. A callback calling diagRegisterStatusCallback or baseRegisterStatusEvent would
    // take that lock again on the same thread.
    std::lock_guard<std::mutex> lock(m_callbackLock);
    if (m_statusCallback != nullptr) m_statusCallback(0, m_statusUser);
    signalEvent(m_statusEvent);
  }
}

// ---- registration ------------------------------------------------------------

int Locator::registerServer(const std::filesystem::path& libraryPath) {
  using platform::RegStatus;
  // Returns 1 for an empty path, a key that cannot be created or a Library value that cannot be
  // set, else 0; the DUMMY 1.0.0 placeholder values are written unchecked.
  if (libraryPath.empty()) return 1;
  platform::RegistryKey vendor, versions, dummy, entry;
  if (platform::RegistryKey::create(platform::Hive::LocalMachine, kVendorKey, vendor) != RegStatus::Ok ||
      vendor.setString("Library", libraryPath.string()) != RegStatus::Ok ||
      vendor.createSubKey("Module Versions", versions) != RegStatus::Ok ||
      versions.createSubKey("DUMMY", dummy) != RegStatus::Ok || dummy.createSubKey("1.0.0", entry) != RegStatus::Ok)
    return 1;
  entry.setDword("Image Boot Timeout", 20000);
  entry.setString("Image File", "c:\\kdt7302-package\\dummy-image.tgz");
  entry.setString("Image Version", "0");
  entry.setString("Module File", "c:\\kdt7302-package\\dummy-module.tgz");
  entry.setString("Module Version", "0");
  return 0;
}

int Locator::unregisterServer() {
  // Returns 0 whether or not the key, the value or the DUMMY entry existed.
  platform::RegistryKey vendor;
  if (platform::RegistryKey::open(platform::Hive::LocalMachine, kVendorKey, vendor) == platform::RegStatus::Ok) {
    vendor.deleteValue("Library");
    platform::RegistryKey versions;
    if (vendor.openSubKey("Module Versions", versions) == platform::RegStatus::Ok) versions.deleteSubKey("DUMMY", true);
  }
  return 0;
}

}  // namespace kr7::locate
