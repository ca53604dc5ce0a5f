#pragma once
// The mailslot messages between the locator libraries and the discovery
// service: ExchangeRequest and ExchangeReply (numbers in host order), built
// and parsed as pure functions. Parsers check the size field against the
// bytes received and every count and length against what is there.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/DeviceRecord.h"

namespace kr7 {

inline constexpr char kServiceMailslot[] = "\\\\.\\mailslot\\kr7dvci_out";
inline constexpr char kDefaultReplyMailslot[] = "\\\\.\\mailslot\\kr7dvci_in";

inline constexpr size_t kExchangeHeaderSize = 140;  // up to the command text
inline constexpr size_t kReplySlotChars = 64;       // UTF-16 characters
inline constexpr uint32_t kExchangeKindRequest = 1;
// Largest request the service takes: the header and a 1024-character command.
inline constexpr size_t kMaxExchangeRequestSize = kExchangeHeaderSize + 1024;
// Largest reply: header and 2048 records (items replies are bounded likewise).
inline constexpr size_t kMaxExchangeReplySize = 12 + 2048 * kDeviceRecordSize;

enum class ReplyType : uint32_t { Unknown = 0, Version = 2, DeviceList = 3, Items = 4, LogPath = 5 };

struct ExchangeRequest {
  std::string replySlot;  // as named in the message (8-bit); empty when none was given
  std::string command;
};

std::vector<uint8_t> buildExchangeRequest(std::string_view replySlot, std::string_view command);

enum class RequestParse {
  Ok,
  TooShort,   // fewer than 8 bytes: answered as "INVALID COMMAND"
  WrongKind,  // kind is not 1: dropped without reply
  Malformed,  // size field, reply slot or text outside the message: dropped
};
RequestParse parseExchangeRequest(const uint8_t* data, size_t size, ExchangeRequest& out, std::string* why = nullptr);

// Replies.
std::vector<uint8_t> buildTextReply(ReplyType type, std::string_view text);
std::vector<uint8_t> buildDeviceListReply(const std::vector<DeviceRecord>& records);
// `itemData`: for every item its serial number (4 bytes, host order) and the item bytes.
std::vector<uint8_t> buildItemsReply(const std::vector<uint8_t>& itemData);

struct ExchangeReply {
  ReplyType type = ReplyType::Unknown;
  std::string text;                   // types 0, 2, 5
  std::vector<DeviceRecord> records;  // type 3
  std::vector<uint8_t> itemData;      // type 4
};
bool parseExchangeReply(const uint8_t* data, size_t size, ExchangeReply& out, std::string* why = nullptr);

struct SerialItem {
  uint32_t serial = 0;
  std::vector<uint8_t> item;  // host form, dwLength bytes
};
// Splits type-4 item data, walking by each item's dwLength with bounds checks.
bool splitItemData(const std::vector<uint8_t>& itemData, std::vector<SerialItem>& out, std::string* why = nullptr);

}  // namespace kr7
