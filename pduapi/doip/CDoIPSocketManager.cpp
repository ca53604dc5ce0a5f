/*
 * Keeps the table of shared DoIP connections: each key maps to an Entry that holds the socket, a
 * user count and a destroyed flag under its own mutex, which is always taken after the global one.
 * open finds or makes the entry and holds its mutex through connect and routing activation, so a
 * second opener of the same key waits and then shares the socket; a failed open marks the entry
 * destroyed and drops it. close counts users down and disconnects the last one's socket outside
 * the locks. pollAckTimers takes a snapshot of the live sockets and polls them without any table
 * lock.
 */
#include "pduapi/doip/CDoIPSocketManager.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "pduapi/core/CLog.h"
#include "pduapi/doip/wire/DoIPErrors.h"

namespace kr7 {

// Used in logs; for example tester 0x0E80 with activation type 0 gives the address text followed
// by " 0x0E80/0".
std::string DoIPSocketKey::text() const {
  char buf[64];
  std::snprintf(buf, sizeof buf, " 0x%04X/%u", testerAddress, static_cast<unsigned>(activationType));
  return ip().toString() + buf;
}

void CDoIPSocketManager::setTcpPort(const doip::IpAddress& ip, std::uint16_t port) {
  std::lock_guard lock(m_globalMutex);
  // Keyed by IP version and raw address bytes, so a later call for the same address replaces the
  // earlier port.
  m_ports[{ip.ipVersion, ip.address}] = port;
}

std::uint16_t CDoIPSocketManager::tcpPort(const doip::IpAddress& ip) {
  std::lock_guard lock(m_globalMutex);
  const auto it = m_ports.find({ip.ipVersion, ip.address});
  return it == m_ports.end() ? doip::kTcpPort : it->second;
}

// Returns a found entry even when it is marked destroyed; callers check that flag under the
// entry's own mutex. With create false, an unknown key gives null.
std::shared_ptr<CDoIPSocketManager::Entry> CDoIPSocketManager::lookup(const DoIPSocketKey& key, bool create) {
  std::lock_guard lock(m_globalMutex);
  auto it = m_table.find(key);
  if (it != m_table.end()) return it->second;
  if (!create) return nullptr;
  auto entry = std::make_shared<Entry>();
  m_table.emplace(key, entry);
  return entry;
}

// Erases only when the table still maps the key to this very entry, so an entry made later for the
// same key is left in place.
void CDoIPSocketManager::remove(const DoIPSocketKey& key, const std::shared_ptr<Entry>& entry) {
  std::lock_guard lock(m_globalMutex);
  auto it = m_table.find(key);
  if (it != m_table.end() && it->second == entry) m_table.erase(it);
}

std::uint32_t CDoIPSocketManager::open(const DoIPSocketKey& key, std::uint8_t protocolVersion, std::uint64_t timeoutUs,
                                       std::uint32_t retryMax, std::shared_ptr<CDoIPSocket>& slot, bool reconnect) {
  // The port is looked up under the global mutex, which is never taken while an entry's is held.
  const std::uint16_t port = tcpPort(key.ip());
  std::shared_ptr<Entry> entry;
  std::unique_lock<std::mutex> entryLock;
  // A destroyed entry is on its way out of the table: look again. Bounded,
  // because each round either finds a live entry or makes a new one.
  for (int round = 0; round < 100; ++round) {
    // A reconnect never creates an entry: reconnecting a key that has none fails with
    // kErrFctFailed.
    entry = lookup(key, !reconnect);
    if (!entry) return doip::kErrFctFailed;
    // From here the entry's mutex stays held until open returns or its failure path unlocks it,
    // which makes other openers of the key wait.
    entryLock = std::unique_lock<std::mutex>(entry->mutex);
    if (!entry->destroyed) break;
    entryLock.unlock();
    entry.reset();
    std::this_thread::yield();
  }
  // All 100 rounds found destroyed entries.
  if (!entry) return doip::kErrFctFailed;

  std::shared_ptr<CDoIPSocket> socket;
  if (!reconnect) {
    // Emptied first, so on failure the caller holds no socket.
    slot.reset();
    if (entry->socket) {
      ++entry->refCount;
      slot = entry->socket;
      return doip::kOk;
    }
  } else {
    // A reconnect needs at least one counted user and a socket in slot.
    if (entry->refCount == 0 || !slot) return doip::kErrFctFailed;
    if (slot != entry->socket) {
      KLOG_WARNING("SocketParam:%p should be equal to SocketByChannelKey:%p", static_cast<void*>(slot.get()),
                   static_cast<void*>(entry->socket.get()));
    }
    // Only logged on mismatch: the socket in slot is the one reconnected.
    socket = slot;
    // The old OS socket goes; the object (and the channels registered on it) stays.
    socket->close();
    socket->m_transmitComParamsEnabled = true;
    socket->m_lastStMinSent = -1;
  }

  std::uint32_t result = doip::kOk;
  // Only the no-resources answer repeats the loop; with retryMax 2, attempts 0 and 1 retry and
  // attempt 2 gives up, so at most retryMax + 1 tries are made.
  for (std::uint32_t attempt = 0;; ++attempt) {
    if (!reconnect) {
      socket = std::make_shared<CDoIPSocket>(key.testerAddress, key.activationType, key.ip(), protocolVersion, port);
    }
    if (!socket->CreateSocket()) {
      socket->SetReconnectIdle();
      KLOG_WARNING("CDoIPSocketManager::open: Socket->Initialize() failed");
      result = doip::kErrFctFailed;
      break;
    }
    if (!socket->Connect(m_connectTimeoutMs.load())) {
      socket->SetReconnectIdle();
      KLOG_WARNING("CDoIPSocketManager::open: Socket->Connect() failed: %d", socket->getLastError());
      socket->disconnect();
      result = doip::kErrFctFailed;
      break;
    }
    // Receiving starts before routing activation, whose response is read from this connection.
    socket->startReceiving();
    const std::uint32_t r = socket->routingActivation(timeoutUs, retryMax);
    if (r == doip::kOk) {
      if (reconnect) socket->SetReconnectIdle();
      result = doip::kOk;
      break;
    }
    if (r == doip::kRoutingNoResourcesMarker) {
      if (attempt >= retryMax) {
        KLOG_WARNING(
            "CDoIPSocketManager::open: performRoutingActivation() returned "
            "PDU_ERR_ROUTING_ACTIVATION_DENIED_NO_RESOURCES_BY_DOIP_ENTITY, all retried have failed");
        socket->SetReconnectIdle();
        socket->disconnect();
        result = doip::kErrRoutingActivationResponseTimeout;
        break;
      }
      KLOG_WARNING(
          "CDoIPSocketManager::open: performRoutingActivation() returned "
          "PDU_ERR_ROUTING_ACTIVATION_DENIED_NO_RESOURCES_BY_DOIP_ENTITY, retrying");
      socket->disconnect();
      // Waits the activation time before trying again, e.g. a timeoutUs of 2,000,000 sleeps 2000
      // ms.
      std::this_thread::sleep_for(std::chrono::milliseconds(timeoutUs / 1000));
      continue;
    }
    KLOG_WARNING("CDoIPSocketManager::open: performRoutingActivation() failed: %d", static_cast<int>(r));
    socket->SetReconnectIdle();
    socket->disconnect();
    result = r;
    break;
  }

  if (result != doip::kOk) {
    if (!reconnect) {
      // Marked before the mutex is released, so an opener waiting on it sees the flag and looks
      // the key up again.
      entry->destroyed = true;
      entryLock.unlock();
      remove(key, entry);
    }
    return result;
  }
  // Only a new open publishes the socket and counts its first user; a reconnect leaves the count
  // as it was.
  if (!reconnect) {
    entry->socket = socket;
    ++entry->refCount;
    slot = socket;
  }
  return doip::kOk;
}

bool CDoIPSocketManager::close(const DoIPSocketKey& key, const std::shared_ptr<CDoIPSocket>& socket) {
  std::shared_ptr<CDoIPSocket> last;
  {
    std::unique_lock global(m_globalMutex);
    auto it = m_table.find(key);
    if (it == m_table.end()) {
      KLOG_WARNING("CDoIPSocketManager::close: tried to close unknown socket");
      return false;
    }
    std::shared_ptr<Entry> entry = it->second;
    std::lock_guard el(entry->mutex);
    // An entry whose open failed counts as released.
    if (entry->destroyed) {
      KLOG_WARNING("CDoIPSocketManager::close: socket already destroyed");
      return true;
    }
    if (entry->socket != socket) {
      KLOG_WARNING("CDoIPSocketManager::close: trying to close wrong socket");
      return false;
    }
    if (entry->refCount == 0) {
      KLOG_WARNING("CDoIPSocketManager::close: closing socket with RefCount==0");
      return false;
    }
    // For example a count of 2 drops to 1 and the socket stays; a count of 1 drops to 0 and the
    // socket is taken for disconnecting.
    if (--entry->refCount > 0) return true;
    last = std::move(entry->socket);
    entry->destroyed = true;
    m_table.erase(it);
  }
  // The receive thread is joined outside the table's locks.
  if (last) last->disconnect();
  return true;
}

void CDoIPSocketManager::pollAckTimers() {
  std::vector<std::shared_ptr<CDoIPSocket>> sockets;
  {
    std::lock_guard global(m_globalMutex);
    sockets.reserve(m_table.size());
    for (auto& [key, entry] : m_table) {
      // An entry whose lock is taken is being opened or closed: nothing pends there.
      std::unique_lock el(entry->mutex, std::try_to_lock);
      if (!el.owns_lock()) continue;
      if (!entry->destroyed && entry->refCount > 0 && entry->socket) sockets.push_back(entry->socket);
    }
  }
  // Completions take the socket's pending mutex and a channel's transmit mutex.
  for (const auto& s : sockets) s->pollAckTimer();
}

int CDoIPSocketManager::refCount(const DoIPSocketKey& key) {
  std::shared_ptr<Entry> entry = lookup(key, false);
  if (!entry) return 0;
  std::lock_guard el(entry->mutex);
  return entry->destroyed ? 0 : entry->refCount;
}

// Counts every entry in the table, including one whose open is still running.
std::size_t CDoIPSocketManager::openCount() {
  std::lock_guard lock(m_globalMutex);
  return m_table.size();
}

}  // namespace kr7
