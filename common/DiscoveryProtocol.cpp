/*
 * Builds and parses the discovery datagrams: the request, the "100"/"101" responses with their
 * optional DeviceItem chain, and the status query and reply. Parsing goes through classifyDatagram
 * for the shared head and through walkItems for items. Items are held as byte vectors in host
 * order; appendItems turns them back to wire form when a response or reply is built. Failure
 * reasons go to an optional why string, which setWhy leaves alone when it is null.
 * parseStatusReply works on a growing read buffer and reports through consumed how many bytes one
 * reply took.
 */
#include "common/DiscoveryProtocol.h"

#include <arpa/inet.h>

#include <cstdio>
#include <ctime>

namespace kr7 {
namespace {

void setWhy(std::string* why, const char* text) {
  if (why) *why = text;
}

bool hasId(const uint8_t* data) noexcept { return std::memcmp(data + 4, kDiscoveryId, 7) == 0; }

std::string_view typeOf(const uint8_t* data) noexcept {
  const char* t = reinterpret_cast<const char*>(data + 12);
  return std::string_view(t, ::strnlen(t, 4));
}

enum class ChainStatus { Complete, PastEnd, Inconsistent, TooMany };

// Walks the chain; `end` receives the offset just after the last item taken.
ChainStatus walkItems(const uint8_t* rec, size_t extent, uint32_t itemOffset, std::vector<std::vector<uint8_t>>& items,
                      uint64_t& end) {
  uint64_t pos = itemOffset;
  end = pos;
  for (size_t n = 0; n < kMaxItemsPerRecord; ++n) {
    if (pos + kDeviceItemHeaderSize > extent) return ChainStatus::PastEnd;
    const uint8_t* item = rec + pos;
    const uint32_t length = loadBe32(item);
    const uint32_t next = loadBe32(item + 16);
    const uint32_t dataLength = loadBe32(item + 20);
    const uint64_t itemExtent = uint64_t(kDeviceItemFixedPart) + dataLength;
    if (dataLength < 4 || length != itemExtent) return ChainStatus::Inconsistent;
    if (pos + itemExtent > extent) return ChainStatus::PastEnd;
    std::vector<uint8_t> copy(item, item + itemExtent);
    // The copy gets its three numbers back in host order, matching what makeDeviceItem builds and
    // appendItems expects; the opaque bytes and payload stay as received.
    std::memcpy(copy.data(), &length, 4);
    std::memcpy(copy.data() + 16, &next, 4);
    std::memcpy(copy.data() + 20, &dataLength, 4);
    items.push_back(std::move(copy));
    end = pos + itemExtent;
    if (next == 0) return ChainStatus::Complete;
    pos += next;
  }
  return ChainStatus::TooMany;
}

}  // namespace

std::array<uint8_t, kDiscoveryRequestSize> buildDiscoveryRequest(std::string_view hostInterface,
                                                                 uint32_t timestamp) noexcept {
  // Value-initialised, so the byte after the 7-character id and every unused byte are zero. The
  // host text is cut to 18 characters, so its 19-byte field, which ends at 35, stays
  // NUL-terminated.
  std::array<uint8_t, kDiscoveryRequestSize> out{};
  storeBe32(out.data(), kDiscoveryRequestSize);
  std::memcpy(out.data() + 4, kDiscoveryId, 7);
  std::memcpy(out.data() + 12, kTypeRequest, 3);
  std::memcpy(out.data() + 16, hostInterface.data(), hostInterface.size() < 18 ? hostInterface.size() : 18);
  // The timestamp field is 64 bits split over two words; the high word is 0 and the value goes in
  // the low word, and parseDiscoveryRequest joins both.
  storeBe32(out.data() + 35, 0);
  storeBe32(out.data() + 39, timestamp);
  return out;
}

std::string hostInterfaceText(uint32_t addressNetOrder, uint32_t maskNetOrder) {
  char text[INET_ADDRSTRLEN] = {};
  in_addr a{};
  a.s_addr = addressNetOrder;
  inet_ntop(AF_INET, &a, text, sizeof text);
  // The prefix length is the number of leading one bits of the mask.
  int leading = 0;
  for (uint32_t m = ntohl(maskNetOrder); m & 0x80000000u; m <<= 1) ++leading;
  return std::string(text) + "/" + std::to_string(leading);
}

uint32_t localTimestamp() noexcept {
  // Seconds since the epoch shifted by the local offset from UTC, so 7200 more at UTC+2, cut to 32
  // bits.
  const time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  return static_cast<uint32_t>(static_cast<int64_t>(now) + local.tm_gmtoff);
}

DatagramType classifyDatagram(const uint8_t* data, size_t size, std::string* why) noexcept {
  if (size < 16) {
    setWhy(why, "datagram shorter than 16 bytes");
    return DatagramType::Invalid;
  }
  const uint32_t length = loadBe32(data);
  // The length field must cover at least the 16-byte head and no more than what arrived; bytes
  // after it are not rejected.
  if (length < 16 || length > size) {
    setWhy(why, "length field outside the datagram");
    return DatagramType::Invalid;
  }
  if (!hasId(data)) {
    setWhy(why, "identifier is not KR7DVCI");
    return DatagramType::Invalid;
  }
  // The type is read up to its first NUL within 4 bytes, so a type field "1010" with no NUL is
  // classed as Other.
  const std::string_view type = typeOf(data);
  if (type == kTypeRequest) return DatagramType::Request;
  if (type == kTypeRecordV1) return DatagramType::RecordV1;
  if (type == kTypeRecord) return DatagramType::Record;
  setWhy(why, "unknown type");
  return DatagramType::Other;
}

bool parseDiscoveryRequest(const uint8_t* data, size_t size, DiscoveryRequest& out, std::string* why) {
  if (classifyDatagram(data, size, why) != DatagramType::Request) return false;
  if (size < kDiscoveryRequestSize) {
    setWhy(why, "request shorter than 43 bytes");
    return false;
  }
  const char* host = reinterpret_cast<const char*>(data + 16);
  // Bounded by 19, so host text without a NUL still stays inside its field.
  out.hostInterface.assign(host, ::strnlen(host, 19));
  out.timestamp = (uint64_t(loadBe32(data + 35)) << 32) | loadBe32(data + 39);
  return true;
}

void parseItemChain(const uint8_t* recordStart, size_t extent, uint32_t itemOffset,
                    std::vector<std::vector<uint8_t>>& items, std::string* why) {
  uint64_t end = 0;
  switch (walkItems(recordStart, extent, itemOffset, items, end)) {
    case ChainStatus::Complete:
      break;
    case ChainStatus::PastEnd:
      setWhy(why, "item chain points outside the datagram");
      break;
    case ChainStatus::Inconsistent:
      setWhy(why, "item lengths disagree");
      break;
    case ChainStatus::TooMany:
      setWhy(why, "too many items");
      break;
  }
}

bool parseResponseDatagram(const uint8_t* data, size_t size, ParsedAnswer& out, std::string* why) {
  out = ParsedAnswer{};
  switch (classifyDatagram(data, size, why)) {
    case DatagramType::RecordV1:
      if (size < kDeviceRecordV1Size) {
        setWhy(why, "V1 record shorter than 159 bytes");
        return false;
      }
      {
        DeviceRecordV1 v1 = decodeDeviceRecordV1(data);
        terminateFields(v1);
        out.record = recordFromV1(v1);
        out.wasV1 = true;
      }
      return true;
    case DatagramType::Record:
      if (size < kDeviceRecordSize) {
        setWhy(why, "record shorter than 367 bytes");
        return false;
      }
      out.record = decodeDeviceRecord(data);
      terminateFields(out.record);
      // The length is forced to the record size, because the wire length may also count the items.
      // An error in the item chain does not reject the record: it is returned with the items taken
      // so far and a reason in why.
      out.record.dwLength = kDeviceRecordSize;
      if (out.record.dwItemOffset != 0) {
        parseItemChain(data, size, out.record.dwItemOffset, out.items, why);
      }
      return true;
    case DatagramType::Request:
      setWhy(why, "a request on the response group");
      return false;
    default:
      return false;
  }
}

std::vector<uint8_t> makeDeviceItem(const uint8_t (&opaque)[12], std::string_view payload) {
  // dwDataLength counts itself: the payload starts 24 bytes into the item.
  const uint32_t dataLength = static_cast<uint32_t>(4 + payload.size());
  std::vector<uint8_t> item(kDeviceItemFixedPart + dataLength, 0);
  const uint32_t length = kDeviceItemFixedPart + dataLength;
  std::memcpy(item.data(), &length, 4);
  std::memcpy(item.data() + 4, opaque, 12);
  std::memcpy(item.data() + 20, &dataLength, 4);
  std::memcpy(item.data() + 24, payload.data(), payload.size());
  return item;
}

namespace {

// Appends the items (host form) after a record at `recordPos` in `out`, in wire form.
void appendItems(std::vector<uint8_t>& out, size_t recordPos, const std::vector<std::vector<uint8_t>>& items) {
  if (items.empty()) return;
  // The first item starts right after what is already written, so dwItemOffset is its distance
  // from the record start: 367 when only the record precedes it, and also 367 inside a status
  // reply, where the record sits at 12.
  storeBe32(out.data() + recordPos + 16, static_cast<uint32_t>(out.size() - recordPos));
  for (size_t i = 0; i < items.size(); ++i) {
    const auto& item = items[i];
    if (item.size() < kDeviceItemHeaderSize) continue;
    const size_t at = out.size();
    out.insert(out.end(), item.begin(), item.end());
    uint32_t length = 0;
    uint32_t dataLength = 0;
    std::memcpy(&length, item.data(), 4);
    std::memcpy(&dataLength, item.data() + 20, 4);
    storeBe32(out.data() + at, length);
    // Each next offset is the item's own size, read by walkItems relative to the item's start; the
    // last item gets 0, which ends the chain.
    storeBe32(out.data() + at + 16, i + 1 < items.size() ? static_cast<uint32_t>(item.size()) : 0);
    storeBe32(out.data() + at + 20, dataLength);
  }
}

}  // namespace

std::vector<uint8_t> buildResponseDatagram(const DeviceRecord& record, const std::vector<std::vector<uint8_t>>& items) {
  std::vector<uint8_t> out(kDeviceRecordSize);
  DeviceRecord r = record;
  // Cleared so that a record sent without items reads as having none; appendItems sets it
  // otherwise. With one 27-byte item, the length at 0 becomes 394 and the item offset 367.
  r.dwItemOffset = 0;
  encodeDeviceRecord(r, out.data());
  appendItems(out, 0, items);
  storeBe32(out.data(), static_cast<uint32_t>(out.size()));
  return out;
}

std::vector<uint8_t> buildResponseDatagramV1(const DeviceRecordV1& record) {
  std::vector<uint8_t> out(kDeviceRecordV1Size);
  encodeDeviceRecordV1(record, out.data());
  return out;
}

std::array<uint8_t, kStatusQuerySize> buildStatusQuery(std::string_view queryId) noexcept {
  std::array<uint8_t, kStatusQuerySize> out{};
  storeBe32(out.data(), kStatusQuerySize);
  storeBe32(out.data() + 4, kStatusCommand);
  storeBe32(out.data() + 8, 0);
  char text[81] = {};
  // The text field is 81 bytes, so the id keeps at most 62 characters after the 18-character head.
  // The whole buffer, trailing NULs included, is copied.
  std::snprintf(text, sizeof text, "DEVICE STATUS;SID=%.*s", static_cast<int>(queryId.size()), queryId.data());
  std::memcpy(out.data() + 12, text, sizeof text);
  return out;
}

bool parseStatusQuery(const uint8_t* data, size_t size, std::string& queryId, std::string* why) {
  if (size < kStatusQuerySize) {
    setWhy(why, "status query shorter than 175 bytes");
    return false;
  }
  if (loadBe32(data) != kStatusQuerySize || loadBe32(data + 4) != kStatusCommand) {
    setWhy(why, "not a status query");
    return false;
  }
  const char* text = reinterpret_cast<const char*>(data + 12);
  const std::string_view t(text, ::strnlen(text, 81));
  constexpr std::string_view head = "DEVICE STATUS;SID=";
  if (t.substr(0, head.size()) != head) {
    setWhy(why, "not a status query");
    return false;
  }
  // The id is whatever follows the head, up to the first NUL within 81 bytes, and may be empty.
  queryId = std::string(t.substr(head.size()));
  return true;
}

std::vector<uint8_t> buildStatusReply(const DeviceRecord& record, const std::vector<std::vector<uint8_t>>& items) {
  // A 12-byte header of total size, answer word and a zero word; the record starts at 12, and any
  // items follow it.
  std::vector<uint8_t> out(kStatusReplyMinSize);
  DeviceRecord r = record;
  r.dwItemOffset = 0;
  encodeDeviceRecord(r, out.data() + 12);
  appendItems(out, 12, items);
  storeBe32(out.data(), static_cast<uint32_t>(out.size()));
  storeBe32(out.data() + 4, kStatusAnswer);
  return out;
}

StatusReplyResult parseStatusReply(const uint8_t* data, size_t size, ParsedAnswer& out, size_t& consumed,
                                   std::string* why) {
  out = ParsedAnswer{};
  consumed = 0;
  // The reply's extent is worked out from its record and item chain, not from the length word at
  // 0.
  if (size < kStatusReplyMinSize) return StatusReplyResult::NeedMore;
  if (loadBe32(data + 4) != kStatusAnswer) {
    setWhy(why, "answer word is not 0x80000006");
    return StatusReplyResult::BadAnswer;
  }
  out.record = decodeDeviceRecord(data + 12);
  terminateFields(out.record);
  out.record.dwLength = kDeviceRecordSize;
  consumed = kStatusReplyMinSize;
  if (out.record.dwItemOffset == 0) return StatusReplyResult::Done;
  uint64_t end = 0;
  // The chain is walked relative to the record, so extent is what was read minus the 12-byte
  // header.
  const ChainStatus status = walkItems(data + 12, size - 12, out.record.dwItemOffset, out.items, end);
  if (status == ChainStatus::PastEnd) {
    out.items.clear();
    // Once the buffer holds the most a reply can span and the chain still runs past it, the reply
    // can never complete: it is given up and the whole buffer is consumed. Otherwise consumed
    // stays 0, so the caller reads more and calls again.
    if (size >= 12 + kStatusReplyMinSize + kMaxDatagramSize) {
      setWhy(why, "items reach beyond the read size");
      consumed = size;
      return StatusReplyResult::TooLong;
    }
    consumed = 0;
    return StatusReplyResult::NeedMore;
  }
  if (status != ChainStatus::Complete) setWhy(why, "item chain cut");
  // end is the offset past the last item taken, relative to the record: one 27-byte item at 367
  // gives end 394 and consumed 406. When no item was taken, end equals dwItemOffset, so consumed
  // is capped at size.
  const uint64_t used = 12 + (end > kDeviceRecordSize ? end : kDeviceRecordSize);
  consumed = used > size ? size : static_cast<size_t>(used);
  return StatusReplyResult::Done;
}

}  // namespace kr7
