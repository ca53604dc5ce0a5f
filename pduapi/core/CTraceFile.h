// CTraceFile: one rotating text trace (the CAN or the K-Line trace).
//
// The file is opened by the first record: the numbered files move one number
// up (the oldest goes), and number 1 is created new, with the log files'
// rights (0640). An existing name is never opened for writing from the
// start: when a file 1 is still there (a rename failed), the trace appends to
// it. The stream is buffered; flush() follows the log's flush switch and the
// size limit closes the file, so the next record opens a new one.
//
// Traces under a fixed name (the DoIP captures) use the static helpers: an
// earlier file is moved aside to a free number before a new one is opened.
//
// Not thread-safe: the trace writer serialises every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

namespace kr7 {

class CTraceFile {
 public:
  static constexpr unsigned kFileMode = 0640;

  struct FileCloser {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
  };
  // The one owner of an open stream: closed once, when it goes.
  using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

  CTraceFile() = default;
  CTraceFile(const CTraceFile&) = delete;
  CTraceFile& operator=(const CTraceFile&) = delete;

  // Path of the trace (its numbered names carry "_n" before the extension),
  // number of files kept and size limit (0: none).
  void configure(std::string path, int filesMax, std::uint64_t maxSize);
  const std::string& path() const noexcept { return m_path; }
  // Name of file n (n >= 1).
  std::string numberedName(int n) const { return numberedName(m_path, n); }
  // "<dir><base>_<n><ext>" for the path "<dir><base><ext>".
  static std::string numberedName(const std::string& path, int n);
  // Moves an existing file at path aside to the first free numbered name, so
  // a trace that starts anew under a fixed name keeps the earlier one. True
  // when nothing is in the way any more.
  static bool moveAside(const std::string& path);
  // Creates name with the trace rights (and its folder when missing), never
  // following a link; an existing file is appended to, never emptied. Empty
  // with errno on failure.
  static FilePtr openForWriting(const std::string& name);

  bool isOpen() const noexcept { return static_cast<bool>(m_file); }
  // Opens file 1 after rotating when none is open; header is written to a
  // new file. False (the record is dropped) when it cannot be opened.
  bool ensureOpen(std::string_view header);
  void write(std::string_view text);
  void write(const void* data, std::size_t size) { write(std::string_view(static_cast<const char*>(data), size)); }
  void flush();
  // After a record: flush when asked, close when the size limit is passed.
  void endRecord(bool flush);
  void close();

 private:
  void rotate();

  std::string m_path;
  int m_filesMax = 3;
  std::uint64_t m_maxSize = 0;
  bool m_renameFailureReported = false;
  bool m_openFailureReported = false;
  FilePtr m_file;
  std::uint64_t m_size = 0;  // of the open file, counted as written (no seek per record)
};

}  // namespace kr7
