/*
 * Builds and parses the mailslot messages exchanged with the discovery service, moving every
 * 32-bit number in host order through memcpy so that no alignment is assumed. A request is a
 * 140-byte header (size, kind 1, a 64-unit UTF-16 reply slot name at offset 8, command length at
 * offset 136) followed by the NUL-terminated command. A reply is a 12-byte header (size, type,
 * count) followed by text, raw records or item data. Parsers reset their output first, compare the
 * size field with the bytes received and bound every count before copying. splitItemData walks the
 * type-4 body that parseExchangeReply leaves in itemData.
 */
#include "common/ExchangeMessage.h"

#include <cstring>

namespace kr7 {
namespace {

void setWhy(std::string* why, const char* text) {
  if (why) *why = text;
}

uint32_t load32(const uint8_t* p) noexcept {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

void store32(uint8_t* p, uint32_t v) noexcept { std::memcpy(p, &v, 4); }

}  // namespace

// The zero-filled vector leaves unused UTF-16 units at zero and a NUL after the command; slot
// names are cut to 63 characters so one zero unit always ends the name. Example: command "GETINFO"
// gives 140 + 7 + 1 = 148 bytes, with 8 stored at offset 136.
std::vector<uint8_t> buildExchangeRequest(std::string_view replySlot, std::string_view command) {
  std::vector<uint8_t> out(kExchangeHeaderSize + command.size() + 1, 0);
  store32(out.data(), static_cast<uint32_t>(out.size()));
  store32(out.data() + 4, kExchangeKindRequest);
  for (size_t i = 0; i < replySlot.size() && i < kReplySlotChars - 1; ++i) {
    // Casting to uint8_t before widening zero-extends, so a byte such as 0xE9 becomes the unit
    // 0x00E9 and not a sign-extended value.
    const uint16_t c = static_cast<uint8_t>(replySlot[i]);
    std::memcpy(out.data() + 8 + 2 * i, &c, 2);
  }
  store32(out.data() + 136, static_cast<uint32_t>(command.size() + 1));
  std::memcpy(out.data() + kExchangeHeaderSize, command.data(), command.size());
  return out;
}

RequestParse parseExchangeRequest(const uint8_t* data, size_t size, ExchangeRequest& out, std::string* why) {
  out = ExchangeRequest{};
  if (size < 8) {
    setWhy(why, "message shorter than 8 bytes");
    return RequestParse::TooShort;
  }
  // The kind is tested before the size field, so a message of another kind is dropped as WrongKind
  // even when its size field is also off.
  if (load32(data + 4) != kExchangeKindRequest) {
    setWhy(why, "message kind is not 1");
    return RequestParse::WrongKind;
  }
  if (load32(data) != size) {
    setWhy(why, "size field differs from the message size");
    return RequestParse::Malformed;
  }
  // Requiring more than 140 bytes guarantees at least one command byte and keeps the whole reply
  // slot area (bytes 8 to 135) inside the message.
  if (size <= kExchangeHeaderSize || size > kMaxExchangeRequestSize) {
    setWhy(why, "message size out of range");
    return RequestParse::Malformed;
  }
  size_t i = 0;
  for (; i < kReplySlotChars; ++i) {
    uint16_t c;
    std::memcpy(&c, data + 8 + 2 * i, 2);
    if (c == 0) break;
    if (c < 0x20 || c > 0x7E) {
      setWhy(why, "reply slot name has a character outside printable ASCII");
      return RequestParse::Malformed;
    }
    out.replySlot.push_back(static_cast<char>(c));
  }
  // Sixty-four non-zero units without a terminating zero make the message malformed.
  if (i == kReplySlotChars) {
    setWhy(why, "reply slot name not terminated");
    return RequestParse::Malformed;
  }
  const char* text = reinterpret_cast<const char*>(data + kExchangeHeaderSize);
  // The command length at offset 136 is not read; the text ends at its first NUL or at the end of
  // the message, whichever comes first.
  out.command.assign(text, ::strnlen(text, size - kExchangeHeaderSize));
  return RequestParse::Ok;
}

// The count is the text length plus its NUL; "1.0" gives a 16-byte reply with count 4.
std::vector<uint8_t> buildTextReply(ReplyType type, std::string_view text) {
  std::vector<uint8_t> out(12 + text.size() + 1, 0);
  store32(out.data(), static_cast<uint32_t>(out.size()));
  store32(out.data() + 4, static_cast<uint32_t>(type));
  store32(out.data() + 8, static_cast<uint32_t>(text.size() + 1));
  std::memcpy(out.data() + 12, text.data(), text.size());
  return out;
}

std::vector<uint8_t> buildDeviceListReply(const std::vector<DeviceRecord>& records) {
  // An empty list still carries one zeroed record area.
  const size_t area = (records.empty() ? 1 : records.size()) * kDeviceRecordSize;
  std::vector<uint8_t> out(12 + area, 0);
  store32(out.data(), static_cast<uint32_t>(out.size()));
  store32(out.data() + 4, static_cast<uint32_t>(ReplyType::DeviceList));
  // The count is the real number of records, so the padded empty reply has count 0 and passes the
  // parser's count * record size check.
  store32(out.data() + 8, static_cast<uint32_t>(records.size()));
  for (size_t i = 0; i < records.size(); ++i) {
    std::memcpy(out.data() + 12 + i * kDeviceRecordSize, &records[i], kDeviceRecordSize);
  }
  return out;
}

std::vector<uint8_t> buildItemsReply(const std::vector<uint8_t>& itemData) {
  // An empty list gives 13 bytes: the header and one zero byte.
  std::vector<uint8_t> out(12 + (itemData.empty() ? 1 : itemData.size()), 0);
  store32(out.data(), static_cast<uint32_t>(out.size()));
  store32(out.data() + 4, static_cast<uint32_t>(ReplyType::Items));
  // The count is the real byte count, 0 for the one-byte padded body, so the parser copies no item
  // data.
  store32(out.data() + 8, static_cast<uint32_t>(itemData.size()));
  if (!itemData.empty()) std::memcpy(out.data() + 12, itemData.data(), itemData.size());
  return out;
}

bool parseExchangeReply(const uint8_t* data, size_t size, ExchangeReply& out, std::string* why) {
  out = ExchangeReply{};
  // On any false return `out` is still the default ExchangeReply, since nothing is assigned before
  // all checks pass.
  if (size < 12 || size > kMaxExchangeReplySize) {
    setWhy(why, "reply size out of range");
    return false;
  }
  if (load32(data) != size) {
    setWhy(why, "size field differs from the reply size");
    return false;
  }
  const uint32_t type = load32(data + 4);
  const uint32_t count = load32(data + 8);
  const size_t body = size - 12;
  switch (type) {
    // Type 0 (Unknown) is accepted as text like 2 and 5; the count includes the NUL, so zero is
    // rejected and the text stops at the first NUL within count bytes.
    case 0:
    case 2:
    case 5: {
      if (count == 0 || count > body) {
        setWhy(why, "text length outside the reply");
        return false;
      }
      const char* text = reinterpret_cast<const char*>(data + 12);
      out.text.assign(text, ::strnlen(text, count));
      break;
    }
    case 3:
      // The product is taken in 64 bits so a huge count cannot wrap past the body size check.
      if (uint64_t(count) * kDeviceRecordSize > body) {
        setWhy(why, "record count outside the reply");
        return false;
      }
      out.records.resize(count);
      for (uint32_t i = 0; i < count; ++i) {
        std::memcpy(&out.records[i], data + 12 + size_t(i) * kDeviceRecordSize, kDeviceRecordSize);
        terminateFields(out.records[i]);
      }
      break;
    case 4:
      // Item bytes are copied whole and unchecked here; splitItemData validates them later.
      if (count > body) {
        setWhy(why, "item data length outside the reply");
        return false;
      }
      out.itemData.assign(data + 12, data + 12 + count);
      break;
    default:
      setWhy(why, "unknown reply type");
      return false;
  }
  out.type = static_cast<ReplyType>(type);
  return true;
}

// Empty data gives true and no entries. Each entry is a 4-byte serial followed by an item whose
// first 4 bytes are its own dwLength, which is kept in the copied item.
bool splitItemData(const std::vector<uint8_t>& itemData, std::vector<SerialItem>& out, std::string* why) {
  out.clear();
  size_t pos = 0;
  while (pos < itemData.size()) {
    if (itemData.size() - pos < 4 + kDeviceItemHeaderSize) {
      setWhy(why, "item cut short");
      return false;
    }
    SerialItem entry;
    entry.serial = load32(itemData.data() + pos);
    const uint32_t length = load32(itemData.data() + pos + 4);
    // A length of at least the item header size makes pos advance every pass, so the loop ends;
    // the upper bound is tested by subtraction, which cannot wrap after the check above. On
    // failure `out` keeps the entries already split.
    if (length < kDeviceItemHeaderSize || length > itemData.size() - pos - 4) {
      setWhy(why, "item length outside the data");
      return false;
    }
    entry.item.assign(itemData.begin() + static_cast<long>(pos + 4),
                      itemData.begin() + static_cast<long>(pos + 4 + length));
    out.push_back(std::move(entry));
    pos += 4 + length;
  }
  return true;
}

}  // namespace kr7
