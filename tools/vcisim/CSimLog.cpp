/*
 * Writes time-stamped log lines to standard error, to an appended file, or both, and keeps the
 * newest kRingLines lines in memory for lines() and contains(). One mutex guards the stream
 * choices, the file handle and the ring, so lines written from several threads come out whole.
 */
#include "tools/vcisim/CSimLog.h"

#include <sys/time.h>
#include <cstdarg>
#include <ctime>

namespace kr7::vcisim {

CSimLog::~CSimLog() {
  if (m_file) std::fclose(m_file);
}

void CSimLog::toStderr(bool on) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_stderr = on;
}

bool CSimLog::toFile(const std::string& path) {
  // The "e" mode flag asks glibc to close the file on exec. The new file is opened before the lock
  // is taken, and the old one is closed only after the new one opened.
  std::FILE* f = std::fopen(path.c_str(), "ae");
  if (!f) return false;
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_file) std::fclose(m_file);
  m_file = f;
  return true;
}

void CSimLog::write(const std::string& text) {
  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  std::tm tm{};
  ::localtime_r(&tv.tv_sec, &tm);
  char stamp[32];
  // Example: tv_usec 123456 at 09:05:03 gives the stamp "09:05:03.123 ".
  std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%03ld ", tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<long>(tv.tv_usec / 1000));
  std::string line;
  line.reserve(text.size() + 16);
  line += stamp;
  // Text from a peer never splits or forges lines.
  for (const char c : text) line += (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) ? '.' : c;
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_stderr) std::fprintf(stderr, "%s\n", line.c_str());
  if (m_file) {
    std::fprintf(m_file, "%s\n", line.c_str());
    std::fflush(m_file);
  }
  m_ring.push_back(std::move(line));
  // Once the ring holds more than kRingLines lines, the oldest line drops.
  if (m_ring.size() > kRingLines) m_ring.pop_front();
}

void CSimLog::writef(const char* fmt, ...) {
  char buf[1024];
  va_list args;
  va_start(args, fmt);
  // Formatted text longer than 1023 characters is cut short.
  std::vsnprintf(buf, sizeof buf, fmt, args);
  va_end(args);
  write(buf);
}

std::vector<std::string> CSimLog::lines() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return {m_ring.begin(), m_ring.end()};
}

bool CSimLog::contains(const std::string& text) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  for (const auto& l : m_ring)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

}  // namespace kr7::vcisim
