/*
 * Reads settings from one INI file whose path is chosen at construction and can be replaced by
 * usePath(). Each accessor looks in a typed cache slot and reads the file only on a miss; getText
 * opens the file anew each time and logs only changes in its open error. The data and log folders
 * come from a registry scan for the product entry that points at this library's folder, and they
 * are memoized like the trace paths taken from the log file name. Shared state sits behind
 * m_mutex, which is never held while the file or the registry is read.
 */
#include "pduapi/core/CIniFile.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <fstream>

#include "pduapi/core/IniReader.h"
#include "platform/Paths.h"
#include "platform/Registry.h"

namespace kr7 {

namespace {

// Registry key under the local-machine hive whose subkeys productName() scans.
constexpr const char* kCompanyKey = "Software\\NORDA K+LU GmbH";
// A subkey must contain this mark to count as a product entry; dataDirectory() also uses it to
// pick the folder layout.
constexpr const char* kProductMark = "QR_D_PDU_API";
constexpr const char* kLogFileBase = "PDU_API.log";

// Any object of this library: dladdr on it names the library's file.
const int kModuleAnchor = 0;

// The size check comes first, so strncasecmp compares the whole of both views and needs no
// terminator: "ON" equals "on", and "one" does not.
bool equalsNoCase(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Strips every trailing slash but keeps a lone "/": "/opt/lib//" becomes "/opt/lib".
std::string withoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// A registry key name used as a folder name must stay one plain folder.
bool isPlainFolderName(const std::string& name) {
  // Rejects names that add no level, climb one, split into several through a slash, or carry
  // control characters, so appending the name adds exactly one folder.
  if (name.empty() || name == "." || name == "..") return false;
  for (const char c : name)
    if (c == '/' || static_cast<unsigned char>(c) < 0x20) return false;
  return true;
}

// The address of an object of this library locates the file of this shared library, whatever
// program loaded it.
std::string libraryPath() { return platform::modulePathOf(&kModuleAnchor).string(); }

std::string libraryDirectory() { return platform::moduleDirectoryOf(&kModuleAnchor).string(); }

// Creates every level of a folder; an existing level is no error.
void createTree(const std::string& dir) { platform::createDirectories(dir, 0755); }

}  // namespace

CIniFile::CIniFile() { selectDefaultPath(); }
CIniFile::~CIniFile() = default;

// The function-local static is initialized only once, even when first calls race.
std::shared_ptr<CIniFile> CIniFile::instance() {
  // Never destroyed: the configuration outlives every user in the process.
  static auto* holder = new std::shared_ptr<CIniFile>(new CIniFile());
  return *holder;
}

CIniFile& CIniFile::get() noexcept {
  // This is bound once to the object held by the never-freed holder, so the reference stays valid
  // for the whole process.
  static CIniFile& ini = *instance();
  return ini;
}

// Returns 0 when the file opens, else the first failing check: 2 for empty, 3 for no '.' in the
// last four characters, 4 for a '%' anywhere, 5 when the file cannot be opened. "/a/x.INI" passes;
// "/a/xINI" gives 3.
int CIniFile::checkPath(const std::string& path) {
  if (path.empty()) return 2;
  if (path.find('.', path.size() > 4 ? path.size() - 4 : 0) == std::string::npos) return 3;
  if (path.find('%') != std::string::npos) return 4;
  std::ifstream probe(path);
  if (!probe.is_open()) return 5;
  return 0;
}

std::string CIniFile::iniPathForLibrary(const std::string& library) {
  if (library.empty()) return {};
  std::string path = library;
  // Only a trailing ".so" is cut: "/opt/k/libp.so" gives "/opt/k/libp.INI", while "libp.so.1"
  // gives "libp.so.1.INI".
  if (path.size() > 3 && path.compare(path.size() - 3, 3, ".so") == 0) path.resize(path.size() - 3);
  return path + ".INI";
}

std::string CIniFile::iniPathBesideTarget(const std::string& library) {
  if (library.empty()) return {};
  std::error_code ec;
  const std::filesystem::path target = std::filesystem::canonical(library, ec);
  // Empty when the path cannot be resolved or is already canonical, so the caller does not probe
  // the first candidate a second time.
  if (ec || target == std::filesystem::path(library)) return {};
  return iniPathForLibrary(target.string());
}

void CIniFile::selectDefaultPath() {
  // Clears the caches and the memoized folders first, so dataDirectory() below reads the registry
  // afresh.
  usePath({});
  const std::string library = libraryPath();
  const std::string first = iniPathForLibrary(library);
  std::string chosen = first;
  bool valid = checkPath(first) == 0;
  if (!valid) {
    // Loaded through a link: the file beside the installed library.
    const std::string beside = iniPathBesideTarget(library);
    if (!beside.empty() && checkPath(beside) == 0) {
      chosen = beside;
      valid = true;
    }
  }
  // When every candidate fails, this data-folder candidate is kept anyway, with m_pathValid false.
  if (!valid) {
    // The data folder, then the library's file name without extension.
    std::string base = std::filesystem::path(library).stem().string();
    chosen = dataDirectory() + "/" + base + ".INI";
    valid = checkPath(chosen) == 0;
  }
  // The lock is taken only at the end, so the registry and file probes run without holding
  // m_mutex.
  std::lock_guard lock(m_mutex);
  m_path = chosen;
  m_pathValid = valid;
}

void CIniFile::usePath(const std::string& path) {
  std::lock_guard lock(m_mutex);
  m_path = path;
  m_pathValid = checkPath(path) == 0;
  // Resetting the remembered open error makes the next failure on the new file get logged again.
  m_lastOpenError = 0;
  m_cache.clear();
  m_sizeWarned.clear();
  m_productName.reset();
  m_dataDirectory.reset();
  // Trace paths derived from an earlier log file name are dropped. Until they are set again, they
  // fall back to the defaults beside the INI file.
  m_canTracePath.clear();
  m_klineTracePath.clear();
  m_doipTraceBase.clear();
  m_doipMirrorTracePath.clear();
  m_socketTracePath.clear();
}

bool CIniFile::isPathValid() const {
  std::lock_guard lock(m_mutex);
  return m_pathValid;
}

std::string CIniFile::path() const {
  std::lock_guard lock(m_mutex);
  return m_path;
}

std::string CIniFile::directory() const {
  const std::string p = path();
  const auto slash = p.rfind('/');
  // The result keeps its trailing slash, which tracePath() relies on when appending "logs/...". A
  // path without a slash, including an empty one, gives "./".
  if (slash == std::string::npos) return "./";
  return p.substr(0, slash + 1);
}

std::string CIniFile::getText(std::string_view section, std::string_view key, std::string_view def) const {
  const std::string file = path();
  std::ifstream in;
  // errno is cleared so that a failed open which sets no error counts as ENOENT rather than a
  // stale code. An empty path skips the open and also counts as ENOENT.
  errno = 0;
  if (!file.empty()) in.open(file, std::ios::in | std::ios::binary);
  const int err = in.is_open() ? 0 : (errno != 0 ? errno : ENOENT);
  bool reportFailure = false;
  bool reportOk = false;
  {
    std::lock_guard lock(m_mutex);
    // Only changes are logged: three failed reads with ENOENT log once, and the first successful
    // open after them logs once more.
    if (err != 0 && err != m_lastOpenError) reportFailure = true;
    if (err == 0 && m_lastOpenError != 0) reportOk = true;
    m_lastOpenError = err;
  }
  if (reportFailure) KLOG_SYSERR(LogLevel::Error, err, "fopen(%s,r)", printableText(file).c_str());
  if (reportOk) KLOG_INFO("fopen(%s,r): Ok", printableText(file).c_str());
  if (err != 0) return trimBlanks(def);
  std::string value = readIniValue(in, section, key);
  // An empty value counts as unset and yields the trimmed default.
  if (value.empty()) return trimBlanks(def);
  return value;
}

// Only "on" in any case is true; "yes", "1" and "on " are false.
bool CIniFile::parseSwitch(std::string_view text) noexcept { return equalsNoCase(text, "on"); }

// Skips leading blanks and one sign, reads digits up to the first other character, and clamps the
// magnitude at INT_MAX. So "  -12ab" gives -12, "" gives 0, and "99999999999" gives 2147483647.
std::int64_t CIniFile::parseNumber(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  std::int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > INT_MAX) {
      value = INT_MAX;
      break;
    }
  }
  return negative ? -value : value;
}

// No blanks or sign are allowed: first digits, then an optional unit letter scaled by 1024, 1024²
// or 1024³. So "8m" gives 8388608, while "8x" and "" give nullopt.
std::optional<std::int64_t> CIniFile::parseSize(std::string_view text) noexcept {
  std::size_t i = 0;
  std::int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    // Checked after each digit, so a long run of digits stops before the value can overflow.
    if (value >= kSizeLimit) return std::nullopt;
  }
  if (i == 0) return std::nullopt;
  if (i < text.size()) {
    switch (text[i]) {
      case 'k':
      case 'K':
        value *= 1024;
        break;
      case 'm':
      case 'M':
        value *= 1024 * 1024;
        break;
      case 'g':
      case 'G':
        value *= 1024 * 1024 * 1024;
        break;
      default:
        return std::nullopt;
    }
  }
  // Checked again after scaling, because a small number with a unit can pass the limit.
  if (value >= kSizeLimit) return std::nullopt;
  return value;
}

std::optional<CIniFile::Cached> CIniFile::cached(const std::string& slot) const {
  std::lock_guard lock(m_mutex);
  const auto it = m_cache.find(slot);
  if (it == m_cache.end()) return std::nullopt;
  return it->second;
}

void CIniFile::store(const std::string& slot, Cached value) {
  std::lock_guard lock(m_mutex);
  m_cache.insert_or_assign(slot, std::move(value));
}

std::string CIniFile::cachedText(const char* section, const char* key, const char* def) {
  // The text slot is e.g. "Logging/LogLevel", and the typed readers add "#switch", "#number" or
  // "#size", so one key read two ways keeps two entries. A hit never rereads the file until
  // usePath() clears the cache.
  const std::string slot = std::string(section) + "/" + key;
  if (auto v = cached(slot); v && std::holds_alternative<std::string>(*v)) return std::get<std::string>(*v);
  std::string value = getText(section, key, def);
  store(slot, value);
  return value;
}

bool CIniFile::cachedSwitch(const char* section, const char* key, const char* def) {
  const std::string slot = std::string(section) + "/" + key + "#switch";
  if (auto v = cached(slot); v && std::holds_alternative<std::int64_t>(*v)) return std::get<std::int64_t>(*v) != 0;
  const bool on = parseSwitch(getText(section, key, def));
  store(slot, std::int64_t{on ? 1 : 0});
  return on;
}

std::int64_t CIniFile::cachedNumber(const char* section, const char* key, const char* def) {
  const std::string slot = std::string(section) + "/" + key + "#number";
  if (auto v = cached(slot); v && std::holds_alternative<std::int64_t>(*v)) return std::get<std::int64_t>(*v);
  const std::int64_t n = parseNumber(getText(section, key, def));
  store(slot, n);
  return n;
}

std::int64_t CIniFile::cachedSize(const char* section, const char* key, const char* def) {
  const std::string slot = std::string(section) + "/" + key + "#size";
  if (auto v = cached(slot); v && std::holds_alternative<std::int64_t>(*v)) return std::get<std::int64_t>(*v);
  const std::string text = getText(section, key, def);
  const auto size = parseSize(text);
  if (!size) {
    // Not cached: the next query reads the file again. Said once per key.
    bool first = false;
    {
      std::lock_guard lock(m_mutex);
      first = m_sizeWarned.insert(slot).second;
    }
    if (first)
      KLOG_WARNING("CIniFile: %s=%s is not a size (below 4G, units k, m, g)", key, printableText(text).c_str());
    // -1 marks the value as unusable; a valid size is never negative.
    return -1;
  }
  store(slot, *size);
  return *size;
}

// --- product, data and log folders ---------------------------------------

std::string CIniFile::productName() {
  {
    // Memoized in m_productName, including an empty result. The lock is dropped during the scan,
    // so two first callers may both scan and then store the same answer.
    std::lock_guard lock(m_mutex);
    if (m_productName) return *m_productName;
  }
  std::string product;
  platform::RegistryKey company;
  if (platform::RegistryKey::open(platform::Hive::LocalMachine, kCompanyKey, company) == platform::RegStatus::Ok) {
    std::vector<std::string> subKeys;
    const std::string libDir = withoutTrailingSlash(libraryDirectory());
    if (company.enumSubKeys(subKeys) == platform::RegStatus::Ok) {
      for (const auto& name : subKeys) {
        if (name.find(kProductMark) == std::string::npos) continue;
        platform::RegistryKey sub;
        std::string localPath;
        if (company.openSubKey(name, sub) != platform::RegStatus::Ok ||
            sub.getString("LocalPath", localPath) != platform::RegStatus::Ok)
          continue;
        // An entry matches when its LocalPath equals this library's folder, ignoring case and
        // trailing slashes.
        if (!equalsNoCase(withoutTrailingSlash(localPath), libDir)) continue;
        // The first matching entry ends the scan; a name that is not a plain folder name leaves
        // the product empty.
        if (isPlainFolderName(name)) product = name;
        break;
      }
    }
  }
  std::lock_guard lock(m_mutex);
  m_productName = product;
  return product;
}

std::string CIniFile::dataDirectory() {
  {
    std::lock_guard lock(m_mutex);
    if (m_dataDirectory) return *m_dataDirectory;
  }
  const std::string product = productName();
  std::string dir = platform::commonAppDataDir().string();
  dir = withoutTrailingSlash(dir);
  // With a product entry, the folder is named after that entry; otherwise a fixed folder whose
  // name ends with kVersion is used.
  if (product.find(kProductMark) != std::string::npos)
    dir += std::string("/NORDA K+LU GmbH/") + product;
  else
    dir += std::string("/K+LU Norda GmbH/QR D PDU API ") + kVersion;
  // Created on the first computation only; later calls return the cached folder without touching
  // the file system.
  createTree(dir);
  std::lock_guard lock(m_mutex);
  m_dataDirectory = dir;
  return dir;
}

std::string CIniFile::logDirectory() {
  // The logs folder is created on every call.
  const std::string dir = dataDirectory() + "/logs";
  createTree(dir);
  return dir;
}

std::string CIniFile::defaultLogFileName() { return logDirectory() + "/" + kLogFileBase; }

// --- section Logging -------------------------------------------------------

std::string CIniFile::logLevelText() { return cachedText(kSectionLogging, "LogLevel", "ERROR"); }
// Only the text is cached; parseLogLevel runs on every call, as parseSwitch does for logFlush().
LogLevel CIniFile::logLevel() { return parseLogLevel(logLevelText()); }

std::string CIniFile::logFilename() {
  const std::string slot = std::string(kSectionLogging) + "/LogFilename";
  if (auto v = cached(slot); v && std::holds_alternative<std::string>(*v)) return std::get<std::string>(*v);
  std::string value = getText(kSectionLogging, "LogFilename", "");
  // An empty LogFilename becomes PDU_API.log in the logs folder, and that choice is cached.
  if (value.empty()) value = defaultLogFileName();
  store(slot, value);
  return value;
}

std::string CIniFile::logFilesMaxText() { return cachedText(kSectionLogging, "LogFilesMax", "3"); }
std::string CIniFile::logFlushText() { return cachedText(kSectionLogging, "LogFlush", "on"); }
bool CIniFile::logFlush() { return parseSwitch(logFlushText()); }
bool CIniFile::logOverwrite() { return cachedSwitch(kSectionLogging, "LogOverwrite", "off"); }
void CIniFile::setLogOverwrite(bool on) {
  // Writes the same slot that logOverwrite() reads, so the value overrides the file until
  // usePath() clears the cache. The other setters work the same way.
  store(std::string(kSectionLogging) + "/LogOverwrite#switch", std::int64_t{on ? 1 : 0});
}
std::int64_t CIniFile::logMaxSize() { return cachedSize(kSectionLogging, "LogMaxSize", "8m"); }
unsigned CIniFile::deleteLogfilesOlderXHours() {
  const std::int64_t hours = cachedNumber(kSectionLogging, "DeleteLogfilesOlderXHoursAtStartup", "0");
  // Zero, negative or unparsable text all give 0.
  return hours > 0 ? static_cast<unsigned>(hours) : 0u;
}
bool CIniFile::remoteLogging() { return cachedSwitch(kSectionLogging, "RemoteLogging", "off"); }
void CIniFile::setRemoteLogging(bool on) {
  store(std::string(kSectionLogging) + "/RemoteLogging#switch", std::int64_t{on ? 1 : 0});
}
bool CIniFile::canTrace() { return cachedSwitch(kSectionLogging, "CanTrace", "off"); }
std::int64_t CIniFile::canTraceMaxSize() { return cachedSize(kSectionLogging, "CanTraceMaxSize", "0"); }
std::string CIniFile::canTraceFilter() { return cachedText(kSectionLogging, "CanTraceFilter", "off"); }
bool CIniFile::canTraceDelta() { return cachedSwitch(kSectionLogging, "CanTraceDelta", "off"); }
bool CIniFile::canKlineTraceSuspended() {
  // True only for "suspended" in any case; any other text means active.
  return equalsNoCase(cachedText(kSectionLogging, "CanKlineTrace", "active"), "suspended");
}
bool CIniFile::klineTrace() { return cachedSwitch(kSectionLogging, "KlineTrace", "off"); }
std::int64_t CIniFile::klineTraceMaxSize() { return cachedSize(kSectionLogging, "KlineTraceMaxSize", "0"); }
int CIniFile::doipTrace() {
  const std::string v = cachedText(kSectionLogging, "DoIPTrace", "off");
  // Maps the text to 3 for on or pcapng, 2 for pcap, 1 for asc, and 0 for off or anything else.
  if (equalsNoCase(v, "on") || equalsNoCase(v, "pcapng")) return 3;
  if (equalsNoCase(v, "pcap")) return 2;
  if (equalsNoCase(v, "asc")) return 1;
  return 0;
}
std::int64_t CIniFile::doipTraceMaxSize() { return cachedSize(kSectionLogging, "DoIPTraceMaxSize", "50m"); }
std::string CIniFile::doipTracePcapFilter() {
  return cachedText(kSectionLogging, "DoIPTracePcapFilter", "port 13400 || udp port 13401");
}
bool CIniFile::doipMirrorTrace() { return cachedSwitch(kSectionLogging, "DoIPMirrorTrace", "on"); }
std::int64_t CIniFile::doipMirrorTraceMaxSize() { return cachedSize(kSectionLogging, "DoIPMirrorTraceMaxSize", "0"); }
bool CIniFile::socketTrace() { return cachedSwitch(kSectionLogging, "SocketTrace", "off"); }
// parseNumber clamps to ±INT_MAX, so the narrowing cast keeps the value.
int CIniFile::socketTraceMaxNum() { return static_cast<int>(cachedNumber(kSectionLogging, "SocketTraceMaxNum", "10")); }
std::int64_t CIniFile::socketTraceMaxSize() { return cachedSize(kSectionLogging, "SocketTraceMaxSize", "50m"); }

// --- section SETTING -------------------------------------------------------

std::string CIniFile::targetIp(int n) {
  // An n outside 1..kTargetIpMax gives empty text without a lookup; n = 3 reads key TargetIP3.
  if (n < 1 || n > kTargetIpMax) return {};
  const std::string key = "TargetIP" + std::to_string(n);
  return cachedText(kSectionSetting, key.c_str(), "");
}
std::string CIniFile::pwrAccessDll() { return cachedText(kSectionSetting, "PwrAccessDll", ""); }
std::string CIniFile::pwrJournalDll() { return cachedText(kSectionSetting, "PwrJournalDll", "pwrjournal.dll"); }
int CIniFile::toolkitChannel() { return static_cast<int>(cachedNumber(kSectionSetting, "ToolkitChannel", "1")); }
int CIniFile::doipProtocolVersion() {
  const std::int64_t v = cachedNumber(kSectionSetting, "DoIPProtocolVersion", "1");
  // Any value other than 2, such as 0 or 3, selects 1.
  return v == 2 ? 2 : 1;
}
bool CIniFile::kl15ViaCan2() { return cachedSwitch(kSectionSetting, "KL15ViaCAN2", "off"); }
bool CIniFile::discretizeVBatt() { return cachedSwitch(kSectionSetting, "DiscretizeVBatt", "off"); }
void CIniFile::setDiscretizeVBatt(bool on) {
  store(std::string(kSectionSetting) + "/DiscretizeVBatt#switch", std::int64_t{on ? 1 : 0});
}
bool CIniFile::uridTableTempParamUpdate() { return cachedSwitch(kSectionSetting, "URIDTableTempParamUpdate", "off"); }

// --- trace paths -----------------------------------------------------------

void CIniFile::setTracePathsFromLogFile(const std::string& logFileName) {
  // "<dir>/PDU_API_1.log" -> "<dir>/PDU_API": cut at the last "." and drop the
  // rotation number "_1" before it.
  std::string base = logFileName;
  const auto slash = base.rfind('/');
  const auto dot = base.rfind('.');
  // A dot that comes before the last slash belongs to a folder and is not cut.
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) base.resize(dot);
  const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  // Up to two characters of the file name are dropped, whether or not they are a rotation number:
  // "/l/PDU_API_1.log" gives "/l/PDU_API", while "/l/x.log" leaves "/l/".
  base.resize(base.size() - std::min<std::size_t>(2, base.size() - nameStart));
  std::lock_guard lock(m_mutex);
  m_canTracePath = base + ".asc";
  m_klineTracePath = base + ".trc";
  m_doipTraceBase = base;
  m_doipMirrorTracePath = base + "_DoIPMirror.asc";
  m_socketTracePath = base + "_SocketTrace.pcapng";
}

std::string CIniFile::tracePath(const std::string& setPath, bool on, const char* defaultName) {
  // A path set from the log file wins even when the trace switch is off. Otherwise the default
  // lies under the INI file's folder and is used only while tracing is on.
  if (!setPath.empty()) return setPath;
  if (!on) return {};
  return directory() + defaultName;
}

std::string CIniFile::canTracePath() {
  // The switch is read before m_mutex is taken, because canTrace() locks that same non-recursive
  // mutex through the cache.
  const bool on = canTrace();
  std::string set;
  {
    std::lock_guard lock(m_mutex);
    set = m_canTracePath;
  }
  return tracePath(set, on, "logs/PDU_API.asc");
}

std::string CIniFile::klineTracePath() {
  const bool on = klineTrace();
  std::string set;
  {
    std::lock_guard lock(m_mutex);
    set = m_klineTracePath;
  }
  return tracePath(set, on, "logs/PDU_API.trc");
}

std::string CIniFile::doipTraceBase() {
  // Any DoIPTrace mode other than 0 counts as on.
  const bool on = doipTrace() != 0;
  std::string set;
  {
    std::lock_guard lock(m_mutex);
    set = m_doipTraceBase;
  }
  return tracePath(set, on, "logs/PDU_API");
}

std::string CIniFile::doipMirrorTracePath() {
  const bool on = doipMirrorTrace();
  std::string set;
  {
    std::lock_guard lock(m_mutex);
    set = m_doipMirrorTracePath;
  }
  return tracePath(set, on, "logs/DoIPMirror.asc");
}

std::string CIniFile::socketTracePath() {
  const bool on = socketTrace();
  std::string set;
  {
    std::lock_guard lock(m_mutex);
    set = m_socketTracePath;
  }
  return tracePath(set, on, "logs/PDU_API_SocketTrace.pcapng");
}

}  // namespace kr7
