/*
 * Checks mirror data datagrams against the single accepted entity and writes their parsed records
 * as text lines. acceptFrom and acceptNone set the accepted address and port. onDatagram counts
 * and drops every datagram from any other sender, then parses the rest against the last sequence
 * seen. It makes the text writer on the first record it has to write. The source, sequence and
 * writer share m_mutex, while the two counters are atomics that can be read without it.
 */
#include "pduapi/doip/CDoIPMirrorTrace.h"

#include <ctime>

#include "pduapi/core/CIniFile.h"
#include "pduapi/core/CLog.h"
#include "pduapi/doip/MirrorData.h"

namespace kr7 {

MirrorTraceConfig MirrorTraceConfig::configured() {
  CIniFile& ini = CIniFile::get();
  MirrorTraceConfig c;
  c.enabled = ini.doipMirrorTrace();
  c.path = ini.doipMirrorTracePath();
  c.maxSize = ini.doipMirrorTraceMaxSize();
  // A negative configured maximum size is stored as 0.
  if (c.maxSize < 0) c.maxSize = 0;
  return c;
}

CDoIPMirrorTrace::CDoIPMirrorTrace(MirrorTraceConfig config) : m_config(std::move(config)) {}

CDoIPMirrorTrace::~CDoIPMirrorTrace() = default;

void CDoIPMirrorTrace::acceptFrom(const doip::IpAddress& entity, std::uint16_t port) {
  std::lock_guard lock(m_mutex);
  m_source = entity;
  m_sourcePort = port;
}

void CDoIPMirrorTrace::acceptNone() {
  std::lock_guard lock(m_mutex);
  m_source.reset();
}

void CDoIPMirrorTrace::onDatagram(const doip::IpAddress& sender, std::uint16_t senderPort, doip::ByteView payload) {
  std::lock_guard lock(m_mutex);
  // Both the address and the UDP port must match, so another process on the entity's host, or the
  // same port on another host, is still dropped.
  if (!m_source || !(*m_source == sender) || m_sourcePort != senderPort) {
    // Logged once per hundred, so a flood cannot fill the log.
    if (m_droppedForeign.fetch_add(1) % 100 == 0) {
      KLOG_WARNING("Ignoring mirror data from %s:%u, mirror mode is not enabled with that entity (%llu dropped)",
                   sender.toString().c_str(), senderPort, static_cast<unsigned long long>(m_droppedForeign.load()));
    }
    return;
  }
  mirror::ParseResult parsed = mirror::parse(payload, m_lastSequence);
  if (!parsed.warning.empty()) KLOG_WARNING("%s", parsed.warning.c_str());
  // Records are counted even when the trace is disabled or has no path, so recordsTaken reflects
  // parsing and not writing.
  m_records.fetch_add(parsed.records.size());
  if (!m_config.enabled || m_config.path.empty() || parsed.records.empty()) return;
  // The writer and its file are made only when the first record has to be written, so a trace that
  // never receives data creates no file.
  if (!m_writer) {
    m_writer = std::make_unique<CTextTraceWriter>(
        m_config.path, m_config.maxSize,
        [] {
          const std::time_t now = std::time(nullptr);
          std::tm tm{};
          ::localtime_r(&now, &tm);
          char date[64];
          ::asctime_r(&tm, date);  // English whatever the locale, with its line end
          // The header starts with the asctime text, which already ends in a newline, so "base
          // hex" begins the second line.
          return std::string("date ") + date + "base hex  timestamps absolute\nno internal events logged\n";
        },
        [](const std::string& path, int err) {
          KLOG_SYSERR(LogLevel::Error, err, "fopen(%s,w+) failed", path.c_str());
        });
  }
  for (const auto& r : parsed.records) m_writer->write(mirror::formatLine(r));
}

void CDoIPMirrorTrace::flush() {
  CTextTraceWriter* w;
  {
    std::lock_guard lock(m_mutex);
    // Only the pointer is taken under the lock, so a slow flush does not hold up onDatagram on the
    // receive thread; once made, the writer is not replaced here, so the pointer stays valid while
    // this object lives.
    w = m_writer.get();
  }
  if (w) w->flush();
}

}  // namespace kr7
