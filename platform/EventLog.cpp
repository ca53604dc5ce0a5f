/*
 * Formats event-log entries and writes each one to syslog, to stderr or to a file, chosen per
 * write from KR7DVCI_EVENT_LOG. EventLog only keeps the source name; report hands it with the
 * entry to writeEntry, which cleans both texts, builds the line and sends it. File and stderr
 * writes run under one process-wide lock so concurrent entries do not interleave there; the syslog
 * path takes no lock, each entry going out as its own datagram.
 */
#include "platform/EventLog.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>
#include "platform/UniqueFd.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

namespace kr7::platform {
namespace {

std::mutex g_fileLock;

int priorityOf(EventType type) {
  switch (type) {
    case EventType::Warning:
      return LOG_WARNING;
    case EventType::Error:
      return LOG_ERR;
    default:
      return LOG_INFO;
  }
}

const char* typeName(EventType type) {
  switch (type) {
    case EventType::Warning:
      return "warning";
    case EventType::Error:
      return "error";
    default:
      return "information";
  }
}

// Control characters other than tab and newline are shown as '?', so outside
// text cannot forge log lines.
std::string clean(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    // Example: "a\rb" becomes "a?b"; bytes at 0x80 and above pass unchanged, so UTF-8 text
    // survives.
    out.push_back((u < 0x20 && c != '\n' && c != '\t') || u == 0x7F ? '?' : c);
  }
  return out;
}

// Sends one RFC 3164 line to the system log socket with our own ident (the
// ident of openlog() is process-wide; sources differ per call here).
bool sendToSyslog(const std::string& ident, int priority, const std::string& text) {
  char stamp[32] = {};
  const time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The modulo keeps the month index in 0..11; %2d pads the day with a space ("Mar  5"), as RFC
  // 3164 stamps do.
  std::snprintf(stamp, sizeof stamp, "%s %2d %02d:%02d:%02d", kMonths[local.tm_mon % 12], local.tm_mday, local.tm_hour,
                local.tm_min, local.tm_sec);
  // The header value is facility | priority, e.g. LOG_DAEMON (24) with LOG_WARNING (4) gives
  // "<28>".
  const std::string line = "<" + std::to_string(LOG_DAEMON | priority) + ">" + stamp + " " + ident + "[" +
                           std::to_string(::getpid()) + "]: " + text;
  const UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, "/dev/log");
  // Non-blocking send: when the log socket's queue is full the line is dropped and false is
  // returned instead of waiting.
  return ::sendto(fd.get(), line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                  reinterpret_cast<const sockaddr*>(&addr), sizeof addr) >= 0;
}

bool writeEntry(std::string_view source, EventType type, uint16_t category, uint32_t eventId, std::string_view text) {
  const std::string body = "[" + std::to_string(eventId) + "] " + clean(text);
  const char* sink = std::getenv("KR7DVCI_EVENT_LOG");
  // The syslog line carries only the id and text; the type becomes the priority and the category
  // is not sent.
  if (sink == nullptr || *sink == '\0') return sendToSyslog(clean(source), priorityOf(type), body);
  const std::string line = clean(source) + "[" + std::to_string(::getpid()) + "]: " + typeName(type) + " " +
                           std::to_string(category) + " " + body + "\n";
  std::lock_guard<std::mutex> lock(g_fileLock);
  if (std::strcmp(sink, "stderr") == 0) {
    return ::write(STDERR_FILENO, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  }
  // The file is opened for each entry, so a moved or deleted log file is recreated with mode 0640
  // on the next write.
  const UniqueFd fd(::open(sink, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640));
  if (!fd) return false;
  return ::write(fd.get(), line.data(), line.size()) == static_cast<ssize_t>(line.size());
}

}  // namespace

bool EventLog::registerSource(std::string_view sourceName) noexcept {
  try {
    // Names of 1 to 256 bytes are accepted; on refusal the previous source name is kept.
    if (sourceName.empty() || sourceName.size() > 256) return false;
    m_source = std::string(sourceName);
    return true;
  } catch (...) {
    return false;
  }
}

bool EventLog::report(EventType type, uint16_t category, uint32_t eventId, std::string_view text) const noexcept {
  if (m_source.empty()) return false;
  try {
    return writeEntry(m_source, type, category, eventId, text);
  } catch (...) {
    return false;
  }
}

bool reportEvent(std::string_view source, EventType type, uint32_t eventId, std::string_view text) noexcept {
  EventLog log;
  return log.registerSource(source) && log.report(type, 0, eventId, text);
}

}  // namespace kr7::platform
