// kr7dvci-locate: the VCIs the locator library sees, for people.
//
//   kr7dvci-locate list [--json] [--wait SECONDS]
//   kr7dvci-locate lock SERIAL [--hold SECONDS]
//   kr7dvci-locate unlock SERIAL
//   kr7dvci-locate pair [HOSTNAME]
//   kr7dvci-locate is-paired
//
// Built only on the library's exports, as any application would use them.
// Bad input: one line on stderr and exit status 2.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "locate/KR7DVCILocate.h"

namespace {

constexpr char kUsage[] =
    "usage: kr7dvci-locate COMMAND [OPTIONS]\n"
    "\n"
    "Commands:\n"
    "  list [--json] [--wait SECONDS]  list the VCIs the locator sees (waits up to\n"
    "                                  SECONDS, default 10, for the first answer)\n"
    "  lock SERIAL [--hold SECONDS]    lock a VCI and hold the lock until Ctrl-C, the\n"
    "                                  line \"unlock\" on standard input, or SECONDS\n"
    "  unlock SERIAL                   a lock belongs to the process holding it: end\n"
    "                                  that \"lock\" command to unlock\n"
    "  pair [HOSTNAME]                 pair this host with the VCI in the docking station\n"
    "  is-paired                       whether this host is paired with its VCI\n"
    "  help                            this text\n"
    "\n"
    "Exit status: 0 success, 1 failure, 2 bad input.\n";

// Set by SIGINT or SIGTERM; fetchList and the hold loop in lock check it, so Ctrl-C ends a wait or
// a hold and lets the code that follows run.
volatile std::sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }

// Prints one line and exits with status 2; being noreturn lets main end with a call to it instead
// of a return.
[[noreturn]] void badInput(const std::string& message) {
  std::fprintf(stderr, "kr7dvci-locate: %s (see kr7dvci-locate help)\n", message.c_str());
  std::exit(2);
}

// The whole text must convert, and the value must lie in 0 to 86400: "30" gives 30, while "",
// "30s" and "90000" are rejected and leave seconds unchanged.
bool parseSeconds(const char* text, int& seconds) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (*text == '\0' || *end != '\0' || value < 0 || value > 86400) return false;
  seconds = static_cast<int>(value);
  return true;
}

// Accepts 1 to 7 ASCII digits, e.g. "0012345"; "12345678" and "12a" are refused.
bool validSerial(const char* text) {
  const size_t n = std::strlen(text);
  if (n == 0 || n > 7) return false;
  for (size_t i = 0; i < n; ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
}

// A small spinner on waits, only when a person watches.
class Spinner {
 public:
  // The spinner is only drawn when stdout is a terminal, so output sent to a pipe or file carries
  // no spinner characters.
  explicit Spinner(const char* what) : m_on(::isatty(STDOUT_FILENO) == 1), m_what(what) {}
  ~Spinner() { clear(); }
  // The carriage return redraws the same line each time, cycling through the four frame
  // characters.
  void tick() {
    if (!m_on) return;
    static const char kFrames[] = "|/-\\";
    std::printf("\r%c %s", kFrames[m_frame++ % 4], m_what);
    std::fflush(stdout);
  }
  // Overwrites the frame character, the space and the text with spaces, then returns to the line
  // start; it does nothing if no frame was drawn, and it resets the counter so that a second call
  // (e.g. from the destructor) is a no-op.
  void clear() {
    if (!m_on || m_frame == 0) return;
    std::printf("\r%*s\r", static_cast<int>(std::strlen(m_what) + 2), "");
    std::fflush(stdout);
    m_frame = 0;
  }

 private:
  bool m_on;
  const char* m_what;
  unsigned m_frame = 0;
};

// Copies a fixed-size char field up to its first NUL, or all N bytes when there is none, so the
// field need not be terminated.
template <size_t N>
std::string text(const char (&field)[N]) {
  return std::string(field, ::strnlen(field, N));
}

// Maps the third character of a status field to a connection name; characters with no mapping,
// including '?' for a short status, give "unknown".
const char* connectionName(char c) {
  switch (c) {
    case '1':
      return "wlan-ap";
    case '2':
      return "wlan-infrastructure";
    case '3':
      return "usb";
    case '4':
      return "ethernet";
    case '5':
      return "docking-station";
    case '7':
      return "bluetooth";
    case '8':
      return "umts";
    default:
      return "unknown";
  }
}

std::string jsonText(const std::string& value) {
  std::string out = "\"";
  for (const unsigned char c : value) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Pairs Initialize with Deinitialize for the scope of one command; ok() is true only when
// Initialize returned 1, and Deinitialize runs in either case.
struct Library {
  Library() { m_ok = Initialize() == 1; }
  ~Library() { Deinitialize(); }
  bool ok() const { return m_ok; }
  bool m_ok = false;
};

// Polls GetDeviceListEx every 250 ms until it returns 1 with at least one record, the wait expires
// or a signal arrives; with waitSeconds 0 there is exactly one attempt.
bool fetchList(int waitSeconds, uint32_t& count, KR7DeviceRecord*& records) {
  Spinner spinner("waiting for the discovery service");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(waitSeconds);
  for (;;) {
    count = 0;
    records = nullptr;
    if (GetDeviceListEx(&count, &records) == 1 && count > 0) return true;
    if (std::chrono::steady_clock::now() >= deadline || g_stop) return false;
    spinner.tick();
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

int list(bool json, int waitSeconds) {
  Library library;
  if (!library.ok()) {
    std::fprintf(stderr, "kr7dvci-locate: the locator library could not be initialised\n");
    return 1;
  }
  uint32_t count = 0;
  KR7DeviceRecord* records = nullptr;
  // The result is ignored: after a timeout this prints what the last attempt left, e.g. no VCIs,
  // and still returns 0.
  fetchList(waitSeconds, count, records);
  if (json) std::printf("[");
  for (uint32_t i = 0; i < count; ++i) {
    const KR7DeviceRecord& r = records[i];
    const std::string status = text(r.szStatus);
    const char* connection = connectionName(status.size() > 2 ? status[2] : '?');
    if (json) {
      // Every element after the first is preceded by a comma; each starts on a new line, and
      // locked is true when the status begins with '1'.
      std::printf(
          "%s\n  {\"serial\": %s, \"alias\": %s, \"ipv4\": %s, \"ipv6\": %s, \"status\": %s, "
          "\"connection\": \"%s\", \"locked\": %s, \"hostIpv4\": %s, \"hostAlias\": %s}",
          i ? "," : "", jsonText(text(r.szSerialNumber)).c_str(), jsonText(text(r.szAlias)).c_str(),
          jsonText(text(r.szAddrIPV4)).c_str(), jsonText(text(r.szAddrIPV6)).c_str(), jsonText(status).c_str(),
          connection, status.size() > 0 && status[0] == '1' ? "true" : "false",
          jsonText(text(r.szHostAddrIPV4)).c_str(), jsonText(text(r.szHostAlias)).c_str());
    } else {
      std::printf("%s  alias=%s  ipv4=%s  ipv6=%s  status=%s  connection=%s\n", text(r.szSerialNumber).c_str(),
                  text(r.szAlias).c_str(), text(r.szAddrIPV4).c_str(), text(r.szAddrIPV6).c_str(), status.c_str(),
                  connection);
    }
  }
  // A non-empty array closes on its own line; an empty one prints as "[]".
  if (json) std::printf("%s]\n", count ? "\n" : "");
  if (!json) std::printf("%u VCI(s)\n", count);
  return 0;
}

// A zero-timeout poll makes this a non-blocking check; it returns true only when a line starting
// with "unlock" is waiting on standard input.
bool unlockRequested() {
  pollfd p{STDIN_FILENO, POLLIN, 0};
  if (::poll(&p, 1, 0) != 1) return false;
  char line[64] = {};
  if (::fgets(line, sizeof line, stdin) == nullptr) return false;
  return std::string_view(line).substr(0, 6) == "unlock";
}

int lock(const char* serial, int holdSeconds) {
  Library library;
  if (!library.ok()) {
    std::fprintf(stderr, "kr7dvci-locate: the locator library could not be initialised\n");
    return 1;
  }
  uint32_t count = 0;
  KR7DeviceRecord* records = nullptr;
  // Gives the library up to 10 s to obtain a device list before LockDevice; the result is ignored,
  // so a missing VCI shows up as LockDevice's error code.
  fetchList(10, count, records);
  const int rc = LockDevice(serial);
  if (rc != KDT7302_SUCCESS) {
    char error[1024] = {};
    // The buffer size is passed in through length, which GetError may update.
    uint32_t length = sizeof error;
    GetError(error, &length);
    std::fprintf(stderr, "kr7dvci-locate: lock %s failed: %d %s\n", serial, rc,
                 rc == KDT7302_DEVICE_NOT_FOUND   ? "device not found"
                 : rc == KDT7302_DEVICE_IS_LOCKED ? "device is locked"
                                                  : error);
    return 1;
  }
  std::printf("locked %s\n", serial);
  std::fflush(stdout);
  Spinner spinner("holding the lock (Ctrl-C or \"unlock\" ends it)");
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(holdSeconds);
  // Ends on a signal, at hold expiry (never when holdSeconds is 0), or on an "unlock" line,
  // checking every 200 ms; UnlockDevice then runs on every one of these paths.
  while (!g_stop && (holdSeconds == 0 || std::chrono::steady_clock::now() < until) && !unlockRequested()) {
    spinner.tick();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  spinner.clear();
  const int unlocked = UnlockDevice(serial);
  std::printf(unlocked == 0 ? "unlocked %s\n" : "unlock %s failed\n", serial);
  return unlocked == 0 ? 0 : 1;
}

int pair(const std::string& host) {
  Library library;
  uint32_t count = 0;
  KR7DeviceRecord* records = nullptr;
  fetchList(10, count, records);
  // The host name was checked in main to have 1 to 39 characters, but the confirmation prints at
  // most its first 31.
  const int rc = BasePairDevice(host.c_str());
  if (rc == VVCI_SUCCESS) {
    std::printf("paired %s with the VCI in the docking station\n", host.substr(0, 31).c_str());
    return 0;
  }
  std::fprintf(stderr, "kr7dvci-locate: pairing failed: %d %s\n", rc,
               rc == VVCI_NO_DOCKED_DEVICE ? "no VCI in the docking station" : "error");
  return 1;
}

int isPaired() {
  Library library;
  const int rc = BaseIsPaired();
  // Indexed by BaseIsPaired's code: 0 is paired, and 2 and 3 map to empty strings; codes outside 0
  // to 7 print "error". Only code 0 gives exit status 0.
  static const char* const kTexts[] = {"paired",
                                       "error",
                                       "",
                                       "",
                                       "no pairing data on this host",
                                       "not paired",
                                       "no VCI found",
                                       "the paired VCI is not listed"};
  std::printf("%s\n", rc >= 0 && rc < 8 ? kTexts[rc] : "error");
  return rc == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Handlers are installed before any command runs, so Ctrl-C during a list wait or a lock hold
  // sets g_stop instead of killing the process with the lock still held.
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  std::signal(SIGPIPE, SIG_IGN);
  if (argc < 2) badInput("a command is needed");
  const std::string command = argv[1];
  std::vector<std::string> args(argv + 2, argv + argc);
  if (command == "help" || command == "--help" || command == "-h") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (command == "list") {
    bool json = false;
    int wait = 10;
    for (size_t i = 0; i < args.size(); ++i) {
      if (args[i] == "--json") {
        json = true;
      } else if (args[i] == "--wait" && i + 1 < args.size()) {
        if (!parseSeconds(args[++i].c_str(), wait)) badInput("--wait needs a number of seconds");
      } else {
        badInput("unknown option for list: " + args[i]);
      }
    }
    return list(json, wait);
  }
  if (command == "lock" || command == "unlock") {
    // Both commands need a valid serial number first; unlock then always exits with status 1,
    // because only the process that ran lock can release its lock.
    if (args.empty() || !validSerial(args[0].c_str())) badInput(command + " needs a serial number (1 to 7 digits)");
    if (command == "unlock") {
      if (args.size() != 1) badInput("unlock takes only a serial number");
      std::fprintf(stderr,
                   "kr7dvci-locate: a lock belongs to the process that holds it; end its \"lock\" "
                   "command (Ctrl-C or \"unlock\") to release it\n");
      return 1;
    }
    int hold = 0;
    // Options start at index 1 because args[0] is the serial number.
    for (size_t i = 1; i < args.size(); ++i) {
      if (args[i] == "--hold" && i + 1 < args.size()) {
        if (!parseSeconds(args[++i].c_str(), hold)) badInput("--hold needs a number of seconds");
      } else {
        badInput("unknown option for lock: " + args[i]);
      }
    }
    return lock(args[0].c_str(), hold);
  }
  if (command == "pair") {
    if (args.size() > 1) badInput("pair takes at most a host name");
    std::string host;
    if (!args.empty()) {
      host = args[0];
    } else {
      // Passing one byte less than the buffer size keeps the last byte zero, so the name stays
      // terminated even if gethostname truncates it.
      char name[256] = {};
      ::gethostname(name, sizeof name - 1);
      host = name;
    }
    // An empty or too long name, given or taken from gethostname, is refused before pairing.
    if (host.empty() || host.size() >= 40) badInput("the host name must have 1 to 39 characters");
    return pair(host);
  }
  if (command == "is-paired") {
    if (!args.empty()) badInput("is-paired takes no arguments");
    return isPaired();
  }
  // Any unrecognised command ends here with status 2; badInput never returns.
  badInput("unknown command: " + command);
}
