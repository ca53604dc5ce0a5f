/*
 * Formats messages printf-style and passes them to platform::debugOutput as prefixed lines. The
 * prefix is read under m_lock and the on/off switch is atomic, so several threads can share one
 * writer. Every writing method swallows exceptions from formatting or output, which keeps it
 * noexcept.
 */
#include "common/DebugWriter.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

#include "platform/DebugOutput.h"

namespace kr7 {
namespace {

// Tries a 512-byte stack buffer first, through a copy, because vsnprintf consumes the va_list. A
// 600-character result (n = 600) is formatted again with the original list into a 601-byte buffer.
// A negative n gives an empty string.
std::string vformat(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  char small[512];
  const int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return {};
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::vector<char> big(static_cast<size_t>(n) + 1);
  std::vsnprintf(big.data(), big.size(), format, args);
  return std::string(big.data(), static_cast<size_t>(n));
}

}  // namespace

void DebugWriter::setPrefix(std::string prefix) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_prefix = std::move(prefix);
}

// Each line gets the prefix and a newline, so "a\nb" becomes "Pa\nPb\n". A trailing newline adds
// no empty line, because pos then equals the size. Empty text still gives one prefixed line.
std::string DebugWriter::format(std::string_view prefix, std::string_view text) {
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t nl = text.find('\n', pos);
    const size_t end = nl == std::string_view::npos ? text.size() : nl;
    out += prefix;
    out += text.substr(pos, end - pos);
    out += '\n';
    pos = end + 1;
  }
  if (text.empty()) {
    out += prefix;
    out += '\n';
  }
  return out;
}

void DebugWriter::write(std::string_view text) const noexcept {
  if (!m_enabled.load()) return;
  try {
    std::string prefix;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      // The prefix is copied under the lock so that the output call runs without holding it.
      prefix = m_prefix;
    }
    platform::debugOutput(format(prefix, text));
  } catch (...) {
  }
}

void DebugWriter::writef(const char* format, ...) const noexcept {
  // Checked before formatting, so a disabled writer never builds the text; write checks the switch
  // again.
  if (!m_enabled.load()) return;
  try {
    va_list args;
    va_start(args, format);
    const std::string text = vformat(format, args);
    va_end(args);
    write(text);
  } catch (...) {
  }
}

void DebugWriter::writeRaw(std::string_view text) noexcept {
  try {
    platform::debugOutput(format("", text));
  } catch (...) {
  }
}

void DebugWriter::writeRawf(const char* format, ...) noexcept {
  try {
    va_list args;
    va_start(args, format);
    const std::string text = vformat(format, args);
    va_end(args);
    writeRaw(text);
  } catch (...) {
  }
}

}  // namespace kr7
