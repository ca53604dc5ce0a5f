// A set of UDP sockets for DoIP discovery on every usable IPv4 interface.
//
// Linux does not deliver broadcasts to a socket bound to an interface
// address, so the set is one socket bound to the wildcard address: received
// datagrams name their interface through IP_PKTINFO, and each send picks the
// interface (and its source address) through IP_PKTINFO as well. That also
// sends on an interface without a default route.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pduapi/doip/AWorkerThread.h"
#include "pduapi/doip/wire/DoIPWire.h"
#include "platform/UniqueFd.h"

namespace kr7 {

struct UdpInterfaceEntry {
  unsigned ifIndex = 0;
  std::uint32_t address = 0;    // network order
  std::uint32_t mask = 0;       // network order
  std::uint32_t broadcast = 0;  // network order: address | ~mask
};

struct UdpDatagram {
  const std::uint8_t* data = nullptr;
  std::size_t length = 0;
  doip::IpAddress sender;
  std::uint16_t senderPort = 0;
  unsigned ifIndex = 0;
};

class CUDPSocketEx : public AWorkerThread {
 public:
  using ReceiveCB = std::function<void(const UdpDatagram&)>;
  // Produces the usable interfaces; the default reads the system table.
  using InterfaceProvider = std::function<std::vector<UdpInterfaceEntry>()>;

  CUDPSocketEx(std::uint16_t localPort, std::uint16_t remotePort, std::string name);
  ~CUDPSocketEx() override;

  void setInterfaceProvider(InterfaceProvider provider) { m_provider = std::move(provider); }
  void setReceiveCallback(ReceiveCB cb);

  // Builds the interface list, opens the socket, starts the receive thread.
  bool open();
  void close();
  bool isOpened() const noexcept { return m_opened.load(); }

  // Sends to destination (IPv4 text) or, without one, to each interface's
  // broadcast address. True when at least one datagram went out whole.
  bool Send(const std::uint8_t* bytes, std::size_t count, const std::optional<std::string>& destination = {});

  std::uint16_t localPort() const noexcept { return m_boundPort; }
  std::vector<UdpInterfaceEntry> interfaces();

  // The usable IPv4 interfaces of the system: up, not loopback, with an
  // address other than 0.0.0.0; exactly one becomes the wildcard entry.
  static std::vector<UdpInterfaceEntry> systemInterfaces();

 protected:
  void Execute(void* arg) override;

 private:
  const std::uint16_t m_localPort;
  const std::uint16_t m_remotePort;
  const std::string m_name;
  std::uint16_t m_boundPort = 0;
  InterfaceProvider m_provider;
  std::mutex m_listMutex;  // interface list and socket
  std::vector<UdpInterfaceEntry> m_interfaces;
  platform::UniqueFd m_socket;
  std::atomic<bool> m_opened{false};
  std::mutex m_cbMutex;
  ReceiveCB m_callback;
};

}  // namespace kr7
