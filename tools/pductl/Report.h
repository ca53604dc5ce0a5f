// What pductl prints: text lines for people as they happen, or one JSON
// document at the end for scripts; the exit codes; the spinner on waits
// longer than half a second; the Ctrl-C flag.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace kr7::pductl {

using Json = nlohmann::ordered_json;

// Exit codes, the same for every command.
enum ExitCode : int {
  kExitOk = 0,
  kExitNegative = 1,      // an ECU answered with a negative response
  kExitBadInput = 2,      // bad arguments, unknown names, values out of range, no module
  kExitTimeout = 3,       // no answer within the limit
  kExitError = 4,         // the library or the communication failed
  kExitInterrupted = 130  // Ctrl-C
};

// Ends a command with an exit code and a one-line message.
class Failure : public std::runtime_error {
 public:
  Failure(int exitCode, const std::string& message) : std::runtime_error(message), m_exitCode(exitCode) {}
  int exitCode() const { return m_exitCode; }

 private:
  int m_exitCode;
};

class Report {
 public:
  explicit Report(bool json) : m_json(json) {}
  bool json() const { return m_json; }
  // A line for people (text mode only).
  void line(const std::string& text) const;
  // The JSON document filled by the command; printed by finish().
  Json& doc() { return m_doc; }
  // Prints the document (JSON mode); an error adds "error" and "exitCode".
  void finish(int exitCode, const std::string& error);
  // One JSON line at once (for --watch); from then on finish() prints
  // only an error, as one more line.
  void emitLine(const Json& j);

 private:
  bool m_json;
  bool m_streaming = false;
  Json m_doc = Json::object();
};

// Set by SIGINT/SIGTERM; every wait loop looks at it.
bool interrupted();
void installInterruptHandler();

// A spinner on stderr once a wait passes half a second; nothing when off.
class Progress {
 public:
  static void setEnabled(bool enabled);  // also needs stdout and stderr to be terminals
  explicit Progress(std::string label);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

 private:
  void run();

  std::string m_label;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_stop = false;
  std::thread m_thread;
};

}  // namespace kr7::pductl
