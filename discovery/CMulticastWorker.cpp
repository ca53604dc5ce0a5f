/*
 * Runs multicast discovery for one network interface. A CMulticastWorker thread reads the
 * settings, opens two CMulticastReceive sockets (one on the request group, one on the response
 * group) and then loops on two timers to decide when to send requests. Each receiver thread polls
 * its socket, drops datagrams from other interfaces or odd senders, and passes the rest to
 * handleDatagram. handleDatagram stores answers in the shared CResponseList and CItemList and
 * signals the worker through responseSeen or requestHeard. These signals set atomic flags and
 * notify m_wake, which ends the worker's timed wait early.
 */
#include "discovery/CMulticastWorker.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include "platform/UniqueFd.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/DiscoveryProtocol.h"
#include "discovery/CIntervalTimer.h"
#include "discovery/ServiceOutput.h"
#include "platform/Datagram.h"
#include "platform/EventLog.h"
#include "platform/ThreadId.h"

namespace kr7::discovery {
namespace {

using platform::EventType;

// Opening the sockets of a worker is serialised across all workers.
std::mutex g_socketOpenLock;

// Gives "--" for an empty field, so every line of the response text shows some value.
std::string orDashes(std::string_view text) { return text.empty() ? std::string("--") : std::string(text); }

// Builds the multi-line event text for one answer; snprintf cuts anything beyond the 1023
// characters that fit in the buffer.
std::string responseText(const DeviceRecord& r) {
  char text[1024];
  std::snprintf(text, sizeof text,
                "Device Serial: \t\t%s\nDevice Status: \t\t%s\nDevice Clip: \t\t%s\nDevice Alias: \t\t%s\n"
                "Device IPV4 Address: \t%s\nDevice IPV6 Address: \t%s\nHost Alias: \t\t%s\n"
                "Host IPV4 Address: \t\t%s\nHost IPV6 Address: \t\t%s",
                orDashes(fieldText(r.szSerialNumber)).c_str(), orDashes(fieldText(r.szStatus)).c_str(),
                orDashes(fieldText(r.szClip)).c_str(), orDashes(fieldText(r.szAlias)).c_str(),
                orDashes(fieldText(r.szAddrIPV4)).c_str(), orDashes(fieldText(r.szAddrIPV6)).c_str(),
                orDashes(fieldText(r.szHostAlias)).c_str(), orDashes(fieldText(r.szHostAddrIPV4)).c_str(),
                orDashes(fieldText(r.szHostAddrIPV6)).c_str());
  return text;
}

// The sender's numeric address; IPv6 link-local addresses keep their zone.
bool senderText(const sockaddr_storage& from, std::string& text, bool& isV6) {
  // The 16 extra bytes leave room for the "%zone" suffix after the longest IPv6 text.
  char buf[INET6_ADDRSTRLEN + 16] = {};
  if (from.ss_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&from);
    if (sin->sin_addr.s_addr == INADDR_ANY || IN_MULTICAST(ntohl(sin->sin_addr.s_addr))) return false;
    inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf);
    isV6 = false;
  } else if (from.ss_family == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&from);
    if (IN6_IS_ADDR_UNSPECIFIED(&sin6->sin6_addr) || IN6_IS_ADDR_MULTICAST(&sin6->sin6_addr)) return false;
    inet_ntop(AF_INET6, &sin6->sin6_addr, buf, sizeof buf);
    // A link-local sender with scope 2 becomes, for example, "fe80::1%2"; without the zone the
    // address cannot be used to reach the device.
    if (IN6_IS_ADDR_LINKLOCAL(&sin6->sin6_addr) && sin6->sin6_scope_id != 0) {
      const size_t n = std::strlen(buf);
      std::snprintf(buf + n, sizeof buf - n, "%%%u", sin6->sin6_scope_id);
    }
    isV6 = true;
  } else {
    return false;
  }
  text = buf;
  return true;
}

}  // namespace

std::string WorkerKey::keyText() const {
  uint8_t b[4];
  if (family == 4) {
    std::memcpy(b, &address, 4);
  } else {
    const uint32_t index = ifIndex;
    std::memcpy(b, &index, 4);
  }
  char text[20];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return text;
}

// ---- receiver ----

int CMulticastReceive::open() {
  // Returns 0 or an errno value. The descriptor goes to m_fd only after bind and the group join
  // succeed, so start() refuses a receiver whose open failed. The setsockopt calls whose result is
  // ignored are best effort.
  const WorkerKey& key = m_worker.key();
  const int one = 1;
  const int zero = 0;
  if (key.family == 4) {
    platform::UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (s.get() < 0) return errno;
    ::setsockopt(s.get(), IPPROTO_IP, IP_MULTICAST_LOOP, &zero, sizeof zero);
    // Each worker has two receivers, and several workers can exist, all binding the same port;
    // without SO_REUSEADDR every bind after the first would fail.
    if (::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return errno;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(kDiscoveryPort);
    // Binds to the wildcard address on the discovery port; the group join below decides which
    // traffic arrives.
    if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return errno;
    // Only the groups this socket joined, and only on its interface.
    ::setsockopt(s.get(), IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof zero);
    // Lets run() learn the arrival interface and the sender of each datagram.
    platform::enablePacketInfo(s.get(), AF_INET);
    ip_mreqn mreq{};
    inet_pton(AF_INET, m_response ? kResponseGroupV4 : kRequestGroupV4, &mreq.imr_multiaddr);
    // The membership is tied to this worker's interface by both its address and its index.
    mreq.imr_address = key.address;
    mreq.imr_ifindex = static_cast<int>(key.ifIndex);
    if (::setsockopt(s.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) return errno;
    m_fd = std::move(s);
    return 0;
  }
  platform::UniqueFd s(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (s.get() < 0) return errno;
  ::setsockopt(s.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  ::setsockopt(s.get(), IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &zero, sizeof zero);
  if (::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return errno;
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  any.sin6_port = htons(kDiscoveryPort);
  any.sin6_addr = in6addr_any;
  if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return errno;
#ifdef IPV6_MULTICAST_ALL
  ::setsockopt(s.get(), IPPROTO_IPV6, IPV6_MULTICAST_ALL, &zero, sizeof zero);
#endif
  // IPv6 gets the same packet info, so the interface filter in run() works for both families.
  platform::enablePacketInfo(s.get(), AF_INET6);
  ipv6_mreq mreq{};
  inet_pton(AF_INET6, m_response ? kResponseGroupV6 : kRequestGroupV6, &mreq.ipv6mr_multiaddr);
  mreq.ipv6mr_interface = key.ifIndex;
  if (::setsockopt(s.get(), IPPROTO_IPV6, IPV6_JOIN_GROUP, &mreq, sizeof mreq) != 0) return errno;
  m_fd = std::move(s);
  return 0;
}

bool CMulticastReceive::start() {
  // A receiver whose open() failed has no descriptor and gets no thread.
  if (!m_fd) return false;
  try {
    m_stop = false;
    m_thread = std::thread(&CMulticastReceive::run, this);
    return true;
  } catch (...) {
    return false;
  }
}

// The thread is joined before the descriptor is reset, so run() never polls a closed descriptor.
// The thread sees m_stop within its 10 ms poll timeout.
void CMulticastReceive::stop() {
  m_stop = true;
  if (m_thread.joinable()) m_thread.join();
  m_fd.reset();
}

// Only Request datagrams count on the request group; anything valid on the response group counts
// as a response seen. Record answers are also parsed and stored, and a parse failure still counts
// as a response seen.
void CMulticastReceive::handleDatagram(const uint8_t* data, size_t size, const std::string& sender, bool senderIsV6) {
  std::string why;
  const DatagramType type = classifyDatagram(data, size, &why);
  if (type == DatagramType::Invalid) {
    serviceDebug().writef("ThreadMulticastReceive() datagram from %s dropped: %s", sender.c_str(), why.c_str());
    return;
  }
  if (!m_response) {
    if (type != DatagramType::Request) {
      serviceDebug().writef("ThreadMulticastReceive() datagram of another type on the request group from %s",
                            sender.c_str());
      return;
    }
    m_worker.requestHeard();
    return;
  }
  ParsedAnswer answer;
  if (type == DatagramType::RecordV1 || type == DatagramType::Record) {
    if (!parseResponseDatagram(data, size, answer, &why)) {
      serviceDebug().writef("ThreadMulticastReceive() answer from %s dropped: %s", sender.c_str(), why.c_str());
      m_worker.responseSeen();
      return;
    }
    // After a successful parse, a non-empty why is a note rather than a reason to drop.
    if (!why.empty()) serviceDebug().writef("ThreadMulticastReceive() answer from %s: %s", sender.c_str(), why.c_str());
    DeviceRecord& r = answer.record;
    // The device address is the one the answer came from.
    if (senderIsV6) {
      setField(r.szAddrIPV4, "");
      setField(r.szAddrIPV6, sender);
    } else {
      setField(r.szAddrIPV4, sender);
      setField(r.szAddrIPV6, "");
    }
    // One event source per receiving thread, registered on first use and kept for the thread's
    // lifetime.
    static thread_local platform::EventLog source;
    if (!source.isRegistered()) source.registerSource("CAST RESPONSE");
    const std::string text = responseText(r);
    source.report(EventType::Information, 0, kEventId, text);
    serviceDebug().write("ThreadMulticastReceive() CAST RESPONSE\n" + text);
    // Lifetime 0 makes the list use its default lifetime.
    if (CResponseList* list = m_worker.responses()) list->add(r, 0);
    // Items are stored only when the record has an item section, each under the serial number of
    // the device that sent it.
    if (CItemList* items = m_worker.items(); items && r.dwItemOffset != 0) {
      const uint32_t serial = serialNumberValue(r);
      for (const auto& item : answer.items) items->add(serial, item);
    }
  }
  m_worker.responseSeen();
}

void CMulticastReceive::run() {
  // One byte beyond the maximum, so a datagram that is too large shows up as n > kMaxDatagramSize
  // instead of fitting exactly.
  std::vector<uint8_t> buffer(kMaxDatagramSize + 1);
  const unsigned ifIndex = m_worker.key().ifIndex;
  while (!m_stop.load()) {
    pollfd p{m_fd.get(), POLLIN, 0};
    // The 10 ms timeout bounds how long stop() waits for this loop to see m_stop.
    const int r = ::poll(&p, 1, 10);
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    platform::ReceivedDatagram info;
    const ssize_t n = platform::receiveDatagram(m_fd.get(), buffer.data(), buffer.size(), info);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      serviceDebug().writef("ThreadMulticastReceive() receive failed: %d (%s)", errno, std::strerror(errno));
      break;
    }
    // The interface the datagram arrived on: another interface's traffic is not ours.
    if (info.ifIndex != 0 && info.ifIndex != ifIndex) continue;
    std::string sender;
    bool isV6 = false;
    if (!senderText(info.from, sender, isV6)) {
      serviceDebug().write("ThreadMulticastReceive() datagram from an unexpected sender dropped");
      continue;
    }
    if (n == 0 || static_cast<size_t>(n) > kMaxDatagramSize || info.truncated) {
      serviceDebug().writef("ThreadMulticastReceive() datagram of %zd bytes from %s dropped", n, sender.c_str());
      continue;
    }
    handleDatagram(buffer.data(), static_cast<size_t>(n), sender, isV6);
  }
}

// ---- worker ----

CMulticastWorker::CMulticastWorker(const WorkerKey& key, CResponseList* responses, CItemList* items)
    : m_key(key), m_responses(responses), m_items(items) {}

// Idempotent: a second call while the thread exists does nothing and returns true.
bool CMulticastWorker::start() {
  if (m_thread.joinable()) return true;
  try {
    m_run = true;
    m_thread = std::thread(&CMulticastWorker::run, this);
    return true;
  } catch (...) {
    m_run = false;
    return false;
  }
}

// m_run is cleared under m_waitLock, so the worker cannot check its wait predicate, miss the
// change and then sleep through the notify.
void CMulticastWorker::requestStop() {
  {
    std::lock_guard<std::mutex> lock(m_waitLock);
    m_run = false;
  }
  m_wake.notify_all();
}

void CMulticastWorker::stop() {
  requestStop();
  if (m_thread.joinable()) m_thread.join();
}

// Locking and unlocking orders the flag store, made before this call, with the worker's predicate
// check, so the notify cannot fall into the gap before it waits.
void CMulticastWorker::wake() {
  { std::lock_guard<std::mutex> lock(m_waitLock); }
  m_wake.notify_all();
}

void CMulticastWorker::responseSeen() {
  m_responseSeen = true;
  wake();
}

void CMulticastWorker::requestHeard() {
  m_requestHeard = true;
  wake();
}

// Each call uses a fresh socket, which closes when the call returns.
bool CMulticastWorker::sendRequest() {
  std::array<uint8_t, kDiscoveryRequestSize> request;
  ssize_t sent = -1;
  if (m_key.family == 4) {
    platform::UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (s.get() < 0) return false;
    const unsigned char loop = 0;
    const unsigned char ttl = 64;
    ::setsockopt(s.get(), IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
    ::setsockopt(s.get(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    ip_mreqn itf{};
    itf.imr_address = m_key.address;
    itf.imr_ifindex = static_cast<int>(m_key.ifIndex);
    // If the outgoing interface cannot be set, the request is not sent at all.
    if (::setsockopt(s.get(), IPPROTO_IP, IP_MULTICAST_IF, &itf, sizeof itf) != 0) return false;
    // IPv4 requests carry the host interface text from the address and the netmask; IPv6 requests
    // carry an empty one.
    request = buildDiscoveryRequest(hostInterfaceText(m_key.address.s_addr, m_key.netmask.s_addr), localTimestamp());
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kDiscoveryPort);
    inet_pton(AF_INET, kRequestGroupV4, &to.sin_addr);
    sent = ::sendto(s.get(), request.data(), request.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
                    sizeof to);
  } else {
    platform::UniqueFd s(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (s.get() < 0) return false;
    // Linux takes these IPv6 options as int only.
    const int loop = 0;
    const int hops = 64;
    const unsigned index = m_key.ifIndex;
    ::setsockopt(s.get(), IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &loop, sizeof loop);
    ::setsockopt(s.get(), IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops);
    if (::setsockopt(s.get(), IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index) != 0) return false;
    request = buildDiscoveryRequest("", localTimestamp());
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(kDiscoveryPort);
    inet_pton(AF_INET6, kRequestGroupV6, &to.sin6_addr);
    sent = ::sendto(s.get(), request.data(), request.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
                    sizeof to);
  }
  return sent == static_cast<ssize_t>(kDiscoveryRequestSize);
}

// Settings are read on this thread, so m_settings is only ready once run() has started.
void CMulticastWorker::run() {
  m_tid = static_cast<unsigned long>(platform::currentThreadId());
  readDiscoverySettings(m_settings);
  platform::EventLog requestSource;
  platform::EventLog receiveSource;
  // Receivers are opened only when both event sources register. Without them the worker still
  // sends requests but never hears answers or other hosts.
  const bool registered = requestSource.registerSource("CAST REQUEST") && receiveSource.registerSource("CAST RECEIVE");
  CMulticastReceive requestReceiver(*this, false);
  CMulticastReceive responseReceiver(*this, true);
  if (registered) {
    // With "Time Multicast Request Allowed" at 0, one request goes out before the receivers exist.
    if (m_settings.timeMulticastRequestAllowed == 0) sendRequest();
    // The lock is held while both receivers are opened and started, so no two workers do this at
    // once.
    std::lock_guard<std::mutex> lock(g_socketOpenLock);
    for (CMulticastReceive* r : {&requestReceiver, &responseReceiver}) {
      if (const int rc = r->open(); rc != 0) {
        serviceDebug().writef("Multicast receiver on interface %s could not be opened: %d (%s)",
                              m_key.keyText().c_str(), rc, std::strerror(rc));
      } else {
        r->start();
      }
    }
  }
  CIntervalTimer requestTimer(m_settings.timeRequest);
  CIntervalTimer masterTimer(m_settings.timeMaster);
  const std::string key = m_key.keyText();
  bool first = true;
  m_requesting = true;
  while (m_run.load()) {
    // exchange consumes the signal, so each burst of responses is logged once per loop pass.
    if (m_responseSeen.exchange(false)) {
      serviceDebug().writef("Multicast response received from network interface: %s", key.c_str());
    }
    // Hearing another host's request hands the role over: both timers restart and this worker
    // stops requesting until masterTimer fires.
    if (m_requestHeard.exchange(false)) {
      requestTimer.restart();
      masterTimer.restart();
      m_requesting = false;
      logEvent(receiveSource, platform::EventType::Information,
               "Multicast request received from network interface: " + key);
    }
    // Forces the first loop pass to send a request at once instead of after the first interval.
    if (first) {
      requestTimer.fireNow();
      first = false;
    }
    if (m_requesting.load()) {
      // Each request restarts masterTimer as well, so it only runs out after a stretch without
      // requests from either host.
      if (requestTimer.poll()) {
        masterTimer.restart();
        sendRequest();
        char text[96];
        if (m_key.family == 4) {
          std::snprintf(text, sizeof text, "Multicast request sent from network IPv4interface: %s", key.c_str());
        } else {
          std::snprintf(text, sizeof text, "Multicast request sent from network IPv6 interface: %u", m_key.ifIndex);
        }
        logEvent(requestSource, platform::EventType::Information, text);
      }
    } else if (masterTimer.poll()) {
      m_requesting = true;
    }
    // The wait follows whichever timer is active; a result of 0 becomes 1 ms. The predicate ends
    // the wait early on stop or on a receiver signal.
    const uint64_t waitMs = m_requesting.load() ? requestTimer.msUntilFire(50) : masterTimer.msUntilFire(50);
    std::unique_lock<std::mutex> lock(m_waitLock);
    m_wake.wait_for(lock, std::chrono::milliseconds(waitMs == 0 ? 1 : waitMs),
                    [this] { return !m_run.load() || m_responseSeen.load() || m_requestHeard.load(); });
  }
  // Both receiver threads are joined before the worker's thread ends, because the receivers refer
  // to this worker.
  requestReceiver.stop();
  responseReceiver.stop();
}

}  // namespace kr7::discovery
