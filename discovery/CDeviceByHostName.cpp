/*
 * Queries statically configured devices over TCP from a background thread. run() reads the
 * settings and, while m_run holds, calls pass(), which rereads the static devices file, starts one
 * query thread per usable host 30 ms apart and joins them all. Each query resolves the host, sends
 * one status query and parses the replies; query() stores each record in m_responses with the
 * static lifetime and its items in m_items under the record's serial number. stop() clears m_run
 * under m_waitLock and notifies m_wake, so sleepTicks returns early and both loops end.
 */
#include "discovery/CDeviceByHostName.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <uuid/uuid.h>
#include "platform/UniqueFd.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "discovery/ServiceOutput.h"

namespace kr7::discovery {
namespace {

// Stripping '\r' as well lets CRLF files parse, since getline removes only the '\n'.
std::string trim(std::string_view s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
  return std::string(s.substr(b, e - b));
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

struct ShutdownOnExit {
  int fd;
  ~ShutdownOnExit() { ::shutdown(fd, SHUT_RDWR); }
};

// An interrupted poll is restarted with the full timeout. Error or hangup also counts as ready, so
// the following connect check, send or recv reports the failure; a timeout gives false.
bool waitFor(int fd, short events, int timeoutMs) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int r = ::poll(&p, 1, timeoutMs);
    if (r < 0 && errno == EINTR) continue;
    return r > 0 && (p.revents & (events | POLLERR | POLLHUP));
  }
}

std::string makeQueryId() {
  uuid_t id;
  uuid_generate(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

// A numeric ipAddress is used when present; otherwise hostName is looked up as IPv4 and the first
// result is copied, with the port set by the service "7302".
bool resolve(const StaticDevice& device, sockaddr_in& out) {
  out = sockaddr_in{};
  out.sin_family = AF_INET;
  out.sin_port = htons(kDiscoveryPort);
  if (!device.ipAddress.empty() && inet_pton(AF_INET, device.ipAddress.c_str(), &out.sin_addr) == 1) return true;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  if (getaddrinfo(device.hostName.c_str(), "7302", &hints, &result) != 0 || result == nullptr) return false;
  std::memcpy(&out, result->ai_addr, sizeof out);
  freeaddrinfo(result);
  return true;
}

}  // namespace

std::vector<StaticDevice> parseStaticDevices(std::string_view text) {
  std::vector<StaticDevice> out;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    const std::string t = trim(line);
    if (t.empty() || t[0] == ';') continue;
    if (t[0] == '[') {
      const size_t close = t.find(']');
      if (close == std::string::npos) continue;
      out.push_back(StaticDevice{t.substr(1, close - 1), {}});
      continue;
    }
    if (out.empty()) continue;
    const size_t eq = t.find('=');
    if (eq == std::string::npos) continue;
    if (equalsNoCase(trim(t.substr(0, eq)), "IpAddress") && out.back().ipAddress.empty()) {
      out.back().ipAddress = trim(t.substr(eq + 1));
    }
  }
  return out;
}

std::vector<ParsedAnswer> queryStaticDevice(const StaticDevice& device, std::string* usedAddress) {
  std::vector<ParsedAnswer> answers;
  const std::string queryId = makeQueryId();
  sockaddr_in target{};
  if (!resolve(device, target)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return answers;
  }
  char addrText[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &target.sin_addr, addrText, sizeof addrText);
  if (usedAddress) *usedAddress = addrText;
  // A non-blocking socket lets connect, send and recv each be bounded by waitFor.
  const platform::UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s) return answers;
  // Both directions end before the close, whichever way this function leaves.
  const ShutdownOnExit shutdownFirst{s.get()};
  if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
    // A pending connect gets up to 1 s to become writable; SO_ERROR then gives its outcome.
    if (errno != EINPROGRESS || !waitFor(s.get(), POLLOUT, 1000)) return answers;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return answers;
  }
  const auto query = buildStatusQuery(queryId);
  bool sent = false;
  // Up to three tries, 10 ms apart, each waiting up to 1 s for room; the query counts as sent only
  // when all 175 bytes go out in one call.
  for (int attempt = 0; attempt < 3 && !sent; ++attempt) {
    if (attempt) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!waitFor(s.get(), POLLOUT, 1000)) continue;
    sent = ::send(s.get(), query.data(), query.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(query.size());
  }
  if (!sent) return answers;
  // Read steps: up to 1500 bytes after any carried-over bytes, up to 3 attempts each.
  std::vector<uint8_t> buffer;
  // At most 16 steps; a step that gets no new bytes ends the reading with the answers parsed so
  // far.
  for (int step = 0; step < 16; ++step) {
    bool progressed = false;
    bool closed = false;
    for (int attempt = 0; attempt < 3 && !progressed; ++attempt) {
      if (attempt) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (!waitFor(s.get(), POLLIN, 1000)) continue;
      uint8_t chunk[kMaxDatagramSize];
      const ssize_t n = ::recv(s.get(), chunk, sizeof chunk, 0);
      if (n == 0) {
        closed = true;
        break;
      }
      if (n < 0) continue;
      buffer.insert(buffer.end(), chunk, chunk + n);
      progressed = true;
    }
    if (!progressed && (closed || buffer.empty())) return answers;
    if (!progressed) return answers;  // "retry": the reading ends
    // Complete replies are taken off the front one after another; NeedMore keeps a partial reply
    // for the next step, and BadAnswer discards everything buffered but lets reading go on.
    for (;;) {
      ParsedAnswer answer;
      size_t consumed = 0;
      std::string why;
      const StatusReplyResult r = parseStatusReply(buffer.data(), buffer.size(), answer, consumed, &why);
      if (r == StatusReplyResult::NeedMore) break;
      if (r == StatusReplyResult::BadAnswer) {
        serviceDebug().writef("DeviceByHostName: answer of %s dropped: %s", device.hostName.c_str(), why.c_str());
        buffer.clear();
        break;
      }
      answers.push_back(std::move(answer));
      buffer.erase(buffer.begin(), buffer.begin() + static_cast<long>(consumed));
      // A buffer emptied exactly at a reply boundary ends the query, so a single reply normally
      // finishes it without waiting further.
      if (buffer.empty()) return answers;  // "done"
    }
    // More than 6000 carried-over bytes without a complete reply end the reading.
    if (buffer.size() > 4 * kMaxDatagramSize) return answers;
  }
  return answers;
}

// Calling start again while the thread exists does nothing; m_run is set before the thread starts
// so run's loop sees it, and is cleared again if the thread cannot be created.
bool CDeviceByHostName::start() {
  if (m_thread.joinable()) return true;
  try {
    m_run = true;
    m_thread = std::thread(&CDeviceByHostName::run, this);
    return true;
  } catch (...) {
    m_run = false;
    return false;
  }
}

// Clearing m_run under m_waitLock means a thread in sleepTicks cannot miss the notify between
// checking the predicate and waiting.
void CDeviceByHostName::stop() {
  {
    std::lock_guard<std::mutex> lock(m_waitLock);
    m_run = false;
  }
  m_wake.notify_all();
  if (m_thread.joinable()) m_thread.join();
}

// One tick is 10 ms. Returns true when the full time passed with m_run still set, false as soon as
// stop clears it; 3 ticks wait 30 ms.
bool CDeviceByHostName::sleepTicks(unsigned ticks) {
  std::unique_lock<std::mutex> lock(m_waitLock);
  return !m_wake.wait_for(lock, std::chrono::milliseconds(10 * ticks), [this] { return !m_run.load(); });
}

void CDeviceByHostName::query(StaticDevice device, uint32_t lifetime) {
  std::string used;
  for (auto& answer : queryStaticDevice(device, &used)) {
    DeviceRecord& r = answer.record;
    // When the third status character is kConnUmts, the record's IPv4 address becomes the address
    // this query connected to and its IPv6 address is emptied.
    if (r.szStatus[2] == kConnUmts) {
      setField(r.szAddrIPV4, used);
      setField(r.szAddrIPV6, "");
    }
    m_responses.add(r, lifetime);
    // Items are stored only when the record gives a non-zero item offset, keyed by
    // serialNumberValue of that record.
    if (r.dwItemOffset != 0) {
      const uint32_t serial = serialNumberValue(r);
      for (const auto& item : answer.items) m_items.add(serial, item);
    }
  }
}

// The file is reread on each pass, so edits take effect on the next pass; a file that cannot be
// read gives empty text and no devices.
void CDeviceByHostName::pass(const DiscoverySettings& settings) {
  std::string text;
  {
    std::ifstream in(settings.staticDevicesFile, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    text = s.str();
  }
  std::vector<std::thread> threads;
  size_t started = 0;
  for (const auto& device : parseStaticDevices(text)) {
    if (!m_run.load()) break;
    if (device.hostName.size() > kMaxHostNameLength) {
      serviceDebug().writef(
          "DeviceByHostName: ERROR : hostname with size more than %u characters - ignore (is=%d name:%s)\n",
          unsigned(kMaxHostNameLength), int(device.hostName.size()), device.hostName.c_str());
      continue;
    }
    // Because of the short-circuit, only named devices advance `started`; every named device after
    // the first kMaxStaticDevices is skipped. A thread that cannot be created is skipped without a
    // message.
    if (device.hostName.empty() || ++started > kMaxStaticDevices) continue;
    try {
      threads.emplace_back(&CDeviceByHostName::query, this, device, settings.timeResponseValidStatic);
    } catch (...) {
    }
    // The result is not checked; a stop is seen by the m_run test at the top of the loop, and the
    // threads already started are still joined.
    sleepTicks(3);
  }
  for (auto& t : threads) t.join();
}

void CDeviceByHostName::run() {
  DiscoverySettings settings;
  readDiscoverySettings(settings);
  // A file name shorter than 8 characters ends the thread at once with a warning; an empty file
  // only logs a note and the loop still runs.
  if (settings.staticDevicesFile.size() < 8) {
    serviceDebug().writef("DeviceByHostName: Warning : static devices ini file not accessible (name:%s)\n",
                          settings.staticDevicesFile.c_str());
    return;
  }
  {
    std::ifstream in(settings.staticDevicesFile, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    if (parseStaticDevices(s.str()).empty()) {
      serviceDebug().writef("DeviceByHostName: Info : static devices ini file has no entry (name:%s)\n",
                            settings.staticDevicesFile.c_str());
    }
  }
  // The gap setting becomes 10 ms ticks, at least 10: 5000 gives 500 ticks (5 s), 50 gives 5,
  // raised to 10 (100 ms).
  unsigned gap = settings.timeRequestGapStatic / 10;
  if (gap < 10) gap = 10;
  while (m_run.load()) {
    pass(settings);
    if (!sleepTicks(gap)) break;
  }
}

}  // namespace kr7::discovery
