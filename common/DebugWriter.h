#pragma once
// The debug-output writer of the discovery service, the locator library and
// the tray program: every line of a message gets the program's prefix
// ("KR7DVCIApp: ", "KR7DVCITray: " ...), a message whose last line has no
// newline gets one, and nothing is written while the output is switched off
// ("DebugView" 0). The lines go to the system debugger output, which
// serialises writers with its own lock.

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>

namespace kr7 {

class DebugWriter {
 public:
  DebugWriter() = default;
  explicit DebugWriter(std::string prefix, bool enabled = true) : m_prefix(std::move(prefix)), m_enabled(enabled) {}

  void setPrefix(std::string prefix);
  void setEnabled(bool enabled) noexcept { m_enabled.store(enabled); }
  bool enabled() const noexcept { return m_enabled.load(); }

  // Prefixed lines, only while enabled.
  void write(std::string_view text) const noexcept;
  void writef(const char* format, ...) const noexcept __attribute__((format(printf, 2, 3)));
  // Written whatever the switch says, without the prefix.
  static void writeRaw(std::string_view text) noexcept;
  static void writeRawf(const char* format, ...) noexcept __attribute__((format(printf, 1, 2)));

  // The prefixed form of a message (exposed for tests).
  static std::string format(std::string_view prefix, std::string_view text);

 private:
  mutable std::mutex m_lock;
  std::string m_prefix;
  std::atomic<bool> m_enabled{true};
};

}  // namespace kr7
