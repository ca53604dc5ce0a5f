/*
 * Implements the process-wide PDU API object behind the exported calls. Construct reads the option
 * string and the ini file, opens the log, builds a fresh CPduApi with its services and publishes
 * it as the current instance. Destruct tears that instance down again. Every other call goes
 * through withApi, which holds the shared API lock and refuses to run unless the current instance
 * is constructed, then checks arguments and forwards to the module manager or to one AModule found
 * by handle. Construct and destruct take the lifecycle mutex and then the API lock exclusively, so
 * they wait for API calls in flight; event callbacks go to a dispatcher thread, and posted work
 * runs on the I/O service thread under the exclusive API lock.
 */
#include "pduapi/core/CPduApi.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <thread>

#include <boost/asio/post.hpp>

#include "pduapi/core/AModule.h"
#include "pduapi/core/CApiLock.h"
#include "pduapi/core/CCallbackDispatcher.h"
#include "pduapi/core/CCopIdPool.h"
#include "pduapi/core/CIniFile.h"
#include "pduapi/core/CIoService.h"
#include "pduapi/core/CLog.h"
#include "pduapi/core/CModuleManager.h"
#include "pduapi/core/CObjectIdCatalogue.h"
#include "pduapi/core/FrameItems.h"
#include "pduapi/core/IToolkitBridge.h"
#include "pduapi/core/PduItems.h"
#include "platform/Clock.h"
#include "platform/Paths.h"

namespace kr7 {

namespace {

// The API lock lives outside the object: it also orders the cycles of
// construct and destruct, which make and drop the object.
CApiLock g_apiLock;
// Construct and destruct run one at a time (they wait for threads with the
// API lock released, so the API lock alone cannot order them).
std::mutex g_lifecycleMutex;
// Guards g_instance alone, so current() works with or without the API lock. current() hands out a
// copy of the shared pointer, which keeps the object alive for the caller even after setInstance
// replaces or clears it.
std::mutex g_instanceMutex;
std::shared_ptr<CPduApi> g_instance;

// Construct publishes the new object before startServices; destruct and a failed construct clear
// it again.
void setInstance(std::shared_ptr<CPduApi> p) {
  std::lock_guard<std::mutex> g(g_instanceMutex);
  g_instance = std::move(p);
}

// RAII holder of the shared API lock: many API calls can hold it at once, while construct,
// destruct and posted work take it exclusively. Copying is deleted so each lock is released
// exactly once.
class SharedApiLock {
 public:
  SharedApiLock() { g_apiLock.lock_shared(); }
  ~SharedApiLock() { g_apiLock.unlock_shared(); }
  SharedApiLock(const SharedApiLock&) = delete;
  SharedApiLock& operator=(const SharedApiLock&) = delete;
};

// Runs fn(CPduApi&) under the shared API lock when the API is constructed.
template <class Fn>
T_PDU_ERROR withApi(Fn fn) {
  // The lock is taken before the instance is read and is held through fn, so destruct cannot clear
  // the constructed flag while fn runs.
  SharedApiLock lock;
  std::shared_ptr<CPduApi> api = CPduApi::current();
  // An instance with the constructed flag clear, as during the cleanup of a failed construction,
  // gets the same error as no instance at all.
  if (!api || !api->isConstructed()) return PDU_ERR_PDUAPI_NOT_CONSTRUCTED;
  return fn(*api);
}

// Runs fn(AModule&) for a module handle (0x60 when unknown).
template <class Fn>
T_PDU_ERROR withModule(UNUM32 hMod, Fn fn) {
  return withApi([&](CPduApi& api) -> T_PDU_ERROR {
    std::shared_ptr<AModule> m = api.moduleManager()->getModule(hMod);
    if (!m) return PDU_ERR_INVALID_HANDLE;
    return fn(*m);
  });
}

// Strips only spaces and tabs from both ends, e.g. " \tALL " gives "ALL"; an all-blank string
// gives an empty one.
std::string trimBlanks(const std::string& s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// Construct rejects a non-empty option string that contains none of these names as a substring.
const char* const kOptionNames[] = {"LogFilename", "LogLevel",        "LogFilesMax",
                                    "LogFlush",    "DiscretizeVBatt", "LogOverwrite"};

// The value of NAME='value' in the option string; empty when missing,
// unreadable (an "=" inside the quotes) or empty.
std::string optionValue(const std::string& options, const char* name) {
  // Takes the first occurrence of the name anywhere in the string; blanks may surround the '=',
  // and the value must be in single quotes. Example: LogLevel = ' ALL ' gives ALL, while
  // LogLevel=ALL gives empty, so construct falls back to the ini value.
  const std::size_t pos = options.find(name);
  if (pos == std::string::npos) return {};
  std::size_t p = pos + std::strlen(name);
  while (p < options.size() && options[p] == ' ') ++p;
  if (p >= options.size() || options[p] != '=') return {};
  ++p;
  while (p < options.size() && options[p] == ' ') ++p;
  if (p >= options.size() || options[p] != '\'') return {};
  const std::size_t end = options.find('\'', p + 1);
  if (end == std::string::npos) return {};
  const std::string value = options.substr(p + 1, end - p - 1);
  if (value.find('=') != std::string::npos) return {};
  return trimBlanks(value);
}

// Accepts one to four decimal digits with a value from 1 to 1000: "3" and "1000" pass, while "0",
// "1001", "+5" and "01000" fail. The length cap keeps stoi from ever seeing a long number.
bool parseFilesMax(const std::string& text) {
  if (text.empty() || text.size() > 4) return false;
  for (char c : text)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  const int n = std::stoi(text);
  return n >= 1 && n <= 1000;
}

std::string libraryDirectory() {
  // Finds the directory of the binary that holds construct from that function's address, and adds
  // a trailing '/' unless the result is empty.
  std::string dir = platform::moduleDirectoryOf(reinterpret_cast<const void*>(&CPduApi::construct)).string();
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir;
}

}  // namespace

// The system event queue exists from creation, so queueSystemEvent works as soon as construct
// publishes the instance, before startServices.
CPduApi::CPduApi() : m_systemQueue(EventQueueKind::System, QueueMode::Circular, CEventQueue::kSystemCapacity) {}

CPduApi::~CPduApi() = default;

std::shared_ptr<CPduApi> CPduApi::current() {
  std::lock_guard<std::mutex> g(g_instanceMutex);
  return g_instance;
}

// ---- Services -----------------------------------------------------------------

void CPduApi::triggerEventCallback(CALLBACKFNC linkFn, CALLBACKFNC moduleFn, T_PDU_EVT eventType, UNUM32 hMod,
                                   UNUM32 hCll, void* pCllTag) {
  // Static: works on whatever instance is current and takes no API lock. Without an instance or a
  // dispatcher, the event is dropped silently.
  std::shared_ptr<CPduApi> api = current();
  if (!api || !api->m_pDispatcher) return;
  // The most specific callback wins: link, then module, then the system callback. Example: with
  // linkFn null and moduleFn set, the event is queued at PDU_CB_LEVEL_MODULE.
  CALLBACKFNC fn = linkFn;
  std::uint32_t level = PDU_CB_LEVEL_LINK;
  if (fn == nullptr) {
    fn = moduleFn;
    level = PDU_CB_LEVEL_MODULE;
  }
  if (fn == nullptr) {
    // registerEventCallback writes m_systemCallback under this mutex, and this method holds no API
    // lock.
    std::lock_guard<std::mutex> g(api->m_callbackMutex);
    fn = api->m_systemCallback;
    level = PDU_CB_LEVEL_SYSTEM;
  }
  if (fn == nullptr) {
    KLOG_WARNING("Callback function is NULL, callback was not queued for CLL=0x%x", hCll);
    return;
  }
  // The link tag is passed only with a defined link handle; the API tag given to construct goes
  // with every callback.
  api->m_pDispatcher->push(std::make_unique<CCallback>(fn, level, eventType, hMod, hCll,
                                                       hCll != PDU_HANDLE_UNDEF ? pCllTag : nullptr, api->m_pApiTag));
}

void CPduApi::removeLinkCallbacks(UNUM32 hMod, UNUM32 hCll) {
  std::shared_ptr<CPduApi> api = current();
  if (!api || !api->m_pDispatcher) return;
  // Drops callbacks of this module and link still waiting in the dispatcher; moduleDisconnect
  // passes PDU_HANDLE_UNDEF as the link. The result of the removal is ignored.
  KLOG_DEBUG("Clean event callback queue for link 0x%02X", hCll);
  (void)api->m_pDispatcher->removeLink(hMod, hCll);
}

bool CPduApi::queueSystemEvent(std::unique_ptr<CEvent> item) {
  std::shared_ptr<CPduApi> api = current();
  if (!api) return false;
  // The queue calls the lambda with an event type to announce a new event, which raises the
  // system-level callback with no module or link. Returns false without an instance, otherwise
  // whatever the queue reports.
  return api->m_systemQueue.queue(std::move(item), [](T_PDU_EVT evt) {
    triggerEventCallback(nullptr, nullptr, evt, PDU_HANDLE_UNDEF, PDU_HANDLE_UNDEF, nullptr);
  });
}

void CPduApi::postExclusive(std::function<void(CPduApi&)> fn) {
  std::shared_ptr<CPduApi> api = current();
  if (!api || !api->m_pIoService) return;
  // The task owns fn and looks up the instance again when it runs, because a destruct or a new
  // construct may come between post and run. Under the exclusive lock, fn sees no API call in
  // flight, and fn is skipped if the API is no longer constructed by then.
  boost::asio::post(api->m_pIoService->context(), [fn = std::move(fn)] {
    std::unique_lock<CApiLock> lock(g_apiLock);
    std::shared_ptr<CPduApi> now = current();
    if (now && now->isConstructed()) fn(*now);
  });
}

boost::asio::io_context* CPduApi::ioContext() {
  std::shared_ptr<CPduApi> api = current();
  // nullptr when there is no instance or no I/O service yet.
  return api && api->m_pIoService ? &api->m_pIoService->context() : nullptr;
}

// ---- PDUConstruct ----------------------------------------------------------------

T_PDU_ERROR CPduApi::construct(const char* optionStr, void* apiTag, const ServicesFactory& services) {
  // Both construct and destruct take the lifecycle mutex before the API lock, always in that
  // order.
  std::unique_lock<std::mutex> cycle(g_lifecycleMutex, std::defer_lock);
  // From inside a callback while another cycle runs: that cycle waits for
  // this thread, so do not wait for it.
  std::shared_ptr<CPduApi> running = current();
  // A callback that calls construct while no cycle runs still gets the mutex through try_lock;
  // only a busy mutex gives PDU_ERR_SHARING_VIOLATION.
  if (running && running->m_pDispatcher && running->m_pDispatcher->isCallbackThread()) {
    if (!cycle.try_lock()) return PDU_ERR_SHARING_VIOLATION;
  } else {
    cycle.lock();
  }
  // Exclusive: waits until every API call holding the shared lock has returned.
  std::unique_lock<CApiLock> lock(g_apiLock);

  // Already constructed.
  if (running && running->isConstructed()) return PDU_ERR_SHARING_VIOLATION;

  CIniFile& ini = CIniFile::get();
  CLog& log = CLog::get();
  // error and reason record the first failure; each later check runs only while error is still
  // PDU_STATUS_NOERROR.
  T_PDU_ERROR error = PDU_STATUS_NOERROR;
  std::string reason;

  // Option string.
  const std::string options = trimBlanks(optionStr != nullptr ? optionStr : "");
  // A non-empty option string must name at least one known option. Foo='1' fails with
  // PDU_ERR_INVALID_PARAMETERS, while an empty or all-blank string uses the ini values.
  if (!options.empty()) {
    bool any = false;
    for (const char* n : kOptionNames) any = any || options.find(n) != std::string::npos;
    if (!any) error = PDU_ERR_INVALID_PARAMETERS;
  }
  // An option that is missing, empty or unreadable in the string falls back to the ini value
  // given.
  auto option = [&](const char* name, const std::string& fallback) {
    const std::string v = optionValue(options, name);
    return v.empty() ? fallback : v;
  };

  // Configuration file.
  if (error == PDU_STATUS_NOERROR && !ini.isPathValid()) {
    reason = "invalid ini file path";
    error = PDU_ERR_FCT_FAILED;
  }

  // Log level.
  std::string levelText;
  LogLevel level = LogLevel::Invalid;
  if (error == PDU_STATUS_NOERROR) {
    levelText = option("LogLevel", ini.logLevelText());
    // levelText is kept as given, because openLog takes the text rather than the parsed level.
    level = parseLogLevel(levelText);
    if (level == LogLevel::Invalid) {
      reason = "LogLevel ";
      error = PDU_ERR_VALUE_NOT_SUPPORTED;
    }
  }

  // Log file settings, only with a log.
  std::string fileName, filesMax, flush;
  // With the level at Off, the file name, file count and flush setting are neither read nor
  // checked, and LogOverwrite is ignored.
  if (error == PDU_STATUS_NOERROR && level > LogLevel::Off) {
    fileName = option("LogFilename", ini.logFilename());
    // A non-zero code from checkFileName goes into the reason together with the library directory.
    const int check = log.checkFileName(fileName);
    if (check != 0) {
      char buf[600];
      // The buffer caps the message at 599 characters; snprintf truncates a longer file name.
      std::snprintf(buf, sizeof buf, "%s='%s' (error: %i, DLL dir: '%s' ) ", "LogFilename", fileName.c_str(), check,
                    libraryDirectory().c_str());
      reason = buf;
      error = PDU_ERR_VALUE_NOT_SUPPORTED;
    }
    if (error == PDU_STATUS_NOERROR) {
      filesMax = option("LogFilesMax", ini.logFilesMaxText());
      if (!parseFilesMax(filesMax)) {
        reason = "LogFilesMax ";
        error = PDU_ERR_VALUE_NOT_SUPPORTED;
      }
    }
    if (error == PDU_STATUS_NOERROR) {
      flush = option("LogFlush", ini.logFlushText());
      // LogOverwrite and DiscretizeVBatt have no fallback here. Each is changed only when given:
      // "on" in any case turns it on, and any other value turns it off.
      const std::string overwrite = optionValue(options, "LogOverwrite");
      if (!overwrite.empty()) ini.setLogOverwrite(::strcasecmp(overwrite.c_str(), "on") == 0);
    }
  }
  // DiscretizeVBatt.
  if (error == PDU_STATUS_NOERROR) {
    const std::string vbatt = optionValue(options, "DiscretizeVBatt");
    if (!vbatt.empty()) ini.setDiscretizeVBatt(::strcasecmp(vbatt.c_str(), "on") == 0);
  }

  // Failure: tell why in the default log.
  if (error != PDU_STATUS_NOERROR) {
    if (reason.size() > 300) reason.resize(300);
    if (!log.isOpen()) {
      // Without an open log, the default log file is opened at level ALL so the reason gets
      // recorded. If even that fails, PDU_ERR_INVALID_PARAMETERS replaces the original error.
      if (!log.openLog(ini.defaultLogFileName(), "ALL", "3", "on", ini.deleteLogfilesOlderXHours()))
        return PDU_ERR_INVALID_PARAMETERS;
    }
    KLOG_ERROR("PDUConstruct failed, reason: %s (maybe take a look into the ini-File)", reason.c_str());
    return error;
  }

  // Open the log.
  if (level > LogLevel::Off) {
    // An open log, such as the default log left open by an earlier failed construct, is closed
    // first so the new name and level take effect.
    if (log.isOpen()) log.close();
    if (!log.openLog(fileName, levelText, filesMax, flush.c_str(), ini.deleteLogfilesOlderXHours()))
      return PDU_ERR_FCT_FAILED;
    // Trace paths follow the file the log actually opened.
    ini.setTracePathsFromLogFile(log.activeFileName());
  } else {
    if (log.isOpen()) log.close();
    log.setLevel(LogLevel::Off);
  }

  // The rest runs on a fresh object with the services of the new cycle.
  std::shared_ptr<CPduApi> api(new CPduApi());
  try {
    // An empty factory gives the default CPduServices. A bad_alloc from the factory becomes a null
    // pointer and fails construction; other exceptions are not caught here.
    api->m_pServices = services ? services() : std::make_unique<CPduServices>();
  } catch (const std::bad_alloc&) {
    api->m_pServices.reset();
  }
  if (!api->m_pServices) {
    KLOG_FATAL("out of memory");
    return PDU_ERR_FCT_FAILED;
  }
  // Published before startServices so the static services, such as ioContext and queueSystemEvent,
  // find this object during startup, while withApi calls still treat it as not constructed.
  setInstance(api);
  const T_PDU_ERROR r = api->startServices(optionStr != nullptr ? optionStr : "", apiTag);
  if (r != PDU_STATUS_NOERROR) {
    // Leave nothing running behind a failed construction.
    lock.unlock();
    // The API lock is released first, as in destruct, because stopping waits for the callback
    // thread and a callback may be waiting for that lock.
    api->stopServices();
    setInstance(nullptr);
    return r;
  }
  // Only from here on do withApi calls accept the object.
  api->m_constructed.store(true, std::memory_order_release);
  if (api->m_pBridge) {
    // The callback keeps at most 10000 characters of the directory and defers the work to
    // onRemoteLogging on the I/O thread, under the exclusive API lock. It returns 0 in every case.
    const int rc = api->m_pBridge->registerLogCallback([](int mode, const std::string& dir) {
      if (std::shared_ptr<CPduApi> a = current()) {
        std::string d = dir.substr(0, std::min<std::size_t>(dir.size(), 10000));
        postExclusive([mode, d](CPduApi& x) { x.onRemoteLogging(mode, d); });
      }
      return 0;
    });
    // A failed registration is only logged; construction still succeeds.
    if (rc != 0) KLOG_ERROR("DiagRegisterLogCallback failed: %d", rc);
  }
  return PDU_STATUS_NOERROR;
}

T_PDU_ERROR CPduApi::startServices(const std::string& optionStr, void* apiTag) {
  // I/O service thread.
  m_pIoService = std::make_unique<CIoService>();
  // The I/O service comes first because postExclusive and ioContext need its context.
  if (!m_pIoService->start()) return PDU_ERR_FCT_FAILED;
  // Timer resolution and performance counter: CLOCK_MONOTONIC needs neither.
  // Toolkit bridge.
  m_pBridge = m_pServices->makeToolkitBridge();
  if (m_pBridge) {
    int err = 0;
    // A failed initialize fails construction unless targetIp(1) is set and pwrAccessDll is empty.
    // In that case the API goes on without toolkit access and m_bridgeInitialized stays false.
    if (m_pBridge->initialize(libraryDirectory(), CIniFile::get().path(), err)) {
      m_bridgeInitialized = true;
    } else if (CIniFile::get().targetIp(1).empty() || !CIniFile::get().pwrAccessDll().empty()) {
      KLOG_ERROR("Toolkit initialization failed with ERROR: %i", err);
      return PDU_ERR_FCT_FAILED;
    }
  }
  // API tag and callback thread.
  m_pApiTag = apiTag;
  // The dispatcher starts before the module manager is built, so events raised during module
  // discovery can already be queued.
  m_pDispatcher = CCallbackDispatcher::create();
  if (!m_pDispatcher->start()) return PDU_ERR_FCT_FAILED;
  // Module manager and module discovery.
  try {
    // The locator side of the bridge serves the module manager whether or
    // not the toolkit access came up.
    m_pModuleManager = std::make_unique<CModuleManager>(*m_pServices, m_pBridge);
    // Module discovery gets the raw option string, not the trimmed one.
    m_pModuleManager->create(optionStr);
  } catch (const std::bad_alloc&) {
    KLOG_FATAL("out of memory");
    return PDU_ERR_FCT_FAILED;
  }
  return PDU_STATUS_NOERROR;
}

// Undoes startServices. Each part is checked before use, so it also cleans up after a start that
// stopped partway.
void CPduApi::stopServices() {
  m_pModuleManager.reset();
  if (m_pDispatcher) {
    m_pDispatcher->requestStop();
    if (!m_pDispatcher->waitStopped()) KLOG_ERROR("waiting for stopped callback thread failed!");
  }
  if (m_pBridge) {
    int err = 0;
    (void)m_pBridge->deinitialize(err);
    m_bridgeInitialized = false;
    m_pBridge.reset();
  }
  if (m_pIoService) m_pIoService->stop();
}

// ---- PDUDestruct ------------------------------------------------------------------

T_PDU_ERROR CPduApi::destruct() {
  // The hCoP pool starts again at 0.
  CCopIdPool::reset();
  std::shared_ptr<CPduApi> api = current();
  std::unique_lock<std::mutex> cycle(g_lifecycleMutex, std::defer_lock);
  // On the callback thread, a waiting cycle would wait for this very thread, so try_lock gives up
  // at once instead of blocking. In that case the caller sees PDU_ERR_PDUAPI_NOT_CONSTRUCTED.
  const bool onCallbackThread = api && api->m_pDispatcher && api->m_pDispatcher->isCallbackThread();
  if (onCallbackThread) {
    // Another construct or destruct waits for this callback to end.
    if (!cycle.try_lock()) return PDU_ERR_PDUAPI_NOT_CONSTRUCTED;
  } else {
    cycle.lock();
  }
  // Read again under the mutex: a cycle that ran while this thread waited may have cleared or
  // replaced the instance.
  api = current();
  // Not constructed.
  if (!api || !api->isConstructed()) return PDU_ERR_PDUAPI_NOT_CONSTRUCTED;

  // A constructed instance has passed startServices, so the dispatcher and the I/O service used
  // below exist.
  T_PDU_ERROR result = PDU_STATUS_NOERROR;
  std::unique_ptr<CModuleManager> manager;
  {
    // Under the exclusive API lock: no API call runs now; the modules,
    // their links, primitives and threads go.
    std::unique_lock<CApiLock> lock(g_apiLock);
    // Clearing the flag first makes every later withApi call return
    // PDU_ERR_PDUAPI_NOT_CONSTRUCTED, even after the lock is released.
    api->m_constructed.store(false, std::memory_order_release);
    // Moved out and destroyed while still holding the exclusive lock, so module teardown finishes
    // before any API call can run again.
    manager = std::move(api->m_pModuleManager);
    manager.reset();
    // Stop flag of the callback thread.
    api->m_pDispatcher->requestStop();
    // Toolkit bridge.
    if (api->m_pBridge) {
      int err = 0;
      // A deinitialize failure counts only when initialize had succeeded, and only under the same
      // ini condition that makes an initialize failure fatal in startServices.
      if (!api->m_pBridge->deinitialize(err) && api->m_bridgeInitialized) {
        const bool noTarget = CIniFile::get().targetIp(1).empty();
        if (noTarget || !CIniFile::get().pwrAccessDll().empty()) {
          KLOG_ERROR("Toolkit deinitialization failed with ERROR: %i", err);
          result = PDU_ERR_FCT_FAILED;
        }
      }
      api->m_bridgeInitialized = false;
    }
  }
  // Wait for the callback thread with the API lock released: a running
  // callback may be waiting in an export for that lock.
  if (!api->m_pDispatcher->waitStopped()) KLOG_ERROR("waiting for stopped callback thread failed!");
  // I/O service.
  api->m_pIoService->stop();
  // Log.
  CLog::get().close();
  // The local api pointer keeps the object alive until return. result reports only the toolkit
  // error, and the teardown completes either way.
  setInstance(nullptr);
  return result;
}

// ---- Modules -------------------------------------------------------------------------

T_PDU_ERROR CPduApi::connectOne(AModule& m) {
  // A module that is already connected stays as it is: no second firmware
  // check or settings exchange goes to the device.
  const bool wasReady = m.status() == PDU_MODST_READY;
  // wasReady is read before connectEntry. For a module that was already READY, connectEntry's
  // result is returned and the later steps are skipped.
  T_PDU_ERROR r = m.connectEntry();
  if (r != PDU_STATUS_NOERROR || wasReady) return r;
  // When the firmware check fails, the module waits 500 ms, disconnects, ignores the disconnect
  // result and returns the firmware error.
  r = m.checkFirmwareVersion();
  if (r != PDU_STATUS_NOERROR) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    (void)m.disconnectEntry();
    return r;
  }
  // After a fresh connect, the ini's remoteLogging and kl15ViaCan2 values are sent to the module.
  return m.settingsAfterConnect(CIniFile::get().remoteLogging(), CIniFile::get().kl15ViaCan2());
}

T_PDU_ERROR CPduApi::moduleConnect(UNUM32 hMod) {
  return withApi([&](CPduApi& api) -> T_PDU_ERROR {
    // Every module goes through the same steps as when connected alone.
    if (hMod == PDU_HANDLE_UNDEF)
      return api.moduleManager()->connectAll([&api](AModule& m) { return api.connectOne(m); });
    std::shared_ptr<AModule> m = api.moduleManager()->getModule(hMod);
    // A module whose connection was lost is refused as an invalid handle.
    if (!m || m->connectionLost()) return PDU_ERR_INVALID_HANDLE;
    return api.connectOne(*m);
  });
}

T_PDU_ERROR CPduApi::moduleDisconnect(UNUM32 hMod) {
  // Callbacks of the module's links must not start or still run while its
  // links go; fenced before the API lock so a running callback can finish.
  std::shared_ptr<CPduApi> cur = current();
  // The fence is made before withApi takes the API lock and is destroyed only at return, after
  // that lock is released.
  CCallbackDispatcher::Fence fence(cur ? cur->m_pDispatcher : nullptr, hMod, PDU_HANDLE_UNDEF);
  return withApi([&](CPduApi& api) -> T_PDU_ERROR {
    // For all modules, disconnectAll does the work and no queued callbacks are removed here.
    if (hMod == PDU_HANDLE_UNDEF) return api.moduleManager()->disconnectAll();
    std::shared_ptr<AModule> m = api.moduleManager()->getModule(hMod);
    if (!m) return PDU_ERR_INVALID_HANDLE;
    const T_PDU_ERROR r = m->disconnectEntry();
    // Queued callbacks of every link of the module are dropped, whatever disconnectEntry returned.
    removeLinkCallbacks(hMod, PDU_HANDLE_UNDEF);
    // A DoIP module that lost its connection is removed from the manager, so its handle is unknown
    // afterwards; the disconnect result is still returned.
    if (isDoipModuleType(m->moduleTypeId()) && m->connectionLost()) (void)api.moduleManager()->deleteModule(hMod);
    return r;
  });
}

T_PDU_ERROR CPduApi::getModuleIds(PDU_MODULE_ITEM** out) {
  return withApi([&](CPduApi& api) { return api.moduleManager()->listModules(out); });
}

T_PDU_ERROR CPduApi::getVersion(UNUM32 hMod, PDU_VERSION_DATA* out) {
  return withApi([&](CPduApi& api) -> T_PDU_ERROR {
    if (out == nullptr) return PDU_ERR_INVALID_PARAMETERS;
    std::shared_ptr<AModule> m = api.moduleManager()->getModule(hMod);
    if (!m) return PDU_ERR_INVALID_HANDLE;
    return m->getVersionEntry(out);
  });
}

T_PDU_ERROR CPduApi::getStatus(UNUM32 hMod, UNUM32 hCll, UNUM32 hCoP, T_PDU_STATUS* status, UNUM32* timestamp,
                               UNUM32* extra) {
  return withApi([&](CPduApi& api) -> T_PDU_ERROR {
    if (status == nullptr) return PDU_ERR_INVALID_PARAMETERS;
    // A module handle is required, and a CoP handle needs a link handle; timestamp and extra go to
    // the module unchecked.
    if (hMod == PDU_HANDLE_UNDEF) return PDU_ERR_INVALID_HANDLE;
    if (hCll == PDU_HANDLE_UNDEF && hCoP != PDU_HANDLE_UNDEF) return PDU_ERR_INVALID_HANDLE;
    std::shared_ptr<AModule> m = api.moduleManager()->getModule(hMod);
    if (!m) return PDU_ERR_INVALID_HANDLE;
    return m->getStatusEntry(hCll, hCoP, status, timestamp, extra);
  });
}

T_PDU_ERROR CPduApi::getLastError(UNUM32 hMod, UNUM32 hCll, T_PDU_ERR_EVT* code, UNUM32* hCoP, UNUM32* timestamp,
                                  UNUM32* extra) {
  return withApi([&](CPduApi& api) -> T_PDU_ERROR {
    // All four output pointers are required here.
    if (code == nullptr || hCoP == nullptr) return PDU_ERR_INVALID_PARAMETERS;
    if (timestamp == nullptr || extra == nullptr) return PDU_ERR_INVALID_PARAMETERS;
    if (hMod == 0) return PDU_ERR_INVALID_HANDLE;
    std::shared_ptr<AModule> m = api.moduleManager()->getModule(hMod);
    if (!m) return PDU_ERR_INVALID_HANDLE;
    return m->getLastErrorEntry(hCll, code, hCoP, timestamp, extra);
  });
}

T_PDU_ERROR CPduApi::getResourceIds(UNUM32 hMod, PDU_RSC_DATA* rscData, PDU_RSC_ID_ITEM** out) {
  return withApi([&](CPduApi& api) -> T_PDU_ERROR {
    if (rscData == nullptr || out == nullptr) return PDU_ERR_INVALID_PARAMETERS;
    *out = nullptr;
    // PDU_HANDLE_UNDEF asks every module through the manager.
    if (hMod == PDU_HANDLE_UNDEF) return api.moduleManager()->resourceIdsAll(rscData, out);
    std::shared_ptr<AModule> m = api.moduleManager()->getModule(hMod);
    if (!m) return PDU_ERR_INVALID_HANDLE;
    PDU_RSC_ID_ITEM_DATA d{};
    const T_PDU_ERROR r = m->getResourceIdsEntry(rscData, &d);
    if (r != PDU_STATUS_NOERROR) return r;
    // The single entry filled by the module is copied into a new one-element item that the
    // application owns.
    PDU_RSC_ID_ITEM* item = PduItems::newRscIdItem(std::span(&d, 1));
    if (item == nullptr) {
      KLOG_FATAL("out of memory");
      return PDU_ERR_FCT_FAILED;
    }
    *out = item;
    return PDU_STATUS_NOERROR;
  });
}

T_PDU_ERROR CPduApi::getResourceStatus(PDU_RSC_STATUS_ITEM* item) {
  return withApi([&](CPduApi& api) -> T_PDU_ERROR {
    if (item == nullptr) return PDU_ERR_INVALID_PARAMETERS;
    if (item->NumEntries != 0 && item->pResourceStatusData == nullptr) return PDU_ERR_INVALID_PARAMETERS;
    T_PDU_ERROR first = PDU_STATUS_NOERROR;
    // Every entry is asked even after one fails, and the first failing status is returned.
    // Example: statuses NOERROR, A, B give A. An unknown module handle stops the loop with
    // PDU_ERR_INVALID_HANDLE, and earlier entries keep what was filled in.
    for (UNUM32 i = 0; i < item->NumEntries; ++i) {
      PDU_RSC_STATUS_DATA& e = item->pResourceStatusData[i];
      std::shared_ptr<AModule> m = api.moduleManager()->getModule(e.hMod);
      if (!m) return PDU_ERR_INVALID_HANDLE;
      const T_PDU_ERROR r = m->getResourceStatusEntry(&e);
      if (first == PDU_STATUS_NOERROR) first = r;
    }
    return first;
  });
}

T_PDU_ERROR CPduApi::getConflictingResources(UNUM32 resourceId, PDU_MODULE_ITEM* modules, PDU_RSC_CONFLICT_ITEM** out) {
  return withApi([&](CPduApi& api) -> T_PDU_ERROR {
    if (modules == nullptr || out == nullptr) return PDU_ERR_INVALID_PARAMETERS;
    return api.moduleManager()->conflictingResources(resourceId, modules, out);
  });
}

T_PDU_ERROR CPduApi::lockResource(UNUM32 hMod, UNUM32 hCll, UNUM32 mask) {
  return withModule(hMod, [&](AModule& m) { return m.lockResourceEntry(hCll, mask); });
}

T_PDU_ERROR CPduApi::unlockResource(UNUM32 hMod, UNUM32 hCll, UNUM32 mask) {
  return withModule(hMod, [&](AModule& m) { return m.unlockResourceEntry(hCll, mask); });
}

T_PDU_ERROR CPduApi::createComLogicalLink(UNUM32 hMod, PDU_RSC_DATA* rscData, UNUM32 resourceId, void* cllTag,
                                          UNUM32* phCll, PDU_FLAG_DATA* flags) {
  return withApi([&](CPduApi& api) -> T_PDU_ERROR {
    if (phCll == nullptr) {
      KLOG_ERROR("Invalid parameter: Pointer is null: phCll");
      return PDU_ERR_INVALID_PARAMETERS;
    }
    // Exactly one of rscData and resourceId must be given: both missing and both set are rejected.
    if (rscData == nullptr && resourceId == PDU_ID_UNDEF) {
      KLOG_ERROR("Invalid parameter: No resource specified; either RscData or ResourceId must be defined");
      return PDU_ERR_INVALID_PARAMETERS;
    }
    if (rscData != nullptr && resourceId != PDU_ID_UNDEF) {
      KLOG_ERROR("Invalid parameter: Either RscData or ResourceId must be defined");
      return PDU_ERR_INVALID_PARAMETERS;
    }
    if (flags == nullptr) {
      KLOG_ERROR("Invalid parameter: Pointer is null: pCllCreateFlag");
      return PDU_ERR_INVALID_PARAMETERS;
    }
    // The create flags must be exactly 4 bytes, with data present.
    if (flags->NumFlagBytes != 4) {
      KLOG_ERROR("Invalid parameter: Number of flag bytes must be %d", 4);
      return PDU_ERR_INVALID_PARAMETERS;
    }
    if (flags->pFlagData == nullptr) {
      KLOG_ERROR("Invalid parameter: Pointer is NULL: pFlagData");
      return PDU_ERR_INVALID_PARAMETERS;
    }
    // With exactly two pin entries, DLC pin 7 of type 1 and pin 2 of type 2, the pin numbers are
    // rewritten in the caller's array to 6 and 14. This happens before the module handle is
    // checked, so the caller's data changes even if the call then fails.
    if (rscData != nullptr && rscData->NumPinData == 2 && rscData->pDLCPinData != nullptr) {
      PDU_PIN_DATA* p = rscData->pDLCPinData;
      if (p[0].DLCPinNumber == 7 && p[0].DLCPinTypeId == 1 && p[1].DLCPinNumber == 2 && p[1].DLCPinTypeId == 2) {
        p[0].DLCPinNumber = 6;
        p[1].DLCPinNumber = 14;
        KLOG_INFO("--> Patch Pin 7 HI / Pin 2 LOW to Pin 6 / 14");
      }
    }
    std::shared_ptr<AModule> m = api.moduleManager()->getModule(hMod);
    if (!m) return PDU_ERR_INVALID_HANDLE;
    return m->createLinkEntry(rscData, resourceId, cllTag, phCll, flags);
  });
}

T_PDU_ERROR CPduApi::destroyComLogicalLink(UNUM32 hMod, UNUM32 hCll) {
  // No callback of the link may start or still run while it is destroyed; the
  // fence is set before the API lock, so a running callback that waits for
  // the API lock can finish (and one that destroys its own link goes on).
  std::shared_ptr<CPduApi> cur = current();
  CCallbackDispatcher::Fence fence(cur ? cur->m_pDispatcher : nullptr, hMod, hCll);
  return withModule(hMod, [&](AModule& m) {
    const T_PDU_ERROR r = m.destroyLinkEntry(hCll);
    // Queued callbacks of the link are dropped only when the module destroyed it.
    if (r == PDU_STATUS_NOERROR) removeLinkCallbacks(hMod, hCll);
    return r;
  });
}

T_PDU_ERROR CPduApi::connectLink(UNUM32 hMod, UNUM32 hCll) {
  return withModule(hMod, [&](AModule& m) { return m.connectLinkEntry(hCll); });
}

T_PDU_ERROR CPduApi::disconnectLink(UNUM32 hMod, UNUM32 hCll) {
  return withModule(hMod, [&](AModule& m) { return m.disconnectLinkEntry(hCll); });
}

T_PDU_ERROR CPduApi::getComParam(UNUM32 hMod, UNUM32 hCll, UNUM32 id, PDU_PARAM_ITEM** out) {
  return withApi([&](CPduApi& api) -> T_PDU_ERROR {
    if (out == nullptr) return PDU_ERR_INVALID_PARAMETERS;
    *out = nullptr;
    std::shared_ptr<AModule> m = api.moduleManager()->getModule(hMod);
    if (!m) return PDU_ERR_INVALID_HANDLE;
    return m->getComParamEntry(hCll, id, out);
  });
}

T_PDU_ERROR CPduApi::setComParam(UNUM32 hMod, UNUM32 hCll, PDU_PARAM_ITEM* item) {
  return withApi([&](CPduApi& api) -> T_PDU_ERROR {
    if (item == nullptr) return PDU_ERR_INVALID_PARAMETERS;
    std::shared_ptr<AModule> m = api.moduleManager()->getModule(hMod);
    if (!m) return PDU_ERR_INVALID_HANDLE;
    return m->setComParamEntry(hCll, item);
  });
}

T_PDU_ERROR CPduApi::getUniqueRespIdTable(UNUM32 hMod, UNUM32 hCll, PDU_UNIQUE_RESP_ID_TABLE_ITEM** out) {
  return withApi([&](CPduApi& api) -> T_PDU_ERROR {
    if (out == nullptr) return PDU_ERR_INVALID_PARAMETERS;
    *out = nullptr;
    std::shared_ptr<AModule> m = api.moduleManager()->getModule(hMod);
    if (!m) return PDU_ERR_INVALID_HANDLE;
    return m->getUridTableEntry(hCll, out);
  });
}

T_PDU_ERROR CPduApi::setUniqueRespIdTable(UNUM32 hMod, UNUM32 hCll, PDU_UNIQUE_RESP_ID_TABLE_ITEM* table) {
  return withApi([&](CPduApi& api) -> T_PDU_ERROR {
    if (table == nullptr) return PDU_ERR_INVALID_PARAMETERS;
    std::shared_ptr<AModule> m = api.moduleManager()->getModule(hMod);
    if (!m) return PDU_ERR_INVALID_HANDLE;
    return m->setUridTableEntry(hCll, table);
  });
}

T_PDU_ERROR CPduApi::startComPrimitive(UNUM32 hMod, UNUM32 hCll, T_PDU_COPT type, UNUM32 size, UNUM8* data,
                                       PDU_COP_CTRL_DATA* ctrl, void* copTag, UNUM32* phCoP) {
  return withApi([&](CPduApi& api) -> T_PDU_ERROR {
    if (phCoP == nullptr) {
      KLOG_ERROR("Invalid parameter: Pointer is null: phCoP");
      return PDU_ERR_INVALID_PARAMETERS;
    }
    // A non-zero size needs data; size 0 with null data passes.
    if (size != 0 && data == nullptr) {
      KLOG_ERROR("Invalid parameter: Data pointer is null");
      return PDU_ERR_INVALID_PARAMETERS;
    }
    if (type == PDU_COPT_DELAY && size != 0) {
      KLOG_ERROR("Invalid parameter: No data allowed for CopType PDU_COPT_DELAY");
      return PDU_ERR_INVALID_PARAMETERS;
    }
    // Any type outside the range from PDU_COPT_STARTCOMM to PDU_COPT_RESTORE_PARAM is refused.
    if (type < PDU_COPT_STARTCOMM || type > PDU_COPT_RESTORE_PARAM) {
      KLOG_ERROR("Invalid parameter: Unknown CopType 0x%02X", type);
      return PDU_ERR_INVALID_PARAMETERS;
    }
    // Without ctrl, only the checks above apply.
    if (ctrl != nullptr) {
      // Send cycles below -1 and receive cycles below -2 are refused.
      if (ctrl->NumSendCycles < -1) {
        KLOG_ERROR("Invalid parameter: Number of send cycles invalid (%d)", ctrl->NumSendCycles);
        return PDU_ERR_INVALID_PARAMETERS;
      }
      if (ctrl->NumReceiveCycles < -2) {
        KLOG_ERROR("Invalid parameter: Number of receive cycles invalid (%d)", ctrl->NumReceiveCycles);
        return PDU_ERR_INVALID_PARAMETERS;
      }
      if (ctrl->NumReceiveCycles != 0 && ctrl->NumPossibleExpectedResponses == 0) {
        KLOG_ERROR("Invalid parameter: No possible expected responses specified!");
        return PDU_ERR_INVALID_PARAMETERS;
      }
      // Data and send cycles must agree: data needs NumSendCycles other than 0, and no data needs
      // 0. Example: size 4 with NumSendCycles 0 is refused, as is size 0 with NumSendCycles 1.
      const bool hasData = size != 0;
      if (ctrl->NumSendCycles != 0 && !hasData) {
        KLOG_ERROR("Invalid parameter: No data given, but send cycles is not 0");
        return PDU_ERR_INVALID_PARAMETERS;
      }
      if (ctrl->NumSendCycles == 0 && hasData) {
        KLOG_ERROR("Invalid parameter: Data given, but send cycles set to 0");
        return PDU_ERR_INVALID_PARAMETERS;
      }
      // SENDRECV needs at least one non-zero cycle count.
      if (type == PDU_COPT_SENDRECV && ctrl->NumSendCycles == 0 && ctrl->NumReceiveCycles == 0) {
        KLOG_ERROR(
            "Invalid parameter: Number of send and receive cycles 0 not allowed for CopType "
            "PDU_COPT_SENDRECEIVE");
        return PDU_ERR_INVALID_PARAMETERS;
      }
      // A DELAY takes no receive cycles and needs a non-zero Time. Example: DELAY with size 0,
      // both cycle counts 0 and Time 0 fails only at the Time check.
      if (type == PDU_COPT_DELAY && ctrl->NumReceiveCycles != 0) {
        KLOG_ERROR("Invalid parameter: Number of receive cycles != 0 not allowed for CopType PDU_COPT_DELAY");
        return PDU_ERR_INVALID_PARAMETERS;
      }
      if (type == PDU_COPT_DELAY && ctrl->Time == 0) {
        KLOG_ERROR("Invalid parameter: Delay time 0 not allowed");
        return PDU_ERR_INVALID_PARAMETERS;
      }
    }
    std::shared_ptr<AModule> m = api.moduleManager()->getModule(hMod);
    if (!m) return PDU_ERR_INVALID_HANDLE;
    return m->startComPrimitiveEntry(hCll, type, size, data, ctrl, copTag, phCoP);
  });
}

T_PDU_ERROR CPduApi::cancelComPrimitive(UNUM32 hMod, UNUM32 hCll, UNUM32 hCoP) {
  return withModule(hMod, [&](AModule& m) { return m.cancelComPrimitiveEntry(hCll, hCoP); });
}

// ---- Events ---------------------------------------------------------------------------

T_PDU_ERROR CPduApi::getEventItem(UNUM32 hMod, UNUM32 hCll, PDU_EVENT_ITEM** out) {
  // Checked before the API lock, so a null out gives PDU_ERR_INVALID_PARAMETERS even when the API
  // is not constructed; on every other failure *out is null.
  if (out == nullptr) return PDU_ERR_INVALID_PARAMETERS;
  *out = nullptr;
  return withApi([&](CPduApi& api) -> T_PDU_ERROR {
    if (hMod == PDU_HANDLE_UNDEF) {
      // PDU_HANDLE_UNDEF reads from the system queue, one event per call.
      std::unique_ptr<CEvent> ev = api.m_systemQueue.take();
      if (!ev) return PDU_ERR_EVENT_QUEUE_EMPTY;
      *out = ev->handToApplication();
      return PDU_STATUS_NOERROR;
    }
    std::shared_ptr<AModule> m = api.moduleManager()->getModule(hMod);
    if (!m) return PDU_ERR_INVALID_HANDLE;
    return m->getEventItemEntry(hCll, out);
  });
}

T_PDU_ERROR CPduApi::registerEventCallback(UNUM32 hMod, UNUM32 hCll, CALLBACKFNC fn) {
  return withApi([&](CPduApi& api) -> T_PDU_ERROR {
    // A null function is stored like any other and is only warned about.
    if (fn == nullptr)
      KLOG_WARNING("PDURegisterEventCallback was invoked with callback function = NULL for CLL=0x%02x", hCll);
    if (hMod == PDU_HANDLE_UNDEF) {
      {
        std::lock_guard<std::mutex> g(api.m_callbackMutex);
        api.m_systemCallback = fn;
      }
      // Earlier announcements of queued system events found no callback and were dropped, so a new
      // non-null system callback gets one PDU_EVT_DATA_AVAILABLE for the events already waiting.
      if (fn != nullptr && !api.m_systemQueue.isEmpty())
        triggerEventCallback(nullptr, nullptr, PDU_EVT_DATA_AVAILABLE, PDU_HANDLE_UNDEF, PDU_HANDLE_UNDEF, nullptr);
      return PDU_STATUS_NOERROR;
    }
    std::shared_ptr<AModule> m = api.moduleManager()->getModule(hMod);
    if (!m) return PDU_ERR_INVALID_HANDLE;
    return m->registerEventCallbackEntry(hCll, fn);
  });
}

// ---- IOCTL, time stamp, object ids, items ------------------------------------------------

namespace {
// Work an IOCTL of this thread left for after the module's lock (see afterModuleCall).
thread_local std::vector<std::function<void()>> t_afterModuleCall;
}  // namespace

// Appends fn to the calling thread's list. ioCtl runs the list after a module IOCTL returns, still
// under the shared API lock; work queued elsewhere on this thread waits for the next module IOCTL
// here.
void CPduApi::afterModuleCall(std::function<void()> fn) { t_afterModuleCall.push_back(std::move(fn)); }

T_PDU_ERROR CPduApi::ioCtl(UNUM32 hMod, UNUM32 hCll, UNUM32 id, PDU_DATA_ITEM* in, PDU_DATA_ITEM** out) {
  return withApi([&](CPduApi& api) -> T_PDU_ERROR {
    if (out != nullptr) *out = nullptr;
    if (hMod == PDU_HANDLE_UNDEF) {
      // System-level IOCTLs go to the manager, and an id it does not support is reported as
      // PDU_ERR_INVALID_HANDLE. The thread's after-call list is not run on this path.
      const T_PDU_ERROR r = api.moduleManager()->systemIoCtl(id, in, out);
      return r == PDU_ERR_ID_NOT_SUPPORTED ? PDU_ERR_INVALID_HANDLE : r;
    }
    std::shared_ptr<AModule> m = api.moduleManager()->getModule(hMod);
    if (!m) return PDU_ERR_INVALID_HANDLE;
    const T_PDU_ERROR r = m->ioCtlEntry(hCll, id, in, out);
    // The module's lock is released: now the module table may change.
    std::vector<std::function<void()>> after;
    // The list is swapped out before running, so work that a queued function queues in turn waits
    // for the next module IOCTL on this thread instead of looping here.
    after.swap(t_afterModuleCall);
    for (auto& fn : after) fn();
    return r;
  });
}

T_PDU_ERROR CPduApi::getTimestamp(UNUM32 hMod, UNUM32* out) {
  return withApi([&](CPduApi& api) -> T_PDU_ERROR {
    if (out == nullptr) return PDU_ERR_INVALID_PARAMETERS;
    std::shared_ptr<AModule> m = api.moduleManager()->getModule(hMod);
    if (!m) return PDU_ERR_INVALID_HANDLE;
    return m->getTimestampEntry(out);
  });
}

bool CPduApi::lookupResourceName(const std::string& name, UNUM32& id) {
  // Several API calls can hold the shared lock at once, so this mutex guards the lazily built name
  // list.
  std::lock_guard<std::mutex> g(m_catalogueMutex);
  if (!m_catalogueBuilt) {
    // Built once, on the first lookup, from the services' module kinds; later changes there are
    // not seen.
    m_resourceNames = m_pServices->moduleKinds.allResourceNames();
    m_catalogueBuilt = true;
  }
  // Exact, case-sensitive match; with duplicate names, the first entry wins.
  for (const ResourceName& r : m_resourceNames) {
    if (r.name == name) {
      id = r.resourceId;
      return true;
    }
  }
  return false;
}

T_PDU_ERROR CPduApi::getObjectId(T_PDU_OBJT type, const char* name, UNUM32* out) {
  return withApi([&](CPduApi& api) -> T_PDU_ERROR {
    if (name == nullptr || out == nullptr) return PDU_ERR_INVALID_PARAMETERS;
    *out = PDU_ID_UNDEF;
    // Unknown object types are refused. Resource names are looked up in the module kinds, and all
    // other types in CObjectIdCatalogue.
    if (!CObjectIdCatalogue::isKnownObjectType(type)) return PDU_ERR_INVALID_PARAMETERS;
    if (type == PDU_OBJT_RESOURCE) {
      UNUM32 id = 0;
      if (!api.lookupResourceName(name, id)) return PDU_ERR_INVALID_PARAMETERS;
      *out = id;
      return PDU_STATUS_NOERROR;
    }
    const auto id = CObjectIdCatalogue::lookup(type, name);
    // A name missing from the catalogue still returns PDU_STATUS_NOERROR with *out left at
    // PDU_ID_UNDEF, whereas a missing resource name is an error.
    if (id) *out = *id;
    return PDU_STATUS_NOERROR;
  });
}

T_PDU_ERROR CPduApi::destroyItem(PDU_ITEM* item) {
  // Items belong to the application: one fetched just before PDUDestruct (a
  // callback racing the teardown) must still be freed afterwards, so the
  // deep delete does not depend on the API being constructed.
  if (item == nullptr) return PDU_ERR_INVALID_PARAMETERS;
  return destroyAnyItem(item);
}

// ---- Remote logging ----------------------------------------------------------------------

void CPduApi::onRemoteLogging(int mode, const std::string& directory) {
  // Runs through postExclusive, so it holds the exclusive API lock and runs only while the API is
  // constructed.
  CLog& log = CLog::get();
  CIniFile& ini = CIniFile::get();
  std::shared_ptr<AModule> remote;
  if (m_pModuleManager) {
    // The first READY module of type MODULE_TYPE_KDT7302 is told of the change; without one, only
    // the log and the ini flag change.
    for (const auto& m : m_pModuleManager->modules()) {
      if (m->moduleTypeId() == MODULE_TYPE_KDT7302 && m->status() == PDU_MODST_READY) {
        remote = m;
        break;
      }
    }
  }
  // Mode 1 starts logging only when no log is open, and mode 2 stops it only when one is; any
  // other mode or state does nothing.
  if (mode == 1 && !log.isOpen()) {
    std::string dir = directory;
    // One trailing slash or backslash is dropped before /PDU_API.log is appended. Failures to
    // create the directory or open the log are ignored.
    if (!dir.empty() && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
    (void)platform::createDirectories(dir);
    const std::string file = dir + "/PDU_API.log";
    (void)log.openLog(file, "ALL", ini.logFilesMaxText(), ini.logFlushText().c_str(), 0);
    KLOG_INFO("Toolkit3Callback Start %s", printableText(directory).c_str());
    ini.setTracePathsFromLogFile(log.activeFileName());
    ini.setRemoteLogging(true);
    if (remote) {
      (void)remote->settingsAfterConnect(true, false);
      remote->remoteLoggingChanged(true);
    }
  } else if (mode == 2 && log.isOpen()) {
    KLOG_INFO("Toolkit3Callback Stop");
    // On stop, the module is told before the log is closed.
    if (remote) {
      remote->remoteLoggingChanged(false);
      (void)remote->settingsAfterConnect(false, false);
    }
    log.close();
    ini.setRemoteLogging(false);
  }
}

}  // namespace kr7
