// Process-wide text log of the D-PDU API library.
//
// Write through the macros below: they test the level before any argument is
// formatted, and the compiler checks every format against its arguments.
//
//   KLOG_INFO("PDUModuleConnect call (hMod=0x%02X)", hMod);
//   KLOG_LINK(kr7::LogLevel::Debug, hCll, "state %s", name);
//   KLOG_SYSERR(kr7::LogLevel::Error, errno, "fopen(%s,r)", path);
//
// Text that comes from outside (firmware lines, device names) goes in as an
// argument through kr7::printableText(), never as the format.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#define KR7_PRINTF_FORMAT(fmtIndex, firstArg) __attribute__((format(printf, fmtIndex, firstArg)))

namespace kr7 {

enum class LogLevel : int {
  Invalid = 0,
  Off = 1,
  Fatal = 2,
  Error = 3,
  Profile = 4,
  Warning = 5,
  Info = 6,
  Debug = 7,
  Trace = 8,
  All = 9,
  Firmw = 10,
};

// The level's name as printed ("LOG_INVALID", "OFF", ... "FIRMW"), not padded.
const char* logLevelName(LogLevel level) noexcept;

// Case-insensitive prefix match against OFF, FATAL, ERROR, PROFILE, WARNING,
// INFO, DEBUG, TRACE, ALL in this order; the first name that begins with the
// text wins ("d" gives Debug). Invalid when nothing matches or text is empty.
LogLevel parseLogLevel(std::string_view text) noexcept;

// Outside text made safe for one log line: control characters (and DEL)
// become '.', so a peer cannot forge or split lines.
std::string printableText(std::string_view text);

// Link handles that mean "no link" for the link-number column.
inline constexpr std::uint32_t kLogNoLink = 0;
inline constexpr std::uint32_t kLogLinkUndef = 0xFFFFFFFFu;
inline constexpr std::uint32_t kLogLinkUndef2 = 0xFFFFFFFEu;

class CLog {
 public:
  // Longest formatted message (prefix included); longer ones are cut and end with "...".
  static constexpr std::size_t kMessageMax = 8192;
  static constexpr int kFilesMaxLimit = 1000;
  static constexpr std::uint64_t kDefaultMaxSize = 8ull * 1024 * 1024;

  // Threads whose lines carry a fixed mark instead of a link number.
  enum class ThreadRole { Receive, Transmit, Callback };

  // The process-wide log, created on first use; it lives until the process ends.
  static std::shared_ptr<CLog> instance();
  // Cheap access for the macros (no reference counting).
  static CLog& get() noexcept;

  CLog(const CLog&) = delete;
  CLog& operator=(const CLog&) = delete;
  ~CLog();

  // True when a line of this level would be written now: the level passes the
  // filter (FIRMW always does) and a file is open.
  bool isEnabled(LogLevel level) const noexcept {
    return m_fileOpen.load(std::memory_order_relaxed) && passesLevel(level);
  }
  // The level filter alone.
  bool passesLevel(LogLevel level) const noexcept {
    const int l = static_cast<int>(level);
    if (l == static_cast<int>(LogLevel::Firmw)) return true;
    const int configured = m_level.load(std::memory_order_relaxed);
    return configured > static_cast<int>(LogLevel::Off) && l >= static_cast<int>(LogLevel::Fatal) && l <= configured;
  }
  LogLevel level() const noexcept { return static_cast<LogLevel>(m_level.load(std::memory_order_relaxed)); }
  void setLevel(LogLevel level) noexcept { m_level.store(static_cast<int>(level), std::memory_order_relaxed); }
  bool isOpen() const noexcept { return m_fileOpen.load(std::memory_order_relaxed); }

  // Opens the log. fileName may be relative (to the configuration file's
  // folder); levelName by prefix match; filesMax "1".."1000"; flush "on" or
  // anything else (must not be null); hours > 0 deletes older log and trace
  // files in the log folder first. Returns false (and logs why) on failure.
  bool openLog(const std::string& fileName, const std::string& levelName, const std::string& filesMax,
               const char* flush, unsigned hours);
  // Writes "PDUAPI LOG STOPPED" and closes the file.
  void close();
  // 0 when usable, else 2 empty, 3 no "." among the last four characters,
  // 4 contains "%", 5 cannot be created.
  int checkFileName(const std::string& fileName) const;

  // Sets the configured file name (instance naming applies; a relative name is
  // taken relative to the configuration file's folder).
  void setFileName(const std::string& fileName);
  // The configured name after instance naming, and the active file (number 1).
  std::string fileName() const;
  std::string activeFileName() const;
  // Name of rotation file n (n >= 1): "<dir><base>_<n><ext>".
  std::string rotationFileName(int n) const;
  int filesMax() const noexcept { return m_filesMax.load(std::memory_order_relaxed); }
  void setMaxSize(std::uint64_t bytes) noexcept { m_maxSize.store(bytes, std::memory_order_relaxed); }
  std::uint64_t maxSize() const noexcept { return m_maxSize.load(std::memory_order_relaxed); }

  void write(LogLevel level, const char* fmt, ...) KR7_PRINTF_FORMAT(3, 4);
  void writeLink(LogLevel level, std::uint32_t hCll, const char* fmt, ...) KR7_PRINTF_FORMAT(4, 5);
  void writeAt(LogLevel level, std::chrono::system_clock::time_point when, const char* fmt, ...)
      KR7_PRINTF_FORMAT(4, 5);
  // "<message>: <err> (<strerror(err)>)".
  void writeSysError(LogLevel level, int err, const char* fmt, ...) KR7_PRINTF_FORMAT(4, 5);
  // The same at ERROR.
  void writeError(int err, const char* fmt, ...) KR7_PRINTF_FORMAT(3, 4);
  void vwrite(LogLevel level, std::uint32_t hCll, const std::chrono::system_clock::time_point* when, const char* fmt,
              va_list args) KR7_PRINTF_FORMAT(5, 0);

  // The calling thread becomes the receive, transmit or callback thread.
  void setThreadRole(ThreadRole role) noexcept;
  // Forgets the calling thread's role (when that thread ends).
  void clearThreadRole(ThreadRole role) noexcept;

 private:
  CLog();
  void removeOldFiles(unsigned hours);
  std::string linkColumn(std::uint32_t hCll);
  void rotateLocked();
  void writeLockedLine(LogLevel level, const char* fmt, ...) KR7_PRINTF_FORMAT(3, 4);

  struct Impl;
  std::unique_ptr<Impl> m_impl;
  std::atomic<int> m_level{static_cast<int>(LogLevel::Error)};
  std::atomic<bool> m_fileOpen{false};
  std::atomic<int> m_filesMax{3};
  std::atomic<std::uint64_t> m_maxSize{kDefaultMaxSize};
};

}  // namespace kr7

#define KLOG(level, fmt, ...)                                                                         \
  do {                                                                                                \
    const ::kr7::LogLevel kr7LogLevel_ = (level);                                                     \
    ::kr7::CLog& kr7Log_ = ::kr7::CLog::get();                                                        \
    if (kr7Log_.isEnabled(kr7LogLevel_)) kr7Log_.write(kr7LogLevel_, fmt __VA_OPT__(, ) __VA_ARGS__); \
  } while (0)

#define KLOG_LINK(level, hCll, fmt, ...)                                                                          \
  do {                                                                                                            \
    const ::kr7::LogLevel kr7LogLevel_ = (level);                                                                 \
    ::kr7::CLog& kr7Log_ = ::kr7::CLog::get();                                                                    \
    if (kr7Log_.isEnabled(kr7LogLevel_)) kr7Log_.writeLink(kr7LogLevel_, (hCll), fmt __VA_OPT__(, ) __VA_ARGS__); \
  } while (0)

#define KLOG_SYSERR(level, err, fmt, ...)                                                                            \
  do {                                                                                                               \
    const ::kr7::LogLevel kr7LogLevel_ = (level);                                                                    \
    ::kr7::CLog& kr7Log_ = ::kr7::CLog::get();                                                                       \
    if (kr7Log_.isEnabled(kr7LogLevel_)) kr7Log_.writeSysError(kr7LogLevel_, (err), fmt __VA_OPT__(, ) __VA_ARGS__); \
  } while (0)

#define KLOG_FATAL(fmt, ...) KLOG(::kr7::LogLevel::Fatal, fmt __VA_OPT__(, ) __VA_ARGS__)
#define KLOG_ERROR(fmt, ...) KLOG(::kr7::LogLevel::Error, fmt __VA_OPT__(, ) __VA_ARGS__)
#define KLOG_PROFILE(fmt, ...) KLOG(::kr7::LogLevel::Profile, fmt __VA_OPT__(, ) __VA_ARGS__)
#define KLOG_WARNING(fmt, ...) KLOG(::kr7::LogLevel::Warning, fmt __VA_OPT__(, ) __VA_ARGS__)
#define KLOG_INFO(fmt, ...) KLOG(::kr7::LogLevel::Info, fmt __VA_OPT__(, ) __VA_ARGS__)
#define KLOG_DEBUG(fmt, ...) KLOG(::kr7::LogLevel::Debug, fmt __VA_OPT__(, ) __VA_ARGS__)
#define KLOG_TRACE(fmt, ...) KLOG(::kr7::LogLevel::Trace, fmt __VA_OPT__(, ) __VA_ARGS__)
#define KLOG_FIRMW(fmt, ...) KLOG(::kr7::LogLevel::Firmw, fmt __VA_OPT__(, ) __VA_ARGS__)
