#pragma once
// The event log: entries of a named event source go to syslog (facility
// LOG_DAEMON) with the source name as the ident, and the event id and message
// text in the line: "<source>[pid]: [<id>] <text>". Information, warning and
// error entries map to LOG_INFO, LOG_WARNING and LOG_ERR.
//
// The sink can be moved for tests and portable installs with the environment
// variable KR7DVCI_EVENT_LOG, read at every write: unset or empty = syslog;
// "stderr"; otherwise a file path to append to.

#include <cstdint>
#include <string>
#include <string_view>

namespace kr7::platform {

enum class EventType { Information, Warning, Error };

class EventLog {
 public:
  EventLog() noexcept = default;
  ~EventLog() { deregisterSource(); }
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  // RegisterEventSource: takes the name; false for an empty or over-long name.
  bool registerSource(std::string_view sourceName) noexcept;
  void deregisterSource() noexcept { m_source.clear(); }
  bool isRegistered() const noexcept { return !m_source.empty(); }
  const std::string& source() const noexcept { return m_source; }

  // ReportEvent with one string. Returns false when not registered or not written.
  bool report(EventType type, uint16_t category, uint32_t eventId, std::string_view text) const noexcept;

 private:
  std::string m_source;
};

// One-shot form.
bool reportEvent(std::string_view source, EventType type, uint32_t eventId, std::string_view text) noexcept;

}  // namespace kr7::platform
