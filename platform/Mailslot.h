#pragma once
// Mailslots: one-way message slots between processes. The mailslot
// "\\.\mailslot\NAME" is a Unix datagram socket at <root>/run/kr7dvci/mailslot/
// <name in lower case>. The reader (MailslotServer) creates it, replacing a
// stale socket file; writers (MailslotClient) send datagrams to it. A message
// larger than the slot's maximum is refused at the sender: the reader writes
// its maximum beside the socket, and the writer reads it when it opens.

#include <sys/types.h>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/UniqueFd.h"

namespace kr7::platform {

// Largest message any slot carries (a Unix datagram must fit the socket buffers).
inline constexpr size_t kMailslotHardMax = 196608;

// Path of the socket for a mailslot name ("\\.\mailslot\NAME" or just
// "NAME"). Empty when the name is not a local mailslot name or contains
// "/", a control character, or a ".." part.
std::filesystem::path mailslotPath(std::string_view name);

class MailslotServer {
 public:
  MailslotServer() noexcept = default;
  ~MailslotServer();
  MailslotServer(const MailslotServer&) = delete;
  MailslotServer& operator=(const MailslotServer&) = delete;

  // Creates the slot. maxMessageSize 0 means any size (up to kMailslotHardMax).
  // everyoneAccess: the socket file is mode 0666, else 0600.
  // Returns 0 or an errno value (EADDRINUSE when a live reader already has it).
  int create(std::string_view name, size_t maxMessageSize, bool everyoneAccess) noexcept;

  // Waits up to timeoutMs for a message and takes it. Returns 0, ETIMEDOUT,
  // EMSGSIZE (a message above the maximum arrived and was dropped) or an errno value.
  int read(std::vector<uint8_t>& message, int timeoutMs) noexcept;
  // The same, and the sender's user id from the kernel ((uid_t)-1 when unknown).
  int read(std::vector<uint8_t>& message, int timeoutMs, uid_t* senderUid) noexcept;
  // Size of the next message without taking it; 0 or ETIMEDOUT/errno.
  int nextMessageSize(size_t& size, int timeoutMs) noexcept;

  void close() noexcept;
  bool isOpen() const noexcept { return m_fd.valid(); }
  const std::filesystem::path& path() const noexcept { return m_path; }
  int fd() const noexcept { return m_fd.get(); }

 private:
  UniqueFd m_fd;
  size_t m_max = 0;
  std::filesystem::path m_path;
  dev_t m_dev = 0;
  ino_t m_ino = 0;
};

class MailslotClient {
 public:
  MailslotClient() noexcept = default;
  ~MailslotClient();
  MailslotClient(const MailslotClient&) = delete;
  MailslotClient& operator=(const MailslotClient&) = delete;

  // Opens the slot for writing. ENOENT when no reader has created it.
  int open(std::string_view name) noexcept;
  // Sends one message. EMSGSIZE when larger than the slot's maximum;
  // ECONNREFUSED/ENOENT when the reader has gone; ETIMEDOUT when the reader's
  // queue stayed full for timeoutMs.
  int write(const void* data, size_t size, int timeoutMs = 1000) noexcept;
  void close() noexcept;
  bool isOpen() const noexcept { return m_fd.valid(); }

  // Open, write, close.
  static int send(std::string_view name, const void* data, size_t size, int timeoutMs = 1000) noexcept;

 private:
  UniqueFd m_fd;
  size_t m_max = 0;
  std::filesystem::path m_path;
};

}  // namespace kr7::platform
