// The simulator's log: one line per event, with a time stamp, to a stream
// (standard error or a file) and into a bounded memory ring that tests read.
#pragma once

#include <atomic>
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

  // Lines for every frame received and sent (on by default). Benchmarks turn
  // them off: their cost is the same for every client and only adds noise.
  void logFrames(bool on) noexcept { m_frames.store(on, std::memory_order_relaxed); }
  bool framesLogged() const noexcept { return m_frames.load(std::memory_order_relaxed); }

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
  std::atomic<bool> m_frames{true};
};

}  // namespace kr7::vcisim
