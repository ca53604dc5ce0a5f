// CTraceFile: one rotating text trace (the CAN or the K-Line trace).
//
// The file is opened by the first record: the numbered files move one number
// up (the oldest goes), and number 1 is created new, with the log files'
// rights (0640). An existing name is never opened for writing from the
// start: when a file 1 is still there (a rename failed), the trace appends to
// it. The stream is buffered; flush() follows the log's flush switch and the
// size limit closes the file, so the next record opens a new one.
//
// Not thread-safe: the trace writer serialises every call.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

namespace kr7 {

class CTraceFile {
 public:
  static constexpr unsigned kFileMode = 0640;

  CTraceFile() = default;
  CTraceFile(const CTraceFile&) = delete;
  CTraceFile& operator=(const CTraceFile&) = delete;

  // Path of the trace (its numbered names carry "_n" before the extension),
  // number of files kept and size limit (0: none).
  void configure(std::string path, int filesMax, std::uint64_t maxSize);
  const std::string& path() const noexcept { return m_path; }
  // Name of file n (n >= 1).
  std::string numberedName(int n) const;

  bool isOpen() const noexcept { return static_cast<bool>(m_file); }
  // Opens file 1 after rotating when none is open; header is written to a
  // new file. False (the record is dropped) when it cannot be opened.
  bool ensureOpen(std::string_view header);
  void write(std::string_view text);
  // After a record: flush when asked, close when the size limit is passed.
  void endRecord(bool flush);
  void close();

 private:
  struct FileCloser {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
  };
  void rotate();

  std::string m_path;
  int m_filesMax = 3;
  std::uint64_t m_maxSize = 0;
  bool m_renameFailureReported = false;
  bool m_openFailureReported = false;
  std::unique_ptr<std::FILE, FileCloser> m_file;
};

}  // namespace kr7
