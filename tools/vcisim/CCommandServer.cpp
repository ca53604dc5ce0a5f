/*
 * Serves the simulated VCI's command port: serve collects each connection's bytes, cuts them into
 * fixed-size messages and passes each to answer, which picks a reply by command word, either from
 * the lock handlers or as an inventory, WLAN, clock or status reply. The lock state (holder SID,
 * lock time, grant time and last life sign) is shared by the connection threads and the watchdog
 * thread under m_mutex. m_wake only serves to wake the watchdog early at shutdown. start must
 * succeed before the watchdog runs, and shutdown sets m_stopping under the mutex and joins it.
 */
#include "tools/vcisim/CCommandServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "tools/vcisim/CSimLog.h"

namespace kr7::vcisim {

namespace {

// The command word with the answer and refusal bits cleared, used to rebuild a refusal from an
// incoming word.
constexpr uint32_t kCommandMask = ~(kVciAnswerFlag | kRefusedFlag);
// How often the watchdog looks at the lock's age.
constexpr auto kWatchdogStep = std::chrono::milliseconds(20);

std::vector<uint8_t> toVector(const VciCommandBytes& bytes) { return {bytes.begin(), bytes.end()}; }

// A grant carries parameter 0 and the command word with only the answer bit added.
std::vector<uint8_t> granted(uint32_t command, std::string_view text = {}) {
  return toVector(encodeVciCommand(command | kVciAnswerFlag, 0, text));
}

std::vector<uint8_t> refused(uint32_t command, uint32_t code, std::string_view text) {
  return toVector(encodeVciCommand((command & kCommandMask) | kVciAnswerFlag | kRefusedFlag, code, text));
}

// Milliseconds elapsed since t, truncated to whole milliseconds.
long long msSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

// The local IPv4 address this connection arrived on, passed to the status reply maker; stays an
// empty string if getsockname fails, since text starts zeroed.
std::string ownAddressOf(int fd) {
  sockaddr_in local{};
  socklen_t len = sizeof local;
  char text[INET_ADDRSTRLEN] = {};
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0)
    inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
  return text;
}

}  // namespace

// Shutting down here joins the watchdog before the members it uses are destroyed; destroying a
// joinable std::thread would call std::terminate.
CCommandServer::~CCommandServer() { shutdown(); }

bool CCommandServer::start(const CommandServerConfig& config, StatusReplyMaker statusReply, std::string& error) {
  m_config = config;
  m_statusReply = std::move(statusReply);
  // The watchdog is only started once listening succeeded, so a failed start leaves no thread to
  // join.
  if (!listen(config.bindAddress, config.port, error)) return false;
  m_watchdog = std::thread(&CCommandServer::watchdog, this);
  m_log.writef("cmd listening %s:%u", bindAddress().c_str(), port());
  return true;
}

void CCommandServer::shutdown() {
  stop();
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Setting the flag under the mutex means the watchdog cannot miss it between its check and its
    // wait; the notify then wakes it at once instead of after up to 20 ms.
    m_stopping = true;
  }
  m_wake.notify_all();
  if (m_watchdog.joinable()) m_watchdog.join();
}

// Takes m_mutex itself, so callers such as the DeviceStatus case must not already hold it.
bool CCommandServer::locked() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return !m_holder.empty();
}

std::string CCommandServer::holder() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_holder;
}

void CCommandServer::serve(int fd, const std::string& peer) {
  m_log.writef("cmd connect %s", peer.c_str());
  // Looked up once per connection; every status reply on it uses this address.
  const std::string own = ownAddressOf(fd);
  std::vector<uint8_t> pending;
  uint8_t buf[1024];
  for (;;) {
    const ssize_t n = receive(fd, buf, sizeof buf, m_config.idleTimeoutMs);
    // Zero or negative from receive ends the connection, which includes the peer closing it.
    if (n <= 0) break;
    pending.insert(pending.end(), buf, buf + n);
    bool bad = false;
    // Messages may come split or several at once: answer each whole one.
    while (pending.size() >= kVciCommandSize) {
      VciCommandMessage message;
      std::string why;
      // A message that does not decode ends the connection, and the bytes still buffered are
      // dropped with it.
      if (!decodeVciCommand(pending.data(), pending.size(), message, &why)) {
        m_log.writef("cmd bad message %s", why.c_str());
        bad = true;
        break;
      }
      pending.erase(pending.begin(), pending.begin() + kVciCommandSize);
      const std::vector<uint8_t> reply = answer(message, own);
      // An empty reply sends nothing; a failed send ends the connection after this pass.
      if (!reply.empty() && !sendAll(fd, reply.data(), reply.size())) bad = true;
    }
    if (bad) break;
  }
  m_log.writef("cmd close %s", peer.c_str());
}

std::vector<uint8_t> CCommandServer::answer(const VciCommandMessage& message, const std::string& ownIpv4) {
  std::string what, sid;
  const std::string text = message.text();
  // Text that does not split into its parts gives an empty SID, which a lock request always
  // refuses.
  if (!splitVciSessionText(text, what, sid)) sid.clear();
  switch (message.command) {
    case static_cast<uint32_t>(VciCommand::LockRequest):
      return lockRequest(sid, message.parameter);
    case static_cast<uint32_t>(VciCommand::LockRelease):
      return lockRelease(sid);
    case static_cast<uint32_t>(VciCommand::LockSign):
      return lockSign(sid, message.parameter);
    case static_cast<uint32_t>(VciCommand::RequestModules):
      m_log.writef("cmd MODULES sid=%s", sid.c_str());
      return granted(message.command, "IMAGE=" + m_config.imageVersion + "&KR7DVCI-APP=" + m_config.appVersion);
    case static_cast<uint32_t>(VciCommand::WlanInfo):
      m_log.writef("cmd WLAN INFO sid=%s", sid.c_str());
      return toVector(encodeVciWlanInfo(vciAnswerCode(VciCommand::WlanInfo), m_config.wlanInfo));
    case static_cast<uint32_t>(VciCommand::SetClock):
      m_log.writef("cmd CLOCK t=%u", vciClockSeconds(message));
      return granted(message.command);
    case static_cast<uint32_t>(VciCommand::DeviceStatus): {
      m_log.writef("cmd STATUS sid=%s", sid.c_str());
      // The lock state is read here before the maker runs; an empty result from the maker, or no
      // maker at all, turns into a refusal.
      std::vector<uint8_t> reply = m_statusReply ? m_statusReply(ownIpv4, locked()) : std::vector<uint8_t>{};
      if (reply.empty()) return refused(message.command, kRefusedUnknown, "NO STATUS");
      return reply;
    }
    default:
      m_log.writef("cmd unknown command %u", message.command);
      return refused(message.command, kRefusedUnknown, "UNKNOWN COMMAND");
  }
}

std::vector<uint8_t> CCommandServer::lockRequest(const std::string& sid, uint32_t parameter) {
  const uint32_t command = static_cast<uint32_t>(VciCommand::LockRequest);
  std::lock_guard<std::mutex> lock(m_mutex);
  // An empty SID is refused, and so is any SID other than the current holder; the holder asking
  // again is granted and renews its lock time and both timestamps.
  if (sid.empty() || (!m_holder.empty() && m_holder != sid)) {
    m_log.writef("cmd LOCK refused sid=%s holder=%s", sid.c_str(), m_holder.c_str());
    return refused(command, kRefusedLocked, "DEVICE IS LOCKED");
  }
  // The configured lockTimeoutMs wins if set; otherwise the request's parameter is used, e.g. 3000
  // gives 3000 ms, and 0 falls back to defaultLockTimeoutMs (2000 by default).
  m_timeoutMs = m_config.lockTimeoutMs.value_or(parameter != 0 ? parameter : m_config.defaultLockTimeoutMs);
  m_holder = sid;
  m_grantedAt = m_lastSign = Clock::now();
  m_log.writef("cmd LOCK sid=%s timeout=%ums", sid.c_str(), m_timeoutMs);
  return granted(command);
}

std::vector<uint8_t> CCommandServer::lockRelease(const std::string& sid) {
  const uint32_t command = static_cast<uint32_t>(VciCommand::LockRelease);
  std::lock_guard<std::mutex> lock(m_mutex);
  // Release is granted to the holder or whenever the lock is free, even for an empty SID.
  if (!m_holder.empty() && m_holder != sid) {
    m_log.writef("cmd RELEASE refused sid=%s holder=%s", sid.c_str(), m_holder.c_str());
    return refused(command, kRefusedLocked, "DEVICE IS LOCKED");
  }
  m_holder.clear();
  m_log.writef("cmd RELEASE sid=%s", sid.c_str());
  return granted(command);
}

std::vector<uint8_t> CCommandServer::lockSign(const std::string& sid, uint32_t parameter) {
  const uint32_t command = static_cast<uint32_t>(VciCommand::LockSign);
  std::lock_guard<std::mutex> lock(m_mutex);
  // Only the holder's life signs count; each one moves m_lastSign, which the watchdog measures
  // against the lock time.
  if (m_holder.empty() || m_holder != sid) {
    m_log.writef("cmd LIFESIGN refused sid=%s", sid.c_str());
    return refused(command, kRefusedLocked, "NOT LOCKED");
  }
  const long long gap = msSince(m_lastSign);
  m_lastSign = Clock::now();
  m_log.writef("cmd LIFESIGN sid=%s t=%lldms gap=%lldms param=%u", sid.c_str(), msSince(m_grantedAt), gap, parameter);
  return granted(command);
}

void CCommandServer::watchdog() {
  // The mutex is held except while waiting, so each check sees a consistent holder, lock time and
  // last sign.
  std::unique_lock<std::mutex> lock(m_mutex);
  while (!m_stopping) {
    m_wake.wait_for(lock, kWatchdogStep);
    if (m_holder.empty()) continue;
    const long long silent = msSince(m_lastSign);
    // A lock time of 2000 ms with the last sign 2010 ms ago drops the lock; since the check runs
    // every 20 ms, a lock can outlive its time by about that much.
    if (silent > static_cast<long long>(m_timeoutMs)) {
      m_log.writef("cmd LOCK dropped sid=%s after=%lldms", m_holder.c_str(), silent);
      m_holder.clear();
    }
  }
}

}  // namespace kr7::vcisim
