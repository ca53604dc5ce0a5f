#pragma once
// Named events shared between processes, kept in <root>/run/kr7dvci/event/
// NAME/: a state file (manual or automatic reset, signalled or not) under an
// flock, and one datagram socket per waiting thread. set() marks the event
// signalled and wakes the waiters; pulse() wakes the threads waiting at that
// moment and leaves the event non-signalled; an automatic-reset event lets one
// waiter through per set(). "Global\" and "Local\" prefixes name the same
// event as the bare name. The event stays in existence until remove().

#include <string>

namespace kr7::platform {

class NamedEvent {
 public:
  NamedEvent() noexcept = default;
  ~NamedEvent() = default;
  NamedEvent(const NamedEvent&) = delete;
  NamedEvent& operator=(const NamedEvent&) = delete;
  NamedEvent(NamedEvent&& other) noexcept = default;
  NamedEvent& operator=(NamedEvent&& other) noexcept = default;

  // Creates the event, or opens it when it exists (then the arguments are
  // ignored and `alreadyExisted` is set). Returns 0 or an errno value.
  int create(const std::string& name, bool manualReset, bool initialState, bool* alreadyExisted = nullptr) noexcept;
  // Opens an existing event; ENOENT when there is none.
  int open(const std::string& name) noexcept;
  static bool exists(const std::string& name) noexcept;
  // Deletes the event's folder (waiting threads time out).
  static void remove(const std::string& name) noexcept;

  int set() noexcept;
  int reset() noexcept;
  int pulse() noexcept;
  // True when the event was signalled (or pulsed) within timeoutMs.
  bool wait(int timeoutMs) noexcept;
  // The current state, without consuming an automatic-reset signal.
  bool isSet() const noexcept;

  void close() noexcept { m_dir.clear(); }
  bool isOpen() const noexcept { return !m_dir.empty(); }

  // The folder name for an event name ("Global\X" -> "X"); empty when invalid.
  static std::string fileNameFor(const std::string& name);

 private:
  std::string m_dir;
};

}  // namespace kr7::platform
