// The table of shared DoIP connections of a cycle. Links that reach the
// same entity with the same tester address and activation type share one
// CDoIPSocket; the table counts the users of each connection and closes it
// when the last one leaves.
//
// Locks: the global mutex is taken before an entry's mutex. An entry's mutex
// is held while its connection is opened (connect and routing activation),
// so a second user of the same key waits and then takes the open socket.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "pduapi/doip/CDoIPSocket.h"

namespace kr7 {

struct DoIPSocketKey {
  std::uint32_t ipVersion = 4;
  std::array<std::uint8_t, 16> address{};
  std::uint16_t testerAddress = 0;
  std::uint16_t activationType = 0;

  static DoIPSocketKey make(const doip::IpAddress& ip, std::uint16_t tester, std::uint16_t activation) noexcept {
    DoIPSocketKey k;
    k.ipVersion = ip.ipVersion;
    k.address = ip.address;
    k.testerAddress = tester;
    k.activationType = activation;
    return k;
  }
  doip::IpAddress ip() const noexcept {
    doip::IpAddress a;
    a.ipVersion = ipVersion;
    a.address = address;
    return a;
  }
  std::string text() const;
  auto tie() const noexcept { return std::tie(ipVersion, address, testerAddress, activationType); }
  bool operator<(const DoIPSocketKey& o) const noexcept { return tie() < o.tie(); }
  bool operator==(const DoIPSocketKey& o) const noexcept { return tie() == o.tie(); }
};

class CDoIPSocketManager {
 public:
  // One per cycle, in the DoIP services (CDoipServices) that every DoIP module shares.
  CDoIPSocketManager() = default;
  CDoIPSocketManager(const CDoIPSocketManager&) = delete;
  CDoIPSocketManager& operator=(const CDoIPSocketManager&) = delete;

  // Opens (or, for a new open, takes the shared) connection of the key into
  // slot. 0 or a D-PDU API error code; on success a new open counts one user.
  // A reconnect reuses the socket object in slot and counts nobody.
  std::uint32_t open(const DoIPSocketKey& key, std::uint8_t protocolVersion, std::uint64_t timeoutUs,
                     std::uint32_t retryMax, std::shared_ptr<CDoIPSocket>& slot, bool reconnect);
  // Releases one user; the last one disconnects the socket. True when released.
  bool close(const DoIPSocketKey& key, const std::shared_ptr<CDoIPSocket>& socket);
  // Polls the acknowledge timer of every open connection.
  void pollAckTimers();

  // Number of users of the key's connection (0 when none); for tests and logs.
  int refCount(const DoIPSocketKey& key);
  std::size_t openCount();

  // TCP port of the entities at an address (13400 unless set here): a vehicle
  // simulator on loopback listens where it can.
  void setTcpPort(const doip::IpAddress& ip, std::uint16_t port);
  std::uint16_t tcpPort(const doip::IpAddress& ip);
  // Connect time limit in ms.
  void setConnectTimeoutMs(unsigned ms) { m_connectTimeoutMs = ms; }

 private:
  struct Entry {
    std::mutex mutex;
    std::shared_ptr<CDoIPSocket> socket;
    int refCount = 0;
    bool destroyed = false;
  };
  std::shared_ptr<Entry> lookup(const DoIPSocketKey& key, bool create);
  void remove(const DoIPSocketKey& key, const std::shared_ptr<Entry>& entry);

  std::mutex m_globalMutex;
  std::map<DoIPSocketKey, std::shared_ptr<Entry>> m_table;
  std::map<std::pair<std::uint32_t, std::array<std::uint8_t, 16>>, std::uint16_t> m_ports;
  std::atomic<unsigned> m_connectTimeoutMs{ATCPClientSocket::kDefaultConnectTimeoutMs};
};

}  // namespace kr7
