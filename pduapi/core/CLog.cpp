/*
 * Writes the library's text log and rotates it by size. openLog checks the settings, claims a
 * per-process file name with a named mutex, deletes this library's aged files, opens the active
 * "_1" file and writes a banner. vwrite builds each line from a link-number or thread-role column
 * and the formatted message. It strips control characters and appends the line under fileMutex
 * with a timestamp, level name and thread id. Once the file grows past m_maxSize, rotateLocked
 * shifts the numbered files up by one and reopens "_1". Size, overwrite mode and folders come from
 * CIniFile.
 */
#include "pduapi/core/CLog.h"
#include "platform/UniqueFd.h"

#include <fcntl.h>
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>

#include "pduapi/core/CIniFile.h"
#include "platform/DebugOutput.h"
#include "platform/NamedMutex.h"
#include "platform/Paths.h"
#include "platform/SystemError.h"
#include "platform/ThreadId.h"

namespace kr7 {

namespace fs = std::filesystem;

namespace {

// Indexed by the numeric LogLevel value, so the order must match the enum; parseLogLevel searches
// only OFF through ALL, so "FIRMW" can be printed but not parsed.
constexpr const char* kLevelNames[] = {"LOG_INVALID", "OFF",   "FATAL", "ERROR", "PROFILE", "WARNING",
                                       "INFO",        "DEBUG", "TRACE", "ALL",   "FIRMW"};
constexpr const char* kVersion = "3.5.8";
constexpr const char* kMutexPrefix = "QRDPDUAPI";
// When a mutex name would be longer than this, setFileName keeps the requested name without
// claiming it.
constexpr std::size_t kMutexNameMax = 255;
// Highest "Pnn_" number tried; once P01 to P98 are all taken, the plain name is used without a
// claim.
constexpr int kInstanceMax = 98;
// A new thread arriving when threadLastNumber holds this many entries empties the table rather
// than growing it.
constexpr std::size_t kThreadTableMax = 4096;
constexpr mode_t kLogFileMode = 0640;

// Any object of this library: dladdr on it names the library's file.
const int kModuleAnchor = 0;

// Splits "<dir>/<base><ext>" (dir keeps its "/", ext its ".").
struct NameParts {
  std::string dir, base, ext;
};

// Example: "/var/log/pdu.log" gives dir "/var/log/", base "pdu" and ext ".log"; for ".hidden" the
// dot starts the name, so all of it is base and ext stays empty.
NameParts splitName(const std::string& name) {
  NameParts p;
  const auto slash = name.rfind('/');
  const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
  p.dir = name.substr(0, start);
  const std::string file = name.substr(start);
  const auto dot = file.rfind('.');
  if (dot == std::string::npos || dot == 0) {
    p.base = file;
  } else {
    p.base = file.substr(0, dot);
    p.ext = file.substr(dot);
  }
  return p;
}

// Mutex names may not contain "/"; log names never contain "%", so putting
// "%" in its place keeps different paths apart.
std::string encodeForMutex(std::string text) {
  // Example: "/tmp/a.log" becomes "%tmp%a.log".
  for (char& c : text)
    if (c == '/') c = '%';
  return text;
}

// Control characters would split or forge lines.
void replaceControlChars(char* text) noexcept {
  // Tabs are kept; other control characters and DEL become ".", so each message stays on one line.
  for (char* p = text; *p != '\0'; ++p) {
    const auto u = static_cast<unsigned char>(*p);
    if ((u < 0x20 && u != '\t') || u == 0x7F) *p = '.';
  }
}

std::FILE* openLogFile(const std::string& name, bool truncate) {
  // kLogFileMode applies only when the file is created; without truncation every write goes to the
  // current end.
  const int flags = O_RDWR | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : O_APPEND);
  platform::UniqueFd fd(::open(name.c_str(), flags, kLogFileMode));
  if (!fd) return nullptr;
  std::FILE* f = ::fdopen(fd.get(), truncate ? "w+" : "a+");
  if (f == nullptr) {
    // errno is saved around the close, so the caller sees fdopen's error rather than one from
    // closing the descriptor.
    const int err = errno;
    fd.reset();
    errno = err;
    return nullptr;
  }
  // Released only after fdopen succeeded; from here fclose closes the descriptor, and UniqueFd
  // must not close it a second time.
  fd.release();  // the stream owns it now
  return f;
}

std::string timeText(std::time_t secs) {
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%4d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// Accepts only a blank-padded decimal from 1 to kFilesMaxLimit that fills the whole text: " 5 "
// gives 5, while "5x" and "0" fail. At most six digits are read, so "1234567" leaves a digit over
// and fails.
bool parseFilesMax(const std::string& text, int& out) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  long value = 0;
  std::size_t digits = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 6; ++i, ++digits)
    value = value * 10 + (text[i] - '0');
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  if (digits == 0 || i != text.size() || value < 1 || value > CLog::kFilesMaxLimit) return false;
  out = static_cast<int>(value);
  return true;
}

bool hasLogExtension(const std::string& name) {
  for (const char* ext : {".log", ".asc", ".trc", ".pcapng"}) {
    const std::size_t n = std::strlen(ext);
    if (name.size() > n && name.compare(name.size() - n, n, ext) == 0) return true;
  }
  return false;
}

// Names this library writes beside its log: the log's own base name (with
// rotation numbers and trace suffixes), the instance-numbered "Pnn_" form
// and the default mirror trace.
bool isOwnFileName(const std::string& name, const std::string& base) {
  // Example with base "PDU_API": "PDU_API_3.log" and "P02_PDU_API_1.log" match, while "other.log"
  // and "PDU_API.txt" do not. Any "DoIPMirror…" file with one of the extensions matches whatever
  // the base.
  if (!hasLogExtension(name)) return false;
  if (!base.empty() && name.compare(0, base.size(), base) == 0) return true;
  if (name.size() > 4 && name[0] == 'P' && std::isdigit(static_cast<unsigned char>(name[1])) &&
      std::isdigit(static_cast<unsigned char>(name[2])) && name[3] == '_' && !base.empty() &&
      name.compare(4, base.size(), base) == 0)
    return true;
  return name.compare(0, 10, "DoIPMirror") == 0;
}

}  // namespace

const char* logLevelName(LogLevel level) noexcept {
  const int l = static_cast<int>(level);
  // Negative or too large values give "LOG_INVALID".
  if (l < 0 || l > static_cast<int>(LogLevel::Firmw)) return kLevelNames[0];
  return kLevelNames[l];
}

LogLevel parseLogLevel(std::string_view text) noexcept {
  if (text.empty()) return LogLevel::Invalid;
  // Case-insensitive prefix match, where the first level in table order wins: "in" gives INFO and
  // "e" gives ERROR, while "debugx" fails because it is longer than "DEBUG".
  for (int l = static_cast<int>(LogLevel::Off); l <= static_cast<int>(LogLevel::All); ++l) {
    const std::string_view name = kLevelNames[l];
    if (text.size() <= name.size() && ::strncasecmp(name.data(), text.data(), text.size()) == 0)
      return static_cast<LogLevel>(l);
  }
  return LogLevel::Invalid;
}

std::string printableText(std::string_view text) {
  // Unlike replaceControlChars, this also turns tabs into ".".
  std::string out(text);
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) c = '.';
  }
  return out;
}

struct CLog::Impl {
  // Guards everything below that is about the file.
  mutable std::mutex fileMutex;
  std::FILE* file = nullptr;
  std::string requestedName;   // as given, made absolute
  std::string configuredName;  // after instance naming
  bool flush = false;
  // Set after a rename failure is logged, so later rotations that fail again stay quiet; a
  // rotation without rename errors clears it.
  bool renameFailureReported = false;
  // Holds the named mutex that claims configuredName for this process; closing it frees the name
  // for others.
  platform::NamedMutex instanceMutex;

  // Link-number column.
  std::mutex linkMutex;
  // Each link handle gets the next free number on first use and keeps it, so the column stays
  // stable per link.
  std::map<std::uint32_t, int> linkNumbers;
  // The number each thread last printed, shown again on that thread's lines that carry no link.
  std::map<std::uint32_t, int> threadLastNumber;
  std::uint32_t lastLink = 0;
  int lastNumber = 0;
  int nextNumber = 1;

  // Thread ids set by setThreadRole; lines from these threads show "Rx ", "Tx " or "Cb " in place
  // of a number.
  std::atomic<std::uint32_t> rxThread{0}, txThread{0}, cbThread{0};

  // Same result as rotationFileName, but it reads configuredName directly for callers that already
  // hold fileMutex: "/l/a.log" with n 2 gives "/l/a_2.log".
  std::string rotationName(int n) const {
    const NameParts p = splitName(configuredName);
    return p.dir + p.base + "_" + std::to_string(n) + p.ext;
  }
};

CLog::CLog() : m_impl(std::make_unique<Impl>()) {}

CLog::~CLog() {
  if (m_impl && m_impl->file) std::fclose(m_impl->file);
}

std::shared_ptr<CLog> CLog::instance() {
  // Never destroyed: threads may still log while the process ends.
  static auto* holder = new std::shared_ptr<CLog>(new CLog());
  return *holder;
}

CLog& CLog::get() noexcept {
  // Bound once; it stays valid because the holder in instance is never freed.
  static CLog& log = *instance();
  return log;
}

// --- names -----------------------------------------------------------------

int CLog::checkFileName(const std::string& fileName) const {
  // Same codes as CIniFile::checkPath, except that 5 means the file can be neither appended to nor
  // created. The dot must lie in the last four characters, so "t.pcapng" returns 3.
  if (fileName.empty()) return 2;
  if (fileName.find('.', fileName.size() > 4 ? fileName.size() - 4 : 0) == std::string::npos) return 3;
  if (fileName.find('%') != std::string::npos) return 4;
  std::string name = fileName;
  // Relative names are checked inside the configuration folder, where setFileName will put them.
  if (name.front() != '/') name = CIniFile::get().directory() + name;
  // Creatable: an existing file we may append to, or a writable folder.
  if (platform::UniqueFd(::open(name.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY))) return 0;
  // Any open failure other than a missing file is final; a missing file passes only if its folder
  // exists and is writable and searchable.
  if (errno != ENOENT) return 5;
  const NameParts p = splitName(name);
  const std::string dir = p.dir.empty() ? "." : p.dir;
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || ::access(dir.c_str(), W_OK | X_OK) != 0) return 5;
  return 0;
}

void CLog::setFileName(const std::string& fileName) {
  std::string requested = fileName;
  if (!requested.empty() && requested.front() != '/') requested = CIniFile::get().directory() + requested;

  std::lock_guard lock(m_impl->fileMutex);
  // The same name again keeps the current claim and instance name.
  if (requested == m_impl->requestedName && !m_impl->configuredName.empty()) return;
  // The claim on the previous name is released before a new one is sought.
  m_impl->instanceMutex.close();
  m_impl->requestedName = requested;
  m_impl->configuredName = requested;

  // One file per process: the named mutex marks the name as taken.
  const std::string encoded = encodeForMutex(requested);
  const std::string first = std::string(kMutexPrefix) + kVersion + encoded;
  // When the name is too long or the mutex cannot be created, configuredName stays the requested
  // name and no claim is held.
  if (first.size() > kMutexNameMax) return;
  platform::NamedMutex mutex;
  bool existed = false;
  if (mutex.create(first, &existed) != 0) return;
  if (!existed) {
    m_impl->instanceMutex = std::move(mutex);
    return;
  }
  mutex.close();
  const NameParts p = splitName(requested);
  // Example: a second process logging to "/l/a.log" finds the plain name taken, claims "P01_" and
  // writes "/l/P01_a.log"; a third gets "P02_".
  for (int n = 1; n <= kInstanceMax; ++n) {
    char number[8];
    std::snprintf(number, sizeof number, "P%.2d_", n);
    const std::string name = std::string(kMutexPrefix) + kVersion + number + encoded;
    if (name.size() > kMutexNameMax) return;
    platform::NamedMutex candidate;
    bool taken = false;
    if (candidate.create(name, &taken) != 0) return;
    if (!taken) {
      m_impl->instanceMutex = std::move(candidate);
      m_impl->configuredName = p.dir + number + p.base + p.ext;
      return;
    }
  }
}

std::string CLog::fileName() const {
  {
    std::lock_guard lock(m_impl->fileMutex);
    // While no name is configured, the configuration's default log name is reported.
    if (!m_impl->configuredName.empty()) return m_impl->configuredName;
  }
  return CIniFile::get().defaultLogFileName();
}

// The file written is always rotation 1: "a.log" is written as "a_1.log".
std::string CLog::activeFileName() const { return rotationFileName(1); }

std::string CLog::rotationFileName(int n) const {
  const NameParts p = splitName(fileName());
  return p.dir + p.base + "_" + std::to_string(n) + p.ext;
}

// --- open and close ----------------------------------------------------------

bool CLog::openLog(const std::string& fileName, const std::string& levelName, const std::string& filesMax,
                   const char* flush, unsigned hours) {
  const LogLevel lvl = parseLogLevel(levelName);
  int files = 0;
  const bool valid =
      lvl != LogLevel::Invalid && checkFileName(fileName) == 0 && parseFilesMax(filesMax, files) && flush != nullptr;
  // Valid settings with level OFF return false without any message. Invalid settings log an error,
  // which reaches a file only if one is still open.
  if (!valid || lvl <= LogLevel::Off) {
    if (valid) return false;  // OFF: no file at all
    write(LogLevel::Error, "Initialization of logfile '%s' failed!", printableText(fileName).c_str());
    return false;
  }

  CIniFile& ini = CIniFile::get();
  const std::int64_t maxSize = ini.logMaxSize();
  // An unreadable size (-1) falls back to kDefaultMaxSize.
  m_maxSize.store(maxSize >= 0 ? static_cast<std::uint64_t>(maxSize) : kDefaultMaxSize);
  const bool truncate = ini.logOverwrite();

  // The name is set before the cleanup, so the cleanup uses the new name's folder and base. The
  // cleanup runs before the open, so an aged active file is deleted rather than appended to.
  setFileName(fileName);
  removeOldFiles(hours);

  const std::string configured = this->fileName();
  const std::string active = activeFileName();
  {
    std::lock_guard lock(m_impl->fileMutex);
    // Cleared while the stream is swapped and set again only after the file, flush mode, file
    // count and level are all in place.
    m_fileOpen.store(false);
    if (m_impl->file) std::fclose(m_impl->file);
    m_impl->file = openLogFile(active, truncate);
    if (m_impl->file == nullptr) {
      // Sent to debug output, because no log file is open now.
      platform::debugOutputf("CLog: Initialization of logfile '%s' failed!", printableText(active).c_str());
      return false;
    }
    // Only "on", in any case, turns on flushing after each line.
    m_impl->flush = ::strcasecmp(flush, "on") == 0;
    m_impl->renameFailureReported = false;
    m_filesMax.store(files);
    setLevel(lvl);
    m_fileOpen.store(true);
  }

  write(LogLevel::Info, "PDUAPI LOG STARTED (DLL path=%s ,LogLevel=%s, LogFileName=%s, LogFilesMax=%d)",
        platform::modulePathOf(&kModuleAnchor).c_str(), logLevelName(lvl), configured.c_str(), files);
  write(LogLevel::Info, "QR D-PDU-API Version %s %d Bit", kVersion, static_cast<int>(sizeof(void*) * 8));
  write(LogLevel::Info, "Application:%s", printableText(platform::programPath().string()).c_str());
  write(LogLevel::Info, "ProcessID:%d", static_cast<int>(::getpid()));
  struct utsname uts {};
  if (::uname(&uts) == 0) {
    int major = 0, minor = 0, patch = 0;
    // Only the leading numbers of the kernel release are used; any that are missing stay 0.
    std::sscanf(uts.release, "%d.%d.%d", &major, &minor, &patch);
    write(LogLevel::Info, "Linux:%d.%d build %d", major, minor, patch);
  }
  char host[256] = {};
  // Passing one byte less than the buffer keeps a final NUL even when the name is cut.
  if (::gethostname(host, sizeof host - 1) == 0) write(LogLevel::Info, "ComputerName:%s", printableText(host).c_str());
  passwd pw{};
  passwd* found = nullptr;
  char buf[4096];
  if (::getpwuid_r(::geteuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr && found->pw_name)
    write(LogLevel::Info, "User:%s", printableText(found->pw_name).c_str());
  return true;
}

void CLog::close() {
  if (level() <= LogLevel::Off) return;
  // Written before the stream is closed, so the stop line still reaches the file.
  write(LogLevel::Info, "PDUAPI LOG STOPPED");
  std::lock_guard lock(m_impl->fileMutex);
  m_fileOpen.store(false);
  if (m_impl->file) std::fclose(m_impl->file);
  m_impl->file = nullptr;
}

void CLog::removeOldFiles(unsigned hours) {
  // 0 turns the cleanup off.
  if (hours == 0) return;
  const std::string configured = fileName();
  const NameParts p = splitName(configured);
  std::string base;
  {
    std::lock_guard lock(m_impl->fileMutex);
    // The base comes from the requested name, not the "Pnn_" one, so files of other instances that
    // share the name also match.
    base = splitName(m_impl->requestedName).base;
  }
  const std::string dir = p.dir.empty() ? "./" : p.dir;
  write(LogLevel::Info, "removeLogfilesOlderXHours %uh %s", hours, printableText(dir).c_str());
  const auto limit = fs::file_time_type::clock::now() - std::chrono::hours(hours);
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    const std::string name = entry.path().filename().string();
    std::error_code sec;
    // symlink_status makes links count as non-regular, so links are kept and their targets are
    // never deleted through them.
    const fs::file_status st = entry.symlink_status(sec);
    const auto mtime = entry.last_write_time(sec);
    // Entries whose status or time cannot be read are skipped without a line.
    if (sec) continue;
    const auto sysTime = std::chrono::file_clock::to_sys(mtime);
    const bool remove = fs::is_regular_file(st) && mtime < limit && isOwnFileName(name, base);
    // Every entry inspected is logged with its time and a "del" or "keep" decision.
    write(LogLevel::Info, "%s %s %s",
          timeText(std::chrono::system_clock::to_time_t(
                       std::chrono::time_point_cast<std::chrono::system_clock::duration>(sysTime)))
              .c_str(),
          remove ? "del" : "keep", printableText(name).c_str());
    if (remove) fs::remove(entry.path(), sec);
  }
  // An iteration error ends the loop and its message is logged.
  if (ec) write(LogLevel::Info, "%s", printableText(ec.message()).c_str());
}

// --- writing -----------------------------------------------------------------

void CLog::write(LogLevel level, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vwrite(level, kLogNoLink, nullptr, fmt, ap);
  va_end(ap);
}

void CLog::writeLink(LogLevel level, std::uint32_t hCll, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vwrite(level, hCll, nullptr, fmt, ap);
  va_end(ap);
}

void CLog::writeAt(LogLevel level, std::chrono::system_clock::time_point when, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vwrite(level, kLogNoLink, &when, fmt, ap);
  va_end(ap);
}

void CLog::writeSysError(LogLevel level, int err, const char* fmt, ...) {
  // The level is checked first, so disabled levels skip the formatting. The formatted text then
  // gets ": <err> (<text>)" added.
  if (!isEnabled(level)) return;
  char msg[kMessageMax];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  write(level, "%s: %d (%s)", msg, err, platform::systemErrorText(err).c_str());
}

void CLog::writeError(int err, const char* fmt, ...) {
  if (!isEnabled(LogLevel::Error)) return;
  char msg[kMessageMax];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  write(LogLevel::Error, "%s: %d (%s)", msg, err, platform::systemErrorText(err).c_str());
}

void CLog::setThreadRole(ThreadRole role) noexcept {
  const std::uint32_t tid = platform::currentThreadId();
  switch (role) {
    case ThreadRole::Receive:
      m_impl->rxThread.store(tid);
      break;
    case ThreadRole::Transmit:
      m_impl->txThread.store(tid);
      break;
    case ThreadRole::Callback:
      m_impl->cbThread.store(tid);
      break;
  }
}

void CLog::clearThreadRole(ThreadRole role) noexcept {
  const std::uint32_t tid = platform::currentThreadId();
  // Any role other than Receive or Transmit maps to the callback slot.
  std::atomic<std::uint32_t>* slot = role == ThreadRole::Receive    ? &m_impl->rxThread
                                     : role == ThreadRole::Transmit ? &m_impl->txThread
                                                                    : &m_impl->cbThread;
  std::uint32_t expected = tid;
  // Cleared only if the calling thread still holds the role, so a thread that has taken it over
  // meanwhile keeps it.
  slot->compare_exchange_strong(expected, 0);
}

std::string CLog::linkColumn(std::uint32_t hCll) {
  const std::uint32_t tid = platform::currentThreadId();
  const char* mark = tid == m_impl->rxThread.load()   ? "Rx "
                     : tid == m_impl->txThread.load() ? "Tx "
                     : tid == m_impl->cbThread.load() ? "Cb "
                                                      : nullptr;
  std::lock_guard lock(m_impl->linkMutex);
  if (mark != nullptr) {
    // Blanks grow with the width of the numbers given out so far.
    const int given = m_impl->nextNumber - 1;
    int blanks = 0;
    // With 150 numbers given out there is 1 blank and from 1000 there are 2, up to 5, so the mark
    // lines up with wider numbers.
    for (int limit = 100; given >= limit && blanks < 5; limit *= 10) ++blanks;
    return std::string(static_cast<std::size_t>(blanks), ' ') + mark;
  }
  int number = 0;
  // The three sentinel handles never get numbers.
  if (hCll != kLogNoLink && hCll != kLogLinkUndef && hCll != kLogLinkUndef2) {
    if (hCll == m_impl->lastLink && m_impl->lastNumber != 0) {
      number = m_impl->lastNumber;
    } else {
      // Handles A, B, A get 01, 02, 01; repeating the last handle skips the map.
      auto [it, added] = m_impl->linkNumbers.try_emplace(hCll, m_impl->nextNumber);
      if (added) ++m_impl->nextNumber;
      number = it->second;
      m_impl->lastLink = hCll;
      m_impl->lastNumber = number;
    }
    if (m_impl->threadLastNumber.size() >= kThreadTableMax && !m_impl->threadLastNumber.count(tid))
      m_impl->threadLastNumber.clear();
    m_impl->threadLastNumber[tid] = number;
  } else {
    const auto it = m_impl->threadLastNumber.find(tid);
    // A thread that has never logged a link gets no column.
    if (it == m_impl->threadLastNumber.end()) return {};
    number = it->second;
  }
  char buf[16];
  // At least two digits, so small numbers line up.
  std::snprintf(buf, sizeof buf, "%02d ", number);
  return buf;
}

void CLog::vwrite(LogLevel level, std::uint32_t hCll, const std::chrono::system_clock::time_point* when,
                  const char* fmt, va_list args) {
  if (!isEnabled(level)) return;
  const auto now = when ? *when : std::chrono::system_clock::now();

  // Prefix and message in one buffer; a cut message ends with "...".
  char msg[kMessageMax];
  const std::string column = linkColumn(hCll);
  std::size_t used = std::min(column.size(), sizeof msg - 1);
  std::memcpy(msg, column.data(), used);
  msg[used] = '\0';
  // vsnprintf returns the untruncated length; when the text would not fit, the last three
  // characters before the NUL become "...".
  const int n = std::vsnprintf(msg + used, sizeof msg - used, fmt, args);
  if (n > 0 && static_cast<std::size_t>(n) >= sizeof msg - used) std::memcpy(msg + sizeof msg - 4, "...", 4);
  std::size_t len = std::strlen(msg);
  while (len > 0 && (msg[len - 1] == '\n' || msg[len - 1] == '\r')) msg[--len] = '\0';
  replaceControlChars(msg);

  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  const unsigned tid = platform::currentThreadId();

  // Formatting happens before the lock; only output and rotation are serialized.
  std::lock_guard lock(m_impl->fileMutex);
  // Lines are dropped while no file is open: before openLog, after close, or after a failed
  // reopen.
  if (!m_impl->file) return;
  std::fprintf(m_impl->file, "%4d-%02d-%02d %02d:%02d:%02d.%03d %-7s [%04u] %s\n", tm.tm_year + 1900, tm.tm_mon + 1,
               tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms), logLevelName(level), tid, msg);
  if (m_impl->flush) std::fflush(m_impl->file);
  const std::uint64_t limit = m_maxSize.load(std::memory_order_relaxed);
  // A limit of 0 turns rotation off. The check follows each line, so the file can pass the limit
  // by one line.
  if (limit != 0) {
    const long pos = std::ftell(m_impl->file);
    if (pos > 0 && static_cast<std::uint64_t>(pos) > limit) rotateLocked();
  }
}

// Writes one line straight to the open file; the file mutex is held.
void CLog::writeLockedLine(LogLevel level, const char* fmt, ...) {
  // For use while fileMutex is held, where write would try to lock it again.
  if (!m_impl->file || !passesLevel(level)) return;
  char msg[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  replaceControlChars(msg);
  const auto now = std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  std::fprintf(m_impl->file, "%4d-%02d-%02d %02d:%02d:%02d.%03d %-7s [%04u] %s\n", tm.tm_year + 1900, tm.tm_mon + 1,
               tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms), logLevelName(level),
               platform::currentThreadId(), msg);
  if (m_impl->flush) std::fflush(m_impl->file);
}

void CLog::rotateLocked() {
  Impl& d = *m_impl;
  int closeError = 0;
  // The close error is kept and reported in the new file, since no file is open to write it to
  // now.
  if (std::fclose(d.file) != 0) closeError = errno;
  d.file = nullptr;

  const int files = m_filesMax.load();
  int renameError = 0;
  std::string renameFrom, renameTo;
  ::unlink(d.rotationName(files).c_str());
  for (int k = files - 1; k >= 1; --k) {
    const std::string from = d.rotationName(k);
    const std::string to = d.rotationName(k + 1);
    // A missing file is normal here; only the first other failure is kept for the report.
    if (::rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT && renameError == 0) {
      renameError = errno;
      renameFrom = from;
      renameTo = to;
    }
  }

  const std::string active = d.rotationName(1);
  d.file = openLogFile(active, false);
  // After a failed reopen the file stays null, so later lines are dropped until openLog succeeds.
  if (d.file == nullptr) {
    m_fileOpen.store(false);
    return;
  }
  struct stat st {};
  const int statError = ::fstat(::fileno(d.file), &st) != 0 ? errno : 0;
  // The version line goes only into an empty file; the append-mode open finds content when
  // renaming a_1 failed.
  if (statError == 0 && st.st_size == 0) writeLockedLine(LogLevel::Info, "QR D-PDU-API Version %s", kVersion);
  if (closeError != 0)
    writeLockedLine(LogLevel::Error, "close of log file '%s' failed: %d(%s)", active.c_str(), closeError,
                    platform::systemErrorText(closeError).c_str());
  if (renameError != 0) {
    if (!d.renameFailureReported)
      writeLockedLine(LogLevel::Error, "renaming of log file '%s' to '%s' failed: %d(%s)", renameFrom.c_str(),
                      renameTo.c_str(), renameError, platform::systemErrorText(renameError).c_str());
    d.renameFailureReported = true;
  } else {
    d.renameFailureReported = false;
  }
  if (statError != 0)
    writeLockedLine(LogLevel::Error, "fstat of log file '%s' failed: %d(%s)", active.c_str(), statError,
                    platform::systemErrorText(statError).c_str());
}

}  // namespace kr7
