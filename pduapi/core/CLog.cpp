#include "pduapi/core/CLog.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <strings.h>

namespace kr7 {

namespace {

constexpr const char* kLevelNames[] = {"LOG_INVALID", "OFF",   "FATAL", "ERROR", "PROFILE", "WARNING",
                                       "INFO",        "DEBUG", "TRACE", "ALL",   "FIRMW"};

long currentThreadId() noexcept { return static_cast<long>(::syscall(SYS_gettid)); }

}  // namespace

const char* logLevelName(LogLevel level) noexcept {
  const int l = static_cast<int>(level);
  if (l < 0 || l > static_cast<int>(LogLevel::Firmw)) return kLevelNames[0];
  return kLevelNames[l];
}

LogLevel parseLogLevel(std::string_view text) noexcept {
  if (text.empty()) return LogLevel::Invalid;
  for (int l = static_cast<int>(LogLevel::Off); l <= static_cast<int>(LogLevel::All); ++l) {
    const std::string_view name = kLevelNames[l];
    if (text.size() <= name.size() && ::strncasecmp(name.data(), text.data(), text.size()) == 0)
      return static_cast<LogLevel>(l);
  }
  return LogLevel::Invalid;
}

std::string printableText(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) c = '.';
  }
  return out;
}

struct CLog::Impl {
  std::mutex fileMutex;
  std::FILE* file = nullptr;
  std::string fileName;
  bool flush = true;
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
  static CLog& log = *instance();
  return log;
}

bool CLog::openLog(const std::string& fileName, const std::string& levelName, const std::string& filesMax,
                   const char* flush, unsigned /*hours*/) {
  const LogLevel lvl = parseLogLevel(levelName);
  if (lvl == LogLevel::Invalid || lvl == LogLevel::Off || flush == nullptr) return false;
  const int n = std::atoi(filesMax.c_str());
  if (n < 1 || n > kFilesMaxLimit) return false;
  std::lock_guard lock(m_impl->fileMutex);
  if (m_impl->file) std::fclose(m_impl->file);
  m_impl->fileName = fileName;
  m_impl->file = std::fopen(fileName.c_str(), "a+");
  if (!m_impl->file) return false;
  m_impl->flush = ::strcasecmp(flush, "on") == 0;
  m_filesMax.store(n);
  setLevel(lvl);
  m_fileOpen.store(true);
  return true;
}

void CLog::close() {
  write(LogLevel::Info, "PDUAPI LOG STOPPED");
  std::lock_guard lock(m_impl->fileMutex);
  m_fileOpen.store(false);
  if (m_impl->file) std::fclose(m_impl->file);
  m_impl->file = nullptr;
}

int CLog::checkFileName(const std::string& fileName) const {
  if (fileName.empty()) return 2;
  if (fileName.find('.', fileName.size() > 4 ? fileName.size() - 4 : 0) == std::string::npos) return 3;
  if (fileName.find('%') != std::string::npos) return 4;
  return 0;
}

void CLog::setFileName(const std::string& fileName) {
  std::lock_guard lock(m_impl->fileMutex);
  m_impl->fileName = fileName;
}
std::string CLog::fileName() const {
  std::lock_guard lock(m_impl->fileMutex);
  return m_impl->fileName;
}
std::string CLog::activeFileName() const { return fileName(); }
std::string CLog::rotationFileName(int /*n*/) const { return fileName(); }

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
  if (!isEnabled(level)) return;
  char msg[kMessageMax];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  char text[256];
  const char* t = ::strerror_r(err, text, sizeof text);
  write(level, "%s: %d (%s)", msg, err, t);
}

void CLog::writeError(int err, const char* fmt, ...) {
  if (!isEnabled(LogLevel::Error)) return;
  char msg[kMessageMax];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  writeSysError(LogLevel::Error, err, "%s", msg);
}

void CLog::vwrite(LogLevel level, std::uint32_t /*hCll*/, const std::chrono::system_clock::time_point* when,
                  const char* fmt, va_list args) {
  if (!isEnabled(level)) return;
  char msg[kMessageMax];
  std::vsnprintf(msg, sizeof msg, fmt, args);
  const auto now = when ? *when : std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  std::lock_guard lock(m_impl->fileMutex);
  if (!m_impl->file) return;
  std::fprintf(m_impl->file, "%4d-%02d-%02d %02d:%02d:%02d.%03d %-7s [%04ld] %s\n", tm.tm_year + 1900,
               tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms),
               logLevelName(level), currentThreadId(), msg);
  if (m_impl->flush) std::fflush(m_impl->file);
}

void CLog::setThreadRole(ThreadRole /*role*/) noexcept {}
void CLog::clearThreadRole(ThreadRole /*role*/) noexcept {}

}  // namespace kr7
