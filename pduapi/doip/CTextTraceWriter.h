// A text trace file written by a thread of its own: receiving threads queue
// finished lines and go on. The file is opened with the first line (an
// earlier file of the same name is moved aside, never truncated), starts
// with the header the owner gives, and is closed when it grows past the
// size limit, so the next line starts a new one.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "pduapi/core/CTraceFile.h"
#include "platform/WorkerThread.h"

namespace kr7 {

class CTextTraceWriter {
 public:
  // The header of a new file, given the time of its first line.
  using HeaderFn = std::function<std::string()>;
  // A file could not be opened (path and errno); reported by the owner.
  using OpenFailedFn = std::function<void(const std::string& path, int err)>;

  CTextTraceWriter(std::string path, std::int64_t maxSize, HeaderFn header, OpenFailedFn openFailed = {});
  ~CTextTraceWriter();
  CTextTraceWriter(const CTextTraceWriter&) = delete;
  CTextTraceWriter& operator=(const CTextTraceWriter&) = delete;

  void write(std::string line);
  // Writes a last line (if any) and closes the file; the next line opens a new one.
  void closeFile(std::string lastLine = {});
  // Waits until every queued line is in the file.
  void flush();
  const std::string& path() const noexcept { return m_path; }

 private:
  struct Item {
    std::string text;
    bool close = false;
  };
  void run();
  void put(const Item& item);

  const std::string m_path;
  const std::int64_t m_maxSize;
  HeaderFn m_header;
  OpenFailedFn m_openFailed;

  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::condition_variable m_drained;
  std::deque<Item> m_queue;
  bool m_busy = false;
  CTraceFile::FilePtr m_file;  // writer thread only
  bool m_openFailReported = false;
  platform::WorkerThread m_thread;
};

}  // namespace kr7
