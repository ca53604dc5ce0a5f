#pragma once
// The client side of the mailslot exchange with the discovery service, for
// programs and tests: creates a reply slot "\\.\mailslot\kr7dvci_in-<uuid>",
// sends one ExchangeRequest to "\\.\mailslot\kr7dvci_out" and waits for the
// reply. One request is outstanding at a time per object.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/ExchangeMessage.h"
#include "platform/Mailslot.h"

namespace kr7 {

// Sends a whole message to a slot in one write (opened for the write and
// closed again). Returns 0 or an errno value.
int sendMailslotMessage(std::string_view slotName, const std::vector<uint8_t>& message) noexcept;

class MailslotExchange {
 public:
  MailslotExchange() = default;
  // Creates the reply slot. Returns 0 or an errno value.
  int open() noexcept;
  const std::string& replySlot() const noexcept { return m_replyName; }

  // Sends a command and waits up to timeoutMs for a reply that parses.
  // Returns 0, ETIMEDOUT, EBADMSG or an errno of the send.
  int request(std::string_view command, ExchangeReply& reply, int timeoutMs = 3000) noexcept;
  // Sends raw bytes to the service slot (tests of malformed requests).
  int sendRaw(const std::vector<uint8_t>& message) noexcept;
  // Waits for the next raw reply.
  int receiveRaw(std::vector<uint8_t>& message, int timeoutMs) noexcept;

 private:
  std::mutex m_lock;
  std::string m_replyName;
  platform::MailslotServer m_reply;
};

// "GETINFO" as records, "GETITEMS" as items: conveniences over request().
int queryDeviceList(MailslotExchange& exchange, std::vector<DeviceRecord>& records, int timeoutMs = 3000) noexcept;
int queryItems(MailslotExchange& exchange, std::vector<SerialItem>& items, int timeoutMs = 3000) noexcept;

}  // namespace kr7
