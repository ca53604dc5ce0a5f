/*
 * Writes pductl's output and tracks Ctrl-C. In text mode Report prints each line at once; in JSON
 * mode it fills one document that finish prints at the end, unless emitLine has switched it to one
 * JSON line per event, after which finish adds only an error line. The signal handler only sets a
 * flag, and wait loops read it through interrupted(). Each Progress object starts its own spinner
 * thread, but only when setEnabled allowed it; the spinner draws after 500 ms and clears its line
 * when the object is destroyed.
 */
#include "tools/pductl/Report.h"

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>

namespace kr7::pductl {

namespace {

// Written from the signal handler, so it is a volatile sig_atomic_t and the handler does nothing
// but store into it.
volatile std::sig_atomic_t g_interrupted = 0;
std::atomic<bool> g_progressEnabled{false};

void onInterrupt(int) { g_interrupted = 1; }

constexpr auto kProgressDelay = std::chrono::milliseconds(500);
constexpr auto kProgressTick = std::chrono::milliseconds(100);

}  // namespace

void Report::line(const std::string& text) const {
  if (m_json) return;
  std::fputs(text.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The error goes to stderr in both modes; in text mode nothing else is printed.
void Report::finish(int exitCode, const std::string& error) {
  if (!error.empty()) std::fprintf(stderr, "pductl: %s\n", error.c_str());
  if (!m_json) return;
  if (!error.empty()) {
    m_doc["error"] = error;
    m_doc["exitCode"] = exitCode;
  }
  if (m_streaming) {
    if (!error.empty()) emitLine({{"error", error}, {"exitCode", exitCode}});
    return;
  }
  // error_handler_t::replace puts a replacement character in place of invalid UTF-8 in strings, so
  // dumping never throws on odd ECU text.
  const std::string text = m_doc.dump(2, ' ', false, Json::error_handler_t::replace);
  std::fputs(text.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void Report::emitLine(const Json& j) {
  m_streaming = true;
  const std::string text = j.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::fputs(text.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

bool interrupted() { return g_interrupted != 0; }

void installInterruptHandler() {
  struct sigaction sa {};
  sa.sa_handler = onInterrupt;
  sigemptyset(&sa.sa_mask);
  // No SA_RESTART: a blocking call returns and the loop sees the flag. A
  // second Ctrl-C ends the program the usual way.
  sa.sa_flags = SA_RESETHAND;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
}

void Progress::setEnabled(bool enabled) {
  // Requiring both streams to be terminals keeps the spinner's carriage returns out of piped or
  // redirected output.
  g_progressEnabled = enabled && ::isatty(STDOUT_FILENO) == 1 && ::isatty(STDERR_FILENO) == 1;
}

Progress::Progress(std::string label) : m_label(std::move(label)) {
  if (g_progressEnabled) m_thread = std::thread([this] { run(); });
}

Progress::~Progress() {
  // A Progress built while disabled has no thread, so there is nothing to stop.
  if (!m_thread.joinable()) return;
  {
    std::lock_guard lock(m_mutex);
    m_stop = true;
  }
  m_cv.notify_all();
  m_thread.join();
}

void Progress::run() {
  static const char kFrames[] = {'|', '/', '-', '\\'};
  const auto start = std::chrono::steady_clock::now();
  std::unique_lock lock(m_mutex);
  // With a predicate, wait_for returns true when m_stop was set within 500 ms, so waits shorter
  // than that draw nothing.
  if (m_cv.wait_for(lock, kProgressDelay, [this] { return m_stop; })) return;
  for (unsigned frame = 0; !m_stop; ++frame) {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The frame cycles through the four characters, e.g. frame 5 gives 5 % 4 = 1, which is '/'.
    std::fprintf(stderr, "\r%c %s %.1f s ", kFrames[frame % sizeof kFrames], m_label.c_str(), seconds);
    std::fflush(stderr);
    m_cv.wait_for(lock, kProgressTick, [this] { return m_stop; });
  }
  // Carriage return plus the erase-to-end-of-line sequence removes the spinner text.
  std::fprintf(stderr, "\r\033[K");
  std::fflush(stderr);
}

}  // namespace kr7::pductl
