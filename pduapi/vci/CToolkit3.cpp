/*
 * Loads a locator library named by a registry key, resolves its exports into a typed table and
 * passes device operations through to it, while it forwards toolkit-access requests to a
 * CPowerQrToolkit. Loading and unloading hold m_libraryMutex exclusively and every pass-through
 * call holds it shared, so a call reaches the exports only while the library is loaded and m_ready
 * is set. Locator callbacks arrive in two free trampolines, which find their CToolkitCallbackGate
 * through process-wide registries. A gate admits a call only while it is open, and unloading waits
 * for calls in flight. Initialize must come before the device calls, which return kError or 0
 * until it succeeds. Deinitialize, which the destructor also runs, unregisters the callbacks
 * before it closes the library.
 */
#include "pduapi/vci/CToolkit3.h"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "common/DeviceRecord.h"
// The argument shapes of the exports, exactly as the locator declares them:
// a callback handed over must have the type the library calls it through.
#include "locate/KR7DVCILocate.h"
#include "pduapi/core/CIniFile.h"
#include "pduapi/core/CLog.h"
#include "pduapi/vci/CLockCache.h"
#include "pduapi/vci/CPowerQrToolkit.h"
#include "platform/Registry.h"

namespace kr7 {

namespace {

// Indexed by the family number 0, 1 or 2; loadLocked rejects any other value before it indexes.
constexpr const char* kFamilyKeys[] = {"Software\\K+LU Norda GmbH\\KDT7302", "Software\\K+LU Norda GmbH\\LMQR",
                                       "Software\\NORDA K+LU GmbH\\KR7D-VCI"};
// The longest directory taken from a log-mode callback.
constexpr std::size_t kMaxLogDirectory = 4096;

}  // namespace

// Lets the locator's threads into a callback only while it is open; closing
// waits for the calls in flight.
class CToolkitCallbackGate {
 public:
  // Read by a locator thread inside run(), so it is replaced only after closeAndDrain().
  std::function<void()> onStatus;
  // Gets the mode number and the directory text that logTrampoline bounded; its return value goes
  // back to the locator.
  std::function<int(int, const std::string&)> onLogMode;
  // A start was passed on since the callback was registered.
  bool logStarted = false;

  // Called only after the gate is in its registry, so the first admitted call can already find it.
  void open() {
    std::lock_guard<std::mutex> g(m_mutex);
    m_open = true;
  }
  // New calls are refused from here on, and the wait returns once the last running body has
  // decremented m_inFlight; replacing the functions or unloading the library is safe only after
  // this returns.
  void closeAndDrain() {
    std::unique_lock<std::mutex> g(m_mutex);
    m_open = false;
    m_idle.wait(g, [this] { return m_inFlight == 0; });
  }
  // Returns false without running the body when the gate is closed; the body itself runs outside
  // m_mutex, so several locator threads can be inside at once.
  template <typename F>
  bool run(F&& body) {
    {
      std::lock_guard<std::mutex> g(m_mutex);
      if (!m_open) return false;
      ++m_inFlight;
    }
    try {
      body();
    } catch (...) {
      // Nothing may unwind into the locator's thread.
    }
    // Reached after a throw too, so m_inFlight always falls back and a waiting closeAndDrain is
    // released.
    std::lock_guard<std::mutex> g(m_mutex);
    if (--m_inFlight == 0) m_idle.notify_all();
    return true;
  }

 private:
  // Guards only m_open and m_inFlight, never the body.
  std::mutex m_mutex;
  std::condition_variable m_idle;
  bool m_open = false;
  int m_inFlight = 0;
};

namespace {

// The locator hands a status callback back a number, and a log-mode callback
// nothing: both find their gate here, so a call that arrives late finds none.
std::mutex g_gateMutex;
// Keyed by the gate's address (the user value the locator hands back). g_logGate is a single slot,
// so only the last instance that registered a log callback is reachable.
std::map<std::uintptr_t, std::shared_ptr<CToolkitCallbackGate>> g_statusGates;
std::shared_ptr<CToolkitCallbackGate> g_logGate;

// The copied shared_ptr keeps the gate alive through run() even if unloadLocked erases it from the
// map at the same moment; an unknown user value does nothing.
void statusTrampoline(std::uintptr_t, std::uintptr_t user) {
  std::shared_ptr<CToolkitCallbackGate> gate;
  {
    std::lock_guard<std::mutex> g(g_gateMutex);
    const auto it = g_statusGates.find(user);
    if (it != g_statusGates.end()) gate = it->second;
  }
  if (gate)
    gate->run([&] {
      if (gate->onStatus) gate->onStatus();
    });
}

// Returns 0 when no gate is registered, info is null, or the gate is closed.
int logTrampoline(LogModeInfo* info) {
  std::shared_ptr<CToolkitCallbackGate> gate;
  {
    std::lock_guard<std::mutex> g(g_gateMutex);
    gate = g_logGate;
  }
  if (!gate || info == nullptr) return 0;
  // Bounds the directory read by the size the locator reports: dwSize 266 gives at most 256
  // characters, dwSize 10 or less gives an empty directory, and any larger size is capped at 4096.
  const std::size_t room = info->dwSize > 10 ? std::min<std::size_t>(info->dwSize - 10, kMaxLogDirectory) : 0;
  const std::string directory(info->szLogDirectory, ::strnlen(info->szLogDirectory, room));
  const int mode = static_cast<int>(info->dwMode);
  int result = 0;
  gate->run([&] {
    // The locator reports its first look at the log mode whatever it is; an
    // "off" before any "on" stops nothing and must not close the log the
    // configuration opened.
    if (mode == 2 && !gate->logStarted) return;
    // After a mode 1, later mode 2 calls pass the check above and reach onLogMode.
    if (mode == 1) gate->logStarted = true;
    result = gate->onLogMode ? gate->onLogMode(mode, directory) : 0;
  });
  return result;
}

// The address is stable for as long as the toolkit holds its gate, so it works as both the
// locator's user value and the map key.
std::uintptr_t gateId(const std::shared_ptr<CToolkitCallbackGate>& gate) {
  return reinterpret_cast<std::uintptr_t>(gate.get());
}

// Trailing CR and LF characters are removed so the text fits inside one log line.
std::string errnoText(int err) {
  std::string text = std::strerror(err);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// Turns a registry status into an errno only for the log messages of loadLocked; TooLarge and any
// other status fall to EIO.
int regStatusErrno(platform::RegStatus s) {
  switch (s) {
    case platform::RegStatus::NotFound:
      return ENOENT;
    case platform::RegStatus::AccessDenied:
      return EACCES;
    case platform::RegStatus::WrongType:
    case platform::RegStatus::InvalidName:
      return EINVAL;
    default:
      return EIO;
  }
}

}  // namespace

// Each pointer has the type of the export it is resolved to.
struct CToolkit3::Exports {
  // Each field is declared through decltype of the locator's own export, so resolveLocked's lookup
  // asks for exactly that function type.
  decltype(&::Initialize) initialize = nullptr;
  decltype(&::Deinitialize) deinitialize = nullptr;
  decltype(&::GetDeviceListEx) getDeviceListEx = nullptr;
  decltype(&::LockDevice) lockDevice = nullptr;
  decltype(&::UnlockDevice) unlockDevice = nullptr;
  decltype(&::RequestModules) requestModules = nullptr;
  decltype(&::UpdateStatus) updateStatus = nullptr;
  decltype(&::GetError) getError = nullptr;
  decltype(&::GetInfoWLAN) getInfoWlan = nullptr;
  decltype(&::Ioctl) ioctl = nullptr;
  decltype(&::DiagRegisterLogCallback) diagRegisterLogCallback = nullptr;
  // The only export that may be missing; registerStatusLocked checks for null before calling it.
  decltype(&::DiagRegisterStatusCallback) diagRegisterStatusCallback = nullptr;  // optional
};
// Lets GetInfoWLAN pass the caller's ToolkitWlanInfo straight to the export as a WlanInfo.
static_assert(sizeof(ToolkitWlanInfo) == sizeof(WlanInfo));

// Both gates are created once here and outlive any loaded library; the registries share them but
// never own them alone.
CToolkit3::CToolkit3(std::shared_ptr<CPowerQrToolkit> powerQr)
    : m_powerQr(std::move(powerQr)),
      m_statusGate(std::make_shared<CToolkitCallbackGate>()),
      m_logGate(std::make_shared<CToolkitCallbackGate>()) {}

CToolkit3::~CToolkit3() { (void)Deinitialize(); }

std::shared_ptr<IToolkitBridge> makeToolkit3(std::shared_ptr<CPowerQrToolkit> powerQr) {
  return std::make_shared<CToolkit3>(std::move(powerQr));
}

// ---- The toolkit access ------------------------------------------------------------

bool CToolkit3::initialize(const std::string& libraryDir, const std::string& iniPath, int& error) {
  // Without a toolkit access the result is kToolkitNotLoadable (403), and the return value is true
  // only for 0.
  error = m_powerQr ? m_powerQr->initialise(iniPath, libraryDir) : kToolkitNotLoadable;
  if (error != 0) KLOG_INFO("CToolkit3::initialize: toolkit access library not available (%d)", error);
  return error == 0;
}

bool CToolkit3::deinitialize(int& error) {
  (void)Deinitialize();
  // The locator is deinitialised and unloaded first; without a toolkit access the result is
  // kToolkitNotLoaded (400).
  error = m_powerQr ? m_powerQr->uninitialise() : kToolkitNotLoaded;
  return error == 0;
}

int CToolkit3::toolkitChannelKind() {
  // Returns 0 while no toolkit access is loaded; the GetPartType result is discarded, so partType
  // keeps 0 unless that call sets it.
  if (!m_powerQr || !m_powerQr->isLoaded()) return 0;
  int partType = 0;
  (void)m_powerQr->PduApiPowerQR_GetPartType(partType, CIniFile::get().toolkitChannel());
  return partType;
}

// ---- Loading and unloading -------------------------------------------------------------

bool CToolkit3::Initialize(int family) {
  // A second initialisation starts from an unloaded library.
  (void)Deinitialize();
  // Taken only after Deinitialize returns, because Deinitialize takes the same non-recursive mutex
  // itself.
  std::unique_lock<std::shared_mutex> lock(m_libraryMutex);
  // On a failed resolve the library stays open with m_ready false; the next Deinitialize closes it
  // because it checks isOpen, not m_ready.
  if (!loadLocked(family) || !resolveLocked()) return false;
  KLOG_TRACE("CToolkit3::Initialize: calling pfnInitialize()");
  const int rc = m_fn->initialize();
  KLOG_TRACE("CToolkit3::Initialize: pfnInitialize() returned %d", rc);
  // The locator's Initialize reports success as nonzero, so rc 1 makes the toolkit ready and rc 0
  // does not.
  m_ready = rc != 0;
  if (!m_ready) {
    // Released first because GetErrorStr takes the same mutex shared and would otherwise wait on
    // this thread's exclusive hold.
    lock.unlock();
    KLOG_ERROR("CToolkit3::Initialize: pfnInitialize() failed: %s", GetErrorStr(kError).c_str());
  }
  return m_ready;
}

bool CToolkit3::loadLocked(int family) {
  // Any family other than 0, 1 or 2 fails here, before kFamilyKeys is indexed.
  if (family < 0 || family > 2) {
    KLOG_ERROR("CToolkit3::Initialize: RegOpenKey(Software\\K+LU Norda GmbH\\KDT7302) failed: %d(%s)", EBADF,
               errnoText(EBADF).c_str());
    return false;
  }
  platform::RegistryKey key;
  platform::RegStatus s = platform::RegistryKey::open(platform::Hive::LocalMachine, kFamilyKeys[family], key);
  if (s != platform::RegStatus::Ok) {
    const int err = regStatusErrno(s);
    KLOG_ERROR("CToolkit3::Initialize: RegOpenKey(Software\\K+LU Norda GmbH\\KDT7302) failed: %d(%s)", err,
               errnoText(err).c_str());
    return false;
  }
  std::string path;
  s = key.getString("Library", path);
  // A value longer than 1024 characters is treated as a failed read and logged with EIO.
  if (s == platform::RegStatus::Ok && path.size() > 1024) s = platform::RegStatus::TooLarge;
  if (s != platform::RegStatus::Ok) {
    const int err = regStatusErrno(s);
    KLOG_ERROR("CToolkit3::Initialize: RegQueryValueEx(Software\\K+LU Norda GmbH\\KDT7302, Library) failed: %d(%s)",
               err, errnoText(err).c_str());
    return false;
  }
  // Only a full path: never a library found through a search or the
  // working directory.
  if (path.empty() || path.front() != '/') {
    KLOG_ERROR("CToolkit3::Initialize: LoadLibrary(%s) failed: %d(%s)", printableText(path).c_str(), EINVAL,
               "not an absolute path");
    return false;
  }
  // On failure the loader's own error text is logged under ENOENT whatever the cause.
  if (!m_library.open(path)) {
    KLOG_ERROR("CToolkit3::Initialize: LoadLibrary(%s) failed: %d(%s)", printableText(path).c_str(), ENOENT,
               printableText(m_library.errorText()).c_str());
    return false;
  }
  return true;
}

bool CToolkit3::resolveLocked() {
  // Starts from a fresh table, so no pointer from an earlier library survives.
  m_fn = std::make_unique<Exports>();
  bool complete = true;
  // Every export is tried even after one is missing, so one pass logs every absent name; only a
  // missing required export makes the result false.
  auto resolve = [&](auto& pointer, const char* name, bool required) {
    pointer = m_library.function<std::remove_reference_t<decltype(pointer)>>(name);
    if (pointer == nullptr) {
      KLOG_INFO("CToolkit3::Initialize: GetProcAddress(%s) failed: %d (%s)", name, ENOENT,
                printableText(m_library.errorText()).c_str());
      if (required) complete = false;
    }
  };
  resolve(m_fn->initialize, "Initialize", true);
  resolve(m_fn->deinitialize, "Deinitialize", true);
  resolve(m_fn->getDeviceListEx, "GetDeviceListEx", true);
  resolve(m_fn->lockDevice, "LockDevice", true);
  resolve(m_fn->unlockDevice, "UnlockDevice", true);
  resolve(m_fn->requestModules, "RequestModules", true);
  resolve(m_fn->updateStatus, "UpdateStatus", true);
  resolve(m_fn->getError, "GetError", true);
  resolve(m_fn->getInfoWlan, "GetInfoWLAN", true);
  resolve(m_fn->ioctl, "Ioctl", true);
  resolve(m_fn->diagRegisterLogCallback, "DiagRegisterLogCallback", true);
  resolve(m_fn->diagRegisterStatusCallback, "DiagRegisterStatusCallback", false);
  return complete;
}

// Runs under the exclusive lock, so it waits for all pass-through calls in progress. It returns 0
// when the toolkit was not ready and otherwise the locator's result, where 0 means failure.
int CToolkit3::Deinitialize() {
  std::unique_lock<std::shared_mutex> lock(m_libraryMutex);
  int rc = 0;
  // The callbacks are unregistered before the locator's Deinitialize, so the locator is told to
  // stop calling before it shuts down.
  if (m_ready) {
    (void)registerStatusLocked(false);
    (void)registerLogLocked(false);
    KLOG_TRACE("CToolkit3::Deinitialize: calling pfnDeinitialize()");
    rc = m_fn->deinitialize();
    KLOG_TRACE("CToolkit3::Deinitialize: pfnDeinitialize() returned %d", rc);
    if (rc == 0) KLOG_ERROR("CToolkit3::Deinitialize: pfnDeinitialize() failed: %s", "locator still closing");
  }
  // Checks isOpen rather than m_ready, so a library left open by a failed Initialize is unloaded
  // too.
  if (m_library.isOpen()) unloadLocked();
  m_ready = false;
  return rc;
}

// Order matters: gates are closed and drained, then removed from the registries, then the library
// is closed, and only then is the export table dropped.
void CToolkit3::unloadLocked() {
  // Callbacks in flight end before the code they run in goes.
  m_statusGate->closeAndDrain();
  m_logGate->closeAndDrain();
  {
    std::lock_guard<std::mutex> g(g_gateMutex);
    g_statusGates.erase(gateId(m_statusGate));
    // The log slot is cleared only if it still holds this instance's gate, so a gate registered
    // later by another instance stays reachable.
    if (g_logGate == m_logGate) g_logGate.reset();
  }
  KLOG_TRACE("CToolkit3::Deinitialize: calling FreeLibrary()");
  m_library.close();
  KLOG_TRACE("CToolkit3::Deinitialize: FreeLibrary() returned");
  m_fn.reset();
}

// ---- Callbacks ------------------------------------------------------------------------

void CToolkit3::setStatusCallback(std::function<void()> onStatusChange) {
  std::unique_lock<std::shared_mutex> lock(m_libraryMutex);
  // The gate is drained before onStatus is replaced, because a locator thread may be reading it
  // inside run().
  m_statusGate->closeAndDrain();
  m_statusGate->onStatus = std::move(onStatusChange);
  // An empty function unregisters; while the toolkit is not ready the call returns kError and only
  // that code is logged.
  const int rc = registerStatusLocked(static_cast<bool>(m_statusGate->onStatus));
  if (rc != 0) KLOG_INFO("CToolkit3::DiagRegisterStatusCallback: %d", rc);
}

int CToolkit3::registerStatusLocked(bool on) {
  // Without a ready toolkit nothing is registered and the gate's state stays as it was.
  if (!m_ready) return kError;
  if (m_fn->diagRegisterStatusCallback == nullptr) {
    KLOG_TRACE("CToolkit3::DiagRegisterStatusCallback not found in KR7DVCILocate(64).dll");
    return kError;
  }
  if (on) {
    {
      std::lock_guard<std::mutex> g(g_gateMutex);
      // The gate is published before it opens and before the locator learns the trampoline, so the
      // first status call finds it.
      g_statusGates[gateId(m_statusGate)] = m_statusGate;
    }
    m_statusGate->open();
  } else {
    // When unregistering, the gate stays in the map but refuses calls; unloadLocked is what erases
    // it.
    m_statusGate->closeAndDrain();
  }
  const StatusCallback cb = on ? &statusTrampoline : nullptr;
  KLOG_TRACE("CToolkit3::DiagRegisterStatusCallback(%p)", reinterpret_cast<void*>(cb));
  // The gate's address goes out as the user value that statusTrampoline looks up; 0 is passed when
  // unregistering.
  const int rc = m_fn->diagRegisterStatusCallback(cb, on ? gateId(m_statusGate) : 0);
  KLOG_TRACE("CToolkit3::DiagRegisterStatusCallback: pfnIoctl() returned %d", rc);
  return rc;
}

int CToolkit3::registerLogCallback(std::function<int(int mode, const std::string& directory)> fn) {
  std::unique_lock<std::shared_mutex> lock(m_libraryMutex);
  // The gate is drained for the same reason as in setStatusCallback.
  m_logGate->closeAndDrain();
  m_logGate->onLogMode = std::move(fn);
  // Reset so the new callback is again shielded from an "off" that comes before any "on".
  m_logGate->logStarted = false;
  return registerLogLocked(static_cast<bool>(m_logGate->onLogMode));
}

// Mirrors registerStatusLocked, but the log export is required, so it is never null once the
// toolkit is ready.
int CToolkit3::registerLogLocked(bool on) {
  if (!m_ready) return kError;
  if (on) {
    {
      std::lock_guard<std::mutex> g(g_gateMutex);
      g_logGate = m_logGate;
    }
    m_logGate->open();
  } else {
    m_logGate->closeAndDrain();
  }
  const LogModeCallback cb = on ? &logTrampoline : nullptr;
  KLOG_TRACE("CToolkit3::DiagRegisterLogCallback(%p)", reinterpret_cast<void*>(cb));
  // Unregistering asks for no directory: the service need not answer then.
  const int rc =
      on ? m_fn->diagRegisterLogCallback(cb, m_logDirectory, static_cast<std::uint32_t>(sizeof m_logDirectory))
         : m_fn->diagRegisterLogCallback(nullptr, nullptr, 0);
  KLOG_TRACE("CToolkit3::DiagRegisterLogCallback: pfnIoctl() returned %d", rc);
  return rc;
}

// ---- Device list --------------------------------------------------------------------

bool CToolkit3::getDeviceList(std::vector<ToolkitDeviceEntry>& out) { return GetDeviceListEx(out) != 0; }

// Returns 0 with an empty list when the toolkit is not ready; otherwise it returns the locator's
// code, where 0 means failure.
int CToolkit3::GetDeviceListEx(std::vector<ToolkitDeviceEntry>& out) {
  out.clear();
  std::shared_lock<std::shared_mutex> lock(m_libraryMutex);
  if (!m_ready) return 0;
  std::uint32_t count = 0;
  DeviceRecord* records = nullptr;
  KLOG_TRACE("CToolkit3::GetDeviceListEx: calling pfnGetDeviceList()");
  const int rc = m_fn->getDeviceListEx(&count, &records);
  KLOG_TRACE("CToolkit3::GetDeviceListEx: pfnGetDeviceList() returned %d", rc);
  // A nonzero result with no records gives an empty list and still returns that result.
  if (rc == 0 || records == nullptr) return rc;
  // The list lives in the locator's buffer for this thread: copied at once,
  // every text bounded by its field.
  constexpr std::uint32_t kMaxDevices = 1024;
  // At most 1024 records are copied, whatever count the locator reports.
  for (std::uint32_t i = 0; i < count && i < kMaxDevices; ++i) {
    const DeviceRecord& r = records[i];
    ToolkitDeviceEntry e;
    e.id = fieldText(r.szId);
    e.addrIpv4 = fieldText(r.szAddrIPV4);
    e.addrIpv6 = fieldText(r.szAddrIPV6);
    e.status = fieldText(r.szStatus);
    e.serialNumber = fieldText(r.szSerialNumber);
    e.clip = fieldText(r.szClip);
    e.alias = fieldText(r.szAlias);
    e.hostAlias = fieldText(r.szHostAlias);
    // The third character of the status text, or '0' when the status is shorter: a status "AB5"
    // gives '5', and "AB" gives '0'.
    e.interfaceDigit = e.status.size() > 2 ? e.status[2] : '0';
    out.push_back(std::move(e));
  }
  return rc;
}

// Answered from CLockCache alone; no library lock is taken and the locator is not called.
bool CToolkit3::lockedFromCache(std::uint32_t serialNumber, bool& busy) { return CLockCache::read(serialNumber, busy); }

// ---- Pass-through operations ------------------------------------------------------------

int CToolkit3::LockDevice(const std::string& serial) {
  // The shared hold lets several device calls run at once while keeping Deinitialize out until
  // they return; each returns kError while the toolkit is not ready.
  std::shared_lock<std::shared_mutex> lock(m_libraryMutex);
  if (!m_ready) return kError;
  KLOG_TRACE("CToolkit3::LockDevice: calling pfnLockDevice(%s)", printableText(serial).c_str());
  const int rc = m_fn->lockDevice(serial.c_str());
  KLOG_TRACE("CToolkit3::LockDevice: pfnLockDevice() returned %d", rc);
  return rc;
}

int CToolkit3::UnlockDevice(const std::string& serial) {
  std::shared_lock<std::shared_mutex> lock(m_libraryMutex);
  if (!m_ready) return kError;
  KLOG_TRACE("CToolkit3::UnlockDevice: calling pfnUnlockDevice(%s)", printableText(serial).c_str());
  const int rc = m_fn->unlockDevice(serial.c_str());
  KLOG_TRACE("CToolkit3::UnlockDevice: pfnUnlockDevice() returned %d", rc);
  return rc;
}

int CToolkit3::RequestModules(const std::string& serial, const std::string& product, const std::string& version) {
  std::shared_lock<std::shared_mutex> lock(m_libraryMutex);
  if (!m_ready) return kError;
  KLOG_TRACE("CToolkit3::RequestModules: calling pfnRequestModules(%s, %s, %s)", printableText(serial).c_str(),
             printableText(product).c_str(), printableText(version).c_str());
  const int rc = m_fn->requestModules(serial.c_str(), product.c_str(), version.c_str());
  KLOG_TRACE("CToolkit3::RequestModules: pfnRequestModules() returned %d", rc);
  return rc;
}

// The percent and text are filled by the locator's UpdateStatus; its own code comes back
// unchanged.
int CToolkit3::UpdateStatus(const std::string& serial, std::uint32_t& percent, char* text, std::uint32_t size) {
  std::shared_lock<std::shared_mutex> lock(m_libraryMutex);
  if (!m_ready) return kError;
  // Serialises polling so the remembered serial and result stay consistent between callers.
  std::lock_guard<std::mutex> g(m_pollMutex);
  // A polling loop logs its start and each change, not every poll.
  if (serial != m_lastPolledSerial)
    KLOG_TRACE("CToolkit3::UpdateStatus: calling pfnUpdateStatus(%s)", printableText(serial).c_str());
  const int rc = m_fn->updateStatus(serial.c_str(), &percent, text, size);
  // m_lastPolledResult starts at -1, so the first result is always logged.
  if (rc != m_lastPolledResult) KLOG_TRACE("CToolkit3::UpdateStatus: pfnUpdateStatus() returned %d", rc);
  m_lastPolledSerial = serial;
  m_lastPolledResult = rc;
  // Forces termination whatever the locator wrote: with size 64, text[63] becomes '\0'.
  if (text != nullptr && size > 0) text[size - 1] = '\0';
  return rc;
}

int CToolkit3::GetInfoWLAN(const std::string& serial, ToolkitWlanInfo& info) {
  std::shared_lock<std::shared_mutex> lock(m_libraryMutex);
  if (!m_ready) return kError;
  KLOG_TRACE("CToolkit3::GetInfoWLAN: calling pfnGetInfoWLAN(%s)", printableText(serial).c_str());
  const int rc = m_fn->getInfoWlan(serial.c_str(), reinterpret_cast<WlanInfo*>(&info));
  KLOG_TRACE("CToolkit3::GetInfoWLAN: pfnGetInfoWLAN() returned %d", rc);
  return rc;
}

// Codes 0 and 2 to 8 map to fixed names, code 1 (kError) asks the library for its text, and
// anything else gets the "unknown" text with the number.
std::string CToolkit3::GetErrorStr(int code) {
  static const char* const kTexts[] = {"KDT7302_SUCCESS",
                                       nullptr,
                                       "KDT7302_UPDATE_IN_PROGRESS",
                                       "KDT7302_DEVICE_NOT_FOUND",
                                       "KDT7302_DEVICE_NOT_CONNECTED",
                                       "KDT7302_DEVICE_IS_LOCKED",
                                       "KDT7302_DEVICE_NOT_LOCKED",
                                       "KDT7302_BUFFER_TO_SMALL",
                                       "KDT7302_MODULE_VERSION_UNKNOWN"};
  if (code < 0 || code > 8) return "unknown KDT7302 Toolkit error: " + std::to_string(code);
  if (code != kError) return kTexts[code];
  std::string text = "KDT7302_ERROR: ";
  char buffer[kErrorTextSize] = {};
  // Leaves room for the prefix: 1024 bytes less the 15 characters of "KDT7302_ERROR: " gives 1009.
  std::uint32_t length = static_cast<std::uint32_t>(sizeof buffer - text.size());
  std::shared_lock<std::shared_mutex> lock(m_libraryMutex);
  // With no library loaded, only the prefix is returned.
  if (m_fn && m_fn->getError) {
    if (m_fn->getError(buffer, &length) == kBufferTooSmall) return "CToolkit3::GetErrorStr: KDT7302_BUFFER_TO_SMALL";
    text += printableText(std::string(buffer, ::strnlen(buffer, sizeof buffer)));
  }
  return text;
}

}  // namespace kr7
