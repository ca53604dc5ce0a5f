// The simulator's log: one line per event, with a time stamp, to a stream
// (standard error or a file) and into a bounded memory ring that tests read.
#pragma once

#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace kr7::vcisim {

class CSimLog {
 public:
  static constexpr std::size_t kRingLines = 4096;

  CSimLog() = default;
  ~CSimLog();
  CSimLog(const CSimLog&) = delete;
  CSimLog& operator=(const CSimLog&) = delete;

  // Lines also go to standard error.
  void toStderr(bool on);
  // Lines also go to this file (appended); false when it cannot be opened.
  bool toFile(const std::string& path);

  void write(const std::string& line);
  void writef(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

  // The lines kept in memory, oldest first.
  std::vector<std::string> lines() const;
  // True when a kept line contains the text.
  bool contains(const std::string& text) const;

 private:
  mutable std::mutex m_mutex;
  std::deque<std::string> m_ring;
  bool m_stderr = false;
  std::FILE* m_file = nullptr;
};

}  // namespace kr7::vcisim
