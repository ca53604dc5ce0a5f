#pragma once

#include "platform/UniqueFd.h"
// A TCP connection to a VCI's command port (7302) carrying 175-byte
// commands: connect with a 1 s limit per address, send the whole message
// within 1 s, read the answer until all 175 bytes arrived or 1 s passed (TCP
// may split it). Owned by one thread (the lock thread, or a short-lived
// caller); shutdown() may be called from another thread to wake it.

#include <atomic>
#include <cstdint>
#include <string>

#include "common/DeviceRecord.h"
#include "locate/DeviceCommand.h"

namespace kr7::locate {

class DeviceConnection {
 public:
  DeviceConnection() = default;
  ~DeviceConnection();
  DeviceConnection(const DeviceConnection&) = delete;
  DeviceConnection& operator=(const DeviceConnection&) = delete;

  // Resolves host (an address literal, IPv6 zone allowed) and tries each
  // answer. Returns 0 or an errno value.
  int connect(const std::string& host, uint16_t port = kCommandPort, int limitMs = 1000) noexcept;
  bool isOpen() const noexcept { return m_fd.valid(); }
  // Sends one command and reads its answer; true when the answer's command
  // word is the request's with bit 31 set.
  bool exchange(const CommandMessage& request, CommandAnswer& answer, int limitMs = 1000) noexcept;
  // Wakes a thread blocked in exchange(); the descriptor stays until close().
  void shutdown() noexcept;
  void close() noexcept;

 private:
  bool sendAll(const uint8_t* data, size_t size, int limitMs) noexcept;
  bool readAll(uint8_t* data, size_t size, int limitMs) noexcept;

  platform::UniqueFd m_fd;
};

}  // namespace kr7::locate
