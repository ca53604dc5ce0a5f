/*
 * Creates, rotates and writes the numbered trace files. ensureOpen shifts the numbered files up
 * through rotate, opens number 1 with openForWriting and writes the header. write counts every
 * byte it hands to the stream, and endRecord closes the file once that count passes the limit, so
 * the next ensureOpen starts the next file. moveAside and openForWriting also serve callers that
 * keep a fixed name.
 */
#include "pduapi/core/CTraceFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "pduapi/core/CLog.h"
#include "platform/SystemError.h"
#include "platform/UniqueFd.h"

namespace kr7 {

CTraceFile::FilePtr CTraceFile::openForWriting(const std::string& name) {
  constexpr int kCommon = O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY;
  std::error_code ec;
  const std::filesystem::path parent = std::filesystem::path(name).parent_path();
  // The error code is ignored: a folder that could not be made shows up as a failing open below.
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);
  bool appended = false;
  platform::UniqueFd fd(::open(name.c_str(), kCommon | O_CREAT | O_EXCL, kFileMode));
  if (!fd && errno == EEXIST) {
    // Still there (a rename failed): go on after its end, never from the start.
    fd.reset(::open(name.c_str(), kCommon | O_APPEND));
    appended = true;
  }
  if (!fd) return nullptr;
  // The descriptor is released only when fdopen succeeded, so on failure fd keeps it.
  FilePtr f(::fdopen(fd.get(), appended ? "a" : "w"));
  if (f) fd.release();
  return f;
}

bool CTraceFile::moveAside(const std::string& path) {
  if (::access(path.c_str(), F_OK) != 0) return true;
  // Bounded: a folder with this many earlier traces gets its newest appended to.
  constexpr int kMaxNumber = 10000;
  // Takes the first free number: with t_1.log and t_2.log present, t.log is renamed t_3.log.
  for (int n = 1; n <= kMaxNumber; ++n) {
    const std::string to = numberedName(path, n);
    if (::access(to.c_str(), F_OK) == 0) continue;
    if (::rename(path.c_str(), to.c_str()) == 0) return true;
    const int err = errno;
    KLOG_ERROR("renaming of log file '%s' to '%s' failed: %d(%s)", printableText(path).c_str(),
               printableText(to).c_str(), err, platform::systemErrorText(err).c_str());
    return false;
  }
  return false;
}

void CTraceFile::configure(std::string path, int filesMax, std::uint64_t maxSize) {
  m_path = std::move(path);
  // A count below 1 becomes 1, so rotate then only removes file 1 before it is opened anew.
  m_filesMax = filesMax < 1 ? 1 : filesMax;
  m_maxSize = maxSize;
}

std::string CTraceFile::numberedName(const std::string& path, int n) {
  const std::size_t slash = path.rfind('/');
  const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
  const std::size_t dot = path.rfind('.');
  const std::string suffix = "_" + std::to_string(n);
  // A dot only counts inside the last path element after its first character: "/a.d/trace" gives
  // "/a.d/trace_2", and "/a/t.log" gives "/a/t_2.log".
  if (dot == std::string::npos || dot <= start) return path + suffix;
  return path.substr(0, dot) + suffix + path.substr(dot);
}

void CTraceFile::rotate() {
  ::unlink(numberedName(m_filesMax).c_str());
  for (int k = m_filesMax - 1; k >= 1; --k) {
    const std::string from = numberedName(k);
    const std::string to = numberedName(k + 1);
    if (::rename(from.c_str(), to.c_str()) == 0) continue;
    const int err = errno;
    if (err == EACCES || err == EPERM || err == EINVAL || err == ENAMETOOLONG) {
      // Reported once; the flag clears only after a shift that runs to its end.
      if (!m_renameFailureReported)
        KLOG_ERROR("renaming of log file '%s' to '%s' failed", printableText(from).c_str(), printableText(to).c_str());
      m_renameFailureReported = true;
      return;
    }
  }
  m_renameFailureReported = false;
}

bool CTraceFile::ensureOpen(std::string_view header) {
  if (m_file) return true;
  if (m_path.empty()) return false;
  rotate();
  const std::string name = numberedName(1);
  m_file = openForWriting(name);
  if (!m_file) {
    if (!m_openFailureReported)
      KLOG_SYSERR(LogLevel::Error, errno, "trace file '%s' cannot be opened", printableText(name).c_str());
    m_openFailureReported = true;
    return false;
  }
  m_openFailureReported = false;
  // A file appended to counts from its end.
  struct stat st {};
  // m_size starts at the size already on disk, so an appended file reaches the limit sooner.
  m_size = ::fstat(::fileno(m_file.get()), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  write(header);
  return true;
}

void CTraceFile::write(std::string_view text) {
  if (m_file && !text.empty()) m_size += std::fwrite(text.data(), 1, text.size(), m_file.get());
}

void CTraceFile::flush() {
  if (m_file) std::fflush(m_file.get());
}

void CTraceFile::endRecord(bool flush) {
  if (!m_file) return;
  if (flush) std::fflush(m_file.get());
  // With a limit of 1000 and 1001 bytes counted, the file closes after this record, so a file can
  // exceed the limit by up to one record.
  if (m_maxSize != 0 && m_size > m_maxSize) close();
}

void CTraceFile::close() { m_file.reset(); }

}  // namespace kr7
