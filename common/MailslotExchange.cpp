/*
 * The client side of the service exchange. open() makes a uniquely named reply slot; request()
 * sends one command to the service slot while holding the object lock and waits for a reply that
 * parses. queryDeviceList and queryItems add a check of the reply type. Failures come back as
 * errno values, and any exception inside is turned into ENOMEM.
 */
#include "common/MailslotExchange.h"

#include <uuid/uuid.h>

#include <cerrno>
#include <chrono>

namespace kr7 {

int sendMailslotMessage(std::string_view slotName, const std::vector<uint8_t>& message) noexcept {
  return platform::MailslotClient::send(slotName, message.data(), message.size());
}

int MailslotExchange::open() noexcept {
  std::lock_guard<std::mutex> lock(m_lock);
  try {
    uuid_t id;
    uuid_generate(id);
    char text[37];
    uuid_unparse_lower(id, text);
    // The UUID suffix keeps replies to different objects apart; the name is 60 characters, within
    // the 63 that buildExchangeRequest keeps.
    m_replyName = std::string(kDefaultReplyMailslot) + "-" + text;
    return m_reply.create(m_replyName, 0, true);
  } catch (...) {
    return ENOMEM;
  }
}

int MailslotExchange::sendRaw(const std::vector<uint8_t>& message) noexcept {
  return sendMailslotMessage(kServiceMailslot, message);
}

int MailslotExchange::receiveRaw(std::vector<uint8_t>& message, int timeoutMs) noexcept {
  return m_reply.read(message, timeoutMs);
}

int MailslotExchange::request(std::string_view command, ExchangeReply& reply, int timeoutMs) noexcept {
  std::lock_guard<std::mutex> lock(m_lock);
  try {
    if (!m_reply.isOpen()) return EBADF;
    // Drop replies left over from an earlier request that timed out.
    std::vector<uint8_t> stale;
    // Reading with timeout 0 until the read fails empties the slot without blocking.
    while (m_reply.read(stale, 0) == 0) {
    }
    if (const int rc = sendRaw(buildExchangeRequest(m_replyName, command)); rc != 0) return rc;
    // One deadline covers the whole wait, so unreadable or too-short messages do not extend it;
    // the time left is recomputed on each pass.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return ETIMEDOUT;
      std::vector<uint8_t> message;
      const int rc = m_reply.read(message, static_cast<int>(left));
      if (rc == ETIMEDOUT) return ETIMEDOUT;
      if (rc != 0) continue;
      // Messages of at most 7 bytes keep the wait going; a longer message that fails to parse ends
      // the request with EBADMSG at once.
      if (message.size() <= 7) continue;  // counts as no reply
      return parseExchangeReply(message.data(), message.size(), reply) ? 0 : EBADMSG;
    }
  } catch (...) {
    return ENOMEM;
  }
}

int queryDeviceList(MailslotExchange& exchange, std::vector<DeviceRecord>& records, int timeoutMs) noexcept {
  ExchangeReply reply;
  if (const int rc = exchange.request("GETINFO", reply, timeoutMs); rc != 0) return rc;
  // A reply of any other type than the one the command asks for is reported as EBADMSG.
  if (reply.type != ReplyType::DeviceList) return EBADMSG;
  records = std::move(reply.records);
  return 0;
}

int queryItems(MailslotExchange& exchange, std::vector<SerialItem>& items, int timeoutMs) noexcept {
  ExchangeReply reply;
  if (const int rc = exchange.request("GETITEMS", reply, timeoutMs); rc != 0) return rc;
  if (reply.type != ReplyType::Items) return EBADMSG;
  // When splitting fails the result is EBADMSG, and `items` may already hold the entries split
  // before the bad one.
  return splitItemData(reply.itemData, items) ? 0 : EBADMSG;
}

}  // namespace kr7
