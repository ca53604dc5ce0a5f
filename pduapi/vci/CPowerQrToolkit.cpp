/*
 * Loads a device toolkit library and its trace library at run time and resolves their functions
 * into the m_toolkit and m_journal pointer tables. Each toolkit operation runs inside a Scope that
 * traces entry, exit, elapsed time and the last recorded result. initialise must succeed first: it
 * sets m_loaded, and every public operation returns kNotLoaded without it. Each public operation
 * holds m_mutex, and most bracket their device calls between initialiseToolkit and
 * unInitialiseToolkit. Connect compares the device's version file with the configured package,
 * uploads drivers and firmware when an update is needed, and starts the application.
 */
#include "pduapi/vci/CPowerQrToolkit.h"

#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <new>
#include <type_traits>

#include "pduapi/core/CLog.h"
#include "pduapi/vci/PowerQrFiles.h"
#include "platform/Clock.h"
#include "platform/Paths.h"
#include "platform/UniqueFd.h"

namespace kr7 {

using namespace kr7::powerqr;

namespace {

// Size of one formatted trace line; vsnprintf cuts longer output.
constexpr std::size_t kTraceLineMax = 1024;
// Longest device text read; GetIpAddress adds one extra byte for the terminator.
constexpr std::size_t kDeviceTextMax = 32;
// The toolkit counts its initialisations; unwinding them is bounded.
constexpr int kUnInitialiseMax = 64;
constexpr const char* kCrashLogName = "crash.log";
constexpr const char* kCrashLogApplication = "LinkRelay";

bool fileExists(const std::string& path) {
  std::error_code ec;
  // The error_code overload keeps a missing or unreadable path from throwing; such a path reports
  // false.
  return !path.empty() && std::filesystem::is_regular_file(path, ec);
}

// ".dll" names of configurations written for the maker's other platform
// stand for the ".so" of the same name here.
std::string soName(std::string name) {
  // Names of four characters or fewer stay unchanged. The suffix is compared in lowercase, e.g.
  // "PwrAccess.DLL" becomes "PwrAccess.so".
  if (name.size() > 4) {
    std::string tail = name.substr(name.size() - 4);
    for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (tail == ".dll") name.replace(name.size() - 4, 4, ".so");
  }
  return name;
}

// Printable characters only, at most max of them.
std::string deviceText(const char* buf, std::size_t max) {
  std::string out;
  // Stops at the first NUL or after max bytes, so buf need not be terminated within max. Control
  // and non-ASCII bytes are dropped.
  for (std::size_t i = 0; i < max && buf[i] != 0; ++i) {
    const auto c = static_cast<unsigned char>(buf[i]);
    if (c >= 0x20 && c < 0x7F) out.push_back(static_cast<char>(c));
  }
  return out;
}

}  // namespace

// One toolkit operation: its name, start time and result code, traced on
// entry and on exit; errors are reported when recorded.
class CPowerQrToolkit::Scope {
 public:
  // Traces the name at level 5. The destructor traces level 6 with the elapsed milliseconds and
  // the final code, so each return path of an operation is logged exactly once.
  Scope(CPowerQrToolkit& toolkit, const char* name)
      : m_toolkit(toolkit), m_name(name), m_startMs(platform::monotonicMillis()) {
    m_toolkit.trace(5, "%s:", m_name);
  }
  ~Scope() {
    const auto elapsed = static_cast<long>(platform::monotonicMillis() - m_startMs);
    m_toolkit.trace(6, "%s (%ld ms): Public return: %d (Code: %s%d)%s", m_name, elapsed, publicReturn(),
                    isError(m_code) ? "error" : "", m_code, m_extra.c_str());
  }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

  // A toolkit result; true when it is no error.
  bool record(std::int32_t code) {
    // Each error kind is traced in its own form. The stored code is keptCode(code), and a later
    // record or fail overwrites it, so the last recorded call decides the public return.
    switch (errorKind(code)) {
      case ErrorKind::None:
        break;
      case ErrorKind::MemoryAccess:
        m_toolkit.trace(7, "ERROR memory access (HRESULT: %X / error code: %d).", static_cast<unsigned>(code),
                        kMemoryAccessCode);
        break;
      case ErrorKind::HResult: {
        const auto h = static_cast<std::uint32_t>(code);
        m_toolkit.trace(99, "DETAILED ERROR (HRESULT: %08lX / %s)", static_cast<unsigned long>(h),
                        hresultText(h).c_str());
        m_toolkit.trace(99, "COM ERROR (HRESULT: %X / error code: %d)", h, keptCode(code));
        break;
      }
      case ErrorKind::Toolkit:
        // The low 16 bits are shown as the toolkit's error number.
        m_toolkit.trace(7, "Toolkit ERROR (HRESULT: %X / error code: %d).", static_cast<unsigned>(code),
                        static_cast<int>(static_cast<std::uint32_t>(code) & 0xFFFFu));
        break;
    }
    m_code = keptCode(code);
    return !isError(code);
  }
  // One of the access layer's own codes; returns its public form.
  int fail(std::int32_t ownCode) {
    // Replaces any earlier recorded code.
    m_code = ownCode;
    return publicReturn();
  }
  void setExtra(const std::string& extra) { m_extra = extra; }
  int publicReturn() const { return powerqr::publicReturn(m_code); }

 private:
  CPowerQrToolkit& m_toolkit;
  const char* m_name;
  std::uint64_t m_startMs;
  std::int32_t m_code = 0;
  std::string m_extra;
};

CPowerQrToolkit::~CPowerQrToolkit() {
  std::lock_guard<std::mutex> g(m_mutex);
  // The lock is held so that a loaded toolkit is uninitialised before both libraries close.
  if (m_loaded) (void)unloadLocked();
}

bool CPowerQrToolkit::isConfiguredOrPresent(const std::string& iniPath, const std::string& libraryDir) {
  // A non-empty configured name is enough here; whether that file opens is found out only when
  // loading.
  if (!iniPath.empty() && !profileString(iniPath, "SETTING", "PwrAccessDll", "", kFileNameValueMax).empty())
    return true;
  return !libraryDir.empty() && fileExists(joinPath(libraryDir, kDefaultToolkitFile));
}

void CPowerQrToolkit::trace(int level, const char* format, ...) {
  char line[kTraceLineMax];
  va_list args;
  va_start(args, format);
  (void)std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  // The trace library is used only while its tracef is resolved. The log line below is written
  // either way, so traces made before loading or after unloading still appear there.
  if (m_journal.tracef != nullptr) m_journal.tracef(level, "%s", line);
  KLOG_DEBUG("PowerQR %d: %s", level, printableText(line).c_str());
}

std::string CPowerQrToolkit::setting(const char* key) const {
  // Reads the configuration file again on each call; empty when the key is absent.
  return profileString(m_iniPath, "SETTING", key, "", kFileNameValueMax);
}

std::string CPowerQrToolkit::libraryFile(const std::string& configured, const char* fallback) const {
  const std::string name = soName(configured.empty() ? std::string(fallback) : configured);
  // A name containing a slash is used only if it is absolute: "/opt/x.so" is kept, while
  // "lib/x.so" yields empty. A bare name needs an absolute library directory.
  if (name.find('/') != std::string::npos) return name.front() == '/' ? name : std::string();
  if (m_libraryDir.empty() || m_libraryDir.front() != '/') return std::string();
  return joinPath(m_libraryDir, name);
}

bool CPowerQrToolkit::isLoaded() const {
  std::lock_guard<std::mutex> g(m_mutex);
  return m_loaded;
}

std::string CPowerQrToolkit::toolkitLibraryPath() const {
  std::lock_guard<std::mutex> g(m_mutex);
  return m_toolkitFile;
}

// ---- Loading ------------------------------------------------------------------------------------

int CPowerQrToolkit::initialise(const std::string& iniPath, const std::string& libraryDir) {
  std::lock_guard<std::mutex> g(m_mutex);
  if (iniPath.empty()) {
    KLOG_ERROR("PowerQR toolkit: no configuration file path");
    return kEmptyConfigPath;
  }
  // Both libraries already open means an earlier initialise succeeded; nothing is reloaded.
  if (m_journalLib.isOpen() && m_toolkitLib.isOpen()) return kAlreadyLoaded;
  // Loaded only when configured or present.
  if (!isConfiguredOrPresent(iniPath, libraryDir)) {
    KLOG_INFO("PowerQR toolkit library neither configured nor present in '%s'", printableText(libraryDir).c_str());
    return kToolkitNotLoadable;
  }
  m_iniPath = iniPath;
  m_libraryDir = libraryDir;
  // The journal loads first, so trace() reaches the trace library while the toolkit loads and
  // resolves.
  int r = loadJournal();
  if (r == 0) r = loadToolkit();
  if (r == 0 && !resolveToolkit()) {
    trace(7, "Could not instantiate one function from PwrAccessDll");
    r = kFunctionMissing;
  }
  if (r != 0) {
    // A failed initialise leaves nothing loaded.
    m_toolkit = {};
    m_journal = {};
    m_toolkitLib.close();
    m_journalLib.close();
    m_toolkitFile.clear();
    return r;
  }
  // m_loaded is set before initialiseToolkit because unloadLocked returns early when not loaded;
  // it can then close the libraries if initialisation fails.
  m_loaded = true;
  Scope s(*this, "PXDIToolkitInitialiseToolkit");
  if (s.record(m_toolkit.initialiseToolkit())) {
    trace(7, "Init Toolkit is done");
    return 0;
  }
  const int failure = s.publicReturn();
  KLOG_ERROR("PowerQR toolkit: initialising the toolkit failed (%d)", failure);
  (void)unloadLocked();
  return failure;
}

int CPowerQrToolkit::loadJournal() {
  if (m_journalLib.isOpen()) return 0;
  const std::string file = libraryFile(setting("PwrJournalDll"), kDefaultTraceFile);
  // A configured file that is refused or fails to open falls back to the default name in the
  // library directory. Only when both fail is the journal reported unloadable.
  if (file.empty() || !m_journalLib.open(file)) {
    const std::string fallback = libraryFile(std::string(), kDefaultTraceFile);
    if (fallback.empty() || !m_journalLib.open(fallback)) {
      KLOG_ERROR("PowerQR trace library not loadable from '%s': %s", printableText(file).c_str(),
                 printableText(m_journalLib.errorText()).c_str());
      return kTraceNotLoadable;
    }
  }
  m_journal.tracef = m_journalLib.function<PFN_tracef>("tracef");
  m_journal.traceBuffer = m_journalLib.function<PFN_traceBuffer>("traceBuffer");
  m_journal.traceSetModuleA = m_journalLib.function<PFN_traceSetModuleA>("traceSetModuleA");
  // All three functions are required. With any missing the table is cleared, so trace() never
  // calls through a partial set; initialise then closes the library.
  if (m_journal.tracef == nullptr || m_journal.traceBuffer == nullptr || m_journal.traceSetModuleA == nullptr) {
    KLOG_ERROR("PowerQR trace library '%s' lacks a function: %s", printableText(m_journalLib.path().string()).c_str(),
               printableText(m_journalLib.errorText()).c_str());
    m_journal = {};
    return kFunctionMissing;
  }
  m_journal.traceSetModuleA(kTraceModuleName);
  return 0;
}

int CPowerQrToolkit::loadToolkit() {
  if (m_toolkitLib.isOpen()) {
    trace(7, "PwrJournal.dll already loaded");
    return kAlreadyLoaded;
  }
  const std::string file = libraryFile(setting("PwrAccessDll"), kDefaultToolkitFile);
  if (file.empty() || !m_toolkitLib.open(file)) {
    const std::string fallback = libraryFile(std::string(), kDefaultToolkitFile);
    if (fallback.empty() || !m_toolkitLib.open(fallback)) {
      trace(7, "Could not load PwrAccessDll.dll from '%s'", file.c_str());
      KLOG_ERROR("PowerQR toolkit library not loadable from '%s': %s", printableText(file).c_str(),
                 printableText(m_toolkitLib.errorText()).c_str());
      return kToolkitNotLoadable;
    }
  }
  // The path actually opened, which may be the fallback rather than the configured file.
  m_toolkitFile = m_toolkitLib.path().string();
  return 0;
}

bool CPowerQrToolkit::resolveToolkit() {
  bool all = true;
  // Looks each symbol up with the pointer type of the field it fills. A missing one is logged and
  // marks the set incomplete, but lookups go on, so every missing name is reported.
  auto get = [&](auto& fn, const char* name) {
    fn = m_toolkitLib.function<std::remove_reference_t<decltype(fn)>>(name);
    if (fn == nullptr) {
      KLOG_ERROR("PowerQR toolkit library '%s' lacks %s", printableText(m_toolkitFile).c_str(), name);
      all = false;
    }
  };
  Toolkit& t = m_toolkit;
  get(t.initialiseToolkit, "PXDIToolkitInitialiseToolkit");
  get(t.unInitialiseToolkit, "PXDIToolkitUnInitialiseToolkit");
  get(t.isInitialised, "PXDIToolkitIsInitialised");
  get(t.isChannelConnected, "PXDIToolkitIsChannelConnected");
  get(t.getSelectedDevice, "PXDIToolkitGetSelectedDevice");
  get(t.getConnectedDevice, "PXDIToolkitGetConnectedDevice");
  get(t.getDeviceList, "PXDIToolkitGetDeviceList");
  get(t.connect, "PXDIToolkitConnect");
  get(t.disconnect, "PXDIToolkitDisconnect");
  get(t.downloadFileFromDevice, "PXDIToolkitDownloadFileFromDevice");
  get(t.deleteDirectoryOnDevice, "PXDIToolkitDeleteDirectoryOnDevice");
  get(t.applicationUpload, "PXDIToolkitApplicationUpload");
  get(t.applicationStart, "PXDIToolkitApplicationStart");
  get(t.applicationStop, "PXDIToolkitApplicationStop");
  get(t.updateFirmware, "PXDIToolkitUpdateFirmware");
  get(t.deviceInit, "PXDIdeviceInit");
  get(t.deviceClear, "PXDIdeviceClear");
  get(t.deviceDeleteArray, "PXDIdeviceDeleteArray");
  get(t.deviceGetValue, "PXDIdeviceGetValue");
  get(t.deviceGetValueLong, "PXDIdeviceGetValueLong");
  get(t.deviceGetText, "PXDIdeviceGetText");
  get(t.deviceGetTextW, "PXDIdeviceGetTextW");
  get(t.devicePutText, "PXDIdevicePutText");
  get(t.devicePutValue, "PXDIdevicePutValue");
  // An incomplete set is cleared whole, so no caller sees a mix of resolved and null pointers.
  if (!all) m_toolkit = {};
  return all;
}

int CPowerQrToolkit::uninitialise() {
  std::lock_guard<std::mutex> g(m_mutex);
  return unloadLocked();
}

int CPowerQrToolkit::unloadLocked() {
  if (!m_loaded) return kNotLoaded;
  const Toolkit& t = m_toolkit;
  if (t.isInitialised != nullptr && t.unInitialiseToolkit != nullptr)
    for (int i = 0; i < kUnInitialiseMax && t.isInitialised() != 0; ++i) t.unInitialiseToolkit();
  m_loaded = false;
  m_iniPath.clear();
  m_libraryDir.clear();
  int r = 0;
  // The result only reports a library or function already missing; the cleanup below runs in every
  // case.
  if (!m_journalLib.isOpen() || !m_toolkitLib.isOpen()) {
    r = kNotLoaded;
  } else if (m_journal.tracef == nullptr || t.initialiseToolkit == nullptr || t.unInitialiseToolkit == nullptr) {
    r = kUnloadFunctionMissing;
  }
  m_toolkit = {};
  m_journal = {};
  m_toolkitLib.close();
  m_journalLib.close();
  m_toolkitFile.clear();
  return r;
}

// ---- Operations ---------------------------------------------------------------------------------

bool CPowerQrToolkit::isConnected(Scope& scope, int channel) {
  std::int32_t flag = 0;
  std::int32_t rc = m_toolkit.isChannelConnected(channel, &flag);
  // kChannelQueryOk counts as success, so it is recorded as no error.
  if (rc == kChannelQueryOk) rc = 0;
  // False both when the query fails and when the channel is not connected.
  return scope.record(rc) && flag != 0;
}

CPowerQrToolkit::FileNames CPowerQrToolkit::fileNames(const std::string& section) {
  // A missing configuration file is first created with a default section. A write failure is only
  // logged, and the defaults below then apply.
  if (!fileExists(m_iniPath)) {
    if (!writeDefaultToolkitSection(m_iniPath, section))
      KLOG_DEBUG("PowerQR: configuration file '%s' could not be created", printableText(m_iniPath).c_str());
  }
  // The file is read once for the four names.
  const std::string text = readSmallFile(m_iniPath, kProfileFileMax).value_or("");
  const auto value = [&](const char* key, std::string_view def) {
    // A missing key gives the default, cut to kFileNameValueMax characters like configured values.
    return profileValue(text, section, key, kFileNameValueMax).value_or(std::string(def.substr(0, kFileNameValueMax)));
  };
  FileNames f;
  const std::string firmware = value("Firmware", "pduapi_powerqr.zip");
  f.driverName = value("Driver", "");
  f.versionFile = value("VersionFile", "version.txt");
  f.executable = value("Executable", "LinkRelay");
  f.package = joinPath(m_libraryDir, firmware);
  // Without a Driver key, driver stays empty and Connect skips the driver upload.
  if (!f.driverName.empty()) f.driver = joinPath(m_libraryDir, f.driverName);
  return f;
}

std::string CPowerQrToolkit::makeLocalTempFile() const {
  std::string pattern = (platform::tempDir() / "PDUXXXXXX").string();
  // mkstemp creates the file and the temporary UniqueFd closes its descriptor at once, leaving the
  // unique name for the toolkit to write. If creation fails, a fixed name in the library directory
  // is used.
  if (platform::UniqueFd(::mkstemp(pattern.data()))) return pattern;
  return joinPath(m_libraryDir, "pduapi_tmp.tmp");
}

void CPowerQrToolkit::endConnect(Scope& scope, int channel, bool disconnect, std::int32_t code) {
  // Disconnect is requested only after connect succeeded. The initialisation made at the start of
  // Connect is always undone, and code replaces whatever was recorded.
  if (disconnect) (void)m_toolkit.disconnect(channel);
  m_toolkit.unInitialiseToolkit();
  (void)scope.fail(code);
}

int CPowerQrToolkit::PduApiPowerQR_Connect(const std::string& section, int channel) {
  std::lock_guard<std::mutex> g(m_mutex);
  Scope s(*this, "PduApiPowerQR_Connect");
  if (!m_loaded) return s.fail(kNotLoaded);
  (void)s.record(m_toolkit.initialiseToolkit());
  // A channel that is already connected fails the operation and is left connected.
  if (isConnected(s, channel)) {
    endConnect(s, channel, false, kOperationFailed);
    return s.publicReturn();
  }
  // The device selected on the channel.
  PXDI_DEVICE device{};
  device.size = sizeof device;
  (void)m_toolkit.deviceInit(&device);
  // deviceClear follows at once, so this call only tells whether a device is selected.
  const std::int32_t selected = m_toolkit.getSelectedDevice(channel, &device);
  (void)m_toolkit.deviceClear(&device);
  if (!s.record(selected)) {
    trace(23, "No device selected");
    endConnect(s, channel, false, kNoDeviceSelected);
    return s.publicReturn();
  }
  const FileNames f = fileNames(section);
  if (!fileExists(f.package)) {
    trace(23, "Firmwarefile doesn't exist %s", f.package.c_str());
    endConnect(s, channel, false, kPackageMissing);
    return s.publicReturn();
  }
  if (!s.record(m_toolkit.connect(channel, kClientName))) {
    trace(23, "Can't connect to PowerQR");
    endConnect(s, channel, false, kOperationFailed);
    return s.publicReturn();
  }
  // The device's version file, compared with the package's.
  const std::string local = makeLocalTempFile();
  // The version file lies in the application's directory on the device.
  const std::string devicePath = devicePathDirectory(f.executable) + "/" + f.versionFile;
  const std::int32_t downloaded = m_toolkit.downloadFileFromDevice(channel, devicePath.c_str(), local.c_str());
  (void)s.record(downloaded);
  // The temporary copy is deleted on both paths after the download attempt.
  if (!isDownloadAccepted(downloaded)) {
    trace(23, "Can't load file %s from PowerQR", devicePath.c_str());
    (void)::unlink(local.c_str());
    endConnect(s, channel, true, kOperationFailed);
    return s.publicReturn();
  }
  const VersionComparison cmp = compareVersions(local, f.versionFile, f.package);
  (void)::unlink(local.c_str());
  trace(23, "Firmwareversion Device %s, Package %s, Update necessary %d", cmp.deviceVersion.c_str(),
        cmp.packageVersion.c_str(), cmp.updateNeeded ? 1 : 0);
  if (cmp.updateNeeded) {
    if (!f.driverName.empty()) {
      if (!s.record(m_toolkit.updateFirmware(channel, f.driver.c_str(), 0))) {
        trace(23, "Can't upload drivers %s", f.driver.c_str());
        endConnect(s, channel, true, kOperationFailed);
        return s.publicReturn();
      }
      trace(23, "Upload drivers %s is done", f.driver.c_str());
    }
    (void)s.record(m_toolkit.deleteDirectoryOnDevice(channel, devicePathDirectory(f.executable).c_str()));
    if (!s.record(m_toolkit.applicationUpload(channel, f.package.c_str(), f.executable.c_str()))) {
      trace(23, "Can't upload firmware %s", f.package.c_str());
      endConnect(s, channel, true, kOperationFailed);
      return s.publicReturn();
    }
    trace(23, "Upload firmware %s is done", f.package.c_str());
  } else {
    trace(23, "Upload drivers and firmware %s isn't neccessary", f.package.c_str());
  }
  if (!s.record(m_toolkit.applicationStart(channel, f.executable.c_str(), 0))) {
    trace(23, "Can't start application %s", f.executable.c_str());
    endConnect(s, channel, true, kOperationFailed);
    return s.publicReturn();
  }
  // On success the channel stays connected and the toolkit stays initialised. The return reflects
  // applicationStart, the last recorded call.
  return s.publicReturn();
}

int CPowerQrToolkit::PduApiPowerQR_Disconnect(int channel) {
  std::lock_guard<std::mutex> g(m_mutex);
  Scope s(*this, "PduApiPowerQR_Disconnect");
  if (!m_loaded) return s.fail(kNotLoaded);
  // Initialises only when the toolkit is not initialised already, e.g. when it is still
  // initialised from a successful Connect.
  if (m_toolkit.isInitialised() == 0 && !s.record(m_toolkit.initialiseToolkit())) return s.publicReturn();
  if (!isConnected(s, channel)) {
    m_toolkit.unInitialiseToolkit();
    return s.fail(kOperationFailed);
  }
  const std::int32_t stopped = m_toolkit.applicationStop(channel);
  const bool stopOk = s.record(stopped);
  const bool disconnectOk = s.record(m_toolkit.disconnect(channel));
  m_toolkit.unInitialiseToolkit();
  // Both steps are tried. If stop failed but disconnect succeeded, the stop result is recorded
  // again, so the return reports the stop failure rather than the later success.
  if (!stopOk && disconnectOk) (void)s.record(stopped);
  return s.publicReturn();
}

std::int32_t CPowerQrToolkit::findDevice(Scope& scope, int channel, PXDI_DEVICE& device) {
  const bool connected = isConnected(scope, channel);
  device.size = sizeof device;
  (void)m_toolkit.deviceInit(&device);
  return connected ? m_toolkit.getConnectedDevice(channel, &device) : m_toolkit.getSelectedDevice(channel, &device);
}

int CPowerQrToolkit::deviceValue(const char* operation, std::int32_t item, std::int32_t& value, int channel) {
  Scope s(*this, operation);
  if (!m_loaded) return s.fail(kNotLoaded);
  // Unlike Connect, a failed initialise ends the operation before any device call.
  if (!s.record(m_toolkit.initialiseToolkit())) return s.publicReturn();
  PXDI_DEVICE device{};
  const std::int32_t found = findDevice(s, channel, device);
  if (s.record(found)) {
    std::int32_t v = 0;
    // value is written only on success; otherwise it keeps what the caller passed.
    if (s.record(m_toolkit.deviceGetValue(&device, item, 0, &v))) value = v;
  }
  (void)m_toolkit.deviceClear(&device);
  m_toolkit.unInitialiseToolkit();
  return s.publicReturn();
}

int CPowerQrToolkit::PduApiPowerQR_GetSerialnumber(std::int32_t& serialNumber, int channel) {
  std::lock_guard<std::mutex> g(m_mutex);
  return deviceValue("PduApiPowerQR_GetSerialnumber", PXDI_ITEM_SERIAL_NUMBER, serialNumber, channel);
}

int CPowerQrToolkit::PduApiPowerQR_GetPartType(int& partType, int channel) {
  std::lock_guard<std::mutex> g(m_mutex);
  std::int32_t value = 0;
  const int r = deviceValue("PduApiPowerQR_GetPartType", PXDI_ITEM_PART_TYPE, value, channel);
  // Only 1 and 3 pass through; a reported 2, or any failure, yields 0.
  partType = (r == 0 && (value == 1 || value == 3)) ? value : 0;
  return r;
}

int CPowerQrToolkit::PduApiPowerQR_GetIpAddress(std::string& address, int channel) {
  std::lock_guard<std::mutex> g(m_mutex);
  Scope s(*this, "PduApiPowerQR_GetIpAddress");
  if (!m_loaded) return s.fail(kNotLoaded);
  if (!s.record(m_toolkit.initialiseToolkit())) return s.publicReturn();
  PXDI_DEVICE device{};
  const std::int32_t found = findDevice(s, channel, device);
  // The spare last byte keeps text terminated even when the toolkit fills all kDeviceTextMax
  // bytes.
  char text[kDeviceTextMax + 1] = {};
  if (s.record(found)) {
    std::int32_t type = -1;
    std::int32_t flags = 0;
    (void)s.record(m_toolkit.deviceGetValue(&device, PXDI_ITEM_CONNECTION_TYPE, 0, &type));
    (void)s.record(m_toolkit.deviceGetValue(&device, PXDI_ITEM_INTERFACE_FLAGS, 0, &flags));
    const auto readText = [&](std::int32_t item) {
      (void)s.record(m_toolkit.deviceGetText(&device, item, 0, text, static_cast<std::int32_t>(kDeviceTextMax)));
      text[kDeviceTextMax] = 0;
    };
    // Type 0 reads one address. Type 1 reads per interface by flag bits, and with both bits set
    // the second read overwrites the first. Any other type leaves text empty.
    if (type == 0) {
      readText(PXDI_ITEM_IP_ADDRESS);
    } else if (type == 1) {
      if ((flags & 1) != 0) readText(PXDI_ITEM_IP_ADDRESS_IF0);
      if ((flags & 2) != 0) readText(PXDI_ITEM_IP_ADDRESS_IF1);
    }
  }
  (void)m_toolkit.deviceClear(&device);
  try {
    // The copy may throw bad_alloc; that path also uninitialises the toolkit.
    address = deviceText(text, kDeviceTextMax);
  } catch (const std::bad_alloc&) {
    m_toolkit.unInitialiseToolkit();
    return s.fail(kNoMemory);
  }
  m_toolkit.unInitialiseToolkit();
  return s.publicReturn();
}

int CPowerQrToolkit::PduApiPowerQR_LoadCrashLog(int channel) {
  std::lock_guard<std::mutex> g(m_mutex);
  Scope s(*this, "PduApiPowerQR_LoadCrashLog");
  if (!m_loaded) return s.fail(kNotLoaded);
  (void)s.record(m_toolkit.initialiseToolkit());
  std::int32_t flag = 0;
  // Unlike isConnected, an unconnected channel does not stop the download; only a failed query
  // does.
  std::int32_t rc = m_toolkit.isChannelConnected(channel, &flag);
  if (rc == kChannelQueryOk) rc = 0;
  if (!s.record(rc)) return s.publicReturn();
  const std::string devicePath = devicePathDirectory(kCrashLogApplication) + "/" + kCrashLogName;
  // Each call overwrites crash.log in the library directory, and a refused download deletes the
  // file.
  const std::string local = joinPath(m_libraryDir, kCrashLogName);
  const std::int32_t downloaded = m_toolkit.downloadFileFromDevice(channel, devicePath.c_str(), local.c_str());
  (void)s.record(downloaded);
  if (!isDownloadAccepted(downloaded)) {
    trace(23, "Can't load file %s from VCI", devicePath.c_str());
    (void)::unlink(local.c_str());
  }
  return s.publicReturn();
}

}  // namespace kr7
